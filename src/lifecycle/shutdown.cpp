#include "lifecycle/shutdown.h"

#include <stdexcept>
#include <string>
#include <thread>

#include "app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "lifecycle/analytics.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "watcher/watcher.h"

namespace orvacloud::lifecycle {

void cleanup_on_exit(bool is_user_folder_corrupted, std::chrono::milliseconds join_limit) {
    initialize::thread_state().suspend = true;
    auto hooks = lifecycle_hooks();
    const std::string current = initialize::app().current_screen();
    if (current == "orva_cloud_tray" || current == "setting_screen") {
        ui_bridge::bridge()->run_on_ui(hooks.unbind_focus_handler);
    }
    if (platform::is_win32()) hooks.remove_shell_entries(false);
    stop_client_work({"network", "delta_sync", "self_diagnose", "app_settings", "analytics_schd",
                      "app_update_schd"},
                     join_limit);
    save_pending_notifications();
    watcher::stop_orvacloud_watcher();
    watcher::set_user_folder_corrupted(false);
    send_analytics_data();
    if (is_user_folder_corrupted) return;
    auto record = app_phase::get_app_phase();
    auto it = record.find("userId");
    if (it == record.end() || !it->is_string()) {
        throw std::runtime_error("the application state names no user");
    }
    auto files = initialize::user_db_files(it->get<std::string>());
    if (!files) throw std::runtime_error("the user id cannot name a backup file");
    auto db = database::DesktopDB::get_instance();
    db->backup_database(files->second);
    db->close_connection();
}

void exit_client() {
    try {
        if (user_recorded()) cleanup_on_exit(false);
    } catch (const std::exception& e) {
        logger::logger().error(std::string("Exception occurred during the exit clean-up: ") +
                               e.what());
    }
    lifecycle_hooks().kill_process();
}

void after_init_failed() {
    auto bridge = ui_bridge::bridge();
    bridge->switch_screen("popup", "left");
    bridge->create_graphics("popup", "popup_title", "text", "Initialization Error");
    bridge->create_graphics("popup", "popup_text", "text", "Exiting application...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The exit itself runs where every other exit runs: on the UI thread.
    bridge->run_on_ui([] { exit_client(); });
}

}  // namespace orvacloud::lifecycle
