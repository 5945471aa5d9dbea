/*
 * Checks the order of the NTP server list: servers from a timesyncd.conf come first, the built-in
 * ones follow, and a repeated name keeps its first place. Each case writes its text into a fresh
 * temporary folder, or names an absent file, and compares the whole list.
 */
#include "managers/ntp_servers.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

std::vector<std::string> plus(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(NtpServers, ConfiguredServersComeFirst) {
  // Without a configured server the full built-in list is expected; with one, just the first four
  // national servers and the international ones follow.
  const std::vector<std::string> main_four(NTP_NATIONAL_SERVERS.begin(), NTP_NATIONAL_SERVERS.begin() + 4);
  const auto builtin = plus(NTP_NATIONAL_SERVERS, NTP_INTERNATIONAL_SERVERS);
  ASSERT_EQ(builtin.size(), 9u);
  struct Case {
    std::string name;
    std::optional<std::string> conf;  // none: no file
    std::vector<std::string> expected;
  };
  // NTP precedes FallbackNTP whatever their order in the file, and lines that are commented out or
  // outside [Time] add nothing.
  const Case cases[] = {
      {"no file", std::nullopt, builtin},
      {"no [Time] section", "[Other]\nNTP=a b\n", builtin},
      {"NTP and FallbackNTP", "[Time]\nNTP=a b\nFallbackNTP=c\n", plus(plus({"a", "b", "c"}, main_four), NTP_INTERNATIONAL_SERVERS)},
      {"FallbackNTP above NTP", "[Time]\n  FallbackNTP=c\nNTP=a\n# NTP=z\n[Other]\nNTP=y\n",
       plus(plus({"a", "c"}, main_four), NTP_INTERNATIONAL_SERVERS)},
      {"duplicates", "[Time]\nNTP=pool.ntp.org " + NTP_NATIONAL_SERVERS[1] + " pool.ntp.org\nNTP =x\n",
       plus(plus({"pool.ntp.org", NTP_NATIONAL_SERVERS[1], NTP_NATIONAL_SERVERS[0]},
                 {NTP_NATIONAL_SERVERS[2], NTP_NATIONAL_SERVERS[3]}),
            {NTP_INTERNATIONAL_SERVERS[0]})},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = c.conf ? dir.write("timesyncd.conf", *c.conf) : dir.path() / "absent.conf";
    EXPECT_EQ(_get_ntp_servers_list(path.string()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qvt
