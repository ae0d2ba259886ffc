/*
 * Compares the sync folder on disk with the object tree in the database and turns the differences
 * into queued work. Both sides are keyed by full paths built with the same join_path, so the
 * comparison is plain key lookup. The re-sync first settles whether the folder exists: if it does,
 * a delta is queued and the watcher's snapshot rebuilt; if not, the tree and queue tables are
 * emptied. Both branches then meet to lift the pauses, re-arm the jobs and switch the screen.
 * Failures travel as exceptions until the comparison turns them into a return code or the re-sync
 * into a failed outcome.
 */
#include "lifecycle/resync.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "lifecycle/analytics.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::lifecycle {

namespace fs = std::filesystem;

namespace {

// Rows asked for per fetch; the walk follows the cursor until none is left, so this changes the
// number of fetches and not the result.
constexpr std::int64_t kPage = 500;

// Full paths of the active objects of one kind, page by page in path order.
template <typename Add>
void walk_tree(const std::optional<std::string>& object_type, bool is_selective_sync, Add add) {
    // Cursor into the table: empty for the first page, then the `next` row handed back by the page
    // before. A page without `next` ends the walk.
    std::optional<database::Row> after;
    while (true) {
        auto page = local_store::fetch_table_page(TableEnum::object_metadata, kPage, after,
                                                  object_type, is_selective_sync);
        if (!page) throw std::runtime_error("the object tree could not be read");
        for (const auto& r : page->rows) {
            const auto name = r[0].opt_text();
            const auto path = r[4].opt_text();
            // One row without a name or path fails the whole walk. Skipping it would make the
            // object look unknown to the database, and its copy on disk would be queued as new.
            if (!name || !path) throw std::runtime_error("an object of the tree has no path");
            add(utils::join_path(*path, *name), r[2]);
        }
        if (!page->next) return;
        after = std::move(page->next);
    }
}

// The sync folder of `user_id`; none when no place for it is stored.
std::optional<fs::path> sync_folder(const std::string& user_id) {
    // Two kinds of "nothing" are kept apart here: a failed read throws, while a successful read
    // with no stored place returns nullopt, which the re-sync treats as a folder that is gone.
    auto holder = local_store::get_root_folder_path(user_id);
    if (!holder) throw std::runtime_error("the sync folder's place could not be read");
    if (!holder->has_value()) return std::nullopt;
    return fs::path(utils::join_path(**holder, local_store::sync_folder_name(user_id)));
}

// Uses the error_code form, so a path that cannot be examined reads as "not a directory" instead
// of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

LocalListing get_files_folders_from_local(const fs::path& path) {
    LocalListing out;
    if (!is_dir(path)) return out;
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        // Rebuilt with join_path, as walk_tree does for the tree's rows, because the two sides are
        // matched by exact string.
        const std::string full =
            utils::join_path(entry.path().parent_path().string(), entry.path().filename().string());
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {
            out.folders.insert(full);
            // A link to a folder is listed, not entered.
            if (entry.is_symlink(type_ec)) it.disable_recursion_pending();
        } else {
            files.push_back(full);
        }
    }
    // Sizes are read in a second pass, after the walk. A link whose target is missing also ends up
    // here as a file and is dropped by the not-found case below.
    for (const auto& f : files) {
        std::error_code size_ec;
        const auto size = fs::file_size(f, size_ec);
        if (size_ec) {
            // A file removed since the walk is simply not on disk.
            if (size_ec == std::errc::no_such_file_or_directory) continue;
            throw std::system_error(size_ec, "the size of " + f + " could not be read");
        }
        out.files[f] = static_cast<std::int64_t>(size);
    }
    return out;
}

std::map<std::string, std::int64_t> get_files_from_db(bool is_selective_sync) {
    std::map<std::string, std::int64_t> out;
    walk_tree(std::nullopt, is_selective_sync, [&](std::string full, const database::Value& size) {
        out[std::move(full)] = size.as_int();
    });
    return out;
}

std::set<std::string> get_folders_from_db(bool is_selective_sync) {
    std::set<std::string> out;
    // Passes the object type "FR" to restrict the walk to folders; the size column is ignored.
    walk_tree(std::string("FR"), is_selective_sync,
              [&](std::string full, const database::Value&) { out.insert(std::move(full)); });
    return out;
}

Result<ResyncDelta> get_delta_for_resync(const std::string& user_id, const fs::path& root_folder) {
    try {
        auto rows = local_store::fetch_user_data(user_id);
        // Both layers are checked: the read itself may fail, or it may succeed without finding a
        // row for the user.
        if (!rows || !*rows) throw std::runtime_error("the user's row could not be read");
        const bool selective = (*rows)->is_selective_sync;
        const auto files_db = get_files_from_db(selective);
        const LocalListing local = get_files_folders_from_local(root_folder);
        ResyncDelta d;
        for (const auto& [path, size] : files_db) {
            auto it = local.files.find(path);
            // Only path and size are compared, so an edit that keeps the size goes unnoticed. With
            // 120 bytes in the tree and 80 on disk, the file enters dwn_data with 120; it is not
            // also uploaded, since its path is known to the tree.
            if (it == local.files.end() || it->second != size) d.dwn_data[path] = size;
        }
        for (const auto& [path, size] : local.files) {
            if (files_db.count(path) == 0 && d.dwn_data.count(path) == 0) d.upl_data[path] = size;
        }
        sync_engine::info("Calculated the diff files to download and upload");
        const std::string picture = utils::join_path(root_folder.string(), "profile.png");
        // The picture is dropped from the uploads only after the comparison, and only at this
        // exact path: a profile.png in a subfolder is still uploaded.
        if (d.upl_data.erase(picture) == 0)
            sync_engine::info("Key " + picture + " is not in the dictionary");
        const auto folders_db = get_folders_from_db(selective);
        for (const auto& f : folders_db) {
            if (local.folders.count(f) == 0) d.dwn_folders.push_back(f);
        }
        // The set iterates in sorted order, so a parent such as /s/a is listed before its child
        // /s/a/b.
        for (const auto& f : local.folders) {
            if (folders_db.count(f) == 0) d.upl_folders.push_back(f);
        }
        sync_engine::info("Calculated the diff folders to download and upload");
        return d;
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while comparing the sync folder with the tree: ") +
                e.what(),
            &log_params);
        return ReturnCode::exception;
    }
}

ResyncOutcome resync_user_data(const ResyncDelta& known) {
    ResyncOutcome outcome;
    try {
        const Json phase = app_phase::get_app_phase();
        const std::string user_id =
            phase.value("userId", Json("")).is_string() ? phase["userId"].get<std::string>() : "";
        // Checked before anything is changed, because the id goes on to select the database files,
        // the sync folder and the name of the snapshot to remove.
        if (!initialize::is_valid_user_id(user_id)) {
            throw std::runtime_error("no user is signed in");
        }
        const auto root_folder = sync_folder(user_id);
        // Needed only for the self-diagnose job near the end, but fetched here so that a failure
        // stops the re-sync before anything is queued or emptied.
        const auto files = initialize::user_db_files(user_id);
        if (!files) throw std::runtime_error("the database files of the user are not known");
        const bool present = root_folder && is_dir(*root_folder);

        ResyncDelta delta;
        if (present) {
            // An empty `known` cannot be told from "no differences found", so both lead to a fresh
            // comparison. When the folder is gone, `known` is ignored and `delta` stays empty.
            if (known.empty()) {
                auto computed = get_delta_for_resync(user_id, *root_folder);
                if (!computed) {
                    throw std::runtime_error("the sync folder could not be compared with the tree");
                }
                delta = std::move(*computed);
            } else {
                delta = known;
            }
            // Queueing failures are counted instead of thrown at once, so one bad entry does not
            // keep the others from being queued. The total is raised after all four lists, and
            // what was queued by then stays queued.
            int failed = 0;
            for (const auto& [path, size] : delta.dwn_data) {
                const fs::path p(path);
                // The download row is addressed by name and parent folder: /s/docs/a.txt becomes
                // "a.txt" and "/s/docs".
                if (local_store::reset_download_status(p.filename().string(),
                                                       p.parent_path().string(),
                                                       size) != ReturnCode::success) {
                    ++failed;
                }
            }
            for (const auto& [path, size] : delta.upl_data) {
                // The second argument tells files from folders: false here, true for the folder
                // events below.
                if (local_store::set_nms_events(EventEnum::evt_create, false, path, std::nullopt) !=
                    ReturnCode::success) {
                    ++failed;
                }
            }
            for (const auto& folder : delta.dwn_folders) {
                // Folder paths come from the tree: never one outside the sync folder.
                if (!utils::is_within(*root_folder, fs::path(folder))) {
                    throw std::runtime_error("a folder of the tree lies outside the sync folder: " +
                                             folder);
                }
                fs::create_directories(folder);
            }
            for (const auto& folder : delta.upl_folders) {
                if (local_store::set_nms_events(EventEnum::evt_create, true, folder,
                                                std::nullopt) != ReturnCode::success) {
                    ++failed;
                }
            }
            sync_engine::info(fill(
                "len delta_dwn_data={}, len delta_upl_data={}",
                {std::to_string(delta.dwn_data.size()), std::to_string(delta.upl_data.size())}));
            sync_engine::info(fill("len delta_dwn_folders={}, len delta_upl_folders={}",
                                   {std::to_string(delta.dwn_folders.size()),
                                    std::to_string(delta.upl_folders.size())}));
            if (failed > 0) {
                throw std::runtime_error(std::to_string(failed) +
                                         " differences could not be queued");
            }
        }
        if (auto snapshots = initialize::config_text("watcherFilePath")) {
            std::error_code ec;
            // Done before the watcher starts, so that it finds no old snapshot for this user. A
            // missing file is no error to remove, and other errors are ignored through `ec`.
            fs::remove(fs::path(*snapshots) / user_id, ec);
        }
        if (present) {
            // The watcher rebuilds its snapshot from the disk; nothing under
            // the sync folder raises an event meanwhile.
            std::vector<std::string> backups;
            // If the backup details cannot be read, the watcher is started with an empty list;
            // rows without a value in the third column are skipped.
            if (auto rows = local_store::get_backup_details()) {
                for (const auto& r : *rows) {
                    if (r.size() > 2 && !r[2].is_null()) backups.push_back(r[2].as_text());
                }
            }
            // Set before the start so that the watcher runs under the flag from its first moment.
            watcher::set_user_folder_corrupted(true);
            watcher::start_orvacloud_watcher(user_id, backups);
        } else {
            local_store::update_selective_sync_details(user_id, 1, 0);
            local_store::update_selected_folder_path(user_id, std::nullopt);
            app_phase::update_first_initialized_state(Json(false));
            for (TableEnum t : {TableEnum::upload_events, TableEnum::nms_events,
                                TableEnum::object_download, TableEnum::object_metadata}) {
                local_store::truncate_tables(t);
            }
            local_store::discard_pending_objects(user_id);
            // Comes after the tables are emptied, so an exception from an earlier step leaves the
            // recorded phase as it was.
            app_phase::set_app_phase(app_phase::StateEnum::initial_logged_in);
        }
        auto& flags = initialize::thread_state();
        // Both pauses are lifted before the timers resume, a manual one included.
        flags.network_pause = false;
        flags.manual_pause = false;
        // The lost folder's clean-up stopped the timers: let them run again.
        resume_client_work();
        app_phase::update_folder_state(Json(false));
        initialize::schedule_app_settings();
        initialize::schedule_self_diagnose(files->first, files->second);
        schedule_send_analytics();
        if (present) {
            // Mirrors the start in reverse: the watcher is stopped while the flag is still set,
            // and only then is the flag cleared.
            watcher::stop_orvacloud_watcher();
            watcher::set_user_folder_corrupted(false);
        }
        if (!delta.empty()) {
            // Lock order is the core state's mutex first, then models_mutex; code taking both must
            // keep it or risk a deadlock. The block releases both before the bridge is called.
            std::lock_guard lock(core::state().mutex);
            auto& m = ui_bridge::models();
            std::lock_guard models(m.models_mutex);
            m.display_data.clear();
        }
        auto bridge = ui_bridge::bridge();
        bridge->close_popup("oc_pop");
        outcome.ok = true;
        outcome.next_screen = present ? "folder_picker" : "home_loc";
        bridge->switch_screen(outcome.next_screen, "left");
    } catch (const std::exception& e) {
        // Reset explicitly, because an exception from switch_screen arrives after `ok` was already
        // set to true.
        outcome.ok = false;
        outcome.error = e.what();
        logger::logger().error(
            fill("Exception occurred while resyncing rootfolder- {}", {e.what()}));
        ui_bridge::bridge()->show_alert("Re-sync failed",
                                        "The sync folder could not be re-synced: " + outcome.error);
    }
    return outcome;
}

}  // namespace orvacloud::lifecycle
