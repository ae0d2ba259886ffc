/*
 * Serves the backup folder picker: reads the stored selection, judges a candidate folder and saves
 * an edited list. The checks on a candidate compare canonical paths, so two spellings of one
 * folder count as the same, while saving matches rows with stored folders by their exact text. A
 * save works in a fixed order: the service first, then the local store, then the caches and last
 * the watcher. The watcher restart goes through one replaceable function, shared by the process
 * and guarded by a mutex.
 */
#include "client/backup.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "local_store/tree.h"
#include "orvacloud_services/nms.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::client {

namespace fs = std::filesystem;

namespace {

// Guards the function held by restart_slot; take it for reading as well as for replacing.
std::mutex g_restart_mutex;
std::function<void(const std::string&, const std::vector<std::string>&)>& restart_slot() {
    static std::function<void(const std::string&, const std::vector<std::string>&)> fn;
    return fn;
}

void restart_watcher(const std::string& user_id, const std::vector<std::string>& folders) {
    std::function<void(const std::string&, const std::vector<std::string>&)> fn;
    {
        // Copied under the lock but called after its release, so a slow restart blocks nobody and
        // the function may itself call set_backup_watcher_restart without a deadlock.
        std::lock_guard lock(g_restart_mutex);
        fn = restart_slot();
    }
    if (fn) {
        fn(user_id, folders);
        return;
    }
    watcher::stop_orvacloud_watcher();
    watcher::start_orvacloud_watcher(user_id, folders);
}

std::string folded(std::string text) {
    if (platform::paths_ignore_case()) {
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which bytes above 127 have where char is signed.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return text;
}

// weakly_canonical resolves the part of the path that exists and normalizes the rest, so a folder
// not yet created still compares. If resolving fails, the path is normalized by its text alone,
// without following links.
fs::path canonical_of(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (ec) p = fs::absolute(fs::path(path)).lexically_normal();
    return fs::path(folded(p.string()));
}

bool same_path(const std::string& a, const std::string& b) {
    return canonical_of(a) == canonical_of(b);
}

// Accepts an integer or text that starts with one, such as "5". Anything else, including text
// std::stoi rejects or finds out of range, falls back to 3.
int configured_limit() {
    if (auto v = initialize::config_value("backupFolderCnt")) {
        if (v->is_number_integer()) return v->get<int>();
        if (v->is_string()) {
            try {
                return std::stoi(v->get<std::string>());
            } catch (const std::exception&) {
            }
        }
    }
    return 3;
}

std::vector<std::string> stored_folders() {
    auto rows = local_store::get_backup_details();
    // Throws rather than returning an empty list: save_backup_selection would otherwise take each
    // listed folder for a new one and create it on the service again.
    if (!rows) throw std::runtime_error("the stored backup folders cannot be read");
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.at(2).as_text());
    return out;
}

std::string sync_folder_of(const std::string& user_id) {
    auto holder = local_store::get_root_folder_path(user_id);
    // Two levels are checked, the read itself and whether a path is stored. Either one missing
    // gives empty text, which makes backup_add_refusal skip its sync folder check.
    if (!holder || !holder->has_value()) return {};
    return utils::join_path(**holder, local_store::sync_folder_name(user_id));
}

}  // namespace

void set_backup_watcher_restart(
    std::function<void(const std::string&, const std::vector<std::string>&)> fn) {
    std::lock_guard lock(g_restart_mutex);
    restart_slot() = std::move(fn);
}

Result<BackupState> backup_state() {
    try {
        BackupState state;
        const std::string uid = user_id();
        const Json phase = app_phase::get_app_phase();
        state.enabled = phase.contains("backUpEnable") && truthy(phase["backUpEnable"]);
        state.sync_folder = sync_folder_of(uid);
        state.limit = configured_limit();
        auto rows = local_store::get_backup_details();
        if (!rows) return Result<BackupState>::failed(kTryAgain);
        for (const auto& row : *rows) {
            std::string path = row.at(2).as_text();
            // A path stored twice is listed once, at its first position, so it takes up one place
            // of the limit.
            if (std::find(state.folders.begin(), state.folders.end(), path) ==
                state.folders.end()) {
                state.folders.push_back(std::move(path));
            }
        }
        return state;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred reading the backup folders: ") +
                                   e.what());
        return Result<BackupState>::failed(kTryAgain);
    }
}

bool is_subpath(const std::string& parent, const std::string& child) {
    return utils::is_within(canonical_of(parent), canonical_of(child));
}

// The first rule that matches decides the message, so the order of the checks counts. Equality
// comes before nesting because is_subpath also holds for equal paths; the other way round, a
// folder already listed would be reported as a sub-folder or parent.
std::optional<BackupRefusal> backup_add_refusal(const std::vector<std::string>& listed,
                                                const std::string& path,
                                                const std::string& sync_folder, int limit) {
    if (static_cast<int>(listed.size()) >= limit) {
        return BackupRefusal{"Can't add more than " + std::to_string(limit) +
                             " folders for backup"};
    }
    for (const auto& row : listed) {
        if (same_path(row, path)) {
            return BackupRefusal{"Can't add path\n" + path +
                                 " \nbecause it has already been added"};
        }
    }
    // Tested in both directions: with /data/docs listed, both /data/docs/work and /data are
    // refused.
    for (const auto& row : listed) {
        if (is_subpath(row, path) || is_subpath(path, row)) {
            return BackupRefusal{"Can't add path\n" + path +
                                     " \nbecause it's a sub-folder or a parent of a folder\nthat's "
                                     "already been added",
                                 true};
        }
    }
    if (!sync_folder.empty() && (is_subpath(sync_folder, path) || is_subpath(path, sync_folder))) {
        return BackupRefusal{
            "Can't add path\n" + path +
                " \nbecause it's a sub-folder or a parent of\nOrvaCloud sync folder",
            true};
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    // Compares whole components of the resolved path: /data/OrvaCloud/x is refused,
    // /data/OrvaCloudOld is not.
    for (const auto& part : resolved) {
        if (part == "OrvaCloud")
            return BackupRefusal{"Can't add OrvaCloud folder as a backup folder"};
    }
    return std::nullopt;
}

Result<BackupSaveOutcome> save_backup_selection(const std::vector<BackupRow>& rows,
                                                bool switch_on) {
    auto& log = logger::logger();
    try {
        const std::string uid = user_id();
        const std::vector<std::string> prev = stored_folders();
        std::vector<std::string> curr;
        for (const auto& r : rows) curr.push_back(r.folder_path);
        const std::set<std::string> prev_set(prev.begin(), prev.end());
        const std::set<std::string> curr_set(curr.begin(), curr.end());
        // Holds pointers into rows, which stay valid because rows is not changed during the call.
        // With A and B stored and B and C listed, C ends up selected and A unselected.
        std::vector<const BackupRow*> selected;
        for (const auto& r : rows) {
            if (!prev_set.count(r.folder_path) &&
                std::none_of(selected.begin(), selected.end(),
                             [&](const BackupRow* s) { return s->folder_path == r.folder_path; })) {
                selected.push_back(&r);
            }
        }
        std::vector<std::string> unselected;
        for (const auto& p : prev) {
            if (!curr_set.count(p)) unselected.push_back(p);
        }

        BackupSaveOutcome outcome;
        bool stored_any = false;
        // Creation comes before any removal, so a refusal ends the save with the unlisted folders
        // still stored and the switch unchanged.
        for (const BackupRow* row : selected) {
            const std::string parent = fs::path(row->folder_path).parent_path().string();
            auto [code, answer] =
                nms::orvacloud_create_backup_system_folder(uid, row->folder_name, parent);
            if (code != ReturnCode::success || !answer) {
                outcome.refused = *row;
                break;
            }
            const Json body = answer->json();
            // A reference into body, which therefore has to outlive the use of objects below.
            const Json& objects = body.at("objects");
            if (!objects.is_array() || objects.empty()) {
                throw std::runtime_error("the answer lists no folder");
            }
            local_store::add_folder_4_backup(
                objects.back(), row->folder_path,
                row->folder_bookmark ? database::Value(*row->folder_bookmark) : database::Value());
            stored_any = true;
        }
        if (outcome.refused) {
            // What was stored before the refusal is backed up from now on.
            if (stored_any) {
                local_store::cache_backup_objects();
                // Reads the store again instead of using curr: after a refusal curr still names
                // the refused folder and lacks the folders that were to be removed but are still
                // stored.
                restart_watcher(uid, stored_folders());
            }
            return outcome;
        }
        for (const auto& p : unselected) local_store::remove_folder_from_backup(p);
        // An empty list stores the switch as off, even when switch_on is true.
        app_phase::update_backup_state(Json(switch_on && !curr.empty()));
        if (!selected.empty() || !unselected.empty()) {
            local_store::cache_backup_objects();
            restart_watcher(uid, curr);
        }
        return outcome;
    } catch (const std::exception& e) {
        log.exception(
            std::string("Exception occured while saving the state of backup selection. Ex=> ") +
                e.what(),
            &log_params);
        return Result<BackupSaveOutcome>::failed(kTryAgain);
    }
}

}  // namespace orvacloud::client
