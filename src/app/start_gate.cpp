/*
 * Puts a screen's work behind the network gate and supplies the jobs that the different first
 * screens run once it opens. orvacloud_init loads the device details, resets the work's failure
 * count and queues the gate on the event loop, so it returns before the callback can run.
 */
#include "app/start_gate.h"

#include <QTimer>

#include "app/app.h"
#include "app/network_gate.h"
#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "lifecycle/analytics.h"
#include "lifecycle/app_update.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "shared_state/state.h"
#include "utils/shell.h"

namespace orvacloud::main {

// A user id that is missing, empty or the kNoUserId marker gives "", as does a missing parent
// folder.
std::string current_sync_folder() {
    const Json record = app_phase::get_app_phase();
    const auto id = record.find("userId");
    if (id == record.end() || !id->is_string()) return {};
    const std::string user_id = id->get<std::string>();
    if (user_id.empty() || user_id == app_phase::kNoUserId) return {};
    const auto parent = local_store::get_selected_folder_path(user_id);
    if (!parent) return {};
    std::string first_name;
    // The name only helps to build the folder path; without a readable row the path is built with
    // an empty name.
    if (auto row = local_store::fetch_user_data(user_id); row && row.value()) {
        first_name = row.value()->first_name.value_or("");
    }
    return sync_folder_path(*parent, first_name, user_id).value_or("");
}

void orvacloud_init(const std::string& work, std::function<void()> callback) {
    auto& log = logger::logger();
    log.info("Inside orvacloud_init", &log_params);
    initialize::load_device_info();
    set_network_fail_count(work, 0);
    // The application object is the context, so the queued start is dropped if it is destroyed
    // first.
    QTimer::singleShot(0, OrvaCloud::running(), [work, callback = std::move(callback)] {
        monitor_network_thread(work, callback);
    });
    if (!platform::is_darwin()) {
        // A missing entry is registered again with the sync folder it must
        // show, not an empty one.
        utils::ensure_navigation_pane(current_sync_folder());
    }
    log.info("orvacloud_init ends", &log_params);
}

void orvacloud_init_login() {
    initialize::schedule_app_settings();
    lifecycle::schedule_app_update();
}

void orvacloud_init_folder_picker() {
    orvacloud_init_login();
    lifecycle::schedule_send_analytics();
}

void orvacloud_init_home_loc() {
    initialize::schedule_app_settings();
    lifecycle::schedule_app_update();
    lifecycle::schedule_send_analytics();
}

void orvacloud_init_fault_win() {
    initialize::schedule_app_settings();
    // Delays the update check where the other start screens schedule it directly.
    lifecycle::delay_app_update();
    lifecycle::schedule_send_analytics();
}

}  // namespace orvacloud::main
