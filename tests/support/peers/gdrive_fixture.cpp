/*
 * Builds folder pages in memory, installs them as routes of an HTTP test server and counts
 * listings from that server's request record. The class holds just a reference, so the server must
 * outlive it, and clearing the server's requests also resets the counts.
 */
#include "support/peers/gdrive_fixture.h"

namespace qvt::test {

namespace {
constexpr const char* FOLDER_PATH = "/drive/folders/";
}

std::string gdrive_entry(const std::string& id, const std::string& mime, const std::string& name,
                         const std::string& size) {
  std::string body = ",null,[\"" + (size.empty() ? std::string("x") : "Size: " + size) + "\"],";
  return "[[null,\"" + id + "\"],null,null,null,\"" + mime + "\"" + body + "[[[\"" + name + "\",null,true]]]";
}

std::string gdrive_folder_page(const std::vector<std::string>& entries) {
  std::string out = "<!DOCTYPE html><html><body><script>var data = [";
  for (const auto& e : entries) out += e + ",";
  return out + "];</script></body></html>";
}

void GDriveFolderPages::folder(const std::string& id, const std::vector<std::string>& entries) {
  HttpRoute route;
  route.body = gdrive_folder_page(entries);
  route.content_type = "text/html; charset=utf-8";
  server_.set_route(FOLDER_PATH + id, route);
}

int GDriveFolderPages::listings(const std::string& id) const {
  const std::string prefix = FOLDER_PATH + id;
  int n = 0;
  // The prefix test alone serves an empty id; a given id needs the exact path, so "ab" does not
  // count requests for "abc".
  for (const auto& r : server_.requests())
    if (r.path.rfind(prefix, 0) == 0 && (id.empty() || r.path == prefix)) ++n;
  return n;
}

void GDriveFolderPages::point(DownloadSettings& settings) const {
  settings.gdrive_web_base = server_.url("");
  settings.gdrive_content_base = server_.url("");
}

}  // namespace qvt::test
