// Helpers of the change processor: lookups, queue hand-overs, the folder
// walk, the tray activity row and the disk helpers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "utils/files.h"
#include "utils/open_below.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::change_event_handler::detail {

namespace fs = std::filesystem;
using database::DesktopDB;

// ---- the pass ----

std::string Pass::src_folder() const { return utils::local_dirname(src_path); }
std::string Pass::src_name() const { return utils::local_basename(src_path); }
const std::string& Pass::dest() const {
    if (!dest_path) throw std::runtime_error("the moved event has no destination path");
    return *dest_path;
}
std::string Pass::dest_folder() const { return utils::local_dirname(dest()); }
std::string Pass::dest_name() const { return utils::local_basename(dest()); }
std::string Pass::prefix() const {
    return fill("{}::{}::{}", {std::to_string(nms_id), std::to_string(event_id), src_path});
}
std::string Pass::prefix4() const {
    return fill("{}::{}::{}::{}", {std::to_string(nms_id), std::to_string(event_id), src_path,
                                   dest_path.value_or("None")});
}

// ---- lookups ----

Json record_at(bool is_dir, const std::string& folder, const std::string& name) {
    auto r = local_store::fetch_object_metadata(is_dir, folder, name);
    if (!r)
        throw StoreFailure("the record of " + utils::join_path(folder, name) + " cannot be read");
    return *r;
}

bool below(const std::string& path, const std::string& folder) {
    return path != folder && utils::is_same_or_below(path, folder);
}

Json folder_record(const std::string& folder_path) {
    return record_at(true, utils::local_dirname(folder_path), utils::local_basename(folder_path));
}

bool is_deleted(bool is_dir, const std::string& folder, const std::string& name) {
    auto r = local_store::is_deleted_object(is_dir, folder, name);
    if (!r)
        throw StoreFailure("the trash state of " + utils::join_path(folder, name) +
                           " cannot be read");
    return *r;
}

namespace {
bool presence(Presence p, const std::string& what) {
    if (p == Presence::unknown) throw StoreFailure("the queue cannot tell " + what);
    return p == Presence::yes;
}
}  // namespace

bool create_queued(const std::string& src_path) {
    return presence(local_store::if_create_event_exists_in_nms(src_path),
                    "whether a creation of " + src_path + " is queued");
}

bool upload_queued(const std::string& src_path) {
    return presence(local_store::if_event_exists_in_upload(src_path),
                    "whether an upload of " + src_path + " is queued");
}

bool download_waiting(const std::string& object_key) {
    return presence(local_store::if_download_waiting(object_key),
                    "whether a download of " + object_key + " waits");
}

bool download_given_up(const std::string& object_key) {
    return presence(local_store::if_download_given_up(object_key),
                    "whether the download of " + object_key + " was given up");
}

bool download_waiting_below(const std::string& folder_key) {
    return presence(local_store::if_download_waiting_below(folder_key),
                    "whether a download waits in the folder " + folder_key);
}

bool arrives_by_queued_move(const Pass& p) {
    for (const auto& from : local_store::places_before_queued_moves(p.nms_id, p.src_path)) {
        if (!record_at(p.is_dir, utils::local_dirname(from), utils::local_basename(from)).empty())
            return true;
    }
    return false;
}

namespace {
constexpr std::size_t kMaxMovedBack = 4096;
struct MovedBack {
    std::string key;
    std::uint64_t dev = 0, ino = 0;  // of the file the watcher held there
    std::chrono::steady_clock::time_point noted;
};
std::mutex moved_back_mutex;
std::map<std::string, MovedBack> moved_back;
}  // namespace

void note_moved_back(const std::string& watcher_path, const std::string& object_key,
                     std::uint64_t dev, std::uint64_t ino) {
    std::lock_guard lock(moved_back_mutex);
    if (moved_back.size() >= kMaxMovedBack) moved_back.clear();
    moved_back[watcher_path] = MovedBack{object_key, dev, ino, std::chrono::steady_clock::now()};
}

std::optional<std::string> take_moved_back(const std::string& watcher_path) {
    std::lock_guard lock(moved_back_mutex);
    const auto it = moved_back.find(watcher_path);
    if (it == moved_back.end()) return std::nullopt;
    std::string key = std::move(it->second.key);
    moved_back.erase(it);
    return key;
}

void carry_moved_back_below(const std::string& from, const std::string& to) {
    std::lock_guard lock(moved_back_mutex);
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, MovedBack>> carried;
    for (auto it = moved_back.lower_bound(prefix);
         it != moved_back.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        carried.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = moved_back.erase(it);
    }
    for (auto& [path, key] : carried) moved_back[path] = std::move(key);
}

std::vector<std::string> take_moved_back_below(const std::string& folder) {
    std::lock_guard lock(moved_back_mutex);
    const std::string prefix = folder + "/";
    std::vector<std::string> keys;
    for (auto it = moved_back.lower_bound(prefix);
         it != moved_back.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        keys.push_back(std::move(it->second.key));
        it = moved_back.erase(it);
    }
    return keys;
}

}  // namespace orvacloud::change_event_handler::detail

namespace orvacloud::change_event_handler {

namespace {

// Where the recorded file of `note` stands recorded now, when the very file
// the note names (its device and number, as the watcher holds it at `place`
// and as it stands there) is back at `place` while nothing stands at the
// recorded place: the file was moved back there once more, and no report
// of the watcher is on the way.  A note whose file is recorded at `place`
// itself is spent (`spent`).  With `saved_since`, a file of another number
// at `place` counts too: saved through a temporary file on its way back
// there, the file has a new number, and the watcher, still holding the old
// one there, has not looked since (a report of a change there is at hand).
std::optional<std::string> moved_back_again(watcher::SeenFolders& seen, const std::string& place,
                                            const detail::MovedBack& note, bool& spent,
                                            bool saved_since = false) {
    spent = false;
    if (note.ino == 0) return std::nullopt;
    const auto held = seen.file_stat(place);
    if (!held || held->dev != note.dev || held->ino != note.ino) return std::nullopt;
    std::optional<platform::EntryStat> now;
    try {
        now = platform::stat_entry(place);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!now || now->is_dir || now->dev != note.dev) return std::nullopt;
    if (now->ino != note.ino && !saved_since) return std::nullopt;
    const auto record = local_store::cached_db_object(note.key);
    if (!record || !*record || (*record)->status != "A" || !(*record)->path ||
        !(*record)->objectName)
        return std::nullopt;
    const std::string at = utils::join_path(*(*record)->path, *(*record)->objectName);
    if (at == place) {
        spent = true;
        return std::nullopt;
    }
    std::error_code ec;
    if (std::filesystem::symlink_status(at, ec).type() != std::filesystem::file_type::not_found)
        return std::nullopt;
    // Taken off there by the client for a newer version still to come down:
    // a file of another number at `place` may be any new one of the user's.
    if (now->ino != note.ino &&
        local_store::if_download_not_placed_at(*(*record)->path, *(*record)->objectName) !=
            common::Presence::no)
        return std::nullopt;
    return at;
}

void spend_moved_back(const std::string& place, const detail::MovedBack& note) {
    std::lock_guard lock(detail::moved_back_mutex);
    const auto it = detail::moved_back.find(place);
    if (it != detail::moved_back.end() && it->second.noted == note.noted)
        detail::moved_back.erase(it);
}

}  // namespace

void queue_moves_back_unreported(const std::string& user_id) {
    using namespace detail;
    std::vector<std::pair<std::string, MovedBack>> due;
    {
        const auto caught_up = watcher::caught_up_through();
        std::lock_guard lock(moved_back_mutex);
        for (const auto& [path, note] : moved_back) {
            if (note.noted < caught_up && note.ino != 0) due.emplace_back(path, note);
        }
    }
    if (due.empty()) return;
    watcher::SeenFolders seen(user_id);
    const auto queued = local_store::get_removals_and_moves();
    const auto arriving = local_store::get_created_or_moved_to_paths();
    std::set<std::string> named(arriving.begin(), arriving.end());
    named.insert(queued.removed.begin(), queued.removed.end());
    named.insert(queued.moved.begin(), queued.moved.end());
    for (const auto& [place, note] : due) {
        // Still held there by the watcher and standing there, the very
        // file, with nothing of either place queued: no report of it is on
        // the way.
        bool spent = false;
        const auto at = moved_back_again(seen, place, note, spent);
        if (spent) spend_moved_back(place, note);
        if (!at || named.count(*at) || named.count(place)) continue;
        logger::logger().info("The file " + *at + " was moved back to " + place +
                                  " before the watcher's next look; its move is queued",
                              &log_params);
        if (local_store::set_nms_events(EventEnum::evt_moved, false, *at, place) ==
            ReturnCode::success)
            spend_moved_back(place, note);
    }
}

namespace detail {

std::optional<std::string> take_moved_back_again(const std::string& user_id,
                                                 const std::string& place) {
    MovedBack note;
    {
        std::lock_guard lock(moved_back_mutex);
        const auto it = moved_back.find(place);
        if (it == moved_back.end()) return std::nullopt;
        note = it->second;
    }
    watcher::SeenFolders seen(user_id);
    bool spent = false;
    const auto at = moved_back_again(seen, place, note, spent, true);
    if (spent || at) spend_moved_back(place, note);
    return at;
}

}  // namespace detail

}  // namespace orvacloud::change_event_handler

namespace orvacloud::change_event_handler::detail {

bool selected(const Json& record) {
    return !record.empty() && record.contains("is_sync_enable") && truthy(record["is_sync_enable"]);
}

std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// ---- the head row ----

namespace {

void expect(ReturnCode code, const char* what) {
    if (code != ReturnCode::success) throw StoreFailure(what);
}

// Runs `writes` and the deletion of the head row in one transaction.
Flow with_drop(const Pass& p, const std::function<void()>& writes) {
    DesktopDB::get_instance()->transaction([&](DesktopDB&) {
        writes();
        expect(local_store::delete_nms_event(p.nms_id), "the queue row could not be deleted");
    });
    return Flow::next;
}

}  // namespace

Flow drop(const Pass& p) {
    expect(local_store::delete_nms_event(p.nms_id), "the queue row could not be deleted");
    // A removal handled is no longer one a delta run must leave alone (a
    // change listed there at its place applies again).
    if (p.event_id == static_cast<std::int64_t>(EventEnum::evt_delete))
        local_store::state().cached_deleted_events.erase(p.src_path);
    return Flow::next;
}

Flow requeue(const Pass& p) {
    p.requeued = true;
    return with_drop(p, [&] {
        expect(local_store::set_nms_events(p.event_id, p.is_dir, p.src_path, p.dest_path),
               "the change could not be queued again");
    });
}

bool service_unavailable(const std::optional<http_calls::HttpResponse>& answer) {
    return !answer || answer->status_code >= 500;
}

Flow keep_for_next_run(const Pass& p, const std::string& what) {
    logger::logger().info(p.prefix() + " " + what +
                              " did not reach the service; the change stays first in the "
                              "queue for the next run",
                          &log_params);
    return Flow::end_run;
}

Flow park(const Pass& p, const std::string& key) {
    return with_drop(p, [&] {
        expect(
            local_store::set_nms_ignored_events(p.event_id, p.is_dir, key, p.src_path, p.dest_path),
            "the change could not be parked");
    });
}

Flow hand_to_upload(const Pass& p, std::int64_t event_id, bool is_dir, const std::string& src_path,
                    const std::optional<std::string>& dest_path) {
    return with_drop(p, [&] {
        expect(local_store::set_upload_event(event_id, is_dir, src_path, dest_path),
               "the upload could not be queued");
    });
}

namespace {
// The creation of a new file parked at `path` because the file was gone
// from where the watcher saw it waited for the watcher to report where it
// went.  Reported moved or removed, it goes: handed back to this queue
// later, it would send the file up again as a second one should the user
// move it back there (the watcher reports that as a new file anyway).
void forget_parked_creation(const std::string& path) {
    DesktopDB::get_instance()->delete_query(
        "DELETE FROM nms_ignored_events WHERE path='upload' AND is_dir=0 AND event_id=? AND "
        "src_path=?",
        {static_cast<std::int64_t>(EventEnum::evt_create), path});
}
}  // namespace

void carry_parked_creations_below(const std::string& from, const std::string& to) {
    const std::string prefix = from + "/";
    const auto db = DesktopDB::get_instance();
    db->transaction([&](DesktopDB& d) {
        // (The prefix's length as SQLite counts it, in characters.)
        d.update_query(
            "UPDATE OR IGNORE nms_ignored_events SET src_path=? || substr(src_path, length(?) + 1) "
            "WHERE path='upload' AND is_dir=0 AND event_id=? AND substr(src_path, 1, "
            "length(?))=?",
            {to + "/", prefix, static_cast<std::int64_t>(EventEnum::evt_create), prefix, prefix});
        // One already parked at the new place stands for both.
        d.delete_query(
            "DELETE FROM nms_ignored_events WHERE path='upload' AND is_dir=0 AND event_id=? AND "
            "substr(src_path, 1, length(?))=?",
            {static_cast<std::int64_t>(EventEnum::evt_create), prefix, prefix});
    });
}

Flow hand_moved_creation_to_upload(const Pass& p, const std::string& dest) {
    return with_drop(p, [&] {
        expect(local_store::set_upload_event(static_cast<std::int64_t>(EventEnum::evt_create),
                                             false, dest, std::nullopt),
               "the upload could not be queued");
        forget_parked_creation(p.src_path);
    });
}

Flow drop_removal_of_new_file(const Pass& p) {
    return with_drop(p, [&] { forget_parked_creation(p.src_path); });
}

Flow queue_then_drop(const Pass& p, const std::vector<NewEvent>& events) {
    return with_drop(p, [&] {
        for (const auto& e : events) {
            expect(local_store::set_nms_events(e.event_id, e.is_dir, e.src_path, e.dest_path),
                   "a change could not be queued");
        }
    });
}

namespace {

// Listed through the sync folder `root`: a folder swapped for a link on the
// way is not walked, and what lies behind it never goes up.
void walk(const fs::path& root, const fs::path& folder, const std::set<std::string>& moved_in,
          watcher::SeenFolders* seen, std::vector<NewEvent>& out) {
    const auto entries = utils::list_below(root, folder);
    if (!entries) return;
    out.push_back(
        {static_cast<std::int64_t>(EventEnum::evt_create), true, folder.string(), std::nullopt});
    std::vector<fs::path> folders;
    for (const auto& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.kind == utils::EntryBelow::Kind::folder) {
            if (moved_in.count(path.string())) continue;
            if (seen && !seen->holds(path.string())) continue;
            folders.push_back(path);
        } else if (entry.kind == utils::EntryBelow::Kind::file) {
            if (seen && !seen->holds_file(path.string())) continue;
            out.push_back({static_cast<std::int64_t>(EventEnum::evt_create), false, path.string(),
                           std::nullopt});
        }
    }
    for (const auto& sub : folders) walk(root, sub, moved_in, seen, out);
}

}  // namespace

std::vector<NewEvent> tree_creates(const std::string& user_folder, const std::string& folder_path,
                                   watcher::SeenFolders* seen) {
    std::vector<NewEvent> out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder_path, ec))) return out;
    // A folder below that a queued move brought here from a folder the
    // service has goes up with that move, which keeps its object and
    // content; created here as well, it would stand twice on the service.
    // (A file's move may be a new file given a removed file's number, so
    // files are walked as ever.)
    // The watcher names a move's source as the moves it reported before it
    // left the folders above (a folder moved out of a renamed one): its
    // record may still stand where those moves, queued ahead, took it from.
    std::set<std::string> moved_in;
    std::vector<std::pair<std::string, std::string>> moves;  // queue order
    for (const auto& row : DesktopDB::get_instance()->select_query(
             "SELECT src_path, dest_path FROM nms_events WHERE event_id=? AND is_dir=1 AND "
             "src_path IS NOT NULL AND dest_path IS NOT NULL ORDER BY nms_id",
             {static_cast<std::int64_t>(EventEnum::evt_moved)})) {
        const auto src = row.at(0).opt_text();
        const auto dest = row.at(1).opt_text();
        if (!src || !dest) continue;
        std::string before = *src;
        for (auto m = moves.rbegin(); m != moves.rend(); ++m) {
            const std::string& to = m->second;
            if (before.compare(0, to.size(), to) == 0 &&
                (before.size() == to.size() || before[to.size()] == '/' ||
                 before[to.size()] == '\\'))
                before = m->first + before.substr(to.size());
        }
        if (!folder_record(*src).empty() || (before != *src && !folder_record(before).empty()))
            moved_in.insert(*dest);
        moves.emplace_back(*src, *dest);
    }
    walk(user_folder, folder_path, moved_in, seen, out);
    return out;
}

namespace {

bool queued_for(const std::string& path) {
    for (const char* table : {"nms_events", "upload_events"}) {
        const auto rows = DesktopDB::get_instance()->select_query(
            std::string("SELECT 1 FROM ") + table + " WHERE src_path=?1 OR dest_path=?1 LIMIT 1",
            {path});
        if (!rows.empty()) return true;
    }
    return false;
}

}  // namespace

std::vector<NewEvent> unrecorded_below(const Run& run, const std::string& folder_path,
                                       const std::string& folder_key) {
    std::vector<NewEvent> out;
    watcher::SeenFolders seen(run.user_id);
    // Folder by folder: the names on disk against the recorded children.
    std::vector<std::pair<fs::path, std::string>> folders{{fs::path(folder_path), folder_key}};
    while (!folders.empty()) {
        auto [folder, key] = std::move(folders.back());
        folders.pop_back();
        std::map<std::string, std::pair<bool, std::string>> recorded;  // name: (folder, key)
        for (const auto& row : DesktopDB::get_instance()->select_query(
                 "SELECT object_name, object_type, object_key FROM object_metadata WHERE "
                 "parent_key=? AND status='A'",
                 {key})) {
            const auto name = row.at(0).opt_text();
            const auto child = row.at(2).opt_text();
            if (name && child) recorded[*name] = {row.at(1).opt_text() == "FR", *child};
        }
        // Listed through the sync folder: the folder, or one on its way,
        // swapped for a link since is not looked into.
        const auto entries = utils::list_below(run.user_folder, folder);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            const fs::path path = folder / entry.name;
            const bool is_folder = entry.kind == utils::EntryBelow::Kind::folder;
            const auto found = recorded.find(entry.name);
            // An item a queued change names (its creation, or a move that
            // brings it here) goes up with that change.  A folder's creation
            // makes the folder alone: what it holds is looked at as here.
            if (found == recorded.end() && queued_for(path.string())) {
                if (is_folder && seen.holds(path.string()) && create_queued(path.string())) {
                    folders.emplace_back(path, std::string());
                }
                continue;
            }
            // An item the watcher has not seen there yet was renamed or moved
            // here since its last look (a recorded one, whose move it reports
            // next) or made here since (its creation comes next).  Created
            // now, a recorded item would stand twice on the service.
            if (is_folder) {
                if (found != recorded.end() && found->second.first) {
                    folders.emplace_back(path, found->second.second);
                } else if (seen.holds(path.string())) {
                    // What it holds is looked at as here too: a folder moved
                    // into it since the watcher's last look is a recorded
                    // one whose move comes next.
                    auto below = tree_creates(run.user_folder, path.string(), &seen);
                    out.insert(out.end(), below.begin(), below.end());
                }
            } else if (entry.kind == utils::EntryBelow::Kind::file && found == recorded.end() &&
                       seen.holds_file(path.string())) {
                out.push_back({static_cast<std::int64_t>(EventEnum::evt_create), false,
                               path.string(), std::nullopt});
            }
        }
    }
    return out;
}

// ---- tray ----

void add_activity_row(const Run& run, const Pass& p, const std::string& name,
                      const std::string& icon_name, const std::string& folder,
                      const std::string& glyph_type, const std::string& status_prefix,
                      const std::function<void()>& extra) {
    try {
        std::unique_lock<std::mutex> lock;
        if (run.mutex != nullptr) lock = std::unique_lock(*run.mutex);
        std::string label = utils::last_component(folder);
        if (utils::char_length(label) > 15) label = utils::char_prefix(label, 15) + "...";
        auto [glyph, color] = utils::get_file_icon(icon_name, glyph_type);
        if (extra) extra();
        Json row = Json::object();
        row["object_key"] = p.nms_obj_key();
        row["file_icon"] = glyph;
        row["file_text"] = "[b]" + utils::escape_markup(name) + "[/b]";
        row["file_path"] = folder;
        row["status_opacity"] = 1;
        row["status_disabled"] = false;
        row["file_status"] = status_prefix + utils::escape_markup(label) + "[/ref][/color][/b]";
        row["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
        ui_bridge::prepend_activity_row(row, 50);
    } catch (...) {
        // The change is made; a row that could not be shown is not an error.
    }
}

// ---- disk ----

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool stands(const std::string& root, const std::string& path) {
    if (!exists(path)) return false;
    if (root.empty() || !utils::is_within(root, path)) return true;
    if (fs::path(path).lexically_normal() == fs::path(root).lexically_normal()) return true;
    return utils::is_folder_below(root, utils::local_dirname(path));
}

bool folder_stands(const Run& run, const std::string& path) {
    if (!run.user_folder.empty() && utils::is_within(run.user_folder, path))
        return utils::is_folder_below(run.user_folder, path);
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

std::string free_path(const std::string& folder, const std::string& name, bool is_dir) {
    std::string candidate = utils::join_path(folder, name);
    if (!exists(candidate)) return candidate;
    std::string stem = name, ext;
    if (!is_dir) {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) {
            stem = name.substr(0, dot);
            ext = name.substr(dot);
        }
    }
    for (int n = 1;; ++n) {
        candidate = utils::join_path(folder, stem + " (" + std::to_string(n) + ")" + ext);
        if (!exists(candidate)) return candidate;
    }
}

bool rename_in_place(const std::string& from, const std::string& to) {
    // Only within the sync folder's own folders: through a folder swapped
    // for a link, the rename would change what lies outside it.
    if (const auto root = watcher::user_folder();
        root && utils::is_within(*root, from) &&
        (!utils::is_folder_below(*root, fs::path(from).parent_path()) ||
         !utils::is_folder_below(*root, fs::path(to).parent_path()))) {
        logger::logger().error(
            fill("Could not rename {} to {}: a link stands on the way", {from, to}), &log_params);
        return false;
    }
    std::error_code ec;
    if (platform::rename_no_replace(from, to, ec)) return true;
    logger::logger().error(fill("Could not rename {} to {}: {}", {from, to, ec.message()}),
                           &log_params);
    return false;
}

std::string repaired_name(const std::string& name) {
    std::string safe = safe_name(name);
    return safe.empty() ? "_" : safe;
}

std::string user_folder_of(const std::string& user_id) {
    auto parent = local_store::get_root_folder_path(user_id);
    if (!parent) throw StoreFailure("the folder of the sync folder cannot be read");
    if (!*parent) throw std::runtime_error("no folder is set for the sync folder");
    return utils::join_path(**parent, local_store::sync_folder_name(user_id));
}

}  // namespace orvacloud::change_event_handler::detail
