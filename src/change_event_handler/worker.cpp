// The worker loop of the change processor: one head row per pass, the
// dispatch by kind, and what becomes of a row whose handling fails.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/database.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "shared_state/state.h"
#include "utils/alerts.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::change_event_handler {

namespace tray_ids = screen_ids::tray;

using detail::Flow;
using detail::Pass;
using detail::Run;

namespace {

std::mutex seams_mutex;
std::function<void(double)> sleep_override;
std::function<void(const std::string&)> finder_alert_override;

void default_finder_alert(const std::string& user_folder) { utils::show_finder_alert(user_folder); }

void show_finder_alert(const std::string& user_folder) {
    std::function<void(const std::string&)> alert;
    {
        std::lock_guard lock(seams_mutex);
        alert = finder_alert_override;
    }
    if (alert) {
        alert(user_folder);
    } else {
        default_finder_alert(user_folder);
    }
}

// Column of the users row read as truth.
Run start_run(const std::string& user_id, const std::string& first_name, std::mutex& mutex) {
    Run run;
    run.user_id = user_id;
    run.first_name = first_name;
    run.mutex = &mutex;
    run.user_folder = detail::user_folder_of(user_id);
    auto user_data = local_store::fetch_user_data(user_id);
    if (!user_data) throw detail::StoreFailure("the user row cannot be read");
    if (!*user_data) throw std::runtime_error("the signed-in user has no row");
    run.is_selective_sync = (*user_data)->is_selective_sync;
    run.sync_root_files = (*user_data)->sync_root_files;
    return run;
}

std::int64_t count_of(TableEnum table) {
    auto n = local_store::get_record_count(table);
    return n ? *n : 0;
}

void show_syncing() {
    const auto dwn = count_of(TableEnum::object_download);
    const auto upl = count_of(TableEnum::upload_events);
    auto ui = ui_bridge::bridge();
    ui->create_graphics(tray_ids::kScreen, tray_ids::app_status_header, "text", "Syncing ...");
    ui->create_graphics(tray_ids::kScreen, tray_ids::syncing_gif, "opacity", 1);
    if (dwn == 0 && upl == 0)
        ui->create_graphics(tray_ids::kScreen, tray_ids::app_status_msg, "text", "");
}

// The item at or above `path` (below the sync folder) whose name the
// service can never take, with the reason; nullopt when every name is fine
// or mended by the name repair (a backslash, like the other characters of
// the safe-name rule, is refused by the service and then replaced).
std::optional<std::pair<std::filesystem::path, std::string>> unsyncable_item(
    const Run& run, const std::string& path) {
    const std::filesystem::path rel =
        std::filesystem::path(path).lexically_relative(run.user_folder);
    std::filesystem::path item(run.user_folder);
    for (const auto& element : rel) {
        item /= element;
        if (auto why = utils::unmendable_name_reason(element.string())) {
            return std::make_pair(item, *why);
        }
    }
    return std::nullopt;
}

// Such an item can never go up, so its change is dropped; the user is told
// once which item and why, and not again for what lies inside it.
// Renaming it brings a new change that syncs.
bool unsyncable(const Run& run, const std::string& path) {
    const auto bad = unsyncable_item(run, path);
    if (!bad) return false;
    const auto& [item, why] = *bad;
    logger::logger().error(utils::printable_text(path) + " cannot be synced: " + why, &log_params);
    utils::tell_cannot_sync(item.string(), why);
    return true;
}

// An edit of a file gone from where the watcher saw it: moved on (or
// removed) before this turn.  When the move that brought it there is still
// queued, the edit waits behind it; when the file is recorded there, the
// edit waits among the parked events of the upload worker, from which the
// move that takes the file on (once the watcher reports it) carries it
// along, and a removal lets it go.  Dropped, the edit would be lost.
std::optional<Flow> waiting_edit_of_moved_file(Pass& p) {
    const auto moved_here = database::DesktopDB::get_instance()->select_query(
        "SELECT count(1) FROM nms_events WHERE nms_id<>? AND event_id=? AND dest_path=?",
        {p.nms_id, static_cast<std::int64_t>(EventEnum::evt_moved), p.src_path});
    // So too when a queued move of a folder above it brought it there
    // (the folder's move still waits for the folder it goes into): the
    // file's record is still at its place before that move.
    if (moved_here.empty() || moved_here.at(0).at(0).opt_int().value_or(1) != 0 ||
        detail::arrives_by_queued_move(p)) {
        logger::logger().info(p.prefix() + " waits for the queued move that brought it there",
                              &log_params);
        return detail::requeue(p);
    }
    if (detail::record_at(false, p.src_folder(), p.src_name()).empty()) return std::nullopt;
    logger::logger().info(p.prefix() +
                              " is gone from its place; its edit waits among the "
                              "parked events",
                          &log_params);
    return detail::park(p, "upload");
}

// The creations of new files below the folder `move.src_path` queued
// behind its move `move` (handed back from the parked events after the
// move was reported): their paths name the folder as it was.  One that is
// gone from there, where the watcher saw it under the new name, follows
// the move; one that stands there is a new file made under the old name.
void carry_queued_creations_below(const Run& run, const Pass& move) {
    const std::string prefix = move.src_path + "/";
    const auto db = database::DesktopDB::get_instance();
    const auto rows = db->select_query(
        "SELECT nms_id, src_path FROM nms_events WHERE nms_id>? AND event_id=? AND is_dir=0 AND "
        "substr(src_path, 1, length(?))=?",
        {move.nms_id, static_cast<std::int64_t>(EventEnum::evt_create), prefix, prefix});
    if (rows.empty()) return;
    watcher::SeenFolders seen(run.user_id);
    for (const auto& row : rows) {
        const auto path = row.at(1).opt_text();
        if (!path || detail::exists(*path)) continue;
        const std::string now_at = *move.dest_path + path->substr(move.src_path.size());
        if (!seen.holds_file(now_at)) continue;
        db->update_query("UPDATE nms_events SET src_path=? WHERE nms_id=?", {now_at, row.at(0)});
    }
}

Flow dispatch(const Run& run, Pass& p) {
    {
        const auto kind = static_cast<EventEnum>(p.event_id);
        // The watcher reports a file it held where a recorded file had been
        // moved and then moved back: the change is that recorded file's,
        // wherever it is now.
        if ((kind == EventEnum::evt_moved || kind == EventEnum::evt_delete) && !p.is_dir) {
            if (const auto key = detail::take_moved_back(p.src_path);
                key && detail::record_at(false, p.src_folder(), p.src_name()).empty()) {
                const auto record = local_store::cached_db_object(*key);
                if (record && *record && (*record)->status == "A" && (*record)->path &&
                    (*record)->objectName) {
                    const std::string now_at =
                        utils::join_path(*(*record)->path, *(*record)->objectName);
                    logger::logger().info(p.prefix() + " is the file moved back to " + now_at,
                                          &log_params);
                    p.src_path = now_at;
                }
            }
        }
        if (kind == EventEnum::evt_moved && p.is_dir && p.dest_path) {
            detail::carry_moved_back_below(p.src_path, *p.dest_path);
            detail::carry_parked_creations_below(p.src_path, *p.dest_path);
            carry_queued_creations_below(run, p);
        }
        // A folder removed that the watcher saw holding such a file: the
        // file went with it, wherever it is, unless it stands there still.
        if (kind == EventEnum::evt_delete && p.is_dir) {
            for (const auto& key : detail::take_moved_back_below(p.src_path)) {
                const auto record = local_store::cached_db_object(key);
                if (!record || !*record || (*record)->status != "A" || !(*record)->path ||
                    !(*record)->objectName) {
                    continue;
                }
                const std::string now_at =
                    utils::join_path(*(*record)->path, *(*record)->objectName);
                std::error_code ec;
                if (detail::below(now_at, p.src_path) ||
                    std::filesystem::symlink_status(now_at, ec).type() !=
                        std::filesystem::file_type::not_found) {
                    continue;
                }
                logger::logger().info(p.prefix() + " held the file moved back to " + now_at +
                                          ", which is gone too; its removal is queued",
                                      &log_params);
                if (local_store::set_nms_events(EventEnum::evt_delete, false, now_at,
                                                std::nullopt) != ReturnCode::success) {
                    throw detail::StoreFailure("the removal of " + now_at + " could not be queued");
                }
            }
        }
        const bool adds = kind == EventEnum::evt_create || kind == EventEnum::evt_modify;
        // A file the watcher held where a recorded file had been moved and
        // then moved back, standing there again: the user moved it there
        // once more before the watcher looked, and what is reported there
        // is that recorded file's.  Its move goes first (sent as a new
        // file, it would leave the recorded one on the service, and the
        // edit waiting for it at the old place, for good); this change
        // follows it as its edit.
        if (adds && !p.is_dir && detail::record_at(false, p.src_folder(), p.src_name()).empty()) {
            if (const auto from = detail::take_moved_back_again(run.user_id, p.src_path)) {
                logger::logger().info(p.prefix() + " is the file " + *from +
                                          " moved here again before the watcher looked; its "
                                          "move is queued",
                                      &log_params);
                if (local_store::set_nms_events(EventEnum::evt_moved, false, *from, p.src_path) !=
                    ReturnCode::success) {
                    throw detail::StoreFailure("the move of " + *from + " could not be queued");
                }
                p.event_id = static_cast<std::int64_t>(EventEnum::evt_modify);
                return detail::requeue(p);
            }
        }
        if (adds && !detail::stands(run.user_folder, p.src_path)) {
            if (p.is_dir && kind == EventEnum::evt_create) {
                switch (detail::recorded_unanswered_creation(run, p)) {
                    case detail::UnansweredCreation::recorded:
                        return detail::drop(p);
                    case detail::UnansweredCreation::unknown:
                        return detail::keep_for_next_run(p, "The look for the folder");
                    case detail::UnansweredCreation::not_made:
                        break;
                }
            }
            // Gone from where it was made: when a move queued behind it took
            // it (its folder renamed before its turn), it goes up from its
            // new place after that move.
            const auto place = local_store::place_after_queued_moves(p.nms_id, p.src_path);
            if (place && detail::stands(run.user_folder, *place)) {
                logger::logger().info(p.prefix() + " was moved on to " + *place + " since",
                                      &log_params);
                p.src_path = *place;
                return detail::requeue(p);
            }
            if (kind == EventEnum::evt_modify && !p.is_dir) {
                if (const auto f = waiting_edit_of_moved_file(p); f) return *f;
            }
            // A new file gone from where the watcher saw it, which the
            // watcher still holds there: moved away (and maybe back) since
            // its look.  Its next look reports where it went; if it came
            // back, it reports nothing, and the file would never go up.
            // The creation waits among the parked events until then.
            // So too when the watcher saw it where a move queued behind
            // took it (its folder renamed), and it is gone from there: it
            // waits under that place, where the watcher's next look finds
            // it moved on or back.
            // An edit of a file the service does not have yet (handed on
            // from its upload when its folder moved) is its creation.
            const bool new_file =
                !p.is_dir && (kind == EventEnum::evt_create ||
                              (kind == EventEnum::evt_modify &&
                               detail::record_at(false, p.src_folder(), p.src_name()).empty()));
            if (new_file) {
                watcher::SeenFolders seen(run.user_id);
                if (!seen.holds_file(p.src_path) && place && *place != p.src_path &&
                    seen.holds_file(*place)) {
                    p.src_path = *place;
                }
                if (seen.holds_file(p.src_path)) {
                    logger::logger().info(p.prefix() +
                                              " is gone from where the watcher saw it; its "
                                              "creation waits for the watcher's next look",
                                          &log_params);
                    p.event_id = static_cast<std::int64_t>(EventEnum::evt_create);
                    return detail::park(p, "upload");
                }
            }
        }
        if (adds && unsyncable(run, p.src_path)) return detail::drop(p);
        if (kind == EventEnum::evt_moved && p.dest_path) {
            if (unsyncable(run, *p.dest_path)) return detail::drop(p);
            // Renamed (or moved) away from a name that never synced: for
            // the service it is a new item.
            if (unsyncable_item(run, p.src_path)) {
                p.event_id = static_cast<std::int64_t>(EventEnum::evt_create);
                p.src_path = *p.dest_path;
                p.dest_path.reset();
            }
        }
    }
    if (run.is_selective_sync) {
        Flow f = detail::gate(run, p);
        if (f != Flow::go_on) return f;
    }
    const auto kind = static_cast<EventEnum>(p.event_id);
    // A new file that is the file the client put at a place the watcher had
    // not seen (the same device and number, and what its record holds),
    // moved or renamed by the user before the watcher's look: it goes up as
    // the move of that item.  Sent up as new, it would stand twice on the
    // service.  (A number alone is no proof: one the client freed may go to
    // any new file.)
    if (kind == EventEnum::evt_create && !p.is_dir) {
        if (const auto from = watcher::unseen_item_now_at(p.src_path)) {
            const Json record =
                detail::record_at(false, utils::local_dirname(*from), utils::local_basename(*from));
            if (!record.empty() && detail::stands_as_recorded(run, p.src_path, record)) {
                logger::logger().info(p.prefix() + " is the file " + *from +
                                          " renamed or moved: it goes up as one move",
                                      &log_params);
                p.event_id = static_cast<std::int64_t>(EventEnum::evt_moved);
                p.dest_path = p.src_path;
                p.src_path = *from;
                return detail::move_branch(run, p);
            }
        }
    }
    if (kind == EventEnum::evt_create || kind == EventEnum::evt_modify) {
        return p.is_dir ? detail::folder_branch(run, p) : detail::file_branch(run, p);
    }
    if (detail::upload_queued(p.src_path)) return detail::pending_upload(run, p);
    if (kind == EventEnum::evt_delete) return detail::trash_branch(run, p);
    // A file gone from its place and "moved" onto a file already queued to
    // go up as new (a copy this client kept aside, or a file made there
    // before): the file there is that new one, which took the number of the
    // removed file, so this is the removal of the source.  Renaming the
    // source's object onto that name would clash with the new file's own
    // upload and leave the service with both.
    if (kind == EventEnum::evt_moved && !p.is_dir && p.dest_path &&
        !detail::stands(run.user_folder, p.src_path) &&
        detail::stands(run.user_folder, *p.dest_path) &&
        (detail::create_queued(*p.dest_path) || detail::upload_queued(*p.dest_path))) {
        logger::logger().info(p.prefix4() +
                                  " the file there is already queued to go up as new; the "
                                  "source was removed",
                              &log_params);
        p.event_id = static_cast<std::int64_t>(EventEnum::evt_delete);
        p.dest_path.reset();
        return detail::trash_branch(run, p);
    }
    if (kind == EventEnum::evt_moved) return detail::move_branch(run, p);
    logger::logger().info(p.prefix() + " unknown kind of change; dropped", &log_params);
    return detail::drop(p);
}

// The row of a pass that failed: counted, and parked once it failed on
// kMaxFailedRuns runs in a row.
void note_failed_run(const Pass& p) {
    int runs = 0;
    {
        std::lock_guard lock(state().mutex);
        runs = ++state().failed_runs[p.nms_id];
        if (runs >= kMaxFailedRuns) state().failed_runs.erase(p.nms_id);
    }
    if (runs < kMaxFailedRuns) return;
    const std::string key = p.src_folder();
    try {
        detail::park(p, key);
        logger::logger().error(fill("{} failed on {} runs in a row; parked under {}",
                                    {p.prefix(), std::to_string(runs), key}),
                               &log_params);
    } catch (const std::exception& e) {
        logger::logger().error(p.prefix() + " could not be parked: " + e.what(), &log_params);
    }
}

}  // namespace

// ---- state and seams ----

State& state() {
    static State s;
    return s;
}

void reset_state() {
    std::lock_guard lock(state().mutex);
    state().rename_dict.clear();
    state().failed_runs.clear();
    state().finder_alert_time = 0;
}

void set_sleep(std::function<void(double)> sleep) {
    std::lock_guard lock(seams_mutex);
    sleep_override = std::move(sleep);
}

void set_finder_alert(std::function<void(const std::string&)> alert) {
    std::lock_guard lock(seams_mutex);
    finder_alert_override = std::move(alert);
}

namespace detail {

void pause_for(double seconds) {
    std::function<void(double)> sleep;
    {
        std::lock_guard lock(seams_mutex);
        sleep = sleep_override;
    }
    if (sleep) {
        sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

void finder_alert(const std::string& user_folder) { show_finder_alert(user_folder); }

}  // namespace detail

std::string safe_name(const std::string& name) {
    static const std::regex unsafe(R"([\/\\<>\:\*\|\"?])");
    std::string out = std::regex_replace(name, unsafe, "_");
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// ---- the worker ----

void process_nms_events(const std::string& user_id, const std::string& first_name,
                        std::mutex& mutex) {
    auto& log = logger::logger();
    log.info("Start processing nms events in user folder", &log_params);
    std::optional<Pass> current;
    try {
        const Run run = start_run(user_id, first_name, mutex);
        // Rows sent to the tail one after another: when every queued row has
        // gone round once without anything else happening, each waits for
        // something outside this run and the run ends.
        std::int64_t requeued_in_a_row = 0;
        while (true) {
            current.reset();
            if (initialize::thread_state().suspend) {
                detail::pause_for(1);
                log.info("User logged out finish nms thread.", &log_params);
                return;
            }
            auto event = local_store::get_nms_event();
            if (!event) return;
            Pass p;
            p.nms_id = event->id;
            p.event_id = event->eventId;
            p.is_dir = event->isDir != 0;
            p.src_path = event->srcPath;
            p.dest_path = event->destPath;
            current = p;
            {
                std::lock_guard lock(state().mutex);
                auto it = state().rename_dict.find(p.src_path);
                if (it != state().rename_dict.end()) {
                    if (!it->second.empty()) p.src_path = it->second;
                    state().rename_dict.erase(it);
                }
            }
            show_syncing();
            if (p.src_name() == "profile.png" || p.src_name() == "Icon\r") {
                detail::drop(p);
                log.info("Ignoring profile nms event");
                continue;
            }
            Flow f = dispatch(run, p);
            {
                std::lock_guard lock(state().mutex);
                state().failed_runs.erase(p.nms_id);
            }
            if (f == Flow::end_run) return;
            requeued_in_a_row = p.requeued ? requeued_in_a_row + 1 : 0;
            if (requeued_in_a_row > 0 && requeued_in_a_row >= count_of(TableEnum::nms_events)) {
                log.info(
                    "Every queued change waits for another one; the queue is taken up again "
                    "later",
                    &log_params);
                return;
            }
        }
    } catch (const std::exception& e) {
        log.exception(fill("Exception occurred during process_nms_events: {}", {e.what()}),
                      &log_params);
        if (current) note_failed_run(*current);
    }
}

}  // namespace orvacloud::change_event_handler
