// Deleted items to the service's trash, and moves and renames.
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "base/database.h"
#include "base/logger.h"
#include "change_event_handler/change_event_handler.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_changes.h"
#include "orvacloud_services/nms_listing.h"
#include "platform/fs_scan.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::change_event_handler::detail {

namespace {

// Whether the service holds nothing active in the folder `key` (files and
// folders listed); false when the listing fails.
bool service_folder_empty(const std::string& user_id, const std::string& key) {
    for (const char* type : {"F", "W"}) {
        auto url = nms::listing_url("nmsSelectiveSyncAPI",
                                    {{"objectKey", key}, {"type", type}, {"limit", "5000"}});
        for (int page = 0; page < 100; ++page) {
            if (!url) return false;
            auto [code, body] = nms::orvacloud_initial_sync(user_id, *url);
            if (code != ReturnCode::success) return false;
            for (const auto& o : body.value("objects", Json::array())) {
                if (o.is_object() && text_of(o, "parentObjectKey") == key &&
                    text_of(o, "status") == "A") {
                    return false;
                }
            }
            const Json next = body.value("nextLink", Json());
            if (!next.is_string()) break;
            url = nms::next_page_url(next.get<std::string>());
        }
    }
    return true;
}

// After an item left the folder `folder` (moved away or trashed) while the
// folder itself is gone from disk.  A folder renamed here that the watcher
// saw only as a new folder and moves of what it held leaves the old one on
// the service, and the next delta run would make it again here: the
// emptied old folder goes to the trash too, and so does each folder above
// it that is gone and emptied the same way.  Only when nothing is left in
// it, here or on the service, and no queued change concerns it or a folder
// above it: a folder above renamed here carries it along to its new place.
void remove_emptied_folders(const Run& run, const Pass& p, std::string folder) {
    auto& log = logger::logger();
    auto db = database::DesktopDB::get_instance();
    watcher::SeenFolders seen(run.user_id);
    while (below(folder, run.user_folder)) {
        std::error_code ec;
        if (std::filesystem::symlink_status(folder, ec).type() !=
            std::filesystem::file_type::not_found) {
            return;
        }
        // Gone from here with a folder above it, whose move is still
        // queued: it moved, and is no emptied folder.
        if (local_store::place_after_queued_moves(0, folder)) return;
        // Gone, or gone with a folder above it, where the watcher still
        // holds it: that folder was moved or renamed since the watcher's
        // last look (or removed), and the watcher's next report tells
        // which.  Taken for emptied, a folder the user merely renamed
        // would go to the trash with whatever the other device has just
        // put in it.
        for (std::string above = folder; below(above, run.user_folder);
             above = utils::local_dirname(above)) {
            if (std::filesystem::symlink_status(above, ec).type() ==
                    std::filesystem::file_type::not_found &&
                seen.holds(above)) {
                return;
            }
        }
        const Json record = folder_record(folder);
        if (record.empty()) return;
        const std::string key = text_of(record, "objectKey");
        if (db->select_query(
                  "SELECT count(*) FROM object_metadata WHERE parent_key=? AND status='A'", {key})
                .at(0)
                .at(0)
                .as_int() > 0) {
            return;
        }
        const auto below = static_cast<std::int64_t>(folder.size() + 1);
        if (db->select_query(
                  "SELECT count(*) FROM nms_events WHERE nms_id<>? AND (src_path=? OR "
                  "substr(src_path, 1, ?)=? OR dest_path=? OR substr(dest_path, 1, ?)=? OR "
                  "substr(?, 1, length(src_path) + 1)=src_path || '/')",
                  {p.nms_id, folder, below, folder + "/", folder, below, folder + "/", folder})
                .at(0)
                .at(0)
                .as_int() > 0) {
            return;
        }
        if (!service_folder_empty(run.user_id, key)) return;
        Json updated = record;
        updated["status"] = "T";
        auto [status, response] = nms::orvacloud_metadata_operation(run.user_id, "TRASH", updated);
        if (status != ReturnCode::success) {
            log.error(
                folder + " is emptied and gone here, but the service did not take its removal",
                &log_params);
            return;
        }
        local_store::update_object_status("TRASH", updated);
        local_store::delete_download_object_recursively("FR", key);
        log.info(folder + " is emptied and gone here; removed from the service too", &log_params);
        folder = utils::local_dirname(folder);
    }
}

// The edits waiting for the upload worker of the file `path`, or of the
// files below the folder `path`: queued, or parked by the worker while the
// file was gone from its old place and its move not reported yet
// (`parked` holds those rows' keys), or handed back from there to the
// change queue while the move waited (`requeued`: edits queued for files
// no longer at the old place).
struct WaitingEdits {
    std::vector<std::string> paths;
    std::vector<std::int64_t> parked;
    std::vector<std::int64_t> requeued;
};
WaitingEdits waiting_edits(const std::string& path, bool is_dir) {
    // (The prefix's length as SQLite counts it, in characters.)
    const std::string where = is_dir ? "substr(src_path, 1, length(?))=?" : "src_path=?";
    const database::Params params =
        is_dir ? database::Params{path + "/", path + "/"} : database::Params{path};
    auto db = database::DesktopDB::get_instance();
    WaitingEdits out;
    for (const auto& row :
         db->select_query("SELECT DISTINCT src_path FROM upload_events WHERE " + where, params)) {
        if (!row.at(0).is_null()) out.paths.push_back(row.at(0).as_text());
    }
    for (const auto& row : db->select_query(
             "SELECT nms_id, src_path FROM nms_ignored_events WHERE path='upload' AND is_dir=0 "
             "AND " +
                 where,
             params)) {
        if (row.at(1).is_null()) continue;
        out.parked.push_back(row.at(0).as_int());
        out.paths.push_back(row.at(1).as_text());
    }
    for (const auto& row : db->select_query(
             "SELECT nms_id, src_path FROM nms_events WHERE event_id=? AND is_dir=0 AND " + where,
             is_dir ? database::Params{static_cast<std::int64_t>(EventEnum::evt_modify), path + "/",
                                       path + "/"}
                    : database::Params{static_cast<std::int64_t>(EventEnum::evt_modify), path})) {
        if (row.at(1).is_null() || exists(row.at(1).as_text())) continue;
        out.requeued.push_back(row.at(0).as_int());
        out.paths.push_back(row.at(1).as_text());
    }
    return out;
}

}  // namespace

Flow trash_branch(const Run& run, Pass& p) {
    auto& log = logger::logger();
    if (!exists(run.user_folder)) {
        log.info(fill("Deleted {}: {} => Root folder deleted/renamed", {"directory", p.src_path}),
                 &log_params);
        watcher::set_user_folder_corrupted(true);
        watcher::stop_orvacloud_watcher();
        drop(p);
        return Flow::end_run;
    }
    pause_for(1.5);
    // A creation queued at the same place takes the item up again, unless
    // an item of the other kind took the place (a folder where the file
    // was): then the old one goes first, freeing its name on the service.
    // Nothing there now: the creation finds nothing to take up (a stale
    // upload handed back, say), and the removal goes ahead.  So too with a
    // link in its place, which nothing takes up.
    std::error_code ec;
    const auto now = std::filesystem::symlink_status(p.src_path, ec);
    const bool stands_now =
        std::filesystem::is_regular_file(now) || std::filesystem::is_directory(now);
    const bool other_kind_now = stands_now && std::filesystem::is_directory(now) != p.is_dir;
    if (stands_now && !other_kind_now && create_queued(p.src_path)) return drop(p);
    const Json object_detail = record_at(p.is_dir, p.src_folder(), p.src_name());
    if (object_detail.empty()) {
        if (arrives_by_queued_move(p)) return requeue(p);
        log.info(p.prefix() + " ignore delete event, already deleted or moved", &log_params);
        return p.is_dir ? drop(p) : drop_removal_of_new_file(p);
    }
    // The file stands there again, holding what its record holds (brought
    // back by a download, or put back alike): the service has it as it is
    // here, and trashing it would take it from both sides.
    if (!p.is_dir && std::filesystem::is_regular_file(now) &&
        stands_as_recorded(run, p.src_path, object_detail)) {
        log.info(p.prefix() + " the file stands there again as recorded; nothing to delete",
                 &log_params);
        // Put back after the watcher's last look (moved back, say), it is
        // not where the watcher saw it last: should the user take it away
        // before its next look, that removal would never be reported.
        if (!watcher::SeenFolders(run.user_id).holds_file(p.src_path)) {
            const std::string key = text_of(object_detail, "objectKey");
            if (!key.empty()) watcher::note_unseen_item(p.src_path, key);
        }
        return drop(p);
    }
    // A file gone from its place in a folder whose move is queued behind
    // (renamed before the watcher looked), standing at its place after that
    // move as its record holds: the watcher took the number it had there
    // for another file's (a download that replaced it was given a freed
    // number), and reported it removed.  The folder's move takes it along.
    if (!p.is_dir && !std::filesystem::exists(now)) {
        if (const auto place = local_store::place_after_queued_moves(p.nms_id, p.src_path);
            place && *place != p.src_path && stands_as_recorded(run, *place, object_detail)) {
            log.info(p.prefix() + " the file stands as recorded at " + *place +
                         ", where the queued move of its folder takes it; nothing to delete",
                     &log_params);
            return drop(p);
        }
    }
    Json updated = object_detail;
    updated["status"] = "T";
    auto [status, response] = nms::orvacloud_metadata_operation(run.user_id, "TRASH", updated);
    if (status != ReturnCode::success && service_unavailable(response))
        return keep_for_next_run(p, "The removal");
    if (status != ReturnCode::success) return requeue(p);

    local_store::update_object_status("TRASH", updated);
    local_store::delete_download_object_recursively(text_of(object_detail, "objectType"),
                                                    text_of(object_detail, "objectKey"));
    const std::string glyph = p.is_dir ? "folder" : text_of(object_detail, "mimeType");
    const std::string prefix = p.is_dir ? "Deleted folder from [b][color=#2D65CC][ref=<str>]"
                                        : "Deleted file from [b][color=#2D65CC][ref=<str>]";
    // The caches drop the trashed item (and a folder's whole subtree), from
    // the rows just changed rather than a read of the whole tree.
    add_activity_row(run, p, p.src_name(), p.src_name(), p.src_folder(), glyph, prefix,
                     [] { local_store::refresh_object_metadata_cache(); });
    remove_emptied_folders(run, p, p.src_folder());
    return drop(p);
}

namespace {

// The service refused the new name: the item is renamed on disk to the
// safe name, in place and never over another item.  The watcher reports
// that rename; its source is then read as the place the service knows.
Flow repair_name(const Pass& p) {
    auto& log = logger::logger();
    const std::string refused = p.dest_name();
    const std::string safe = repaired_name(refused);
    if (safe == refused) {
        log.error(p.prefix4() +
                      " the service refuses the new name and it has no safer form; "
                      "parked",
                  &log_params);
        return park(p, p.dest_folder());
    }
    drop(p);
    pause_for(1);
    const std::string target = free_path(p.dest_folder(), safe, p.is_dir);
    {
        std::lock_guard lock(state().mutex);
        state().rename_dict[p.dest()] = p.src_path;
    }
    if (!rename_in_place(p.dest(), target)) {
        std::lock_guard lock(state().mutex);
        state().rename_dict.erase(p.dest());
    }
    return Flow::next;
}

// The folder's name on the service from a successful answer, when it is
// one safe path element; else the local name.
std::string service_folder_name(const Json& body, const Pass& p) {
    const std::string local = p.dest_name();
    try {
        const Json& name = body.at("objects").at(0).at("object").at("objectName");
        if (!name.is_string()) return local;
        const std::string s = name.get<std::string>();
        if (utils::is_safe_component(s)) return s;
        logger::logger().error(p.prefix4() + " the service names the folder " + s +
                                   ", which cannot be a folder name here; the local name stays",
                               &log_params);
    } catch (const Json::exception&) {
    }
    return local;
}

// An item that left its old place for a folder the service never had and
// that is gone here too: renamed or removed before its creation went up,
// or a new file given the number of a file deleted here (which the watcher
// takes for that file's move).  Wherever the item is now, the creation of
// what holds it takes it up as new, so its old place goes from the
// service as a deletion would; else it would stay there for good.  An item
// that a newer version still waiting to come down is in (the file, or a
// file in the folder) stays where the service has it.
Flow moved_into_a_gone_folder(const Run& run, Pass& p, const Json& object_detail) {
    auto& log = logger::logger();
    std::error_code ec;
    const bool at_old_place = std::filesystem::symlink_status(p.src_path, ec).type() !=
                              std::filesystem::file_type::not_found;
    const std::string key = text_of(object_detail, "objectKey");
    const bool waiting = p.is_dir ? download_waiting_below(key) : download_waiting(key);
    if (at_old_place || waiting) {
        log.info(p.prefix4() + " ignore move event, the destination folder is gone", &log_params);
        return drop(p);
    }
    log.info(fill("{} the destination folder is gone; the {} goes from its old place",
                  {p.prefix4(), p.is_dir ? "folder" : "file"}),
             &log_params);
    p.event_id = static_cast<std::int64_t>(EventEnum::evt_delete);
    p.dest_path.reset();
    return trash_branch(run, p);
}

// A change the watcher reported from inside a folder before that folder's
// move, and which waited behind the move (a file's move waiting for the
// folder it goes to): its item's record went with the folder, so the
// change now starts at the folder's new place.  Only while nothing stands
// at the old place, and only for items recorded there: a change from a
// folder made at the old name since is that folder's own.
void carry_changes_from_old_place(const Pass& p, const std::string& new_path) {
    std::error_code ec;
    if (std::filesystem::symlink_status(p.src_path, ec).type() !=
        std::filesystem::file_type::not_found) {
        return;
    }
    auto db = database::DesktopDB::get_instance();
    const std::string old_prefix = p.src_path + "/";
    const auto rows = db->select_query(
        "SELECT nms_id, is_dir, src_path, dest_path FROM nms_events WHERE nms_id<>? AND "
        "event_id IN (?, ?) AND substr(src_path, 1, length(?))=?",
        {p.nms_id, static_cast<std::int64_t>(EventEnum::evt_delete),
         static_cast<std::int64_t>(EventEnum::evt_moved), old_prefix, old_prefix});
    for (const auto& row : rows) {
        const auto src = row.at(2).opt_text();
        if (!src || !below(*src, p.src_path)) continue;
        const std::string now = new_path + src->substr(p.src_path.size());
        if (record_at(row.at(1).opt_int().value_or(0) != 0, utils::local_dirname(now),
                      utils::local_basename(now))
                .empty()) {
            continue;
        }
        std::optional<std::string> dest = row.at(3).opt_text();
        if (dest && below(*dest, p.src_path)) dest = new_path + dest->substr(p.src_path.size());
        db->update_query("UPDATE nms_events SET src_path=?, dest_path=? WHERE nms_id=?",
                         {now, database::Value(dest), row.at(0)});
        logger::logger().info(
            p.prefix4() + " the queued change of " + *src + " follows the folder to " + now,
            &log_params);
    }
}

// Whether the file at `old_place` (the move's source, or where moves queued
// behind it took that place) is the one the watcher holds where it was
// moved to.
// Its device and number when it is.
std::optional<platform::EntryStat> moved_back_here(const Run& run, const Pass& p,
                                                   const std::string& old_place) {
    const auto held = watcher::SeenFolders(run.user_id).file_stat(p.dest());
    if (!held) return std::nullopt;
    try {
        const auto now = platform::stat_entry(old_place);
        if (now && !now->is_dir && now->dev == held->dev && now->ino == held->ino) return held;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool is_regular_file_at(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// Whether the old place of the move is gone with a folder above it that
// the watcher still holds at that place.
bool old_folder_moved_unseen(const Run& run, const Pass& p) {
    watcher::SeenFolders seen(run.user_id);
    std::error_code ec;
    for (std::string above = p.src_folder(); below(above, run.user_folder);
         above = utils::local_dirname(above)) {
        if (std::filesystem::symlink_status(above, ec).type() !=
            std::filesystem::file_type::not_found)
            return false;
        if (seen.holds(above)) return true;
    }
    return false;
}

}  // namespace

Flow move_branch(const Run& run, Pass& p) {
    auto& log = logger::logger();
    const bool same_folder = p.src_folder() == p.dest_folder();
    const bool same_name = p.src_name() == p.dest_name();
    if (same_folder && same_name) {
        log.info(p.prefix4() + " ignore move event, invalid path", &log_params);
        return drop(p);
    }
    // A move that also renames (a move into another folder under a new
    // name, as a "Save as" elsewhere makes) goes up as one operation: the
    // service takes the new folder and the new name together.
    const bool rename = same_folder;
    const Json object_detail = record_at(p.is_dir, p.src_folder(), p.src_name());
    if (object_detail.empty()) {
        if (arrives_by_queued_move(p)) return requeue(p);
        return direct_upload(run, p);
    }
    // Edits of the file, or of files in the folder, still wait for their
    // upload at the old place.
    const WaitingEdits waiting = waiting_edits(p.src_path, p.is_dir);
    // A file is at the old place again: what moved was another file that
    // stood there (one this client moved aside for the service's file of
    // the same name, a newer version of the service's brought down there
    // after the file left, or an editor's backup of the file it saves).
    // The recorded item stays where it is; what moved goes up as a new
    // file.  The old place may have moved on since, with a folder above it
    // whose move is queued behind this one: the file there is looked at.
    // (Only a folder's move: a later report of the file's own move, the
    // same move reported again, took the moved file itself.)
    // Sent before without an answer, the move may stand on the service
    // already: a file at the old place (the user's own moved back since,
    // say) does not tell that the recorded item is still there.  The move
    // is sent again as it was, and what the user did since follows it as
    // the watcher reported it.
    const bool answer_lost =
        local_store::unanswered_move(text_of(object_detail, "objectKey")).has_value();
    std::string old_place = p.src_path;
    if (!p.is_dir && !answer_lost && !is_regular_file_at(old_place)) {
        if (const auto folder = local_store::place_after_queued_moves(p.nms_id, p.src_folder());
            folder && is_regular_file_at(utils::join_path(*folder, p.src_name()))) {
            old_place = utils::join_path(*folder, p.src_name());
        }
    }
    if (!p.is_dir && !answer_lost && is_regular_file_at(old_place)) {
        // Nothing stands where it went, and the watcher holds there the
        // very file (its device and number) that stands at the old place:
        // the file was moved back.  Where the moved file went from there
        // comes with the watcher's next report, which starts at that place:
        // it is taken as the recorded file's.  Another file at the old place
        // (a download that replaced the one whose number a new file took)
        // leaves the report to be judged as any other.
        std::error_code ec;
        std::optional<platform::EntryStat> held;
        if (std::filesystem::symlink_status(p.dest(), ec).type() ==
                std::filesystem::file_type::not_found &&
            (held = moved_back_here(run, p, old_place))) {
            log.info(p.prefix4() + " the file is back at its old place; the watcher's next " +
                         "report of " + p.dest() + " is taken as that file's",
                     &log_params);
            note_moved_back(p.dest(), text_of(object_detail, "objectKey"), held->dev, held->ino);
            // An edit the watcher reported at the place it had moved to
            // finds nothing there now: the edit is the file's at its old
            // place, and is looked at there.
            if (local_store::set_nms_events(EventEnum::evt_modify, false, old_place,
                                            std::nullopt) != ReturnCode::success)
                return requeue(p);
            return drop(p);
        }
        log.info(
            p.prefix4() + " a file stands at the old place again; the moved file goes up as new",
            &log_params);
        // The record stays with the file at the old place.  With nothing
        // where the move went, that file may be the user's own moved back
        // after a save gave it a new number: the watcher has not seen it
        // there, and should the user take it away again before its next
        // look, that removal would never be reported.
        if (std::filesystem::symlink_status(p.dest(), ec).type() ==
                std::filesystem::file_type::not_found &&
            !watcher::SeenFolders(run.user_id).holds_file(old_place)) {
            const std::string key = text_of(object_detail, "objectKey");
            if (!key.empty()) watcher::note_unseen_item(old_place, key);
        }
        return direct_upload(run, p);
    }
    // The old place is gone with a folder above it that the watcher still
    // holds: that folder was moved or renamed (or removed) since the
    // watcher's last look, and whether a file stands at the old place now
    // comes with its next report.  While the moved file does not hold what
    // its record holds (the record may be of a newer version brought down
    // to the old place after the file left it), the move waits for that
    // report: sent now, it would take the service's newer version to where
    // the user put the older one.  It waits at the head of the queue: sent
    // to the tail, what was queued after it (an edit of the moved file)
    // would go first, and up as a new file.
    if (!p.is_dir && old_folder_moved_unseen(run, p) &&
        !stands_as_recorded(run, p.dest(), object_detail)) {
        log.info(p.prefix4() + " the folder of the old place changed since the watcher's last " +
                     "look; the queue waits for its report",
                 &log_params);
        return Flow::end_run;
    }
    const Json parent_detail = folder_record(p.dest_folder());
    if (parent_detail.empty()) {
        // The destination folder's own creation is still to come: wait for
        // it, unless it is gone.
        if (folder_stands(run, p.dest_folder())) return requeue(p);
        return moved_into_a_gone_folder(run, p, object_detail);
    }

    Json updated = object_detail;
    updated["objectName"] = p.dest_name();
    updated["status"] = "A";
    updated["parentKey"] = parent_detail["objectKey"];
    updated["path"] = p.dest_folder();
    auto [status, response] = nms::orvacloud_metadata_operation(run.user_id, "MOVE", updated);
    if (const std::string key = text_of(object_detail, "objectKey"); !response) {
        local_store::note_unanswered_move(key, text_of(parent_detail, "objectKey"), p.dest_name());
    } else {
        local_store::forget_unanswered_move(key);
    }
    if (status != ReturnCode::success && service_unavailable(response))
        return keep_for_next_run(p, rename ? "The rename" : "The move");
    const Json body = response->json();
    const Json& unprocessed = body.at("unprocessed");
    if (!unprocessed.is_array()) throw std::runtime_error("the answer's unprocessed is no list");
    if (!unprocessed.empty()) {
        const Json code = unprocessed[0].value("object", Json::object()).value("errorCode", Json());
        if (code.is_string() && !code.get<std::string>().empty()) return repair_name(p);
    }
    if (status != ReturnCode::success) return requeue(p);

    // The name the item has now, on disk and in the store.
    std::string name = p.dest_name();
    if (p.is_dir) {
        const std::string server_name = service_folder_name(body, p);
        if (server_name != name) {
            const std::string renamed = utils::join_path(p.dest_folder(), server_name);
            // Behind a link put in the place of a folder on its way, it is
            // none of the user's: only its records take the name.
            if (!folder_stands(run, p.dest_folder()) || !exists(p.dest()) ||
                rename_in_place(p.dest(), renamed))
                name = server_name;
        }
    }
    const std::string key = text_of(object_detail, "objectKey");
    const std::string new_path = utils::join_path(p.dest_folder(), name);
    if (rename) {
        if (p.is_dir) {
            local_store::rename_path_recursively("A", name, key, p.src_path, new_path);
        } else {
            local_store::rename_path_recursively("A", name, key, p.src_folder(), p.dest_folder());
        }
    } else {
        // A new name (the user's, or the one the service gave the folder):
        // the rows follow the name on disk, in the same transaction.
        database::DesktopDB::get_instance()->transaction([&](database::DesktopDB&) {
            const bool moved = local_store::update_path_recursively(
                                   "A", key, text_of(parent_detail, "objectKey"), p.src_folder(),
                                   p.dest_folder()) == ReturnCode::success;
            const bool renamed =
                name == p.src_name() ||
                local_store::rename_path_recursively(
                    "A", name, key, utils::join_path(p.dest_folder(), p.src_name()), new_path) ==
                    ReturnCode::success;
            if (!moved || !renamed) {
                throw std::runtime_error("the records of the move of " + p.src_path +
                                         " could not be written");
            }
        });
    }
    if (p.is_dir) carry_changes_from_old_place(p, new_path);
    // Items in it the watcher has not seen are noted where they are now.
    watcher::move_unseen_items(p.src_path, new_path);
    const std::string icon_name = p.is_dir ? name : p.src_name();
    const std::string glyph = p.is_dir ? "folder" : text_of(object_detail, "mimeType");
    const std::string what = std::string(p.is_dir ? "Folder " : "File ") +
                             (rename ? "Renamed" : "Moved") + " [b][color=#2D65CC][ref=<str>]";
    add_activity_row(run, p, name, icon_name, p.dest_folder(), glyph, what);
    if (!same_folder) remove_emptied_folders(run, p, p.src_folder());
    // What was made in the folder before its move and whose creation found
    // it gone from its old place goes up from the new one.
    if (p.is_dir) {
        const auto creates = unrecorded_below(run, new_path, key);
        if (!creates.empty()) {
            log.info(fill("{} {} items made in the folder before its move go up from {}",
                          {p.prefix4(), std::to_string(creates.size()), new_path}),
                     &log_params);
            for (const auto& e : creates) {
                if (local_store::set_nms_events(e.event_id, e.is_dir, e.src_path, e.dest_path) !=
                    ReturnCode::success) {
                    throw StoreFailure("the creation of " + e.src_path + " could not be queued");
                }
            }
        }
    }
    // The waiting edits are looked at again at their new places (the rows
    // of the old places find no file there and are dropped by the upload
    // worker).
    if (!waiting.paths.empty()) {
        database::DesktopDB::get_instance()->transaction([&](database::DesktopDB& db) {
            std::set<std::string> queued;
            for (const auto& old_path : waiting.paths) {
                // Moved on since, by moves queued behind this one: the edit
                // waits at the place those moves take it to.
                std::string now = new_path + old_path.substr(p.src_path.size());
                now = local_store::place_after_queued_moves(p.nms_id, now).value_or(now);
                if (!queued.insert(now).second) continue;
                if (local_store::set_nms_events(EventEnum::evt_modify, false, now, std::nullopt) !=
                    ReturnCode::success) {
                    throw StoreFailure("the edit of " + now + " could not be queued");
                }
            }
            for (const auto id : waiting.parked)
                db.delete_query("DELETE FROM nms_ignored_events WHERE nms_id=?", {id});
            for (const auto id : waiting.requeued)
                db.delete_query("DELETE FROM nms_events WHERE nms_id=?", {id});
            if (local_store::delete_nms_event(p.nms_id) != ReturnCode::success)
                throw StoreFailure("the queue row could not be deleted");
        });
        return Flow::next;
    }
    return drop(p);
}

}  // namespace orvacloud::change_event_handler::detail
