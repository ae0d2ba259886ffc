/*
 * Switches start at login through the platform layer and runs a Select & Sync pass.
 * set_start_at_login and apply_stored_start_choice take g_startup_mutex and then call the add or
 * delete helper, which takes no lock itself. The helpers turn exceptions into false, so their
 * callers only test a bool. select_and_sync changes the shared pause, click and first-sync marks,
 * and a scope guard settles them on the way out.
 */
#include "client/settings_prefs.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/logger.h"
#include "client/call.h"
#include "client/onboarding.h"
#include "client/share.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "platform/startup.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/schedule.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;
namespace startup = platform::startup;

// One change of the start-at-login registration at a time.
std::mutex g_startup_mutex;

// Switches the launcher's login item and says how it went.
bool add_to_login_items(bool state) {
    auto& log = logger::logger();
    const bool status = startup::set_login_item(state);
    if (!status) {
        log.info("OrvaCLoud not added login items");
    } else if (state) {
        log.info("OrvaCloud added successfully to login items");
    } else {
        log.info("OrvaCLoud removed successfully from login items");
    }
    return status;
}

// The executable's folder joined with `appName`, which must name a file in
// it.
fs::path startup_program() {
    const auto name = initialize::config_text("appName");
    if (!name || name->empty()) throw std::runtime_error("appName is not configured");
    // A bare "." or ".." holds no separator, so both are tested by name; "../x" is already caught
    // by the separator search. Without this check the joined path could leave the executable's
    // folder.
    if (name->find_first_of("/\\") != std::string::npos || *name == "." || *name == "..") {
        throw std::runtime_error("appName is not a file name: " + *name);
    }
    const fs::path exe = platform::executable_path();
    if (exe.empty()) throw std::runtime_error("the program's own path is unknown");
    // With the executable at /opt/orva/client and appName "launcher", the result is
    // /opt/orva/launcher: the program's own file name is dropped, its folder kept.
    return exe.parent_path() / *name;
}

// Reads a flag that may be stored as a boolean or as a number: true and 1 count as set; 0, null, a
// missing key and even the text "true" count as not set.
bool truthy(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

// Measured on the steady clock, so a change of the system time during a sync cannot distort the
// logged durations.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool add_app_to_startup(const std::string& failure_log) {
    try {
        if (platform::is_darwin()) return add_to_login_items(true);
        startup::register_program(startup_program());
        return true;
    } catch (const std::exception& e) {
        logger::logger().exception(fill(failure_log, {e.what()}), &log_params);
        return false;
    }
}

bool delete_app_from_startup(const std::string& failure_log) {
    try {
        if (platform::is_darwin()) return add_to_login_items(false);
        startup::unregister_program();
        return true;
    } catch (const startup::NotRegistered& e) {
        // Nothing to remove: start at login stays off, which is no error.
        logger::logger().info(fill(failure_log, {e.what()}), &log_params);
        // True here lets set_start_at_login(false) go on and store the choice even though there
        // was no registration to remove.
        return true;
    } catch (const std::exception& e) {
        logger::logger().exception(fill(failure_log, {e.what()}), &log_params);
        return false;
    }
}

std::optional<std::string> start_at_login_registration() {
    try {
        return startup::registered();
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred reading the start-at-login registration: ") + e.what());
        return std::nullopt;
    }
}

Result<bool> set_start_at_login(bool on) {
    return detail::client_call<bool>("set_start_at_login", [on]() -> Result<bool> {
        std::lock_guard lock(g_startup_mutex);
        // Only the helper for the wanted direction runs. Either one giving false leaves the lambda
        // before the stored choice or the analytics event is touched.
        if (on ? !add_app_to_startup() : !delete_app_from_startup()) {
            return Result<bool>::failed(
                on ? "OrvaCloud could not be set to start when you sign in. Please try again."
                   : "OrvaCloud could not be kept from starting when you sign in. Please try "
                     "again.");
        }
        // The choice is stored once the system holds it.
        app_phase::update_open_at_start_state(on);
        record_event(on ? "User_Launch_SystemStartup_Enabled"
                        : "User_Launch_SystemStartup_Disabled");
        logger::logger().info(on ? "app added to startup apps" : "app removed from startup apps",
                              &log_params);
        // Reads the stored choice back instead of echoing `on`, so the caller shows what is held
        // now.
        return open_at_start();
    });
}

void apply_stored_start_choice() {
    try {
        std::lock_guard lock(g_startup_mutex);
        // The else branch serves two cases: a stored choice of "off", and macOS whatever the
        // stored choice is. The helper's result is dropped because the helper has already logged a
        // failure.
        if (!platform::is_darwin() && open_at_start()) {
            add_app_to_startup(kStartupAddFailure);
        } else {
            delete_app_from_startup(kStartupDeleteFailure);
        }
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred registering the start: ") +
                                   e.what());
    }
}

Result<Done> select_and_sync() {
    return detail::client_call<Done>("select_and_sync", []() -> Result<Done> {
        auto& log = logger::logger();
        const auto started = std::chrono::steady_clock::now();
        const auto wall =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        log.info(fill("SelectnSync clicked at {}", {std::to_string(wall)}), &log_params);
        // Has to stay ahead of the pause and the clearing of pending data: returning here leaves
        // every mark as it was, and the guard below does not exist yet.
        if (!network_reachable()) return Result<Done>::failed(kNoNetwork);
        log.info(fill("SelectnSync n/w checked at {}", {std::to_string(seconds_since(started))}),
                 &log_params);

        auto& flags = initialize::thread_state();
        auto& shared = initialize::state();
        const Json phase = app_phase::get_app_phase();
        const bool first_init = truthy(phase, "firstInitComp");
        // exchange sets the pause and hands back the earlier value in one step, so a client the
        // user had already paused stays paused afterwards.
        const bool was_paused = flags.manual_pause.exchange(true);
        const bool was_clicked = shared.selectnsync_clicked.load();
        bool first_init_written = false;
        // Whatever happens below, syncing runs again as the user left it,
        // the disk guard is back and the first-sync mark is not left open.
        struct Restore {
            // The destructor runs on a normal return and while an exception unwinds. The guard is
            // declared after the locals its lambda captures by reference, so it is destroyed
            // before them and still finds them alive.
            std::function<void()> fn;
            ~Restore() { fn(); }
        } restore{[&] {
            flags.manual_pause = was_paused;
            shared.selectnsync_clicked = was_clicked;
            // Skipped once the delta run has returned and the mark was set to true; otherwise the
            // value read at the start would overwrite it. If a step throws before that, the
            // earlier value is written back.
            if (!first_init_written) app_phase::update_first_initialized_state(first_init);
        }};

        auto phase_start = std::chrono::steady_clock::now();
        local_store::clear_pending_data();
        // The mark is false for as long as the delta run lasts and becomes true only after
        // manual_delta_sync returns.
        app_phase::update_first_initialized_state(false);
        // A missing or non-text userId gives an empty id rather than an exception from get.
        const std::string uid = phase.contains("userId") && phase["userId"].is_string()
                                    ? phase["userId"].get<std::string>()
                                    : std::string();
        log.info(fill("SelectnSync clear_pending_data and few updates {}",
                      {std::to_string(seconds_since(phase_start))}),
                 &log_params);
        phase_start = std::chrono::steady_clock::now();
        shared.selectnsync_clicked = true;
        sync_engine::manual_delta_sync(uid);
        app_phase::update_first_initialized_state(true);
        // Set straight after the mark is written, so a later exception, for instance from logging,
        // no longer makes the guard undo a finished first sync.
        first_init_written = true;
        log.info(fill("SelectnSync manual delta {}", {std::to_string(seconds_since(phase_start))}),
                 &log_params);
        record_event("User_Screen_View", Json{{"Screen", "SelectnSync"}});
        log.info(fill("SelectnSync ends {}", {std::to_string(seconds_since(started))}),
                 &log_params);
        return Done{};
    });
}

}  // namespace orvacloud::client
