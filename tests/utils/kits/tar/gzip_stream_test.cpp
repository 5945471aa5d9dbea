#include "utils/kits/tar/gzip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <isa-l.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/platform/system_library.h"
#include "support/machine/sandbox.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"

namespace qvt {
namespace {

using test::TempDir;

// Half text, half random: both of ISA-L's paths (matches, literals) run.
std::string payload(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 4096) % 2 ? static_cast<char>(x >> 16) : "wine prefix dll "[(x >> 16) % 16];
  }
  return out;
}

struct Read {
  std::string bytes;
  bool ok = false;
  std::string error;
  std::uint64_t bytes_read = 0;
};

Read read_all(const std::string& path, const GzipStream::Options& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char magic[2];
  EXPECT_EQ(::read(fd, magic, 2), 2);
  GzipStream stream(fd, std::string(magic, 2), options);
  Read r;
  const void* data = nullptr;
  std::int64_t got;
  while ((got = stream.next(&data)) > 0) r.bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(got));
  r.ok = got == 0;
  r.error = stream.error();
  r.bytes_read = stream.bytes_read();
  return r;
}

// Every case under three ways of reading: tiny blocks inline (every boundary
// inside headers and trailers), and blocks read ahead on the thread; each with
// ISA-L (where this host has the release it is built for) and with zlib, the
// inflater of a system without it.
TEST(GzipStreamThreads, MembersTrailersAndDamage) {
  TempDir tmp;
  const std::string one = payload(300000, 1), two = payload(70000, 2);
  const std::string gz_one = test::gzip_bytes(one), gz_two = test::gzip_bytes(two);
  auto with_byte = [](std::string s, std::size_t from_end, char value) {
    s[s.size() - from_end] = value;
    return s;
  };
  struct Case {
    const char* label;
    std::string file;
    std::string expected;  // plain bytes when it reads through
    const char* error;     // nullptr: reads through
  };
  const Case cases[] = {
      {"one member", gz_one, one, nullptr},
      {"members back to back", gz_one + test::gzip_bytes("") + gz_two, one + two, nullptr},
      {"bytes after the last member", gz_one + std::string(700, '\0'), one, nullptr},
      {"wrong CRC", with_byte(gz_one, 8, static_cast<char>(gz_one[gz_one.size() - 8] ^ 1)), "",
       "неверная контрольная сумма gzip"},
      {"wrong length", with_byte(gz_one, 4, static_cast<char>(gz_one[gz_one.size() - 4] ^ 1)), "",
       "неверная контрольная сумма gzip"},
      {"second member damaged", gz_one + with_byte(gz_two, 1, 1), "", "неверная контрольная сумма gzip"},
      {"cut in the data", gz_one.substr(0, gz_one.size() / 2), "", "неожиданный конец данных gzip"},
      {"cut in the trailer", gz_one.substr(0, gz_one.size() - 3), "", "неожиданный конец данных gzip"},
      {"magic only", gz_one.substr(0, 2), "", "неожиданный конец данных gzip"},
      {"garbage deflate", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(5000, '\xff'), "",
       "повреждённые сжатые данные gzip"},
  };
  const GzipStream::Options ways[] = {{64, false}, {4096, true}, {1 << 20, true}};
  struct ZlibOnlyOff {
    ~ZlibOnlyOff() { _set_gzip_zlib_only(false); }
  } restore;
  for (const bool zlib_only : {false, true}) {
    _set_gzip_zlib_only(zlib_only);
    const std::string inflater = gzip_inflater_name();
    for (const auto& c : cases) {
      auto path = tmp.write("case.gz", c.file).string();
      for (const auto& way : ways) {
        std::string label = inflater + ": " + c.label + " / block " + std::to_string(way.block_size) +
                            (way.background ? " ahead" : " inline");
        auto r = read_all(path, way);
        if (!c.error) {
          EXPECT_TRUE(r.ok) << label << ": " << r.error;
          EXPECT_TRUE(r.bytes == c.expected) << label << ": " << r.bytes.size() << " of " << c.expected.size();
          if (std::string(c.label) != "bytes after the last member")
            EXPECT_EQ(r.bytes_read, c.file.size()) << label << ": the whole file is read";
        } else {
          EXPECT_FALSE(r.ok) << label;
          EXPECT_EQ(r.error, c.error) << label;
        }
      }
    }
  }
}

// A reader that stops early (the kit batch after its last member) leaves the
// thread that reads ahead without waiting for the rest of the file.
TEST(GzipStreamThreads, ReaderStoppingEarlyEndsTheThread) {
  TempDir tmp;
  auto path = tmp.write("big.gz", test::gzip_bytes(payload(8 << 20, 3))).string();
  for (int round = 0; round < 20; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    GzipStream stream(fd, "", {64 * 1024, true});
    const void* data;
    for (int i = 0; i < round % 3; ++i) ASSERT_GT(stream.next(&data), 0);
  }
}

// A workstation without libisal2 (Astra Linux 1.7 as installed) or with
// another release of it unpacks an offline kit all the same, through zlib;
// the release this program is built for is taken. The system's library
// folder is changed in the sandbox only; the probe is the program's own
// unpacking in a process of its own, so the choice is made afresh.
TEST(GzipStreamSystem, KitUnpacksWhereLibisalIsMissingOrAnotherRelease) {
  QVT_REQUIRE_SANDBOX();
  namespace fs = std::filesystem;
  const std::string library = system_library_path("libisal.so.2");
  const bool host_has_built_release =
      !library.empty() && fs::canonical(library).filename() == "libisal.so.2.0." + std::to_string(ISAL_MINOR_VERSION);
  TempDir tmp;
  const std::string deb = payload(900000, 7), manifest = "common\n";
  const auto kit = (tmp / "Update_Astra_1-7.tar.gz").string();
  test::write_tar(kit, {test::tar_file("manifest.txt", manifest), test::tar_dir("common/pool"),
                        test::tar_file("common/pool/wine-dunvale_9.0_amd64.deb", deb)},
                  true);

  enum class Library { as_installed, hidden, another_release };
  struct Case {
    const char* label;
    Library library;
    const char* inflater;
  };
  const Case cases[] = {
      {"libisal2 not installed", Library::hidden, "zlib"},
      {"libisal.so.2 of ISA-L 2.25", Library::another_release, "zlib"},
      {"libisal.so.2 as installed", Library::as_installed, host_has_built_release ? "ISA-L" : "zlib"},
  };
  for (const auto& c : cases) {
    if (c.library == Library::another_release && library.empty()) continue;  // nothing to rename here
    const fs::path target = tmp / (std::string("out-") + std::to_string(static_cast<int>(c.library)));
    fs::create_directories(target);
    test::SandboxOptions options;
    options.share = {tmp.path().string()};
    auto r = test::run_in_sandbox(
        [&]() -> int {
          if (!library.empty() && c.library != Library::as_installed) {
            const fs::path folder = fs::path(library).parent_path(), real = fs::canonical(library);
            if (c.library == Library::another_release) fs::copy_file(real, folder / "libisal.so.2.0.25");
            for (const auto& entry : fs::directory_iterator(folder))
              if (entry.path().filename().string().rfind("libisal.so.2", 0) == 0 &&
                  entry.path().filename() != "libisal.so.2.0.25")
                fs::remove(entry.path());
            if (c.library == Library::another_release) fs::create_symlink("libisal.so.2.0.25", folder / "libisal.so.2");
          }
          const std::string probe = (test::test_only_bin_dir() / "qvt_old_root_probe").string();
          ::execl(probe.c_str(), probe.c_str(), "kit", kit.c_str(), target.c_str(), static_cast<char*>(nullptr));
          return 127;
        },
        options);
    EXPECT_TRUE(r.ok()) << c.label << ": " << r.all() << r.error;
    EXPECT_NE(r.out.find(std::string("распаковано файлов: 2 (") + c.inflater + ")"), std::string::npos)
        << c.label << ": " << r.out;
    EXPECT_TRUE(TempDir::read(target / "common/pool/wine-dunvale_9.0_amd64.deb") == deb) << c.label;
    EXPECT_EQ(TempDir::read(target / "manifest.txt"), manifest) << c.label;
  }
}

}  // namespace
}  // namespace qvt
