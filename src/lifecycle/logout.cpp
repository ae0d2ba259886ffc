/*
 * Signs the user out on a detached thread, in two halves. The first takes the logout mutex, checks
 * for a recorded user and a network, and stops the background work; the second calls the service,
 * clears local state and closes the database. A Session passes between the halves and the exits,
 * recording the user and whether the mutex is still held. A failed network check, or a failed
 * folder move in an ordinary logout, shows an error and returns, while an exception writes the
 * signed-out state as far as it can and ends the process through the kill hook.
 */
#include "lifecycle/logout.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "lifecycle/analytics.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/state.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::lifecycle {

namespace updatewin_ids = screen_ids::updatewin;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPopup = "LoggingOutPop";

// Logout threads still running, for wait_for_logout.
std::mutex g_threads_mutex;
std::condition_variable g_threads_cv;
// A count rather than a flag, because logout() can be called again while an earlier thread is
// still running.
int g_threads = 0;
// Set on a logout thread: an exit started there must not wait for itself.
thread_local bool t_logout_thread = false;

logger::Logger& lg() { return logger::logger(); }

void open_popup() { ui_bridge::bridge()->open_popup(kPopup, Json::object()); }
void close_popup() { ui_bridge::bridge()->close_popup(kPopup); }

// The signed-out content of logged_detail.json: the device key stays for
// the next sign-in on this device.
void write_signed_out_state(const Json& device_key) {
    Json record = Json::object();
    // Null is what user_recorded() reads as nobody signed in, so writing this record is what makes
    // a second logout stop early.
    record["last_logged_user"] = nullptr;
    record["last_logged_type"] = nullptr;
    record["device_key"] = device_key;
    record["last_user_dc"] = nullptr;
    initialize::write_logged_detail(record);
}

// Yields a JSON null when there is no row or no key, and that null is then written to the record
// as it stands.
Json device_key_of(const std::optional<local_store::UserData>& user) {
    if (!user || !user->device_key) return Json();
    return *user->device_key;
}

void backup_and_close(const std::string& user_id) {
    lg().info("Logout closing db");
    backup_and_close_database(user_id);
    lg().info("Logout db close conn successful");
}

// Values the second half of the sequence and its exits need.
struct Session {
    // The mutex is locked and unlocked by hand because it is taken in one function and released in
    // others. Every unlock must be paired with clearing this flag, or a later exception would make
    // exception_exit unlock it a second time.
    bool holds_lock = false;
    // Stays empty until the app phase record has been read; exception_exit looks it up itself if
    // the failure came earlier.
    std::string user_id;
    std::optional<local_store::UserData> user;
};

void add_logout_events() {
    lg().info("Logout insert app analytics");
    const Json data = initialize::analytics_event_data();
    local_store::insert_analytics_data("User_App_Logout", data);
    if (!platform::is_darwin()) {
        auto record = app_phase::get_app_phase();
        // The setting may be stored as a boolean or a number: true or 1 reports enabled, false or
        // 0 disabled. A missing value or one of another type also counts as disabled.
        const Json open = record.value("openAtStart", Json());
        const bool enabled = open.is_boolean()  ? open.get<bool>()
                             : open.is_number() ? open.get<double>() != 0.0
                                                : false;
        local_store::insert_analytics_data(
            enabled ? "User_Launch_SystemStartup_Enabled" : "User_Launch_SystemStartup_Disabled",
            data);
    }
}

// A failure code is only logged and does not stop the logout.
void refresh_profile(const std::string& user_id) {
    auto [code, response] = login::orvacloud_user_profile(user_id);
    if (code != ReturnCode::success) lg().info("\nuser profile failed", &log_params);
    if (response) local_store::update_profile_details(user_id, response->json());
}

// macOS only: the sync folder "OrvaCloud" moves aside under its signed-out
// name.  False when that failed.
bool move_sync_folder_aside(const Session& s) {
    if (!platform::is_darwin()) return true;
    try {
        auto root = local_store::get_root_folder_path(s.user_id);
        // Having nothing to move counts as success: no recorded root here, or no OrvaCloud
        // directory under it below.
        if (!root || !root->has_value()) return true;
        const fs::path current = fs::path(**root) / "OrvaCloud";
        if (!fs::is_directory(current)) return true;
        std::string first_name;
        if (s.user) first_name = s.user->first_name.value_or("");
        const std::string name = utils::windows_sync_folder_name(first_name, s.user_id);
        // The name is built from the user's first name, so it is checked to be a single path
        // component before it is joined to the parent folder.
        if (!utils::is_safe_component(name)) throw std::runtime_error("unsafe folder name");
        std::error_code ec;
        // Never replaces an existing target. If the signed-out name is already taken, the move
        // fails and the sync folder stays where it is.
        if (!platform::rename_no_replace(current, current.parent_path() / name, ec)) {
            throw std::runtime_error(ec ? ec.message() : "the target exists");
        }
        return true;
    } catch (const std::exception& e) {
        lg().info(fill("Exception occurred while changing sidebar or folder changes due to {}",
                       {e.what()}));
        return false;
    }
}

void unsuccessful_exit(Session& s) {
    ui_bridge::bridge()->create_graphics(updatewin_ids::kScreen, updatewin_ids::error_label, "text",
                                         "Logout unsuccessful. Please try again.");
    close_popup();
    if (s.holds_lock) {
        initialize::state().logout_mutex.unlock();
        s.holds_lock = false;
    }
    core::state().is_Logout_init = false;
}

[[noreturn]] void exception_exit(Session& s, const std::string& what) {
    lg().exception(fill("exception during logout: {}", {what}), &log_params);
    close_popup();
    try {
        if (s.user_id.empty()) {
            auto record = app_phase::get_app_phase();
            if (auto it = record.find("userId"); it != record.end() && it->is_string()) {
                s.user_id = it->get<std::string>();
            }
        }
        // The row has to be read before the database is closed further down, because the device
        // key comes from it. If the read fails, a null key is written.
        auto user = local_store::fetch_user_data(s.user_id);
        write_signed_out_state(user ? device_key_of(*user) : Json());
        // The signed-out record and phase are written before the backup, which can throw. A failed
        // backup then still leaves no user recorded, and the phase stays at logged_out because
        // clear_app_phase is not reached.
        app_phase::set_app_phase(app_phase::StateEnum::logged_out);
        backup_and_close(s.user_id);
        app_phase::clear_app_phase();
    } catch (const std::exception& e) {
        lg().exception(fill("exception during logout: {}", {e.what()}), &log_params);
    }
    if (s.holds_lock) initialize::state().logout_mutex.unlock();
    s.holds_lock = false;
    core::state().is_Logout_init = false;
    lifecycle_hooks().kill_process();
    // A kill hook that returns (tests) leaves the sequence here.
    throw std::runtime_error("logout ended the process");
}

// The second half: sign-out and local reset.  False when it took the
// unsuccessful exit.
bool sign_out_and_reset(Session& s, bool refresh_token_flow) {
    // The refresh-token flow skips the analytics and profile calls and records the signed-out
    // state right away, so a failure later in this half finds no user recorded. The ordinary flow
    // writes that state only near the end, which lets a failed folder move return with the user
    // still signed in locally.
    if (!refresh_token_flow) {
        add_logout_events();
        lg().info("Logout send analytics");
        send_analytics_data();
        refresh_profile(s.user_id);
    } else {
        lg().info("Logout clearing last logged in user details");
        write_signed_out_state(device_key_of(s.user));
        app_phase::set_app_phase(app_phase::StateEnum::logged_out);
    }
    lg().info("Logout fetch user details again");
    // A failed read keeps the row fetched in the first half. A successful read replaces it, even
    // when it found no row.
    if (auto user = local_store::fetch_user_data(s.user_id); user) s.user = *user;

    auto [code, response] = login::orvacloud_logout(s.user_id);
    // A refusal by the service is logged and the local sign-out goes on regardless.
    if (code != ReturnCode::success) {
        lg().info(fill("Logging out failed for login id: {} with status code: {}",
                       {s.user_id, std::string(to_string(code))}),
                  &log_params);
    }
    {
        std::lock_guard lock(local_store::state().cached_mutex);
        local_store::state().caches.clear_tree();
    }
    lg().info("Logout api complete");

    lg().info("Logout changing folder states");
    // This is the last point at which an ordinary logout can be abandoned, since the tokens are
    // cleared and the database closed further down. The refresh-token flow carries on with the
    // folder left in place.
    if (!move_sync_folder_aside(s) && !refresh_token_flow) {
        unsuccessful_exit(s);
        return false;
    }
    lg().info("Logout folder changes successful");

    lg().info("Logout octray cleanup");
    {
        auto& models = ui_bridge::models();
        // One lock covers all three lists, so code that holds it never sees some of them emptied
        // and others not.
        std::lock_guard lock(models.models_mutex);
        models.display_data.clear();
        models.backup_display_data.clear();
        models.tray_rv_data.clear();
    }
    initialize::state().dwn_data_idx = -1;
    initialize::state().upl_data_idx = -1;
    core::state().state = 0;  // the disk-space alert level belongs to the user signed out
    ui_bridge::bridge()->refresh_activity_list(false);
    // One copy of the hooks serves both the screen reset and the shell cleanup below. The reset is
    // handed to the UI thread because this code runs on the logout thread.
    auto hooks = lifecycle_hooks();
    ui_bridge::bridge()->run_on_ui(hooks.reset_screens);

    // Must come before backup_and_close, as the notifications are stored in the database that it
    // closes.
    save_pending_notifications();

    // The tokens leave memory, the secret store and the database.
    if (local_store::clear_user_tokens(s.user_id) != ReturnCode::success) {
        // Leads to exception_exit, so the process ends rather than showing the login screen while
        // tokens may still be stored.
        throw std::runtime_error("the stored tokens could not be removed");
    }
    app_phase::update_token_state(s.user_id, "", "");

    lg().info("Logout clearing last logged in user details");
    // The order here matters: record and phase first, then the database, and the phase is cleared
    // only after the backup has succeeded.
    write_signed_out_state(device_key_of(s.user));
    app_phase::set_app_phase(app_phase::StateEnum::logged_out);
    lg().info("Logout getting db file details");
    backup_and_close(s.user_id);
    app_phase::clear_app_phase();
    lg().info("Logout clearing app phase successful");
    if (!platform::is_darwin()) hooks.remove_shell_entries(true);
    lg().info(fill("User loggedOut successfully : {} ", {s.user_id}), &log_params);
    watcher::set_user_folder_corrupted(false);
    // A second logout blocked on this mutex gets in now, finds no recorded user and leaves without
    // repeating the work.
    initialize::state().logout_mutex.unlock();
    s.holds_lock = false;
    lg().info("logged_out complete", &log_params);
    core::state().is_Logout_init = false;
    close_popup();
    ui_bridge::bridge()->switch_screen("login", "left");
    return true;
}

}  // namespace

bool logout_in_progress() { return core::state().is_Logout_init.load(); }

// Turns the update window into a yes/no question. Nothing is signed out here; that waits for the
// first button's action.
void logout_win() {
    auto bridge = ui_bridge::bridge();
    bridge->switch_screen("updatewin", "left");
    auto set = [&](const char* widget, const char* attribute, const Json& value) {
        bridge->create_graphics(updatewin_ids::kScreen, widget, attribute, value);
    };
    set(updatewin_ids::updatewin_btn3, "removed", true);
    set(updatewin_ids::updatewin_progress, "removed", true);
    set(updatewin_ids::updatewin_title, "text", "Logout?");
    set(updatewin_ids::updatewin_msg1, "text", "Are you sure you want to Logout?");
    set(updatewin_ids::updatewin_msg2, "text", "");
    set(updatewin_ids::updatewin_btn1, "text", "Yes");
    set(updatewin_ids::updatewin_btn2, "text", "No");
    set(updatewin_ids::updatewin_btn2, "on_press", "cancel_app_update");
    set(updatewin_ids::updatewin_btn1, "on_press", "logout");
}

void logout(bool refresh_token_flow) {
    // Set before the thread exists, so logout_in_progress() is already true when this function
    // returns.
    core::state().is_Logout_init = true;
    try {
        {
            std::lock_guard lock(g_threads_mutex);
            // Counted before the thread starts; otherwise a wait_for_logout() called straight
            // afterwards could see zero and return too early.
            ++g_threads;
        }
        std::thread([refresh_token_flow] {
            initialize::set_thread_name("log_out");
            t_logout_thread = true;
            try {
                orvacloud_logout_sequence(refresh_token_flow);
            } catch (...) {
                // The exception exit has run (it ends the process).
            }
            // Reached on every way out of the sequence, because the catch above swallows whatever
            // was thrown. Waiters need the notification to test the count again.
            std::lock_guard lock(g_threads_mutex);
            --g_threads;
            g_threads_cv.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // Handles a thread that could not be started by taking back the count and the flag. No
        // popup needs closing, since the sequence opens it.
        std::lock_guard lock(g_threads_mutex);
        --g_threads;
        core::state().is_Logout_init = false;
    }
}

// True only on threads started by logout(); calling orvacloud_logout_sequence() directly does not
// set the marker.
bool on_logout_thread() { return t_logout_thread; }

bool logout_thread_running() {
    std::lock_guard lock(g_threads_mutex);
    return g_threads > 0;
}

// Returns false if a logout is still running when the limit expires. Called on a logout thread it
// would use up the whole limit, because that thread's own count is dropped only as it ends.
bool wait_for_logout(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_threads_mutex);
    return g_threads_cv.wait_for(lock, limit, [] { return g_threads == 0; });
}

void orvacloud_logout_sequence(bool refresh_token_flow) {
    Session s;
    try {
        open_popup();
        // Can block for as long as another logout runs. The recorded user must be tested after
        // this, not before, so that the outcome of that other logout is seen.
        initialize::state().logout_mutex.lock();
        s.holds_lock = true;
        lg().info("Logout lock acquired");

        if (!user_recorded()) {
            lg().info("User already logged out");
            close_popup();
            initialize::state().logout_mutex.unlock();
            s.holds_lock = false;
            core::state().is_Logout_init = false;
            return;
        }
        // Checked before anything is stopped, so an offline attempt leaves the timers, workers and
        // watcher running.
        const bool online = initialize::schedule_network_check_thread();
        lg().info("Logout Network Check complete");
        if (!online) {
            lg().info("Logout Network Check failed");
            unsuccessful_exit(s);
            return;
        }
        lg().info("Logout closing all threads");
        // Without a limit each join waits until its worker has ended, so none of these workers is
        // still running when the database is closed later.
        stop_client_work({"network", "delta_sync", "self_diagnose", "analytics_schd"},
                         std::nullopt);
        watcher::stop_orvacloud_watcher();
        lg().info("Logout stop watcher");

        lg().info("Fetching user details for logout api");
        auto phase = app_phase::get_app_phase();
        if (auto it = phase.find("userId"); it != phase.end() && it->is_string()) {
            s.user_id = it->get<std::string>();
        }
        auto user = local_store::fetch_user_data(s.user_id);
        // Two levels are told apart: an empty outer value means that the read failed, an empty
        // inner one that there is no such row. Both end in exception_exit.
        if (!user) throw std::runtime_error("the user's row could not be read");
        if (!*user) throw std::runtime_error("no row for the user");
        s.user = *user;

        lg().info("Clearing all the cache");
        // Cleared only after the workers and the watcher have been stopped, so that they cannot
        // fill the caches again.
        local_store::state().caches.clear_for_logout();
        local_store::state().cached_deleted_events.clear();

        // The result can be ignored, because on false the unsuccessful exit has already released
        // the mutex and closed the popup.
        sign_out_and_reset(s, refresh_token_flow);
    } catch (const std::exception& e) {
        // Does not return. It relies on `s` being declared outside the try block, so that it still
        // knows the user and whether the mutex is held.
        exception_exit(s, e.what());
    }
}

}  // namespace orvacloud::lifecycle
