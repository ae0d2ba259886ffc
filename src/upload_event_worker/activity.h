// The tray activity rows of the upload and backup workers (and of the
// download worker, through the upload module): adding or updating an
// item's row and marking it with the outcome.
#pragma once

#include <mutex>
#include <string>

#include "base/common.h"
#include "base/json.h"

namespace orvacloud::upload_event_worker {

// The two row lists of the application: `display_data` (sync folder) and
// `backup_display_data` (backup folders).
enum class RowList { sync, backup };

// How many rows a list keeps.
inline constexpr std::size_t kMaxRows = 50;

// The last component of a row's folder after normalisation, cut to 15
// characters followed by "..." when longer.
std::string folder_text(const std::string& file_path);

// The status text of an outcome in a list (empty where the list shows none).
std::string status_text(RowList list, ObjectStatus status, const std::string& folder);

// Under `mutex`: the row with the key of `row` gets `row`'s file_status
// when it exists, else `row` goes first and the list keeps kMaxRows rows.
// Then the tray is redrawn.
void put_activity_row(RowList list, std::mutex& mutex, const Json& row);

// Marks the first row carrying `object_key` with the status text of
// `status` (storage full also changes the tray's status title), then has
// the tray redraw the list of its mode.  Takes `mutex` itself: the caller
// must not hold it.  Never throws.
void update_display_object_status(RowList list, std::mutex& mutex, const std::string& object_key,
                                  ObjectStatus status);
inline void update_display_object_status(std::mutex& mutex, const std::string& object_key,
                                         ObjectStatus status) {
    update_display_object_status(RowList::sync, mutex, object_key, status);
}

// Points the tray's activity list at the list of the mode it shows and
// asks for a redraw.
void oc_refresh_data();

// The tray's "sync complete" layout shows when the sync list is empty.
void show_sync_complete();

}  // namespace orvacloud::upload_event_worker
