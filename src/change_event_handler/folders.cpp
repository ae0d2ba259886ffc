// New folders of the sync folder: created on the service and recorded; a
// known folder outside the selection taken back into sync; a name the
// service refuses repaired in place.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/database.h"
#include "base/logger.h"
#include "change_event_handler/change_event_handler.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_changes.h"
#include "orvacloud_services/nms_listing.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::change_event_handler::detail {

namespace {

// The service refused the folder's name: the folder is renamed in its own
// parent to the safe name (the first free "name (n)" when that is taken)
// and created under it.  It never leaves the sync folder.
Flow repair_folder_name(const Run& run, const Pass& p) {
    auto& log = logger::logger();
    const std::string name = p.src_name();
    const std::string safe = repaired_name(name);
    if (safe == name) {
        // Nothing to repair: the refusal is not about these characters.
        log.error(p.prefix() +
                      " the service refuses the folder name and it has no safer form; "
                      "parked",
                  &log_params);
        return park(p, p.src_folder());
    }
    const std::string target = free_path(p.src_folder(), safe, true);
    if (!rename_in_place(p.src_path, target)) return drop(p);
    log.info(fill("{} folder renamed to {} as the service refuses its name", {p.prefix(), target}),
             &log_params);
    // The watcher reports the rename as a move of a folder the service does
    // not know: the folder and its content are queued as new here.
    return queue_then_drop(p, tree_creates(run.user_folder, target));
}

// The active folder `name` directly in the service folder `parent_key`,
// from the listing of the parent's folders; an empty object when the
// service has none.  Throws when the listing fails.
Json service_folder(const std::string& user_id, const std::string& parent_key,
                    const std::string& name) {
    auto url = nms::listing_url("nmsSelectiveSyncAPI",
                                {{"objectKey", parent_key}, {"type", "W"}, {"limit", "5000"}});
    if (!url) throw std::runtime_error("the folder listing address is not configured");
    while (true) {
        auto [code, page] = nms::orvacloud_initial_sync(user_id, *url);
        if (code != ReturnCode::success) throw std::runtime_error("the folder listing failed");
        for (const auto& o : page["objects"]) {
            if (o.is_object() && text_of(o, "parentObjectKey") == parent_key &&
                text_of(o, "objectName") == name && text_of(o, "objectType") == "FR" &&
                text_of(o, "status") == "A") {
                return o;
            }
        }
        const Json next = page.value("nextLink", Json());
        if (!next.is_string()) return Json::object();
        url = nms::next_page_url(next.get<std::string>());
        if (!url) throw std::runtime_error("the folder listing's next link leaves the service");
    }
}

// Whether a change queued behind `p` moves or removes the item at its path.
bool leaves_queued(const Pass& p) {
    return !database::DesktopDB::get_instance()
                ->select_query(
                    "SELECT 1 FROM nms_events WHERE nms_id<>? AND src_path=? AND event_id IN "
                    "(?, ?) LIMIT 1",
                    {p.nms_id, p.src_path, static_cast<std::int64_t>(EventEnum::evt_moved),
                     static_cast<std::int64_t>(EventEnum::evt_delete)})
                .empty();
}

// Looks at the service's listing, asked because a creation of this
// client's met no answer, that fail while the service still answers
// otherwise: the change stays first for the next run, up to
// kMostFailedLooks runs in a row.  Counted as failed runs, it would be
// parked after a few, and the user's later removal or move of the folder
// would find nothing recorded to take from the service.  Past the bound a
// failed look counts as any other failure.
constexpr int kMostFailedLooks = 10;
std::mutex g_failed_looks_mutex;
std::map<std::int64_t, int> g_failed_looks;  // by queue row

bool may_wait_after_failed_look(const Pass& p, const std::exception& e) {
    {
        std::lock_guard lock(g_failed_looks_mutex);
        if (++g_failed_looks[p.nms_id] > kMostFailedLooks) {
            g_failed_looks.erase(p.nms_id);
            return false;
        }
    }
    logger::logger().info(
        p.prefix() + " whether the service made the folder is unknown: " + e.what(), &log_params);
    return true;
}

void forget_failed_looks(const Pass& p) {
    std::lock_guard lock(g_failed_looks_mutex);
    g_failed_looks.erase(p.nms_id);
}

// The service already has an item of the folder's name: a folder there is
// the same folder (created by an earlier run that stopped before recording
// it, or by another device), so it is recorded and its content goes on.
// Without such a folder the refusal is logged and the row dropped.
Flow adopt_existing_folder(const Run& run, const Pass& p, const std::string& parent_key) {
    auto& log = logger::logger();
    Json existing;
    try {
        existing = service_folder(run.user_id, parent_key, p.src_name());
    } catch (const std::exception& e) {
        // The name is most likely taken by this very folder, made by an
        // earlier creation that met no answer.
        if (!local_store::unanswered_folder(p.src_path) || !may_wait_after_failed_look(p, e)) throw;
        return keep_for_next_run(p, "The look for the folder");
    }
    forget_failed_looks(p);
    if (existing.empty() && leaves_queued(p)) {
        // What holds the name (a file replaced here by this folder) is
        // still to be moved or removed by a change queued behind: the
        // folder waits for it.
        log.info(p.prefix() +
                     " the folder's name is taken by an item whose move or removal is "
                     "queued; the folder waits for it",
                 &log_params);
        return requeue(p);
    }
    if (existing.empty()) {
        log.error(p.prefix() +
                      " the service refuses the folder's name as taken, and has no "
                      "folder of that name; dropped",
                  &log_params);
        return drop(p);
    }
    log.info(p.prefix() + " the service already has this folder; recorded it", &log_params);
    local_store::store_object_record(run.is_selective_sync, p.is_dir, p.src_folder(), std::nullopt,
                                     existing);
    local_store::forget_unanswered_folder(p.src_path);
    return drop(p);
}

// The recorded folder that the new folder `p.src_path` is, renamed or moved
// here, when the watcher saw that as a new folder and moves of what it
// holds: a queued move carries an item from a place below the old folder
// to the same place below the new one, the old folder is gone from disk,
// and every item recorded directly in it stands under its name in the new
// one.  nullopt when the new folder is no such rename.
std::optional<std::string> renamed_from(const Run& run, const Pass& p) {
    const std::string& to = p.src_path;
    const auto moves = database::DesktopDB::get_instance()->select_query(
        "SELECT src_path, dest_path FROM nms_events WHERE event_id=? AND nms_id<>? AND "
        "substr(dest_path, 1, ?)=? ORDER BY nms_id",
        {static_cast<std::int64_t>(EventEnum::evt_moved), p.nms_id,
         static_cast<std::int64_t>(to.size() + 1), to + "/"});
    std::set<std::string> tried;
    for (const auto& row : moves) {
        const auto src = row.at(0).opt_text();
        const auto dest = row.at(1).opt_text();
        if (!src || !dest || !below(*dest, to)) continue;
        const std::string rel = dest->substr(to.size());  // "/..." below the new folder
        if (src->size() <= rel.size() || src->compare(src->size() - rel.size(), rel.size(), rel))
            continue;
        const std::string from = src->substr(0, src->size() - rel.size());
        if (from == to || from == run.user_folder || !below(from, run.user_folder) ||
            below(to, from) || !tried.insert(from).second) {
            continue;
        }
        std::error_code ec;
        if (std::filesystem::symlink_status(from, ec).type() !=
            std::filesystem::file_type::not_found)
            continue;  // still there (or unknown): the moves are moves of single items
        const Json old_folder = folder_record(from);
        if (old_folder.empty()) continue;
        const auto children = database::DesktopDB::get_instance()->select_query(
            "SELECT object_name, object_type FROM object_metadata WHERE parent_key=? AND "
            "status='A'",
            {text_of(old_folder, "objectKey")});
        bool all_there = true;
        for (const auto& child : children) {
            const auto name = child.at(0).opt_text();
            const auto status =
                std::filesystem::symlink_status(utils::join_path(to, name.value_or("")), ec);
            const bool is_dir = child.at(1).opt_text() == std::optional<std::string>("FR");
            if (!name || !std::filesystem::exists(status) ||
                std::filesystem::is_directory(status) != is_dir) {
                all_there = false;
                break;
            }
        }
        if (all_there) return from;
    }
    return std::nullopt;
}

std::string refusal_code(const http_calls::HttpResponse& response) {
    const Json body = response.json();
    if (!body.is_object()) throw std::runtime_error("the refusal is not a JSON object");
    return text_of(body, "code");
}

}  // namespace

// A folder gone before its creation went up, whose creation was sent
// before and met no answer: the service may have made it.  When it has,
// the folder is recorded, and the changes queued behind (its removal, its
// move) take it from the service as they would any recorded folder; else
// it would stay there, and come down again.
UnansweredCreation recorded_unanswered_creation(const Run& run, const Pass& p) {
    if (!local_store::unanswered_folder(p.src_path)) return UnansweredCreation::not_made;
    const Json parent = folder_record(p.src_folder());
    if (parent.empty()) return UnansweredCreation::not_made;
    const std::string parent_key = text_of(parent, "objectKey");
    Json existing;
    try {
        existing = service_folder(run.user_id, parent_key, p.src_name());
    } catch (const std::exception& e) {
        if (!may_wait_after_failed_look(p, e)) throw;
        return UnansweredCreation::unknown;
    }
    forget_failed_looks(p);
    local_store::forget_unanswered_folder(p.src_path);
    if (existing.empty()) return UnansweredCreation::not_made;
    logger::logger().info(p.prefix() +
                              " is gone, but its creation went up though no answer came; "
                              "recorded, for the changes queued behind it",
                          &log_params);
    local_store::store_object_record(run.is_selective_sync, p.is_dir, p.src_folder(), std::nullopt,
                                     existing);
    return UnansweredCreation::recorded;
}

// The recorded folder that a move queued beside `p` brings to `path` (the
// move of the folder itself, or of one above it, or of both in turn), if any.
std::optional<std::string> recorded_folder_moved_to(const Pass& p, const std::string& path) {
    for (const auto& from : local_store::places_before_queued_moves(p.nms_id, path)) {
        if (!folder_record(from).empty()) return from;
    }
    return std::nullopt;
}

Flow folder_branch(const Run& run, Pass& p) {
    auto& log = logger::logger();
    if (p.src_path == run.user_folder) {
        log.info(p.prefix() + " ignore create event for user folder", &log_params);
        return drop(p);
    }
    const std::string parent = p.src_folder();
    const std::string name = p.src_name();
    const Json object_details = record_at(p.is_dir, parent, name);
    if (!object_details.empty()) {
        if (!selected(object_details)) {
            local_store::update_sync_flag_recursively(text_of(object_details, "objectKey"), 1);
            watcher::dispatch_events_4_folder(p.src_path);
            local_store::select_objects_for_download(true);
        }
        return drop(p);
    }
    // The folder it was made in is gone: deleted, or renamed or moved with
    // a folder above it before the watcher reported that.  Only this row
    // goes: the other changes queued below that folder (removals and moves
    // of items the service has, edits waiting for their upload) still
    // hold, and each finds its own way (the move, once reported, takes the
    // folder made here up from its new place).
    // Moved away (and maybe back) since the watcher's look, which still
    // holds it there: should it come back before the next look, that look
    // reports nothing, and the folder would never go up.  The creation
    // waits among the parked events until then, as a new file's does; once
    // the watcher no longer holds it there, it goes.
    const auto waits_for_next_look = [&] {
        std::error_code ec;
        if (fs::symlink_status(p.src_path, ec).type() != fs::file_type::not_found ||
            !watcher::SeenFolders(run.user_id).holds(p.src_path)) {
            return false;
        }
        log.info(p.prefix() +
                     " is gone from where the watcher saw it; its creation waits for the "
                     "watcher's next look",
                 &log_params);
        return true;
    };
    if (!folder_stands(run, parent)) return waits_for_next_look() ? park(p, "upload") : drop(p);
    // The folder itself is gone: renamed, moved or removed before its
    // creation went up.  Its move, queued or reported at the watcher's next
    // look, takes it up from where it is now; made here, it would stand on
    // the service at a place the user has left.
    // A link in its place (or on its way) is no folder of the user's.
    if (!folder_stands(run, p.src_path)) {
        watcher::note_reported_item_gone();
        if (waits_for_next_look()) return park(p, "upload");
        log.info(p.prefix() + " the folder is gone before its creation went up", &log_params);
        return drop(p);
    }
    // The recorded folder this new one is, renamed or moved here: one the
    // client made and the user renamed or moved before the watcher saw it
    // (the same device and number; what is still to come down in it
    // follows it), or one the watcher saw as a new folder and moves of
    // what it holds.  It goes up as one move.
    auto from = watcher::unseen_item_now_at(p.src_path);
    if (from && folder_record(*from).empty()) from.reset();
    if (!from) from = renamed_from(run, p);
    if (from) {
        log.info(fill("{} the folder is {} renamed or moved: it goes up as one move",
                      {p.prefix(), *from}),
                 &log_params);
        p.event_id = static_cast<std::int64_t>(EventEnum::evt_moved);
        p.dest_path = p.src_path;
        p.src_path = *from;
        return move_branch(run, p);
    }
    // A recorded folder that a queued move brings to this very place (the
    // folder moved or renamed there before the watcher looked, and taken
    // up here as the content of a folder made new): the folder waits for
    // that move, which makes its record.  Made here as new, it would stand
    // twice on the service, and the move would find its name taken.
    if (const auto moved = recorded_folder_moved_to(p, p.src_path)) {
        log.info(
            fill("{} waits for the queued move of {} that brings it there", {p.prefix(), *moved}),
            &log_params);
        return requeue(p);
    }
    log.info("Create folder in progress", &log_params);
    const Json parent_folder_detail = folder_record(parent);
    if (parent_folder_detail.empty()) {
        if (create_queued(parent)) return requeue(p);
        // The folder it was made in is a recorded folder that a queued
        // move brings there (moved before the watcher looked): the folder
        // waits for that move.  Made here as new, that folder would stand
        // twice on the service, and the move would then rename one of them
        // at each pass.
        if (const auto from = recorded_folder_moved_to(p, parent)) {
            log.info(fill("{} waits for the queued move of {} that brings its folder",
                          {p.prefix(), *from}),
                     &log_params);
            return requeue(p);
        }
        if (folder_stands(run, parent)) {
            return queue_then_drop(p, {{p.event_id, p.is_dir, parent, p.dest_path},
                                       {p.event_id, p.is_dir, p.src_path, p.dest_path}});
        }
        return drop(p);
    }

    const std::string parent_key = text_of(parent_folder_detail, "objectKey");
    auto [status, response] = nms::orvacloud_create_folder(run.user_id, name, parent_key, "DRIVE");
    Json made = Json::object();
    if (status == ReturnCode::success) {
        made = response->json();
    } else if (service_unavailable(response)) {
        // The service may have made it all the same: asked at once, before
        // a listing brings it as another device's folder (made here again,
        // where the user may have renamed or removed it since).
        try {
            made = service_folder(run.user_id, parent_key, name);
        } catch (const std::exception& e) {
            log.info(p.prefix() + " whether the service made the folder is unknown: " + e.what(),
                     &log_params);
        }
        if (made.empty()) {
            local_store::note_unanswered_folder(p.src_path);
            return keep_for_next_run(p, "The folder's creation");
        }
        log.info(p.prefix() + " the service made the folder, though no answer came", &log_params);
    }
    if (made.empty()) {
        if (response && response->status_code == 400) {
            const std::string code = refusal_code(*response);
            if (code == "NMSOM0064") return adopt_existing_folder(run, p, parent_key);
            if (code == "VEKVF0001") return repair_folder_name(run, p);
        }
        return requeue(p);
    }
    local_store::store_object_record(run.is_selective_sync, p.is_dir, parent, std::nullopt, made);
    local_store::forget_unanswered_folder(p.src_path);
    // Made on the service from a place the watcher has not seen it at (found
    // in a folder whose move went up): should the user take it away before
    // the watcher's next look, its removal is the sync engine's to queue,
    // and no end-of-run pass makes it again.
    if (!watcher::SeenFolders(run.user_id).holds(p.src_path)) {
        const std::string key = text_of(made, "objectKey");
        if (!key.empty()) watcher::note_unseen_item(p.src_path, key);
    }
    add_activity_row(run, p, name, name, parent, "folder",
                     "Folder Created [b][color=#2D65CC][ref=<str>]");
    return drop(p);
}

}  // namespace orvacloud::change_event_handler::detail
