/*
 * Collects facts about the machine (distribution, security level, edition, processor, memory,
 * graphics, vendor, Wine) as display strings, and turns disk and memory amounts into gauges with a
 * colour. A getter tries its sources in a fixed order, from files under the configurable etc, proc
 * and sys roots to command output, and the first usable value wins. Readers return an empty string
 * or nullopt when they have nothing, and getters turn that into a placeholder text.
 * gather_system_facts calls them in turn and blocks while child processes run; the gauge functions
 * depend only on their arguments.
 */
#include "gui/tabs/system/facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/strings.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"
#include "core/text/utf8_chars.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

// Placeholder for plain facts; the security level and the edition use the other one, when none of
// their sources gives an answer.
constexpr const char* UNKNOWN = "Неизвестно";
constexpr const char* UNDETERMINED = "Не определено";
constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;

std::string strip_quotes(std::string value) {
  // Strips one pair of double quotes, then one pair of single quotes. A lone quote or a mismatched
  // pair stays, because the length and both ends are tested first.
  for (char quote : {'"', '\''})
    if (value.size() >= 2 && value.front() == quote && value.back() == quote) value = value.substr(1, value.size() - 2);
  return value;
}

bool contains_any(const std::string& lower_text, std::initializer_list<const char*> needles) {
  // The needles have to be lower case already, since only the text is folded by the callers.
  // Matching is by substring, so word stems work as needles.
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return lower_text.find(needle) != std::string::npos; });
}

std::optional<std::string> env_of(const SystemFactSources& sources, const char* name) {
  // A replacement function answers alone when it is set: a variable it does not know is not looked
  // up in the real environment.
  if (sources.getenv) return sources.getenv(name);
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The value a line of astra-release gives: after its first ":", else after
// its first "=" (unquoted); "" when neither holds anything.
std::string release_line_value(const std::string& line) {
  // The colon is tried first and its value keeps any quotes. A line like EDITION="Server" has no
  // colon, so the second step cuts after the equals sign and returns Server without quotes.
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = trim(line.substr(colon + 1));
    if (!value.empty()) return value;
  }
  if (auto equals = line.find('='); equals != std::string::npos) return strip_quotes(trim(line.substr(equals + 1)));
  return "";
}

// The first line of astra-release naming one of `keys` (lower case) with a value.
std::string astra_release_value(const SystemFactSources& sources, std::initializer_list<const char*> keys,
                                const std::optional<std::string>& text) {
  if (!text) return "";
  for (const auto& line : split(*text, '\n')) {
    if (trim(line).empty() || !contains_any(to_lower_utf8(line), keys)) continue;
    // A line that names a key but holds no value does not end the search; a later line can still
    // supply it.
    if (std::string value = release_line_value(line); !value.empty()) return value;
  }
  return "";
}

std::string first_release_value(const std::map<std::string, std::string>& release,
                                std::initializer_list<const char*> keys) {
  // The order of the keys is their priority, whatever their order in the file. A key whose value
  // is blank counts as absent, so the next one is tried.
  for (const char* key : keys)
    if (auto it = release.find(key); it != release.end() && !trim(it->second).empty()) return trim(it->second);
  return "";
}

// The texts the last sources of the level and the edition look through, all
// gathered before any is examined.
std::vector<std::string> gathered_texts(const SystemFactSources& sources,
                                        const std::vector<std::vector<std::string>>& commands) {
  // Files come before command output in the result, and callers stop at the first text that
  // matches, so this order is a priority too. Every command has run by the time the first text is
  // examined, which costs their full running time.
  std::vector<std::string> texts;
  for (const char* name : {"astra_version", "lsb-release"})
    if (auto text = _read_text_file(sources.etc / name)) texts.push_back(*text);
  for (const auto& command : commands) texts.push_back(_run_command_output(command));
  return texts;
}

std::string read_trimmed(const fs::path& path) {
  // A missing file and a blank one both become an empty string, so callers need a single test.
  auto text = _read_text_file(path);
  return text ? trim(*text) : std::string();
}

std::optional<long long> meminfo_kb(const std::string& meminfo, const std::string& key) {
  for (const auto& line : split(meminfo, '\n')) {
    // Matching the key with its colon at the start of the line keeps a longer name with the same
    // beginning from being taken for it.
    if (line.rfind(key + ":", 0) != 0) continue;
    const auto words = split_words(line.substr(key.size() + 1));
    if (words.empty()) return std::nullopt;
    try {
      // For "MemTotal:       16384000 kB" the first word after the colon is 16384000; the unit is
      // a separate word and is ignored. The first line with the key decides, even if its number
      // does not parse.
      return std::stoll(words[0]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Red, orange or green by the two lower bounds of the amount left.
FactText tagged(std::string text, double left_gib, double critical_below, double warning_below) {
  // Both comparisons are strict, so an amount exactly on a bound falls into the better class. The
  // critical bound must be the smaller one, or the orange class can never be reached.
  if (left_gib < critical_below) return {text + " [CRITICAL]", "red"};
  if (left_gib < warning_below) return {text + " [WARNING]", "orange"};
  return {text + " [OK]", "green"};
}

// A zero or negative whole gives 0 instead of a division by zero, and the clamp keeps the bar
// inside its range when the parts do not add up.
double percent(double part, double whole) { return whole > 0 ? std::clamp(part / whole * 100.0, 0.0, 100.0) : 0.0; }

// Runs a probe; a failure is logged at DEBUG under `what` and gives `fallback`.
std::string guarded(const char* what, const std::string& fallback, const std::function<std::string()>& probe) {
  // Lets one failing probe cost a single field instead of the whole set of facts. Only exceptions
  // derived from std::exception are caught; others pass through.
  try {
    return probe();
  } catch (const std::exception& e) {
    log_debug(std::string(what) + ": " + e.what());
    return fallback;
  }
}

}  // namespace

std::map<std::string, std::string> _read_os_release_map(const SystemFactSources& sources) {
  std::map<std::string, std::string> release;
  auto text = _read_text_file(sources.etc / "os-release");
  // An unreadable file gives an empty map, which callers handle like a file without the keys they
  // want.
  if (!text) return release;
  for (const auto& raw : split(*text, '\n')) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first equals sign, so the value may contain more of them. Assigning through
    // the index means the last of several lines with the same key wins.
    release[trim(line.substr(0, equals))] = strip_quotes(trim(line.substr(equals + 1)));
  }
  return release;
}

std::optional<std::string> _read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file still gives an empty string; nullopt is kept for a file that could not be opened
  // or read. The bytes then go through utf8_lossy, as the later steps work on UTF-8 text.
  if (in.bad()) return std::nullopt;
  return utf8_lossy(text.str());
}

std::string _run_command_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Looking the program up first avoids starting a child for a tool that is not installed. A
  // missing program, a run that did not exit by itself and a non-zero exit code all look the same
  // to the caller: an empty string.
  if (argv.empty() || find_program(argv[0]).empty()) return "";
  ChildRun run = ChildProcess::run(argv, timeout);
  if (!run.exited() || run.exit_code != 0) return "";
  return trim(run.out);
}

// Tests from the strongest level downwards and stops at the first hit, so text that mentions both
// "enhanced" and "basic" gives "усиленный". City names and word stems count as hits as well.
std::string _detect_security_level_from_text(const std::string& text) {
  const std::string lower = to_lower_utf8(text);
  if (contains_any(lower, {"максим", "smolensk", "смоленск"})) return "максимальный";
  if (contains_any(lower, {"усилен", "enhanced", "воронеж"})) return "усиленный";
  if (contains_any(lower, {"расшир", "extended"})) return "расширенный";
  if (contains_any(lower, {"базов", "basic", "орел"})) return "базовый";
  return "";
}

std::string _detect_execution_from_text(const std::string& text) {
  const std::string lower = to_lower_utf8(text);
  // Server is tested first and wins when the text contains both words.
  if (lower.find("server") != std::string::npos) return "Server";
  if (lower.find("desktop") != std::string::npos) return "Desktop";
  return "";
}

std::string get_hostname(const SystemFactSources& sources) {
  if (sources.hostname) return sources.hostname();
  char name[256] = {};
  // The buffer starts zeroed and the call is told one byte less than its size, so the last byte
  // stays a terminator even if the name is cut. An empty name counts as a failure.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return UNKNOWN;
  return name;
}

// Goes from explicit statements to hints: a labelled line in astra-release, level words in that
// file, os-release keys, VARIANT, the host name, and finally two files and four status commands.
// Reordering the steps changes the answer on machines where they disagree.
std::string get_security_level(const SystemFactSources& sources) {
  return guarded("Ошибка получения уровня защищенности", UNDETERMINED, [&]() -> std::string {
    const auto astra_release = _read_text_file(sources.etc / "astra-release");
    if (astra_release) {
      if (auto value = astra_release_value(sources, {"уровень защищенности", "security level"}, astra_release);
          !value.empty())
        return value;
      // Reached when no labelled line had a value. The whole file is searched here from the lowest
      // level up, the opposite of _detect_security_level_from_text, so the two are not
      // interchangeable for text that names several levels.
      const std::string lower = to_lower_utf8(*astra_release);
      if (contains_any(lower, {"базовый", "basic"})) return "базовый";
      if (contains_any(lower, {"расширенный", "extended"})) return "расширенный";
      if (contains_any(lower, {"усиленный", "enhanced"})) return "усиленный";
      if (contains_any(lower, {"максимальный", "maximum"})) return "максимальный";
    }
    const auto release = _read_os_release_map(sources);
    // The value is returned as written in the file, without being mapped to one of the four level
    // names.
    if (auto value = first_release_value(release, {"SECURITY_LEVEL", "ASTRA_SECURITY_LEVEL", "PARSEC_LEVEL"});
        !value.empty())
      return value;
    if (auto it = release.find("VARIANT"); it != release.end()) {
      const std::string variant = to_lower_utf8(it->second);
      if (variant.find("базов") != std::string::npos) return "базовый";
      if (variant.find("расшир") != std::string::npos) return "расширенный";
      if (variant.find("усилен") != std::string::npos) return "усиленный";
      if (variant.find("максим") != std::string::npos) return "максимальный";
    }
    // The host name is a weak hint but a cheap one, so it comes before the step that starts
    // processes.
    const std::string host = to_lower_utf8(get_hostname(sources));
    if (contains_any(host, {"orel", "орел"})) return "базовый";
    if (contains_any(host, {"voronezh", "воронеж"})) return "усиленный";
    if (contains_any(host, {"smolensk", "смоленск"})) return "максимальный";
    // Each text is judged alone and in order: a weaker level found in an earlier text beats a
    // stronger one in a later text.
    for (const auto& text : gathered_texts(sources, {{"astra-mac-control", "status"},
                                                     {"astra-mic-control", "status"},
                                                     {"astra-security-monitor", "status"},
                                                     {"astra-strictmode-control", "status"}}))
      if (auto level = _detect_security_level_from_text(text); !level.empty()) return level;
    return UNDETERMINED;
  });
}

// Same pattern as the security level, but here the host name comes after the commands and can only
// suggest Server; no name leads to Desktop.
std::string get_execution(const SystemFactSources& sources) {
  return guarded("Ошибка получения информации об исполнении", UNDETERMINED, [&]() -> std::string {
    if (auto value = astra_release_value(sources, {"исполнение", "execution"},
                                         _read_text_file(sources.etc / "astra-release"));
        !value.empty())
      return value;
    const auto release = _read_os_release_map(sources);
    if (auto value = first_release_value(release, {"EXECUTION", "ASTRA_EXECUTION", "ASTRA_EDITION", "EDITION"});
        !value.empty())
      return value;
    // A VARIANT that names neither edition does not end the search, since the detector returns an
    // empty string for it.
    if (auto it = release.find("VARIANT"); it != release.end())
      if (auto edition = _detect_execution_from_text(it->second); !edition.empty()) return edition;
    for (const auto& text : gathered_texts(sources, {{"lsb_release", "-a"}, {"hostnamectl"}}))
      if (auto edition = _detect_execution_from_text(text); !edition.empty()) return edition;
    if (to_lower_utf8(get_hostname(sources)).find("server") != std::string::npos) return "Server";
    return UNDETERMINED;
  });
}

std::string get_cpu_info(const SystemFactSources& sources) {
  return guarded("Ошибка получения информации о процессорах", UNKNOWN, [&]() -> std::string {
    auto text = _read_text_file(sources.proc / "cpuinfo");
    if (!text) return UNKNOWN;
    // A set of the numbers, so a repeated processor number is counted once.
    std::set<long long> processors;
    std::optional<std::string> model;
    for (const auto& line : split(*text, '\n')) {
      const std::string lower = to_lower_ascii(line);
      if (lower.rfind("processor", 0) == 0) {
        if (auto colon = line.find(':'); colon != std::string::npos) {
          try {
            // Lines that begin with "processor" but carry text instead of a number throw here and
            // are skipped, so they do not add to the count.
            processors.insert(std::stoll(trim(line.substr(colon + 1))));
          } catch (const std::exception&) {
          }
        }
      }
      // Only the first model line is used, so a machine with mixed cores shows the model listed
      // first. The name runs up to the next colon, if there is one.
      if (!model && (lower.find("model name") != std::string::npos || lower.find("cpu model") != std::string::npos)) {
        const auto parts = split(line, ':');
        if (parts.size() >= 2) model = trim(parts[1]);
      }
    }
    std::size_t count = processors.size();
    // With no numbered line found, the count falls back to the occurrences of the lower-case word
    // anywhere in the file.
    if (count == 0)
      for (auto at = text->find("processor"); at != std::string::npos; at = text->find("processor", at + 1)) ++count;
    if (count == 0) return UNKNOWN;
    if (!model || model->empty()) return std::to_string(count) + " процессоров";
    std::string name = *model;
    // Cutting to 37 characters and adding three dots gives exactly 40. Length is measured in
    // characters, not bytes, so a multi-byte letter is not split.
    if (utf8_length(name) > 40) name = utf8_head(name, 37) + "...";
    return std::to_string(count) + " × " + name;
  });
}

std::string get_total_memory(const SystemFactSources& sources) {
  return guarded("Ошибка получения информации о памяти", UNKNOWN, [&]() -> std::string {
    auto text = _read_text_file(sources.proc / "meminfo");
    if (!text) return UNKNOWN;
    auto total = meminfo_kb(*text, "MemTotal");
    if (!total) return UNKNOWN;
    char value[64];
    // The file counts in kB units of 1024 bytes, so two divisions give GiB: 16384000 becomes
    // 15.625 and is shown as 15.6.
    std::snprintf(value, sizeof value, "%.1f", static_cast<double>(*total) / 1024.0 / 1024.0);
    return std::string(value) + " ГБ ОЗУ";
  });
}

std::string get_gpu_info(const SystemFactSources& sources) {
  return guarded("Ошибка получения информации о GPU", UNKNOWN, [&]() -> std::string {
    if (find_program("lspci").empty()) return UNKNOWN;
    ChildRun run = ChildProcess::run({"lspci"}, std::chrono::seconds(5));
    // A run that did not exit by itself ends the probe at once, while a non-zero exit code or a
    // list without a match goes on to the driver file below.
    if (!run.exited()) return UNKNOWN;
    if (run.exit_code == 0) {
      for (const auto& line : split(run.out, '\n')) {
        if (!contains_any(to_lower_ascii(line), {"vga", "display", "3d", "graphics"})) continue;
        const auto parts = split(line, ':');
        // A line such as "00:02.0 VGA compatible controller: Name" splits into three parts,
        // because the bus address has a colon of its own. With two parts or fewer there is no name
        // after the device class, so the line is skipped.
        if (parts.size() <= 2) continue;
        std::string name = trim(parts.back());
        if (utf8_length(name) > 50) name = utf8_head(name, 47) + "...";
        return name;
      }
    }
    // The error_code overload reports a failed check as false instead of throwing, which leads to
    // the placeholder.
    std::error_code error;
    if (fs::exists(sources.proc / "driver" / "nvidia" / "version", error)) return "NVIDIA (драйвер установлен)";
    return UNKNOWN;
  });
}

std::string get_manufacturer(const SystemFactSources& sources) {
  return guarded("Ошибка получения производителя", UNKNOWN, [&] {
    // A missing, unreadable or blank file reads as an empty string here, so all three cases show
    // the placeholder; the two product getters below work the same way.
    auto value = read_trimmed(sources.sys / "class/dmi/id/sys_vendor");
    return value.empty() ? std::string(UNKNOWN) : value;
  });
}

std::string get_product_name(const SystemFactSources& sources) {
  return guarded("Ошибка получения названия изделия", UNKNOWN, [&] {
    auto value = read_trimmed(sources.sys / "class/dmi/id/product_name");
    return value.empty() ? std::string(UNKNOWN) : value;
  });
}

std::string get_product_version(const SystemFactSources& sources) {
  return guarded("Ошибка получения версии изделия", UNKNOWN, [&] {
    auto value = read_trimmed(sources.sys / "class/dmi/id/product_version");
    return value.empty() ? std::string(UNKNOWN) : value;
  });
}

std::string distribution_name(const std::map<std::string, std::string>& release) {
  // The descriptive name is preferred, and the short one serves when it is missing or blank.
  if (auto value = first_release_value(release, {"PRETTY_NAME", "NAME"}); !value.empty()) return value;
  return "Linux (неизвестный дистрибутив)";
}

std::string distribution_version(const std::map<std::string, std::string>& release) {
  if (auto value = first_release_value(release, {"VERSION", "VERSION_ID", "BUILD_ID"}); !value.empty()) return value;
  return UNKNOWN;
}

std::string display_platform(const SystemFactSources& sources) {
  // DISPLAY is checked first, so a session that sets both variables is reported as X11. A variable
  // that is set but empty counts as unset.
  if (auto display = env_of(sources, "DISPLAY"); display && !display->empty()) return "X11";
  if (auto wayland = env_of(sources, "WAYLAND_DISPLAY"); wayland && !wayland->empty()) return "Wayland";
  return UNKNOWN;
}

WineFacts get_wine_facts(const std::string& wineprefix) {
  // Grey means that Wine was not found or its version call did not finish; red means that it ran
  // and returned an error. In both cases path and prefix are not examined.
  if (find_program("wine").empty())
    return {{"Не установлен", "grey"}, {"Не установлен", "grey"}, {"Не установлен", "grey"}};
  ChildRun version = ChildProcess::run({"wine", "--version"}, std::chrono::seconds(5));
  if (!version.exited())
    return {{"Не установлен", "grey"}, {"Не установлен", "grey"}, {"Не установлен", "grey"}};
  if (version.exit_code != 0) return {{"Не установлен", "red"}, {"Не найден", "red"}, {"Не найден", "red"}};
  WineFacts facts;
  facts.version = {trim(version.out), "green"};
  ChildRun which = ChildProcess::run({"which", "wine"}, std::chrono::seconds(5));
  // A failed path lookup turns only this field orange, and the version already found stays green.
  facts.path = which.exited() && which.exit_code == 0 ? FactText{trim(which.out), "green"}
                                                       : FactText{"Путь не найден", "orange"};
  std::error_code error;
  // Checks merely that the directory exists, not that it holds a Wine prefix. The empty test comes
  // first, and the error_code keeps an inaccessible path from throwing.
  facts.prefix = !wineprefix.empty() && fs::is_directory(wineprefix, error) ? FactText{wineprefix, "green"}
                                                                            : FactText{"Не найден", "orange"};
  return facts;
}

SystemFacts gather_system_facts(const std::string& wineprefix, const SystemFactSources& sources) {
  SystemFacts facts;
  // Read once for both the name and the version; the level and edition getters read the file again
  // for themselves.
  const auto release = _read_os_release_map(sources);
  facts.distribution = distribution_name(release);
  facts.version = distribution_version(release);
  struct utsname names {};
  // One call supplies kernel and architecture, so if it fails both show the placeholder.
  const bool have_names = ::uname(&names) == 0;
  facts.kernel = have_names ? names.release : UNKNOWN;
  facts.architecture = have_names ? names.machine : UNKNOWN;
  facts.hostname = get_hostname(sources);
  facts.platform = display_platform(sources);
  facts.security_level = get_security_level(sources);
  facts.execution = get_execution(sources);
  facts.cpu = get_cpu_info(sources);
  facts.memory = get_total_memory(sources);
  facts.gpu = get_gpu_info(sources);
  facts.manufacturer = get_manufacturer(sources);
  facts.product_name = get_product_name(sources);
  facts.product_version = get_product_version(sources);
  facts.wine = get_wine_facts(wineprefix);
  return facts;
}

// The label follows the free bytes and the bar the used bytes, and the two need not add up to the
// total. With 100 GiB in total, 95 used and 3 free, the label is an orange WARNING and the bar
// stands at 95.
GaugeReading disk_gauge(std::uint64_t total_bytes, std::uint64_t used_bytes, std::uint64_t free_bytes) {
  GaugeReading reading;
  const std::string text = format_size(static_cast<long long>(free_bytes), "ru") + " свободно из " +
                           format_size(static_cast<long long>(total_bytes), "ru");
  reading.label = tagged(text, static_cast<double>(free_bytes) / GIB, 2.0, 4.0);
  reading.bar = percent(static_cast<double>(used_bytes), static_cast<double>(total_bytes));
  return reading;
}

GaugeReading memory_gauge(const std::optional<std::string>& meminfo) {
  const GaugeReading unavailable{{"Информация недоступна", "grey"}, 0};
  if (!meminfo) return unavailable;
  const auto total_kb = meminfo_kb(*meminfo, "MemTotal");
  const auto available_kb = meminfo_kb(*meminfo, "MemAvailable");
  // Both keys are required; without MemAvailable there is no estimate from other lines, and the
  // gauge shows as unavailable.
  if (!total_kb || !available_kb) return unavailable;
  const long long total_mib = *total_kb / 1024;
  const long long available_mib = *available_kb / 1024;
  // The whole-number division above turns less than 1 MiB into 0, so such a reading also counts as
  // unavailable rather than critical.
  if (total_mib <= 0 || available_mib <= 0) return unavailable;
  GaugeReading reading;
  // An available amount larger than the total gives 0 used instead of a negative number.
  const long long used_mib = std::max(0LL, total_mib - available_mib);
  reading.bar = percent(static_cast<double>(used_mib), static_cast<double>(total_mib));
  // Whole MiB, shown in the units a reader expects.
  const std::string text = format_size(available_mib * 1048576, "ru") + " доступно из " +
                           format_size(total_mib * 1048576, "ru");
  // The bounds are in GiB, hence the division. With 8192 MiB in total and 768 available, 0.75 GiB
  // is left, which gives an orange WARNING, and the 7424 used put the bar at 90.625.
  reading.label = tagged(text, static_cast<double>(available_mib) / 1024.0, 0.5, 1.0);
  return reading;
}

}  // namespace qvt
