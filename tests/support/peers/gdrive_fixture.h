// Public Google Drive folder pages for the tests, served by the loopback HTTP
// server: items in the markup the page reader looks for, whole pages, and a
// small tree of folders with a count of the listing requests it answered.
#pragma once

#include <string>
#include <vector>

#include "core/transfer/download_settings.h"
#include "core/transfer/gdrive/gdrive_page.h"
#include "support/peers/http_test_server.h"

namespace qvt::test {

// One item of a folder page; `size` is the shown size ("14,1 МБ"), none when empty.
std::string gdrive_entry(const std::string& id, const std::string& mime, const std::string& name,
                         const std::string& size = "");
// A folder page holding these items.
std::string gdrive_folder_page(const std::vector<std::string>& entries);

// Drive folders on `server`: the web and content hosts of the downloader's
// settings point at it.
class GDriveFolderPages {
 public:
  explicit GDriveFolderPages(HttpTestServer& server) : server_(server) {}

  static std::string subfolder(const std::string& id, const std::string& name) {
    return gdrive_entry(id, GDRIVE_FOLDER_MIME, name);
  }
  static std::string file(const std::string& id, const std::string& name, const std::string& size = "1 KB") {
    return gdrive_entry(id, "application/octet-stream", name, size);
  }
  // Serves the folder `id` with these items.
  void folder(const std::string& id, const std::vector<std::string>& entries);
  // Listing requests answered so far for the folder `id`; for every folder when empty.
  int listings(const std::string& id = "") const;
  void point(DownloadSettings& settings) const;

 private:
  HttpTestServer& server_;
};

}  // namespace qvt::test
