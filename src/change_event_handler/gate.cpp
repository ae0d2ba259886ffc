// The selective-sync gate: under selective sync, whether a change may go
// on to the service, waits, is parked until its folder is selected, or is
// dropped.
#include <filesystem>

#include "base/logger.h"
#include "change_event_handler/internal.h"
#include "local_store/local_store.h"
#include "utils/files.h"

namespace orvacloud::change_event_handler::detail {

namespace fs = std::filesystem;

namespace {

// The components of `path` below the sync folder, outermost first; none
// for the sync folder itself.  Throws for a path outside it.
std::vector<std::string> relative_parts(const std::string& user_folder, const std::string& path) {
    if (!utils::is_same_or_below(path, user_folder)) {
        throw std::runtime_error(path + " lies outside the sync folder");
    }
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path).lexically_relative(user_folder)) {
        const std::string s = part.string();
        if (!s.empty() && s != ".") parts.push_back(s);
    }
    return parts;
}

// The record of the top-level folder `name`.
Json top_folder(const Run& run, const std::string& name) {
    return record_at(true, run.user_folder, name);
}

// The parking key: the folder that holds the item after the change.
std::string park_key(const Pass& p) { return p.dest_path ? p.dest_folder() : p.src_folder(); }

Flow created_or_modified(const Run& run, Pass& p) {
    const auto parts = relative_parts(run.user_folder, p.src_path);
    if (parts.empty()) return Flow::go_on;
    if (parts.size() == 1) {
        if (!p.is_dir && !run.sync_root_files) {
            finder_alert(run.user_folder);
            return park(p, park_key(p));
        }
        return Flow::go_on;
    }
    const Json top = top_folder(run, parts[0]);
    if (top.empty()) {
        if (!exists(p.src_folder())) return drop(p);
        if (is_deleted(true, run.user_folder, parts[0])) return drop(p);
        // The top-level folder is new here: wait until it has a record.
        return requeue(p);
    }
    return selected(top) ? Flow::go_on : park(p, park_key(p));
}

Flow deleted(const Run& run, Pass& p) {
    const auto parts = relative_parts(run.user_folder, p.src_path);
    if (parts.empty()) return Flow::go_on;
    const Json record = parts.size() == 1 ? record_at(p.is_dir, run.user_folder, parts[0])
                                          : top_folder(run, parts[0]);
    if (record.empty()) return park(p, park_key(p));
    if (selected(record)) return Flow::go_on;
    if (!p.is_dir) {
        // Only this file's own pending download goes: another queued file
        // with the same content is still wanted.
        const Json own = record_at(false, p.src_folder(), p.src_name());
        const std::string key = text_of(own, "objectKey");
        if (!key.empty()) local_store::delete_download_object_recursively("FE", key);
    }
    return drop(p);
}

// Whether the place of an item (its components below the sync folder) lies
// in the selection.
bool place_selected(const Run& run, const std::vector<std::string>& parts, bool is_dir,
                    bool source) {
    if (parts.size() == 1) {
        if (!is_dir) return run.sync_root_files;
        // A folder that lands directly in the sync folder leaves the
        // selection; where it came from counts by its own record.
        return source && selected(record_at(true, run.user_folder, parts[0]));
    }
    return selected(top_folder(run, parts[0]));
}

Flow moved(const Run& run, Pass& p) {
    auto& log = logger::logger();
    const auto src_parts = relative_parts(run.user_folder, p.src_path);
    const auto dest_parts = relative_parts(run.user_folder, p.dest());
    if (src_parts.empty() || dest_parts.empty()) {
        log.info(fill("{}::{}::{} ignore move event, invalid path",
                      {std::to_string(p.event_id), p.src_path, p.dest()}),
                 &log_params);
        return drop(p);
    }
    const bool src_selected = place_selected(run, src_parts, p.is_dir, true);
    const bool same_folder = p.src_folder() == p.dest_folder();
    const bool same_name = p.src_name() == p.dest_name();
    if (same_folder && !same_name) return src_selected ? Flow::go_on : park(p, park_key(p));
    if (same_folder || !same_name) {
        log.info(fill("{}::{}::{} ignore move event, invalid path",
                      {std::to_string(p.event_id), p.src_path, p.dest()}),
                 &log_params);
        return drop(p);
    }
    const bool dest_selected = place_selected(run, dest_parts, p.is_dir, false);
    if (!src_selected && !dest_selected) return park(p, park_key(p));
    if (src_selected && dest_selected) return Flow::go_on;
    if (!src_selected) return move_into_selection(run, p);
    // Out of the selection.
    if (folder_record(p.dest_folder()).empty()) return park(p, park_key(p));
    if (p.dest_folder() == run.user_folder) {
        log.info("Folder moved to root folder will be moved on the server");
        return Flow::go_on;
    }
    // Trashed at its old place on the service; the move waits, parked,
    // until the destination is selected.  The head row stays and goes on
    // as the deletion of the source.
    if (local_store::set_nms_ignored_events(p.event_id, p.is_dir, park_key(p), p.src_path,
                                            p.dest_path) != ReturnCode::success) {
        throw StoreFailure("the move could not be parked");
    }
    p.event_id = static_cast<std::int64_t>(EventEnum::evt_delete);
    p.dest_path.reset();
    return Flow::go_on;
}

}  // namespace

Flow gate(const Run& run, Pass& p) {
    switch (static_cast<EventEnum>(p.event_id)) {
        case EventEnum::evt_create:
        case EventEnum::evt_modify:
            return created_or_modified(run, p);
        case EventEnum::evt_delete:
            return deleted(run, p);
        case EventEnum::evt_moved:
            return moved(run, p);
    }
    return Flow::go_on;
}

}  // namespace orvacloud::change_event_handler::detail
