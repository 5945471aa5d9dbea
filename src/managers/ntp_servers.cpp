/*
 * Builds the ordered list of time servers from a configuration file and two built-in lists.
 * configured_servers() returns the file's names, or none when the file is absent or can't be
 * opened; _get_ntp_servers_list() then adds built-in names behind them and drops duplicates.
 */
#include "managers/ntp_servers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {

const std::vector<std::string> NTP_NATIONAL_SERVERS = {
    "ntp1.vniiftri.ru", "ntp2.vniiftri.ru",        "ntp3.vniiftri.ru", "ntp4.vniiftri.ru",
    "ntp21.vniiftri.ru", "ntp1.niiftri.irkutsk.ru", "vniiftri.khv.ru",
};
const std::vector<std::string> NTP_INTERNATIONAL_SERVERS = {"time.nist.gov", "pool.ntp.org"};

namespace {

// The names the [Time] section of timesyncd.conf gives: NTP= in front,
// FallbackNTP= behind. Names read before a read error are kept.
std::vector<std::string> configured_servers(const std::string& path) {
  std::vector<std::string> names;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return names;  // no file: the built-in lists alone
  std::ifstream in(path);
  if (!in) {
    log_debug("[DEBUG] Ошибка чтения timesyncd.conf: " + std::string(std::strerror(errno)));
    return names;
  }
  bool in_time = false;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (line == "[Time]") {
      in_time = true;
      continue;
    }
    if (line.starts_with("[") && line.ends_with("]")) {
      in_time = false;
      continue;
    }
    // Keys count only inside [Time]; lines before the first section or under another one are
    // ignored.
    if (!in_time) continue;
    if (line.starts_with("NTP=")) {
      // Each NTP= line goes in front of what was read before, keeping its own word order: "NTP=a
      // b" followed by "NTP=c" gives c, a, b.
      auto found = split_words(line.substr(line.find('=') + 1));
      names.insert(names.begin(), found.begin(), found.end());
    } else if (line.starts_with("FallbackNTP=")) {
      auto found = split_words(line.substr(line.find('=') + 1));
      names.insert(names.end(), found.begin(), found.end());
    }
  }
  if (in.bad()) log_debug("[DEBUG] Ошибка чтения timesyncd.conf: " + std::string(std::strerror(errno)));
  return names;
}

}  // namespace

std::vector<std::string> _get_ntp_servers_list(const std::string& config_path) {
  std::vector<std::string> servers = configured_servers(config_path);
  if (servers.empty()) {
    servers = NTP_NATIONAL_SERVERS;
  } else {
    // Configured names are followed by the first four national servers only, so that list must
    // keep at least four entries or this range runs past its end. Without configured names all
    // seven are used, nine with the international ones.
    servers.insert(servers.end(), NTP_NATIONAL_SERVERS.begin(), NTP_NATIONAL_SERVERS.begin() + 4);
  }
  servers.insert(servers.end(), NTP_INTERNATIONAL_SERVERS.begin(), NTP_INTERNATIONAL_SERVERS.end());
  std::vector<std::string> unique;
  // The first occurrence keeps its place, so a built-in server that is also configured stays at
  // its configured position.
  for (auto& name : servers)
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  return unique;
}

}  // namespace qvt
