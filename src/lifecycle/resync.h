// The re-sync offered when the sync folder went missing: what differs
// between the sync folder on disk and the active tree in the database, and
// the re-sync itself, which queues those differences (the folder is back)
// or resets the user's sync state (it is gone).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/common.h"

namespace orvacloud::lifecycle {

// Full local paths of the files (with their sizes) and folders under a
// folder, the folder itself left out.  A missing folder gives two empty
// results; a folder that cannot be read is skipped.  Throws when a listed
// file cannot be examined.
struct LocalListing {
    std::map<std::string, std::int64_t> files;
    std::set<std::string> folders;
};
LocalListing get_files_folders_from_local(const std::filesystem::path& path);

// Full local paths of the active files (with their sizes) and folders of
// the tree; under selective sync only the selected ones.  Throw when the
// store cannot be read.
std::map<std::string, std::int64_t> get_files_from_db(bool is_selective_sync);
std::set<std::string> get_folders_from_db(bool is_selective_sync);

// What differs: files of the database missing on disk or of another size
// there (with the database's size), files on disk the database does not
// know (with the size on disk; never the profile picture directly in the
// sync folder), folders of the database missing on disk, folders on disk
// the database does not know.
struct ResyncDelta {
    std::map<std::string, std::int64_t> dwn_data;
    std::map<std::string, std::int64_t> upl_data;
    std::vector<std::string> dwn_folders;
    std::vector<std::string> upl_folders;
    bool empty() const {
        return dwn_data.empty() && upl_data.empty() && dwn_folders.empty() && upl_folders.empty();
    }
};

// Compares the sync folder `root_folder` of `user_id` with the tree.  A
// failure (the user's row, a store read, the disk walk) is logged and
// returned as a code, never as "nothing differs".
Result<ResyncDelta> get_delta_for_resync(const std::string& user_id,
                                         const std::filesystem::path& root_folder);

// How a re-sync ended: on success the screen to show next ("folder_picker"
// when the sync folder is back, "home_loc" when a new place must be
// chosen); on failure the text shown to the user.
struct ResyncOutcome {
    bool ok = false;
    std::string next_screen;
    std::string error;
};

// The re-sync action of the missing-folder screen, run off the UI thread.
// `known` holds the differences the start-up found; when it is empty they
// are worked out afresh.  With the sync folder present the differences are
// queued (download rows made pending, create events for what only the disk
// has, missing folders made) and the watcher's snapshot rebuilt without
// raising events; with it gone the tree and queues are emptied and the
// first sync starts over.  Then the pause and stop flags are cleared and the
// device-settings, database check and analytics jobs re-armed, and the next
// screen is shown.  A failure stops the re-sync where it happened: it is
// logged, shown to the user, and the screen stays.  Never throws.
ResyncOutcome resync_user_data(const ResyncDelta& known = {});

}  // namespace orvacloud::lifecycle
