// Wine's marker after the DOS header tells its own files from Windows ones:
// small files that show each way the marker can be there or not (the files of
// a real prefix are met in the installed test's and the DLL toggle's tests).
#include "utils/components/wine_builtin_dll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

// A file that starts as a PE file does: `magic`, padding up to 0x40, then `marker`.
std::string pe_head(const std::string& marker, const std::string& magic = "MZ") {
  std::string head = magic + std::string(0x40 - magic.size(), '\0') + marker;
  return head + std::string(0x200, '\0');
}

TEST(WineBuiltinDll, MarkerCases) {
  test::TempDir tmp;
  fs::create_directories(tmp / "folder.dll");
  ASSERT_EQ(::mkfifo((tmp / "fifo.dll").c_str(), 0600), 0);  // opened, it would wait for a writer
  fs::create_symlink(tmp.write("builtin.dll", pe_head("Wine builtin DLL")), tmp / "link.dll");
  struct Case { const char* what; std::string file; bool wine; };
  const Case cases[] = {
      {"Wine's PE build", tmp.write("builtin.dll", pe_head("Wine builtin DLL")), true},
      {"Wine's placeholder", tmp.write("placeholder.dll", pe_head("Wine placeholder DLL")), true},
      {"a link to Wine's file (a prefix linked to Wine's library folder)", (tmp / "link.dll").string(), true},
      {"a Windows DLL: its DOS stub text", tmp.write("native.dll", pe_head("This program cannot be run in DOS mode")),
       false},
      {"the marker without a DOS header", tmp.write("text.dll", pe_head("Wine builtin DLL", "PK")), false},
      {"cut short inside the marker", tmp.write("short.dll", pe_head("Wine builtin DLL").substr(0, 0x40 + 8)), false},
      {"empty, as a stand-in leaves it", tmp.write("empty.dll", ""), false},
      {"a folder", (tmp / "folder.dll").string(), false},
      {"a fifo", (tmp / "fifo.dll").string(), false},
      {"missing", (tmp / "missing.dll").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wine_builtin_dll(c.file), c.wine) << c.what;
}

}  // namespace
}  // namespace qvt
