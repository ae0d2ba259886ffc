// The folder picker's calls: the cloud folders to choose from, with the
// stored choice ticked, and saving the choice and starting the sync.
// Blocking; never throw.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"

namespace orvacloud::client {

inline constexpr const char* kFolderListFailed = "Exiting application...";
inline constexpr const char* kSelectionNotSaved =
    "Your folder selection could not be saved. Please try again.";

// The key of the row of the files that lie directly in the cloud root:
// "root_file_" and the last four characters of the user id.
std::string root_files_key(const std::string& user_id);

// The list the picker shows.  `rows` are folder rows ({"object_key",
// "folder_name", "folder_date", "folder_line", "rv_key", "is_disabled"}):
// the root-files row, one per top-level cloud folder in the service's
// order, then empty rows up to ten.
struct FolderList {
    std::vector<Json> rows;
    int total_root_folders = 0;
    // The keys the stored choice holds (root files first).
    std::vector<std::string> preselected;
    bool is_selective_sync = false;
    // The size text of the space the account uses.
    std::string total_size;
    // "Your computer has only ... of free disk space remaining." when the
    // account uses more than the sync folder's disk has free; else empty.
    std::string disk_alert;
};

// Loads the list (the listed folders are stored before the first full
// sync).  Failure texts: kNoNetwork when the service cannot be reached,
// kFolderListFailed when it failed twice or answered nonsense.
Result<FolderList> load_folder_list();

// The size text of the files the local tree holds ("0 B" when none).
std::string local_total_size();

// The parent folder of the sync folder ("" when none is stored).
std::string stored_sync_parent();

// Stores the choice in one transaction and starts the sync: everything
// (`sync_all`), or the keys of `selection` (root-files key included when
// ticked).  Records the analytics event of the choice.  Failure text
// kSelectionNotSaved: nothing of the choice was stored.
Result<Done> save_folder_choice(bool sync_all, const std::vector<std::string>& selection);

// Leaves the stored choice: makes the synced folders and queues downloads
// when no listing runs.
Result<Done> skip_folder_choice();

}  // namespace orvacloud::client
