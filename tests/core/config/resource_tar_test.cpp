/*
 * Builds small tars in memory with libarchive, feeds them to read_resource_tar and checks the
 * members, data and errors that come back. One helper makes the input, another gathers the
 * reported members with the outcome, and a third patches a header so that one chosen field is
 * wrong. The damaged cases are derived from one good tar with a known layout: a 512-byte header,
 * then 700 bytes of data padded to 1024.
 */
#include "core/config/resource_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <vector>

namespace qvt {
namespace {

using Type = ResourceTarMember::Type;

struct TarMember {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  int mode = 0644;
};

// A tar in memory in one of libarchive's formats.
std::string make_tar(int format, const std::vector<TarMember>& members) {
  // The whole tar has to fit in this 1 MiB; only the bytes counted in used are returned.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format(a, format);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
    // Only regular files carry data here. Another type with a non-zero size would announce data
    // that is never written.
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end blocks and flushes the rest, so it must come before the string is built
  // from used.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

struct Read {
  bool ok = false;
  std::string error;
  std::vector<ResourceTarMember> members;
  std::vector<std::string> data;  // copies; the views point into the tar
};

// In read(make_tar(...)) the tar is gone after the statement and the data views kept in members
// dangle, so checks must use the copies made inside the callback.
Read read(std::string_view tar) {
  Read r;
  r.ok = read_resource_tar(
      tar,
      [&](const ResourceTarMember& m) {
        r.members.push_back(m);
        r.data.emplace_back(m.data);
        return true;
      },
      r.error);
  return r;
}

// A header field rewritten, with the checksum fixed up so only the field is wrong.
void set_field(std::string& tar, size_t header_at, size_t offset, const std::string& value) {
  tar.replace(header_at + offset, value.size(), value);
  // The tar checksum is the sum of the 512 header bytes with its own 8 bytes counted as spaces, so
  // they are blanked before summing.
  std::string blanks(8, ' ');
  tar.replace(header_at + 148, 8, blanks);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[header_at + i]);
  char field[8];
  // Six octal digits are enough: the largest possible sum, 512 * 255 = 130560, is 377000 in octal.
  // A NUL follows, and the eighth byte keeps its space.
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(header_at + 148, 7, std::string(field, 6) + '\0');
}

TEST(ResourceTar, ReadsGnuAndUstarMembersWithLongNames) {
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.txt";  // > 100 characters
  const std::vector<TarMember> members = {
      {"Code/", AE_IFDIR, "", 0755},
      {"Code/catalog/bundle.dat", AE_IFREG, "{\"components\": {}}"},
      {"run.sh", AE_IFREG, "#!/bin/sh\n", 0755},
      {"empty", AE_IFREG, ""},
      {deep, AE_IFREG, std::string(1500, 'x')},
  };
  for (int format : {ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_TAR_USTAR}) {
    SCOPED_TRACE(format == ARCHIVE_FORMAT_TAR_GNUTAR ? "gnutar" : "ustar");
    Read r = read(make_tar(format, members));
    ASSERT_TRUE(r.ok) << r.error;
    // The 130-character name does not fit the 100-byte name field. GNU tar stores it in an extra
    // record, which must not be counted as a member; ustar splits it at a slash.
    ASSERT_EQ(r.members.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(r.members[i].name, members[i].name);
      EXPECT_EQ(r.members[i].type, members[i].type == AE_IFDIR ? Type::Folder : Type::File) << members[i].name;
      EXPECT_EQ(r.members[i].mode, static_cast<unsigned>(members[i].mode)) << members[i].name;
      EXPECT_EQ(r.data[i], members[i].data) << members[i].name;
    }
  }
}

TEST(ResourceTar, OtherMemberTypesAreReportedAsOther) {
  Read r = read(make_tar(ARCHIVE_FORMAT_TAR_GNUTAR, {{"link", AE_IFLNK}, {"fifo", AE_IFIFO}, {"dev", AE_IFCHR}}));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.members.size(), 3u);
  // An unsupported type is not a read error: the tar is still read to the end, and refusing such
  // members is left to the caller.
  for (const auto& m : r.members) EXPECT_EQ(m.type, Type::Other) << m.name;
}

TEST(ResourceTar, RefusesDamagedTars) {
  const std::string good = make_tar(ARCHIVE_FORMAT_TAR_GNUTAR, {{"a.txt", AE_IFREG, std::string(700, 'a')}});
  ASSERT_TRUE(read(good).ok);
  struct Case {
    const char* what;
    std::string tar;
  };
  std::vector<Case> cases;
  std::string bad_sum = good;
  // Changes the first byte of the name from a to b, so the real sum is one more than the stored
  // checksum.
  bad_sum[0] = 'b';
  cases.push_back({"a header whose checksum does not match", bad_sum});
  // The header promises 700 bytes but only 600 follow it.
  cases.push_back({"data cut short", good.substr(0, 512 + 600)});
  // Header and padded data are complete here; only the closing zero blocks are missing.
  cases.push_back({"no end blocks", good.substr(0, 512 + 1024)});
  cases.push_back({"half a header", good.substr(0, 300)});
  std::string bad_size = good;
  // Offset 124 is the size field. The checksum is made right again, so the refusal has to come
  // from the x among the digits.
  set_field(bad_size, 0, 124, "00000001x00");
  cases.push_back({"a size that is not octal", bad_size});
  std::string huge = good;
  // Eleven octal sevens are 8 GiB less one byte, far more than the tar holds.
  set_field(huge, 0, 124, "77777777777");
  cases.push_back({"a size past the end", huge});
  cases.push_back({"a pax extended header",
                   make_tar(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, {{"имя-" + std::string(120, 'x'), AE_IFREG, "x"}})});
  for (const auto& c : cases) {
    Read r = read(c.tar);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
}

TEST(ResourceTar, StopsWhenTheCallerRefusesAMember) {
  const std::string tar =
      make_tar(ARCHIVE_FORMAT_TAR_GNUTAR, {{"one", AE_IFREG, "1"}, {"two", AE_IFREG, "2"}, {"three", AE_IFREG, "3"}});
  std::vector<std::string> seen;
  std::string error;
  bool ok = read_resource_tar(
      tar,
      [&](const ResourceTarMember& m) {
        seen.push_back(m.name);
        // The callback sets the error itself, and the reader must return false without overwriting
        // it. The third member is never offered.
        if (m.name == "two") error = "refused";
        return m.name != "two";
      },
      error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qvt
