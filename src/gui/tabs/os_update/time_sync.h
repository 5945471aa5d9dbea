// "Синхронизировать время": the clock set over NTP with ntpdate, server after
// server until one answers, in a worker thread. The marker file
// (TIME_SYNC_FLAG) is written after a success and removed after a failure;
// a link planted at its name is replaced or unlinked, never followed.
#pragma once

#include <filesystem>
#include <string>

namespace qvt {

struct OsUpdateTab;

// The button's click. Tk thread; a click while a synchronisation runs does nothing.
void _sync_time_button_clicked_func(OsUpdateTab& tab);

// Writes the marker with `local_time` (mode 0644); false with `error` when it cannot.
bool write_time_sync_flag(const std::filesystem::path& flag, const std::string& local_time, std::string* error);
// Unlinks the marker's name (a link goes, its target stays). True when the
// name was there and is gone; false with an empty `error` when there was none.
bool remove_time_sync_flag(const std::filesystem::path& flag, std::string* error);

}  // namespace qvt
