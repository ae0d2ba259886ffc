#include "sync_engine/unsent_changes.h"

#include <filesystem>

#include "local_store/local_store.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace fs = std::filesystem;

QueuedLocalChanges read_queued_local_changes() {
    QueuedLocalChanges out;
    for (auto& p : local_store::get_deleted_event_path()) out.removed.insert(std::move(p));
    for (auto& p : local_store::get_moved_event_sources()) out.moved.insert(std::move(p));
    return out;
}

FolderChangedHere folder_changed_here(const SyncFolder& sync, const std::string& user_id,
                                      const std::string& folder, const QueuedLocalChanges& queued) {
    if (utils::find_parent_exists(folder, queued.removed)) return FolderChangedHere::removed;
    if (sync.holds_folder(folder)) return FolderChangedHere::no;
    if (utils::find_parent_exists(folder, queued.moved)) return FolderChangedHere::not_sent;
    watcher::SeenFolders seen(user_id);
    std::error_code ec;
    for (fs::path at = folder; sync.strictly_contains(at); at = at.parent_path()) {
        if (seen.holds(at.string()) && !fs::is_directory(fs::symlink_status(at, ec)))
            return FolderChangedHere::not_sent;
    }
    return FolderChangedHere::no;
}

}  // namespace orvacloud::sync_engine
