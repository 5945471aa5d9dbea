// Folder page readers and character reference decoding, on pages written
// after the layout Google Drive serves.
#include <gtest/gtest.h>

#include "core/transfer/gdrive/gdrive_page.h"
#include "core/transfer/gdrive/html_entities.h"

namespace qvt {
namespace {

// Builds one item record as it stands in a folder page: the id, three nulls, the MIME type, then
// `body`, then the name inside three brackets. `body` is the stretch the reader must cross to get
// from type to name, and it is where a size label may stand; the default has none.
std::string item(const std::string& id, const std::string& mime, const std::string& name,
                 const std::string& body = ",null,[\"x\"],") {
  return "[[null,\"" + id + "\"],null,null,null,\"" + mime + "\"" + body + "[[[\"" + name + "\",null,true]]]";
}

const std::string GDRIVE_PAGE_FILE_ID = "1AbCdEfGhIjKlMnOpQrStUv";
const std::string GDRIVE_PAGE_FILE_ID2 = "1ZyXwVuTsRqPoNmLkJiHgFe";
const std::string FOLDER_ID = "0Folder_id-0000000000001";

// Names match with or without ';' only where HTML allows it, and text that is no reference comes
// back unchanged. The twenty-digit number does not fit in 64 bits and must give the replacement
// character, not a wrapped value.
TEST(HtmlUnescape, DecodesAsBrowsersDo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&laquo;x&raquo; &hellip;", "«x» …"},
      {"&#1060;&#x444;&#X444;", "Ффф"},
      {"&amp", "&"},                  // legacy name without ';'
      {"&notit;", "¬it;"},            // longest legacy prefix, rest kept
      {"&unknownname; & &;", "&unknownname; & &;"},
      {"&#x80;&#0;&#xD800;&#1;", "€\xEF\xBF\xBD\xEF\xBF\xBD"},  // cp1252 fix-up, replacement, dropped
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&NotNestedGreaterGreater;", "⪢̸"},  // two code points
      {"&#", "&#"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
}

// Units are powers of 1024, with comma or point as the decimal mark: 1,5 GB is 1.5 * 1073741824 =
// 1610612736, and 14,1 МБ is 14784921.6 with the fraction cut off. The number has to follow the
// label directly, so "about 5 MB" gives no size.
TEST(GDrivePage, ItemSizesInBothAlphabets) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"Size: 14,1 МБ", 14784921},  {"Size: 150 байт", 150},     {"Size: 1,5 GB", 1610612736},
      {"Size:14.1 мб", 14784921},   {"SIZE: 2 KB", 2048},         {"Size: 3 Bytes", 3},
      {"Size: 1 гБ", 1073741824},   {"Size: 7 БАЙТ", 7},          {"Size: about 5 MB", std::nullopt},
      {"no size here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = _extract_gdrive_items_from_html(item(GDRIVE_PAGE_FILE_ID, "application/zip", "a.zip",
                                                      std::string(",null,[\"") + c.label + "\"],"));
    // An item whose label cannot be read is still listed; only its size is left empty.
    ASSERT_EQ(items.size(), 1u) << c.label;
    EXPECT_EQ(items[0].size_bytes, c.bytes) << c.label;
  }
}

TEST(GDrivePage, ItemsReadAfterDecodingWithRepeatsAndJunkDropped) {
  // The first record sits in an attribute with its quotes written as &quot;, so it can be found
  // only once the page has been decoded.
  std::string page = "<html><body data-x=\"" +
                     std::string("[[null,&quot;") + GDRIVE_PAGE_FILE_ID +
                     "&quot;],null,null,null,&quot;application/zip&quot;,null,[&quot;Size: 2 KB&quot;],[[[&quot;R&amp;D "
                     "&laquo;v1&raquo;.zip&quot;,null,true]]]\">" +
                     item(FOLDER_ID, "application/vnd.google-apps.folder", " Sub ", ",[\"Size: 5 MB\"],") +
                     item(FOLDER_ID, "application/vnd.google-apps.folder", "Sub") +  // same triple again
                     item(GDRIVE_PAGE_FILE_ID2, "text/plain", "Sub") +  // a file of the same name stays
                     item(GDRIVE_PAGE_FILE_ID2, "text/plain", "],[junk") + item("shortid", "text/plain", "x.txt") +
                     "</body></html>";
  auto items = _extract_gdrive_items_from_html(page);
  // Six records go in. The repeated folder, the name that is really a piece of brackets and the id
  // that is too short fall out, which leaves three.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, GDRIVE_PAGE_FILE_ID);
  EXPECT_EQ(items[0].name, "R&D «v1».zip");
  EXPECT_EQ(items[0].size_bytes, 2048u);
  EXPECT_FALSE(items[0].is_folder);
  // " Sub " is trimmed before records are compared, which is why the second "Sub" folder counts as
  // a repeat although its body differs.
  EXPECT_EQ(items[1].name, "Sub");
  EXPECT_TRUE(items[1].is_folder);
  EXPECT_FALSE(items[1].size_bytes);  // folders carry no size
  EXPECT_EQ(items[2].id, GDRIVE_PAGE_FILE_ID2);
  EXPECT_FALSE(items[2].is_folder);
}

TEST(GDrivePage, ItemBodyIsBoundedAndLineBreaksAreOrdinary) {
  // With its line breaks this body is 3402 characters and must be crossed; the 3600 below must not
  // be. The reader's limit therefore has to lie between the two.
  const std::string near = item(GDRIVE_PAGE_FILE_ID, "text/plain", "near.txt", "\n" + std::string(3400, 'x') + "\n");
  const std::string far = item(GDRIVE_PAGE_FILE_ID2, "text/plain", "far.txt", std::string(3600, 'x'));
  auto items = _extract_gdrive_items_from_html(near + far);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "near.txt");
  EXPECT_TRUE(_extract_gdrive_items_from_html("").empty());
}

// The last argument is the id of the folder being searched, which stands in its own page and must
// never be returned as its subfolder.
TEST(GDrivePage, LegacyFolderSearch) {
  const std::string id = "1LegacyFolderId_000000001";
  // Name then data-id, any letter case; the folder's own id is passed over.
  EXPECT_EQ(_legacy_find_gdrive_folder_id_in_html("<div>VurIvaviz</div><span data-id=\"" + id + "\">", "vurivaviz",
                                                  FOLDER_ID),
            id);
  // data-id then name.
  EXPECT_EQ(_legacy_find_gdrive_folder_id_in_html("<div data-id=\"" + id + "\">Tools</div>", "Tools", FOLDER_ID), id);
  // Bracketed list: the last quoted id before the next bracket; exact case only.
  const std::string listed = "[\"Tools\",\"" + FOLDER_ID + "\",\"" + id + "\"]";
  EXPECT_EQ(_legacy_find_gdrive_folder_id_in_html(listed, "Tools", FOLDER_ID), id);
  // The markup forms above ignore letter case, but in the bracketed form "tools" does not find
  // "Tools".
  EXPECT_FALSE(_legacy_find_gdrive_folder_id_in_html(listed, "tools", FOLDER_ID));
  // Only the parent's own id in reach.
  EXPECT_FALSE(_legacy_find_gdrive_folder_id_in_html("Tools data-id=\"" + FOLDER_ID + "\"", "Tools", FOLDER_ID));
  // Out of reach (2,000 characters).
  EXPECT_FALSE(_legacy_find_gdrive_folder_id_in_html("Tools" + std::string(2100, ' ') + "data-id=\"" + id + "\"",
                                                     "Other", FOLDER_ID));
}

TEST(GDrivePage, LegacyFileSearchAndPageSize) {
  // Quoted name followed by quoted ids: the farthest within 260 characters,
  // the first place whose id differs from the folder.
  const std::string page = "[\"Setup.EXE\",\"" + FOLDER_ID + "\"] ... [\"setup.exe\",\"" + GDRIVE_PAGE_FILE_ID + "\",\"" +
                           GDRIVE_PAGE_FILE_ID2 + "\", 12,5 MB]";
  // "Setup.EXE" also matches, since case is ignored, but only the folder's own id follows it, so
  // the search moves on. After the second place two ids are in reach, and the farther one wins.
  EXPECT_EQ(_legacy_find_gdrive_file_id_in_html(page, "setup.exe", FOLDER_ID), GDRIVE_PAGE_FILE_ID2);
  EXPECT_FALSE(_legacy_find_gdrive_file_id_in_html("\"a.bin\"" + std::string(300, '.') + "\"" + GDRIVE_PAGE_FILE_ID + "\"",
                                                   "a.bin", FOLDER_ID));
  // The size is the one after the name: 12.5 * 1048576 = 13107200.
  EXPECT_EQ(_parse_gdrive_file_size_from_html(page, "setup.exe"), static_cast<std::uint64_t>(12.5 * 1048576));
  EXPECT_EQ(_parse_gdrive_file_size_from_html("x 3 KBytes y.bin 10 байт", "y.bin"), 10u);  // word boundary
  // A name that is not on the page gives nothing, rather than the size of some other file.
  EXPECT_FALSE(_parse_gdrive_file_size_from_html(page, "missing.bin"));
}

// Segments are split at '/', trimmed and dropped when empty, so different spellings of a path
// share one cache key. Spaces and slashes alone give the empty path, the base folder; a backslash
// is an ordinary character of a name.
TEST(GDrivePage, NormalizedFolderPath) {
  EXPECT_EQ(_normalize_gdrive_folder_path("/A// B / C/"), "A/B/C");
  EXPECT_EQ(_normalize_gdrive_folder_path(" /A//  B / "), "A/B");
  EXPECT_EQ(_normalize_gdrive_folder_path("a\\b"), "a\\b");
  EXPECT_EQ(_normalize_gdrive_folder_path(" / "), "");
}

}  // namespace
}  // namespace qvt
