#include "sync_engine/unsent_changes.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "local_store/local_store.h"
#include "sync_engine/helpers.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace fs = std::filesystem;

namespace {
// A bound on the notes: beyond it (the first sync of a large tree) new
// folders are not noted.
constexpr std::size_t kMaxNotes = 4096;
std::mutex notes_mutex;
std::map<std::string, std::string> notes;  // full path -> folder key
}  // namespace

void note_folders_made() {
    local_store::set_folder_made_hook([](const std::string& path, const std::string& key) {
        std::lock_guard lock(notes_mutex);
        if (notes.size() < kMaxNotes) notes[path] = key;
    });
}

void forget_folders_made() {
    std::lock_guard lock(notes_mutex);
    notes.clear();
}

void queue_removals_of_unseen_folders(const SyncFolder& sync, const std::string& user_id) {
    std::map<std::string, std::string> noted;
    {
        std::lock_guard lock(notes_mutex);
        if (notes.empty()) return;
        noted.swap(notes);
    }
    watcher::SeenFolders seen(user_id);
    const QueuedLocalChanges queued = read_queued_local_changes();
    std::map<std::string, std::string> kept;
    std::error_code ec;
    for (const auto& [path, key] : noted) {
        // Seen by the watcher (there now, or its move or removal, or one of
        // a folder above it, reported): the watcher reports what becomes of
        // it.
        if (seen.holds(path) || utils::find_parent_exists(path, queued.removed) ||
            utils::find_parent_exists(path, queued.moved))
            continue;
        if (fs::exists(fs::symlink_status(path, ec))) {
            kept.emplace(path, key);  // not looked at yet
            continue;
        }
        // Only while its record still names it there: a folder the client
        // moved or removed since, or another one at its place now, is none
        // of the user's doing.
        const auto record = local_store::cached_db_object(key);
        if (!record || !*record || (*record)->status != "A" || !(*record)->path ||
            !(*record)->objectName ||
            utils::join_path(*(*record)->path, *(*record)->objectName) != path ||
            !sync.strictly_contains(path))
            continue;
        info("The folder " + path +
             " was removed or renamed here before the watcher saw it; its removal is queued");
        if (local_store::set_nms_events(EventEnum::evt_delete, true, path, std::nullopt) !=
            ReturnCode::success) {
            kept.emplace(path, key);
        }
    }
    std::lock_guard lock(notes_mutex);
    for (auto& [path, key] : kept) {
        if (notes.size() < kMaxNotes) notes.emplace(path, key);
    }
}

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
