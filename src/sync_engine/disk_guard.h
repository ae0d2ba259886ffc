// The disk-space guard: weighs the bytes the pending downloads still need
// against the free space of the drive of the sync folder and pauses
// syncing, with a banner, a desktop notification and one "Disk Full" tray
// notification, at 80, 90 and 100 per cent and when the drive is full.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "local_store/records.h"

namespace orvacloud::sync_engine {

// `user_data` is the user's row as fetch_user_data gives it.  Never throws: a size query
// that fails or a missing tray panel is logged and ends the call.
void check_disk_space_and_alert(bool is_selective_sync, const std::string& root_folder_key,
                                bool orvacloud_tray,
                                const std::optional<local_store::UserData>& user_data);

// The delta run found too little room to sync anything (at most 100 MB
// free): logged, a desktop notification, the tray's banner "Low disk
// space" and one "Disk Full" tray entry.  Said once per spell by the caller.
void report_low_disk_space(std::uint64_t free, const std::string& sync_folder);
// The room came back: the banner goes when it is the disk alert.
void clear_low_disk_space();

// Free bytes of the volume of a folder; default: the platform's disk
// usage.  Tests install a stand-in (nullptr restores the default).
void set_guard_free_space(std::function<std::optional<std::int64_t>(const std::string&)> query);

}  // namespace orvacloud::sync_engine
