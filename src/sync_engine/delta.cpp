// The frame of a delta run: start guards, the page loop with its cursor,
// and the dispatch of every listed change to its branch.
#include "sync_engine/delta.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "platform/disk_usage.h"
#include "shared_state/state.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/disk_guard.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace fs = std::filesystem;
using namespace delta_detail;

namespace {

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
DeltaHooks& hooks() {
    static DeltaHooks h;
    return h;
}
DeltaHooks current_hooks() {
    std::lock_guard lock(hooks_mutex());
    return hooks();
}

std::optional<std::uint64_t> free_bytes(const std::string& folder) {
    auto h = current_hooks();
    if (h.free_space) return h.free_space(folder);
    auto info = utils::get_storage_info(folder);
    if (!info) return std::nullopt;
    return info->free;
}

// A stored value (text or number) as text; none for null.
void pause_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Said once per low-space spell, so a tick every minute does not repeat it.
std::atomic<bool> low_space_reported{false};
// Delta runs under way in this process.
std::atomic<int> g_runs_under_way{0};

// Whether changes already listed wait in memory only.
bool waiting_in_memory() {
    if (!local_store::state().pending_objects.empty()) return true;
    std::lock_guard lock(state().retry_mutex);
    return !state().deferred_moves.empty();
}

// A listed object whose folder or name changed: the move or the rename,
// then, once the item is at its new place, a new content it also has (a
// file moved and edited on the service between two runs).
// An object removed here (its record trashed) whose last entry of the page
// removes it there too.
bool removed_for_good(Run& run, const std::string& object_key) {
    if (object_key.empty()) return false;
    const auto last = run.last_entry_of.find(object_key);
    if (last == run.last_entry_of.end()) return false;
    const auto last_status = text_of(*last->second, "status").value_or("");
    if (last_status != "T" && last_status != "D") return false;
    const auto record = page_record_of(run, object_key);
    return record && (record->status == "T" || record->status == "D");
}

void apply_move_or_rename(Run& run, const Json& obj, const std::string& key,
                          const CachedObject& record) {
    if (record.parentKey != text_of(obj, "parentObjectKey")) {
        apply_move(run, obj, key, record);
    } else {
        apply_rename(run, obj, key, record);
    }
    if (text_of(obj, "objectType") != "FE") return;
    const auto moved = record_of(key);
    // Held back ("I": the disk refuses its place) it has its new place in
    // the records all the same, and its record follows a new content too:
    // it comes down with that once a later move or rename brings it to a
    // place the disk takes.
    if (!moved || (moved->status != "A" && moved->status != "I") ||
        moved->parentKey != text_of(obj, "parentObjectKey") ||
        moved->objectName != text_of(obj, "objectName")) {
        return;  // not at its new place yet: the retry of the move comes back here
    }
    run.moved_files.insert(key);
    const auto size = int_of(obj, "sizeInBytes");
    const auto hash = text_of(obj, "hash");
    const bool same_content = moved->sizeInBytes == size && (!hash || moved->hash == hash);
    if (!same_content) apply_content_change(run, obj, key, *moved);
}

// The user's removals, moves and renames still queued.
void read_queued_changes(Run& run) {
    auto& store = local_store::state();
    run.queued = read_queued_local_changes();
    store.cached_deleted_events.insert_all(
        std::vector<std::string>(run.queued.removed.begin(), run.queued.removed.end()));
    run.deleted_events = store.cached_deleted_events.snapshot();
    run.queued.removed = run.deleted_events;
}

// A move that waited for the user's change of the item's folder, whose
// record that change then removed: the user removed the folder, after the
// other device had moved the item out of it.  The item lives on there, at
// its new place, and comes down (a file; a folder's removed records are
// not brought back, which is logged).
void bring_down_out_of_removed(Run& run, Json obj, const std::string& key,
                               const std::optional<CachedObject>& record) {
    if (!obj.value(kWaitsForLocalChange, false)) return;
    if (record && record->status == "A") return;
    const auto to = text_of(obj, "parentObjectKey");
    const auto folder = to ? record_of(*to) : std::nullopt;
    if (!folder || folder->status != "A") return;
    if (text_of(obj, "objectType") != "FE") {
        logger::logger().error(
            "The folder " + key + " moved there out of a folder removed here is not brought down",
            &log_params);
        return;
    }
    info("The file " + key + " was moved there out of a folder removed here; it is brought down");
    obj.erase(kWaitsForLocalChange);
    apply_addition(run, obj, record);
    flush_store(run);
    return;
}

// Whether the user's removal of an item (or of a folder above it) still
// waits in the queue, and so wins over what the service lists for it.  An
// item removed here with its folder and moved there out of it is the
// exception: the move decides, and the item lives on at its new place.
bool removal_queued_here(const Run& run, const CachedObject& record,
                         const std::optional<std::string>& listed_parent) {
    if (!record.path || !record.objectName) return false;
    const std::string path = utils::join_path(*record.path, *record.objectName);
    // A file a download put back after the user removed it (its newer
    // version came down) stands at its record holding what the record
    // holds: the queued removal finds it there and goes (the service has it
    // as it is here), so what the service lists applies.
    if (run.deleted_events.count(path) && record.objectType == "FE" && record.hash &&
        !record.hash->empty() && run.sync.holds_folder(*record.path) &&
        file_matches(path, record.sizeInBytes, record.hash)) {
        return false;
    }
    const bool moves_out_of_removed =
        record.parentKey != listed_parent && !run.deleted_events.count(path) &&
        folder_changed_here(run, record) == FolderChangedHere::removed;
    return !moves_out_of_removed && utils::find_parent_exists(path, run.deleted_events);
}

// Whether the user's move or rename of the file itself still waits in the
// queue.  Sent up, it takes the service's item to where the user put it,
// whatever the other device did to its place meanwhile, and its echo then
// lists it there: a move listed before it is let go.  Followed here, it
// would take the record away from the queued move, which would then find
// nothing at its source and send the file up as a new one.
bool move_queued_here(const Run& run, const CachedObject& record, const Json& listed) {
    if (const auto key = text_of(listed, "objectKey"); key && run.replaced_content.count(*key))
        return false;  // a newer version came with this run
    if (record.objectType != "FE" || !record.path || !record.objectName ||
        !run.queued.moved.count(utils::join_path(*record.path, *record.objectName)))
        return false;
    // Not while a newer version of the service's comes with this run or is
    // still to come down: the old place keeps that version, and the user's
    // file goes up from the new place as a file of its own; the service's
    // item follows its own moves.
    // Nor once a file stands at the old place again (a newer version
    // placed there): the user's move then goes up as a new file, and the
    // listed move takes the service's item and that file along.
    const auto hash = text_of(listed, "hash");
    std::error_code ec;
    return record.sizeInBytes == int_of(listed, "sizeInBytes") && (!hash || record.hash == hash) &&
           local_store::if_download_not_placed_at(*record.path, *record.objectName) ==
               common::Presence::no &&
           std::filesystem::symlink_status(utils::join_path(*record.path, *record.objectName), ec)
                   .type() == std::filesystem::file_type::not_found;
}

// Whether the listed entry puts the object where a move of this client's
// that met no answer sent it, as it is recorded (a file with the recorded
// content): the echo of that move, which waits at the head of the change
// queue.  Followed here, it would take the item from where the user may
// have moved it since.
bool own_unanswered_move(const CachedObject& record, const Json& listed) {
    const auto key = text_of(listed, "objectKey");
    if (!key) return false;
    const auto sent = local_store::unanswered_move(*key);
    if (!sent || text_of(listed, "parentObjectKey") != sent->first ||
        text_of(listed, "objectName") != sent->second)
        return false;
    if (record.objectType != "FE") return true;
    const auto hash = text_of(listed, "hash");
    return record.sizeInBytes == int_of(listed, "sizeInBytes") && (!hash || record.hash == hash);
}

// Whether a listed entry takes the object elsewhere or brings another
// content than its record holds.
bool differs_from_record(const CachedObject& record, const Json& listed) {
    if (record.parentKey != text_of(listed, "parentObjectKey") ||
        record.objectName != text_of(listed, "objectName"))
        return true;
    const auto hash = text_of(listed, "hash");
    return record.sizeInBytes != int_of(listed, "sizeInBytes") || (hash && record.hash != hash);
}

// A file whose recorded version was never placed here: its download puts
// it back where the user removed it (a version the user never had), and
// the queued removal then finds it there and goes.
bool comes_back(const CachedObject& record) {
    return record.objectType == "FE" && record.path && record.objectName &&
           local_store::if_download_not_placed_at(*record.path, *record.objectName) !=
               common::Presence::no;
}

// Moves that waited for their destination folder, applied once it is known,
// and moves and renames that failed on disk; one whose object is gone or
// already in place is dropped.
void retry_deferred_moves(Run& run) {
    std::map<std::string, Json> moves;
    {
        std::lock_guard lock(state().retry_mutex);
        moves = state().deferred_moves;
    }
    // The listed folders that wait for their own folder, by key: their
    // parent's key.  Read once, when a move's folder is not recorded.
    std::optional<std::map<std::string, std::string>> waiting_folders;
    const auto recorded_above = [&](std::string folder_key) -> std::optional<CachedObject> {
        if (!waiting_folders) {
            waiting_folders.emplace();
            for (const Json& o : local_store::state().pending_objects.snapshot()) {
                const auto k = text_of(o, "objectKey");
                const auto parent = text_of(o, "parentObjectKey");
                if (k && parent && text_of(o, "objectType") == "FR")
                    waiting_folders->emplace(*k, *parent);
            }
        }
        for (std::size_t hops = 0; hops <= waiting_folders->size(); ++hops) {
            const auto it = waiting_folders->find(folder_key);
            if (it == waiting_folders->end()) return std::nullopt;
            folder_key = it->second;
            if (auto r = record_of(folder_key)) return r;
        }
        return std::nullopt;  // round a cycle
    };
    for (const auto& [key, obj] : moves) {
        const auto record = record_of(key);
        const bool known = record && record->status == "A" && record->path && record->objectName;
        // The user's move or rename of the item itself went up since it
        // began to wait: sent, it took the service's item to where the user
        // put it, over the move listed before, as a queued one does (see
        // move_queued_here).  Applied now, the listed move would take the
        // file back to its old place, making again the folders the user
        // has changed meanwhile; the echo of the user's move lists the item
        // where it is, with the service's content.  So too when the folder
        // it was listed in was removed here since: the item had left it.
        if (known && obj.value(kWaitsForLocalChange, false) && obj.contains(kWaitedAsName) &&
            (record->parentKey != text_of(obj, kWaitedInFolder) ||
             record->objectName != text_of(obj, kWaitedAsName))) {
            info("Ignoring the waiting move of " +
                 utils::join_path(*record->path, *record->objectName) +
                 ", which was moved here since");
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(key);
            continue;
        }
        // Its destination folder was removed here since (the user's removal
        // sent up, the folder swapped for a link): on the service the object
        // went with it.  Its local copy goes unless changed, as a removal
        // takes it; waiting, the move would fail for good.  So too for a
        // folder made there since, listed in a folder so removed (it waits
        // for that folder among the objects waiting for their parent, and
        // is never placed).
        const auto to = text_of(obj, "parentObjectKey");
        auto folder = known && to ? record_of(*to) : std::nullopt;
        if (known && to && !folder) {
            if (auto above = recorded_above(*to);
                above && (above->status == "T" || above->status == "D"))
                folder = std::move(above);
        }
        if (folder && (folder->status == "T" || folder->status == "D")) {
            info("The folder " + *to + " that " + key +
                 " was moved into is removed; the object goes with it");
            apply_removal(run, obj, key, record);
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(key);
            continue;
        }
        // Removed here since it began to wait (the watcher's report, or
        // an item the watcher never saw found gone): the removal goes up,
        // and the object goes on the service with it.  Moved here since:
        // the user's move goes up over it.
        const bool waits_for_removal = obj.value(kWaitsForRemovalHere, false);
        if (waits_for_removal && !known) {
            // The removal went up: the file is gone on the service too.
            logger::logger().debug(
                "The entry of " + key + " waited for its removal here, which was sent",
                &log_params);
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(key);
            continue;
        }
        const bool removed_here = known && removal_queued_here(run, *record, to);
        if (removed_here && (waits_for_removal || comes_back(*record))) continue;
        if (removed_here || (known && move_queued_here(run, *record, obj))) {
            info("Ignoring the waiting move of " +
                 utils::join_path(*record->path, *record->objectName) + ", whose " +
                 (removed_here ? "removal" : "move") + " here is queued");
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(key);
            continue;
        }
        if (known &&
            (record->parentKey != text_of(obj, "parentObjectKey") ||
             (text_of(obj, "objectName") && record->objectName != text_of(obj, "objectName")))) {
            apply_move_or_rename(run, obj, key, *record);
        } else if (waits_for_removal) {
            // The removal it waited for was nothing: the file stands where
            // its record is, and the entry's content applies.
            info("The removal of " + utils::join_path(*record->path, *record->objectName) +
                 " turned out to be nothing; the entry passed over for it applies");
            Json entry = obj;
            entry.erase(kWaitsForRemovalHere);
            {
                std::lock_guard lock(state().retry_mutex);
                state().deferred_moves.erase(key);
            }
            apply_content_change(run, entry, key, *record);
        } else {
            if (!known) bring_down_out_of_removed(run, obj, key, record);
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(key);
        }
    }
}

// The start phase of a run that has not written it yet: written when the
// run lists something, and when the run ends with it still unwritten.
struct DeferredStart {
    bool& pending;
    const std::optional<std::string>& last_synced_time;
    void write() const {
        if (!pending) return;
        pending = false;
        app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, 0, last_synced_time);
    }
    ~DeferredStart() {
        try {
            write();
        } catch (...) {
            // The phase store logs its own failures.
        }
    }
};

// An addition takes `obj` over (it is left null).
void dispatch(Run& run, Json& obj) {
    const auto object_key = text_of(obj, "objectKey");
    if (!object_key || object_key->empty()) {
        logger::logger().error("Skipping a delta object without a key", &log_params);
        return;
    }
    // The mirror must hold an earlier entry of this object before its record
    // is read.  Entries that read their parent's record store the batch
    // first (below, and in apply_addition when a copy needs the folder); an
    // addition alone is placed by the store under a folder of the same
    // batch, so a page of new folders and files is stored in few calls.
    // A later state of an object replaces a move or rename of it still
    // waiting from an earlier listing.
    bool superseded;
    {
        std::lock_guard lock(state().retry_mutex);
        superseded = state().deferred_moves.erase(*object_key) > 0;
    }
    if (superseded) save_disk_retries(run.user_id);
    const auto parent_key_of_obj = text_of(obj, "parentObjectKey");
    if (run.pending_keys.count(*object_key)) flush_store(run);
    const auto status = text_of(obj, "status").value_or("");
    const auto type = text_of(obj, "objectType").value_or("");
    logger::logger().debug([&] { return "obj status: " + status + " "; }, &log_params);
    logger::logger().debug([&] { return "obj in sync details: " + dump_compact(obj) + " "; },
                           &log_params);

    auto record = page_record_of(run, *object_key);
    if (status == "T" || status == "D") {
        flush_store(run);
        std::optional<CachedObject> active;
        if (record && record->status == "A") active = record;
        if (record && record->status == "I") {
            // Kept out of the sync folder (its path is longer than the
            // client places): nothing of it is on disk, and only its
            // records go.  Kept, they would bring it down once the service
            // gives it a shorter path, long after it was removed there.
            const auto type = text_of(obj, "objectType");
            local_store::delete_object_recursively(type, *object_key);
            local_store::delete_download_object_recursively(type, *object_key);
            logger::logger().debug("Removed " + *object_key + " was kept out of the sync folder",
                                   &log_params);
            return;
        }
        apply_removal(run, obj, *object_key, active);
        return;
    }
    if (status != "A" || type == "FU") return;
    const bool parent_known = record && record->parentKey && !record->parentKey->empty();
    if (!parent_known || record->status == "T" || record->status == "D") {
        if (const auto later = run.last_entry_of.find(*object_key);
            later != run.last_entry_of.end() && later->second != &obj) {
            const auto last_status = text_of(*later->second, "status").value_or("");
            // A later entry of the page removes the file (the echo of this
            // client's own removal of an upload, say): there is nothing to
            // add.  Added here, it would take whatever file stands at its
            // place now for its own, and the removal would then take that
            // file away.  A folder is still added: what the page moves or
            // adds into it goes with its removal, and would otherwise wait
            // for it for good.
            if (type == "FE" && (last_status == "T" || last_status == "D")) {
                logger::logger().debug(
                    "A later entry of " + *object_key + " in this page removes it", &log_params);
                return;
            }
            // An object removed here, listed more than once in the page: the
            // echo of this client's own moves of it, made before its
            // removal.  Only its last entry tells where it is now; added at
            // a place it passed on the way, it would come back there and be
            // taken on by that last entry, out of the reach of its folder's
            // removal.
            if (record && (record->status == "T" || record->status == "D") && last_status == "A") {
                logger::logger().debug(
                    "A later entry of removed " + *object_key + " in this page decides where it is",
                    &log_params);
                return;
            }
        }
        // Removed here, and removed there at the end of the page (itself,
        // or the folder the page puts it in): the echo of this client's own
        // moves made before its removal.  Nothing comes back: made again
        // for its removal to take away, it would take with it whatever
        // stands at its old place now (the user's folder moved back there,
        // and the files in it).
        if (record && (record->status == "T" || record->status == "D") &&
            (removed_for_good(run, *object_key) ||
             removed_for_good(run, text_of(obj, "parentObjectKey").value_or("")))) {
            logger::logger().debug(
                "Removed " + *object_key + " is removed at the end of this page too", &log_params);
            return;
        }
        apply_addition(run, obj, record);
        return;
    }
    logger::logger().debug("parent_key:  " + record->parentKey.value_or("") + " ", &log_params);
    if (!record->path || !record->objectName) return;
    const std::string obj_curr_path = utils::join_path(*record->path, *record->objectName);
    if (removal_queued_here(run, *record, parent_key_of_obj)) {
        // Moved or renamed there while it comes back: the move waits for
        // what becomes of the file, back or removed.
        if ((record->parentKey != parent_key_of_obj ||
             record->objectName != text_of(obj, "objectName")) &&
            comes_back(*record)) {
            info("The removal of " + obj_curr_path +
                 " is queued while its newer version is still to come down; its move there "
                 "waits");
            defer_move(run, *object_key, obj);
            return;
        }
        info("Ignoring this delta object " + obj_curr_path +
             ", as delete event exists in nms queue");
        // What it brings (a newer version, a move) is kept until the
        // removal is decided: the change processor drops a removal that
        // finds the file standing as recorded, and this entry is not
        // listed again.
        if (record->objectType == "FE" && differs_from_record(*record, obj)) {
            Json waiting = obj;
            waiting[kWaitsForRemovalHere] = true;
            defer_move(run, *object_key, waiting);
        }
        return;
    }
    if (record->parentKey != parent_key_of_obj ||
        record->objectName != text_of(obj, "objectName")) {
        // A later entry of the page takes the object on to where it ends
        // (and brings its newest content): a place passed on the way is
        // not followed here.  The echo of the user's own renames, listed
        // one by one, would otherwise take the folder back through names
        // the user has left.
        if (const auto later = run.last_entry_of.find(*object_key);
            later != run.last_entry_of.end() && later->second != &obj) {
            logger::logger().debug(
                "A later entry of " + obj_curr_path + " in this page takes it where it ends",
                &log_params);
            return;
        }
        if (own_unanswered_move(*record, obj)) {
            info("The move of " + obj_curr_path +
                 " there is this client's own, sent without an answer; its queued move goes "
                 "up again");
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(*object_key);
            return;
        }
        if (move_queued_here(run, *record, obj)) {
            info("Ignoring the move of " + obj_curr_path +
                 " there: its move here is queued, and goes up over it");
            std::lock_guard lock(state().retry_mutex);
            state().deferred_moves.erase(*object_key);
            return;
        }
        // A move writes its records itself, after those still waiting.
        flush_store(run);
        apply_move_or_rename(run, obj, *object_key, *record);
    } else {
        // A new content joins the batch: what it reads is its own object's
        // (an earlier entry of it was stored above).
        apply_content_change(run, obj, *object_key, *record);
    }
}

// An entry that stops the run leaves the new contents queued before it
// stored, as each was before the batch: their disk changes are made.
void dispatch_keeping_batch(Run& run, Json& obj) {
    try {
        dispatch(run, obj);
    } catch (...) {
        if (!run.after_store.empty()) {
            try {
                flush_store(run);
            } catch (const std::exception& e) {
                logger::logger().error(
                    std::string("The entries listed before a failed one could not be stored: ") +
                        e.what(),
                    &log_params);
            }
        }
        throw;
    }
}

// A run's settings from the user's row (present).
Run run_of(const std::string& user_id, const std::optional<local_store::UserData>& user_data,
           bool orvacloud_tray) {
    Run run;
    run.user_id = user_id;
    run.user_data = user_data;
    run.is_selective_sync = user_data->is_selective_sync;
    run.root_files_sync = user_data->sync_root_files;
    run.root_folder_key = user_data->root_folder_key.value_or("");
    run.tray = orvacloud_tray;
    run.sync = SyncFolder(sync_folder_of(user_id));
    return run;
}

}  // namespace

void set_delta_hooks(DeltaHooks h) {
    std::lock_guard lock(hooks_mutex());
    hooks() = std::move(h);
}

void take_kept_passes() { take_passes_record(); }

void keep_passes_for_next_start() { keep_passes_record(); }

void keep_passes_while_running() {
    if (g_runs_under_way.load() > 0) return;
    keep_running_passes_record(true);
}

void run_start_passes(const std::string& user_id, bool orvacloud_tray) {
    if (initialize::thread_state().suspend) return;
    try {
        const auto rows = local_store::fetch_user_data(user_id);
        if (!rows || !*rows) throw std::runtime_error("the user's row could not be read");
        Run run = run_of(user_id, *rows, orvacloud_tray);
        // A disk the runs refuse is left to the first run's end, as any run
        // that does not start leaves it.
        const auto free = free_bytes(run.sync.root().parent_path().string());
        if (free && *free <= kDeltaMinFreeBytes) return;
        sweep_client_temporaries_once(run.sync);
        take_passes_record();
        note_folders_made();
        const EndPasses passes = end_of_run_passes(run);
        note_passes_done(run, passes);
        keep_running_passes_record();
        if (!passes.unchanged) info("The end-of-run passes ran at the start");
    } catch (const std::exception& e) {
        logger::logger().error(
            std::string("The end-of-run passes did not run at the start (the first delta run "
                        "makes them): ") +
                e.what(),
            &log_params);
    }
}

void fetch_delta_objects(const std::string& user_id,
                         const std::optional<local_store::UserData>& user_data,
                         const std::optional<std::string>& last_synced_time, bool orvacloud_tray) {
    const double started_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!user_data) throw std::runtime_error("the user's row is missing");
    g_runs_under_way.fetch_add(1);
    struct RunEnds {
        ~RunEnds() { g_runs_under_way.fetch_sub(1); }
    } run_ends;
    // A run that lists anything reads and writes the same tables call after
    // call (the page's records and files, the store, the end-of-run
    // passes): their pages stay in memory until it ends, and go then as
    // after any call (a run of a few edits gathers less than a megabyte, too
    // little to owe the heap's walk).  A tick that lists nothing leaves the
    // pages to each call, as the idle client does.
    std::optional<database::DesktopDB::PageHold> page_hold;
    // What the watcher saw here: a folder of it missing now was removed or
    // renamed by the user, and no folder pass of this run makes it again.
    watcher::SeenFolders seen(user_id);
    const local_store::SeenHereScope seen_scope(
        [&seen](const std::string& path) { return seen.holds(path) || made_here_once(path); });
    Run run = run_of(user_id, user_data, orvacloud_tray);
    sweep_client_temporaries_once(run.sync);
    // Before this run writes anything (the start takes it earlier).
    take_passes_record();

    // Free-space guard on the sync folder's own file system.
    const auto free = free_bytes(run.sync.root().parent_path().string());
    if (free && *free <= kDeltaMinFreeBytes) {
        if (!low_space_reported.exchange(true)) {
            report_low_disk_space(*free, run.sync.root().string());
        }
        return;
    }
    if (low_space_reported.exchange(false)) clear_low_disk_space();
    // Objects an earlier run left waiting for their folder (kept on disk
    // over a restart) take their place as soon as the folder is known.
    local_store::load_pending_objects(user_id);
    // So do disk changes that failed (or waited for a folder) before.
    load_disk_retries(user_id);

    // Where to start: a run that was cut short resumes at the page it had
    // not finished; any other run starts at the first page.
    std::optional<std::string> sync_url;
    bool start_deferred = false;
    const Json phase = app_phase::get_app_phase();
    const auto stored_link = phase.contains("nextLink") && phase["nextLink"].is_string()
                                 ? std::optional<std::string>(phase["nextLink"].get<std::string>())
                                 : std::nullopt;
    const bool was_cut =
        phase.value("state", Json()) == static_cast<int>(app_phase::StateEnum::delta_sync_start) &&
        stored_link && as_text(phase.value("lastSyncDate", Json())) == last_synced_time;
    bool resumed = false;
    if (was_cut) {
        sync_url = nms::next_page_url(*stored_link);
        if (sync_url) info("Resuming the delta listing at " + *stored_link);
        resumed = sync_url.has_value();
    }
    if (!sync_url) {
        sync_url = nms::listing_url("nmsSyncDeltaAPI", {});
        if (!sync_url) throw std::runtime_error("the delta listing address is not configured");
        // After a completed run, or the start's initial sync, with the same
        // cursor and no page link, the stored phase already resumes as a
        // started one would (at the first page; a start runs the initial
        // sync first either way).  The start is then written once the run
        // lists something or ends before completing: a run that lists
        // nothing writes nothing.
        const Json page_no = phase.value("lastSyncPage", Json());
        const Json stored_state = phase.value("state", Json());
        start_deferred =
            (stored_state == static_cast<int>(app_phase::StateEnum::delta_sync_end) ||
             stored_state == static_cast<int>(app_phase::StateEnum::initial_sync_end)) &&
            !stored_link && page_no.is_number_integer() && page_no.get<std::int64_t>() == 0 &&
            as_text(phase.value("lastSyncDate", Json())) == last_synced_time;
        if (!start_deferred) {
            app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, 0, last_synced_time);
        }
    }
    const DeferredStart deferred_start{start_deferred, last_synced_time};

    refresh_profile_header(run);

    // Removals whose local copy could not be removed before are tried again.
    std::map<std::string, Json> retries;
    {
        std::lock_guard lock(state().retry_mutex);
        retries = state().removal_retries;
    }
    for (const auto& [key, obj] : retries) {
        auto record = record_of(key);
        if (record && record->status == "A") {
            apply_removal(run, obj, key, record);
        } else {
            std::lock_guard lock(state().retry_mutex);
            state().removal_retries.erase(key);
        }
    }
    // What the client made or sent up that the user removed or renamed
    // before the watcher saw it.
    note_folders_made();
    queue_removals_of_unseen_items(run.sync, run.user_id);
    change_event_handler::queue_moves_back_unreported(run.user_id);
    read_queued_changes(run);
    retry_deferred_moves(run);
    // What the retries stored with a new content (a waiting move that also
    // brings a new version) is stored now: each page starts a batch of its
    // own.
    flush_store(run);
    save_disk_retries(user_id);

    auto& store = local_store::state();
    std::string end_date = last_synced_time.value_or("");
    std::size_t entry_index = 0;
    const auto h = current_hooks();
    while (true) {
        show_page_status();
        if (suspended()) {
            pause_one_second();
            info("User logged out finish delta metadata thread.");
            break;
        }
        auto [code, page] = nms::orvacloud_delta_sync(user_id, last_synced_time, *sync_url);
        if (code != ReturnCode::success && resumed) {
            // A stored link that fails (expired, refused) would fail every
            // later run as well: the listing starts again at its first page
            // with the same date.
            logger::logger().error(
                "The stored page link of the delta listing failed; listing again from the "
                "first page",
                &log_params);
            resumed = false;
            sync_url = nms::listing_url("nmsSyncDeltaAPI", {});
            if (!sync_url) throw std::runtime_error("the delta listing address is not configured");
            app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, 0, last_synced_time);
            continue;
        }
        resumed = false;
        if (code != ReturnCode::success) {
            info("\nnms delta sync failed");
            return;
        }
        const Json allocated = page.value("allocatedSpace", Json());
        const Json used = page.value("usedSpace", Json());
        info("AllocatedSpace = " + dump_compact(allocated) + ", UsedSpace = " + dump_compact(used));
        if (used.is_number() && allocated.is_number() &&
            used.get<double>() < allocated.get<double>()) {
            initialize::thread_state().suspend_upload = false;
        }
        run.create_object_list.clear();
        run.pending_keys.clear();
        read_queued_changes(run);
        Json& objects = page["objects"];
        info("nms number of objects-" + std::to_string(objects.size()));
        if (!page_hold && !objects.empty()) {
            page_hold.emplace(database::DesktopDB::get_instance());
        }
        if (!objects.empty()) deferred_start.write();
        logger::logger().debug(
            [&shown = page] { return "nms_resp sync detail = " + dump_compact(shown); },
            &log_params);

        read_page_records(run, objects);
        std::map<std::string, std::size_t, std::less<>> by_status;
        run.listed_contents.clear();
        run.last_entry_of.clear();
        for (const Json& obj : objects) {
            if (obj.is_object()) {
                const auto key = text_of(obj, "objectKey");
                if (key) run.last_entry_of[*key] = &obj;
                const auto size = int_of(obj, "sizeInBytes");
                const auto hash = text_of(obj, "hash");
                if (key && size && hash && !hash->empty() && text_of(obj, "objectType") == "FE")
                    run.listed_contents[*key].push_back(Content{size, hash});
            }
            const Json* status = member_of(obj, "status");
            if (status && status->is_string()) {
                const auto& text = status->get_ref<const std::string&>();
                if (auto it = by_status.find(text); it != by_status.end()) {
                    ++it->second;
                    continue;
                }
            }
            ++by_status[text_of(obj, "status").value_or("")];
        }
        std::string counts;
        for (const auto& [status, n] : by_status) {
            counts += (counts.empty() ? "" : ", ") + status + ": " + std::to_string(n);
        }
        info("obj status counts: " + counts);

        bool cut = false;
        for (Json& obj : objects) {
            if (suspended()) {
                pause_one_second();
                info("User logged out finish  delta metadata thread.");
                cut = true;
                break;
            }
            if (h.before_entry) h.before_entry(entry_index);
            ++entry_index;
            if (obj.is_object()) dispatch_keeping_batch(run, obj);
        }
        flush_store(run);
        if (objects.is_array()) clear_json_list(objects.get_ref<Json::array_t&>());
        run.page_records.clear();
        run.page_records_stamp.reset();
        run.page_keys.clear();
        run.page_files.clear();
        run.page_files_stamp.reset();
        // A page cut short is not passed: the next run starts at it again.
        if (cut) break;

        const Json next = page.value("nextLink", Json());
        if (next.is_string()) {
            const std::string link = next.get<std::string>();
            const auto page_no = nms::page_of_link(link);
            if (!page_no) throw std::runtime_error("the next page link has no page number");
            auto url = nms::next_page_url(link);
            if (!url) {
                info("\nnms delta sync failed");
                return;
            }
            // The cursor date stays the run's own until the run completes;
            // the link says where to resume.  While changes of the pages
            // listed so far wait in memory (objects for their parent folder,
            // moves for their destination) no link is stored: a run cut
            // short then starts again at the first page and lists them anew.
            if (waiting_in_memory()) {
                app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, 0,
                                         last_synced_time);
            } else {
                app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, *page_no,
                                         last_synced_time, link);
            }
            sync_url = std::move(url);
            continue;
        }
        if (auto date = as_text(page.value("lastSyncDate", Json()))) end_date = *date;
        while (!store.pending_objects.empty() &&
               local_store::process_pending_object_details(user_id, store.pending_objects).placed >
                   0) {
        }
        if (!store.pending_objects.empty()) {
            info("Objects whose parent folder is not known yet stay pending: " +
                 std::to_string(store.pending_objects.size()));
        }
        // The cursor moves past them below: keep them beyond this process,
        // though not for ever.
        local_store::age_pending_objects(kMaxPendingRuns);
        local_store::save_pending_objects(user_id);
        retry_deferred_moves(run);
        flush_store(run);
        save_disk_retries(user_id);
        break;
    }
    // A run that completes stores its end phase in place of the start.
    if (!initialize::thread_state().suspend) start_deferred = false;
    finish_run(run, end_date, started_at);
}

}  // namespace orvacloud::sync_engine
