// Dependency texts: one alternative normalized, groups and fields split, and
// the two apt-cache outputs read in English and Russian.
#include "utils/kits/offline/deb_depends_field.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

using Groups = std::vector<std::vector<std::string>>;

// Version and architecture lists are cut off, and the qualifiers any and native are dropped. The
// i386 qualifier turns into a suffix for libc6 alone; libbar keeps its colon form. An unclosed
// bracket leaves the text as it was.
TEST(DebDependsField, NormalizesOneAlternative) {
  const std::pair<const char*, const char*> cases[] = {
      {"libfoo", "libfoo"},
      {"  libfoo  ", "libfoo"},
      {"libfoo [amd64 i386]", "libfoo"},
      {"libfoo (>= 1)", "libfoo"},
      {"libfoo (>= 1.0) [amd64]", "libfoo"},
      {"libfoo [!armhf] (<< 2:3.0~rc1)", "libfoo"},
      {"libc6:i386", "libc6-i386"},
      {"libc6:i386 (>= 2.17)", "libc6-i386"},
      {"libc6:amd64", "libc6:amd64"},
      {"libbar:any", "libbar"},
      {"libbar:any (>= 2)", "libbar"},
      {"libbar:native", "libbar"},
      {"libbar:amd64", "libbar:amd64"},
      {"libbar:i386", "libbar:i386"},
      {"libbar : arm64", "libbar:arm64"},
      {":i386", ":i386"},
      {"(>= 1)", ""},
      {"libfoo [amd64", "libfoo [amd64"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_dep_name(in), out) << in;
}

TEST(DebDependsField, SplitsGroupsAndFields) {
  // The virtual name and the empty piece after the last bar are both dropped, leaving two of four
  // alternatives.
  EXPECT_EQ(_split_dep_alternatives("a (>= 1) | <virtual-x> | b:any | "), (std::vector<std::string>{"a", "b"}));
  // Five comma-separated pieces give three groups: the empty one and the one holding just a
  // virtual name disappear.
  EXPECT_EQ(_parse_depends_field("a, b | c [i386], , <virt>, libc6:i386 (>= 2)"),
            (Groups{{"a"}, {"b", "c"}, {"libc6-i386"}}));
  EXPECT_TRUE(_parse_depends_field("").empty());
}

TEST(DebDependsField, ReadsThePolicyCandidate) {
  // The words for "no candidate" are recognized in both languages and regardless of case. Output
  // without a candidate line counts as none.
  const std::pair<const char*, bool> cases[] = {
      {"foo:\n  Installed: (none)\n  Candidate: 1.0-1\n  Version table:\n", true},
      {"foo:\n  Installed: (none)\n  Candidate: (none)\n", false},
      {"foo:\n  Candidate: NONE\n", false},
      {"foo:\n  Установлен: (отсутствует)\n  Кандидат: 2:4.17\n", true},
      {"foo:\n  Кандидат: (отсутствует)\n", false},
      {"foo:\n  Кандидат: нет\n", false},
      // The first line that matches decides; a bare label is no match.
      {"foo:\n  Candidate:\n  Candidate: 1.0\n", true},
      {"foo:\n  Candidate: (none)\n  Candidate: 1.0\n", false},
      {"N: Unable to locate package foo\n", false},
      {"", false},
  };
  for (const auto& [out, has] : cases) EXPECT_EQ(policy_output_has_candidate(out), has) << out;
}

TEST(DebDependsField, ReadsDependsOutput) {
  const std::string out =
      "qvt-a\n"
      "  PreDepends: libc6\n"
      "  Depends: <qvt-virt>\n"
      "    qvt-provider\n"
      " |Depends: first-alt\n"
      "  Depends: last-alt\n"
      "  Recommends: qvt-rec\n"
      "  Conflicts: qvt-c\n"
      "  Зависит: ru-dep\n"
      "  Предзависит: ru-pre\n"
      "  Depends: libx:i386\n";
  // Unlike a parsed field, a virtual-only dependency stays here as an empty group. Of the
  // alternatives joined by a bar the last is kept; the indented provider, Recommends and Conflicts
  // add nothing.
  EXPECT_EQ(depends_output_groups(out), (Groups{{"libc6"}, {}, {"last-alt"}, {"ru-dep"}, {"ru-pre"}, {"libx:i386"}}));
}

}  // namespace
}  // namespace qvt
