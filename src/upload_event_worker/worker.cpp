#include "upload_event_worker/worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "orvacloud_services/upload.h"
#include "shared_state/state.h"
#include "sync_engine/kept_copies.h"
#include "upload_event_worker/activity.h"
#include "upload_event_worker/pacing.h"
#include "utils/alerts.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::upload_event_worker {

namespace {

namespace fs = std::filesystem;
using local_store::QueuedEvent;
using std::chrono::milliseconds;

constexpr milliseconds kPoll{1000};

logger::Logger& lg() { return logger::logger(); }

std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string row_key(const QueuedEvent& e) { return "upl_" + std::to_string(e.id); }

// The delta listing pages read to learn whether one object changed; a
// longer backlog is left to the delta run.
constexpr int kMaxCheckPages = 50;

// What the delta listing from the stored cursor says of one recorded file.
struct ServiceCopy {
    // Another content, or no longer active, since the last sync.
    bool changed = false;
    // The latest listing of the object, when it is listed at all.
    Json listed;
};

// Whether the service's copy of the recorded file changed since the last
// sync: the delta listing from the stored cursor names the object so.
// nullopt when the service could not tell.
std::optional<ServiceCopy> service_copy(const std::string& user_id, const Json& record) {
    const std::string key = text(record, "objectKey");
    const auto cursor = app_phase::stored_sync_date();
    if (key.empty() || !cursor) return ServiceCopy{};  // no sync has completed to compare with
    auto url = nms::listing_url("nmsSyncDeltaAPI", {});
    if (!url) return std::nullopt;
    std::optional<Json> listed;
    for (int page = 1;; ++page) {
        auto [code, body] = nms::orvacloud_delta_sync(user_id, cursor, *url);
        if (code != ReturnCode::success) return std::nullopt;
        for (const Json& o : body["objects"]) {
            if (o.is_object() && text(o, "objectKey") == key) listed = o;  // the latest counts
        }
        const Json next = body.value("nextLink", Json());
        if (!next.is_string()) break;
        if (page == kMaxCheckPages) return std::nullopt;
        url = nms::next_page_url(next.get<std::string>());
        if (!url) return std::nullopt;
    }
    if (!listed) return ServiceCopy{};
    if (text(*listed, "status") != "A")
        return ServiceCopy{true, *listed};  // the removal keeps the edit as new
    // A new version in place: the delta run keeps the edit as a conflict
    // copy beside it.  One that was also moved or renamed is not one the
    // delta run compares with the local file: the edit goes up as before.
    const bool in_place = text(*listed, "parentObjectKey") == text(record, "parentKey") &&
                          text(*listed, "objectName") == text(record, "objectName");
    const bool changed =
        in_place && (listed->value("sizeInBytes", Json()) != record.value("sizeInBytes", Json()) ||
                     text(*listed, "hash") != text(record, "hash"));
    return ServiceCopy{changed, *listed};
}

// Whether a queued move takes a file to `path` (a move of the file or of a
// folder that holds it).  Its source need not be recorded: a file moved
// away and back before the change processor took the first move is
// reported moved on from the place it had been moved to, which the change
// processor then reads as the recorded file's.  Until that move is done,
// nothing here says whose the file is.
bool arrives_by_queued_move(const std::string& path) {
    return !local_store::places_before_queued_moves(0, path).empty();
}

std::function<void(const std::string&)>& before_open_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}
std::function<void(const std::string&)>& before_lock_test_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}
std::function<void(const std::string&)>& after_upload_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Files the user was told cannot be read; a file leaves the set once it
// went up, so a later lock is told again.
struct ToldUnreadable {
    std::mutex mutex;
    std::set<std::string> paths;
};
ToldUnreadable& told_unreadable() {
    static ToldUnreadable told;
    return told;
}
// True the first time for `path` since it was last forgotten.
bool tell_unreadable(const std::string& path) {
    auto& t = told_unreadable();
    std::lock_guard lock(t.mutex);
    return t.paths.insert(path).second;
}
void forget_unreadable(const std::string& path) {
    auto& t = told_unreadable();
    std::lock_guard lock(t.mutex);
    t.paths.erase(path);
}

// One less upload under way, never below 0.
void uploading_done() {
    auto& count = initialize::state().uploading_cnt;
    int v = count.load();
    while (v > 0 && !count.compare_exchange_weak(v, v - 1)) {
    }
}

class Pass {
public:
    Pass(std::string user_id, std::mutex& mutex) : user_id_(std::move(user_id)), mutex_(mutex) {}
    void run();

private:
    void handle(const QueuedEvent& e);
    // The object key of the folder `folder` (nullopt when it has no record).
    std::optional<std::string> parent_key(const std::string& folder);
    void show_row(const QueuedEvent& e, const std::string& name, const std::string& folder,
                  std::uintmax_t size);
    void upload(const QueuedEvent& e, const Json& record, const std::string& folder,
                const std::string& name, const std::optional<std::string>& parent,
                const upload::SourceFile& source);
    // The service's new version of a recorded file is this client's own
    // upload, stored before its answer was recorded: it is recorded now as
    // that upload would have been.  True when it was.
    bool adopt_own_upload(const Json& record, const Json& listed, const std::string& folder,
                          const std::optional<std::string>& local_hash);
    // The sync folder, every file uploaded is read through, and the device
    // of its file system, once known; nullopt while the store names none.
    struct SyncFolder {
        std::string path;
        std::optional<std::uint64_t> device;
    };
    const std::optional<SyncFolder>& sync_folder();
    // A failed upload goes back: a changed file to the tail of
    // upload_events (after a growing wait), a new one to the parked events
    // for the next delta run; a changed file is parked too after
    // kMaxAttempts failures.
    void put_back(const QueuedEvent& e, bool known);
    // A file that cannot be read waits among the parked events, which every
    // delta tick hands back; the user is told once per file.
    void park_unreadable(const QueuedEvent& e, bool known);
    // An edit of a known file gone from its place (moved, or its folder
    // moved, a moment ago, before the watcher reported it; or deleted):
    // it waits among the parked events, from which the change processor's
    // move takes it along to the new place.  Handed back while the file is
    // still gone, the change processor drops it.
    void park_gone(const QueuedEvent& e);

    std::string user_id_;
    std::mutex& mutex_;
    database::Value is_selective_sync_;
    std::map<std::string, int> failures_;  // by source path, this pass
    std::optional<SyncFolder> sync_folder_;
};

const std::optional<Pass::SyncFolder>& Pass::sync_folder() {
    if (sync_folder_ && sync_folder_->device) return sync_folder_;
    auto holder = local_store::get_root_folder_path(user_id_);
    if (!holder || !holder->has_value()) return sync_folder_;
    SyncFolder folder;
    folder.path = utils::join_path(**holder, local_store::sync_folder_name(user_id_));
    struct stat st {};
    if (::stat(folder.path.c_str(), &st) == 0)
        folder.device = static_cast<std::uint64_t>(st.st_dev);
    sync_folder_ = std::move(folder);
    return sync_folder_;
}

bool Pass::adopt_own_upload(const Json& record, const Json& listed, const std::string& folder,
                            const std::optional<std::string>& local_hash) {
    const std::string key = text(record, "objectKey");
    const std::string hash = text(listed, "hash");
    if (text(listed, "status") != "A" || hash.empty() ||
        !listed.value("sizeInBytes", Json()).is_number()) {
        return false;
    }
    const auto sent = local_store::uploads_sent(key);
    if (hash != local_hash && std::find(sent.begin(), sent.end(), hash) == sent.end()) return false;
    database::DesktopDB::get_instance()->transaction([&](database::DesktopDB&) {
        local_store::store_object_record(is_selective_sync_, false, folder, hash, listed);
        local_store::store_upload_details(key);
        local_store::forget_uploads_sent(key);
    });
    return true;
}

std::optional<std::string> Pass::parent_key(const std::string& folder) {
    auto record = local_store::fetch_object_metadata(true, utils::local_dirname(folder),
                                                     utils::local_basename(folder));
    if (!record) throw std::runtime_error("the record of the folder " + folder + " is unreadable");
    const std::string key = text(*record, "objectKey");
    if (key.empty()) return std::nullopt;
    return key;
}

void Pass::show_row(const QueuedEvent& e, const std::string& name, const std::string& folder,
                    std::uintmax_t size) {
    auto [icon, color] = utils::get_file_icon(name, "application");
    Json r = Json::object();
    r["object_key"] = row_key(e);
    r["file_icon"] = icon;
    r["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
    r["file_text"] = "[b]" + utils::escape_markup(name) + "[/b]";
    r["file_path"] = folder;
    r["status_opacity"] = 1;
    r["status_disabled"] = false;
    r["file_status"] =
        "Uploading " + utils::get_file_size_string(static_cast<double>(size)) + " file to cloud";
    put_activity_row(RowList::sync, mutex_, r);
}

void Pass::put_back(const QueuedEvent& e, bool known) {
    const int failures = ++failures_[e.srcPath];
    if (!known || failures >= kMaxAttempts) {
        if (known) {
            lg().info(fill("Upload of {} failed {} times; it waits for the next sync",
                           {e.srcPath, std::to_string(failures)}),
                      &log_params);
        }
        failures_.erase(e.srcPath);
        const std::int64_t kind =
            known ? e.eventId : static_cast<std::int64_t>(EventEnum::evt_create);
        local_store::replace_upload_event(e.id, [&] {
            expect_success(local_store::set_nms_ignored_events(kind, e.isDir != 0, "upload",
                                                               e.srcPath, e.destPath),
                           "the upload could not be parked");
        });
        return;
    }
    local_store::replace_upload_event(e.id, [&] {
        expect_success(
            local_store::set_upload_event(e.eventId, e.isDir != 0, e.srcPath, e.destPath),
            "the upload could not be queued again");
    });
    // The same file again at once would only meet the same refusal.
    wait_unless_suspended(retry_delay(failures));
}

void Pass::park_gone(const QueuedEvent& e) {
    lg().info(e.srcPath + " is gone from its place; its edit waits among the parked events",
              &log_params);
    local_store::replace_upload_event(e.id, [&] {
        expect_success(
            local_store::set_nms_ignored_events(e.eventId, false, "upload", e.srcPath, e.destPath),
            "the upload could not be parked");
    });
}

void Pass::park_unreadable(const QueuedEvent& e, bool known) {
    const std::int64_t kind = known ? e.eventId : static_cast<std::int64_t>(EventEnum::evt_create);
    local_store::replace_upload_event(e.id, [&] {
        expect_success(local_store::set_nms_ignored_events(kind, e.isDir != 0, "upload", e.srcPath,
                                                           e.destPath),
                       "the unreadable file could not be parked");
    });
    if (!tell_unreadable(e.srcPath)) return;
    const std::string name = utils::printable_text(utils::local_basename(e.srcPath));
    utils::orvacloud_notification("A file cannot be uploaded",
                                  "\"" + name +
                                      "\" cannot be read (another program may hold it), so it "
                                      "was not uploaded. It is tried again at the next sync.",
                                  6, 48);
}

void Pass::upload(const QueuedEvent& e, const Json& record, const std::string& folder,
                  const std::string& name, const std::optional<std::string>& parent,
                  const upload::SourceFile& source) {
    const bool known = !record.empty();
    const std::string known_key = text(record, "objectKey");
    const auto hash = source.hash();
    // What goes up as a new version is noted first: should the client stop
    // after the service stored it and before the answer is recorded, the
    // next run knows that version for its own.
    if (known && hash && !known_key.empty()) local_store::note_upload_sent(known_key, *hash);
    if (!known && hash && parent) local_store::note_new_upload_sent(*parent, name, *hash);
    ++initialize::state().uploading_cnt;
    const upload::UploadResult outcome =
        upload::orvacloud_upload(user_id_, name, source, hash, parent.value_or(""));
    if (known) {
        lg().info(fill("status of orvacloud_upload = {}", {to_string(outcome.code)}), &log_params);
    }
    if (outcome.code == ReturnCode::success) {
        if (auto& hook = after_upload_hook()) hook(e.srcPath);
        local_store::replace_upload_event(e.id, [&] {
            local_store::store_object_record(is_selective_sync_, false, folder, hash,
                                             outcome.record);
            local_store::store_upload_details(text(outcome.record, "objectKey"));
            if (!known_key.empty()) local_store::forget_uploads_sent(known_key);
        });
        if (!known && parent) local_store::forget_new_upload_sent(*parent, name);
        failures_.erase(e.srcPath);
        forget_unreadable(e.srcPath);
        // A new file sent from a place the watcher has not seen it at (it
        // came back there after the watcher's last look): should the user
        // take it away before the next look, its removal is the sync
        // engine's to queue.
        if (!known && !watcher::SeenFolders(user_id_).holds_file(e.srcPath)) {
            const std::string key = text(outcome.record, "objectKey");
            if (!key.empty()) watcher::note_unseen_item(e.srcPath, key);
        }
        update_display_object_status(mutex_, row_key(e), ObjectStatus::upl_success);
        return;
    }
    if (known) lg().info("status is not success orvacloud_upload", &log_params);
    uploading_done();
    if (outcome.code == ReturnCode::abort_thread) {
        lg().info(fill("aborting status: {} ", {to_string(outcome.code)}), &log_params);
        update_display_object_status(mutex_, row_key(e), ObjectStatus::upl_abort);
        // The row stays first.  A pause or a stop is seen at the top of the
        // loop; without one (the network went away) wait before the retry.
        if (!uploads_paused()) wait_unless_suspended(kPoll);
        return;
    }
    // Either storage-full code holds every upload back, whichever request
    // (single or chunked) met the full storage and whether the file is new
    // or changed; the row stays first until the hold is cleared.
    if (outcome.storage_full()) {
        lg().info("User quota exhausted.");
        update_display_object_status(mutex_, row_key(e), ObjectStatus::quota_exhausted);
        utils::hold_uploads_for_full_storage();
        return;
    }
    update_display_object_status(mutex_, row_key(e), ObjectStatus::upl_failed);
    put_back(e, known);
}

void Pass::handle(const QueuedEvent& e) {
    if (e.isDir) {
        // Only files are queued for upload; a folder row would stay first.
        lg().info(fill("Upload event {} names a folder and is dropped", {std::to_string(e.id)}),
                  &log_params);
        local_store::delete_upload_event(e.id);
        return;
    }
    const std::string folder = utils::local_dirname(e.srcPath);
    const std::string name = utils::local_basename(e.srcPath);
    auto record = local_store::fetch_object_metadata(false, folder, name);
    if (!record) throw std::runtime_error("the object tree could not be read");
    const bool known = !record->empty();
    std::optional<std::string> parent;
    if (!known) {
        lg().info("file upload in progress", &log_params);
        parent = parent_key(folder);
    }

    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // The folder was moved or renamed, and the change processor has
        // not sent that yet: it takes the edits waiting here along.
        if (local_store::place_after_queued_moves(0, e.srcPath)) {
            wait_unless_suspended(kPoll);
            return;
        }
        if (known) {
            park_gone(e);
        } else if (watcher::SeenFolders(user_id_).holds_file(e.srcPath)) {
            // A new file the watcher saw there, in a folder moved or renamed
            // since its look: the watcher's next look reports the folder's
            // move, which takes the parked creation along; else nothing
            // would send the file up.
            lg().info(
                e.srcPath + " is gone with its folder; its creation waits among the parked events",
                &log_params);
            local_store::replace_upload_event(e.id, [&] {
                expect_success(local_store::set_nms_ignored_events(
                                   static_cast<std::int64_t>(EventEnum::evt_create), false,
                                   "upload", e.srcPath, std::nullopt),
                               "the upload could not be parked");
            });
        } else {
            lg().info("Deleting the upload event of " + e.srcPath + ": its folder is gone",
                      &log_params);
            local_store::delete_upload_event(e.id);
        }
        return;
    }
    // A link is not followed: what it points to may lie outside the folder.
    const auto status = fs::symlink_status(e.srcPath, ec);
    const bool regular = !ec && fs::is_regular_file(status);
    // An empty file goes up like any other.
    const std::uintmax_t size = regular ? fs::file_size(e.srcPath, ec) : 0;
    const auto gone = [&] {
        lg().info(fill("{}::{}::{} has been moved or deleted",
                       {std::to_string(e.id), std::to_string(e.eventId), e.srcPath}),
                  &log_params);
        // An unknown answer counts as a pending change: the row waits.
        if (local_store::if_event_exists_in_nms(e.srcPath) != Presence::no) {
            wait_unless_suspended(kPoll);  // the change processor goes first
            return;
        }
        if (!known) {
            wait_unless_suspended(kPoll);
            // Moved away (and maybe back) since the watcher's last look,
            // which still holds it here: that look's next turn reports
            // where it went, and nothing if it came back.  Dropped, a file
            // back in its place would never go up; parked, its creation is
            // handed back to the change processor at the next tick.
            if (watcher::SeenFolders(user_id_).holds_file(e.srcPath)) {
                lg().info(e.srcPath +
                              " is gone from where the watcher saw it; its creation waits for "
                              "the watcher's next look",
                          &log_params);
                local_store::replace_upload_event(e.id, [&] {
                    expect_success(local_store::set_nms_ignored_events(
                                       static_cast<std::int64_t>(EventEnum::evt_create), false,
                                       "upload", e.srcPath, e.destPath),
                                   "the upload could not be parked");
                });
                return;
            }
            local_store::delete_upload_event(e.id);
            return;
        }
        park_gone(e);
    };
    if (ec || !regular) {
        gone();
        return;
    }
    // Nothing recorded here while a queued move brings a file to this
    // place: the file was moved away, that move went up, and it came back
    // before the change processor sent its way back (or it was moved away
    // and back, and on, before the change processor took the first move).
    // The file here may be that recorded one, and the row its edit once the
    // move is done; sent up now as new, the file would stand twice on the
    // service.
    if (!known && arrives_by_queued_move(e.srcPath)) {
        lg().info(e.srcPath + " is not recorded here and a queued move brings a file here; " +
                      "its upload waits for that move",
                  &log_params);
        wait_unless_suspended(kPoll);  // the change processor goes first
        return;
    }
    if (const auto why = utils::unsyncable_name_reason(fs::path(e.srcPath).filename().string())) {
        // The service cannot take the name (a file queued with its folder):
        // no try can succeed.
        lg().error(utils::printable_text(e.srcPath) + " cannot be synced: " + *why, &log_params);
        utils::tell_cannot_sync(e.srcPath, *why);
        local_store::delete_upload_event(e.id);
        return;
    }
    const auto& sync = sync_folder();
    if (!sync) {
        lg().error(utils::printable_text(e.srcPath) +
                       " is not uploaded now: the store names no sync folder",
                   &log_params);
        put_back(e, known);
        return;
    }
    if (auto& hook = before_lock_test_hook()) hook(e.srcPath);
    if (utils::is_locked(sync->path, e.srcPath)) {
        park_unreadable(e, known);
        return;
    }
    // From here on the file is read through one descriptor, opened through
    // the sync folder without following a link anywhere below it and
    // checked to be a regular file of the sync folder's file system: a swap
    // of the path or of a folder on it after the checks above cannot send
    // anything else.
    if (auto& hook = before_open_hook()) hook(e.srcPath);
    std::string why;
    auto source = upload::SourceFile::open(sync->path, e.srcPath, sync->device, why);
    if (!source) {
        if (!fs::exists(fs::symlink_status(e.srcPath, ec))) {
            gone();
            return;
        }
        lg().error(fill("{} is not uploaded: {}", {utils::printable_text(e.srcPath), why}),
                   &log_params);
        local_store::delete_upload_event(e.id);
        return;
    }
    if (known) {
        const Json stored_size = record->value("sizeInBytes", Json());
        if (stored_size.is_number() && stored_size.get<double>() == static_cast<double>(size)) {
            const auto hash = source->hash();
            if (hash && *hash == text(*record, "hash")) {
                lg().info(fill("{}::{}::{} has been already uploaded",
                               {std::to_string(e.id), std::to_string(e.eventId), e.srcPath}),
                          &log_params);
                local_store::delete_upload_event(e.id);
                return;
            }
        }
        // What the file held as last synced, a newer version recorded since
        // and not placed yet (its download given up for now, the service
        // holding a newer one still): no edit, and the download replaces it.
        if (const auto hash = source->hash();
            hash && sync_engine::holds_synced_before(text(*record, "objectKey"), size, *hash) &&
            local_store::if_download_not_placed_at(folder, name) == Presence::yes) {
            lg().info(e.srcPath + " holds the version synced before; the newer version replaces it",
                      &log_params);
            local_store::delete_upload_event(e.id);
            return;
        }
        // An edit made before the service's newer version (already
        // recorded) reached this disk is no edit of that version: it waits,
        // parked, and the download keeps it beside the new version under a
        // conflict name (it then goes up as new).
        if (local_store::if_recorded_version_placed(text(*record, "objectKey")) != Presence::yes) {
            // The delta run that recorded that version may have kept this
            // very edit as a conflict copy before the watcher reported it:
            // kept once is enough (the copy goes up by its own event).
            const auto hash = source->hash();
            const auto kept =
                hash ? sync_engine::kept_copy_of(e.srcPath, size, *hash) : std::nullopt;
            if (kept) {
                lg().info(e.srcPath + ": the local edit is kept already as " + kept->string(),
                          &log_params);
                local_store::delete_upload_event(e.id);
                return;
            }
            lg().info(e.srcPath +
                          ": the service's newer version is still to be placed here; the local "
                          "edit waits for it",
                      &log_params);
            local_store::replace_upload_event(e.id, [&] {
                expect_success(local_store::set_nms_ignored_events(e.eventId, false, "upload",
                                                                   e.srcPath, e.destPath),
                               "the upload could not be parked");
            });
            return;
        }
        // An edit goes up over the version it was made from only: when the
        // service's copy changed since the last sync, both are kept by the
        // delta run, which finds the local file changed and keeps it as a
        // conflict copy (sent up as new) before the service's version takes
        // its place.
        const auto copy = service_copy(user_id_, *record);
        if (!copy) {
            lg().info(e.srcPath +
                          ": the service could not tell whether its copy changed; the "
                          "upload waits",
                      &log_params);
            put_back(e, known);
            return;
        }
        if (copy->changed) {
            // The new version may be this client's own upload, stored just
            // before the client stopped: it is recorded, and the local file
            // goes up over it unless it is that very content.
            const auto local_hash = source->hash();
            if (adopt_own_upload(*record, copy->listed, folder, local_hash)) {
                lg().info(e.srcPath +
                              ": the service's copy is this client's own upload, not recorded "
                              "before; recorded it now",
                          &log_params);
                if (local_hash == text(copy->listed, "hash")) {
                    local_store::delete_upload_event(e.id);
                    return;
                }
                auto adopted = local_store::fetch_object_metadata(false, folder, name);
                if (!adopted) throw std::runtime_error("the object tree could not be read");
                record = std::move(adopted);
                parent = parent_key(folder);
                show_row(e, name, folder, size);
                upload(e, *record, folder, name, parent, *source);
                return;
            }
            lg().info(e.srcPath +
                          ": the service's copy changed since the last sync; the local edit is "
                          "kept as a conflict copy by the next sync",
                      &log_params);
            // Parked, not dropped: where the record's own version never
            // came down here, the sync judges the file by what waits.
            local_store::replace_upload_event(e.id, [&] {
                expect_success(local_store::set_nms_ignored_events(e.eventId, false, "upload",
                                                                   e.srcPath, e.destPath),
                               "the upload could not be parked");
            });
            return;
        }
        parent = parent_key(folder);
    }
    show_row(e, name, folder, size);
    upload(e, *record, folder, name, parent, *source);
}

void Pass::run() {
    lg().info("Start processing upload events created/modified in user folder", &log_params);
    initialize::state().uploading_cnt = 0;
    auto user = local_store::fetch_user_data(user_id_);
    if (!user) throw std::runtime_error("the user's row could not be read");
    if (!*user) throw std::runtime_error("the user has no row");
    is_selective_sync_ = database::Value((*user)->is_selective_sync);

    auto& flags = initialize::thread_state();
    for (;;) {
        if (flags.suspend) {
            lg().info("User logged out finish upload thread.", &log_params);
            break;
        }
        if (uploads_paused()) {
            lg().debug("Object upload is paused.", &log_params);
            wait_unless_suspended(kPoll);
            continue;
        }
        auto head = local_store::get_upload_event();
        if (!head) {
            initialize::state().upl_data_idx = -1;
            break;
        }
        handle(*head);
    }
    bool any_rows;
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        any_rows = !m.display_data.empty();
    }
    if (any_rows) {
        show_sync_complete();
        oc_refresh_data();
    }
}

}  // namespace

void set_before_open(std::function<void(const std::string&)> hook) {
    before_open_hook() = std::move(hook);
}

void set_before_lock_test(std::function<void(const std::string&)> hook) {
    before_lock_test_hook() = std::move(hook);
}

void set_after_upload(std::function<void(const std::string&)> hook) {
    after_upload_hook() = std::move(hook);
}

void process_upload_events(const std::string& user_id, std::mutex& mutex) {
    try {
        Pass(user_id, mutex).run();
    } catch (const std::exception& e) {
        lg().exception(fill("Exception occurred during process_upload_events: {}", {e.what()}),
                       &log_params);
    }
    // The supervisor shows "Uploading N files" while this is not 0.
    initialize::state().uploading_cnt = 0;
    lg().info("All upload events processed", &log_params);
    lg().info("Leave upload thread now", &log_params);
}

}  // namespace orvacloud::upload_event_worker
