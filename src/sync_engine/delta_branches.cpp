// The branches of a delta run: remote removals, additions, content
// changes, moves and renames, on the mirror and in the sync folder.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/helpers.h"
#include "sync_engine/kept_copies.h"
#include "sync_engine/state.h"
#include "utils/alerts.h"
#include "utils/files.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine::delta_detail {

namespace fs = std::filesystem;
using local_store::kMaxLocalPathChars;

namespace {

void debug(const std::string& text) { logger::logger().debug(text, &log_params); }
void error(const std::string& text) { logger::logger().error(text, &log_params); }

bool exists_no_follow(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The service's name of the object when it can be one local path element;
// none (logged) otherwise.
std::optional<std::string> safe_name(const Json& obj) {
    auto name = text_of(obj, "objectName");
    if (name && utils::is_safe_component(*name)) return name;
    error("Ignoring a delta object whose name cannot be a local file name: " +
          dump_compact(obj.value("objectName", Json())) + " (" +
          text_of(obj, "objectKey").value_or("") + ")");
    return std::nullopt;
}

}  // namespace

// A move or rename that waits (for its destination folder, or after the
// disk refused it) is tried again by later runs, also after a restart.
void defer_move(const Run& run, const std::string& object_key, const Json& obj) {
    {
        std::lock_guard lock(state().retry_mutex);
        state().deferred_moves[object_key] = obj;
    }
    save_disk_retries(run.user_id);
}

namespace {

void forget_deferred_move(const std::string& object_key) {
    std::lock_guard lock(state().retry_mutex);
    state().deferred_moves.erase(object_key);
}

void after_failed_copy(const DiskOutcome& out) {
    if (out.kind == DiskOutcome::Kind::failed && out.error.value() == ENOSPC) {
        utils::disk_full_alert();
    }
}

// The same-content copy of a file entry: a local file of the same size,
// hash and sync flag is copied to the entry's place when its folder exists.
// `replaceable` is the entry's own previous content, which may be replaced.
// True when a copy was made.
// A local place of the entry's content (same size, hash and sync flag).
std::optional<local_store::NamePath> content_match(const Json& obj, std::int64_t sync_flag) {
    const auto size = int_of(obj, "sizeInBytes");
    const auto hash = text_of(obj, "hash");
    if (!size || !hash) return std::nullopt;
    // The first place alone: a content may have thousands.
    auto matches = local_store::state().caches.metadata_size_hash({*size, *hash, sync_flag}, 1);
    if (matches.empty()) return std::nullopt;
    return matches.front();
}

// `match` is content_match(obj, sync_flag) when the caller has it already.
bool same_content_copy(const Run& run, const Json& obj, std::int64_t sync_flag,
                       const std::optional<Content>& replaceable,
                       std::optional<std::optional<local_store::NamePath>> match = std::nullopt) {
    if (!match) match = content_match(obj, sync_flag);
    if (!*match) return false;
    const local_store::NamePath& place = **match;
    const auto size = int_of(obj, "sizeInBytes");
    const auto hash = text_of(obj, "hash");
    const std::string src = utils::join_path(place.path, place.objectName);
    const auto parent_key = text_of(obj, "parentObjectKey");
    if (!parent_key) return false;
    const auto parent = record_of(*parent_key);
    if (!parent || !parent->path || !parent->objectName) return false;
    const auto name = safe_name(obj);
    if (!name) return false;
    const std::string folder = utils::join_path(*parent->path, *parent->objectName);
    if (!is_dir(folder) || !exists_no_follow(src)) return false;
    const std::string dst = utils::join_path(folder, *name);
    auto out = copy_verified(run.sync, src, dst, Content{size, hash}, replaceable);
    after_failed_copy(out);
    if (out.kind != DiskOutcome::Kind::done) return false;
    info("File/Folder copied from " + src + " to " + dst);
    // The file holds this version now: a later version's download may
    // replace it, and this one is never fetched again.
    if (const auto key = text_of(obj, "objectKey")) {
        note_synced_before(*key, Content{size, hash});
        local_store::store_placed_details(*key);
    }
    return true;
}

// What the local file at `path` holds unchanged while its record's version
// is not placed here: this run, or an earlier one, recorded a newer version
// before its download, and the file still holds the version before.  That
// is the content this run replaced (the one recorded before, or an edit
// already kept as a conflict copy), or, where the version before is the
// one this client placed (its content no longer recorded), what the file
// holds while no change of it made here waits in the queues.  None when
// the file is judged by its record alone: it holds the recorded version,
// or a change made here.
std::optional<Content> previous_version_held(const Run& run, const std::string& object_key,
                                             const std::string& path, const Content& recorded,
                                             bool version_not_placed) {
    const auto replaced = run.replaced_content.find(object_key);
    const bool replaced_here = replaced != run.replaced_content.end();
    if (!replaced_here && !version_not_placed) return std::nullopt;
    if (file_matches(path, recorded.size, recorded.hash)) return std::nullopt;
    if (replaced_here && replaced->second) {
        if (file_matches(path, replaced->second->size, replaced->second->hash))
            return replaced->second;
        return std::nullopt;
    }
    // Still what it held, in step, when a run recorded the version not
    // placed yet: a change the queues hold of it is the watcher's late
    // report of that version's own placement.
    if (const auto before = synced_before(object_key);
        before && file_matches(path, before->size, before->hash)) {
        return before;
    }
    if (local_store::if_event_exists_in_nms(path) != common::Presence::no ||
        local_store::if_event_exists_in_upload(path) != common::Presence::no ||
        local_store::if_event_exists_in_parked(path) != common::Presence::no) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    auto hash = utils::get_file_hash(path);
    if (!hash) return std::nullopt;
    return Content{static_cast<std::int64_t>(size), std::move(hash)};
}

// What the mirror records of the object's subtree; nullopt (logged) when
// it could not be read.  A file whose newer version is recorded but not yet
// placed here counts with the version before, as long as it holds that
// unchanged: it is no change made here, and must not go up again as new.
std::optional<RecordedTree> recorded_tree(const Run& run, const std::string& object_key) {
    auto rows = local_store::fetch_subtree_contents(object_key);
    if (!rows) {
        error("The records below " + object_key + " could not be read; nothing is removed");
        return std::nullopt;
    }
    RecordedTree tree;
    for (const auto& r : *rows) {
        if (r.size() < 7 || r[0].is_null() || r[1].is_null()) continue;
        const std::string full = utils::join_path(r[0].as_text(), r[1].as_text());
        if (r[2].opt_text() == "FE") {
            Content content{r[3].opt_int(), r[4].opt_text()};
            const auto key = r[5].opt_text();
            if (key) {
                if (auto held = previous_version_held(run, *key, full, content,
                                                      r[6].opt_int().value_or(0) != 0)) {
                    debug("The newer version of " + full +
                          " is not placed here yet; the version before counts as synced");
                    content = std::move(*held);
                }
            }
            tree.files[full] = std::move(content);
        } else {
            tree.folders.insert(full);
        }
    }
    return tree;
}

// A folder that holds only folders, at any depth: what the folder pass
// makes again from the records of a folder whose move or rename a run cut
// short after the disk had changed.
bool only_folders(const std::string& path) {
    std::error_code ec;
    if (!is_dir(path)) return false;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) return false;
    }
    return !ec;
}

// A folder move or rename that a run cut short after the disk move finds
// the folder at its target and, at its old place, only the empty folders
// the folder pass made again from the old records: the move is done, and
// those go rather than pushing the real folder aside.  True then.
bool already_moved(const Run& run, const std::optional<std::string>& type, const std::string& from,
                   const std::string& to) {
    if (type != "FR" || !is_dir(to) || !only_folders(from)) return false;
    info("Folder already moved to " + to + "; removing the empty folders left at " + from);
    remove_item(run.sync, from);
    return true;
}

// Items kept where a removal found them changed or added here: each goes
// up again as new.
void queue_as_new(const std::vector<fs::path>& kept) {
    for (const auto& item : kept) {
        std::error_code ec;
        const bool dir = fs::is_directory(fs::symlink_status(item, ec));
        if (!dir && !fs::is_regular_file(fs::symlink_status(item, ec))) continue;
        local_store::set_nms_events(EventEnum::evt_create, dir, item.string(), std::nullopt);
    }
}

// The local item of an object that can no longer be kept here (its new
// place is too long a local path): only what matches its records goes;
// what was changed or added here stays and goes up again as new.  False
// when it could not be removed.
bool remove_unchanged(const Run& run, const std::string& object_key, const std::string& path) {
    auto recorded = recorded_tree(run, object_key);
    if (!recorded) return false;
    // The watcher's next look reports the removal of what it held here
    // (of the topmost item gone, not of what that held): the client's own,
    // no deletion made here.  Taken for one, it would trash the object on
    // the service once a later run brought it back to this place.  Noted
    // before the removal, so that a look in between finds the note; taken
    // back for what stays and for what went with its folder.
    watcher::SeenFolders seen(run.user_id);
    std::vector<std::string> held;
    for (const auto& entry : recorded->files) {
        if (seen.holds_file(entry.first)) held.push_back(entry.first);
    }
    for (const auto& folder : recorded->folders) {
        if (seen.holds(folder)) held.push_back(folder);
    }
    for (const auto& item : held) watcher::note_own_removal(item);
    std::vector<fs::path> kept;
    const auto out = remove_recorded(run.sync, path, *recorded, &kept);
    for (const auto& item : held) {
        if (out.kind == DiskOutcome::Kind::done && !exists_no_follow(item) &&
            (item == path || exists_no_follow(utils::local_dirname(item)))) {
            continue;
        }
        watcher::take_own_removal(item);
    }
    if (out.kind == DiskOutcome::Kind::failed) return false;
    queue_as_new(kept);
    return true;
}

// An object whose new place the disk refuses (a name along its path longer
// than the file system takes) or keeps out (too long a local path): the
// user is told once, and its local copy goes as remove_unchanged removes
// it, so that it never goes up again under its old name.  True when the
// new place is refused.
bool refused_place(const std::string& new_path, const std::string& object_status) {
    if (object_status == "I") {
        utils::tell_if_path_too_long(new_path, kMaxLocalPathChars);
        return true;
    }
    return utils::tell_if_any_name_too_long(new_path);
}

// An item the disk refused at its old place (a name on its path longer
// than the file system takes, or the whole path too long) and that the
// service moved or renamed to a place the disk takes: nothing of it is
// here, so the queue rows of what it holds go and the end of the run
// brings it down.  Only its own rows: a file elsewhere with the same
// content (an empty file, most often) keeps its row, and is never fetched
// again over what its file holds now.
void bring_down_if_held_back(const std::optional<std::string>& type, const std::string& object_key,
                             const std::string& old_path, const std::string& new_path) {
    if (exists_no_follow(new_path)) return;
    bool held_back = status_for_path(old_path) == "I";
    for (const auto& part : fs::path(old_path))
        held_back |= part.native().size() > utils::kMaxNameBytes;
    if (!held_back) return;
    info(new_path + " was held back at its old place, which the disk refuses; it is brought down");
    local_store::delete_download_object_recursively(type, object_key);
}

std::string mime_for_row(const Json& obj) {
    if (text_of(obj, "objectType") == "FR") return "folder";
    return text_of(obj, "mimeType").value_or("");
}

}  // namespace

namespace {
std::mutex& synced_before_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, Content>& synced_before_map() {
    static std::unordered_map<std::string, Content> m;
    return m;
}
}  // namespace

void note_synced_before(const std::string& object_key, const Content& content) {
    std::lock_guard lock(synced_before_mutex());
    synced_before_map()[object_key] = content;
}

std::optional<Content> synced_before(const std::string& object_key) {
    std::lock_guard lock(synced_before_mutex());
    const auto it = synced_before_map().find(object_key);
    if (it == synced_before_map().end()) return std::nullopt;
    return it->second;
}

}  // namespace orvacloud::sync_engine::delta_detail

namespace orvacloud::sync_engine {
bool holds_synced_before(const std::string& object_key, std::uintmax_t size,
                         const std::string& hash) {
    const auto before = delta_detail::synced_before(object_key);
    return before && before->size && static_cast<std::uintmax_t>(*before->size) == size &&
           before->hash && *before->hash == hash;
}
}  // namespace orvacloud::sync_engine

namespace orvacloud::sync_engine::delta_detail {

void forget_synced_before(const std::string& object_key) {
    std::lock_guard lock(synced_before_mutex());
    synced_before_map().erase(object_key);
}

// ---- removals ------------------------------------------------------------

void apply_removal(Run& run, const Json& obj, const std::string& object_key,
                   const std::optional<CachedObject>& active) {
    if (!active || !active->path || !active->objectName) return;
    const std::string obj_curr_parent = *active->path;
    const std::string obj_curr_name = *active->objectName;
    const std::string filepath = utils::join_path(obj_curr_parent, obj_curr_name);
    debug("filepath to be deleted: " + filepath + " ");
    const auto type = text_of(obj, "objectType");

    // The local copy goes first: a copy that cannot be removed keeps its
    // record, and the removal is tried again by the next run.  Only what
    // matches its record goes; what was changed or added here stays and is
    // sent up again as new.
    std::vector<fs::path> kept;
    if (type == "FR" || type == "FE") {
        auto recorded = recorded_tree(run, object_key);
        auto out = recorded ? remove_recorded(run.sync, filepath, *recorded, &kept)
                            : DiskOutcome{DiskOutcome::Kind::failed, {}, filepath};
        if (out.kind == DiskOutcome::Kind::failed) {
            {
                std::lock_guard lock(state().retry_mutex);
                state().removal_retries[object_key] = obj;
            }
            save_disk_retries(run.user_id);
            return;
        }
    }
    local_store::delete_object_recursively(type, object_key);
    local_store::delete_download_object_recursively(type, object_key);
    {
        std::lock_guard lock(state().retry_mutex);
        state().removal_retries.erase(object_key);
    }
    queue_as_new(kept);
    if (run.is_selective_sync && active->isSyncEnable.value_or(0) == 0) return;
    add_activity_row(run, object_key, obj_curr_name, mime_for_row(obj), obj_curr_parent,
                     type == "FR" ? "Deleted folder from " : "Deleted file from ", obj_curr_parent);
}

// ---- additions -----------------------------------------------------------

namespace {

// A new object has no earlier version here: a local file at its place that
// does not hold its content (or where a new folder goes) was made here and
// never sent.  It is kept under a conflict name (and goes up as new) before
// the download or the folder can take the place.  When it cannot be kept,
// the run stops (throws) and the page is listed again by the next one.
void keep_local_file_at_new_place(Run& run, const Json& obj) {
    const bool folder_object = text_of(obj, "objectType") == "FR";
    const auto parent_key = text_of(obj, "parentObjectKey");
    const auto name = text_of(obj, "objectName");
    if (!parent_key || !name || !utils::is_safe_component(*name)) return;
    const auto folder = existing_folder_path(run, *parent_key);
    if (!folder) return;
    const std::string target = utils::join_path(*folder, *name);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) return;
    if (!folder_object && file_matches(target, int_of(obj, "sizeInBytes"), text_of(obj, "hash")))
        return;
    // Another object recorded at this place (moved away later in the
    // listing) settles its own file.
    const auto other = local_store::fetch_object_metadata(false, utils::local_dirname(target),
                                                          utils::local_basename(target));
    if (!other || !other->empty()) return;
    keep_unsent_local_file(run.sync, target);
}

}  // namespace

fs::path keep_unsent_local_file(const SyncFolder& sync, const std::string& target) {
    const auto out = move_item(sync, target, conflict_path(target));
    after_failed_copy(out);
    if (out.kind != DiskOutcome::Kind::done) {
        throw std::runtime_error("the local file " + target + " could not be kept");
    }
    info("A new file from the service takes the place of " + target +
         ", which was never sent; kept as " + out.path.string());
    // Whatever was queued for the old name now concerns the kept file.
    if (local_store::delete_content_events(target) != ReturnCode::success ||
        local_store::set_nms_events(EventEnum::evt_create, false, out.path.string(),
                                    std::nullopt) != ReturnCode::success) {
        throw std::runtime_error("the kept file " + out.path.string() + " could not be queued");
    }
    return out.path;
}

// A new file listed at a place from which this client sent up the listed
// content as a new file, and whose upload's answer never came (the
// connection dropped after the service stored it): the item is this
// client's own, recorded as uploaded, and nothing comes down.  Where the
// local file stands, it is the item's (a later edit of it goes up as the
// item's new version); else the local file, taken for one never sent,
// would be set aside under a conflict name.  Where nothing stands any
// more (the user moved or removed the file since), the item's removal is
// queued: a move of it queued before takes it along first, and one that
// already went up as a new file leaves this copy to go; else it would
// come down again.
bool own_new_upload(Run& run, const Json& obj) {
    const auto parent_key = text_of(obj, "parentObjectKey");
    const auto name = text_of(obj, "objectName");
    const auto key = text_of(obj, "objectKey");
    const auto hash = text_of(obj, "hash");
    if (!parent_key || !name || !key || !hash || hash->empty() || !int_of(obj, "sizeInBytes") ||
        !utils::is_safe_component(*name)) {
        return false;
    }
    if (!local_store::new_upload_sent(*parent_key, *name, *hash)) return false;
    // The folder may be gone from its recorded place (renamed, moved or
    // removed by the user, and not reported yet): the folder's own change
    // takes the record along, and nothing is done on disk.  One that
    // stands there must be a folder of the sync folder's (not reached
    // through a link).
    const auto folder = recorded_folder_path(run, *parent_key);
    if (!folder) return false;
    std::error_code ec;
    const bool folder_here = fs::symlink_status(*folder, ec).type() != fs::file_type::not_found;
    if (folder_here && !run.sync.holds_folder(*folder)) return false;
    const std::string target = utils::join_path(*folder, *name);
    const auto here = fs::symlink_status(target, ec);
    const bool gone = folder_here && here.type() == fs::file_type::not_found;
    if (folder_here && !gone && !fs::is_regular_file(here)) return false;
    const auto other = local_store::fetch_object_metadata(false, *folder, *name);
    if (!other || !other->empty()) return false;
    queue_for_store(
        run, obj, [object_key = *key, folder_key = *parent_key, name = *name, target, gone] {
            if (local_store::clear_modified_download_record(object_key) != ReturnCode::success) {
                throw std::runtime_error("the download row of " + object_key +
                                         " could not be cleared");
            }
            local_store::store_upload_details(object_key);
            local_store::forget_new_upload_sent(folder_key, name);
            if (gone && local_store::set_nms_events(EventEnum::evt_delete, false, target,
                                                    std::nullopt) != ReturnCode::success) {
                throw std::runtime_error("the removal of " + target + " could not be queued");
            }
            info("The new file " + target + " on the service is this client's own " +
                 "upload, whose answer never came; recorded as uploaded" +
                 (gone ? ", and its removal queued: the file left that place here" : ""));
        });
    return true;
}

// A new folder listed at a place where this client's creation of a folder
// met no answer, and where nothing stands now: the user renamed, moved or
// removed the folder since, and the change processor, whose creation of it
// waits at the head of its queue, records it and takes it on.  Made here
// again, it would undo what the user did.
bool own_unanswered_folder(Run& run, const Json& obj) {
    const auto parent_key = text_of(obj, "parentObjectKey");
    const auto name = text_of(obj, "objectName");
    if (!parent_key || !name || !utils::is_safe_component(*name)) return false;
    const auto folder = existing_folder_path(run, *parent_key);
    if (!folder) return false;
    const std::string target = utils::join_path(*folder, *name);
    if (!local_store::unanswered_folder(target)) return false;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return false;
    info("The new folder " + target + " on the service is this client's own, whose creation " +
         "met no answer; it has left that place here, and the change processor takes it on");
    return true;
}

void apply_addition(Run& run, Json& obj, const std::optional<CachedObject>& record) {
    const bool file = text_of(obj, "objectType") == "FE";
    if (file && !record && own_new_upload(run, obj)) return;
    if (!file && !record && text_of(obj, "objectType") == "FR" && own_unanswered_folder(run, obj))
        return;
    keep_local_file_at_new_place(run, obj);
    const std::int64_t flag = record ? record->isSyncEnable.value_or(0) : 0;
    // A copy is made into the folder's place: a folder still waiting in the
    // batch is stored first.
    const auto parent_key = text_of(obj, "parentObjectKey");
    // Looked up once: storing the batch leaves the caches as they are.
    const auto match = file ? content_match(obj, flag) : std::nullopt;
    if (file && parent_key && run.pending_keys.count(*parent_key) && match) flush_store(run);
    // The file's content may already lie elsewhere in the sync folder; a
    // copy made before the record exists is followed by the store.
    const bool copied = file && match && same_content_copy(run, obj, flag, std::nullopt, match);
    queue_for_store(run, std::move(obj));
    if (copied) flush_store(run);
}

// ---- content changes -----------------------------------------------------

namespace {
// Whether the download row of a file holds a version not placed here: to
// be downloaded, or given up after failed tries (the service had a newer
// version by then).  False when there is no such row or it cannot be read
// (logged).
bool download_not_placed(Run& run, const std::string& object_key) {
    if (const auto* file = page_file_of(run, object_key)) return file->download_waiting;
    try {
        const auto rows = database::DesktopDB::get_instance()->select_query(
            "SELECT count(1) FROM object_download WHERE object_key=? AND is_downloaded=0 AND "
            "is_uploaded=0",
            {object_key});
        return !rows.empty() && !rows.front().empty() && rows.front().front().as_int() > 0;
    } catch (const std::exception& e) {
        error("The download row of " + object_key + " could not be read: " + e.what());
        return false;
    }
}
}  // namespace

void apply_content_change(Run& run, const Json& obj, const std::string& object_key,
                          const CachedObject& record) {
    const bool is_file = text_of(obj, "objectType") == "FE";
    // The listing names every version stored since the cursor: one older
    // than the recorded version was followed by it (quick edits sent from
    // here, or made elsewhere), and storing it would take the record back
    // to content the file no longer holds.
    if (is_file && record.status == "A") {
        const auto listed_version = int_of(obj, "version");
        std::optional<std::int64_t> recorded;
        if (listed_version) {
            const auto* file = page_file_of(run, object_key);
            recorded = file ? file->version : local_store::recorded_version(object_key);
        }
        if (recorded && *listed_version < *recorded) {
            debug("Skipping version " + std::to_string(*listed_version) + " of " + object_key +
                  ": version " + std::to_string(*recorded) + " is recorded");
            return;
        }
    }
    if (!is_file) {
        queue_for_store(run, obj);
        return;
    }
    if (record.status == "I") {
        // Held back (too long a local path): nothing of it is here, but its
        // record follows the service's newest version, which comes down
        // once a move or rename brings the file to a place the disk takes.
        queue_for_store(run, obj);
        return;
    }
    if (record.status != "A") return;
    const auto listed_size = int_of(obj, "sizeInBytes");
    const auto listed_hash = text_of(obj, "hash");
    // The record holds the listed version, and that version is settled
    // here (downloaded, sent from here, or held back): the entry is listed
    // again, as the echo of this client's own upload or move is.  There is
    // nothing to apply: a local file that differs from it holds a later
    // edit, which goes up by its own upload.
    const bool stored_before =
        record.sizeInBytes == listed_size && record.hash && record.hash == listed_hash;
    if (stored_before) {
        const auto* file = page_file_of(run, object_key);
        if (file ? file->download_settled
                 : local_store::if_recorded_version_placed(object_key) == common::Presence::yes) {
            return;
        }
    }
    // A folder on its way swapped for a link leads elsewhere: the file is
    // not here.
    const std::optional<std::string> local =
        record.path && record.objectName && run.sync.holds_folder(*record.path)
            ? std::optional(utils::join_path(*record.path, *record.objectName))
            : std::nullopt;
    // Whether the local file (a regular file) has this size and digest.  Like
    // its digest (read once, and only when the size matches), what the file
    // is and its size are looked at once: this entry asks up to five times
    // before it changes anything on disk, and after the kept copy below it
    // no longer asks.
    struct LocalFile {
        bool regular = false;
        std::optional<std::int64_t> size;
    };
    std::optional<LocalFile> local_file;
    const auto look_at_local = [&]() -> const LocalFile& {
        if (!local_file) {
            local_file.emplace();
            std::error_code ec;
            local_file->regular = fs::is_regular_file(fs::symlink_status(*local, ec));
            if (local_file->regular) {
                const auto n = fs::file_size(*local, ec);
                if (!ec) local_file->size = static_cast<std::int64_t>(n);
            }
        }
        return *local_file;
    };
    std::optional<std::optional<std::string>> local_digest;
    const auto local_holds = [&](std::optional<std::int64_t> size,
                                 const std::optional<std::string>& hash) {
        if (!local) return false;
        const LocalFile& file = look_at_local();
        if (!file.regular || (size && file.size != size)) return false;
        if (!hash || hash->empty()) return true;
        if (!local_digest) local_digest = utils::get_file_hash(*local);
        return *local_digest == hash;
    };
    const bool local_is_listed = local_holds(listed_size, listed_hash);
    // The listed version may be this client's own upload, stored by the
    // service just before the client stopped and never recorded: its
    // content was noted as sent, or the local file holds it.  It is
    // recorded as the completed upload would have been, and nothing is
    // downloaded over the local file: one that differs from it holds a
    // later edit, which goes up by its own upload.
    if (listed_size && listed_hash && !listed_hash->empty()) {
        const auto sent = local_store::uploads_sent(object_key);
        if (local_is_listed || std::find(sent.begin(), sent.end(), *listed_hash) != sent.end()) {
            // The file holds this version: a later version in the run, and
            // its download, find it unchanged (not as it was before the
            // run's first version of it).
            if (local_is_listed) {
                const Content held{listed_size, listed_hash};
                run.replaced_content[object_key] = held;
                note_synced_before(object_key, held);
            }
            // Recorded as uploaded once the new version is stored, with the
            // rest of the run's batch.
            queue_for_store(run, obj, [object_key, shown = local.value_or(object_key)] {
                if (local_store::clear_modified_download_record(object_key) !=
                    ReturnCode::success) {
                    throw std::runtime_error("the download row of " + object_key +
                                             " could not be cleared");
                }
                local_store::store_upload_details(object_key);
                local_store::forget_uploads_sent(object_key);
                info("The new version of " + shown +
                     " is this client's own upload; recorded as uploaded");
            });
            return;
        }
    }
    // A local file that differs from what was last synced holds a change
    // made here: it is kept under a conflict name before the new version
    // can take its place (and goes up as a new file).
    //
    // A record that already holds the listed version was stored by a run
    // cut short before its download: the local file is then the previous
    // version this client placed, and only a local change waiting in the
    // queues makes it an edit (as when the download replaces it).  So it
    // is when an earlier run recorded a version whose download is still to
    // come (edits there between two runs, faster than the download): the
    // record no longer tells what the local file held.  And so it is for a
    // later version listed in the run that recorded an earlier one: the
    // local file is judged by what it held before that run.
    const bool recorded_not_here = stored_before || download_not_placed(run, object_key);
    const auto replaced = run.replaced_content.find(object_key);
    const bool replaced_here = replaced != run.replaced_content.end();
    // What the local file holds unchanged for a later version in this run.
    std::optional<Content> unchanged_content;
    if (!recorded_not_here) unchanged_content = Content{record.sizeInBytes, record.hash};
    // An earlier run recorded a version still to come down and noted what
    // the file held then: while the file still holds that, it is unchanged
    // for every later version, in this run and after.
    if (!unchanged_content && !replaced_here && local) {
        if (const auto before = synced_before(object_key);
            before && local_holds(before->size, before->hash)) {
            unchanged_content = before;
        }
    }
    // The file holds the recorded version, though its download is still to
    // come (both sides wrote the same bytes): no change of the user's, for
    // this version or a later one in the run.
    if (!unchanged_content && !replaced_here && local && recorded_not_here &&
        local_holds(record.sizeInBytes, record.hash)) {
        unchanged_content = Content{record.sizeInBytes, record.hash};
    }
    bool kept_copy = false;
    // The local file holds no edit that is not kept: the same-content copy
    // below may replace what it holds.
    bool local_replaceable = false;
    if (local) {
        const bool by_queues = replaced_here ? !replaced->second : recorded_not_here;
        const auto edited_here = [&] {
            if (!by_queues) return true;
            // What the file held when an earlier run recorded the version
            // not placed yet is known, and it holds something else now: an
            // edit the watcher may not have reported yet.
            if (recorded_not_here && synced_before(object_key)) return true;
            return local_store::if_event_exists_in_nms(*local) != common::Presence::no ||
                   local_store::if_event_exists_in_upload(*local) != common::Presence::no ||
                   local_store::if_event_exists_in_parked(*local) != common::Presence::no;
        };
        const auto unchanged = [&] {
            if (local_holds(record.sizeInBytes, record.hash)) return true;
            if (replaced_here && replaced->second &&
                local_holds(replaced->second->size, replaced->second->hash))
                return true;
            // Still what it held, in step, when an earlier run recorded a
            // version not placed here yet (a change the watcher reports
            // since may be the echo of what went up before that run).
            const auto before = recorded_not_here ? synced_before(object_key) : std::nullopt;
            return before && local_holds(before->size, before->hash);
        };
        // The file holds a version the page lists of it (both sides wrote
        // the same bytes, as the newest one or one the other side wrote
        // over since): nothing differs to keep, and that version finds it
        // in place.
        const auto listed = run.listed_contents.find(object_key);
        const bool holds_listed =
            listed != run.listed_contents.end() &&
            std::any_of(listed->second.begin(), listed->second.end(),
                        [&](const Content& c) { return local_holds(c.size, c.hash); });
        local_replaceable = look_at_local().regular;
        if (local_replaceable && !unchanged() && !local_is_listed && !holds_listed &&
            edited_here()) {
            auto out = keep_conflict_copy(run.sync, *local);
            after_failed_copy(out);
            // Never let the download replace a change that is not kept: the
            // run stops here and the page is listed again by the next one.
            if (out.kind != DiskOutcome::Kind::done) {
                throw std::runtime_error("the local change of " + *local + " could not be kept");
            }
            // The change goes up as the copy; the queued change of the
            // file itself would send it over the new version.
            if (local_store::delete_content_events(*local) != ReturnCode::success ||
                local_store::set_nms_events(EventEnum::evt_create, false, out.path.string(),
                                            std::nullopt) != ReturnCode::success) {
                throw std::runtime_error("the kept copy of " + *local + " could not be queued");
            }
            // The local change is kept: what the file holds until the
            // download replaces it is no change for a later version.
            kept_copy = true;
            std::error_code ec;
            unchanged_content = Content{static_cast<std::int64_t>(fs::file_size(*local, ec)),
                                        utils::get_file_hash(*local)};
        }
    }
    // A file this run moved or renamed to follow the service that still
    // holds the version placed before goes: left at its new place until
    // the download replaces it, the watcher would find it moved there and
    // send it up over the newer version.  The download places the newer
    // version there; a file changed here stays (and was kept above).
    if (local && !kept_copy && !local_is_listed && run.moved_files.count(object_key)) {
        std::optional<Content> held;
        if (local_holds(record.sizeInBytes, record.hash)) {
            held = Content{record.sizeInBytes, record.hash};
        } else if (replaced_here && replaced->second &&
                   local_holds(replaced->second->size, replaced->second->hash)) {
            held = replaced->second;
        }
        if (held) {
            RecordedTree previous;
            previous.files[*local] = *held;
            watcher::note_own_removal(*local);
            const auto out = remove_recorded(run.sync, *local, previous, nullptr);
            if (out.kind != DiskOutcome::Kind::done) watcher::take_own_removal(*local);
            if (out.kind == DiskOutcome::Kind::done) {
                debug("Removed the previous version of " + *local + " until its download");
            } else if (out.kind == DiskOutcome::Kind::failed) {
                error("The previous version of " + *local + " could not be removed");
            }
        }
    }
    // What the file held before this run's first version of it (or the
    // edit kept above) is what the download may replace: a later version
    // in the same run leaves it as it was.
    if (!replaced_here || kept_copy) {
        run.replaced_content[object_key] = unchanged_content;
        if (unchanged_content) note_synced_before(object_key, *unchanged_content);
    }
    // The old download record goes, then the new version is stored (with
    // the rest of the run's batch): the end of the run queues the file
    // again with what was just stored.  What the same-content copy may then
    // replace is what the local file holds (read only when there is a copy
    // to make): the recorded content, the version placed before a record
    // whose download is still to come, or an edit kept above.  Anything
    // else is moved aside by the copy.
    queue_for_store(
        run, obj, nullptr,
        [&run, listed = obj, flag = record.isSyncEnable.value_or(0),
         previous = Content{record.sizeInBytes, record.hash},
         local_path = local_replaceable ? local : std::nullopt] {
            const auto match = content_match(listed, flag);
            std::optional<Content> replaceable = previous;
            if (match && local_path) {
                std::error_code ec;
                const auto size = fs::file_size(*local_path, ec);
                auto hash = ec ? std::nullopt : utils::get_file_hash(*local_path);
                if (hash) replaceable = Content{static_cast<std::int64_t>(size), std::move(hash)};
            }
            // The file holds this version now, placed by this run: a later
            // version listed in the run finds it unchanged.
            if (same_content_copy(run, listed, flag, replaceable, match)) {
                if (const auto key = text_of(listed, "objectKey")) {
                    run.replaced_content[*key] =
                        Content{int_of(listed, "sizeInBytes"), text_of(listed, "hash")};
                }
            }
        },
        object_key);
}

// ---- moves ---------------------------------------------------------------

FolderChangedHere folder_changed_here(const Run& run, const CachedObject& record) {
    if (!record.path || !record.objectName) return FolderChangedHere::no;
    // Seen through a folder on its way that the user swapped for a link,
    // the item is not here.
    if (exists_no_follow(utils::join_path(*record.path, *record.objectName)) &&
        run.sync.holds_folder(*record.path))
        return FolderChangedHere::no;
    return sync_engine::folder_changed_here(run.sync, run.user_id, *record.path, run.queued);
}

namespace {
void wait_for_local_change(const Run& run, const std::string& object_key, const Json& obj,
                           const CachedObject& record, const std::string& path) {
    info("The folder of " + path +
         " was changed here; its move there waits until that change is sent");
    Json waiting = obj;
    waiting[kWaitsForLocalChange] = true;
    // Where the item was when it began to wait: a move of the item itself
    // sent up meanwhile shows as another folder or name in its record.
    waiting[kWaitedInFolder] = record.parentKey ? Json(*record.parentKey) : Json();
    waiting[kWaitedAsName] = record.objectName ? Json(*record.objectName) : Json();
    defer_move(run, object_key, waiting);
}
}  // namespace

// Moves an item on disk to follow the service.  A file's move is told to
// the watcher first, so that its echo, whenever the watcher reports it, is
// not taken for a move made here (by then a later run may have recorded
// newer content, and the file would look edited).  A file not there keeps
// the note too: its records move all the same, and where the user deleted
// it before the watcher saw it there, the watcher's report of it gone from
// where it saw it last follows the notes to where its record is.
namespace {
// The place an item moves to may hold the file or folder of another
// object, recorded there and unchanged, that the service has moved on in an
// entry this run has not reached yet (or that waits).  That item is none of
// the user's: kept as a conflict copy it would go up as new, and the other
// object's own move would then take the item that moved in from the place
// recorded for it.  It is set aside under a free name instead, its records
// following it, so that its own entry finds it there.  A file is unchanged
// when its size and hash are the recorded ones, a folder when no change
// made here waits at it or inside it (what the watcher has not seen yet
// goes along with the folder, as in any of its moves).  Any other occupant
// is left to the move, which keeps it as a conflict copy.
void set_aside_recorded_item(Run& run, const std::string& from, const std::string& to,
                             const std::string& key) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(to, ec);
    const bool file = fs::is_regular_file(st);
    if (!file && !fs::is_directory(st)) return;
    // A folder holding the item that moves stays: the item would go aside
    // with it.
    if (!file && utils::is_within(to, from)) return;
    const std::string folder = utils::local_dirname(to);
    const auto other = local_store::fetch_object_details(folder, utils::local_basename(to));
    if (!other || other->empty()) return;
    const auto other_key = text_of(*other, "objectKey");
    if (!other_key || *other_key == key || text_of(*other, "objectType") != (file ? "FE" : "FR")) {
        return;
    }
    if (file) {
        if (local_store::if_event_exists_in_nms(to) != common::Presence::no ||
            local_store::if_event_exists_in_upload(to) != common::Presence::no ||
            local_store::if_event_exists_in_parked(to) != common::Presence::no ||
            !file_matches(to, int_of(*other, "sizeInBytes"), text_of(*other, "hash"))) {
            return;
        }
    } else if (local_store::if_change_queued_within(to) != common::Presence::no ||
               local_store::if_download_waiting_below(*other_key) != common::Presence::no) {
        return;
    }
    const fs::path aside = conflict_path(to);
    const std::string aside_name = aside.filename().string();
    if (aside_name.size() > utils::kMaxNameBytes) return;
    // Rows this run still holds unwritten are written first: the records
    // below move the stored rows (of a folder, those of everything in it).
    if (file ? run.pending_keys.count(*other_key) > 0 : !run.pending_keys.empty()) {
        flush_store(run);
    }
    if (file) watcher::note_own_move(to, aside.string());
    const auto out = move_item(run.sync, to, aside.string());
    if (out.kind != DiskOutcome::Kind::done) {
        if (file) watcher::take_own_move(to, aside.string());
        return;
    }
    if (local_store::rename_path_recursively(status_for_path(aside.string()), aside_name,
                                             *other_key, to,
                                             aside.string()) != ReturnCode::success) {
        // The item goes back to where its records still are: apart from
        // them, its own entry would take whatever stands at its place.
        if (file) watcher::take_own_move(to, aside.string());
        if (!move_item(run.sync, aside.string(), to).ok()) {
            throw std::runtime_error("the item of " + *other_key + ", set aside as " +
                                     aside.string() + ", could not be recorded or put back");
        }
        error("The records of " + to + " could not follow it aside; it stays where it was");
        return;
    }
    watcher::move_unseen_items(to, aside.string());
    info("The place " + to + " held the " + (file ? "file" : "folder") + " of " + *other_key +
         ", which the service has moved on; it waits as " + aside.string() + " for its own move");
}

DiskOutcome own_move(Run& run, const std::optional<std::string>& type, const std::string& from,
                     const std::string& to, const std::string& key) {
    const bool file = type == "FE";
    set_aside_recorded_item(run, from, to, key);
    if (file) watcher::note_own_move(from, to);
    auto out = move_item(run.sync, from, to);
    if (file && out.kind != DiskOutcome::Kind::done && out.kind != DiskOutcome::Kind::absent)
        watcher::take_own_move(from, to);
    // At a place the watcher has not seen it: deleted there before the
    // watcher's next look, its removal would never be reported (see
    // unsent_changes.h).
    if (out.kind == DiskOutcome::Kind::done) watcher::note_unseen_item(to, key);
    return out;
}
}  // namespace

void apply_move(Run& run, const Json& obj, const std::string& object_key,
                const CachedObject& record) {
    const std::string obj_curr_parent = *record.path;
    const std::string obj_curr_name = *record.objectName;
    const std::string obj_curr_path = utils::join_path(obj_curr_parent, obj_curr_name);
    debug("obj_curr_path:  " + obj_curr_path + " ");
    const auto new_parent_key = text_of(obj, "parentObjectKey");
    if (!new_parent_key) return;
    const auto dest = record_of(*new_parent_key);
    if (!dest || !dest->path || !dest->objectName) {
        info("Destination folder of a moved object is not known yet; the move waits for it: " +
             object_key);
        defer_move(run, object_key, obj);
        return;
    }
    forget_deferred_move(object_key);
    const auto new_name = safe_name(obj);
    if (!new_name) return;
    const auto type = text_of(obj, "objectType");
    std::int64_t dest_sync_enable = dest->isSyncEnable.value_or(0);
    if (run.is_selective_sync && *new_parent_key == run.root_folder_key && type == "FE" &&
        run.root_files_sync) {
        dest_sync_enable = 1;
    }
    const std::string obj_dest_path = utils::join_path(*dest->path, *dest->objectName);
    const std::string obj_new_path = utils::join_path(obj_dest_path, *new_name);
    debug("new_obj_path: " + obj_new_path + " ");
    const std::string object_status = status_for_path(obj_new_path);
    const std::int64_t obj_sync_enable = record.isSyncEnable.value_or(0);
    const bool renamed_too = *new_name != obj_curr_name;

    // The records follow the move in every case, the name included, all in
    // one transaction: a run cut short between the path and the name would
    // leave the record on the name of another object, which the next run
    // would then rename on disk.  A write that fails leaves the old records
    // and stops the run; the next one finds the item in place and tries
    // again.
    const auto update_records = [&](std::optional<std::int64_t> flag) {
        database::DesktopDB::get_instance()->transaction([&](database::DesktopDB&) {
            const ReturnCode moved = flag ? local_store::update_path_n_sync_flag_recursively(
                                                object_status, object_key, new_parent_key,
                                                obj_curr_parent, obj_dest_path, *flag)
                                          : local_store::update_path_recursively(
                                                object_status, object_key, new_parent_key,
                                                obj_curr_parent, obj_dest_path);
            const ReturnCode renamed =
                renamed_too ? local_store::rename_path_recursively(
                                  object_status, *new_name, object_key,
                                  utils::join_path(obj_dest_path, obj_curr_name), obj_new_path)
                            : ReturnCode::success;
            if (moved != ReturnCode::success || renamed != ReturnCode::success) {
                throw std::runtime_error("the records of the move of " + obj_curr_path +
                                         " could not be written");
            }
        });
    };
    // True when the item is at its new place on disk.
    const auto move_local = [&](const char* log_text) {
        if (already_moved(run, type, obj_curr_path, obj_new_path)) return true;
        auto out = own_move(run, type, obj_curr_path, obj_new_path, object_key);
        if (out.kind == DiskOutcome::Kind::done) info(log_text + out.path.string());
        if (out.ok()) return true;
        // The records follow the disk: they stay where the item still is,
        // and the move is tried again by the next run.
        error("The move of " + obj_curr_path + " to " + obj_new_path +
              " failed on disk; it is tried again later");
        defer_move(run, object_key, obj);
        return false;
    };

    // The disk changes first, then the records: a run cut short between
    // the two finds the old record and the item already in place, and the
    // same change listed again brings the records in step.
    if (run.is_selective_sync && obj_sync_enable && !dest_sync_enable) {
        if (exists_no_follow(obj_curr_path) && !move_local("destination of moved file/dir : "))
            return;
        update_records(0);
        add_activity_row(run, object_key, obj_curr_name, mime_for_row(obj), obj_curr_parent,
                         type == "FR" ? "Folder moved to " : "File moved to ", obj_dest_path);
        return;
    }
    if (run.is_selective_sync && !obj_sync_enable && !dest_sync_enable) {
        update_records(0);
        return;
    }
    if (run.is_selective_sync && !obj_sync_enable && dest_sync_enable) {
        update_records(1);
        local_store::delete_is_downloaded_recursively(object_key);
        return;
    }
    // The user changed the item's folder here: moved or renamed, the item
    // follows the service once that change is sent; removed, the item
    // lives on at its new place unless that goes with the removal too.
    const auto changed_here = folder_changed_here(run, record);
    if (changed_here == FolderChangedHere::not_sent) {
        wait_for_local_change(run, object_key, obj, record, obj_curr_path);
        return;
    }
    const bool out_of_removed = changed_here == FolderChangedHere::removed;
    if (out_of_removed && (utils::find_parent_exists(obj_new_path, run.deleted_events))) {
        info("Ignoring the move of " + obj_curr_path + " into " + obj_new_path +
             ", which the queued removal takes too");
        forget_deferred_move(object_key);
        return;
    }
    const bool refused = refused_place(obj_new_path, object_status);
    // Seen through a folder on its way that the user swapped for a link,
    // the item is not here: the records follow the move, nothing is done
    // on disk, and it comes down at its new place.
    const bool here = exists_no_follow(obj_curr_path) && run.sync.holds_folder(obj_curr_parent);
    const bool behind_link = exists_no_follow(obj_curr_path) && !here;
    // A place the disk refuses (a name too long, or the whole path) holds
    // the item back, whether or not the folder it goes into is here.
    if (is_dir(obj_dest_path) || refused) {
        if (!refused) {
            if (here && !move_local("new_obj_path of moved file/dir : ")) return;
        } else if (here && !remove_unchanged(run, object_key, obj_curr_path)) {
            // The records stay with the item; the next run tries again.
            defer_move(run, object_key, obj);
            return;
        }
    } else if (here && !move_local("destination of moved file/dir : ")) {
        return;
    }
    update_records(std::nullopt);
    // Where the records follow to a place the disk takes, the notes of
    // items the watcher has not seen follow too.
    if (!refused) watcher::move_unseen_items(obj_curr_path, obj_new_path);
    // A file not here moves in the records alone; noted as the client's
    // own move all the same (see own_move).
    if (type == "FE" && !refused && !exists_no_follow(obj_curr_path))
        watcher::note_own_move(obj_curr_path, obj_new_path);
    if (!refused) bring_down_if_held_back(type, object_key, obj_curr_path, obj_new_path);
    if (behind_link && !refused && run.sync.holds_folder(obj_dest_path) &&
        !exists_no_follow(obj_new_path)) {
        forget_deferred_move(object_key);
        info(obj_curr_path + " lies behind a link; it is brought down at " + obj_new_path);
        local_store::delete_download_object_recursively(type, object_key);
    }
    if (out_of_removed && !refused && !exists_no_follow(obj_new_path)) {
        forget_deferred_move(object_key);
        info(obj_curr_path +
             " was moved there out of a folder removed here; it is brought down at " +
             obj_new_path);
        local_store::delete_download_object_recursively(type, object_key);
    }
    add_activity_row(run, object_key, obj_curr_name, mime_for_row(obj), obj_dest_path,
                     type == "FR" ? "Folder Moved " : "File Moved ", obj_dest_path);
}

// ---- renames -------------------------------------------------------------

void apply_rename(Run& run, const Json& obj, const std::string& object_key,
                  const CachedObject& record) {
    const std::string obj_curr_parent = *record.path;
    const std::string obj_curr_name = *record.objectName;
    const std::string obj_curr_path = utils::join_path(obj_curr_parent, obj_curr_name);
    const auto new_name = safe_name(obj);
    if (!new_name) return;
    const std::string obj_new_name = utils::join_path(obj_curr_parent, *new_name);
    const std::string object_status = status_for_path(obj_new_name);
    const auto type = text_of(obj, "objectType");

    // The disk changes first, then the records (see apply_move).
    const auto rename_records = [&] {
        local_store::rename_path_recursively(object_status, *new_name, object_key, obj_curr_path,
                                             obj_new_name);
    };
    // Where the records follow to a place the disk takes, the notes of
    // items the watcher has not seen follow too.
    const auto follow_notes = [&] { watcher::move_unseen_items(obj_curr_path, obj_new_name); };
    if (run.is_selective_sync && !record.isSyncEnable.value_or(0)) {
        rename_records();
        return;
    }
    // The user changed the item's folder here: moved or renamed, the
    // rename applies where the item is once that change is sent; removed,
    // the item goes with the folder.
    switch (folder_changed_here(run, record)) {
        case FolderChangedHere::not_sent:
            wait_for_local_change(run, object_key, obj, record, obj_curr_path);
            return;
        case FolderChangedHere::removed:
            info("Ignoring the rename of " + obj_curr_path + ", which the queued removal takes");
            forget_deferred_move(object_key);
            return;
        case FolderChangedHere::no:
            break;
    }
    if (refused_place(obj_new_name, object_status)) {
        if (exists_no_follow(obj_curr_path)) {
            info("Removing ignored cases");
            if (!remove_unchanged(run, object_key, obj_curr_path)) return;  // records stay
        }
        forget_deferred_move(object_key);
        rename_records();
        return;
    }
    if (already_moved(run, type, obj_curr_path, obj_new_name)) {
        rename_records();
        follow_notes();
        return;
    }
    // Seen through a folder on its way that the user swapped for a link,
    // the item is not here: only the records follow.
    if (exists_no_follow(obj_curr_path) && !run.sync.holds_folder(obj_curr_parent)) {
        forget_deferred_move(object_key);
        rename_records();
        return;
    }
    if (exists_no_follow(obj_curr_path)) {
        auto out = own_move(run, type, obj_curr_path, obj_new_name, object_key);
        // Disk and mirror must agree: a rename that failed on disk leaves
        // the record at the name the local item still has, and is tried
        // again by the next run.
        if (!out.ok()) {
            error("The rename of " + obj_curr_path + " to " + obj_new_name +
                  " failed on disk; it is tried again later");
            defer_move(run, object_key, obj);
            return;
        }
        forget_deferred_move(object_key);
        rename_records();
        follow_notes();
        info("File/Folder renamed from " + obj_curr_path + " to " + obj_new_name);
        add_activity_row(run, object_key, *new_name, mime_for_row(obj), obj_curr_parent,
                         type == "FR" ? "Folder Renamed " : "File Renamed ", obj_curr_parent);
        return;
    }
    rename_records();
    follow_notes();
    if (type == "FE") watcher::note_own_move(obj_curr_path, obj_new_name);  // see own_move
    bring_down_if_held_back(type, object_key, obj_curr_path, obj_new_name);
    // The entry may carry a new content too (renamed, then edited, before
    // the file came down): the download row of the version before goes,
    // and the end of the run queues this one.
    const bool new_content = type == "FE" && (record.sizeInBytes != int_of(obj, "sizeInBytes") ||
                                              record.hash != text_of(obj, "hash"));
    if (new_content) {
        queue_for_store(run, obj, nullptr, nullptr, object_key);
    } else {
        queue_for_store(run, obj);
    }
    if (type == "FE") same_content_copy(run, obj, record.isSyncEnable.value_or(0), std::nullopt);
    flush_store(run);
}

}  // namespace orvacloud::sync_engine::delta_detail
