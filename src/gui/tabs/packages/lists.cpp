#include "gui/tabs/packages/lists.h"

#include "gui/tabs/packages/commands.h"
#include "gui/tabs/packages/groups.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "core/text/utf8_chars.h"

namespace qvt {
namespace {

// dpkg's states of a package that is no longer on disk.
bool only_remembered(std::string_view state) { return state == "config-files" || state == "not-installed"; }

PackageListLoad from_run(const ChildRun& run) {
  PackageListLoad load;
  if (run.end == ChildRun::End::timed_out) {
    load.end = PackageListLoad::End::timed_out;
  } else if (!run.exited()) {
    load.end = PackageListLoad::End::error;
    load.detail = run.error;
  } else if (run.exit_code != 0) {
    load.end = PackageListLoad::End::failed;
    load.detail = trim(run.err);
  } else {
    load.end = PackageListLoad::End::loaded;
  }
  return load;
}

std::vector<std::string_view> split_tabs(std::string_view line, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

ChildRun run_names_query(const PackageListLimits& limits, std::unordered_set<std::string>& names) {
  return run_package_command({"dpkg-query", "-W", "-f=${db:Status-Status}\\t${Package}\\n"}, limits.installed_query, {},
                             [&](const std::string& line) {
                               const auto parts = split_tabs(line, 2);
                               if (parts.size() < 2 || only_remembered(parts[0])) return;
                               std::string name = trim(parts[1]);
                               if (!name.empty()) names.insert(std::move(name));
                             });
}

}  // namespace

std::string package_size_text(std::string_view field, long long unit) {
  const std::optional<long long> number = FormatValue(field).to_integer();
  if (!number) return std::string(field);
  return format_size(*number * unit);
}

std::vector<std::string> installed_packages_query() {
  return {"dpkg-query", "-W",
          "-f=${db:Status-Status}\\t${Package}\\t${Version}\\t${Installed-Size}\\t${binary:Summary}\\n"};
}

std::optional<PackageRecord> installed_record_from_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto parts = split_tabs(line, 5);
  if (parts.size() < 5 || only_remembered(parts[0])) return std::nullopt;
  PackageRecord r;
  r.package = std::string(parts[1]);
  r.version = std::string(parts[2]);
  r.size = package_size_text(parts[3].empty() ? std::string_view("0") : parts[3], 1024);
  r.description = utf8_head(parts[4], PACKAGE_DESCRIPTION_CHARS);
  r.group = _get_package_group(r.package, "", r.description);
  return r;
}

PackageRecord available_record(const PackageStanza& stanza, const std::unordered_set<std::string>& installed) {
  PackageRecord r;
  r.package = stanza.field("Package");
  r.version = stanza.field("Version");
  r.description = utf8_head(stanza.field("Description"), PACKAGE_DESCRIPTION_CHARS);
  if (stanza.has("Installed-Size"))
    r.size = package_size_text(stanza.field("Installed-Size"), 1024);
  else if (stanza.has("Size"))
    r.size = package_size_text(stanza.field("Size"), 1);
  r.group = _get_package_group(r.package, stanza.field("Section"), r.description);
  r.status = installed.count(r.package) ? PACKAGE_INSTALLED : PACKAGE_NOT_INSTALLED;
  return r;
}

PackageListLoad read_installed_packages(const PackageListLimits& limits) {
  std::vector<PackageRecord> records;
  const ChildRun run = run_package_command(installed_packages_query(), limits.installed_query, {},
                                           [&](const std::string& line) {
                                             if (auto r = installed_record_from_line(line)) records.push_back(std::move(*r));
                                           });
  PackageListLoad load = from_run(run);
  if (load.end == PackageListLoad::End::loaded) load.records = std::move(records);
  return load;
}

std::optional<std::unordered_set<std::string>> read_installed_names(const PackageListLimits& limits) {
  std::unordered_set<std::string> names;
  const ChildRun run = run_names_query(limits, names);
  if (!run.exited() || run.exit_code != 0) return std::nullopt;
  return names;
}

PackageListLoad read_available_packages(const PackageListLimits& limits,
                                        const std::function<void(std::size_t, std::size_t)>& progress) {
  PackageStanzaReader reader;
  const ChildRun run = run_package_command({"apt-cache", "dumpavail"}, limits.available_dump, {},
                                           [&](const std::string& line) { reader.feed_line(line); });
  PackageListLoad load = from_run(run);
  if (load.end != PackageListLoad::End::loaded) return load;
  reader.finish();
  // The names query can time out too; any other failure only means no marks.
  std::unordered_set<std::string> installed;
  const ChildRun names = run_names_query(limits, installed);
  if (names.end == ChildRun::End::timed_out) {
    load.end = PackageListLoad::End::timed_out;
    return load;
  }
  if (!names.exited() || names.exit_code != 0) installed.clear();
  const std::vector<PackageStanza> stanzas = reader.take();
  load.records.reserve(stanzas.size());
  for (const auto& stanza : stanzas) {
    load.records.push_back(available_record(stanza, installed));
    if (progress && load.records.size() % 50 == 0) progress(load.records.size(), stanzas.size());
  }
  return load;
}

}  // namespace qvt
