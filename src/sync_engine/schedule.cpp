/*
 * Runs delta passes from two entries, a timer chain that re-arms itself and a call on request,
 * which share one worker function. Each entry must first take its flag in the shared sync state
 * and give it back however the pass ends, since a flag left set makes both entries refuse further
 * passes. The chain lives on only because each tick arms its successor after its own work.
 */
#include "sync_engine/schedule.h"

#include <cerrno>
#include <system_error>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/delta.h"
#include "sync_engine/state.h"

namespace orvacloud::sync_engine {

namespace {

constexpr double kDefaultTickSeconds = 60;

// Reads the user's row afresh for each pass and throws when that fails, so callers must catch and
// still release their flag.
void run_once(const std::string& user_id, bool tray) {
    auto rows = local_store::fetch_user_data(user_id);
    if (!rows) throw std::runtime_error("the user's row could not be read");
    fetch_delta_objects(user_id, *rows, app_phase::stored_sync_date(), tray);
}

bool is_disk_full(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().value() == ENOSPC;
    return false;
}

}  // namespace

// The wait starts after the work ends: with a 60 s period and a 90 s pass, the next tick comes 150
// s after this one began.
void schedule_delta_sync(const std::string& user_id) {
    run_scheduled_tick(user_id);
    reschedule_delta_sync(user_id);
}

void run_scheduled_tick(const std::string& user_id) {
    auto& log = logger::logger();
    auto& s = state();
    try {
        log.info("Calling delta sync", &log_params);
        if (initialize::thread_state().suspend) {
            log.info("User logged out returning from schedule delta sync");
        } else {
            // When a manual run holds the flag only the delta pass is skipped; the two store calls
            // below still happen.
            if (s.sync.try_begin_auto()) {
                try {
                    run_once(user_id, s.tray_loaded);
                } catch (...) {
                    // Released before the rethrow, which goes to the outer handler and so skips
                    // the store calls.
                    s.sync.end_auto();
                    throw;
                }
                s.sync.end_auto();
            }
            local_store::reset_download_priority();
            local_store::replay_nms_ignored_events("upload");
        }
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred during auto sync ") + e.what());
    }
    // The pass is over: what its calls freed goes back to the system now,
    // not after each of them.
    DesktopDB::give_back_heap();
}

bool reschedule_delta_sync(const std::string& user_id) {
    auto& s = state();
    std::lock_guard lock(s.scheduler_lock);
    double seconds = kDefaultTickSeconds;
    // A setting of 0, -5 or the string "30" gives 60 s; 0.5 is accepted.
    const auto value = initialize::config_value("deltaSyncSchedulerTime");
    if (value && value->is_number() && value->get<double>() > 0) {
        seconds = value->get<double>();
    } else {
        logger::logger().error("deltaSyncSchedulerTime is not a number of seconds; using 60",
                               &log_params);
    }
    // The id is captured by value because the timer fires after this call has returned.
    return initialize::scheduler_ids().arm("delta_sync", seconds,
                                           [user_id] { schedule_delta_sync(user_id); });
}

bool manual_delta_sync(const std::string& user_id, bool orvacloud_tray) {
    auto& log = logger::logger();
    auto& s = state();
    log.info("Calling manual delta sync ", &log_params);
    if (!s.sync.try_begin_manual()) {
        log.info("Setting sync['manual'] value to : False", &log_params);
        return false;
    }
    try {
        run_once(user_id, orvacloud_tray);
    } catch (const std::exception& e) {
        // A full disk ends the run without a log entry here; the result is still true, which means
        // the run took place, not that it succeeded.
        if (!is_disk_full(e)) {
            log.exception(std::string("Exception occurred during manual sync ") + e.what());
        }
    }
    s.sync.end_manual();
    DesktopDB::give_back_heap();
    log.info("Setting sync['manual'] value to : False", &log_params);
    return true;
}

}  // namespace orvacloud::sync_engine
