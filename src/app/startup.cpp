// The start-up sequence of the application object: from the recorded user
// to the first screen.
#include <QTimer>
#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/network_gate.h"
#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

namespace fs = std::filesystem;

// What the background check of resume_start reports: retry later, show the window without going
// on, or continue with continue_start.
enum class StartGate { no_network, signed_out, proceed };

// The network gate of the recorded user's start.
constexpr const char* kStartWork = "refresh_token_flow_at_start";

// The token refresh at start, decided by its own result: a refused refresh
// signs the user out (the sign-out shows the sign-in screen); any other
// failure goes on while the user is still recorded, as later requests
// refresh again.
StartGate refresh_token_flow_at_start(const std::string& user_id) {
    const auto result = login::refresh_token_flow(user_id);
    if (result.code == ReturnCode::success) return StartGate::proceed;
    // Only HTTP 401 counts as a refusal. With a status of 500, or none at all, the start proceeds
    // as long as last_logged_user is still a non-empty string.
    if (result.status && *result.status == 401) return StartGate::signed_out;
    // Read after the refresh attempt rather than before it, so a user removed from the record
    // meanwhile is treated as signed out.
    const auto record = initialize::read_logged_detail();
    if (record) {
        auto it = record->find("last_logged_user");
        if (it != record->end() && it->is_string() && !it->get<std::string>().empty()) {
            return StartGate::proceed;
        }
    }
    return StartGate::signed_out;
}

std::string text_or_none(const std::optional<std::string>& v) { return v.value_or("None"); }

// The error_code overload reports a path that cannot be examined as absent instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Creates the root and picks the route. For a recorded user it returns before the first screen is
// chosen, because resume_start continues in a background job; on_first_screen tells when a screen
// is reached.
root::Root* OrvaCloud::build() {
    auto& log = logger::logger();
    create_root();

    std::optional<std::string> user;
    try {
        user = initialize::desktop_initialize(initialize::app());
    } catch (const initialize::DatabaseUnrecoverable&) {
        stop_on_unusable_database();
        return root_;
    }
    log.info("last_logged_user = " + text_or_none(user));
    // A splash that fails to close must not stop the start, so whatever it throws is dropped.
    try {
        splash_close();
    } catch (...) {
    }
    start_context_menu_server(root_);

    if (!user) {
        root_->push("login");
        // The sign-in screen shows the window when entered; until it is
        // built, the shell shows it.
        show_window();
        start_finished("login");
    } else {
        resume_start(*user);
    }
    // A relative path, so it depends on the working directory of the process.
    icon = (fs::path("uix") / "orvacloud.ico").string();
    return root_;
}

// The recorded user's database is damaged and has no backup (logged where
// it was found).  The start goes no further: the user is told on the
// message screen and quits from there.  Nothing was started, and the exit
// must not open the file for the shutdown's backup (an empty file would be
// given the tables of a new database), so the exit runs no clean-up.
void OrvaCloud::stop_on_unusable_database() {
    logger::logger().error("The start stops: the database of the recorded user cannot be used");
    // Set before anything is shown, so that quitting from the message screen already skips the
    // clean-up.
    set_clean_up_on_exit(false);
    try {
        splash_close();
    } catch (...) {
    }
    root_->push("popup");
    // The texts are set only if the screen could be fetched; the window is shown and the start
    // reported either way.
    if (auto* popup = root_->get_screen("popup")) {
        utils_ui::set_widget_attribute(popup->widget("popup_title"), "text",
                                       "Initialization Error");
        utils_ui::set_widget_attribute(
            popup->widget("popup_text"), "text",
            "Your OrvaCloud data on this computer is damaged and could not be restored. It was "
            "kept as it is. Please quit and contact support.");
        utils_ui::set_widget_attribute(popup->widget("quit_btn"), "opacity", 1);
    }
    show_window();
    start_finished("database_unusable");
}

// Can be called again: the root is made and connected once, and later calls return the same one.
root::Root* OrvaCloud::create_root() {
    if (root_ == nullptr) {
        root_ = new root::Root(window_);
        // Passes ownership of the root to the window, so root_ must not be deleted separately.
        window_->setCentralWidget(root_);
        root::host().root = root_;
        // The core reads which screen shows (the network probe writes the
        // tray's status line only while the tray shows).
        connect(root_, &QStackedWidget::currentChanged, this,
                [this] { initialize::app().set_current_screen(root_->current()); });
    }
    return root_;
}

// Loads the stored tokens, then probes the network and refreshes the tokens off the UI thread. It
// is also the retry entry: after a failed probe the gate calls it again, and it reads the state
// record afresh.
void OrvaCloud::resume_start(const std::string& user_id) {
    // This copy travels by value to continue_start and normal_branch, which judge state, nextLink
    // and firstInitComp by it; folderState is read anew there.
    const Json record = app_phase::get_app_phase();
    {
        // Both tokens are replaced under one lock. The block ends before the background job
        // starts, so the lock is not held while that job refreshes them.
        std::lock_guard lock(local_store::state().token_mutex);
        auto token = [&](const char* key) -> std::optional<std::string> {
            auto it = record.find(key);
            if (it == record.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        initialize::app().set_tokens(token("accessToken"), token("refreshToken"));
    }
    run_in_background<StartGate>(
        this,
        [user_id] {
            // Probed first, so that being offline is not mistaken for a failed refresh.
            if (!probe_network()) return StartGate::no_network;
            return refresh_token_flow_at_start(user_id);
        },
        [this, user_id, record](StartGate gate) {
            auto& log = logger::logger();
            if (gate == StartGate::no_network) {
                // The probe that just failed counts as the first failure: the message says 1 * 5 =
                // 5 seconds, and the timer waits 1 * 5000 ms with the default unit. Changing the
                // unit alters only the timer, not the text.
                set_network_fail_count(kStartWork, 1);
                show_network_error(network_fail_count(kStartWork) * 5);
                // Once the network is back the whole start runs again.
                QTimer::singleShot(network_fail_count(kStartWork) * network_retry_unit_ms(), this,
                                   [this, user_id] {
                                       // The gate probes again by itself and calls back only when
                                       // the network answers, so resume_start is not repeated
                                       // while offline.
                                       monitor_network_thread(
                                           kStartWork, [this, user_id] { resume_start(user_id); });
                                   });
                show_window();
                log.info("no network resp return");
                start_finished("no_network");
                return;
            }
            // Pushes no screen itself; it only makes the window visible.
            if (gate == StartGate::signed_out) {
                show_window();
                log.info("no network resp return");
                start_finished("signed_out");
                return;
            }
            continue_start(user_id, record);
        });
}

// Chooses between the normal start and the missing-folder screen for a user whose token check let
// the start go on.
void OrvaCloud::continue_start(const std::string& user_id, const Json& record) {
    auto& log = logger::logger();
    log_params.set_userid(user_id);
    log.info("Logging in last logged user " + user_id + " ", &log_params);

    const auto rows = local_store::fetch_user_data(user_id);
    // Covers both a failed read and a user without a row; neither can go on, so the sign-in screen
    // is shown.
    if (!rows || !*rows) {
        log.error("The recorded user has no readable users row; showing the sign-in screen",
                  &log_params);
        root_->push("login");
        show_window();
        start_finished("login");
        return;
    }
    const std::string first_name = (*rows)->first_name.value_or("");
    // Stays empty when the lookup fails or no root folder is stored, which the fault check below
    // treats like a lost folder.
    std::optional<std::string> sync_folder;
    if (auto root_folder = local_store::get_root_folder_path(user_id);
        root_folder && root_folder->has_value()) {
        sync_folder = sync_folder_path(**root_folder, first_name, user_id);
    }
    const auto files = initialize::user_db_files(user_id);
    const auto state_it = record.find("state");
    const std::int64_t state = state_it != record.end() && state_it->is_number_integer()
                                   ? state_it->get<std::int64_t>()
                                   : 0;

    // A fault needs a backup file, a state past the first sign-in and a folder problem. For
    // example, logged_in with a backup and a deleted folder is a fault; the same without a backup
    // takes the normal branch.
    const bool fault = files && path_exists(files->second) &&
                       state != static_cast<int>(app_phase::StateEnum::uninitialized) &&
                       state != static_cast<int>(app_phase::StateEnum::initial_logged_in) &&
                       (truthy(app_phase::get_app_phase().value("folderState", Json(nullptr))) ||
                        !sync_folder || !path_exists(*sync_folder));
    if (!fault) {
        normal_branch(user_id, record);
        return;
    }

    is_window_hidden = false;
    show_window();
    // A fault can come from the folderState flag alone while the folder is still there; only then
    // is there something to compare.
    const bool folder_present = sync_folder && path_exists(*sync_folder);
    auto to_faultwin = [this](const ResyncDelta& delta) {
        root_->push("faultwin",
                    Json{{"delta_dwn_data", delta.dwn_data},
                         {"delta_upl_data", delta.upl_data},
                         {"delta_dwn_folders", delta.dwn_folders},
                         {"delta_upl_folders", delta.upl_folders}},
                    "left");
        start_finished("faultwin");
    };
    if (!folder_present) {
        // With no folder to compare, the screen gets an empty delta.
        to_faultwin(ResyncDelta{});
        return;
    }
    const std::string folder = *sync_folder;
    // The comparison runs off the UI thread, and its lambda holds copies because continue_start
    // has returned by then.
    run_in_background<ResyncDelta>(
        this, [user_id, folder] { return get_delta_for_resync(user_id, folder); },
        [this, user_id, record, to_faultwin](ResyncDelta delta) {
            // An empty but failed comparison proves nothing, so it goes to the screen as well.
            if (!delta.empty() || delta.failed) {
                to_faultwin(delta);
                return;
            }
            // Nothing differs: the flag was stale.  Forget the watcher's
            // snapshot and start as usual.
            if (auto watcher = initialize::config_text("watcherFilePath");
                watcher && initialize::is_valid_user_id(user_id)) {
                std::error_code ec;
                fs::remove(fs::path(*watcher) / user_id, ec);
            }
            // Without this the stale flag would raise the same fault at the next start.
            app_phase::update_folder_state(false);
            normal_branch(user_id, record);
        });
}

// Queues the saved banners, then picks the first screen by how far the user's set-up got:
// location, folder picker or tray.
void OrvaCloud::normal_branch(const std::string& user_id, const Json& record) {
    if (auto banners = local_store::retrieve_notifications_from_db();
        banners && !banners->empty()) {
        // The rows are held in memory, so the table can be emptied first; the banners then do not
        // return at the next start.
        local_store::truncate_notification_details();
        for (const auto& row : *banners) {
            if (row.size() < 4) continue;
            tray_model().notification_queue.push({row[0].as_text(),
                                                  static_cast<int>(row[1].as_int()),
                                                  row[2].as_text(), row[3].as_text()});
        }
    }
    const auto parent = local_store::get_selected_folder_path(user_id);
    const auto next_link = record.find("nextLink");
    // A missing firstInitComp with a null nextLink opens the folder picker; any stored link leads
    // to the tray, even if firstInitComp is false.
    const bool no_next_link = next_link == record.end() || next_link->is_null();
    if (!parent) {
        root_->push("home_loc");
        show_window();
        is_window_hidden = false;
        start_finished("home_loc");
    } else if (!truthy(record.value("firstInitComp", Json(nullptr))) && no_next_link) {
        root_->push("folder_picker");
        show_window();
        is_window_hidden = false;
        start_finished("folder_picker");
    } else {
        // On macOS the window stays hidden and only the tray screen is prepared; elsewhere it is
        // shown at once.
        is_window_hidden = true;
        if (!platform::is_darwin()) {
            show_window();
            is_window_hidden = false;
        }
        // Zero duration makes the first tray screen appear without an animation.
        root_->transition().duration_ms = 0;
        // Pushed on a later turn of the event loop, so the start is reported only once the screen
        // is there.
        QTimer::singleShot(0, this, [this] {
            root_->push("orva_cloud_tray");
            start_finished("orva_cloud_tray");
        });
    }
}

// Can run more than once in a process: an offline start reports "no_network" first and the real
// screen after a later retry. An unset callback is skipped.
void OrvaCloud::start_finished(const std::string& what) {
    if (on_first_screen) on_first_screen(what);
}

}  // namespace orvacloud::main
