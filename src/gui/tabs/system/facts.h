// What the system tab shows about the workstation, gathered without the
// toolkit: the release and security facts from /etc and the Astra tools, the
// hardware from /proc, /sys and lspci, Wine from its own commands, and the
// readings of the disk and memory gauges. A fact refresh runs this on a worker
// and applies the texts on the Tk thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

// Where the facts are read. Tests point the folders at fixtures.
struct SystemFactSources {
  std::filesystem::path etc = "/etc";
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::function<std::string()> hostname;  // empty: the kernel's host name
  std::function<std::optional<std::string>(const char*)> getenv;  // empty: the process environment
};

// ---- readers ----
// os-release as key -> value: comments, blank lines and lines without "=" skipped,
// values unquoted; empty when the file is missing.
std::map<std::string, std::string> _read_os_release_map(const SystemFactSources& sources = {});
// The whole file with bytes that are not UTF-8 replaced; nullopt when it cannot be read.
std::optional<std::string> _read_text_file(const std::filesystem::path& path);
// A command's trimmed output on exit code 0; empty when its program is not on
// the search path, it fails, exits otherwise or runs past `timeout`.
std::string _run_command_output(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2));

// ---- texts to facts ("" when the text gives none) ----
std::string _detect_security_level_from_text(const std::string& text);
std::string _detect_execution_from_text(const std::string& text);

// ---- probes: display text, never failing ----
std::string get_hostname(const SystemFactSources& sources = {});
std::string get_security_level(const SystemFactSources& sources = {});
std::string get_execution(const SystemFactSources& sources = {});
std::string get_cpu_info(const SystemFactSources& sources = {});
std::string get_total_memory(const SystemFactSources& sources = {});
std::string get_gpu_info(const SystemFactSources& sources = {});
std::string get_manufacturer(const SystemFactSources& sources = {});
std::string get_product_name(const SystemFactSources& sources = {});
std::string get_product_version(const SystemFactSources& sources = {});

// "Дистрибутив:" and "Версия:" from the release map.
std::string distribution_name(const std::map<std::string, std::string>& release);
std::string distribution_version(const std::map<std::string, std::string>& release);
// "Платформа:": X11, Wayland or "Неизвестно".
std::string display_platform(const SystemFactSources& sources = {});

// A label's text with its colour ("" keeps the label's own).
struct FactText {
  std::string text;
  std::string colour;
  bool operator==(const FactText&) const = default;
};

// The three Wine labels; `wineprefix` is the Programs tab's default prefix
// (empty when the catalog names none).
struct WineFacts {
  FactText version, path, prefix;
};
WineFacts get_wine_facts(const std::string& wineprefix);

// One fact refresh: every label of the Linux, hardware and Wine groups.
struct SystemFacts {
  std::string distribution, version, hostname, kernel, architecture, platform;
  std::string security_level, execution;
  std::string cpu, memory, gpu, manufacturer, product_name, product_version;
  WineFacts wine;
};
SystemFacts gather_system_facts(const std::string& wineprefix, const SystemFactSources& sources = {});

// ---- gauges ----
struct GaugeReading {
  FactText label;
  double bar = 0;  // 0..100
};
// The file system of "/" by its total, used and free bytes.
GaugeReading disk_gauge(std::uint64_t total_bytes, std::uint64_t used_bytes, std::uint64_t free_bytes);
// /proc/meminfo's text; nullopt when it could not be read.
GaugeReading memory_gauge(const std::optional<std::string>& meminfo);

}  // namespace qvt
