// New and changed files: the validation, the hand-over to the upload
// worker, the direct upload of a file that replaced a known one, moves into
// the selection and changes of items still waiting for their upload.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "orvacloud_services/upload.h"
#include "shared_state/state.h"
#include "utils/alerts.h"
#include "utils/files.h"
#include "utils/open_below.h"
#include "watcher/watcher.h"

namespace orvacloud::change_event_handler {

namespace fs = std::filesystem;
using detail::Flow;
using detail::Pass;
using detail::Run;

namespace {

constexpr std::int64_t kCreate = static_cast<std::int64_t>(EventEnum::evt_create);

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::mutex before_open_mutex;
std::function<void(const std::string&)> before_open_override;

std::function<void(const std::string&)> before_open_hook() {
    std::lock_guard lock(before_open_mutex);
    return before_open_override;
}

// The device of the file system that holds `folder`; none when it cannot
// be read.
std::optional<std::uint64_t> device_of(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

std::optional<std::int64_t> record_size(const Json& record) {
    auto it = record.find("sizeInBytes");
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> record_hash(const Json& record) {
    auto it = record.find("hash");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::mutex before_content_check_mutex;
std::function<void(const std::string&)> before_content_check_override;

// The disk holds what the record holds: same size and same content, both
// read from one descriptor opened through the sync folder `user_folder`
// (never through a link below it; a FIFO or a folder in the file's place is
// no match, never a wait).
bool same_as_record(const std::string& user_folder, const std::string& path, const Json& record) {
    const auto rs = record_size(record);
    const auto rh = record_hash(record);
    if (!rs || !rh) return false;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(before_content_check_mutex);
        hook = before_content_check_override;
    }
    if (hook) hook(path);
    utils::FileBelow file = utils::FileBelow::open(user_folder, path);
    if (!file || static_cast<std::int64_t>(file.status().st_size) != *rs) return false;
    const auto hash = utils::get_file_hash(std::move(file), path);
    return hash && *hash == *rh;
}

}  // namespace

void set_before_open(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(before_open_mutex);
    before_open_override = std::move(hook);
}

void set_before_content_check(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(before_content_check_mutex);
    before_content_check_override = std::move(hook);
}

bool upload_events_validations(const std::string& user_id, const std::string& /*first_name*/,
                               std::int64_t nms_id, std::int64_t event_id, bool is_dir,
                               const std::string& src_path) {
    auto& log = logger::logger();
    const std::string user_folder = detail::user_folder_of(user_id);
    const std::string prefix =
        fill("{}::{}::{}", {std::to_string(nms_id), std::to_string(event_id), src_path});
    const std::string folder = utils::local_dirname(src_path);
    const std::string name = utils::local_basename(src_path);

    if (src_path == utils::join_path(user_folder, "profile.png")) {
        log.info(prefix + " upload of profile pic is to be ignored", &log_params);
        return false;
    }
    const bool present = detail::stands(user_folder, src_path);
    if (!present) {
        if (event_id == kCreate &&
            (starts_with(name, "New ") || starts_with(name, "~ew ") || starts_with(name, "$ew "))) {
            log.info(prefix + " New file not present ignore or now", &log_params);
        } else {
            log.info(prefix + " has been moved or deleted", &log_params);
            return false;
        }
    }
    if (is_dir && src_path == user_folder) {
        log.info(prefix + " ignore create event for user folder", &log_params);
        return false;
    }
    // A link (or any other thing that is not a file) in the place of the
    // file is none of the user's files: it never goes up.  Handed to the
    // upload, it would wait among the parked events and come back at each
    // run.
    if (present && !is_dir) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(src_path, ec))) {
            log.info(prefix + " is no regular file (a link in its place); not uploaded",
                     &log_params);
            return false;
        }
    }
    const Json record = detail::record_at(is_dir, folder, name);
    if (!record.empty() && is_dir) {
        log.info(prefix + " ignore create event as entry exists for directory", &log_params);
        return false;
    }
    if (record.empty() || !present) return true;

    if (same_as_record(user_folder, src_path, record)) return false;
    // A file still being written: give it up to three seconds to come back
    // to what the record holds.  An edit that keeps the size is a change.
    const bool at_recorded_place =
        src_path ==
        utils::join_path(detail::text_of(record, "path"), detail::text_of(record, "objectName"));
    for (int cnt = 0; cnt < 3; ++cnt) {
        detail::pause_for(1);
        if (at_recorded_place && same_as_record(user_folder, src_path, record)) return false;
    }
    log.info(prefix + " new file detected and will be uploaded", &log_params);
    return true;
}

namespace detail {

namespace {

// A folder without a record, under a name the service refuses and the
// name repair mends (a backslash), that no queued change creates or moves
// here: a writer that makes missing folders as it goes made it again after
// the client had repaired the first one (whose creation the refusal took).
bool remade_refused_folder(const std::string& folder) {
    const std::string name = utils::local_basename(folder);
    if (!utils::unsyncable_name_reason(name) || utils::unmendable_name_reason(name)) return false;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    if (create_queued(folder)) return false;
    const auto moves = database::DesktopDB::get_instance()->select_query(
        "SELECT count(1) FROM nms_events WHERE event_id=? AND dest_path=?",
        {static_cast<std::int64_t>(EventEnum::evt_moved), folder});
    return !moves.empty() && moves.at(0).at(0).opt_int().value_or(1) == 0;
}

// Repaired as the first one was: renamed in its parent to the safe name
// (the first free "name (n)" when that is taken), and it and all it holds
// queued as new.  A rename that fails leaves the change waiting.
Flow repair_remade_folder(const Run& run, const Pass& p, const std::string& folder) {
    const std::string target =
        free_path(utils::local_dirname(folder), repaired_name(utils::local_basename(folder)), true);
    if (!rename_in_place(folder, target)) return requeue(p);
    logger::logger().info(fill("{} its folder, made again under a name the service refuses, is "
                               "renamed to {}",
                               {p.prefix(), target}),
                          &log_params);
    return queue_then_drop(p, tree_creates(run.user_folder, target));
}

}  // namespace

Flow file_branch(const Run& run, Pass& p) {
    if (!upload_events_validations(run.user_id, run.first_name, p.nms_id, p.event_id, p.is_dir,
                                   p.src_path)) {
        return drop(p);
    }
    const std::string folder = p.src_folder();
    if (!folder_record(folder).empty()) {
        return hand_to_upload(p, p.event_id, p.is_dir, p.src_path, p.dest_path);
    }
    if (is_deleted(true, utils::local_dirname(folder), utils::local_basename(folder))) {
        return drop(p);
    }
    if (remade_refused_folder(folder)) return repair_remade_folder(run, p, folder);
    // The folder's own creation on the service is still to come.
    return requeue(p);
}

Flow move_into_selection(const Run& run, Pass& p) {
    if (p.is_dir) return queue_then_drop(p, tree_creates(run.user_folder, p.dest()));
    p.event_id = kCreate;
    p.src_path = p.dest();
    p.dest_path.reset();
    return file_branch(run, p);
}

namespace {

// A file the service does not have yet, reported moved while its upload
// waits at the old place, and gone from where it went, where the watcher
// still holds it: where it went from there (back to the old place too)
// comes with the watcher's next report, which starts at that place.  The
// upload follows the file there; left at the old place, it would send the
// file up under a name the watcher no longer gives it, and the next report
// would send it up once more.
bool upload_follows_to_where_the_watcher_holds_it(const Run& run, const Pass& p) {
    std::error_code ec;
    if (std::filesystem::symlink_status(p.dest(), ec).type() !=
            std::filesystem::file_type::not_found ||
        !watcher::SeenFolders(run.user_id).holds_file(p.dest())) {
        return false;
    }
    auto db = database::DesktopDB::get_instance();
    if (db->select_query("SELECT 1 FROM upload_events WHERE is_dir=0 AND src_path=? LIMIT 1",
                         {p.src_path})
            .empty()) {
        return false;
    }
    db->update_query("UPDATE upload_events SET src_path=? WHERE is_dir=0 AND src_path=?",
                     {p.dest(), p.src_path});
    logger::logger().info(p.prefix4() + " the upload waiting at " + p.src_path + " follows to " +
                              p.dest() + ", where the watcher holds the file",
                          &log_params);
    return true;
}

}  // namespace

bool stands_as_recorded(const Run& run, const std::string& path, const Json& record) {
    return same_as_record(run.user_folder, path, record);
}

Flow pending_upload(const Run& run, Pass& p) {
    const auto kind = static_cast<EventEnum>(p.event_id);
    // A file the service already has: what waits for the upload worker is
    // an edit of it.  Its removal goes to the service as any other, and its
    // move too, which takes the waiting edit along to the new place; else
    // the service would keep the file at its old place.
    if (!p.is_dir && (kind == EventEnum::evt_delete || kind == EventEnum::evt_moved) &&
        !record_at(false, p.src_folder(), p.src_name()).empty()) {
        return kind == EventEnum::evt_delete ? trash_branch(run, p) : move_branch(run, p);
    }
    if (kind == EventEnum::evt_delete) {
        if (p.is_dir) {
            local_store::delete_entries_from_nms_events(p.src_path);
            local_store::delete_entries_from_upload_events(p.src_path);
        }
        return drop(p);
    }
    if (!p.is_dir && kind == EventEnum::evt_moved && p.dest_path &&
        upload_follows_to_where_the_watcher_holds_it(run, p)) {
        return drop(p);
    }
    if (!p.is_dir && kind == EventEnum::evt_moved && p.dest_path &&
        stands(run.user_folder, *p.dest_path) &&
        upload_events_validations(run.user_id, run.first_name, p.nms_id, kCreate, p.is_dir,
                                  *p.dest_path)) {
        return hand_moved_creation_to_upload(p, *p.dest_path);
    }
    if (stands(run.user_folder, p.src_path) &&
        upload_events_validations(run.user_id, run.first_name, p.nms_id, kCreate, p.is_dir,
                                  p.src_path)) {
        return hand_to_upload(p, kCreate, p.is_dir, p.src_path, p.dest_path);
    }
    return drop(p);
}

Flow direct_upload(const Run& run, Pass& p) {
    auto& log = logger::logger();
    const std::string dest = p.dest();
    const Json obj_detail = record_at(p.is_dir, p.dest_folder(), p.dest_name());
    std::error_code ec;
    if (obj_detail.empty()) {
        // A folder the service never had, moved or renamed here: it and all
        // it holds go up from their new place (what the watcher has not seen
        // in it yet comes with the watcher's next report).
        if (p.is_dir && fs::is_directory(fs::symlink_status(dest, ec))) {
            watcher::SeenFolders seen(run.user_id);
            return queue_then_drop(p, tree_creates(run.user_folder, dest, &seen));
        }
        if (!p.is_dir && stands(run.user_folder, dest) &&
            upload_events_validations(run.user_id, run.first_name, p.nms_id, kCreate, p.is_dir,
                                      dest)) {
            return hand_moved_creation_to_upload(p, dest);
        }
        log.info(p.prefix4() + " ignore move event, invalid path", &log_params);
        return drop(p);
    }
    if (p.is_dir) return drop(p);

    // The file is read through one descriptor, opened through the sync
    // folder without following a link anywhere below it and checked to be
    // a regular file of the sync folder's file system: what the path or a
    // folder on it names meanwhile cannot change what goes up.
    if (const auto hook = before_open_hook()) hook(dest);
    std::string why;
    const auto source =
        upload::SourceFile::open(run.user_folder, dest, device_of(run.user_folder), why);
    const auto size = source ? source->size() : std::nullopt;
    if (!size) {
        if (!fs::exists(fs::symlink_status(dest, ec))) {
            // Gone again before its turn: nothing to upload.
            log.info(p.prefix4() + " ignore move event, invalid path", &log_params);
        } else {
            log.error(fill("{} is not uploaded: {}",
                           {utils::printable_text(dest), source ? "its size cannot be read" : why}),
                      &log_params);
        }
        return drop(p);
    }
    const auto file_hash = source->hash();
    const auto rs = record_size(obj_detail);
    const auto rh = record_hash(obj_detail);
    if (rs && rh && file_hash && *size == *rs && *file_hash == *rh) {
        log.info(p.prefix4() + " ignore move event as entry exists in dest path", &log_params);
        return drop(p);
    }
    // The service's newer version is recorded and still to be downloaded
    // (or its download given up for now, the service's content changing
    // on): what stands here was made before it reached this disk.  It goes
    // to the upload worker, which holds it back until the download keeps it
    // beside the new version, never over it, and lets go a file that holds
    // the version synced before.
    const std::string key = text_of(obj_detail, "objectKey");
    if (!key.empty() && (download_waiting(key) || download_given_up(key))) {
        log.info(p.prefix4() + " the newer version of the file is still to be downloaded",
                 &log_params);
        return hand_to_upload(p, kCreate, p.is_dir, dest, std::nullopt);
    }
    const Json parent_detail = folder_record(p.dest_folder());
    const std::string parent_key = text_of(parent_detail, "objectKey");
    // Never upload without a folder: wait until the folder has a record.
    if (parent_key.empty()) return folder_stands(run, p.dest_folder()) ? requeue(p) : drop(p);

    const upload::UploadResult result =
        upload::orvacloud_upload(run.user_id, p.dest_name(), *source, file_hash, parent_key);
    if (result.code == ReturnCode::success) {
        local_store::store_object_record(run.is_selective_sync, false, p.dest_folder(), file_hash,
                                         result.record);
        local_store::store_upload_details(text_of(result.record, "objectKey"));
        return drop(p);
    }
    if (result.code == ReturnCode::abort_thread) {
        log.info(fill("aborting status: {} for orvacloud_upload ", {to_string(result.code)}),
                 &log_params);
        // The row stays at the head; the next run takes it up once the
        // pause or the network allows (trying again at once would spin).
        return Flow::end_run;
    }
    if (result.storage_full()) {
        log.info("User quota exhausted.");
        utils::hold_uploads_and_tell_of_full_storage();
        return hand_to_upload(p, p.event_id, p.is_dir, p.src_path, p.dest_path);
    }
    return requeue(p);
}

}  // namespace detail

}  // namespace orvacloud::change_event_handler
