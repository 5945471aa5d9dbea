#include "core/transfer/gdrive/gdrive_url.h"

#include "core/transfer/download_url.h"

namespace qvt {

namespace {
constexpr std::string_view PREFIX = "gdrive://";
}  // namespace

std::string GDriveUrl::format() const {
  std::string url = std::string(PREFIX) + id;
  if (file_name.empty() && folder_path.empty()) return url;
  // A folder path with an empty file name yields a trailing '/', which parse() reads back as the
  // same fields.
  if (!folder_path.empty()) url += "/" + folder_path;
  return url + "/" + file_name;
}

GDriveUrl GDriveUrl::below(std::string id, std::string_view path) {
  GDriveUrl url;
  url.id = std::move(id);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "a/b/c.zip" splits into folder path "a/b" and file name "c.zip"; without a slash the whole
  // path is the name.
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) {
    url.file_name = std::string(path);
  } else {
    url.folder_path = std::string(path.substr(0, last));
    url.file_name = std::string(path.substr(last + 1));
  }
  return url;
}

std::optional<GDriveUrl> GDriveUrl::parse(std::string_view text) {
  if (url_scheme(text) != "gdrive" || text.substr(6, 3) != "://") return std::nullopt;
  std::string_view rest = text.substr(PREFIX.size());
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return below(std::string(rest.substr(0, slash)), path);
}

}  // namespace qvt
