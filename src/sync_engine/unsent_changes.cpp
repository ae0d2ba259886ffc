#include "sync_engine/unsent_changes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "local_store/local_store.h"
#include "sync_engine/helpers.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace fs = std::filesystem;

void note_folders_made() {
    local_store::set_folder_made_hook([](const std::string& path, const std::string& key) {
        watcher::note_unseen_item(path, key);
    });
}

namespace {
// Noted items found gone (by key: a note follows its records when the
// service moves them), with when they were first found so: gone still
// once the watcher has taken in everything that changed before then (a
// renamed one is then reported at its new place, and taken up as its
// move), their removal is queued.
std::mutex gone_mutex;
std::map<std::string, std::chrono::steady_clock::time_point> gone_once;
}  // namespace

bool made_here_once(const std::string& path) {
    const auto key = watcher::unseen_item_key(path);
    if (!key) return false;
    // Only while its record still names it there (not another folder made
    // at its place since, which is still to be made).
    const auto record = local_store::cached_db_object(*key);
    return record && *record && (*record)->status == "A" && (*record)->path &&
           (*record)->objectName &&
           utils::join_path(*(*record)->path, *(*record)->objectName) == path;
}

void queue_removals_of_unseen_items(const SyncFolder& sync, const std::string& user_id) {
    auto noted = watcher::take_unseen_items();
    std::map<std::string, std::chrono::steady_clock::time_point> gone_before;
    {
        std::lock_guard lock(gone_mutex);
        gone_before.swap(gone_once);
    }
    if (noted.empty()) return;
    std::map<std::string, std::chrono::steady_clock::time_point> gone_now;
    const auto caught_up = watcher::caught_up_through();
    std::optional<std::set<std::string>> reported_elsewhere;
    bool moved_on_since = false;
    watcher::SeenFolders seen(user_id);
    const QueuedLocalChanges queued = read_queued_local_changes();
    std::map<std::string, std::string> kept;
    // Removals queued by this pass: an item below one goes with it, as the
    // watcher would report the folder alone (and an item moved there out
    // of it lives on at its new place).  A folder's note comes before
    // those below it.
    std::set<std::string> queued_now;
    std::error_code ec;
    for (const auto& [path, key] : noted) {
        if (utils::find_parent_exists(path, queued_now)) continue;
        // Seen by the watcher (there now, or its move or removal, or the
        // removal of a folder above it, reported): the watcher reports what
        // becomes of it.
        if (seen.holds(path) || seen.holds_file(path) || queued.moved.count(path)) continue;
        // Its removal queued, yet it stands there: placed since (a newer
        // version brought down after the user removed the file), it is
        // unseen still, and the queued removal finds it there and goes.
        if (utils::find_parent_exists(path, queued.removed)) {
            if (fs::exists(fs::symlink_status(path, ec))) kept.emplace(path, key);
            continue;
        }
        // A folder above it moved here, that move still queued: the note
        // follows once it is sent (what the user did to the item itself in
        // the moved folder is still unseen).
        if (utils::find_parent_exists(path, queued.moved)) {
            kept.emplace(path, key);
            continue;
        }
        if (fs::exists(fs::symlink_status(path, ec))) {
            kept.emplace(path, key);  // not looked at yet
            continue;
        }
        // Only while its record still names it there: an item the client
        // moved or removed since, or another one at its place now, is none
        // of the user's doing.
        const auto record = local_store::cached_db_object(key);
        if (!record || !*record || (*record)->status != "A" || !(*record)->path ||
            !(*record)->objectName ||
            utils::join_path(*(*record)->path, *(*record)->objectName) != path ||
            !sync.strictly_contains(path))
            continue;
        // Taken off by the client to make way for a newer version, which
        // is still to come down: that download places it.  So too while
        // that download is given up after failed tries (the content went
        // on changing there): the scheduled retry brings it, and nothing
        // of it was removed here.
        if ((*record)->objectType == "FE" &&
            local_store::if_download_not_placed_at(*(*record)->path, *(*record)->objectName) !=
                common::Presence::no) {
            kept.emplace(path, key);
            continue;
        }
        const auto first = gone_before.find(key);
        if (first == gone_before.end()) {
            gone_now.emplace(key, std::chrono::steady_clock::now());
            kept.emplace(path, key);
            continue;
        }
        // The watcher has not yet taken in all that changed before it was
        // found gone: its rename may still be on the way.
        if (caught_up <= first->second) {
            gone_now.insert(*first);
            kept.emplace(path, key);
            continue;
        }
        // Renamed or moved by the user, and reported at its new place as a
        // new item: the change processor takes that up as its move.  While
        // such a place is itself gone again (moved on before the watcher's
        // next look, its creation still queued or already dropped), where
        // the item went is still to be reported; so too while its creation
        // is parked until that look.
        if (!reported_elsewhere) {
            auto places = local_store::get_created_or_moved_to_paths();
            for (auto& parked : local_store::get_parked_creation_paths())
                places.push_back(std::move(parked));
            reported_elsewhere = watcher::unseen_items_found_at(places);
            moved_on_since = std::any_of(places.begin(), places.end(), [&ec](const auto& place) {
                return !fs::exists(fs::symlink_status(place, ec));
            });
        }
        if (reported_elsewhere->count(path)) {
            kept.emplace(path, key);
            continue;
        }
        if (moved_on_since || watcher::reported_item_gone_since_caught_up()) {
            gone_now.insert(*first);
            kept.emplace(path, key);
            continue;
        }
        const bool is_dir = (*record)->objectType == "FR";
        info(std::string("The ") + (is_dir ? "folder " : "file ") + path +
             " was removed or renamed here before the watcher saw it; its removal is queued");
        if (local_store::set_nms_events(EventEnum::evt_delete, is_dir, path, std::nullopt) !=
            ReturnCode::success) {
            kept.emplace(path, key);
        } else if (is_dir) {
            queued_now.insert(path);
        }
    }
    watcher::keep_unseen_items(kept);
    std::lock_guard lock(gone_mutex);
    gone_once = std::move(gone_now);
}

bool removals_of_unseen_items_waiting() {
    std::lock_guard lock(gone_mutex);
    return !gone_once.empty();
}

QueuedLocalChanges read_queued_local_changes() {
    QueuedLocalChanges out;
    auto queued = local_store::get_removals_and_moves();
    for (auto& p : queued.removed) out.removed.insert(std::move(p));
    for (auto& p : queued.moved) out.moved.insert(std::move(p));
    for (auto& p : queued.folders_removed) out.folders_removed.insert(std::move(p));
    for (auto& p : queued.folders_moved) out.folders_moved.insert(std::move(p));
    return out;
}

FolderChangedHere folder_changed_here(const SyncFolder& sync, const std::string& user_id,
                                      const std::string& folder, const QueuedLocalChanges& queued) {
    // Only a folder's own change: a file that stood at the folder's place
    // (or a folder's above it), moved or removed, changed no folder.
    if (utils::find_parent_exists(folder, queued.folders_removed))
        return FolderChangedHere::removed;
    if (sync.holds_folder(folder)) return FolderChangedHere::no;
    if (utils::find_parent_exists(folder, queued.folders_moved)) return FolderChangedHere::not_sent;
    // Made by the client and gone before the watcher saw it: its removal is
    // queued at the next run.
    std::error_code ec;
    if (const auto made = watcher::unseen_item_at_or_above(folder);
        made && !fs::exists(fs::symlink_status(*made, ec)))
        return FolderChangedHere::not_sent;
    watcher::SeenFolders seen(user_id);
    // Lexically below the sync folder: a folder on the way may be a link.
    const std::string below = sync.root().string() + "/";
    for (fs::path at = folder; at.string().rfind(below, 0) == 0; at = at.parent_path()) {
        if (seen.holds(at.string()) && !fs::is_directory(fs::symlink_status(at, ec)))
            return FolderChangedHere::not_sent;
    }
    return FolderChangedHere::no;
}

}  // namespace orvacloud::sync_engine
