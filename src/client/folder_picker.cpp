/*
 * Loads the list of top-level cloud folders for the folder picker and stores the choice made
 * there. Loading joins the service's listing with the user's database row and the stored
 * selection, and pads the result to ten rows. Saving works out what changed against that stored
 * selection, writes it in one transaction, and only then starts the metadata fetch, the folder
 * creation and the disk check. Skipping goes straight to the folder creation. Loading and saving
 * must derive the same key for the files row, because the selection that comes back is compared by
 * key.
 */
#include "client/folder_picker.h"

#include <ctime>
#include <set>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms_listing.h"
#include "shared_state/state.h"
#include "sync_engine/disk_guard.h"
#include "sync_engine/initial.h"
#include "sync_engine/state.h"
#include "utils/files.h"

namespace orvacloud::client {

namespace {

logger::Logger& picker_log() { return logger::logger(); }

// "05 Jan 2027" of a time in milliseconds since 1970, in local time.
std::string picker_folder_date_text(const Json& millis) {
    if (!millis.is_number()) return {};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The division drops to whole seconds, the unit time_t carries here.
    const std::time_t seconds = static_cast<std::time_t>(millis.get<double>() / 1000);
    std::tm local{};
    // localtime_r fills a local buffer, so calls from several threads do not share a result; a
    // time it cannot convert gives an empty date.
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char day[8];
    std::snprintf(day, sizeof day, "%02d", local.tm_mday);
    // tm_mon counts from 0 and so indexes the table directly, while tm_year counts from 1900: 127
    // prints as 2027.
    return std::string(day) + " " + kMonths[local.tm_mon] + " " +
           std::to_string(local.tm_year + 1900);
}

Json picker_folder_row(std::string key, std::string name, std::string date, std::string line,
                       int rv_key, bool disabled) {
    return Json{{"object_key", std::move(key)},
                {"folder_name", std::move(name)},
                {"folder_date", std::move(date)},
                {"folder_line", std::move(line)},
                {"rv_key", rv_key},
                {"is_disabled", disabled}};
}

std::string picker_current_user() {
    const Json record = app_phase::get_app_phase();
    return record.value("userId", std::string());
}

bool picker_first_sync_done() {
    return truthy(app_phase::get_app_phase().value("firstInitComp", Json(nullptr)));
}

// The user's top-level cloud folders and used space: (success, answer).
nms::PageAnswer picker_root_folders(const std::string& user_id) {
    const auto url = nms::listing_url("nmsRootFoldersAPI", {});
    // Without a configured address this reports a failure, the same way as a failed request, so
    // the caller needs one check only.
    if (!url) return {ReturnCode::failure, Json(nullptr)};
    return nms::orvacloud_initial_sync(user_id, *url);
}

// A failed read and a user without a row both come back as nullopt; callers cannot tell them
// apart.
std::optional<local_store::UserData> picker_user_row(const std::string& user_id) {
    auto row = local_store::fetch_user_data(user_id);
    if (!row || !row.value()) return std::nullopt;
    return *row.value();
}

// Makes the synced folders and, when no listing runs or syncing is
// suspended, queues the downloads.
void picker_make_folders(const std::string& user_id, bool selective) {
    // Hands over the sync engine's mutex, the same one load_folder_list passes when it stores
    // object details.
    local_store::create_folders(user_id, true, &sync_engine::state().mutex);
    if (!initialize::thread_ids().is_alive("metadata") || initialize::thread_state().suspend) {
        local_store::select_objects_for_download(selective);
    }
}

}  // namespace

// Stands for the files that lie directly in the root, which have no folder key of their own. It
// uses the last four characters of the user id, so "abc12345" gives "root_file_2345"; a shorter id
// is used whole.
std::string root_files_key(const std::string& user_id) {
    return "root_file_" + (user_id.size() > 4 ? user_id.substr(user_id.size() - 4) : user_id);
}

std::string local_total_size() {
    auto total = local_store::get_total_file_size();
    // A failed read is formatted as a null size rather than reported, so the caller still gets a
    // text.
    if (!total) return utils::get_file_size_string(Json(nullptr));
    return utils::get_file_size_string(Json(total.value()));
}

std::string stored_sync_parent() {
    return local_store::get_selected_folder_path(picker_current_user()).value_or("");
}

// The answer, the user row and the stored selection are read in turn, and a missing row or a
// malformed answer ends in a failed Result. A selection that cannot be read does not fail the
// load; the rows then simply start without preselected folders.
Result<FolderList> load_folder_list() {
    try {
        if (!network_reachable()) return Result<FolderList>::failed(kNoNetwork);
        const std::string user_id = picker_current_user();
        const auto row = picker_user_row(user_id);
        if (!row) {
            picker_log().error("The folder list has no user row to start from");
            return Result<FolderList>::failed(kFolderListFailed);
        }
        // One immediate second attempt follows a failed request. A successful answer of the wrong
        // shape is not asked for again and fails at the check below.
        auto [code, answer] = picker_root_folders(user_id);
        if (code != ReturnCode::success) {
            picker_log().info("Error fetching root folder details from cloud, retrying again");
            std::tie(code, answer) = picker_root_folders(user_id);
        }
        if (code != ReturnCode::success || !answer.is_object() || !answer["objects"].is_array()) {
            picker_log().info(
                "Again failed to fetch root folder details from cloud, exiting the app");
            return Result<FolderList>::failed(kFolderListFailed);
        }
        FolderList list;
        const Json used = answer.value("usedSpace", Json(nullptr));
        list.total_size = utils::get_file_size_string(used);
        // The alert compares the used cloud space with the free space on the disk of the user's
        // folder: 300 GB used against 120 GB free raises it, equal amounts do not. With no numeric
        // usage, no folder path or no disk information, the alert stays unset.
        if (used.is_number() && row->user_folder_path) {
            const auto space = utils::get_storage_info(*row->user_folder_path);
            if (space && used.get<double>() > static_cast<double>(space->free)) {
                list.disk_alert = "Your computer has only " +
                                  utils::get_mac_disk_size(static_cast<double>(space->free)) +
                                  " of free disk space remaining.";
            }
        }
        std::vector<Json> objects;
        for (const auto& o : answer["objects"]) {
            // Entries without a text key are dropped here, which lets the row loop below read
            // objectKey as a string without checking again.
            if (o.is_object() && o.value("objectKey", Json(nullptr)).is_string()) {
                objects.push_back(o);
            }
        }
        // The listing is written to the database only until the first sync has completed.
        if (!picker_first_sync_done()) {
            local_store::store_object_details(user_id, objects, false, &sync_engine::state().mutex);
        }
        // Holds the object keys of the folders chosen earlier, taken from the first column of each
        // stored row. It stays empty under full sync, so no folder is preselected then.
        std::set<std::string> stored;
        if (row->is_selective_sync && row->root_folder_key) {
            if (auto selected = local_store::get_selected_root_folders(*row->root_folder_key)) {
                for (const auto& r : selected.value()) {
                    if (!r.empty()) stored.insert(r[0].as_text());
                }
            }
        }
        list.is_selective_sync = row->is_selective_sync;
        // Under full sync the rows cannot be picked one by one, so all of them start disabled.
        const bool disabled = !row->is_selective_sync;
        const std::string line = (resource_dir() / "uix" / "line.png").string();
        const std::string files_key = root_files_key(user_id);
        // The files row goes first with rv_key 0, and the cloud folders follow from 1 in the order
        // of the answer.
        list.rows.push_back(picker_folder_row(files_key,
                                              "Files in \xE2\x80\x9C"
                                              "All Files\xE2\x80\x9D",
                                              "", line, 0, disabled));
        if (row->is_selective_sync && row->sync_root_files) list.preselected.push_back(files_key);
        int n = 0;
        for (const auto& o : objects) {
            const std::string key = o["objectKey"].get<std::string>();
            list.rows.push_back(picker_folder_row(
                key, o.value("objectName", std::string()),
                picker_folder_date_text(o.value("fileCreatedDate", Json())), line, ++n, disabled));
            if (stored.count(key) != 0) list.preselected.push_back(key);
        }
        // Counted before the padding, so it covers the files row and the real folders only: three
        // folders give 4, although the list ends up with ten rows.
        list.total_root_folders = static_cast<int>(list.rows.size());
        // Filler rows have an empty key, are always disabled and continue the numbering: after 4
        // real rows they get rv_key 4 to 9. A list that already has ten or more rows gets none.
        while (list.rows.size() < 10) {
            list.rows.push_back(
                picker_folder_row("", "", "", "", static_cast<int>(list.rows.size()), true));
        }
        return list;
    } catch (const std::exception& e) {
        picker_log().exception(std::string("Exception occurred while loading the folder list: ") +
                               e.what());
        return Result<FolderList>::failed(kFolderListFailed);
    }
}

// Works in two phases divided by `committed`: an exception before the choice is stored reports a
// failure, one after it is logged and still answers Done. The analytics event is recorded first,
// so it is written even when the save fails later.
Result<Done> save_folder_choice(bool sync_all, const std::vector<std::string>& selection) {
    auto& selectnsync = initialize::state().selectnsync_clicked;
    bool committed = false;  // the choice is in the database
    try {
        const auto versions = initialize::get_versions_info();
        Json event = Json::object();
        event["App Version"] = versions.first ? Json(*versions.first) : Json(nullptr);
        event["DB Version"] = versions.second ? Json(*versions.second) : Json(nullptr);
        event["Sync Type"] = sync_all ? "Full Sync" : "Selective Sync";
        auto& device = initialize::device_details();
        event["Platform"] = device.text("platformType").value_or("");
        event["OS Version"] = device.text("platformVersion").value_or("");
        local_store::insert_analytics_data("User_Sync_Selected", event);

        const std::string user_id = picker_current_user();
        const auto row = picker_user_row(user_id);
        if (!row || !row->root_folder_key) throw std::runtime_error("the user row cannot be read");
        const std::string root_key = *row->root_folder_key;
        // Until the first sync has completed, the root key goes to the metadata fetch as well;
        // afterwards the list is empty but still present.
        std::optional<std::vector<std::string>> selected_objects = std::vector<std::string>();
        if (!picker_first_sync_done()) selected_objects->push_back(root_key);
        auto db = database::DesktopDB::get_instance();

        if (sync_all) {
            db->transaction([&](database::DesktopDB&) {
                expect_success(local_store::update_selective_sync_details(user_id, 0, std::nullopt),
                               "the sync choice");
                // The parked changes are processed before they are deleted, inside the same
                // transaction as the switch to full sync, so that the three steps stand or fall
                // together.
                if (selectnsync) {
                    const auto parked = local_store::get_nms_ignored_event();
                    expect_success(local_store::process_ignored_nms_events(parked),
                                   "the parked changes");
                    expect_success(local_store::delete_nms_ignored_event(), "the parked changes");
                }
            });
            // Cleared only after the transaction has returned; if it throws, the flag stays set
            // and another attempt still handles the parked changes.
            selectnsync = false;
            committed = true;
            sync_engine::start_fetch_metadata(false, selected_objects, {});
        } else {
            selectnsync = false;
            // Selective sync needs at least one key. The throw lands in the handler below with
            // nothing stored, so the user sees that the selection was not saved.
            if (selection.empty()) throw std::runtime_error("nothing is selected");
            const std::string files_key = root_files_key(user_id);
            std::vector<std::string> last;
            auto stored = local_store::get_selected_root_folders(root_key);
            if (!stored) throw std::runtime_error("the stored selection cannot be read");
            for (const auto& r : stored.value()) {
                if (!r.empty()) last.push_back(r[0].as_text());
            }
            // The root files are kept as a flag on the user row, not among the stored folders, so
            // their key is added by hand to make the comparison complete.
            if (row->sync_root_files) last.push_back(files_key);
            // Sets remove duplicates and give the differences: with A and B stored and B and C
            // chosen, C is added, A is dropped and B is left untouched.
            const std::set<std::string> now(selection.begin(), selection.end());
            const std::set<std::string> before(last.begin(), last.end());
            std::vector<std::string> added, dropped;
            for (const auto& k : now) {
                if (before.count(k) == 0) added.push_back(k);
            }
            for (const auto& k : before) {
                if (now.count(k) == 0) dropped.push_back(k);
            }
            db->transaction([&](database::DesktopDB&) {
                // Downloads still waiting belong to the old choice.
                expect_success(local_store::clear_pending_data(), "the download queue");
                // Stores selective mode together with the root files flag, which is 1 exactly when
                // the files row is among the chosen keys.
                expect_success(local_store::update_selective_sync_details(
                                   user_id, 1, now.count(files_key) != 0 ? 1 : 0),
                               "the sync choice");
                for (const auto& key : dropped) {
                    // The files key names no real folder, so dropping it clears the flag under the
                    // root key; a real folder is cleared together with what lies below it.
                    expect_success(key == files_key
                                       ? local_store::update_root_files_sync_status(root_key, 0)
                                       : local_store::update_sync_flag_recursively(key, 0),
                                   "a dropped folder");
                }
                for (const auto& key : added) {
                    expect_success(local_store::update_sync_flag_folders(key, 1), "a new folder");
                }
            });
            // Set before the fetch starts, because from here on a failure must no longer be
            // reported as an unsaved choice.
            committed = true;
            sync_engine::start_fetch_metadata(true, selected_objects, added);
        }
        // Runs for both kinds of sync, after the new choice is stored and its metadata fetch has
        // been requested.
        picker_make_folders(user_id, !sync_all);
        sync_engine::check_disk_space_and_alert(!sync_all, root_key, true, row);
        return Done{};
    } catch (const std::exception& e) {
        if (committed) {
            // The choice is stored: the sync goes on with it and makes what
            // is missing on its runs, so the user goes on to the tray.
            picker_log().error(
                std::string("The folder selection is saved, but starting its sync failed: ") +
                e.what());
            return Done{};
        }
        picker_log().error(
            std::string("Exception occurred while updating the selected folders sync flag: ") +
            e.what());
        return Result<Done>::failed(kSelectionNotSaved);
    }
}

Result<Done> skip_folder_choice() {
    try {
        const std::string user_id = picker_current_user();
        const auto row = picker_user_row(user_id);
        // A missing user row counts as full sync here, so the folders are still made instead of
        // the call failing.
        picker_make_folders(user_id, row && row->is_selective_sync);
        return Done{};
    } catch (const std::exception& e) {
        picker_log().error(std::string("Exception occurred while skipping the folder choice: ") +
                           e.what());
        return Result<Done>::failed(kTryAgain);
    }
}

}  // namespace orvacloud::client
