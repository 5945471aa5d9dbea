/*
 * Works out the text of the availability column in two passes that meet in a
 * RemoteAvailabilityCache. The local pass covers all rows of a snapshot in one batch, taking the
 * remote half from fresh cache entries or from quick SMB and FTP probes. The remote wave goes
 * through the rows chosen by build_pending_availability_rows, probes their sources in order and
 * commits each answer to the cache and then to the cell. Both reach the window through post_to_tk
 * alone. A wave stops committing once the generation counter no longer equals its own number, and
 * a cache entry counts only under the sources signature it was made with.
 */
#include "utils/kits/remote_availability_orchestrator.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/config/sources.h"
#include "core/download/downloader.h"
#include "core/download/source_checks.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/transfer/gdrive/gdrive_page.h"
#include "core/transfer/gdrive/gdrive_session.h"
#include "core/text/strings.h"
#include "utils/kits/component_availability.h"

namespace qvt {
namespace {

// Seconds since the epoch with the fraction kept. It is a wall clock, so times stored in cache
// entries can be compared across threads and passes.
double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double wall_now(const std::function<double()>& now) { return now ? now() : system_now(); }
double wall_now(const AvailabilityHooks& hooks) { return wall_now(hooks.now); }

// Gives a reference, not a copy, so an injected configuration has to outlive the pass that uses
// it.
const Json& global_sources(const AvailabilityHooks& hooks) {
  return hooks.global_sources ? *hooks.global_sources : component_sources_config();
}

// Lets an exception from the local test through: the local pass turns it into a "no", while the
// wave drops that commit.
std::string local_half(const AvailabilityHooks& hooks, const std::string& cell_id) {
  const bool ok = hooks.local_ok ? hooks.local_ok(cell_id) : availability_cell_local_ok(cell_id);
  return ok ? AVAILABILITY_YES : AVAILABILITY_NO;
}

bool is_gdrive(const Json& source) { return SourceRecord(source).type() == "gdrive"; }

// A failing probe, and every probe without a downloader, counts as no.
bool probe(UniversalDownloader* downloader, const AvailabilityHooks& hooks, const Json& source, const Json& request,
           GDriveSession* session) {
  if (!downloader) return false;
  try {
    const SourceRecord record(source);
    // An injected probe replaces the real check entirely; its exceptions count as "no" in the same
    // way.
    if (hooks.probe) return hooks.probe(*downloader, record, request, session);
    return check_component_file_on_source(*downloader, record, request, session, false);
  } catch (...) {
    return false;
  }
}

std::unique_ptr<UniversalDownloader> make_downloader(const AvailabilityHooks& hooks) {
  try {
    return std::make_unique<UniversalDownloader>(hooks.download_settings);
  } catch (...) {
    // The pass goes on without a downloader, and probe then answers "no" for each source it is
    // asked about.
    return nullptr;
  }
}

// Queues `fn` on the Tk thread while the window exists; the call checks again,
// since the window may close between post and run.
void post_to_tk(const AvailabilityRoot& root, std::function<void()> fn) {
  if (!root.tk || (root.exists && !root.exists())) return;
  // `exists` is copied into the closure because `root` may be gone by the time the Tk thread runs
  // it.
  root.tk->post([exists = root.exists, fn = std::move(fn)] {
    if (exists && !exists()) return;
    fn();
  });
}

Json request_of(const GetRemoteSourceDict& get, const std::string& cell_id) {
  try {
    return get ? get(cell_id) : Json();
  } catch (...) {
    // A missing or throwing getter gives a null Json, which the callers recognise with
    // is_object().
    return Json();
  }
}

bool applicable(const IsAvailabilityApplicable& is_applicable, const std::string& cell_id) {
  try {
    return is_applicable && is_applicable(cell_id);
  } catch (...) {
    // An exception counts as not applicable: the local pass then clears the cell and the pending
    // list leaves the row out.
    return false;
  }
}

std::string source_type_text(const std::optional<std::string>& type) {
  return type ? to_lower_ascii(*type) : std::string();
}

// ---- local pass -------------------------------------------------------------

bool fast_type(const Json& source) {
  const std::string type = SourceRecord(source).type();
  return type == "smb" || type == "ftp";
}

// Only SMB and FTP answer fast enough for a pass that writes the whole tree at once.
RemoteAvailability quick_probe(const std::vector<Json>& sources, const Json& request, UniversalDownloader* downloader,
                               const AvailabilityHooks& hooks) {
  if (sources.empty()) return RemoteAvailability::no;
  if (sources.size() == 1) {
    if (!fast_type(sources.front())) return RemoteAvailability::unsettled;
    return probe(downloader, hooks, sources.front(), request, nullptr) ? RemoteAvailability::yes
                                                                         : RemoteAvailability::no;
  }
  // Records that some source was not asked, so a "no" would be premature. If SMB and FTP both
  // fail, the answer is "no"; if SMB fails next to a source of another type, the row stays
  // unsettled. A hit on a fast source is final either way.
  bool other_type = false;
  for (const auto& source : sources) {
    if (!fast_type(source)) {
      other_type = true;
      continue;
    }
    if (probe(downloader, hooks, source, request, nullptr)) return RemoteAvailability::yes;
  }
  return other_type ? RemoteAvailability::unsettled : RemoteAvailability::no;
}

// The cache as a local pass reads it: entries of the pass's signature only.
struct PassCache {
  // Holds the cache by pointer rather than a snapshot, so calling remote_half again later sees
  // entries put in the meantime.
  RemoteAvailabilityCachePtr cache;
  SourcesSignature signature;
  Json catalog_global_config;
  std::function<double()> now;

  // The remote half of a fresh entry; nothing without one.
  std::optional<RemoteAvailability> remote_half(const std::string& cell_id) const {
    if (!cache) return std::nullopt;
    const auto entry = cache->get(cell_id);
    // An entry made under other enabled sources, or one past its time to live, is treated as if it
    // were not there. The clock is read on each call, so an entry can expire between two calls.
    if (!entry || entry->signature != signature ||
        !is_remote_cache_entry_fresh(*entry, catalog_global_config, wall_now(now)))
      return std::nullopt;
    return entry->state ? RemoteAvailability::yes : RemoteAvailability::no;
  }
};

// `cache_decides`: the row got as far as the cache, so a fresh entry gives its remote half.
RemoteAvailability local_pass_remote_half(const LocalAvailabilityHintsArgs& args, const PassCache& cached,
                                          const std::string& cell_id, UniversalDownloader* downloader,
                                          bool& cache_decides) {
  cache_decides = false;
  // Without a network the cache is not consulted: even a fresh "yes" is shown as "no".
  if (!args.net_ok) return RemoteAvailability::no;
  const Json request = request_of(args.get_remote_source_dict, cell_id);
  std::vector<Json> sources;
  if (request.is_object()) {
    sources = get_sources_for_component(request, args.enabled_sources, &global_sources(args.hooks));
    // With no enabled source for the component the answer is settled, so an older cache entry must
    // not override it.
    if (sources.empty()) return RemoteAvailability::no;
  }
  // Set before the lookup and whether or not an entry exists, because a wave may add one before
  // the batch is applied.
  cache_decides = true;
  if (const auto remote = cached.remote_half(cell_id)) return *remote;
  if (request.is_object()) return quick_probe(sources, request, downloader, args.hooks);
  // Without a request there is nothing to probe, so the row stays open.
  return RemoteAvailability::unsettled;
}

// ---- remote wave ------------------------------------------------------------

using GroupKey = std::tuple<std::string, std::string, std::vector<std::string>>;

// What one wave has learnt about one GroupKey: source id, rendered folder path and base folder
// ids. Rows that agree in all three share the listings instead of fetching them again.
struct FolderGroup {
  std::set<std::string> names;  // files seen in the group's listings
  // Separates a folder that was found without the file, which is a definite "no", from a path that
  // resolved nowhere, which needs a full probe.
  bool resolved_any = false;
  // A base is entered before it is resolved, so each is tried once per group in a wave, even when
  // resolving it fails.
  std::set<std::string> bases_scanned;
};

// Holds the state of a single wave. Rows are handled one after another on the calling thread, so
// the members need no lock; what other threads can see goes through the cache, the generation
// counter and the posted closures.
class Wave {
 public:
  explicit Wave(const RemoteAvailabilityWaveArgs& args) : args_(args) {}
  void run();

 private:
  // A missing counter reads as 0, so a wave without one runs only if its own number is 0.
  bool generation_current() const {
    try {
      const long long current = args_.generation ? args_.generation->load() : 0;
      return current == args_.gen;
    } catch (...) {
      return false;
    }
  }
  void debug(const std::string& line) const {
    if (args_.hooks.debug) log_info(line);
  }
  void commit_missing_everywhere();
  void probe_row(const PendingAvailabilityRow& row);
  bool gdrive_holds(const PendingAvailabilityRow& row, const Json& source, std::string& note);
  void flush_peers(const GroupKey& key, const std::set<std::string>& names, const PendingAvailabilityRow& probing);
  void flush_peer(const PendingAvailabilityRow& row, const GroupKey& key, const std::set<std::string>& names);
  GroupKey group_key(const PendingAvailabilityRow& row, const Json& source) const;
  void commit(const std::string& cell_id, bool state, const Json* source, const std::string& note,
              const PendingAvailabilityRow* row = nullptr);

  // A reference, so the arguments must outlive the Wave; run_remote_availability_wave ensures this
  // by keeping the object within its own call.
  const RemoteAvailabilityWaveArgs& args_;
  std::unique_ptr<UniversalDownloader> downloader_;
  GDriveSessionPtr session_;
  std::map<GroupKey, FolderGroup> groups_;
  // Cells committed in this wave, whether on their own turn or as peers; both loops over the rows
  // use it to skip finished work.
  std::set<std::string> answered_;
  // These counters feed the summary line in the log and steer nothing.
  int group_hits_ = 0, group_misses_ = 0, full_gdrive_probes_ = 0;
};

GroupKey Wave::group_key(const PendingAvailabilityRow& row, const Json& source) const {
  // The folder template is rendered before it is normalised, so rows whose different templates
  // give the same folder fall into one group.
  return {SourceRecord(source).id(), _normalize_gdrive_folder_path(render_catalog_template(RemoteSourceRecord(row.request).folder_path())),
          _get_gdrive_base_folder_ids_from_source(source)};
}

void Wave::commit(const std::string& cell_id, bool state, const Json* source, const std::string& note,
                  const PendingAvailabilityRow* row) {
  // Checked before anything is written, so a probe that outlives its generation leaves no trace in
  // the cache or the column.
  if (!generation_current()) return;
  // The local half first: a row whose local test fails commits nothing.
  const std::string local = local_half(args_.hooks, cell_id);
  RemoteAvailabilityEntry entry;
  entry.state = state;
  entry.checked_at = wall_now(args_.hooks);
  entry.signature = args_.sources_signature;
  // A "no" has no source, which leaves the id and type unset; its time to live is later looked up
  // under an empty type.
  if (source) {
    entry.source_id = SourceRecord(*source).id();
    entry.source_type = SourceRecord(*source).type();
  }
  // The cache is written before the text is posted. A local batch that runs after that post reads
  // the cache again and has to find this answer there, or it would overwrite the cell with its
  // older view.
  if (args_.remote_cache) args_.remote_cache->put(cell_id, entry);
  answered_.insert(cell_id);
  const std::string text = availability_text(local, state ? RemoteAvailability::yes : RemoteAvailability::no);
  try {
    // Everything is captured by value because the wave may be over before the Tk thread gets to
    // this closure.
    post_to_tk(args_.root, [apply = args_.apply_one, cell_id, text] {
      try {
        if (apply) apply(cell_id, text);
      } catch (...) {
        // The wave's writes fail silently; the next refresh writes the cell again.
      }
    });
  } catch (...) {
  }
  if (args_.hooks.debug) {
    std::string line = "[AVAIL_ROW] cell=" + cell_id + " ok=" + (state ? "1" : "0") + " text='" + text + "' note=" + note;
    if (row)
      line += " file='" + RemoteSourceRecord(row->request).file_name() + "' folder='" +
              RemoteSourceRecord(row->request).folder_path() + "'";
    line += " source=" + (source ? SourceRecord(*source).id() : std::string("-"));
    log_info(line);
  }
}

// The short path for a wave in which no row has a source: each row is answered "no" without
// creating a downloader or a session.
void Wave::commit_missing_everywhere() {
  for (const auto& row : args_.pending_rows) {
    if (!generation_current()) return;
    try {
      debug("[AVAIL_WAVE] no_enabled_sources cell=" + row.cell_id);
      commit(row.cell_id, false, nullptr, "main_no_sources", &row);
    } catch (...) {
    }
  }
}

// Can only commit a "yes". A file missing from the names so far proves nothing, since another base
// or source may still hold it, so such a row waits for its own turn.
void Wave::flush_peer(const PendingAvailabilityRow& row, const GroupKey& key, const std::set<std::string>& names) {
  if (!row.request.is_object()) return;
  const std::string file = render_catalog_template(RemoteSourceRecord(row.request).file_name());
  if (file.empty() || !names.count(file)) return;
  // The listing speaks for this row only if one of its own Google Drive sources leads to the same
  // group.
  auto matched = std::find_if(row.sources.begin(), row.sources.end(),
                              [&](const Json& s) { return is_gdrive(s) && group_key(row, s) == key; });
  if (matched == row.sources.end()) return;
  // A source earlier in the row's order is recorded when it holds the file too.
  for (auto it = row.sources.begin(); it != matched; ++it) {
    if (probe(downloader_.get(), args_.hooks, *it, row.request, is_gdrive(*it) ? session_.get() : nullptr)) {
      commit(row.cell_id, true, &*it, "gdrive_peer_prior_source", &row);
      return;
    }
  }
  commit(row.cell_id, true, &*matched, "gdrive_peer_listing_only", &row);
}

void Wave::flush_peers(const GroupKey& key, const std::set<std::string>& names, const PendingAvailabilityRow& probing) {
  for (const auto& row : args_.pending_rows) {
    // Compared by address, which works because the row being probed is itself an element of
    // pending_rows; a copy would not be recognised.
    if (&row == &probing || answered_.count(row.cell_id)) continue;
    if (!generation_current()) return;
    try {
      flush_peer(row, key, names);
    } catch (...) {
      // This peer is skipped; it is probed on its own turn.
    }
  }
}

// Answers from the group's shared listings and falls back to the source's own probe only when the
// folder was found on no base. Each new listing is also offered to the other pending rows at once,
// so one request can fill many cells.
bool Wave::gdrive_holds(const PendingAvailabilityRow& row, const Json& source, std::string& note) {
  if (!downloader_) return false;
  const std::string file = render_catalog_template(RemoteSourceRecord(row.request).file_name());
  const GroupKey key = group_key(row, source);
  // The first row of a group creates it and counts as a miss; later rows reuse it and count as
  // hits.
  auto [it, made] = groups_.try_emplace(key);
  made ? ++group_misses_ : ++group_hits_;
  FolderGroup& group = it->second;
  const std::string& folder_path = std::get<1>(key);
  for (const auto& base : std::get<2>(key)) {
    // Bases already tried are passed over, their names being in the group. If the first row found
    // its file on base A and stopped there, a later row of the group skips A and lists B.
    if (!group.bases_scanned.insert(base).second) continue;
    const auto folder = downloader_->gdrive()._resolve_gdrive_folder_id_by_path(base, folder_path, session_.get(), false);
    if (!folder) continue;
    group.resolved_any = true;
    const auto listing = downloader_->gdrive()._get_gdrive_folder_listing(*folder, session_.get());
    for (const auto& item : listing.items)
      if (!item.is_folder) group.names.insert(item.name);
    // Runs before the current row is committed, so peers may get their answers ahead of it.
    flush_peers(key, group.names, row);
    // The remaining bases stay unlisted until a row of this group needs them.
    if (group.names.count(file)) break;
  }
  debug("[AVAIL_WAVE] gdrive_diag cell=" + row.cell_id + " source=" + std::get<0>(key) + " folder='" + folder_path +
        "' bases_scanned=" + std::to_string(group.bases_scanned.size()) + " names=" +
        std::to_string(group.names.size()) + " resolved_any=" + (group.resolved_any ? "1" : "0"));
  if (!file.empty() && group.names.count(file)) {
    note = "main_gdrive_listing";
    return true;
  }
  // The folder exists on some base and the listings lack the file, so no further request is made.
  if (group.resolved_any) return false;
  // The folder path resolves on no base: the source's own full probe decides.
  ++full_gdrive_probes_;
  note = "main_gdrive_fallback";
  return probe(downloader_.get(), args_.hooks, source, row.request, session_.get());
}

void Wave::probe_row(const PendingAvailabilityRow& row) {
  // A copy, because the order may change below while the row itself is const.
  std::vector<Json> sources = row.sources;
  if (args_.remote_cache) {
    const auto entry = args_.remote_cache->get(row.cell_id);
    // The entry's age and signature are not checked here: it only suggests where to look first,
    // and the source is probed again anyway.
    if (entry && entry->source_id) {
      // The source that held the file last time goes first.
      auto last = std::find_if(sources.begin(), sources.end(),
                               [&](const Json& s) { return SourceRecord(s).id() == *entry->source_id; });
      // Moves the one source to the front and keeps the order of the rest: {A, B, C} with C
      // remembered becomes {C, A, B}.
      if (last != sources.end()) std::rotate(sources.begin(), last, last + 1);
    }
  }
  const Json* holder = nullptr;
  std::string note;
  for (const auto& source : sources) {
    bool holds = false;
    try {
      if (is_gdrive(source)) {
        holds = gdrive_holds(row, source, note);
      } else {
        holds = probe(downloader_.get(), args_.hooks, source, row.request, nullptr);
        note = "main_" + SourceRecord(source).type();
      }
    } catch (...) {
      // An exception rules out this source alone; the loop goes on to the next one.
      holds = false;
    }
    if (holds) {
      holder = &source;
      break;
    }
  }
  // Another pending row with the same cell id may have been answered as a peer during this probe;
  // that answer stands.
  if (answered_.count(row.cell_id)) return;
  // `holder` points into the local `sources`, which is not changed after the rotate, so it is
  // still valid here.
  commit(row.cell_id, holder != nullptr, holder, holder ? note : "main_no_remote_match", &row);
}

void Wave::run() {
  debug("[AVAIL_WAVE] begin gen=" + std::to_string(args_.gen) + " rows=" + std::to_string(args_.pending_rows.size()));
  const auto& rows = args_.pending_rows;
  const bool any_source = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.sources.empty(); });
  if (!rows.empty() && !any_source) {
    commit_missing_everywhere();
    return;
  }
  // Created after the short path, so a wave without sources does not pay for them.
  downloader_ = make_downloader(args_.hooks);
  try {
    session_ = _create_gdrive_session();
  } catch (...) {
    // The wave continues without a session; the Google Drive calls then receive a null pointer.
    session_.reset();
  }
  for (const auto& row : rows) {
    if (answered_.count(row.cell_id)) {
      debug("[AVAIL_WAVE] skip_already_resolved cell=" + row.cell_id);
      continue;
    }
    // Tested between rows. A probe already under way runs to its end, and commit then drops its
    // result.
    if (!generation_current()) break;
    try {
      probe_row(row);
    } catch (...) {
      // A failing row is skipped without a commit.
    }
  }
  debug("[GDRIVE_DEBUG] wave_summary rows=" + std::to_string(rows.size()) + " groups=" +
        std::to_string(groups_.size()) + " group_hits=" + std::to_string(group_hits_) +
        " group_misses=" + std::to_string(group_misses_) + " full_gdrive_probes=" + std::to_string(full_gdrive_probes_));
}

}  // namespace

SourcesSignature make_sources_signature(const EnabledSources& boxes) {
  return SourcesSignature(boxes.begin(), boxes.end());  // a std::map is sorted by id
}

// Returns a copy made under the lock, so the caller can read the entry while another thread
// replaces it.
std::optional<RemoteAvailabilityEntry> RemoteAvailabilityCache::get(const std::string& cell_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cell_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RemoteAvailabilityCache::put(const std::string& cell_id, RemoteAvailabilityEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[cell_id] = std::move(entry);
}

std::size_t RemoteAvailabilityCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Walks the tree depth first, parent before children, starting from the empty id, which is the
// root item of a Tk tree. A cell id shown more than once keeps its first place.
std::vector<std::string> iter_wine_tree_cell_ids_in_display_order(
    const AvailabilityTreeChildren& tree, const std::map<std::string, std::string>& item_to_cid) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!tree) return out;
  std::function<void(const std::string&)> walk = [&](const std::string& item) {
    std::vector<std::string> children;
    try {
      children = tree(item);
    } catch (...) {
      return;  // this branch ends here
    }
    for (const auto& child : children) {
      if (auto it = item_to_cid.find(child); it != item_to_cid.end() && !it->second.empty())
        if (seen.insert(it->second).second) out.push_back(it->second);
      // Items without a cell id, such as headings, add nothing but are still descended into.
      walk(child);
    }
  };
  try {
    walk("");
  } catch (...) {
  }
  return out;
}

int remote_availability_ttl_sec(const std::string& source_type, const Json& catalog_global_config) {
  return availability_intervals(catalog_global_config).ttl_sec(source_type);
}

bool is_remote_cache_entry_fresh(const RemoteAvailabilityEntry& entry, const Json& catalog_global_config,
                                 std::optional<double> now) {
  try {
    // A time of zero or below means the entry was not checked.
    if (entry.checked_at <= 0) return false;
    const int ttl = remote_availability_ttl_sec(source_type_text(entry.source_type), catalog_global_config);
    const double current = now ? *now : system_now();
    // The limit itself still counts as fresh: with a time to live of 600 and a check at 1000, the
    // entry is fresh at 1600 and stale right after.
    return current - entry.checked_at <= ttl;
  } catch (...) {
    return false;
  }
}

// nullopt means that no wave should start. Any mode other than "none" and "force" becomes "wave".
std::optional<std::string> remote_availability_wave_mode(bool net_ok, const std::string& remote_mode) {
  if (!net_ok || remote_mode == "none") return std::nullopt;
  return remote_mode == "force" ? "force" : "wave";
}

// Does the slow work on the calling thread and posts one closure that writes all cells. Every row
// of the snapshot gets a text, and rows that do not apply get an empty one.
void run_local_availability_hints(const LocalAvailabilityHintsArgs& args) {
  std::unique_ptr<UniversalDownloader> downloader;
  // Offline no probe is reached, so no downloader is made.
  if (args.net_ok) downloader = make_downloader(args.hooks);
  PassCache cached{args.remote_cache, args.sources_signature, args.catalog_global_config, args.hooks.now};
  struct Hint {
    std::string cell_id, text;
    std::string local;           // the text's local half
    bool cache_decides = false;  // a fresh cache entry gives the remote half
  };
  std::vector<Hint> hints;
  hints.reserve(args.cell_ids_snapshot.size());
  for (const auto& cell_id : args.cell_ids_snapshot) {
    if (!applicable(args.is_applicable, cell_id)) {
      hints.push_back({cell_id, "", "", false});  // clears the cell
      continue;
    }
    // Starts as "no", which is what remains when the local test throws.
    std::string local = AVAILABILITY_NO;
    try {
      local = local_half(args.hooks, cell_id);
    } catch (...) {
    }
    bool cache_decides = false;
    const auto remote = local_pass_remote_half(args, cached, cell_id, downloader.get(), cache_decides);
    hints.push_back({cell_id, availability_text(local, remote), local, cache_decides});
  }
  // A wave that answered a row after this pass read the cache has posted its
  // text before this batch: such a row is written from the cache as it stands
  // now, so the pass's older view never covers the wave's answer.
  post_to_tk(args.root, [apply = args.apply_one, cached = std::move(cached), hints = std::move(hints)] {
    try {
      for (const auto& hint : hints) {
        // The second look at the cache. If there is no fresh entry by now, the text worked out
        // during the pass is used, so the cell still gets a value.
        const auto remote = hint.cache_decides ? cached.remote_half(hint.cell_id) : std::nullopt;
        apply(hint.cell_id, remote ? availability_text(hint.local, *remote) : hint.text);
      }
    } catch (const std::exception& e) {
      universal_print(std::string("[ERROR] Применение колонки «Доступность»: ") + e.what(), {"analysis", "ERROR", true});
    } catch (...) {
      universal_print("[ERROR] Применение колонки «Доступность»: неизвестная ошибка", {"analysis", "ERROR", true});
    }
  });
}

bool start_local_availability_hints_thread(LocalAvailabilityHintsArgs args) {
  // The arguments are moved into the closure, so the thread owns them and the caller's objects may
  // go away.
  return start_daemon_thread(
      "AvailLocalCol", [args = std::move(args)] { run_local_availability_hints(args); },
      "Локальная колонка «Доступность»");
}

// Picks the rows a wave has to probe, in display order. A row whose sources list is empty is kept,
// so that the wave can answer it with "no".
std::vector<PendingAvailabilityRow> build_pending_availability_rows(const std::vector<std::string>& ordered_cell_ids,
                                                                    const PendingAvailabilityRowsArgs& args) {
  std::vector<PendingAvailabilityRow> rows;
  auto alive = [&] {
    try {
      return !args.gen_alive || args.gen_alive();
    } catch (...) {
      return false;
    }
  };
  const bool force = args.remote_mode == "force";
  const Json& globals = args.global_sources ? *args.global_sources : component_sources_config();
  for (const auto& cell_id : ordered_cell_ids) {
    if (!applicable(args.is_applicable, cell_id)) continue;
    // Once the generation has moved on, the rows gathered so far are returned; a short list
    // therefore does not mean the rest were fresh.
    if (!alive()) return rows;
    // In "force" mode the cache is not read, so rows with a fresh answer are probed again.
    if (!force && args.remote_cache) {
      const auto entry = args.remote_cache->get(cell_id);
      bool fresh = false;
      // An entry made under other enabled sources is not fresh whatever its age; a freshness test
      // that throws also leaves the row to be probed.
      if (entry && entry->signature == args.sources_signature) {
        try {
          fresh = args.is_fresh ? args.is_fresh(*entry) : is_remote_cache_entry_fresh(*entry, catalog_global_config());
        } catch (...) {
        }
      }
      if (!alive()) return rows;
      if (fresh) continue;
    } else if (!alive()) {
      return rows;
    }
    Json request = request_of(args.get_remote_source_dict, cell_id);
    // Without a request there is nothing to look for, so the row is left out and keeps the text it
    // has.
    if (!request.is_object()) continue;
    auto sources = get_sources_for_component(request, args.enabled_sources, &globals);
    rows.push_back({cell_id, std::move(request), std::move(sources)});
  }
  return rows;
}

// The Wave lives for this call only, which keeps its reference to `args` valid.
void run_remote_availability_wave(const RemoteAvailabilityWaveArgs& args) { Wave(args).run(); }

// The closure owns the arguments, so they last as long as the wave running on that thread.
bool start_remote_availability_wave_thread(RemoteAvailabilityWaveArgs args) {
  return start_daemon_thread(
      "RemoteAvailWave", [args = std::move(args)] { run_remote_availability_wave(args); },
      "Проверка доступности компонентов");
}

}  // namespace qvt
