// The NTP servers the time-sync button tries, in order: those the
// workstation's own time configuration names, then servers of the national
// time service, then two international public servers.
#pragma once

#include <string>
#include <vector>

namespace qvt {

// Public servers of the Russian national time and frequency service; the
// first four are its main servers.
extern const std::vector<std::string> NTP_NATIONAL_SERVERS;
// The time service of a national standards institute, then the worldwide pool.
extern const std::vector<std::string> NTP_INTERNATIONAL_SERVERS;

inline constexpr const char* TIMESYNCD_CONF_PATH = "/etc/systemd/timesyncd.conf";

// Never empty, without duplicates; reads `config_path` and never writes it.
std::vector<std::string> _get_ntp_servers_list(const std::string& config_path = TIMESYNCD_CONF_PATH);

}  // namespace qvt
