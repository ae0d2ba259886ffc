/*
 * Completes a sign-in in one chain: on_login_success runs complete_sign_in and turns a standard
 * exception into a log line and an alert. The database is pointed at the user first, because the
 * state and folder checks that follow read that user's data. A user without a database file or
 * with a usable sync folder goes on to the common set-up. Otherwise the folder is compared, which
 * leads to the set-up when nothing differs and to the faultwin screen when something does; both
 * ends record the sign-in. popup_faultwin reaches the same screen from a running client.
 */
#include "app/sign_in.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "lifecycle/analytics.h"
#include "lifecycle/bookmarks.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/shutdown.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/root.h"
#include "utils/files.h"
#include "utils/shell.h"

namespace orvacloud::main {

namespace fs = std::filesystem;

// Each name is used twice, as the key read from the data-centre entry and as the key written to
// the configuration file, so the two must stay spelled alike.
const char* const kDataCentreKeys[9] = {"baseURL",  "securityURL",      "nmsURL",
                                        "shareURL", "uploadURL",        "downloadURL",
                                        "trashURL", "privacyPolicyURL", "termofServiceURL"};

namespace {

logger::Logger& sign_in_log() { return logger::logger(); }

// The unsigned char parameter matters: tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower_text(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A missing key and a value that is not a string both give "", so callers cannot tell them apart.
std::string text_of(const Json& details, const char* key) {
    auto it = details.find(key);
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// https, or http to this machine (the local service double).
bool acceptable_address(const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = lower_text(v.get<std::string>());
    // The prefix is 8 characters long, so the bare prefix is refused and one more character is
    // enough to pass.
    if (s.rfind("https://", 0) == 0) return s.size() > 8;
    for (const std::string local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        // The character after the local host name must end the text or be ':' or '/'. A longer
        // host name that merely starts with "localhost", such as one going on with '.', is
        // therefore refused.
        if (s.rfind(local, 0) == 0 &&
            (s.size() == local.size() || s[local.size()] == ':' || s[local.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// The mode is kept as the JSON value it came as, null when absent, while the other fields become
// text and fall back to "".
Json last_sign_in_record(const Json& details, const std::string& dc_code) {
    Json record = Json::object();
    record["last_logged_user"] = text_of(details, "userId");
    record["last_logged_type"] = details.value("loginMode", Json(nullptr));
    record["device_key"] = text_of(details, "deviceKey");
    record["last_user_dc"] = dc_code;
    return record;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool path_present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Gives 0 when the record has no integer state, so callers compare a plain int with the StateEnum
// values.
int stored_state() {
    const Json phase = app_phase::get_app_phase();
    const auto it = phase.find("state");
    return it != phase.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void show_faultwin(root::Root* root, const ResyncDelta& delta) {
    root->push("faultwin",
               Json{{"delta_dwn_data", delta.dwn_data},
                    {"delta_upl_data", delta.upl_data},
                    {"delta_dwn_folders", delta.dwn_folders},
                    {"delta_upl_folders", delta.upl_folders}},
               "left");
    if (auto* app = OrvaCloud::running()) {
        app->is_window_hidden = false;
        app->show_window();
    }
}

// The hints a first sign-in on this machine queues for the tray banner.
void queue_first_use_hints() {
    auto& queue = tray_model().notification_queue;
    if (platform::is_darwin()) {
        // 300 * 1000 ms is five minutes. The application object is the context, so the hint is
        // dropped if that object goes away first.
        QTimer::singleShot(300 * 1000, OrvaCloud::running(), [] {
            ui_bridge::bridge()->notify("Enable Orvacloud Extension",
                                        "Enable this for seamless link sharing and private file "
                                        "sharing. Elevate your experience now!",
                                        0, 0);
        });
        queue.push({"Extension", 3, "Enable OrvaCloud Extension",
                    "To share files directly from your OrvaCloud folder, make\nsure to enable the "
                    "OrvaCloud Finder extension."});
    }
    queue.push({"Upload", 4, "Upload files easily to OrvaCloud",
                "Just move your files into the OrvaCloud folder,\nand they\xE2\x80\x99ll be "
                "uploaded automatically."});
}

// The set-up after the sign-in: download folder, database check, the
// sign-in recorded, a backup, the sign-in event, the saved banners, then
// the sync folder's shell entries and the folder picker (or the location
// screen when no parent is stored).
void set_up_after_sign_in(root::Root* root, const Json& details, const std::string& dc_code,
                          const fs::path& db_file, const fs::path& db_backup_file) {
    const std::string user_id = text_of(details, "userId");
    // The throwing form of create_directories is used here: a download folder that cannot be made
    // ends the set-up, and on_login_success reports it.
    if (auto download = initialize::config_text("downloadPath")) {
        if (path_present(*download)) {
            sign_in_log().info("Download path exists", &log_params);
        } else {
            fs::create_directories(*download);
        }
    }
    initialize::schedule_self_diagnose(db_file, db_backup_file);
    record_sign_in(details, dc_code);
    // Backed up after record_sign_in, so the copy already holds this sign-in.
    database::DesktopDB::get_instance()->backup_database(db_backup_file);

    const auto versions = initialize::get_versions_info();
    Json event = initialize::analytics_event_data(false, versions);
    event["Mode"] = details.value("loginMode", Json(nullptr));
    // The event is stored before the upload is scheduled, so that the upload can find it.
    local_store::insert_analytics_data("User_App_Login", event);
    lifecycle::schedule_send_analytics();

    if (auto saved = local_store::retrieve_notifications_from_db(); saved && !saved->empty()) {
        // The rows are already in memory, so the table is emptied before they are queued; a later
        // start then does not show the same banners again.
        local_store::truncate_notification_details();
        for (const auto& row : *saved) {
            // The push reads columns 0 to 3, so a shorter row is skipped.
            if (row.size() < 4) continue;
            tray_model().notification_queue.push({row[0].as_text(),
                                                  static_cast<int>(row[1].as_int()),
                                                  row[2].as_text(), row[3].as_text()});
        }
    }

    const auto parent = local_store::get_selected_folder_path(user_id);
    // Without a parent there is no sync folder to register with the shell, so the location screen
    // comes first and the steps below are left out.
    if (!parent) {
        root->push("home_loc");
        return;
    }
    const auto folder = sync_folder_path(*parent, text_of(details, "firstName"), user_id);
    const auto& [app_version, db_version] = versions;
    if (folder && app_version && db_version) {
        // Application version 2.1 with database version 7 gives "2.1~7"; when either is missing,
        // nothing is registered, but the folder picker still opens.
        const std::string version_info = *app_version + "~" + *db_version;
        if (platform::is_darwin()) {
            // Starts from the record that record_sign_in wrote, so its user fields stay beside the
            // three added here. This must therefore run after it.
            Json record = initialize::read_logged_detail().value_or(Json::object());
            record["root_folder_path"] = *folder;
            record["version_info"] = version_info;
            record["app_name"] = initialize::config_text("appName").value_or("");
            initialize::write_logged_detail(record);
        } else if (auto values = utils::shell_values(version_info)) {
            utils::register_shell_integration(*folder, *values);
        }
    }
    root->push("folder_picker");
}

// Runs the sign-in up to the first screen. Failures leave as exceptions for on_login_success, and
// the steps done before one are not rolled back.
void complete_sign_in(root::Root* root, const Json& user_details) {
    const std::string user_id = text_of(user_details, "userId");
    auto& pause = initialize::thread_state();
    pause.network_pause = false;
    pause.manual_pause = false;
    // A logout (or a lost sync folder) stopped the timers and set `suspend`:
    // the new sign-in lets the delta chain, the network re-probe and the
    // other timers run again.
    lifecycle::resume_client_work();
    log_params.set_userid(user_id);
    sign_in_log().info("User loggedIn successfully : " + user_id + " ", &log_params);

    const auto files = initialize::user_db_files(user_id);
    // Thrown before the database is switched, so an unusable id never becomes the store's user.
    if (!files) throw std::runtime_error("the user id cannot name a database file");
    const auto& [db_file, db_backup_file] = *files;
    // From here on the store and the state record are the user's database.
    database::DesktopDB::set_data_folder(db_file.parent_path());
    database::DesktopDB::set_user_id(user_id);
    app_phase::AppPhase::close_instance();

    const auto code = user_details.find("dcGroupCode");
    // Lowered because apply_data_centre compares it with lowered group codes: "EU" in the details
    // is looked up as "eu". Absent or non-text codes use the default.
    const std::string dc_code =
        lower_text(code != user_details.end() && code->is_string() ? code->get<std::string>()
                                                                   : initialize::default_dc_code());
    initialize::app().set_userDCCode(dc_code);
    // The result is not needed: when no entry matches, the configuration keeps the addresses it
    // has.
    apply_data_centre(dc_code);
    initialize::state().set_last_logged_type(user_details.value("loginMode", Json(nullptr)));

    // No database file means this user has not been set up on this machine, so there is no earlier
    // folder to check and the first-use hints are queued.
    if (!path_present(db_file)) {
        queue_first_use_hints();
        set_up_after_sign_in(root, user_details, dc_code, db_file, db_backup_file);
        return;
    }

    if (platform::is_darwin()) {
        const Json phase = app_phase::get_app_phase();
        lifecycle::fetch_n_use_saved_bookmark(phase.value("userId", std::string()));
    }
    std::optional<std::string> folder;
    // Both levels of the optional must be filled before the path is used; otherwise folder stays
    // empty and counts as lost in the check below.
    if (auto parent = local_store::get_root_folder_path(user_id); parent && parent.value()) {
        folder = sync_folder_path(*parent.value(), text_of(user_details, "firstName"), user_id);
    }
    const int state = stored_state();
    // Only a state past the first sign-in can be corrupt, since before that a sync folder need not
    // exist. For example, logged_in with a deleted folder is corrupt, while initial_logged_in with
    // no folder goes to the set-up, which asks for a location.
    const bool corrupt = state != static_cast<int>(app_phase::StateEnum::uninitialized) &&
                         state != static_cast<int>(app_phase::StateEnum::initial_logged_in) &&
                         (truthy(app_phase::get_app_phase().value("folderState", Json(nullptr))) ||
                          !folder || !path_present(*folder));
    if (!corrupt) {
        set_up_after_sign_in(root, user_details, dc_code, db_file, db_backup_file);
        return;
    }
    ResyncDelta delta;
    if (folder && path_present(*folder)) {
        delta = get_delta_for_resync(user_id, *folder);
        // A failed comparison can also be empty, so failed is tested too; otherwise an unfinished
        // check would pass as "no differences".
        if (delta.empty() && !delta.failed) {
            if (auto watcher = initialize::config_text("watcherFilePath")) {
                std::error_code ec;
                fs::remove(fs::path(*watcher) / user_id, ec);
            }
            // Clears the stale flag, which would otherwise mark the folder corrupt again at the
            // next check.
            app_phase::update_folder_state(false);
            set_up_after_sign_in(root, user_details, dc_code, db_file, db_backup_file);
            return;
        }
    }
    // The set-up is skipped on this path, so the sign-in is recorded here, before the screen takes
    // over.
    record_sign_in(user_details, dc_code);
    show_faultwin(root, delta);
}

}  // namespace

void popup_faultwin(root::Root* root) {
    // The clean-up joins the workers and sends the analytics: off the UI
    // thread, so the window stays responsive; the screen follows it.
    QObject* context = OrvaCloud::running();
    if (context == nullptr || root == nullptr) return;
    // The clean-up can outlast the screen manager; QPointer turns null when the manager is
    // destroyed, and the screen is then not shown.
    QPointer<root::Root> manager(root);
    run_in_background<bool>(
        context,
        [] {
            lifecycle::cleanup_on_exit(true);
            return true;
        },
        [manager](bool) {
            if (manager) show_faultwin(manager, ResyncDelta{});
        });
}

// Expects dc_code in lower case, as only the entry's code is lowered: an entry "EU1" matches
// "eu1", but passing "EU1" matches nothing.
bool apply_data_centre(const std::string& dc_code) {
    const Json list = initialize::app().dcUrl_data();
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        const auto code = entry.find("dcGroupCode");
        if (code == entry.end() || !code->is_string() ||
            lower_text(code->get<std::string>()) != dc_code) {
            continue;
        }
        // The callback borrows the entry by reference, so it has to run before this function
        // returns.
        initialize::rewrite_config_file([&](Json& file) {
            for (const char* key : kDataCentreKeys) {
                const auto it = entry.find(key);
                if (it == entry.end() || it->is_null()) continue;  // keep the working value
                if (!acceptable_address(*it)) {
                    sign_in_log().error(std::string("Refused the data-centre address of ") + key +
                                        ": it is not https");
                    // One refused address does not stop the others; its key keeps the value the
                    // file already had.
                    continue;
                }
                file[key] = *it;
            }
        });
        // The first matching entry decides, and the result is true even if some of its addresses
        // were absent or refused.
        return true;
    }
    return false;
}

// The order is the guarantee: user row, then state and tokens, then the record that names the
// user. An exception at any step leaves the later ones undone.
void record_sign_in(const Json& details, const std::string& dc_code) {
    if (local_store::store_login_details(details) != ReturnCode::success) {
        throw std::runtime_error("the sign-in could not be stored");
    }
    const std::string user_id = text_of(details, "userId");
    const Json tokens = details.value("authToken", Json::object());
    const std::string access = tokens.is_object() ? text_of(tokens, "accessToken") : "";
    const std::string refresh = tokens.is_object() ? text_of(tokens, "refreshToken") : "";
    // Read before the state is overwritten below. A first sign-in finds uninitialized and stores
    // initial_logged_in; the next one finds that value and stores logged_in.
    const bool first = stored_state() == static_cast<int>(app_phase::StateEnum::uninitialized);
    app_phase::set_user_login_state(
        first ? app_phase::StateEnum::initial_logged_in : app_phase::StateEnum::logged_in, user_id,
        access, refresh);
    // Only now does the record name the user: a start never finds a user
    // whose sign-in was not stored.
    initialize::write_logged_detail(last_sign_in_record(details, dc_code));
}

void on_login_success(root::Root* root, const Json& user_details) {
    if (root == nullptr) return;
    try {
        complete_sign_in(root, user_details);
    } catch (const std::exception& e) {
        sign_in_log().exception(std::string("Exception occurred while completing the sign-in: ") +
                                e.what());
        ui_bridge::bridge()->show_alert("Sign-in could not be completed",
                                        "Signing in could not be completed. Please try again.");
    }
}

}  // namespace orvacloud::main
