// Turns the Russian output of apt-get and dpkg, as it streams into the RAW log,
// into the package table of the running system update and its three stages of
// progress (download, unpack, configure).
//
// The parser reads every RAW line, whatever command wrote it, so each apt or
// dpkg run through the process runner feeds the same table. It runs on the Tk
// thread only (the GUI pump polls it, the OS-update tab resets it, the packages
// tab reads the table), so its state needs no lock; the RAW stream is read
// under the stream's own lock and parsed after it is released. Lines of any
// other language change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvt {

class GuiInstance;
class UniversalProgressManager;

struct PackageFlags {
  bool downloaded = false;
  bool unpacked = false;
  bool configured = false;
  bool removed = false;
  bool operator==(const PackageFlags&) const = default;
};

enum class PackageFlag { downloaded, unpacked, configured, removed };

// One row of the package table; one row per package name.
struct PackageEntry {
  std::string package_name;
  std::string status;               // UPDATE, INSTALL, REMOVE or AUTOREMOVE: the latest announcement
  std::optional<std::string> size;  // "1329 KB", from a download line
  long long size_bytes = 0;         // 1024-based; 0 while unknown
  PackageFlags flags;
};

// The three stage percentages (0-100) and their counts.
struct DetailedProgress {
  double download_progress = 0;
  double unpack_progress = 0;
  double config_progress = 0;
  int download_count = 0;
  int unpack_count = 0;
  int config_count = 0;
  int total_packages = 0;
  bool operator==(const DetailedProgress&) const = default;
};

// Counters raised when a row is added, by the status it has then; only logged.
struct ParserStats {
  int total_packages = 0;
  int update_packages = 0;
  int remove_packages = 0;
  int install_packages = 0;
  int autoremove_packages = 0;
};

// What the parser needs of the system updater that owns it.
class SystemUpdateParserOwner {
 public:
  virtual ~SystemUpdateParserOwner() = default;
  // The OS-update tab's three stage bars.
  virtual void update_detailed_bars(const DetailedProgress& progress) = 0;
  // The application object; null in console mode. The parser looks for an
  // OsUpdateTabHost (managers/os_update_tab_host.h) on it.
  virtual GuiInstance* gui_instance() const = 0;
};

class SystemUpdateParser {
 public:
  static constexpr std::size_t LINES_PER_POLL = 100;

  // Without a manager, reports go to get_global_progress_manager() (read at
  // each report). The owner must outlive every report posted to the Tk thread.
  explicit SystemUpdateParser(std::shared_ptr<UniversalProgressManager> universal_manager = nullptr,
                              SystemUpdateParserOwner* system_updater = nullptr);

  // Takes the next new RAW lines of the process-wide log, at most 100, and
  // parses each in order. Does nothing without a process-wide log.
  void parse_from_buffer();
  // Parses one RAW line as the stream holds it (time stamp and level tag allowed).
  void parse_line(std::string_view line);
  // Back to the start state (the pending detail text stays).
  void reset_parser_state();
  // The command whose output was parsed last has ended with `exit_code`. dpkg
  // announces a package's unpacking or configuring before it does it, so a
  // command that failed or was killed takes back the step of the package dpkg
  // was still at: the table and the bars never show as done what was cut off.
  void command_ended(int exit_code);

  // ---- read by the packages tab, the GUI pump and the system updater ----
  const std::vector<PackageEntry>& packages_table() const { return packages_table_; }
  // The latest detail text kept while the OS-update tab was not shown.
  const std::optional<std::string>& _pending_detail_text() const { return pending_detail_text_; }
  void clear_pending_detail_text() { pending_detail_text_.reset(); }
  // Parsing never ends: always false.
  bool is_finished() const { return false; }
  // The parser's place in the RAW stream: the sequence number of the next line
  // to take (DualStreamLogger::read_raw_since); 0 after a reset, which means
  // the first line the stream holds.
  std::uint64_t _last_processed_buffer_index() const { return next_raw_seq_; }

  // ---- state, for the log replay and tests ----
  bool parsing_table_started() const { return parsing_table_started_; }
  bool parsing_install_started() const { return parsing_install_started_; }
  // The status given to names on list lines; empty after a header that
  // carries no table rows (kept back, suggested...).
  const std::string& current_status() const { return current_status_; }
  int max_packages_found() const { return max_packages_found_; }
  const ParserStats& stats() const { return stats_; }
  const std::optional<std::string>& current_package_name() const { return current_package_name_; }
  const std::optional<std::string>& current_operation() const { return current_operation_; }
  const PackageEntry* find_package(std::string_view name) const;

  // ---- the table ----
  // A new row, or the status (and a given size) of an existing one.
  void add_package_to_table(const std::string& name, const std::string& status,
                            const std::optional<std::string>& size = std::nullopt);
  // Each returns whether a row of that exact name was found.
  bool update_package_flag(std::string_view name, PackageFlag flag, bool value);
  bool update_package_size(std::string_view name, const std::string& size);

  // ---- line helpers ----
  // The line without its log time stamp, level tag and outer blanks.
  static std::string_view clean_line(std::string_view line);
  // ASCII letters, digits, "-", "." and "+" only.
  static bool is_valid_package_name(std::string_view word);
  // The last "[<number> <unit>]" of the line as "1329 KB"; null without one.
  static std::optional<std::string> _extract_size(std::string_view line);
  // "1329 KB" -> 1329 * 1024; unknown or empty -> 0; unreadable -> 0 and a warning.
  static long long parse_size_to_bytes(const std::optional<std::string>& text);
  // The package a "Пол:" line downloads, before the name checks; empty when none.
  static std::string download_line_package(std::string_view line);

  // ---- progress ----
  double _calculate_global_progress() const;
  DetailedProgress _calculate_detailed_progress() const;

 private:
  struct StageCounts {
    int rows = 0;  // rows whose status is INSTALL or UPDATE
    int downloaded = 0;
    int unpacked = 0;
    int configured = 0;
  };

  void parse_clean_line(std::string_view line);
  void parse_table_line(std::string_view line);
  void parse_install_line(std::string_view line);
  void parse_package_list(std::string_view line);
  void parse_summary_line(std::string_view line);
  void parse_new_package(std::string_view line, std::size_t phrase_end);
  void parse_download_operation(std::string_view line);
  void parse_unpack_operation(std::string_view line);
  void parse_configure_operation(std::string_view line);
  void parse_remove_operation(std::string_view line);
  void parse_database_reading(std::string_view line);
  void parse_dpkg_error(std::string_view line);
  // Clears the flag of the step dpkg announced last, when it is still open.
  bool take_back_open_step();
  void enter_install_stage();

  void _update_status(std::string_view status_text, const std::string& detail_text);
  void _update_progress_bars();
  std::shared_ptr<UniversalProgressManager> manager() const;
  PackageEntry* find_row(std::string_view name);
  void count_row(const PackageEntry& row, int sign);
  int install_update_rows() const { return counts_.rows; }

  std::shared_ptr<UniversalProgressManager> universal_manager_;
  SystemUpdateParserOwner* system_updater_;

  std::vector<PackageEntry> packages_table_;
  std::unordered_map<std::string, std::size_t> _package_names_set;  // name -> row
  bool parsing_table_started_ = false;
  bool parsing_install_started_ = false;
  std::string current_status_ = "UPDATE";
  int max_packages_found_ = 0;
  ParserStats stats_;
  std::optional<std::string> current_package_name_;
  std::optional<std::string> current_operation_;
  std::uint64_t next_raw_seq_ = 0;
  std::optional<std::string> pending_detail_text_;
  // The package and the step (unpacked or configured) of dpkg's latest
  // unpack or configure line, until dpkg goes on to something else.
  struct OpenStep {
    std::string package;
    PackageFlag flag;
  };
  std::optional<OpenStep> open_step_;
  // Kept up to date with every status and flag change, so a report does not
  // walk the table.
  StageCounts counts_;
};

}  // namespace qvt
