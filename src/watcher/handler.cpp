#include "watcher/handler.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::watcher {

namespace fs = std::filesystem;
using polling::EventKind;
using polling::FileSystemEvent;

namespace {

enum class Op { create, modify };

void info(const std::string& message) { logger::logger().info(message, &log_params); }

const char* what_of(bool is_dir) { return is_dir ? "directory" : "file"; }

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The path lies in the sync root: equal to it or below it, whole components.
bool in_sync_root(const std::string& path) {
    auto root = user_folder();
    return root && utils::is_same_or_below(path, *root);
}

// Sync-root events are handled only while the sync root is in place.
bool sync_root_in_place() {
    auto root = user_folder();
    return !is_user_folder_corrupted() && root && exists(*root);
}

bool ends_with_ignored(const std::string& path) {
    auto endings = ignore_extensions();
    if (!endings) return false;
    for (const auto& e : *endings) {
        if (!e.empty() && path.size() >= e.size() &&
            path.compare(path.size() - e.size(), e.size(), e) == 0) {
            return true;
        }
    }
    return false;
}

bool is_temporary_name(const std::string& path) {
    return ends_with_ignored(path) || path.find("~$") != std::string::npos;
}

// The platform's ignore rules; true when the event goes on.
bool passes_ignore_rules(const std::string& path, Op op) {
    try {
        if (!platform::is_darwin()) {
            if (platform::is_hidden(path)) {
                info(std::string(op == Op::create ? "Ignoring create" : "Ignoring modify") +
                     " for hidden file/folder: " + path);
                return false;
            }
        } else if (platform::is_darwin()) {
            if (is_temporary_name(path)) {
                info(std::string(op == Op::create ? "Ignoring create" : "Ignoring modify") +
                     " event for " + path);
                return false;
            }
        }
    } catch (const std::exception&) {
        logger::logger().exception("File doesn't exists anymore file/folder: " + path, &log_params);
        return false;
    }
    return true;
}

// The cached record of a path: its stored size and digest.
struct Known {
    std::optional<std::int64_t> size;
    std::optional<std::string> hash;
};

// Whether the file at `dest` is the one recorded there, its size and digest
// both the record's.  `dest` may be named after a folder moved since the
// last look, which its record does not follow yet: its record is then at
// `recorded_dest`.
bool holds_its_record(const std::string& dest, const std::string& recorded_dest) {
    std::optional<Known> known;
    {
        auto& store = local_store::state();
        std::lock_guard lock(store.cached_mutex);
        if (auto r = store.caches.metadata_path(dest)) {
            known = Known{r->sizeInBytes, r->hash};
        } else if (auto was = store.caches.metadata_path(recorded_dest)) {
            known = Known{was->sizeInBytes, was->hash};
        }
    }
    if (!known || !known->size || !known->hash) return false;
    std::error_code ec;
    const auto size = fs::file_size(dest, ec);
    if (ec || static_cast<std::int64_t>(size) != *known->size) return false;
    return known->hash == utils::get_file_hash(dest);
}

// A file moved onto a place whose record holds exactly that file (size and
// digest), while its old place is recorded too: the file there is the one
// the service has (one the client placed itself, a download) that only
// took the number of a file removed here since the last look.  No file
// moved: the one at the old place was removed.  Either place may be named
// after a folder moved in the same look, which its record does not follow
// yet: `recorded_src` and `recorded_dest` are where the records are then.
// So too when the file there is the very one the client placed there
// while the watcher had not looked yet (the device and number it noted
// then), whatever its record says now: a newer version recorded since may
// still be on its way down.
bool is_unseen_placement(const std::string& path);

bool is_removal_not_move(const std::string& src, const std::string& recorded_src,
                         const std::string& dest, const std::string& recorded_dest) {
    {
        auto& store = local_store::state();
        std::lock_guard lock(store.cached_mutex);
        if (!store.caches.metadata_path(src) && !store.caches.metadata_path(recorded_src))
            return false;
    }
    return is_unseen_placement(dest) || holds_its_record(dest, recorded_dest);
}

// A file moved from a place whose record gives it another size than the
// file has now: the record changed after the watcher's last look at the
// old place (the user moved the file away, then a download put the
// service's newer version there, which the user may have removed since).
// The moved file holds an older version than its record says; the move
// alone would leave the service's newer content under the new name, as if
// it were the file here.  A record of the same size is taken as the file's.
bool moved_file_is_not_its_record(const std::string& src, const std::string& recorded_src,
                                  const std::string& dest) {
    std::optional<std::int64_t> recorded;
    {
        auto& store = local_store::state();
        std::lock_guard lock(store.cached_mutex);
        auto r = store.caches.metadata_path(src);
        if (!r) r = store.caches.metadata_path(recorded_src);
        // A file's record: a folder's has no digest.
        if (!r || !r->sizeInBytes || !r->hash) return false;
        recorded = r->sizeInBytes;
    }
    std::error_code ec;
    const auto size = fs::file_size(dest, ec);
    return !ec && static_cast<std::int64_t>(size) != *recorded;
}

// Queues a creation unless the cache already holds this content at this
// path: a folder with a folder's record, or a file whose size and digest
// both equal the record's.  Holds `cached_mutex` from the look-up to the queued row.
void queue_creation(const std::string& path, bool is_dir, bool backup) {
    auto& store = local_store::state();
    std::lock_guard lock(store.cached_mutex);
    std::optional<Known> known;
    if (backup) {
        if (auto r = store.caches.metadata_backup_path(path))
            known = Known{r->sizeInBytes, r->hash};
    } else {
        if (auto r = store.caches.metadata_path(path)) known = Known{r->sizeInBytes, r->hash};
    }
    // A folder's record has no digest: a digest here is the record of a
    // file the folder replaced, and the folder is new.
    if (known && is_dir && known->hash) known.reset();
    if (known) {
        if (is_dir) return;
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        if (ec) {
            // Gone since the event: its removal is an event of its own.
            logger::logger().error("File doesn't exists anymore file/folder: " + path, &log_params);
            return;
        }
        if (known->size && *known->size == static_cast<std::int64_t>(size) &&
            known->hash == utils::get_file_hash(path)) {
            return;  // the copy the service holds already
        }
    }
    if (backup) {
        local_store::set_backup_event(EventEnum::evt_create, is_dir, path, std::nullopt);
    } else {
        local_store::set_nms_events(EventEnum::evt_create, is_dir, path, std::nullopt);
    }
    info(std::string("Created ") + what_of(is_dir) + ": " + path);
}

// The client's own moves not reported yet.  Bounded: notes the watcher
// never reports (a move undone before its pass) are dropped in bulk, and
// their echo, if it ever comes, is judged like any move.
constexpr std::size_t kMaxOwnMoves = 4096;
std::mutex own_moves_mutex;
std::set<std::pair<std::string, std::string>> own_moves;
std::set<std::string> own_removals;
std::map<std::string, std::string> unseen_items;  // path -> object key
// Their device and number, as they were noted.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> unseen_identity;

// The device and number of what stands at `path` (not followed if a link).
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_unseen_placement(const std::string& path) {
    const auto id = identity_of(path);
    if (!id) return false;
    std::lock_guard lock(own_moves_mutex);
    const auto it = unseen_identity.find(path);
    return it != unseen_identity.end() && it->second == *id && unseen_items.count(path) > 0;
}

}  // namespace

void note_own_removal(const std::string& path) {
    std::lock_guard lock(own_moves_mutex);
    if (own_removals.size() >= kMaxOwnMoves) own_removals.clear();
    own_removals.insert(path);
    // Its number is free for any new file to take.
    unseen_identity.erase(path);
}

bool take_own_removal(const std::string& path) {
    std::lock_guard lock(own_moves_mutex);
    return own_removals.erase(path) > 0;
}

namespace {
bool own_removal_noted(const std::string& path) {
    std::lock_guard lock(own_moves_mutex);
    return own_removals.count(path) > 0;
}
}  // namespace

void note_own_move(const std::string& from, const std::string& to) {
    std::lock_guard lock(own_moves_mutex);
    if (own_moves.size() >= kMaxOwnMoves) own_moves.clear();
    own_moves.emplace(from, to);
}

bool take_own_move(const std::string& from, const std::string& to) {
    std::lock_guard lock(own_moves_mutex);
    return own_moves.erase({from, to}) > 0;
}

std::optional<std::string> take_own_move_from(const std::string& from) {
    std::lock_guard lock(own_moves_mutex);
    const auto it = own_moves.lower_bound({from, std::string()});
    if (it == own_moves.end() || it->first != from) return std::nullopt;
    std::string to = it->second;
    own_moves.erase(it);
    return to;
}

std::vector<std::pair<std::string, std::string>> take_own_moves_below(const std::string& folder) {
    const std::string below = folder + "/";
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(own_moves_mutex);
    for (auto it = own_moves.lower_bound({below, std::string()});
         it != own_moves.end() && it->first.compare(0, below.size(), below) == 0;) {
        out.push_back(*it);
        it = own_moves.erase(it);
    }
    return out;
}

void note_unseen_item(const std::string& path, const std::string& object_key) {
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    std::lock_guard lock(own_moves_mutex);
    if (unseen_items.size() >= kMaxOwnMoves) return;
    unseen_items[path] = object_key;
    if (known) {
        unseen_identity[path] = {static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
    }
}

namespace {
// The entry of `from` and those below it go to the same places under `to`,
// over whatever was noted there.
template <class Map>
void move_keys(Map& m, const std::string& from, const std::string& to) {
    std::vector<typename Map::node_type> moved;
    if (auto node = m.extract(from)) moved.push_back(std::move(node));
    const std::string below = from + '/';
    for (auto it = m.lower_bound(below);
         it != m.end() && it->first.compare(0, below.size(), below) == 0;) {
        moved.push_back(m.extract(it++));
    }
    for (auto& node : moved) {
        node.key() = to + node.key().substr(from.size());
        m.erase(node.key());
        m.insert(std::move(node));
    }
}
}  // namespace

void move_unseen_items(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::lock_guard lock(own_moves_mutex);
    if (unseen_items.empty()) return;
    move_keys(unseen_items, from, to);
    move_keys(unseen_identity, from, to);
}

std::map<std::string, std::string> take_unseen_items() {
    std::lock_guard lock(own_moves_mutex);
    return std::exchange(unseen_items, {});
}

void keep_unseen_items(const std::map<std::string, std::string>& items) {
    std::lock_guard lock(own_moves_mutex);
    for (const auto& [path, key] : items) {
        if (unseen_items.size() >= kMaxOwnMoves) break;
        unseen_items.emplace(path, key);
    }
    std::erase_if(unseen_identity, [](const auto& e) { return !unseen_items.count(e.first); });
}

std::optional<std::string> unseen_item_now_at(const std::string& path) {
    const auto found = identity_of(path);
    if (!found) return std::nullopt;
    const auto id = *found;
    std::lock_guard lock(own_moves_mutex);
    for (const auto& [noted, identity] : unseen_identity) {
        if (identity != id || noted == path || !unseen_items.count(noted)) continue;
        struct stat there {};
        if (::lstat(noted.c_str(), &there) == 0) continue;  // still at its place
        return noted;
    }
    return std::nullopt;
}

std::set<std::string> unseen_items_found_at(const std::vector<std::string>& paths) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> gone;
    {
        std::lock_guard lock(own_moves_mutex);
        for (const auto& [noted, identity] : unseen_identity) {
            struct stat there {};
            if (::lstat(noted.c_str(), &there) != 0) gone.emplace(identity, noted);
        }
    }
    std::set<std::string> found;
    if (gone.empty()) return found;
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const auto it = gone.find(
            {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        if (it != gone.end() && it->second != path) found.insert(it->second);
    }
    return found;
}

std::optional<std::string> unseen_item_key(const std::string& path) {
    std::lock_guard lock(own_moves_mutex);
    const auto it = unseen_items.find(path);
    if (it == unseen_items.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> unseen_item_at_or_above(const std::string& path) {
    std::lock_guard lock(own_moves_mutex);
    if (unseen_items.empty()) return std::nullopt;
    for (std::filesystem::path at = path; !at.empty() && at != at.root_path();
         at = at.parent_path()) {
        if (unseen_items.count(at.string())) return at.string();
    }
    return std::nullopt;
}

namespace {
std::atomic<std::chrono::steady_clock::rep> caught_up_ticks{0};
std::atomic<std::chrono::steady_clock::rep> gone_again_ticks{0};
}  // namespace

void note_reported_item_gone() {
    gone_again_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool reported_item_gone_since_caught_up() {
    return caught_up_ticks.load() <= gone_again_ticks.load() && gone_again_ticks.load() != 0;
}

std::chrono::steady_clock::time_point caught_up_through() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(caught_up_ticks.load()));
}

void note_caught_up(std::chrono::steady_clock::time_point through) {
    const auto ticks = through.time_since_epoch().count();
    auto seen = caught_up_ticks.load();
    while (seen < ticks && !caught_up_ticks.compare_exchange_weak(seen, ticks)) {
    }
}

void forget_own_moves() {
    std::lock_guard lock(own_moves_mutex);
    own_moves.clear();
    own_removals.clear();
    unseen_items.clear();
    unseen_identity.clear();
}

bool is_client_temporary(const std::string& path) {
    // A same-content copy's name starts with a dot: a path with no name so
    // made needs no look at its last component (its normal form is costly,
    // and a start with no kept record asks this of every file).
    const bool dotted_name = path.starts_with('.') || path.find("/.") != std::string::npos ||
                             path.find("\\.") != std::string::npos;
    if (dotted_name && local_store::is_same_content_copy(utils::last_component(path))) return true;
    auto downloads = initialize::config_text("downloadPath");
    return downloads && !downloads->empty() && utils::is_same_or_below(path, *downloads);
}

void OrvaCloudEventHandler::on_created(const FileSystemEvent& event) {
    polling::EventHandler::on_created(event);
    const bool is_dir = event.is_directory;
    const std::string& src = event.src_path;
    if (is_client_temporary(src)) return;
    if (!passes_ignore_rules(src, Op::create)) return;
    if (in_sync_root(src)) {
        if (!sync_root_in_place()) return;
        queue_creation(src, is_dir, false);
        return;
    }
    info("Backup create events added: " + src);
    queue_creation(src, is_dir, true);
}

void OrvaCloudEventHandler::on_modified(const FileSystemEvent& event) {
    polling::EventHandler::on_modified(event);
    if (event.is_directory) return;
    const std::string& src = event.src_path;
    if (is_client_temporary(src)) return;
    if (!passes_ignore_rules(src, Op::modify)) return;
    if (in_sync_root(src)) {
        if (!sync_root_in_place()) return;
        local_store::set_nms_events(EventEnum::evt_modify, false, src, std::nullopt);
        return;
    }
    local_store::set_backup_event(EventEnum::evt_modify, false, src, std::nullopt);
}

void OrvaCloudEventHandler::on_moved(const FileSystemEvent& event) {
    polling::EventHandler::on_moved(event);
    const bool is_dir = event.is_directory;
    const std::string& src = event.src_path;
    const std::string& dest = event.dest_path;
    const bool src_temp = is_client_temporary(src);
    const bool dest_temp = is_client_temporary(dest);
    if (src_temp && dest_temp) return;
    if (src_temp) {
        // One of the client's temporary files put into place: a new item.
        on_created(FileSystemEvent{EventKind::created, dest, {}, is_dir});
        return;
    }
    if (dest_temp) {
        on_deleted(FileSystemEvent{EventKind::deleted, src, {}, is_dir});
        return;
    }
    // The echo of the client's own move is no change here, unless a change
    // of the file is still queued at its old place: that change follows
    // the file through the queued move.
    const auto nothing_queued_at = [](const std::string& path) {
        return local_store::if_event_exists_in_nms(path) == common::Presence::no &&
               local_store::if_event_exists_in_upload(path) == common::Presence::no &&
               local_store::if_event_exists_in_parked(path) == common::Presence::no;
    };
    if (!is_dir && take_own_move(src, dest) && nothing_queued_at(src)) {
        info("Moved file: from " + src + " to " + dest + " by this client, following the service");
        return;
    }
    try {
        if (!platform::is_darwin()) {
            if (platform::is_hidden(dest)) {
                info("Ignoring moved for hidden file/folder: " + dest);
                return;
            }
        } else if (platform::is_darwin() && is_temporary_name(src)) {
            // An application's temporary file saved under its kept name.
            if (!ends_with_ignored(dest)) {
                if (in_sync_root(dest)) {
                    if (sync_root_in_place()) {
                        local_store::set_nms_events(EventEnum::evt_create, is_dir, dest,
                                                    std::nullopt);
                        info(std::string("Created ") + what_of(is_dir) + ": " + dest);
                    }
                } else {
                    info("Backup create events for: " + dest);
                    local_store::set_backup_event(EventEnum::evt_create, is_dir, dest,
                                                  std::nullopt);
                }
            } else {
                info("Ignoring move event from " + src + " to " + dest);
            }
            return;
        }
    } catch (const std::exception&) {
        logger::logger().exception("File doesn't exists anymore file/folder: " + dest, &log_params);
        return;
    }
    // The client took the file off at the old place itself (an item the
    // service moved where the disk refuses it, the version before a
    // download): the file found elsewhere under its number is another one
    // that took the freed number (a download, most often), no move of the
    // user's.  Taken as one, it would carry the service's item, brought
    // back to the old place since, over the file standing there.
    if (!is_dir && in_sync_root(src) && in_sync_root(dest)) {
        const std::string known_src = carried_by_folder_moves(src, true);
        if (take_own_removal(src) || (known_src != src && take_own_removal(known_src))) {
            info("Moved file: from " + src + " to " + dest + " is no move: this client removed " +
                 src + " itself; " + dest + " is a new file");
            on_created(FileSystemEvent{EventKind::created, dest, {}, false});
            return;
        }
    }
    // A file the client moved on from here in its records only (following
    // the service while the user had already moved it away, before the
    // watcher saw that): the user's move is of the item recorded where the
    // client noted it, which nothing stands at.  Taken as the move of the
    // item at its old place, it would find no record there and go up as a
    // new file, while the service's item stayed too.
    std::string from = src;
    bool followed = false;
    if (!is_dir && in_sync_root(src) && in_sync_root(dest)) {
        std::error_code ec;
        // A move names its source after this report's folder moves; a
        // note, the place the client knew before them.
        std::string noted = src;
        std::optional<std::string> to = take_own_move_from(noted);
        if (!to) {
            noted = carried_by_folder_moves(src, true);
            to = take_own_move_from(noted);
        }
        while (to) {
            const std::string now = carried_by_folder_moves(*to);
            // Where the client put it, with a folder above it that this
            // same report moves, at the old place or at the new one (the
            // client's rename of that folder too, or the user's, which goes
            // up as the folder's move): the echo of the client's own move,
            // as above.  Taken as the user's, it would find the record
            // there holding a newer version of the service's that never
            // came down (its download given up, the service's content
            // changing on, or the service removing it), and send the older
            // content up over it.
            if (now == dest && !followed && nothing_queued_at(src) && nothing_queued_at(noted)) {
                info("Moved file: from " + src + " to " + dest +
                     " by this client, following the service (with the folder above it)");
                return;
            }
            // Not where the client took it off itself (the version before
            // a download): the number it freed may have gone to any new
            // file, and this "move" is no move of that file.
            if (*to == dest || now == dest || !in_sync_root(now)) {
                note_own_move(noted, *to);
                break;
            }
            if (fs::exists(fs::symlink_status(now, ec)) || own_removal_noted(*to)) {
                note_own_move(noted, *to);
                if (followed) break;
                // A file stands where the client moved it (or the client
                // removed it there, the version before a download): the file
                // here took the freed number, as a conflict copy the client
                // made may.  Taken as a move, it would carry the service's
                // item off to this place and over it.
                info("Moved file: from " + src + " to " + dest + " is no move: this client moved " +
                     src + " to " + now + "; " + dest + " is a new file");
                on_created(FileSystemEvent{EventKind::created, dest, {}, false});
                return;
            }
            // The file at the new place is the one recorded there, or the
            // very one the client placed there while the watcher had not
            // looked (a newer version may be on its way down, or the client
            // moved it there since): it took the number the client freed
            // when it replaced the version of the file it had moved, or
            // that the user freed removing it.  No file moved; the moved
            // file is gone, and its removal follows the notes to where its
            // record is.
            if (!followed && (is_unseen_placement(dest) ||
                              holds_its_record(dest, carried_by_folder_moves(dest, true)))) {
                note_own_move(noted, *to);
                info("Moved file: from " + src + " to " + dest + " is the removal of " + src +
                     "; " + dest + " is the file recorded there");
                on_deleted(FileSystemEvent{EventKind::deleted, src, {}, false});
                return;
            }
            info("Moved file: from " + src + " to " + dest + " is the move of " + now +
                 ", where this client had moved it in its records");
            from = now;
            followed = true;
            noted = *to;
            to = take_own_move_from(noted);
        }
    }
    if (followed) {
        if (sync_root_in_place())
            local_store::set_nms_events(EventEnum::evt_moved, false, from, dest);
        return;
    }
    if (!is_dir && in_sync_root(src) && in_sync_root(dest) &&
        is_removal_not_move(src, carried_by_folder_moves(src, true), dest,
                            carried_by_folder_moves(dest, true))) {
        // A file stands at the old place again: that one replaced the
        // file whose number the new one took (as a download replaces the
        // version before).  Nothing was removed or moved; what now stands
        // at the old place is reported as made there, and judged by its
        // record.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(src, ec))) {
            info("Moved file: from " + src + " to " + dest + " is no move: " + dest +
                 " is the file recorded there, and a file stands at " + src + " again");
            return;
        }
        info("Moved file: from " + src + " to " + dest + " is the removal of " + src + "; " + dest +
             " is the file recorded there");
        on_deleted(FileSystemEvent{EventKind::deleted, src, {}, false});
        return;
    }
    if (in_sync_root(src)) {
        if (sync_root_in_place()) {
            // Read before the move is queued: the record is still at the old
            // place then.
            const bool older =
                !is_dir && in_sync_root(dest) &&
                moved_file_is_not_its_record(src, carried_by_folder_moves(src, true), dest);
            local_store::set_nms_events(EventEnum::evt_moved, is_dir, src, dest);
            if (older) {
                info("Moved file: from " + src + " to " + dest +
                     " holds another version than its record; it goes up after the move");
                local_store::set_nms_events(EventEnum::evt_modify, false, dest, std::nullopt);
            }
        }
    } else {
        info("Backup move events added: " + src);
        local_store::set_backup_event(EventEnum::evt_moved, is_dir, src, dest);
    }
    info(std::string("Moved ") + what_of(event.is_directory) + ": from " + src + " to " + dest);
}

std::string OrvaCloudEventHandler::carried_by_folder_moves(std::string path, bool back) const {
    const auto carry = [&path](const std::string& from, const std::string& to) {
        if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
            path[from.size()] == '/')
            path = to + path.substr(from.size());
    };
    if (back) {
        for (auto it = dirs_moved_.rbegin(); it != dirs_moved_.rend(); ++it)
            carry(it->second, it->first);
    } else {
        for (const auto& [from, to] : dirs_moved_) carry(from, to);
    }
    return path;
}

void OrvaCloudEventHandler::on_deleted(const FileSystemEvent& event) {
    polling::EventHandler::on_deleted(event);
    const bool is_dir = event.is_directory;
    const std::string& src = event.src_path;
    if (is_client_temporary(src)) return;
    if (!in_sync_root(src)) return;  // deletions in backup folders are not queued
    auto root = user_folder();
    // Deletions are dropped before the watcher goes, so once it is gone
    // nothing of the lost root is left in the queue.
    auto lose_root = [] {
        set_user_folder_corrupted(true);
        local_store::clear_delete_events();
        stop_orvacloud_watcher();
    };
    if (is_dir && root && src == *root) {
        if (exists(*root)) return;
        info("Deleted directory: " + src);
        lose_root();
        return;
    }
    if (!root || !exists(*root)) {
        lose_root();
        return;
    }
    if (is_user_folder_corrupted()) return;
    // The echo of the client's own removal (of a version before its
    // download, or of an item the service moved where the disk refuses
    // it) is no deletion here.  The client removes only what the service
    // has, unchanged: a change still queued there (most often the echo of
    // the download that placed the file) loses nothing by it, while the
    // deletion would trash the service's item once it was back.
    if (take_own_removal(src)) {
        info(std::string("Deleted ") + what_of(is_dir) + ": " + src + " by this client");
        return;
    }
    // A file the client moved on from here (following the service), gone
    // from where it put it too: the user deleted it there before the
    // watcher saw it.  Its removal is reported where the client put it,
    // which is where its record is.
    std::string gone = src;
    if (is_dir) {
        // Files the client moved out of the folder, gone from where it put
        // them too: deleted there (or here, with the folder) before the
        // watcher saw them, as for one file below.
        std::error_code ec;
        for (const auto& [from, to] : take_own_moves_below(src)) {
            note_own_move(from, to);
            if (fs::exists(fs::symlink_status(to, ec)) || !in_sync_root(to) ||
                to.compare(0, src.size() + 1, src + "/") == 0)
                continue;
            on_deleted(FileSystemEvent{EventKind::deleted, from, {}, false});
        }
    } else {
        std::error_code ec;
        while (const auto to = take_own_move_from(gone)) {
            // Where it is now: a folder above it that this same report
            // moves (reported after this deletion, which names places
            // before those moves) took it along.
            const std::string now = carried_by_folder_moves(*to);
            // Standing where the client put it: this is the echo of the
            // client's own move, seen as a removal here and a new file
            // there (the file had a new number, a download's, since the
            // watcher's last look).  No removal goes up: queued, it would
            // take the file itself should the service move it back here
            // before the removal's turn.  The note is used up, so a later
            // removal here (of a file made here since) goes up.
            if (fs::exists(fs::symlink_status(now, ec))) {
                info("Deleted file: " + gone + ", which this client moved to " + *to +
                     ", where it stands");
                return;
            }
            // Only the file gone, its folder still there: a folder above it
            // removed here takes it along, and says so itself.
            if (!in_sync_root(now) ||
                !fs::is_directory(fs::symlink_status(fs::path(now).parent_path(), ec))) {
                note_own_move(gone, *to);  // its echo may still come
                break;
            }
            // Taken off there by the client itself (the version before a
            // download still to come): no deletion here.
            if (take_own_removal(*to)) {
                info("Deleted file: " + gone + ", which this client moved to " + *to +
                     " and took off there itself");
                return;
            }
            // Never placed there (its download still to come, or given up
            // after failed tries): nothing of it was deleted here.
            const fs::path at(*to);
            if (local_store::if_download_not_placed_at(
                    at.parent_path().string(), at.filename().string()) != common::Presence::no) {
                info("Deleted file: " + gone + ", which this client moved to " + *to +
                     ", where its download is still to come");
                return;
            }
            info("Deleted file: " + gone + ", which this client had moved to " + *to +
                 ": the file is gone from there too");
            gone = *to;
        }
    }
    local_store::set_nms_events(EventEnum::evt_delete, is_dir, gone, std::nullopt);
    local_store::state().cached_deleted_events.insert(gone);
}

}  // namespace orvacloud::watcher
