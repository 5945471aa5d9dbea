/*
 * Reads the APT list files into records, edits the records in memory and writes the whole file
 * back. Loading splits a file into lines and tries parse_repo_line on each, keeping what it
 * rejects as raw text; saving turns records back into lines with entry_to_line. Each of the add,
 * remove, update and toggle operations follows one path: take the change lock, load, check the
 * load error, edit, save. Exceptions inside them end as a log line and an error in the result.
 * Only the paths and the process-wide mutex outlive a call.
 */
#include "repos/apt_sources_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/log/print.h"
#include "core/platform/atomic_write.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Used only for a trusted entry that has no option block of its own; an entry with a block gets
// just trusted=yes added to it.
constexpr std::string_view TRUSTED_BLOCK = "[trusted=yes check-valid-until=no]";

// Created on first use and never destroyed, so a change made while the process is shutting down
// can still lock it. It is recursive because save_sources_list locks again under the add, remove,
// update and toggle calls that already hold it.
std::recursive_mutex& change_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// Joins words[from, to) with single blanks. Bounds past the end are clipped, so joining from 1 in
// an empty list gives an empty string; parse_repo_line relies on this when no distribution is
// left.
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The option block as written: the words inside the brackets, with
// trusted=yes added or dropped so the block says what `trusted` says.
std::string options_block(const RepoEntry& e) {
  // Without a block the flag alone decides: the fixed block for a trusted entry, nothing for the
  // rest.
  if (e.options.empty()) return e.trusted ? std::string(TRUSTED_BLOCK) : std::string();
  std::string inner = trim(e.options);
  // The brackets are dropped from the joined text before splitting, so "[ arch=amd64 ]" and
  // "[arch=amd64]" give the same single word.
  if (inner.starts_with('[')) inner.erase(0, 1);
  if (inner.ends_with(']')) inner.pop_back();
  std::vector<std::string> kept;
  bool has_trusted = false;
  for (auto& w : split_words(inner)) {
    if (w.starts_with("trusted=")) {
      // An untrusted entry loses each trusted= word, whatever its value: "[arch=amd64
      // trusted=yes]" becomes "[arch=amd64]".
      if (!e.trusted) continue;
      has_trusted = has_trusted || w == "trusted=yes";
    }
    kept.push_back(std::move(w));
  }
  if (e.trusted && !has_trusted) kept.insert(kept.begin(), "trusted=yes");
  // Removing the only option must not leave "[]" behind: "[trusted=yes]" on an entry that is no
  // longer trusted yields no block at all.
  if (kept.empty()) return "";
  return "[" + join_words(kept, 0, kept.size()) + "]";
}

// Lines of a text at LF, CR LF or CR, without their ends.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF is one line end; without this skip the LF would count as a second end and add a blank
    // line after each line. "a\r\nb" gives "a" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Only an unfinished last line is added here. A text that ends in a newline gives no extra empty
  // record, so loading and saving does not grow the file by a line each time.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Both record types have source_path, so one generic visitor serves repository lines and raw lines
// alike.
void tag(AptListRecord& record, const std::string& path) {
  std::visit([&](auto& r) { r.source_path = path; }, record);
}

// Reads a whole file; nullopt with `error` when it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close, which may overwrite errno. What was read so far is
      // dropped, so a caller never gets part of a file as if it were whole.
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Full paths of the regular files directly in `dir` whose names end in `suffix`, sorted by name
// because directory order is arbitrary. A missing or unreadable folder gives an empty list, not an
// error. Links to regular files count, since the type check follows them.
std::vector<std::string> dropin_files(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // The strict comparison leaves out a file named just ".list", which has nothing before its
    // suffix.
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back((fs::path(dir) / name).string());
  return paths;
}

// Null for a raw line. The pointer refers into the record and is invalid once the record is
// assigned a new value.
RepoEntry* repo_of(AptListRecord& record) { return std::get_if<RepoEntry>(&record); }

bool key_among(const RepoEntry& e, const std::vector<RepoEntryKey>& keys) {
  const RepoEntryKey k = repo_entry_key(e);
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

AptSourcesList::ChangeLock::ChangeLock() { change_mutex().lock(); }
AptSourcesList::ChangeLock::~ChangeLock() { change_mutex().unlock(); }

// The options, the trusted flag and the enabled state are not part of the key, so lines that
// differ only in those share one key, and removing or toggling by it reaches all of them in the
// file. The URI is taken as written: with and without a trailing slash are different keys, though
// find_duplicate treats them as equal.
RepoEntryKey repo_entry_key(const RepoEntry& e) { return {e.repo_type, e.uri, e.distribution, e.components}; }

std::string normalize_uri(std::string_view uri) { return trim_right(uri, "/"); }

// Works on words after leading "#" marks are dropped, so "## deb U stable main" parses like the
// line without them; the caller works out the enabled state from the original text. The order of
// fields is type, optional option block, URI, distribution, components. A line too short for type,
// URI and one more word is rejected and stays a raw line.
std::optional<RepoEntry> parse_repo_line(std::string_view line_stripped) {
  if (line_stripped.empty()) return std::nullopt;
  std::size_t hashes = 0;
  while (hashes < line_stripped.size() && line_stripped[hashes] == '#') ++hashes;
  const std::string clean = trim(line_stripped.substr(hashes));
  if (!clean.starts_with("deb ") && !clean.starts_with("deb-src ")) return std::nullopt;
  RepoEntry e;
  e.trusted = clean.find("trusted=yes") != std::string::npos;
  const std::vector<std::string> words = split_words(clean);
  if (words.size() < 3) return std::nullopt;
  e.repo_type = words[0];
  std::size_t next = 1;
  if (words[1].starts_with('[')) {
    // The block may span several words: in "deb [arch=amd64 signed-by=/k.gpg] U stable main" the
    // search stops at word 2, options takes words 1 and 2, and the URI is word 3. If no word holds
    // "]", the block swallows the rest and the length check below rejects the line.
    std::size_t end = 1;
    while (end < words.size() && words[end].find(']') == std::string::npos) ++end;
    end = std::min(end + 1, words.size());
    e.options = join_words(words, 1, end);
    next = end;
  }
  if (words.size() < next + 2) return std::nullopt;
  e.uri = words[next];
  std::string rest = join_words(words, next + 1, words.size());
  // A disc label may contain blanks, so the word split cuts it. For "deb cdrom:[Disc 1 amd64]/
  // stable main" the URI starts as "cdrom:[Disc" and rest is "1 amd64]/ stable main"; "]" is at 7
  // and a slash follows, so cut is 9, the URI becomes "cdrom:[Disc 1 amd64]/" and rest "stable
  // main". A label without blanks is already complete and leaves no "]" to find.
  if (e.uri.starts_with("cdrom:[")) {
    const std::size_t close = rest.find(']');
    if (close != std::string::npos) {
      const std::size_t cut = (close + 1 < rest.size() && rest[close + 1] == '/') ? close + 2 : close + 1;
      e.uri += " " + rest.substr(0, cut);
      rest = trim(rest.substr(cut));
    }
  }
  const std::vector<std::string> tail = split_words(rest);
  // Empty only when the disc label used up all the remaining words; other lines have at least one
  // word here.
  e.distribution = tail.empty() ? "" : tail[0];
  e.components = join_words(tail, 1, tail.size());
  return e;
}

// Rebuilds the line from its fields, so runs of blanks and repeated "#" marks of the original are
// not kept. repo_line_changes compares entries by this text, so a change in its format changes
// what counts as the same line.
std::string entry_to_line(const RepoEntry& e, bool comment) {
  std::string line = comment ? "# " : "";
  line += e.repo_type;
  const std::string block = options_block(e);
  if (!block.empty()) line += " " + block;
  line += " " + e.uri + " " + e.distribution;
  if (!e.components.empty()) line += " " + e.components;
  return line;
}

std::string entry_to_line(const AptListRecord& record, bool comment) {
  if (const auto* e = std::get_if<RepoEntry>(&record)) return entry_to_line(*e, comment);
  // The stored newline is cut because callers add their own. With `comment`, a line that is
  // already a comment gets a second mark: "# note" becomes "# # note".
  const std::string text = trim_right(std::get<RawEntry>(record).raw, "\r\n");
  return comment ? "# " + text : text;
}

// Type, components and enabled state are not compared: a commented-out line or a deb-src line with
// the same URI and distribution is a duplicate too.
bool find_duplicate(const AptListRecords& records, std::string_view uri, std::string_view dist) {
  const std::string wanted = normalize_uri(uri);
  if (wanted.empty()) return false;
  for (const auto& record : records) {
    const auto* e = std::get_if<RepoEntry>(&record);
    if (e && normalize_uri(e->uri) == wanted && e->distribution == dist) return true;
  }
  return false;
}

// Compares counts instead of pairing lines, because the same line may stand in a file more than
// once, in both states. An entry whose text changed, for instance by one more component, has a new
// key and shows up as one line added and one removed.
std::vector<RepoLineChange> repo_line_changes(const AptListRecords& before, const AptListRecords& after) {
  // Per file and line: how many copies were on and off, before and after.
  struct Counts {
    int on_before = 0, off_before = 0, on_after = 0, off_after = 0;
  };
  using Key = std::pair<std::string, std::string>;
  std::map<Key, Counts> counts;
  // Keys in the order of `after`, then those only `before` has.
  std::vector<std::pair<Key, std::optional<std::string>>> order;
  // Uses the text without "# ", so the enabled and disabled form of a line meet under one key. A
  // missing path counts as an empty one here; the original optional is kept in `order` for the
  // result.
  auto key_of = [](const RepoEntry& e) { return Key{e.source_path.value_or(""), entry_to_line(e)}; };
  auto visit = [&](const AptListRecords& records, bool is_after) {
    for (const auto& record : records) {
      const auto* e = std::get_if<RepoEntry>(&record);
      if (!e) continue;
      const Key key = key_of(*e);
      auto [it, fresh] = counts.try_emplace(key);
      if (fresh) order.push_back({key, e->source_path});
      (is_after ? (e->is_enabled() ? it->second.on_after : it->second.off_after)
                : (e->is_enabled() ? it->second.on_before : it->second.off_before))++;
    }
  };
  // `after` goes first because `order` records keys at first sight; this puts the lines only
  // `before` has at the end.
  visit(after, true);
  visit(before, false);
  std::vector<RepoLineChange> changes;
  for (const auto& [key, source_path] : order) {
    const Counts& c = counts[key];
    auto add = [&](RepoLineChange::Kind kind, int n) {
      for (int i = 0; i < n; ++i) changes.push_back({kind, key.second, source_path});
    };
    // A copy that went from off to on (or back) is a switch; what is left over
    // came or went.
    const int switched_on = std::min(std::max(0, c.on_after - c.on_before), std::max(0, c.off_before - c.off_after));
    // Two enabled copies before, one enabled and one disabled after: the disabled count rose by 1
    // and the enabled count fell by 1, so one switch off and, with totals of 2 and 2, nothing
    // added. One enabled before and the same one plus a disabled copy after: the enabled count did
    // not fall, so no switch, and totals of 1 and 2 give one added.
    const int switched_off = std::min(std::max(0, c.off_after - c.off_before), std::max(0, c.on_before - c.on_after));
    add(RepoLineChange::Kind::enabled, switched_on);
    add(RepoLineChange::Kind::disabled, switched_off);
    const int total_before = c.on_before + c.off_before, total_after = c.on_after + c.off_after;
    add(RepoLineChange::Kind::added, std::max(0, total_after - total_before));
    add(RepoLineChange::Kind::removed, std::max(0, total_before - total_after));
  }
  return changes;
}

std::string repo_line_change_text(const RepoLineChange& change, const std::string& reason) {
  const char* what = "";
  switch (change.kind) {
    case RepoLineChange::Kind::enabled: what = "включён"; break;
    case RepoLineChange::Kind::disabled: what = "отключён"; break;
    case RepoLineChange::Kind::added: what = "добавлен"; break;
    case RepoLineChange::Kind::removed: what = "удалён"; break;
  }
  return std::string("[REPOS] Репозиторий ") + what + (reason.empty() ? "" : " (" + reason + ")") + ": " + change.line;
}

AptSourcesList::AptSourcesList(RepoPaths paths) : paths_(std::move(paths)) {}

std::vector<std::string> AptSourcesList::discover_apt_repo_list_files() const {
  std::vector<std::string> files;
  std::error_code ec;
  // The main list is checked separately because it lies outside the drop-in folder; when it is
  // missing, the result holds just the drop-in files.
  if (fs::is_regular_file(paths_.sources_list, ec)) files.push_back(paths_.sources_list);
  for (auto& p : dropin_files(paths_.sources_list_d, ".list")) files.push_back(std::move(p));
  return files;
}

std::vector<std::string> AptSourcesList::discover_deb822_source_files() const {
  return dropin_files(paths_.sources_list_d, ".sources");
}

AptListLoad AptSourcesList::load_sources_list(const std::string& path, bool tag_source_path) const {
  const std::string file = target(path);
  AptListLoad load;
  std::string error;
  const auto content = read_file(file, error);
  if (!content) {
    log_warning("[REPOS] Ошибка чтения " + file + ": " + error);
    return load;
  }
  // One invalid byte refuses the whole file. The operations that change a file stop on this error,
  // so such a file is not rewritten. The message gives the byte and its offset from 0.
  if (const auto bad = utf8_invalid_offset(*content)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>((*content)[*bad]));
    load.error = "файл " + file + " не в кодировке UTF-8: байт " + byte + " в позиции " + std::to_string(*bad);
    return load;
  }
  for (const auto& line : split_lines(*content)) {
    const std::string stripped = trim(line);
    // Each line starts as a raw record and is replaced only if it parses. The stored newline is
    // always LF, so a CR LF file has LF ends after its next save.
    AptListRecord record = RawEntry{line + "\n", std::nullopt};
    if (!stripped.empty()) {
      if (auto entry = parse_repo_line(stripped)) {
        entry->enabled = !stripped.starts_with('#');
        record = std::move(*entry);
      }
    }
    if (tag_source_path) tag(record, file);
    load.records.push_back(std::move(record));
  }
  return load;
}

AptListLoad AptSourcesList::load_all_tagged_apt_repo_entries(const std::vector<std::string>* paths) const {
  const std::vector<std::string> files = paths ? *paths : discover_apt_repo_list_files();
  AptListLoad all;
  for (const auto& file : files) {
    AptListLoad one = load_sources_list(file, true);
    // The first file with an error ends the merge and its result is returned as it stands, with no
    // records, so callers never see a list that lacks one file without notice.
    if (!one.ok()) return one;
    for (auto& r : one.records) all.records.push_back(std::move(r));
  }
  return all;
}

MergedAptEntries AptSourcesList::get_merged_entries_with_stats() const {
  MergedAptEntries merged;
  const auto files = discover_apt_repo_list_files();
  AptListLoad load = load_all_tagged_apt_repo_entries(&files);
  if (!load.ok()) {
    merged.error = load.error;
    return merged;
  }
  merged.records = std::move(load.records);
  for (const auto& record : merged.records) {
    const auto* e = std::get_if<RepoEntry>(&record);
    if (!e) continue;
    ++merged.total;
    if (e->is_enabled())
      ++merged.active;
    else
      ++merged.disabled;
  }
  merged.status = "Загружено: " + std::to_string(merged.total) + " (активных: " + std::to_string(merged.active) +
                  ", отключенных: " + std::to_string(merged.disabled) + "), файлов: " + std::to_string(files.size());
  return merged;
}

std::vector<std::pair<std::string, std::string>> AptSourcesList::list_file_contents() const {
  std::vector<std::pair<std::string, std::string>> contents;
  for (const auto& file : discover_apt_repo_list_files()) {
    std::string error;
    contents.emplace_back(file, read_file(file, error).value_or(""));
  }
  return contents;
}

// Collects the lines in three buffers and writes them one after another, so order is kept within a
// group but not across groups: a note, a disabled line and an enabled line come out as enabled,
// disabled, note.
bool AptSourcesList::save_sources_list(const AptListRecords& records, const std::string& path,
                                       std::string* error_out) const {
  const std::string file = target(path);
  std::string enabled, disabled, other;
  for (const auto& record : records) {
    if (const auto* e = std::get_if<RepoEntry>(&record)) {
      (e->is_enabled() ? enabled : disabled) += entry_to_line(*e, !e->is_enabled()) + "\n";
    } else {
      const std::string& raw = std::get<RawEntry>(record).raw;
      other += raw;
      // Loaded raw lines end in a newline already; this covers records made elsewhere, which would
      // otherwise run into the next line.
      if (!raw.ends_with('\n')) other += '\n';
    }
  }
  AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_existing_owner = true;
  options.keep_existing_mode = true;
  std::string error;
  bool ok;
  {
    // Covers only the write. A caller that loads, edits and saves has to hold ChangeLock from the
    // load on, or a change made in between is overwritten.
    ChangeLock lock;
    ok = write_file_atomic(file, enabled + disabled + other, options, &error);
  }
  if (!ok) {
    log_error("[REPOS] Ошибка записи " + file + ": " + error);
    if (error_out) *error_out = error;
  }
  return ok;
}

bool AptSourcesList::has_duplicate(const std::string& path_sources, std::string_view uri,
                                   std::string_view dist) const {
  return find_duplicate(load_sources_list(path_sources).records, uri, dist);
}

bool AptSourcesList::has_duplicate_any_source_file(std::string_view uri, std::string_view dist) const {
  for (const auto& file : discover_apt_repo_list_files())
    if (has_duplicate(file, uri, dist)) return true;
  return false;
}

std::optional<RepoEntry> AptSourcesList::get_entry_by_key(const std::string& path_sources,
                                                         const RepoEntryKey& key) const {
  // The loaded result lives until the loop ends, because the range refers to one of its members.
  // The match is therefore returned as a copy; a pointer to it would dangle.
  for (const auto& record : load_sources_list(path_sources).records) {
    const auto* e = std::get_if<RepoEntry>(&record);
    if (e && repo_entry_key(*e) == key) return *e;
  }
  return std::nullopt;
}

std::pair<bool, std::string> AptSourcesList::add_repo(const RepoEntry& entry, const std::string& path_sources) const {
  try {
    // Held from the load to the write: otherwise two adds could both find no duplicate and both
    // write, and the later one would drop the other's line.
    ChangeLock lock;
    AptListLoad load = load_sources_list(path_sources);
    if (!load.ok()) throw std::runtime_error(load.error);
    if (find_duplicate(load.records, entry.uri, entry.distribution))
      return {false, "Дубликат (уже есть такой репозиторий)"};
    RepoEntry added = entry;
    added.source_path.reset();
    // Tests whether the state is set, not its value: an unset one becomes enabled, while an
    // explicit false stays and the line is written commented out.
    if (!added.enabled) added.enabled = true;
    load.records.push_back(std::move(added));
    std::string error;
    if (!save_sources_list(load.records, path_sources, &error)) throw std::runtime_error(error);
    return {true, "Добавлено"};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка добавления репозитория: ") + e.what());
    return {false, e.what()};
  }
}

RepoCountResult AptSourcesList::remove_repos(const std::string& path_sources,
                                             const std::vector<RepoEntryKey>& keys) const {
  try {
    ChangeLock lock;
    AptListLoad load = load_sources_list(path_sources);
    if (!load.ok()) throw std::runtime_error(load.error);
    AptListRecords kept;
    int removed = 0;
    for (auto& record : load.records) {
      const RepoEntry* e = repo_of(record);
      if (e && key_among(*e, keys)) {
        ++removed;
        continue;
      }
      kept.push_back(std::move(record));
    }
    std::string error;
    // With no match the file is not written at all, so a fruitless removal leaves its layout and
    // its modification time alone.
    if (removed > 0 && !save_sources_list(kept, path_sources, &error)) throw std::runtime_error(error);
    return {removed, std::nullopt};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка удаления репозиториев: ") + e.what());
    return {0, std::string(e.what())};
  }
}

std::pair<bool, std::optional<std::string>> AptSourcesList::update_repo(const std::string& path_sources,
                                                                        const RepoEntryKey& key,
                                                                        const RepoEntry& new_entry) const {
  try {
    ChangeLock lock;
    AptListLoad load = load_sources_list(path_sources);
    if (!load.ok()) throw std::runtime_error(load.error);
    for (auto& record : load.records) {
      RepoEntry* e = repo_of(record);
      // Only the first entry with this key is replaced, and the function returns right after
      // saving; `e` is no longer valid once the record has been assigned.
      if (!e || repo_entry_key(*e) != key) continue;
      RepoEntry replacement = new_entry;
      replacement.source_path.reset();
      record = std::move(replacement);
      std::string error;
      if (!save_sources_list(load.records, path_sources, &error)) throw std::runtime_error(error);
      return {true, std::nullopt};
    }
    // No such entry: false without an error text, which lets callers tell this from a failed load
    // or save.
    return {false, std::nullopt};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка обновления репозитория: ") + e.what());
    return {false, std::string(e.what())};
  }
}

RepoCountResult AptSourcesList::toggle_repos(const std::string& path_sources, const std::vector<RepoEntryKey>& keys,
                                             bool enable) const {
  try {
    ChangeLock lock;
    AptListLoad load = load_sources_list(path_sources);
    if (!load.ok()) throw std::runtime_error(load.error);
    int count = 0;
    for (auto& record : load.records) {
      RepoEntry* e = repo_of(record);
      if (!e || !key_among(*e, keys)) continue;
      e->enabled = enable;
      // Counts matching entries, not changed ones: enabling three lines of which two are already
      // enabled returns 3 and still rewrites the file.
      ++count;
    }
    std::string error;
    if (count > 0 && !save_sources_list(load.records, path_sources, &error)) throw std::runtime_error(error);
    return {count, std::nullopt};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка переключения репозиториев: ") + e.what());
    return {0, std::string(e.what())};
  }
}

namespace {

// RepoFileKeys grouped by file, in order of first appearance; keys of another length are skipped.
std::vector<std::pair<std::string, std::vector<RepoEntryKey>>> group_by_file(const std::vector<RepoFileKey>& keys) {
  // Grouping lets each file be loaded and rewritten once, however many of its rows were chosen.
  // The first element of a key is the file, the other four are the RepoEntryKey fields in their
  // declared order.
  std::vector<std::pair<std::string, std::vector<RepoEntryKey>>> groups;
  for (const auto& k : keys) {
    if (k.size() != 5) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k[0]; });
    if (it == groups.end()) {
      groups.push_back({k[0], {}});
      // push_back may move the groups and invalidate `it`, so it is taken again from the new end.
      it = std::prev(groups.end());
    }
    it->second.push_back({k[1], k[2], k[3], k[4]});
  }
  return groups;
}

}  // namespace

RepoCountResult AptSourcesList::toggle_repos_by_file_keys(const std::vector<RepoFileKey>& keys, bool enable) const {
  int total = 0;
  for (const auto& [file, file_keys] : group_by_file(keys)) {
    auto [count, error] = toggle_repos(file, file_keys, enable);
    // Stops at the first file that fails. Files handled before it stay changed, and the total
    // returned with the error counts their entries. Each file is changed under its own hold of the
    // lock.
    if (error) return {total, error};
    total += count;
  }
  return {total, std::nullopt};
}

RepoCountResult AptSourcesList::remove_repos_by_file_keys(const std::vector<RepoFileKey>& keys) const {
  int total = 0;
  for (const auto& [file, file_keys] : group_by_file(keys)) {
    auto [count, error] = remove_repos(file, file_keys);
    // Same rule as for toggling: removals in earlier files are not undone, and their count comes
    // back with the error.
    if (error) return {total, error};
    total += count;
  }
  return {total, std::nullopt};
}

}  // namespace qvt
