/*
 * Turns the Russian output of apt and dpkg into a table of packages with stage flags and feeds
 * progress bars and a status text from it. parse_from_buffer pulls raw lines from the logger,
 * clean_line strips log prefixes, and parse_clean_line sends each line to the table stage or the
 * install stage. The table stage collects names under apt's headers until the summary or the first
 * download line; the install stage then sets downloaded, unpacked, configured and removed flags.
 * Running totals in counts_ follow each change to a row, so percentages need no pass over the
 * table. A step that dpkg announces is flagged at once and remembered in open_step_, so that an
 * error or a failed exit code can take it back.
 */
#include "managers/system_update_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "managers/os_update_tab_host.h"
#include "core/base/error_text.h"

namespace qvt {

namespace {

// apt's and dpkg's Russian messages.
constexpr std::string_view TABLE_TRIGGERS[] = {"Расчёт обновлений", "Построение дерева зависимостей",
                                               "Чтение информации о состоянии"};
constexpr std::string_view HEADER_REMOVE = "Следующие пакеты будут УДАЛЕНЫ:";
constexpr std::string_view HEADER_INSTALL = "Следующие НОВЫЕ пакеты будут установлены:";
// Plural and singular forms of the "automatically installed" header.
constexpr std::string_view HEADERS_AUTOREMOVE[] = {"больше не требуются:", "больше не требуется:"};
constexpr std::string_view HEADER_UPDATE = "Следующие пакеты будут обновлены:";
constexpr std::string_view SUMMARY_WORD = "Обновлено";
constexpr std::string_view SUMMARY_UNIT = "пакет";
constexpr std::string_view DOWNLOAD_PREFIX = "Пол:";
constexpr std::string_view NEW_PACKAGE = "Выбор ранее не выбранного пакета";
constexpr std::string_view UNPACK = "Распаковывается";
// Does not contain the text of UNPACK, since the word forms differ, so the install stage has to
// look for both phrases.
constexpr std::string_view UNPACK_PREPARE = "Подготовка к распаковке";
constexpr std::string_view CONFIGURE = "Настраивается";
constexpr std::string_view REMOVE = "Удаляется";
constexpr std::string_view DATABASE = "Чтение базы данных";
constexpr std::string_view PACKAGE_WORD = "пакет";
constexpr std::string_view TRIGGERS = "Обрабатываются триггеры";
// dpkg's report of a package or an archive it could not unpack or configure.
constexpr std::string_view PACKAGE_ERROR = "ошибка при обработке пакета";
constexpr std::string_view ARCHIVE_ERROR = "ошибка при обработке архива";

// A download line with one of these words fetches a repository index, not a package, and must not
// create a table row.
constexpr std::string_view INDEX_WORDS[] = {"InRelease", "Release", "Release.gpg", "Packages", "Sources"};
constexpr std::string_view ARCH_WORDS[] = {"amd64", "all", "i386", "i686"};
constexpr std::string_view LEVEL_TAGS[] = {"INFO", "WARNING", "ERROR", "DEBUG"};

// Both are multi-byte in UTF-8, two and three bytes, which is why blanks are measured by length
// here and not tested one char at a time.
constexpr std::string_view NBSP = "\xC2\xA0";         // U+00A0
constexpr std::string_view NARROW_NBSP = "\xE2\x80\xAF";  // U+202F, apt's thousands separator in ru_RU

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

// The length of the blank at `pos` (an ASCII blank, U+00A0 or U+202F), or 0.
std::size_t blank_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (is_ascii_space(text[pos])) return 1;
  const std::string_view rest = text.substr(pos);
  if (starts(rest, NBSP)) return NBSP.size();
  if (starts(rest, NARROW_NBSP)) return NARROW_NBSP.size();
  return 0;
}

// Ends at the end of the text as well, because blank_at returns 0 there. The result may equal
// text.size(), which substr still accepts.
std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (std::size_t n = blank_at(text, pos)) pos += n;
  return pos;
}

// Leaves no-break spaces in place; blank_at and its users deal with those.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Words between blanks; the no-break spaces apt puts into sizes count as blanks.
std::vector<std::string_view> blank_words(std::string_view text) {
  // The words are views into the caller's text, so that text must outlive the vector.
  std::vector<std::string_view> words;
  std::size_t pos = skip_blanks(text, 0);
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && blank_at(text, end) == 0) ++end;
    words.push_back(text.substr(pos, end - pos));
    pos = skip_blanks(text, end);
  }
  return words;
}

// Only digits once the given characters are dropped (and at least one digit).
bool digits_without(std::string_view word, std::string_view dropped) {
  // With ".-+:" dropped, "7.88.1-10" passes, "2a" fails on its letter, and "-." fails because no
  // digit was seen. An empty word fails too.
  bool any = false;
  for (char c : word) {
    if (dropped.find(c) != std::string_view::npos) continue;
    if (!is_digit(c)) return false;
    any = true;
  }
  return any;
}

// "libc6:amd64" gives "libc6". Without a colon find returns npos and substr keeps the whole name.
std::string_view cut_at_colon(std::string_view name) { return name.substr(0, name.find(':')); }

std::string_view strip_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The first `count` characters of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  // Each step takes a lead byte and then its continuation bytes (10xxxxxx), so a Cyrillic letter
  // is not cut in half when a line is shortened for the log.
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

// The word that follows `phrase` (from `phrase_end` on) and its blanks, with an
// optional word "пакет" skipped, up to a blank or one of `stops`.
std::string_view word_after(std::string_view line, std::size_t phrase_end, std::string_view stops,
                            bool skip_package_word) {
  // phrase_end must not lie beyond the line. When nothing follows the phrase the result is an
  // empty view, which the callers that add rows test for.
  std::size_t pos = skip_blanks(line, phrase_end);
  // The word is skipped just when a blank comes after it, so a longer word that begins with the
  // same letters is still returned as the name.
  if (skip_package_word && starts(line.substr(pos), PACKAGE_WORD) &&
      blank_at(line, pos + PACKAGE_WORD.size()) > 0)
    pos = skip_blanks(line, pos + PACKAGE_WORD.size());
  std::size_t end = pos;
  while (end < line.size() && blank_at(line, end) == 0 && stops.find(line[end]) == std::string_view::npos) ++end;
  return line.substr(pos, end - pos);
}

// apt's summary line: "Обновлено", blanks, a number, blanks and "пакет".
bool is_summary_line(std::string_view line) {
  // Tries each occurrence of the word, since an earlier one may lack the number. "Обновлено 5
  // пакетов" matches; "Обновлено: 5" does not, because a blank must follow the word directly.
  for (std::size_t at = line.find(SUMMARY_WORD); at != std::string_view::npos;
       at = line.find(SUMMARY_WORD, at + 1)) {
    std::size_t pos = at + SUMMARY_WORD.size();
    std::size_t after = skip_blanks(line, pos);
    if (after == pos) continue;
    pos = after;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == after) continue;
    after = skip_blanks(line, pos);
    if (after == pos) continue;
    if (starts(line.substr(after), SUMMARY_UNIT)) return true;
  }
  return false;
}

std::string bar_of(long percent) {
  // Integer division rounds down: 47 percent gives 940 / 100 = 9 full cells of 20. The clamp keeps
  // the bar within its width for figures above 100.
  const long cells = std::clamp<long>(percent * 20 / 100, 0, 20);
  std::string bar;
  for (long i = 0; i < 20; ++i) bar += i < cells ? "█" : "░";
  return bar;
}

// Rows to be removed or autoremoved pass through no download, unpack or configure stage, so
// counting them would hold the bars below 100.
bool counts_in_stages(const std::string& status) { return status == "INSTALL" || status == "UPDATE"; }

// The result is null when there is no owner, or when its GUI object is absent or is not an
// OsUpdateTabHost. Callers must test it.
OsUpdateTabHost* tab_host(SystemUpdateParserOwner* owner) {
  if (owner == nullptr) return nullptr;
  return dynamic_cast<OsUpdateTabHost*>(owner->gui_instance());
}

}  // namespace

// The owner is held as a plain pointer and may be null; it has to outlive the parser and the
// reports the parser posts.
SystemUpdateParser::SystemUpdateParser(std::shared_ptr<UniversalProgressManager> universal_manager,
                                       SystemUpdateParserOwner* system_updater)
    : universal_manager_(std::move(universal_manager)), system_updater_(system_updater) {}

// Looks up the global manager on each call when none was given, so one created later is still
// found. The result may be null.
std::shared_ptr<UniversalProgressManager> SystemUpdateParser::manager() const {
  return universal_manager_ ? universal_manager_ : get_global_progress_manager();
}

namespace {

// The pump may parse the last lines of a run after the worker has already
// reported the end; those late figures must not replace the final report.
bool run_has_ended(const UniversalProgressManager& progress_manager) {
  const std::string process = progress_manager.current_process();
  return process == "complete" || process == "cancel";
}

}  // namespace

// ---- polling -----------------------------------------------------------------------------

void SystemUpdateParser::parse_from_buffer() {
  const auto logger = get_global_dual_logger();
  if (!logger) return;
  // Copied under the stream's lock, parsed after it is released.
  LogSlice slice = logger->read_raw_since(next_raw_seq_, LINES_PER_POLL);
  next_raw_seq_ = slice.next_seq;
  for (const auto& line : slice.lines) {
    // One bad line is reported and passed over. The read position has already moved on, so the
    // next poll does not meet that line again, and the rest of the slice is still parsed.
    try {
      parse_line(line);
    } catch (...) {
      universal_print("Ошибка парсинга из буфера: " + error_text(std::current_exception()),
                      {"analysis", "ERROR", false});
    }
  }
}

void SystemUpdateParser::reset_parser_state() {
  packages_table_.clear();
  _package_names_set.clear();
  parsing_table_started_ = false;
  parsing_install_started_ = false;
  // Names that appear in the table stage before any header are taken as upgrades.
  current_status_ = "UPDATE";
  max_packages_found_ = 0;
  stats_ = {};
  current_package_name_.reset();
  current_operation_.reset();
  // The next poll asks for raw lines from sequence 0 again, so the other state must be cleared
  // together with it or rows would mix with those of the earlier pass.
  next_raw_seq_ = 0;
  counts_ = {};
  open_step_.reset();
  log_info("[PARSER] Состояние парсера сброшено для replay");
}

// ---- lines -------------------------------------------------------------------------------

std::string_view SystemUpdateParser::clean_line(std::string_view line) {
  // Takes off at most one time stamp and then one level tag. "[12:30:05.120] [INFO] text" becomes
  // "text".
  line = trim_ascii(line);
  if (starts(line, "[") && holds(line, "] ")) {
    const std::size_t close = line.find(']');
    const std::string_view inside = line.substr(1, close - 1);
    // A time stamp is recognised by a colon plus a dash or a dot inside the brackets. Other
    // bracketed text at the start of a line, such as "[25.3 kB]", has no colon and stays.
    if (holds(inside, ":") && (holds(inside, "-") || holds(inside, "."))) line = trim_ascii(line.substr(close + 1));
  }
  if (starts(line, "[")) {
    const std::size_t close = line.find(']');
    // Brackets with any other content belong to the message and are kept.
    if (close != std::string_view::npos && one_of(line.substr(1, close - 1), LEVEL_TAGS))
      line = trim_ascii(line.substr(close + 1));
  }
  return line;
}

void SystemUpdateParser::parse_line(std::string_view raw_line) {
  const std::string_view line = clean_line(raw_line);
  if (!line.empty()) parse_clean_line(line);
}

void SystemUpdateParser::parse_clean_line(std::string_view line) {
  // Trigger lines are tested before the stage, and they carry no package names, so nothing more is
  // read from them.
  for (std::string_view trigger : TABLE_TRIGGERS) {
    if (!holds(line, trigger)) continue;
    parsing_table_started_ = true;
    log_info("[PARSER] АКТИВАЦИЯ: Начало парсинга таблицы! Триггер: '" + std::string(utf8_prefix(line, 80)) + "'");
    return;
  }
  // The install flag is tested first: once it is set, a later trigger line cannot bring table
  // parsing back. It takes reset_parser_state to clear it.
  if (parsing_install_started_)
    parse_install_line(line);
  else if (parsing_table_started_)
    parse_table_line(line);
}

void SystemUpdateParser::enter_install_stage() {
  parsing_table_started_ = false;
  parsing_install_started_ = true;
}

// The order of tests matters. The known headers end in a colon themselves, so they must come
// before the general test for a closing colon, which empties the status. The line must not be
// empty, as back() is called on it; parse_line sees to that.
void SystemUpdateParser::parse_table_line(std::string_view line) {
  if (holds(line, HEADER_REMOVE)) {
    current_status_ = "REMOVE";
    log_info("[PARSER] Обнаружены пакеты для удаления");
  } else if (holds(line, HEADER_INSTALL)) {
    current_status_ = "INSTALL";
    log_info("[PARSER] Обнаружены новые пакеты для установки");
  } else if (holds(line, HEADERS_AUTOREMOVE[0]) || holds(line, HEADERS_AUTOREMOVE[1])) {
    current_status_ = "AUTOREMOVE";
    log_info("[PARSER] Обнаружены пакеты для автоудаления");
  } else if (holds(line, HEADER_UPDATE)) {
    current_status_ = "UPDATE";
    log_info("[PARSER] Обнаружены пакеты для обновления");
  } else if (is_summary_line(line)) {
    parse_summary_line(line);
  } else if (starts(line, DOWNLOAD_PREFIX)) {
    enter_install_stage();
    log_info("[PARSER] Таблица готова! Начинаем отслеживание установки (по первому 'Пол:')");
    // This first download line already names a package, so it goes through the install parser too;
    // otherwise that package would miss its downloaded flag.
    parse_install_line(line);
  } else if (line.back() == ':') {
    // Kept back, suggested, recommended, downgraded...: names that will not
    // change now. Listed as upgrades they would hold the bars below 100.
    current_status_.clear();
    log_info("[PARSER] Список без изменений пакетов: '" + std::string(utf8_prefix(line, 80)) + "'");
  } else {
    parse_package_list(line);
  }
}

void SystemUpdateParser::parse_package_list(std::string_view line) {
  // An empty status marks a list whose packages will not change, so its names are dropped until
  // the next known header sets a status again.
  if (current_status_.empty()) return;
  // A line may hold many names. Words with other characters, such as a version in parentheses,
  // fail the name check and are left out.
  for (std::string_view word : blank_words(line))
    if (is_valid_package_name(word)) add_package_to_table(std::string(word), current_status_);
}

void SystemUpdateParser::parse_summary_line(std::string_view line) {
  // Switches the stage before anything else, so the lines after the summary are read as install
  // output even when there is nothing to update.
  enter_install_stage();
  max_packages_found_ = install_update_rows();
  log_info("[PARSER] Таблица готова! Начинаем отслеживание установки");
  log_info("[PARSER] Найдена строка завершения: '" + std::string(line) + "'");
  log_info("[PARSER] Всего найдено пакетов: " + std::to_string(packages_table_.size()) +
           " (INSTALL: " + std::to_string(stats_.install_packages) +
           ", UPDATE: " + std::to_string(stats_.update_packages) +
           ", REMOVE: " + std::to_string(stats_.remove_packages) + ")");
  // A count of zero means no download or dpkg lines can be expected to move the bars, so the final
  // state is reported here at once.
  if (max_packages_found_ != 0) return;
  log_info("[PARSER] Обнаружено 0 пакетов для обновления");
  auto progress_manager = manager();
  // Drops just the local reference. The manager lives on, but its final report is not replaced;
  // the owner's detailed bars are still updated below.
  if (progress_manager && run_has_ended(*progress_manager)) progress_manager.reset();
  if (system_updater_ != nullptr) {
    system_updater_->update_detailed_bars(_calculate_detailed_progress());
    if (progress_manager)
      progress_manager->update_progress("progress", "Обновление завершается", 100, 100,
                                        "Обновление системы завершено");
  }
  if (progress_manager)
    progress_manager->update_progress("progress", "Система актуальна!", 100, 100, "Обновления не требуются");
}

// Returns true when a flag was really cleared, so the caller knows whether the bars need a
// refresh. Nothing open, or a name without a row, gives false.
bool SystemUpdateParser::take_back_open_step() {
  if (!open_step_) return false;
  // Copied before the reset, because the reset destroys the stored name that the following calls
  // use.
  const OpenStep step = *open_step_;
  open_step_.reset();
  if (!update_package_flag(step.package, step.flag, false)) return false;
  // A package that is not unpacked cannot be configured, so the later stage is cleared with the
  // earlier one.
  if (step.flag == PackageFlag::unpacked) update_package_flag(step.package, PackageFlag::configured, false);
  log_info("[PARSER] Пакет '" + step.package + "': шаг dpkg не завершён, отметка снята");
  return true;
}

// A zero exit code confirms the last announced step and its flag stays. With any other code that
// step is taken as broken off, since no later dpkg line showed that it was finished.
void SystemUpdateParser::command_ended(int exit_code) {
  if (exit_code == 0) {
    open_step_.reset();
    return;
  }
  if (take_back_open_step()) _update_progress_bars();
}

void SystemUpdateParser::parse_dpkg_error(std::string_view line) {
  // For "ошибка при обработке пакета foo:amd64 (--configure)" the word ends at the blank, and
  // cutting at the colon leaves "foo", the form in which rows are looked up.
  if (const std::size_t at = line.find(PACKAGE_ERROR); at != std::string_view::npos) {
    const std::string name(cut_at_colon(word_after(line, at + PACKAGE_ERROR.size(), "(", false)));
    const bool unpacking = holds(line, "(--unpack)") || holds(line, "(--install)");
    // The flags of this package are cleared right here, so its open step must go too, or
    // command_ended would take it back a second time. A step open for another package is kept.
    if (open_step_ && open_step_->package == name) open_step_.reset();
    // A package that failed to unpack is not configured either.
    bool changed = update_package_flag(name, PackageFlag::configured, false);
    // The call stands to the left of the || on purpose: the other way round, a true value in
    // changed would skip it and leave the unpacked flag set.
    if (unpacking) changed = update_package_flag(name, PackageFlag::unpacked, false) || changed;
    if (changed) _update_progress_bars();
    return;
  }
  // An archive is named by its file, not by its package: the unpacking dpkg announced last failed.
  if (holds(line, ARCHIVE_ERROR) && open_step_ && open_step_->flag == PackageFlag::unpacked &&
      take_back_open_step())
    _update_progress_bars();
}

void SystemUpdateParser::parse_install_line(std::string_view line) {
  // Errors come first, before the loop that closes the open step, because parse_dpkg_error still
  // needs that step to know which flag to take back.
  if (holds(line, PACKAGE_ERROR) || holds(line, ARCHIVE_ERROR)) {
    parse_dpkg_error(line);
    return;
  }
  // Any other line of dpkg's own says it has gone on from the package at hand;
  // the output of a maintainer script says nothing of the kind.
  for (std::string_view own : {NEW_PACKAGE, UNPACK, UNPACK_PREPARE, CONFIGURE, REMOVE, TRIGGERS, DATABASE})
    if (holds(line, own)) open_step_.reset();
  // The open step, if any, is closed by now; the unpack and configure handlers open a new one.
  // Only the first matching branch runs.
  if (const std::size_t at = line.find(NEW_PACKAGE); at != std::string_view::npos)
    parse_new_package(line, at + NEW_PACKAGE.size());
  else if (holds(line, UNPACK) || holds(line, UNPACK_PREPARE))
    parse_unpack_operation(line);
  else if (holds(line, CONFIGURE))
    parse_configure_operation(line);
  else if (holds(line, REMOVE))
    parse_remove_operation(line);
  else if (starts(line, DOWNLOAD_PREFIX))
    parse_download_operation(line);
  else if (holds(line, DATABASE))
    parse_database_reading(line);
}

void SystemUpdateParser::parse_new_package(std::string_view line, std::size_t phrase_end) {
  // "libfoo:amd64." stops at the colon, while "libfoo." runs to the end of the word and loses its
  // dot afterwards. Both give "libfoo".
  const std::string name(strip_trailing_dots(word_after(line, phrase_end, ":", false)));
  if (name.empty()) return;
  // If the name already has a row, this changes its status to INSTALL and keeps the flags it has
  // collected.
  add_package_to_table(name, "INSTALL");
  _update_progress_bars();
  log_info("[PARSER] Обнаружен новый пакет для установки: " + name);
}

// ---- download lines ----------------------------------------------------------------------

std::string SystemUpdateParser::download_line_package(std::string_view line) {
  // Finds the name by its place next to the architecture words, since the number of words before
  // it varies. In "main amd64 curl amd64 7.88.1 [315 kB]" the first amd64 belongs to the
  // repository, and the word after it, followed by another architecture, is the name.
  const auto words = blank_words(line);
  if (words.size() < 3) return {};
  // i386 counts where amd64 does: two-architecture machines download both.
  const auto is_machine_arch = [](std::string_view w) { return w == "amd64" || w == "i386"; };
  const auto first = std::find_if(words.begin(), words.end(), is_machine_arch);
  if (first != words.end()) {
    const std::size_t i = static_cast<std::size_t>(first - words.begin());
    if (i + 2 < words.size()) {
      const std::string_view candidate = words[i + 1];
      const std::string_view next = words[i + 2];
      // The candidate must be followed by an architecture or by something like a version; a colon
      // is accepted as the mark of an epoch, as in "2:1.0".
      if (!one_of(candidate, ARCH_WORDS) &&
          (one_of(next, ARCH_WORDS) || digits_without(next, ".-+:") || holds(next, ":")))
        return std::string(candidate);
    }
    // With a single machine architecture that the test above did not settle, it is taken as the
    // package's own and the name stands before it: "curl amd64 7.88.1 [315 kB]" gives "curl".
    if (std::count_if(words.begin(), words.end(), is_machine_arch) == 1 && i != 0)
      return std::string(words[i - 1]);
  }
  // A last guess by position. At least three words are present, so the index cannot underflow, and
  // the caller rejects a version or a bracket picked up here.
  return std::string(words[words.size() - 3]);
}

void SystemUpdateParser::parse_download_operation(std::string_view line) {
  const auto words = blank_words(line);
  for (std::string_view word : words)
    if (starts(word, "Translation-") || one_of(word, INDEX_WORDS) || starts(word, "Contents") ||
        starts(word, "DEP-11"))
      return;  // an index download
  if (words.size() < 6) return;
  const std::string found = download_line_package(line);
  if (one_of(found, INDEX_WORDS)) return;
  const std::string name(cut_at_colon(found));
  // Screens what a wrong guess may return: an address, an opening bracket or a bare version. The
  // digit test is needed because "7.88.1" would pass as a valid package name.
  if (starts(name, "http") || starts(name, "[") || digits_without(name, ".-+") ||
      !is_valid_package_name(name)) {
    log_info("[PARSER] Неверное имя пакета: '" + name + "'");
    return;
  }
  const auto size = _extract_size(line);
  // A known row keeps its status, so a new package stays INSTALL. One that apt's table did not
  // list is entered as UPDATE, which also enlarges the base of the percentages.
  if (find_row(name) != nullptr) {
    update_package_flag(name, PackageFlag::downloaded, true);
    if (size) update_package_size(name, *size);
  } else {
    add_package_to_table(name, "UPDATE", size);
    update_package_flag(name, PackageFlag::downloaded, true);
  }
  // Kept for parse_database_reading, whose lines name no package and borrow the last one seen.
  current_package_name_ = name;
  current_operation_ = "Загрузка";
  _update_status("", "Загрузка: " + name);
  _update_progress_bars();
}

// ---- dpkg lines --------------------------------------------------------------------------

void SystemUpdateParser::parse_unpack_operation(std::string_view line) {
  const std::size_t prepare_at = line.find(UNPACK_PREPARE);
  const bool preparing = prepare_at != std::string_view::npos;
  // The caller has found one of the two phrases, so when the first is absent find(UNPACK) cannot
  // return npos.
  const std::size_t phrase_end = preparing ? prepare_at + UNPACK_PREPARE.size() : line.find(UNPACK) + UNPACK.size();
  // In "Распаковывается curl:amd64 (7.88)" the word ends at the blank, and then the architecture
  // is cut off. Dots are stripped last, as they may stand directly after the name.
  const std::string name(strip_trailing_dots(cut_at_colon(word_after(line, phrase_end, "(", true))));
  if (name.empty()) return;
  current_package_name_ = name;
  current_operation_ = "Распаковка";
  if (preparing) {
    // dpkg names the archive file here, not the package: no flag yet.
    _update_status("", "Распаковка (подготовка): " + name);
    _update_progress_bars();
    return;
  }
  if (find_row(name) != nullptr) {
    update_package_flag(name, PackageFlag::unpacked, true);
    log_info("[PARSER] Пакет '" + name + "' распакован");
  } else {
    add_package_to_table(name, "UPDATE");
    // An archive being unpacked must already be on disk, so a package met here for the first time,
    // with no row from a download line, counts as downloaded too.
    update_package_flag(name, PackageFlag::downloaded, true);
    update_package_flag(name, PackageFlag::unpacked, true);
  }
  // The flag is set when dpkg announces the step, before its outcome is known. Remembering the
  // step lets a failure clear the flag again.
  open_step_ = OpenStep{name, PackageFlag::unpacked};
  _update_status("", "Распаковка: " + name);
  _update_progress_bars();
}

void SystemUpdateParser::parse_configure_operation(std::string_view line) {
  const std::size_t phrase_end = line.find(CONFIGURE) + CONFIGURE.size();
  const std::string name(cut_at_colon(word_after(line, phrase_end, "(", true)));
  if (name.empty()) return;
  if (find_row(name) != nullptr) {
    update_package_flag(name, PackageFlag::configured, true);
    log_info("[PARSER] Пакет '" + name + "' настроен");
  } else {
    add_package_to_table(name, "UPDATE");
    // Configuring comes after the other two stages, so a package first seen here gets all three
    // flags and the three bars stay consistent.
    update_package_flag(name, PackageFlag::downloaded, true);
    update_package_flag(name, PackageFlag::unpacked, true);
    update_package_flag(name, PackageFlag::configured, true);
    log_info("[PARSER] Пакет '" + name + "' настроен (добавлен в таблицу)");
  }
  // Set after parse_install_line closed the previous step, so at most one step is open at a time.
  open_step_ = OpenStep{name, PackageFlag::configured};
  current_package_name_ = name;
  current_operation_ = "Настройка";
  _update_status("", "Настройка: " + name);
  _update_progress_bars();
}

void SystemUpdateParser::parse_remove_operation(std::string_view line) {
  const std::size_t phrase_end = line.find(REMOVE) + REMOVE.size();
  // dpkg names a Multi-Arch: same package with its architecture.
  const std::string_view name = cut_at_colon(word_after(line, phrase_end, "", false));
  // A name without a row is ignored. The removed flag takes no part in counts_, so the bars need
  // no refresh.
  update_package_flag(name, PackageFlag::removed, true);
}

void SystemUpdateParser::parse_database_reading(std::string_view line) {
  std::optional<std::string> percent;
  // Looks for the first run of digits with a percent sign right after it; other numbers are passed
  // over. In "12 из 45%" the result is "45".
  for (std::size_t pos = 0; pos < line.size() && !percent; ++pos) {
    if (!is_digit(line[pos])) continue;
    std::size_t end = pos;
    while (end < line.size() && is_digit(line[end])) ++end;
    if (end < line.size() && line[end] == '%') percent = std::string(line.substr(pos, end - pos));
    // Jumps past the whole run. The loop's own increment then skips the character at end, which is
    // not a digit, so no number is missed.
    pos = end;
  }
  std::string detail;
  if (percent) {
    const std::string tail = "[" + bar_of(std::atol(percent->c_str())) + "] " + *percent + "%";
    if (current_package_name_ && current_operation_)
      detail = *current_operation_ + ": " + *current_package_name_ + " " + tail;
    else if (current_package_name_)
      detail = *current_package_name_ + ": " + tail;
    else
      detail = "Чтение базы данных: " + tail;
  } else {
    if (current_package_name_ && current_operation_)
      detail = *current_operation_ + ": " + *current_package_name_ + " - чтение базы данных...";
    else if (current_package_name_)
      detail = *current_package_name_ + ": чтение базы данных...";
    else
      detail = "Чтение базы данных dpkg...";
  }
  _update_status("", detail);
}

// ---- the table ---------------------------------------------------------------------------

PackageEntry* SystemUpdateParser::find_row(std::string_view name) {
  // The map holds indexes into packages_table_, which stay right when the vector grows. The
  // returned pointer does not: it is valid until the next row is added.
  const auto it = _package_names_set.find(std::string(name));
  return it == _package_names_set.end() ? nullptr : &packages_table_[it->second];
}

const PackageEntry* SystemUpdateParser::find_package(std::string_view name) const {
  const auto it = _package_names_set.find(std::string(name));
  return it == _package_names_set.end() ? nullptr : &packages_table_[it->second];
}

// Keeps counts_ equal to the sum over the INSTALL and UPDATE rows. A row must be taken out with -1
// before its status or flags change and put back with +1 afterwards. When a downloaded UPDATE row
// becomes REMOVE, rows and downloaded each drop by one and the second call adds nothing.
void SystemUpdateParser::count_row(const PackageEntry& row, int sign) {
  if (!counts_in_stages(row.status)) return;
  counts_.rows += sign;
  if (row.flags.downloaded) counts_.downloaded += sign;
  if (row.flags.unpacked) counts_.unpacked += sign;
  if (row.flags.configured) counts_.configured += sign;
}

void SystemUpdateParser::add_package_to_table(const std::string& name, const std::string& status,
                                              const std::optional<std::string>& size) {
  // A name has one row. Meeting it again replaces the status and, when one is given, the size; the
  // flags stay.
  if (PackageEntry* row = find_row(name)) {
    count_row(*row, -1);
    row->status = status;
    count_row(*row, +1);
    if (size) {
      row->size = size;
      row->size_bytes = parse_size_to_bytes(size);
    }
    return;
  }
  PackageEntry row;
  row.package_name = name;
  row.status = status;
  if (size) {
    row.size = size;
    row.size_bytes = parse_size_to_bytes(size);
  }
  // The size before push_back is the index the new row will get, so this must stay ahead of the
  // push.
  _package_names_set.emplace(name, packages_table_.size());
  packages_table_.push_back(std::move(row));
  // Counts the stored row, because the local one has been moved from.
  count_row(packages_table_.back(), +1);
  ++stats_.total_packages;
  if (status == "UPDATE")
    ++stats_.update_packages;
  else if (status == "REMOVE")
    ++stats_.remove_packages;
  else if (status == "INSTALL")
    ++stats_.install_packages;
  else if (status == "AUTOREMOVE")
    ++stats_.autoremove_packages;
  // The base of the percentages grows with rows found during the install stage, so unlisted
  // packages do not push the figures past 100.
  max_packages_found_ = install_update_rows();
  if (packages_table_.size() % 100 == 0)
    log_info("[PARSER] Обработано " + std::to_string(packages_table_.size()) + " пакетов");
}

bool SystemUpdateParser::update_package_flag(std::string_view name, PackageFlag flag, bool value) {
  PackageEntry* row = find_row(name);
  if (row == nullptr) return false;
  // Setting a flag to the value it already has is harmless: the two count_row calls cancel out.
  count_row(*row, -1);
  switch (flag) {
    case PackageFlag::downloaded: row->flags.downloaded = value; break;
    case PackageFlag::unpacked: row->flags.unpacked = value; break;
    case PackageFlag::configured: row->flags.configured = value; break;
    case PackageFlag::removed: row->flags.removed = value; break;
  }
  count_row(*row, +1);
  return true;
}

bool SystemUpdateParser::update_package_size(std::string_view name, const std::string& size) {
  PackageEntry* row = find_row(name);
  if (row == nullptr) return false;
  row->size = size;
  row->size_bytes = parse_size_to_bytes(size);
  return true;
}

bool SystemUpdateParser::is_valid_package_name(std::string_view word) {
  if (word.empty()) return false;
  // Neither a colon, a slash, an underscore nor a parenthesis is allowed, so callers cut the
  // architecture off first. A plain version such as "7.88" does pass.
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '+';
  });
}

// ---- sizes -------------------------------------------------------------------------------

std::optional<std::string> SystemUpdateParser::_extract_size(std::string_view line) {
  static constexpr std::string_view UNITS[] = {"KB", "MB", "GB", "kB", "B"};
  std::optional<std::string> last;
  // Goes through all brackets and keeps the last that holds a size, as other bracketed text may
  // come before it. "[1 234 kB]" gives "1234 KB" and "[25,3 kB]" gives "25.3 KB".
  for (std::size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    std::string number;
    bool digit = false;
    std::size_t pos = open + 1;
    while (pos < line.size()) {
      const char c = line[pos];
      if (is_digit(c) || c == '.' || c == ',') {
        number += c == ',' ? '.' : c;
        digit = digit || is_digit(c);
        ++pos;
      } else if (std::size_t n = blank_at(line, pos)) {
        pos += n;
      } else {
        break;
      }
    }
    // Brackets without a number, such as "[amd64]", are passed over.
    if (!digit) continue;
    const std::string_view rest = line.substr(pos);
    for (std::string_view unit : UNITS) {
      // The closing bracket must follow the unit directly, so a unit that is just the start of a
      // longer word does not match.
      if (!starts(rest, unit) || rest.size() <= unit.size() || rest[unit.size()] != ']') continue;
      std::string upper(unit);
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'k' ? 'K' : c; });
      last = number + " " + upper;
      break;
    }
  }
  return last;
}

long long SystemUpdateParser::parse_size_to_bytes(const std::optional<std::string>& text) {
  // Missing, empty and unknown sizes count as 0 bytes without a warning; text that cannot be read
  // as a number also gives 0 but is reported.
  if (!text) return 0;
  std::string lower;
  for (char c : *text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : (c == ',' ? '.' : c);
  const std::string_view trimmed = trim_ascii(lower);
  if (trimmed.empty() || trimmed == "unknown" || trimmed == "none" || trimmed == "n/a") return 0;
  std::string_view number = trimmed;
  double factor = 1;
  // The order is needed: "kb", "mb" and "gb" all end in "b", so the plain byte suffix must be
  // tried last. Text without a suffix is taken as bytes.
  for (const auto& [suffix, multiplier] : std::array<std::pair<std::string_view, double>, 4>{
           {{"gb", 1024.0 * 1024 * 1024}, {"mb", 1024.0 * 1024}, {"kb", 1024.0}, {"b", 1.0}}}) {
    if (trimmed.size() >= suffix.size() && trimmed.substr(trimmed.size() - suffix.size()) == suffix) {
      number = trimmed.substr(0, trimmed.size() - suffix.size());
      factor = multiplier;
      break;
    }
  }
  // Blanks between groups of digits are removed, no-break ones included, so "1 234" is read as
  // 1234.
  std::string digits;
  for (std::size_t pos = 0; pos < number.size();) {
    if (std::size_t n = blank_at(number, pos)) {
      pos += n;
      continue;
    }
    digits += number[pos++];
  }
  char* end = nullptr;
  const double value = digits.empty() ? 0 : std::strtod(digits.c_str(), &end);
  // The whole text must be used up: "1.2.3" stops at the second dot and is refused instead of
  // being read as 1.2.
  if (digits.empty() || end == nullptr || *end != '\0' || !std::isfinite(value)) {
    universal_print("Не удалось распарсить размер: '" + *text + "'", {"analysis", "WARNING", false});
    return 0;
  }
  // The fraction of a byte is cut off: "25.3 KB" is 25907.2 and gives 25907.
  return static_cast<long long>(value * factor);
}

// ---- progress ----------------------------------------------------------------------------

double SystemUpdateParser::_calculate_global_progress() const {
  const int total = install_update_rows();
  // Nothing to install or update counts as finished, which also avoids a division by zero.
  if (packages_table_.empty() || total == 0) return 100;
  const double base = max_packages_found_ > 0 ? max_packages_found_ : total;
  // Each stage is worth about a third. With 10 packages, all downloaded, 5 unpacked and none
  // configured, the result is 33.33 + 16.665 = 49.995. The base is a double, so the divisions keep
  // their fraction.
  const double value = counts_.downloaded / base * 33.33 + counts_.unpacked / base * 33.33 +
                       counts_.configured / base * 33.34;
  // A row moved from REMOVE to INSTALL raises the counts but not max_packages_found_, so the sum
  // could pass 100 without this cap.
  return std::min(100.0, value);
}

DetailedProgress SystemUpdateParser::_calculate_detailed_progress() const {
  const int total = install_update_rows();
  // Reports full bars with zero counts; parse_summary_line relies on this when the system is
  // already up to date.
  if (packages_table_.empty() || total == 0) return {100, 100, 100, 0, 0, 0, 0};
  const int base = max_packages_found_ > 0 ? max_packages_found_ : total;
  const auto percent = [base](int count) { return std::min(100.0, count * 100.0 / base); };
  return {percent(counts_.downloaded), percent(counts_.unpacked), percent(counts_.configured),
          counts_.downloaded, counts_.unpacked, counts_.configured, base};
}

void SystemUpdateParser::_update_progress_bars() {
  try {
    if (packages_table_.empty()) {
      log_info("[PARSER] Таблица пакетов пуста!");
      return;
    }
    const int total = counts_.rows;
    const auto percent = [total](int count) { return total == 0 ? 0.0 : count * 100.0 / total; };
    const DetailedProgress progress{percent(counts_.downloaded), percent(counts_.unpacked),
                                    percent(counts_.configured), counts_.downloaded, counts_.unpacked,
                                    counts_.configured, total};
    const double overall = _calculate_global_progress();
    // Everything is captured by value, because the closure may run later on the GUI thread while
    // the parser goes on changing counts_. The shared pointer keeps the manager alive; the owner
    // is a plain pointer and must still exist then.
    std::function<void()> report = [owner = system_updater_, progress_manager = manager(), progress, overall]() {
      // A posted closure runs after this method has returned, beyond the reach of the outer try,
      // so it needs its own.
      try {
        if (owner != nullptr) owner->update_detailed_bars(progress);
        if (progress_manager && !run_has_ended(*progress_manager)) {
          ProgressExtras extras;
          extras.download_progress = progress.download_progress;
          extras.unpack_progress = progress.unpack_progress;
          extras.config_progress = progress.config_progress;
          progress_manager->update_progress(
              "system_update",
              "Скачано: " + std::to_string(progress.download_count) +
                  ", Распаковано: " + std::to_string(progress.unpack_count) +
                  ", Настроено: " + std::to_string(progress.config_count) + " из " +
                  std::to_string(progress.total_packages),
              overall, overall, "", extras);
        }
      } catch (...) {
        log_info(" Ошибка обновления прогресс-баров: " + error_text(std::current_exception()));
      }
    };
    OsUpdateTabHost* host = tab_host(system_updater_);
    bool tab_shown = false;
    if (host != nullptr) {
      // If the check throws, tab_shown stays false and the report is run directly, so the progress
      // is not lost.
      try {
        tab_shown = host->is_tab_active(host->main_tab_index());
      } catch (...) {
        universal_print("[SYSTEM_UPDATER] Ошибка проверки активности вкладки прогресса: " +
                            error_text(std::current_exception()),
                        {"analysis", "WARNING", false});
      }
    }
    // The report is posted when the tab is shown, and runs at once when the tab is hidden, there
    // is no host, or the post is refused.
    if (!tab_shown || !host->post_to_tk(report)) report();
  } catch (...) {
    log_info(" Ошибка обновления прогресс-баров: " + error_text(std::current_exception()));
  }
}

void SystemUpdateParser::_update_status(std::string_view /*status_text*/, const std::string& detail_text) {
  // An empty text leaves the shown or pending detail as it is.
  if (detail_text.empty()) return;
  OsUpdateTabHost* host = tab_host(system_updater_);
  if (host == nullptr) return;
  try {
    if (!host->has_detail_label()) return;
    bool tab_shown = false;
    // A failed check is treated as a hidden tab, so the text goes to pending_detail_text_ and is
    // not dropped.
    try {
      tab_shown = host->is_tab_active(host->main_tab_index());
    } catch (...) {
      universal_print("[SYSTEM_UPDATER] Не удалось проверить активность вкладки: " +
                          error_text(std::current_exception()),
                      {"analysis", "WARNING", false});
    }
    // The label is touched through a posted closure, which holds a plain host pointer that must
    // still be valid when it runs. While the tab is hidden just the newest text is kept, each one
    // replacing the one before.
    if (tab_shown)
      host->post_to_tk([host, detail_text]() {
        try {
          host->set_detail_text(detail_text);
        } catch (...) {
          universal_print("[SYSTEM_UPDATER] Ошибка обновления detail_label: " + error_text(std::current_exception()),
                          {"analysis", "WARNING", false});
        }
      });
    else
      pending_detail_text_ = detail_text;
  } catch (...) {
    universal_print("[SYSTEM_UPDATER] Ошибка обновления detail_label: " + error_text(std::current_exception()),
                    {"analysis", "WARNING", false});
  }
}

}  // namespace qvt
