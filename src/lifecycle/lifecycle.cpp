/*
 * Holds the steps that logout and exit share: pausing timers and workers, saving queued
 * notifications and closing the database. Pausing raises the shared suspend flag before waiting
 * for the workers, and resuming clears it and unblocks the timers. Calls into the application go
 * through one mutex-guarded set of hooks, handed out as a completed copy whose members can be
 * called without testing for empty.
 */
#include "lifecycle/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/database.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/shell.h"

namespace orvacloud::lifecycle {

namespace {

std::mutex g_hooks_mutex;
// Returns a bare reference, so callers must hold g_hooks_mutex for as long as they use it.
LifecycleHooks& hooks_slot() {
    static LifecycleHooks h;
    return h;
}

}  // namespace

void set_lifecycle_hooks(LifecycleHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    hooks_slot() = std::move(hooks);
}

LifecycleHooks lifecycle_hooks() {
    // Gaps are filled in this copy only. The stored set keeps its empty members, so hooks
    // installed later take effect at the next call.
    LifecycleHooks h;
    {
        std::lock_guard lock(g_hooks_mutex);
        h = hooks_slot();
    }
    // A hook the application did not install is a wiring fault: its use is
    // logged as an error and does nothing.
    auto missing = [](const char* hook) {
        logger::logger().error(std::string("The lifecycle hook ") + hook +
                               " is not installed; nothing is done");
    };
    if (!h.take_notifications) {
        h.take_notifications = [missing] {
            missing("take_notifications");
            return std::vector<PendingNotification>{};
        };
    }
    if (!h.reset_screens) h.reset_screens = [missing] { missing("reset_screens"); };
    if (!h.unbind_focus_handler) {
        h.unbind_focus_handler = [missing] { missing("unbind_focus_handler"); };
    }
    if (!h.remove_shell_entries) {
        h.remove_shell_entries = [](bool all) { utils::remove_shell_integration(all); };
    }
    if (!h.kill_process) h.kill_process = [] { ::kill(::getpid(), SIGKILL); };
    return h;
}

bool user_recorded() {
    auto record = initialize::read_logged_detail();
    if (!record) return false;
    auto it = record->find("last_logged_user");
    return it != record->end() && !it->is_null();
}

const std::vector<std::string>& worker_slots() {
    static const std::vector<std::string> slots = {"metadata", "delta_sync", "manual_delta_sync",
                                                   "monitor",  "nms",        "download",
                                                   "upload",   "backup"};
    return slots;
}

void stop_client_work(const std::vector<std::string>& timer_slots,
                      std::optional<std::chrono::milliseconds> limit) {
    // Raised before the joins so that a worker watching the flag can finish while it is waited
    // for.
    initialize::thread_state().suspend = true;
    initialize::scheduler_ids().stop(timer_slots);
    auto& workers = initialize::thread_ids();
    // One deadline covers the whole list rather than a fresh limit for each worker. With a limit
    // of 5000 ms, if the first worker takes 3000, the second gets at most 2000. Once the time is
    // used up the remainder is clamped to 0, so later workers are still checked but not waited
    // for.
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                                : std::chrono::steady_clock::time_point::max();
    for (const auto& slot : worker_slots()) {
        if (!limit) {
            workers.join(slot);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!workers.join_for(slot, std::max(left, std::chrono::milliseconds(0)))) {
            logger::logger().error("The worker " + slot + " did not stop in time and is left");
        }
    }
}

void resume_client_work() {
    initialize::thread_state().suspend = false;
    initialize::scheduler_ids().resume();
}

void backup_and_close_database(const std::string& user_id) {
    // Without a backup path this throws before the database is touched, so it stays open.
    auto files = initialize::user_db_files(user_id);
    if (!files) throw std::runtime_error("the user id cannot name a backup file");
    database::DesktopDB::get_instance()->backup_and_close(files->second);
}

void save_pending_notifications() {
    auto pending = lifecycle_hooks().take_notifications();
    // The stable sort keeps queue order among equal priorities: 2, 1, 1 is saved as the two 1s in
    // their original order, then the 2.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    for (const auto& n : pending) {
        if (n.message == "Pause" || n.message == "Disk Full") {
            logger::logger().info(n.message + " not needed");
            continue;
        }
        local_store::add_notifications_to_db(n.message, n.priority, n.title, n.content);
    }
}

}  // namespace orvacloud::lifecycle
