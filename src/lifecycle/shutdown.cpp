#include "lifecycle/shutdown.h"

#include <stdexcept>
#include <string>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "lifecycle/analytics.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/logout.h"
#include "platform/platform.h"
#include "shared_state/state.h"
#include "sync_engine/delta.h"
#include "watcher/watcher.h"

namespace orvacloud::lifecycle {

namespace popup_ids = screen_ids::popup;

namespace {

// True when a logout in progress has finished and signed the user out.
bool logout_finished_the_work(std::chrono::milliseconds limit) {
    if (on_logout_thread() || !logout_thread_running()) return false;
    logger::logger().info("Exit waits for the logout in progress");
    if (!wait_for_logout(limit)) {
        logger::logger().error("The logout did not end in time; the exit goes on beside it");
        return false;
    }
    return !user_recorded();
}

}  // namespace

void cleanup_on_exit(bool is_user_folder_corrupted, std::chrono::milliseconds join_limit,
                     std::chrono::milliseconds logout_limit) {
    if (logout_finished_the_work(logout_limit)) {
        logger::logger().info("The logout signed the user out; nothing left to clean up");
        return;
    }
    initialize::thread_state().suspend = true;
    auto hooks = lifecycle_hooks();
    const std::string current = initialize::app().current_screen();
    if (current == "orva_cloud_tray" || current == "setting_screen") {
        ui_bridge::bridge()->run_on_ui(hooks.unbind_focus_handler);
    }
    if (!platform::is_darwin()) hooks.remove_shell_entries(false);
    stop_client_work({"network", "delta_sync", "self_diagnose", "app_settings", "analytics_schd",
                      "app_update_schd"},
                     join_limit);
    save_pending_notifications();
    watcher::stop_orvacloud_watcher();
    watcher::set_user_folder_corrupted(false);
    send_analytics_data();
    if (is_user_folder_corrupted) return;
    // After the work has stopped, so that the next start's first run can
    // skip what the last run did.
    sync_engine::keep_passes_for_next_start();
    auto record = app_phase::get_app_phase();
    auto it = record.find("userId");
    if (it == record.end() || !it->is_string()) {
        throw std::runtime_error("the application state names no user");
    }
    backup_and_close_database(it->get<std::string>());
}

void exit_client(bool clean_up) {
    if (!clean_up) {
        lifecycle_hooks().kill_process();
        return;
    }
    try {
        // A logout in progress may have written the signed-out record
        // already while it still backs up the database: the clean-up waits
        // for it.
        if (user_recorded() || logout_thread_running()) cleanup_on_exit(false);
    } catch (const std::exception& e) {
        logger::logger().error(std::string("Exception occurred during the exit clean-up: ") +
                               e.what());
    }
    lifecycle_hooks().kill_process();
}

void after_init_failed(std::chrono::milliseconds shown) {
    auto bridge = ui_bridge::bridge();
    bridge->switch_screen("popup", "left");
    bridge->create_graphics(popup_ids::kScreen, popup_ids::popup_title, "text",
                            "Initialization Error");
    bridge->create_graphics(popup_ids::kScreen, popup_ids::popup_text, "text",
                            "Exiting application...");
    std::this_thread::sleep_for(shown);
    // The exit itself runs where every other exit runs: on the UI thread.
    bridge->run_on_ui([] { exit_client(); });
}

}  // namespace orvacloud::lifecycle
