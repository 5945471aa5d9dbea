// gdrive:// URLs: the one form that is built and read.
#include <gtest/gtest.h>

#include "core/transfer/gdrive/gdrive_url.h"

namespace qvt {
namespace {

TEST(GDriveUrlTest, ParseAndFormat) {
  struct Case {
    const char* text;
    GDriveUrl url;
    const char* formatted;  // null: the text itself
  } cases[] = {
      {"gdrive://FILE_id-1", {"FILE_id-1", "", ""}, nullptr},
      {"gdrive://BASE/f.bin", {"BASE", "", "f.bin"}, nullptr},
      {"gdrive://BASE/A/B/f.bin", {"BASE", "A/B", "f.bin"}, nullptr},
      {"gdrive://BASE//A/f.bin", {"BASE", "A", "f.bin"}, "gdrive://BASE/A/f.bin"},
      {"GDRIVE://BASE/f", {"BASE", "", "f"}, "gdrive://BASE/f"},
      {"gdrive://BASE/A/", {"BASE", "A", ""}, nullptr},
      {"gdrive://Id/имя файла.txt", {"Id", "", "имя файла.txt"}, nullptr},
  };
  for (const auto& c : cases) {
    auto url = GDriveUrl::parse(c.text);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->id, c.url.id) << c.text;
    EXPECT_EQ(url->folder_path, c.url.folder_path) << c.text;
    EXPECT_EQ(url->file_name, c.url.file_name) << c.text;
    EXPECT_EQ(url->format(), c.formatted ? c.formatted : c.text) << c.text;
  }
  // Near misses: another scheme, a missing "//", no text, and a scheme that merely begins with
  // "gdrive".
  for (const char* other : {"https://drive.google.com/x", "gdrive:x", "", "gdrivex://a"})
    EXPECT_FALSE(GDriveUrl::parse(other)) << other;

  EXPECT_EQ(GDriveUrl::below("B", "A/C/f").format(), "gdrive://B/A/C/f");
  EXPECT_EQ(GDriveUrl::below("B", "f").format(), "gdrive://B/f");
  EXPECT_TRUE(GDriveUrl{"X"}.format() == "gdrive://X" && !GDriveUrl{"X"}.names_a_path());
}

}  // namespace
}  // namespace qvt
