// The machinery of one refresh of the availability column: the local pass
// (thread AvailLocalCol) gives every row a text at once from the disk, the
// cache and quick SMB/FTP probes; the remote wave (thread RemoteAvailWave)
// probes the rows whose cached answer is missing or stale, source by source in
// display order, stores each answer and writes each cell as soon as it is
// known. Google Drive sources are read folder by folder: one listing answers
// every row whose file lies in that folder.
//
// The Programs tab decides when a refresh runs and owns the cache and the
// generation counter; it hands in what it knows of the tree and the window.
// Neither pass reads the cancel flag or has a time limit of its own: the
// probes' own limits hold. Widgets are touched only by calls posted to the Tk
// thread, each of which checks again that the window still exists.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/base/constants.h"
#include "core/download/component_download.h"
#include "core/progress/progress_view.h"
#include "core/transfer/download_settings.h"

namespace qvt {

class UniversalDownloader;
class GDriveSession;
class SourceRecord;

// The source check boxes as (source id, ticked) pairs sorted by id.
using SourcesSignature = std::vector<std::pair<std::string, bool>>;
SourcesSignature make_sources_signature(const EnabledSources& boxes);

// The cached remote answer of one cell; only the wave writes one, always whole.
struct RemoteAvailabilityEntry {
  bool state = false;          // a source holds the file
  double checked_at = 0;       // wall clock of the answer, seconds since the epoch
  SourcesSignature signature;  // the check boxes in force then
  std::optional<std::string> source_id;    // the source that holds the file
  std::optional<std::string> source_type;
};

// The map cell id -> entry. The tab holds it through a shared_ptr and replaces
// it with a new one when the check boxes change; a wave that still holds the
// old map writes only there. Every access takes the map's own lock.
class RemoteAvailabilityCache {
 public:
  std::optional<RemoteAvailabilityEntry> get(const std::string& cell_id) const;
  void put(const std::string& cell_id, RemoteAvailabilityEntry entry);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RemoteAvailabilityEntry> entries_;
};
using RemoteAvailabilityCachePtr = std::shared_ptr<RemoteAvailabilityCache>;

// The generation counter of the waves; the tab raises it when the check boxes
// change, and only then.
using AvailabilityGeneration = std::shared_ptr<std::atomic<long long>>;

// One row the wave probes; `sources` may be empty.
struct PendingAvailabilityRow {
  std::string cell_id;
  Json request;  // the RemoteSourceRecord of the row
  std::vector<Json> sources;
};

// From the Programs tab. is_applicable and get_remote_source_dict run on the
// pass's thread and only read the catalog; apply_one runs on the Tk thread
// (with the application object bound in) and writes the text into every tree
// row that shows the cell.
using IsAvailabilityApplicable = std::function<bool(const std::string& cell_id)>;
using GetRemoteSourceDict = std::function<Json(const std::string& cell_id)>;  // null: none
using ApplyAvailabilityOne = std::function<void(const std::string& cell_id, const std::string& text)>;

// The Tk root window as the passes see it.
struct AvailabilityRoot {
  std::shared_ptr<UiScheduler> tk;  // posts a call to the Tk thread with delay 0
  std::function<bool()> exists;     // any thread; false once the window is gone (empty: always there)
};

// What the passes reach beyond their arguments; empty members mean the real ones.
struct AvailabilityHooks {
  DownloadSettings download_settings;  // for the pass's own downloader
  // Does the source hold the request's file? (check_component_file_on_source, log_missing false)
  std::function<bool(UniversalDownloader&, const SourceRecord&, const Json& request, GDriveSession*)> probe;
  std::function<bool(const std::string& cell_id)> local_ok;  // the cell's local half
  std::function<double()> now;                               // wall clock, seconds since the epoch
  const Json* global_sources = nullptr;                      // COMPONENT_SOURCES_CONFIG
  bool debug = DEBUG_MODE;                                   // "[AVAIL_WAVE]", "[AVAIL_ROW]" lines
};

// The tree as the walk sees it: the children of an item ("" is the root) in
// tree order; may throw.
using AvailabilityTreeChildren = std::function<std::vector<std::string>(const std::string& item)>;

// Cell ids depth first, parents before children, each at its first
// appearance only; items without a cell id are not listed but walked.
std::vector<std::string> iter_wine_tree_cell_ids_in_display_order(
    const AvailabilityTreeChildren& tree, const std::map<std::string, std::string>& item_to_cid);

// Freshness time of an entry by its source type ("" for a negative answer).
int remote_availability_ttl_sec(const std::string& source_type, const Json& catalog_global_config);
// Answered within its TTL; `now` empty: the wall clock.
bool is_remote_cache_entry_fresh(const RemoteAvailabilityEntry& entry, const Json& catalog_global_config,
                                 std::optional<double> now = std::nullopt);

// The wave a refresh asks for: none without network or for "none" (a local
// refresh), "force" for "force", "wave" for any other text.
std::optional<std::string> remote_availability_wave_mode(bool net_ok, const std::string& remote_mode);

struct LocalAvailabilityHintsArgs {
  AvailabilityRoot root;
  std::vector<std::string> cell_ids_snapshot;
  bool net_ok = false;  // network_available() when the refresh started
  RemoteAvailabilityCachePtr remote_cache;
  SourcesSignature sources_signature;
  std::optional<EnabledSources> enabled_sources;
  Json catalog_global_config;
  IsAvailabilityApplicable is_applicable;
  GetRemoteSourceDict get_remote_source_dict;
  ApplyAvailabilityOne apply_one;
  AvailabilityHooks hooks;
};
// Computes every text and posts one call that writes them all in snapshot order.
// A row whose remote half the cache decides is written from the cache as it
// stands when the call runs: a wave may have answered it since.
void run_local_availability_hints(const LocalAvailabilityHintsArgs& args);
// The same in the daemon thread AvailLocalCol; false when it could not start.
bool start_local_availability_hints_thread(LocalAvailabilityHintsArgs args);

struct PendingAvailabilityRowsArgs {
  RemoteAvailabilityCachePtr remote_cache;
  std::string remote_mode = "wave";  // "force" probes rows with a fresh entry too
  SourcesSignature sources_signature;
  std::function<bool(const RemoteAvailabilityEntry&)> is_fresh;
  IsAvailabilityApplicable is_applicable;
  GetRemoteSourceDict get_remote_source_dict;
  std::optional<EnabledSources> enabled_sources;
  long long gen = 0;
  std::function<bool()> gen_alive;  // is the generation still the caller's?
  const Json* global_sources = nullptr;
};
// The rows the wave probes, in display order; on the caller's thread.
std::vector<PendingAvailabilityRow> build_pending_availability_rows(const std::vector<std::string>& ordered_cell_ids,
                                                                    const PendingAvailabilityRowsArgs& args);

struct RemoteAvailabilityWaveArgs {
  AvailabilityRoot root;
  AvailabilityGeneration generation;  // the application's counter (null counts as 0)
  long long gen = 0;                  // the wave's own generation
  RemoteAvailabilityCachePtr remote_cache;
  SourcesSignature sources_signature;
  std::optional<EnabledSources> enabled_sources;
  std::vector<PendingAvailabilityRow> pending_rows;
  ApplyAvailabilityOne apply_one;
  AvailabilityHooks hooks;
};
void run_remote_availability_wave(const RemoteAvailabilityWaveArgs& args);
// The same in the daemon thread RemoteAvailWave; false when it could not start.
bool start_remote_availability_wave_thread(RemoteAvailabilityWaveArgs args);

}  // namespace qvt
