#include "backup_event_worker/worker.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "backup_event_worker/walk.h"
#include "base/common.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms.h"
#include "orvacloud_services/upload.h"
#include "shared_state/state.h"
#include "upload_event_worker/activity.h"
#include "upload_event_worker/pacing.h"
#include "utils/alerts.h"
#include "utils/files.h"

namespace orvacloud::backup_event_worker {

namespace {

namespace fs = std::filesystem;
namespace uew = upload_event_worker;
using local_store::QueuedEvent;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPoll{1000};
// How long a row whose wait is not over lets the others go first.
constexpr milliseconds kNotDuePoll{200};

logger::Logger& lg() { return logger::logger(); }

// The head row goes to the tail of the queue with a new id.
void requeue(const QueuedEvent& e) {
    local_store::replace_backup_event(e.id, [&] {
        expect_success(
            local_store::set_backup_event(e.eventId, e.isDir != 0, e.srcPath, e.destPath),
            "the backup row could not be queued again");
    });
}

std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string row_key(const QueuedEvent& e) { return "bkp_" + std::to_string(e.id); }

Json activity_row(const std::string& key, const std::pair<std::string, utils::IconColor>& icon,
                  const std::string& name, const std::string& folder, const std::string& status) {
    const auto& color = icon.second;
    Json r = Json::object();
    r["object_key"] = key;
    r["file_icon"] = icon.first;
    r["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
    r["file_text"] = "[b]" + utils::escape_markup(name) + "[/b]";
    r["file_path"] = folder;
    r["status_opacity"] = 1;
    r["status_disabled"] = false;
    r["file_status"] = status;
    return r;
}

// Where an item goes on the service: the key of its folder there and the
// backup folder it belongs to.
struct Parent {
    std::string objectKey;
    std::int64_t backupId = 0;
};

// Tries of a failing row, by event (kind and paths: a requeued row gets a
// new id), and when it may be tried again.
struct Retry {
    int attempts = 0;
    Clock::time_point not_before;
};
using RetryKey = std::tuple<std::int64_t, std::string, std::string>;
RetryKey key_of(const QueuedEvent& e) { return {e.eventId, e.srcPath, e.destPath.value_or("")}; }

// The item at or above `path`, below its backup folder, whose name the
// service cannot take, with the reason; nullopt when every name is fine.
// Without a known backup folder above it, only the item's own name counts.
std::optional<std::pair<std::string, std::string>> unsyncable_item(const std::string& path) {
    auto& caches = local_store::state().caches;
    std::vector<fs::path> chain;  // the item first, then its folders
    fs::path p(path);
    while (!caches.backup_folder(p.string())) {
        chain.push_back(p);
        const fs::path up = p.parent_path();
        if (up.empty() || up == p) {
            chain.resize(1);
            break;
        }
        p = up;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (auto why = utils::unsyncable_name_reason(it->filename().string())) {
            return std::make_pair(it->string(), *why);
        }
    }
    return std::nullopt;
}

// Such an item can never be backed up, so its row leaves the queue without
// a try; the user is told once which item and why, and not again for what
// lies inside it.  Renaming it brings a new row that syncs.
bool unsyncable(const std::string& path) {
    const auto bad = unsyncable_item(path);
    if (!bad) return false;
    const auto& [item, why] = *bad;
    lg().error(utils::printable_text(path) + " cannot be backed up: " + why, &log_params);
    utils::tell_cannot_sync(item, why);
    return true;
}

class Pass {
public:
    Pass(std::string user_id, std::mutex& mutex) : user_id_(std::move(user_id)), mutex_(mutex) {}
    void run();

private:
    void handle(const QueuedEvent& e);
    void created(const QueuedEvent& e);
    void create_folder(const QueuedEvent& e, const std::string& name, const Parent& parent);
    void upload_file(const QueuedEvent& e, const std::string& name, const Parent& parent);
    void moved(const QueuedEvent& e);
    // A backed-up folder or a backup root at `folder`; nullopt when it is
    // neither (yet).
    std::optional<Parent> parent_of(const std::string& folder) const;
    void done(const QueuedEvent& e);
    // The row failed: to the tail to wait, or out of the queue (marked
    // failed) after kMaxAttempts.
    void failed(const QueuedEvent& e, const std::string& why);

    std::string user_id_;
    std::mutex& mutex_;
    std::map<RetryKey, Retry> retries_;
};

void Pass::done(const QueuedEvent& e) {
    retries_.erase(key_of(e));
    local_store::delete_backup_event(e.id);
}

void Pass::failed(const QueuedEvent& e, const std::string& why) {
    Retry& r = retries_[key_of(e)];
    ++r.attempts;
    if (r.attempts >= kMaxAttempts) {
        lg().error(fill("Backup of {} failed {} times ({}) and is given up",
                        {e.srcPath, std::to_string(r.attempts), why}),
                   &log_params);
        uew::update_display_object_status(uew::RowList::backup, mutex_, row_key(e),
                                          ObjectStatus::upl_failed);
        done(e);
        return;
    }
    lg().info(fill("Backup of {} is tried again later: {}", {e.srcPath, why}), &log_params);
    r.not_before = Clock::now() + uew::retry_delay(r.attempts);
    requeue(e);
}

std::optional<Parent> Pass::parent_of(const std::string& folder) const {
    auto& caches = local_store::state().caches;
    if (auto rec = caches.metadata_backup_path(folder))
        return Parent{rec->objectKey, rec->backupId};
    if (auto root = caches.backup_folder(folder)) return Parent{root->objectKey, root->backupId};
    return std::nullopt;
}

void Pass::create_folder(const QueuedEvent& e, const std::string& name, const Parent& parent) {
    auto [code, answer] = nms::orvacloud_create_backup_folder(user_id_, name, parent.objectKey);
    Json object;
    if (code == ReturnCode::success && answer) {
        const Json body = parse_json(answer->body);
        if (body.is_object() && body.contains("objects") && body["objects"].is_array() &&
            !body["objects"].empty() && body["objects"][0].is_object()) {
            object = body["objects"][0];
        }
    }
    if (!object.is_object() || text(object, "objectKey").empty()) {
        lg().info("Creation of backup folder" + e.srcPath, &log_params);
        failed(e, code == ReturnCode::success ? "the service answered no folder"
                                              : "the service refused the folder");
        return;
    }
    local_store::store_backup_object_details(true, e.srcPath, utils::local_basename(e.srcPath),
                                             std::nullopt, parent.backupId, object);
    local_store::BackupPathRecord record;
    record.backupId = parent.backupId;
    record.sizeInBytes = number(object, "sizeInBytes");
    record.objectKey = text(object, "objectKey");
    local_store::state().caches.put_metadata_backup_path(e.srcPath, record);
    done(e);
}

void Pass::upload_file(const QueuedEvent& e, const std::string& name, const Parent& parent) {
    std::error_code ec;
    // An empty file is backed up like any other.
    const auto size = fs::file_size(e.srcPath, ec);
    if (ec) {
        done(e);
        return;
    }
    if (utils::is_locked(e.srcPath)) {
        failed(e, "the file is locked");
        return;
    }
    const std::string folder = utils::local_dirname(e.srcPath);
    uew::put_activity_row(
        uew::RowList::backup, mutex_,
        activity_row(row_key(e), utils::get_file_icon(name, "application"), name, folder,
                     "Uploading " + utils::get_file_size_string(static_cast<double>(size)) +
                         " file to My Backup"));
    const auto hash = utils::get_file_hash(e.srcPath);
    const upload::UploadResult outcome =
        upload::orvacloud_upload_backup(user_id_, name, e.srcPath, hash, parent.objectKey);
    if (outcome.code == ReturnCode::success) {
        local_store::store_backup_object_details(false, e.srcPath, name, hash, parent.backupId,
                                                 outcome.record);
        local_store::BackupPathRecord record;
        record.backupId = parent.backupId;
        record.sizeInBytes = number(outcome.record, "sizeInBytes");
        record.hash = hash;
        record.objectKey = text(outcome.record, "objectKey");
        local_store::state().caches.put_metadata_backup_path(e.srcPath, record);
        uew::update_display_object_status(uew::RowList::backup, mutex_, row_key(e),
                                          ObjectStatus::upl_success);
        done(e);
        return;
    }
    if (outcome.code == ReturnCode::abort_thread) {
        lg().info(fill("aborting status: {} ", {to_string(outcome.code)}), &log_params);
        lg().info("Backup status of file" + e.srcPath + " is aborted.", &log_params);
        // The row stays first; without a pause flag (the network went
        // away) wait before the retry.
        if (!uew::uploads_paused()) uew::wait_unless_suspended(kPoll);
        return;
    }
    lg().info("Backup status of file" + e.srcPath + " is failed.", &log_params);
    // Either storage-full code holds every upload back; the row stays first
    // until the hold is cleared.
    if (outcome.storage_full()) {
        lg().info("User quota limit exhausted, can't backup", &log_params);
        uew::update_display_object_status(uew::RowList::backup, mutex_, row_key(e),
                                          ObjectStatus::quota_exhausted);
        utils::hold_uploads_for_full_storage();
        return;
    }
    uew::update_display_object_status(uew::RowList::backup, mutex_, row_key(e),
                                      ObjectStatus::upl_failed);
    failed(e, "the upload failed");
}

void Pass::created(const QueuedEvent& e) {
    std::error_code ec;
    const auto status = fs::symlink_status(e.srcPath, ec);
    if (ec || !fs::exists(status)) {
        done(e);
        return;
    }
    if (fs::is_symlink(status)) {
        // Links are not followed: one may point outside the backup folder
        // or back into it.
        lg().info(fill("{} is a link and is not backed up", {e.srcPath}), &log_params);
        done(e);
        return;
    }
    if (unsyncable(e.srcPath)) {
        done(e);
        return;
    }
    auto& caches = local_store::state().caches;
    if (e.isDir && (caches.backup_folder(e.srcPath) || caches.metadata_backup_path(e.srcPath))) {
        done(e);  // a backup root, or a folder created already: each folder once
        return;
    }
    const std::string folder = utils::local_dirname(e.srcPath);
    const std::string name = utils::local_basename(e.srcPath);
    auto parent = parent_of(folder);
    if (!parent) {
        failed(e, "its folder is not backed up yet");
        return;
    }
    if (e.isDir) {
        create_folder(e, name, *parent);
    } else {
        upload_file(e, name, *parent);
    }
}

void Pass::moved(const QueuedEvent& e) {
    const std::string dest = e.destPath.value_or("");
    std::error_code ec;
    const auto dest_status = fs::symlink_status(dest, ec);
    if (dest.empty() || ec || !fs::exists(dest_status) || unsyncable(dest)) {
        done(e);
        return;
    }
    const std::string src_folder = utils::local_dirname(e.srcPath);
    const std::string src_name = utils::local_basename(e.srcPath);
    const std::string dest_folder = utils::local_dirname(dest);
    const std::string dest_name = utils::local_basename(dest);
    auto record = local_store::fetch_backup_object_metadata(e.isDir != 0, src_folder, src_name);
    if (!record) {
        failed(e, "its record could not be read");
        return;
    }
    if (record->empty()) {
        // Never backed up: what arrived is new.  The folder and its content
        // (walked without following links) are queued in place of the move.
        std::vector<CreateEvent> content;
        if (e.isDir && !fs::is_symlink(dest_status)) content = generate_create_events_4_path(dest);
        local_store::replace_backup_event(e.id, [&] {
            expect_success(local_store::set_backup_event(EventEnum::evt_create, e.isDir != 0, dest,
                                                         std::nullopt),
                           "the moved item could not be queued");
            for (const auto& c : content) {
                expect_success(local_store::set_backup_event(EventEnum::evt_create, c.is_dir,
                                                             c.path, std::nullopt),
                               "the moved folder's content could not be queued");
            }
        });
        retries_.erase(key_of(e));
        return;
    }
    std::string operation;
    if (src_folder == dest_folder && src_name != dest_name) {
        operation = "RENAME";
    } else if (src_folder != dest_folder && src_name == dest_name) {
        operation = "MOVE";
    } else {
        lg().info(fill("{}::{}::{}::{} ignore move event, invalid path",
                       {std::to_string(e.id), std::to_string(e.eventId), e.srcPath, dest}),
                  &log_params);
        done(e);
        return;
    }
    // The destination folder: a backed-up folder, else a backup root.
    std::optional<Parent> parent;
    auto target = local_store::fetch_backup_object_metadata(true, utils::local_dirname(dest_folder),
                                                            utils::local_basename(dest_folder));
    if (!target) {
        failed(e, "the record of the target folder could not be read");
        return;
    }
    if (!target->empty()) {
        parent = Parent{text(*target, "objectKey"), 0};
    } else if (auto root = local_store::state().caches.backup_folder(dest_folder)) {
        parent = Parent{root->objectKey, root->backupId};
    }
    if (!parent || parent->objectKey.empty()) {
        failed(e, "the target folder is not backed up");
        return;
    }
    Json op = *record;
    op["objectName"] = dest_name;
    op["status"] = "A";
    op["parentKey"] = parent->objectKey;
    op["path"] = dest_folder;
    auto [code, answer] = nms::orvacloud_backup_metadata_operation(user_id_, operation, op);
    if (code != ReturnCode::success) {
        failed(e, "the service refused the " + operation);
        return;
    }
    const std::string object_key = text(*record, "objectKey");
    if (operation == "RENAME") {
        // Whole paths: the item's own name and path and those below it.
        local_store::rename_backup_path_recursively("A", dest_name, object_key, e.srcPath, dest);
    } else {
        local_store::update_backup_path_recursively("A", object_key, parent->objectKey, src_folder,
                                                    dest_folder);
    }
    // The paths below the item changed: the cache follows the records.
    local_store::cache_backup_objects();
    done(e);

    std::string status = e.isDir ? "Folder " : "File ";
    status += operation == "RENAME" ? "Renamed" : "Moved";
    status +=
        " [b][color=#2D65CC][ref=<str>]" + uew::folder_text(dest_folder) + "[/ref][/color][/b]";
    const auto icon = e.isDir ? utils::get_file_icon(dest_name, "folder")
                              : utils::get_file_icon(src_name, text(*record, "mimeType"));
    uew::put_activity_row(uew::RowList::backup, mutex_,
                          activity_row(row_key(e), icon, dest_name, dest_folder, status));
}

void Pass::handle(const QueuedEvent& e) {
    switch (e.eventId) {
        case static_cast<std::int64_t>(EventEnum::evt_create):
        case static_cast<std::int64_t>(EventEnum::evt_modify):
            created(e);
            return;
        case static_cast<std::int64_t>(EventEnum::evt_moved):
            moved(e);
            return;
        default:
            // The watcher queues no other kind for backup folders; such a
            // row would otherwise stay first for ever.
            lg().info(fill("Backup event {} of kind {} is not handled and is dropped",
                           {std::to_string(e.id), std::to_string(e.eventId)}),
                      &log_params);
            done(e);
    }
}

void Pass::run() {
    local_store::cache_backup_objects();
    auto& flags = initialize::thread_state();
    for (;;) {
        if (flags.suspend) {
            lg().info("Upload suspended or User logged out, exiting backup events thread.",
                      &log_params);
            break;
        }
        if (uew::uploads_paused()) {
            lg().debug("Object backup is paused.", &log_params);
            uew::wait_unless_suspended(kPoll);
            continue;
        }
        auto head = local_store::get_backup_event();
        if (!head) break;
        auto it = retries_.find(key_of(*head));
        if (it != retries_.end() && Clock::now() < it->second.not_before) {
            // Its wait is not over: the rows behind it go first.
            requeue(*head);
            const auto left =
                std::chrono::duration_cast<milliseconds>(it->second.not_before - Clock::now());
            uew::wait_unless_suspended(std::clamp(left, milliseconds(0), kNotDuePoll));
            continue;
        }
        handle(*head);
    }
}

}  // namespace

void process_backup_events(const std::string& user_id, std::mutex& mutex) {
    lg().info("Start processing backup events created/modified in user folder", &log_params);
    try {
        Pass(user_id, mutex).run();
    } catch (const std::exception& e) {
        lg().exception(fill("Exception occurred during process_backup_events: {}", {e.what()}),
                       &log_params);
    }
    lg().info("All backup events processed", &log_params);
    lg().info("Leave backup thread now", &log_params);
}

}  // namespace orvacloud::backup_event_worker
