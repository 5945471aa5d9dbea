// scripts/check_portable.sh judges the version needs as well as the symbols:
// -z pack-relative-relocs adds a need of GLIBC_ABI_DT_RELR that no symbol
// carries, and glibc before 2.36 refuses to load such a file. Our own
// executables still pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

test::SubprocessResult check_portable(const std::vector<std::string>& files) {
  std::vector<std::string> argv{(test::test_source_dir() / "scripts/check_portable.sh").string()};
  argv.insert(argv.end(), files.begin(), files.end());
  return test::run_subprocess(argv);
}

// A shared object with relative relocations (a table of pointers) and one
// libc call of an old version: only the packing tells the two cases apart.
TEST(CheckPortable, AVersionNeedWithoutASymbolIsCaught) {
  test::TempDir tmp;
  const auto source = tmp.write("table.c",
                                "#include <stdio.h>\n"
                                "static const char* names[] = {\"a\", \"b\", \"c\", \"d\"};\n"
                                "void show(int i) { puts(names[i & 3]); }\n");
  struct Case {
    const char* label;
    std::vector<std::string> link_options;
    bool portable;
    const char* named;  // a text the verdict must hold
  };
  const Case cases[] = {
      {"relative relocations packed", {"-Wl,-z,pack-relative-relocs"}, false,
       "GLIBC_ABI_DT_RELR (libc.so.6): требование без символа"},
      {"plain relative relocations", {}, true, "переносим"},
  };
  for (const auto& c : cases) {
    const std::string out = (tmp / (std::string("lib") + (c.portable ? "plain" : "packed") + ".so")).string();
    std::vector<std::string> cc{"cc", "-shared", "-fPIC", "-O2", source.string(), "-o", out};
    cc.insert(cc.end(), c.link_options.begin(), c.link_options.end());
    const auto built = test::run_subprocess(cc);
    if (!built.ok()) {
      if (!c.portable) GTEST_SKIP() << "the C compiler here cannot link with packed relative relocations: " << built.all();
      FAIL() << c.label << ": " << built.all() << built.error;
    }
    const auto r = check_portable({out});
    EXPECT_EQ(r.exit_code, c.portable ? 0 : 1) << c.label << ": " << r.all();
    EXPECT_NE(r.out.find(c.named), std::string::npos) << c.label << ": " << r.all();
  }
}

TEST(CheckPortable, OurExecutablesPass) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer tree's executables are not built portable";
#else
  std::vector<std::string> files;
  for (const char* name : {"QVT-Morvane", "QVT-Morvane-Auto", "QVT-Morvane-Min"})
    files.push_back((test::test_bin_dir() / name).string());
  files.push_back((test::test_only_bin_dir() / "qvt_old_root_probe").string());
  const auto r = check_portable(files);
  EXPECT_TRUE(r.ok()) << r.all();
#endif
}

}  // namespace
}  // namespace qvt
