// Google Drive folders and downloads against a loopback fixture that serves
// folder pages, the download endpoint and the confirmation form target.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/part_file.h"
#include "support/peers/gdrive_fixture.h"
#include "support/peers/http_test_server.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::gdrive_entry;
using test::gdrive_folder_page;
using test::GDriveFolderPages;
using test::HttpRoute;
using test::HttpTestServer;

const std::string BASE = "0BaseFolder00000000000001";
const std::string FOLDER_A = "0FolderA0000000000000001";
const std::string FOLDER_B = "0FolderB0000000000000001";
// The ids contain '_' and '-', which must pass through URLs and page readers unchanged.
const std::string FILE_ID = "1FileId_-000000000000001";
const std::string FILE_ID2 = "1FileId_-000000000000002";

// Same idea as a numbered ruler: byte 1 is 'h' and byte 97 is 'e', because i / 97 shifts the
// sequence every 97 bytes. The output holds only lowercase letters, so it has no '<' and cannot
// look like an HTML page.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return s;
}

// One loopback server plays both the folder site and the download site, and `pages` registers the
// folder routes on it. Tests either go through download_file or call the gdrive() methods
// directly, then judge the outcome by the file on disk and by the requests the server recorded.
// Time is a member that tests move forward by hand, so cache expiry needs no sleeping.
class GDriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    // Both bases point at the same server, so one request list shows folder pages and downloads in
    // order.
    settings.gdrive_web_base = server.url("");
    settings.gdrive_content_base = server.url("");
    settings.real_user_home = [this] { return tmp.path(); };
    // Replaced by a no-op, so no permissions are changed on the temporary files.
    settings.fix_permissions = [](const std::filesystem::path&, bool) {};
    // Reads the member at each call, so `now += ...` in a test takes effect at once, even for a
    // downloader built earlier.
    settings.now = [this] { return now; };
    // BASE holds folder A (twice: the first one wins) and a file A; A holds B; B holds the file.
    pages.folder(BASE, {gdrive_entry(FILE_ID2, "text/plain", "A", "1 KB"), GDriveFolderPages::subfolder(FOLDER_A, "A"),
                        GDriveFolderPages::subfolder(FOLDER_B, "A"),
                        gdrive_entry(FILE_ID2, "text/plain", "Version.txt", "150 байт")});
    pages.folder(FOLDER_A, {GDriveFolderPages::subfolder(FOLDER_B, "B")});
    pages.folder(FOLDER_B, {GDriveFolderPages::file(FILE_ID, "file.bin", "14,1 МБ")});
  }
  void TearDown() override { set_cancel_operation(false); }

  // Compares the start of the target including its query, so "/uc" counts the first request and
  // the confirmed one together.
  int count(const std::string& target_prefix) const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.target.rfind(target_prefix, 0) == 0) ++n;
    return n;
  }
  // Routes are set for the full target with its query, so the order of the parameters here has to
  // match what the downloader sends.
  std::string uc(const std::string& id) const { return "/uc?export=download&id=" + id; }
  std::filesystem::path part() const { return tmp / "dl/file.bin.gdrive.part"; }

  HttpTestServer server;
  // Takes `server`, so it must be declared after it.
  GDriveFolderPages pages{server};
  test::TempDir tmp;
  DownloadSettings settings;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(GDriveFixture, PathWalkAndFileLookupShareCaches) {
  UniversalDownloader d(settings);
  // Empty segments and surrounding spaces drop out, so this path means "A/B".
  auto meta = d.gdrive()._find_gdrive_file_meta(BASE, " /A//  B / ", "file.bin");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, FILE_ID);
  // 14.1 * 1048576 is 14784921.6, and the fraction is cut off.
  EXPECT_EQ(meta->size_bytes, 14784921u);
  const int fetched = pages.listings();
  // One page each for BASE, A and B; the file's listing is the one fetched for B.
  EXPECT_EQ(fetched, 3);
  // The canonical form shares the path entry, and the listing is still fresh.
  EXPECT_EQ(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "A/B"), FOLDER_B);
  EXPECT_EQ(d.gdrive()._find_gdrive_file_id(BASE, "A/B", "file.bin"), FILE_ID);
  EXPECT_EQ(pages.listings(), fetched);
  // A folder and a file of one name do not hide each other; the first folder wins.
  EXPECT_EQ(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "A"), FOLDER_A);
  EXPECT_EQ(d.gdrive()._find_gdrive_file_id(BASE, "", "A"), FILE_ID2);
  // A path of slashes alone has no segments and stands for the base folder itself, without a
  // fetch.
  EXPECT_EQ(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "//"), BASE);
  EXPECT_EQ(pages.listings(), fetched);
}

TEST_F(GDriveFixture, ListingCacheExpiresAndFailedRefetchServesStaleListing) {
  UniversalDownloader d(settings);
  EXPECT_EQ(d.gdrive()._get_gdrive_folder_listing(FOLDER_B).items.size(), 1u);
  // Together with the 121 seconds below, this brackets the lifetime of a listing: at 119 seconds
  // it is still served from the cache, at 121 it is fetched again.
  now += std::chrono::seconds(119);
  EXPECT_EQ(d.gdrive()._get_gdrive_folder_listing(FOLDER_B).items.size(), 1u);
  EXPECT_EQ(pages.listings(FOLDER_B), 1);
  // The third argument forces a fetch although the cached listing is fresh. It also renews the
  // listing's age, so the 121 seconds below count from here.
  EXPECT_EQ(d.gdrive()._get_gdrive_folder_listing(FOLDER_B, nullptr, true).items.size(), 1u);
  EXPECT_EQ(pages.listings(FOLDER_B), 2);

  server.set_route("/drive/folders/" + FOLDER_B, {.status = 500});
  now += std::chrono::seconds(121);
  auto stale = d.gdrive()._get_gdrive_folder_listing(FOLDER_B);
  // The third request shows that a refetch was tried and failed, so the listing checked next is
  // the old one and not a cache hit.
  EXPECT_EQ(pages.listings(FOLDER_B), 3);
  ASSERT_EQ(stale.items.size(), 1u);
  EXPECT_EQ(stale.by_name.at("file.bin").front().id, FILE_ID);
  // Nothing cached and nothing served: the empty listing.
  auto none = d.gdrive()._get_gdrive_folder_listing("0NoSuchFolder00000000001");
  EXPECT_TRUE(none.items.empty());
  // An absent check time tells a listing that was never loaded from a folder that is really empty.
  EXPECT_FALSE(none.checked_at);
}

TEST_F(GDriveFixture, FailedWalkIsNotCachedAndLegacySearchFindsFolder) {
  UniversalDownloader d(settings);
  EXPECT_FALSE(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "A/Missing", nullptr, false));
  // Only the growth after this point matters, so the number of pages the first walk needed is not
  // fixed.
  const int after_first = pages.listings();
  EXPECT_FALSE(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "A/Missing", nullptr, false));
  EXPECT_GT(pages.listings(), after_first);  // walked again (the legacy refetch)

  // A folder the item reader cannot see, found by the older markup.
  const std::string legacy = "0LegacyFolder00000000001";
  // The new page for A still lists B as a regular item, while "Old" appears only as a name
  // followed by a data-id attribute. The item reader alone would therefore find a valid listing
  // without "Old".
  server.set_route("/drive/folders/" + FOLDER_A,
                   {.body = gdrive_folder_page({GDriveFolderPages::subfolder(FOLDER_B, "B")}) + "<div>Old</div><div data-id=\"" +
                            legacy + "\">"});
  // Longer than a listing lives, so the copy of A cached by the walks above is dropped and the
  // changed page is read.
  now += std::chrono::seconds(200);
  EXPECT_EQ(d.gdrive()._resolve_gdrive_folder_id_by_path(BASE, "A/Old"), legacy);
}

TEST_F(GDriveFixture, DownloadsByPathDirectly) {
  const std::string data = bytes(50000);
  server.set_route(uc(FILE_ID), {.body = data, .content_type = "application/octet-stream"});
  UniversalDownloader d(settings);
  auto dest = tmp / "dl/file.bin";
  // The URL carries the base folder id, then the folder path, then the file name as its last
  // segment.
  auto r = d.download_file("gdrive://" + BASE + "/A/B/file.bin", dest);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  // After success the PartFile is gone; its bytes are at the destination.
  EXPECT_FALSE(std::filesystem::exists(part()));

  // By id alone: no folder page at all.
  server.clear_requests();
  r = d.download_file("gdrive://" + FILE_ID, dest);
  ASSERT_TRUE(r.ok) << r.text;
  // Counts start again after clear_requests, so zero means that an id alone leads straight to the
  // download endpoint.
  EXPECT_EQ(pages.listings(), 0);

  r = d.download_file("gdrive://" + BASE + "/A/B/nope.bin", dest);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Не удалось найти файл nope.bin в Google Drive (base_folder_id: " + BASE + ", folder_path: A/B)");
  r = d.download_file("gdrive://" + BASE + "/nope.bin", dest);
  // For a file directly in the base folder the message leaves out folder_path instead of showing
  // it empty.
  EXPECT_EQ(r.text, "Не удалось найти файл nope.bin в Google Drive (base_folder_id: " + BASE + ")");
}

// Builds a form with the irregularities the reader must cope with: a submit button ahead of the
// hidden fields, tag and attribute names in capitals, a value with a space, "confirm" given twice,
// a second submit button and single quotes. An empty `method` leaves the attribute out altogether.
std::string virus_page(const std::string& action, const std::string& method) {
  return "<!DOCTYPE html><html><head><title>Google Drive - Virus scan warning</title></head><body>"
         "<p>Google Drive не удалось проверить файл на наличие вирусов.</p>"
         "<form id=\"download-form\" action=\"" + action + "\"" + (method.empty() ? "" : " method=\"" + method + "\"") +
         "><input type=\"submit\" id=\"uc-download-link\" name=\"go\" value=\"Все равно скачать\"/>"
         "<input type=\"hidden\" name=\"id\" value=\"" + FILE_ID + "\">"
         "<input type=\"hidden\" name=\"export\" value=\"download\">"
         "<input type=\"hidden\" name=\"confirm\" value=\"t\">"
         "<INPUT TYPE=\"hidden\" NAME=\"uuid\" VALUE=\"u-1 2\">"
         "<input type=\"hidden\" name=\"confirm\" value=\"t2\">"
         "<input type='submit' name='other' value='Отмена'>"
         "</form></body></html>";
}

TEST_F(GDriveFixture, VirusWarningFormByGetAndPost) {
  const std::string data = bytes(30000);
  // The empty string gives a form without a method attribute, which HTML treats as GET.
  for (const std::string method : {"", "post"}) {
    SCOPED_TRACE("method=" + method);
    server.clear_requests();
    server.set_route(uc(FILE_ID), {.body = virus_page(server.url("/download"), method),
                                   .content_type = "text/html; charset=utf-8"});
    server.set_route("/download", {.body = data, .content_type = "application/octet-stream"});
    UniversalDownloader d(settings);
    // Called below download_file, so the finished bytes stay in the PartFile and are read from
    // there.
    auto r = d.gdrive()._download_gdrive(GDriveUrl{FILE_ID}, part(), {});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(test::TempDir::read(part()), data);
    // The hidden fields keep their page order. The repeated "confirm" stays in its first position
    // but takes the later value t2, and the space in "u-1 2" becomes '+'. The first button comes
    // last, although it stands first in the form, and the second button is not sent.
    const std::string fields = "id=" + FILE_ID + "&export=download&confirm=t2&uuid=u-1+2&go=" +
                               "%D0%92%D1%81%D0%B5+%D1%80%D0%B0%D0%B2%D0%BD%D0%BE+%D1%81%D0%BA%D0%B0%D1%87%D0%B0%D1%82%D1%8C";
    // Without this flag the loop would pass even if the form target had never been requested.
    bool seen = false;
    for (const auto& req : server.requests()) {
      if (req.path != "/download") continue;
      seen = true;
      if (method.empty()) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, "/download?" + fields);
      } else {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.body, fields);
      }
      EXPECT_NE(req.headers.at("user-agent").find("Mozilla/5.0"), std::string::npos);
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(GDriveFixture, ConfirmationWithoutFormUsesCookieOrOne) {
  const std::string data = bytes(20000);
  const std::string notice = "<html><body>Confirm the download</body></html>";
  // Two cookies are set, but only the one whose name starts with download_warning supplies the
  // confirm value, TOKEN9.
  server.set_route(uc(FILE_ID), {.body = notice,
                                 .content_type = "text/html",
                                 .extra_headers = {"Set-Cookie: NID=1; Path=/",
                                                   "Set-Cookie: download_warning_13_abc=TOKEN9; Path=/"}});
  server.set_route("/uc?id=" + FILE_ID + "&confirm=TOKEN9", {.body = data});
  server.set_route(uc(FILE_ID2), {.body = notice, .content_type = "text/plain"});  // the peek shows the page
  // This answer set no warning cookie, so the confirm value falls back to 1. A token carried over
  // from the first file would ask for a target that has no route.
  server.set_route("/uc?id=" + FILE_ID2 + "&confirm=1", {.body = data});
  UniversalDownloader d(settings);
  for (const auto& id : {FILE_ID, FILE_ID2}) {
    auto r = d.gdrive()._download_gdrive(GDriveUrl{id}, part(), {});
    ASSERT_TRUE(r.ok) << id << ": " << r.text;
    EXPECT_EQ(test::TempDir::read(part()), data);
  }
  // The session sent the folder-page and answer cookies back.
  auto reqs = server.requests();
  // Request 0 gets the notice and its cookies, so request 1, the confirmed one, is the first that
  // can return them.
  EXPECT_NE(reqs[1].headers["cookie"].find("download_warning_13_abc=TOKEN9"), std::string::npos);
}

// `first` answers the plain download request and `second`, where given, the one with confirm=1.
// The request count tells whether a confirmation was tried at all.
TEST_F(GDriveFixture, FailuresGiveTheirMessagesAndLeaveNoPartFile) {
  struct Case {
    const char* what;
    HttpRoute first;
    std::optional<HttpRoute> second;
    std::string message;
    int uc_requests;
  } cases[] = {
      {"too many users",
       {.body = "<html>Too many users have viewed or downloaded this file recently.</html>", .content_type = "text/html"},
       HttpRoute{.body = "file"},
       "Google Drive временно ограничил доступ к файлу (Too many users). Попробуйте позже.",
       1},
      {"html again",
       {.body = "<html>confirm</html>", .content_type = "text/html"},
       HttpRoute{.body = "<!DOCTYPE html><html>still a page</html>", .content_type = "text/html; charset=utf-8"},
       "Получен HTML вместо файла. Возможно, требуется подтверждение в браузере.",
       2},
      {"zero bytes", {.body = "", .content_type = "application/octet-stream"}, std::nullopt,
       "Файл не был скачан или имеет нулевой размер", 1},
      {"not found", {.status = 404}, std::nullopt, "Ошибка GDrive: сервер ответил HTTP 404", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    server.set_route(uc(FILE_ID), c.first);
    if (c.second) server.set_route("/uc?id=" + FILE_ID + "&confirm=1", *c.second);
    // Starts with leftovers from an earlier run, so the last check shows that a failure removes
    // the file even if this run wrote nothing to it.
    test::TempDir::read(tmp.write("dl/file.bin.gdrive.part", "old bytes"));
    UniversalDownloader d(settings);
    auto r = d.gdrive()._download_gdrive(GDriveUrl{FILE_ID}, part(), {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.message);
    // The "too many users" case has a confirm route ready that would deliver a file; a count of 1
    // proves that the limit message ends the attempt before that.
    EXPECT_EQ(count("/uc"), c.uc_requests);
    EXPECT_FALSE(std::filesystem::exists(part()));
  }
}

TEST_F(GDriveFixture, ProgressWithLengthAndCancelMidStream) {
  const std::string data = bytes(200000);
  // 200000 bytes in pieces of 8192 make 25 pieces, 5 ms apart, so the cancel set near 50000 bytes
  // falls well inside the transfer.
  server.set_route(uc(FILE_ID), {.body = data, .trickle_bytes = 8192, .trickle_interval = std::chrono::milliseconds(5)});
  UniversalDownloader d(settings);
  std::vector<std::uint64_t> seen;
  auto r = d.gdrive()._download_gdrive(GDriveUrl{FILE_ID}, part(), [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, data.size());
    seen.push_back(done);
    if (done >= 50000) set_cancel_operation(true);
  });
  EXPECT_FALSE(r.ok);
  // At this level a cancel is a failed result with its own text, not an exception, and the
  // PartFile is removed.
  EXPECT_EQ(r.text, "Скачивание прервано пользователем");
  EXPECT_FALSE(std::filesystem::exists(part()));
  // Guards seen.back() below, which must not be called on an empty vector.
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.back(), data.size());
  // Needed before the second half, which would otherwise be cancelled as well.
  set_cancel_operation(false);

  // Without a length the file is still written whole, and progress is never called.
  server.set_route(uc(FILE_ID), {.body = data, .omit_length = true});
  bool called = false;
  r = d.gdrive()._download_gdrive(GDriveUrl{FILE_ID}, part(), [&](std::uint64_t, std::uint64_t) { called = true; });
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(part()), data);
  // With no length there is no total to report, so a caller cannot count on progress calls.
  EXPECT_FALSE(called);
}

TEST_F(GDriveFixture, ProgressCallbackCancelIsReportedAsCancel) {
  server.set_route(uc(FILE_ID), {.body = bytes(100000)});
  UniversalDownloader d(settings);
  auto r = d.gdrive()._download_gdrive(GDriveUrl{FILE_ID}, part(), [](std::uint64_t, std::uint64_t) {
    // The exception must not leave _download_gdrive; it ends in the same text and clean-up as the
    // cancel flag.
    throw DownloadCancelled();
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Скачивание прервано пользователем");
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST(GDriveFoldersThreads, OneDownloaderServesParallelLookups) {
  HttpTestServer server;
  test::TempDir tmp;
  DownloadSettings settings;
  GDriveFolderPages pages(server);
  // Plays the part of the fixture's SetUp, which a plain TEST does not have: it directs the
  // settings to this server.
  pages.point(settings);
  pages.folder(BASE, {GDriveFolderPages::subfolder(FOLDER_A, "A")});
  pages.folder(FOLDER_A, {gdrive_entry(FILE_ID, "text/plain", "one.txt", "1 KB"),
                          gdrive_entry(FILE_ID2, "text/plain", "two.txt", "2 KB")});
  UniversalDownloader d(settings);
  std::atomic<int> found{0};
  // The threads share the downloader with its caches, but each has a session of its own. Results
  // are only counted here and checked after both have ended.
  auto worker = [&](const std::string& name) {
    auto session = _create_gdrive_session();
    for (int i = 0; i < 20; ++i) {
      if (d.gdrive()._find_gdrive_file_meta(BASE, "A", name, session.get(), false)) ++found;
      // Forces a refetch at i = 0, 5, 10 and 15, so one thread replaces the listing of A while the
      // other may be searching it.
      d.gdrive()._get_gdrive_folder_listing(FOLDER_A, session.get(), i % 5 == 0);
    }
  };
  std::thread a(worker, "one.txt"), b(worker, "two.txt");
  a.join();
  b.join();
  // Two threads with 20 lookups each: not one may miss its file, even during a refetch.
  EXPECT_EQ(found.load(), 40);
}

}  // namespace
}  // namespace qvt
