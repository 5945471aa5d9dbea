/*
 * Carries the tab's tick boxes between their Tcl variables and two groups of the settings file.
 * Saving reads each variable, gathers the ones that exist into one JSON update and hands it over
 * in a single write. Loading goes the other way and ends by starting the availability timers, so
 * the switches already hold their stored values by then. Both directions take the file path from
 * the window's size manager and turn an exception into a debug line.
 */
#include "gui/tabs/programs/tab_settings.h"

#include <exception>
#include <stdexcept>

#include "core/base/catalog_json.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/size_manager.h"

namespace qvt {

namespace {

std::string settings_path(WineTab& tab) { return tab.window.sizes() ? tab.window.sizes()->config_file : ""; }

// The value of a Tcl variable as a truth; nullopt when it does not exist.
std::optional<bool> read_var(const std::string& var) {
  if (var.empty()) return std::nullopt;
  // Asked first because reading a missing variable with `set` is a Tcl error.
  TclResult r = tcl_call({"info", "exists", var});
  if (!r.ok || r.value != "1") return std::nullopt;
  r = tcl_call({"set", var});
  if (!r.ok) return std::nullopt;
  // Anything but "0" and the empty string counts as on, so "1" and "yes" both give true.
  return r.value != "0" && !r.value.empty();
}

void write_var(const std::string& var, bool on) {
  if (var.empty()) return;
  tk_checked({"set", var, on ? "1" : "0"});
}

}  // namespace

void _wine_tab_save_checkboxes(WineTab& tab) {
  try {
    Json updates = Json::object();
    Json checks = Json::object();
    // A variable that does not exist leaves its key out of the update; it is not saved as false.
    if (auto disk = read_var(tab.check_disk_space_tk_var)) checks["check_disk_space"] = *disk;
    if (!checks.empty()) updates["pre_install_checks"] = checks;
    Json downloads = Json::object();
    {
      const DownloadSettingsPanel& p = tab.downloads;
      if (auto v = read_var(p.availability_background_var)) downloads["availability_background"] = *v;
      if (auto v = read_var(p.auto_cleanup_var)) downloads["auto_cleanup"] = *v;
      if (auto v = read_var(p.full_prefix_var)) downloads["full_prefix_overlay"] = *v;
      // With no sources listed the key is left out altogether, so no empty object is passed on.
      if (!p.source_order.empty()) {
        Json sources = Json::object();
        for (const auto& id : p.source_order)
          if (auto v = read_var(p.source_vars.at(id))) sources[id] = *v;
        downloads["enabled_sources"] = sources;
      }
    }
    if (!downloads.empty()) updates["download_settings"] = downloads;
    std::string error;
    if (!save_settings(updates, settings_path(tab), &error)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    log_debug(std::string("[WARNING] wine_tab: не удалось сохранить чекбоксы: ") + e.what());
  }
}

void _wine_tab_load_checkboxes(WineTab& tab) {
  try {
    const std::string path = settings_path(tab);
    const Json checks = load_setting("pre_install_checks", Json::object(), path);
    // An absent or empty group leaves the box as built. In a group that has other keys, a missing
    // `check_disk_space` counts as ticked.
    if (checks.is_object() && !checks.empty())
      write_var(tab.check_disk_space_tk_var, json_truthy(checks.value("check_disk_space", Json(true))));
    const Json downloads = load_setting("download_settings", Json::object(), path);
    // With no stored downloads the switches keep their state and the timer start below is skipped
    // as well.
    if (!downloads.is_object() || downloads.empty()) return;
    DownloadSettingsPanel& p = tab.downloads;
    write_var(p.availability_background_var, json_truthy(downloads.value("availability_background", Json(false))));
    write_var(p.auto_cleanup_var, json_truthy(downloads.value("auto_cleanup", Json(false))));
    write_var(p.full_prefix_var, json_truthy(downloads.value("full_prefix_overlay", Json(false))));
    if (const Json* stored = json_field(downloads, "enabled_sources")) {
      Json ticks = Json::object();
      // Two stored shapes are accepted: a list of ticked ids, or an object of id to truth. The
      // list ["a"] becomes {"a": true}; a source named in neither shape keeps its current tick.
      if (stored->is_array()) {
        for (const auto& id : *stored)
          if (id.is_string()) ticks[id.get<std::string>()] = true;
      } else if (stored->is_object()) {
        ticks = *stored;
      }
      for (const auto& id : p.source_order)
        if (ticks.contains(id)) write_var(p.source_vars.at(id), json_truthy(ticks[id]));
    }
    _start_availability_timers_if_enabled(tab);
  } catch (const std::exception& e) {
    log_debug(std::string("[WARNING] wine_tab: не удалось загрузить чекбоксы: ") + e.what());
  }
}

}  // namespace qvt
