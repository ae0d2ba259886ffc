// What the logout and the shutdown share: the hooks into the application
// object, stopping the client's work, and saving the pending tray
// notifications.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvacloud::lifecycle {

// A tray banner waiting in the application's queue.
struct PendingNotification {
    std::string message;
    int priority = 0;
    std::string title;
    std::string content;
};

// What the lifecycle needs of the application side; the application
// installs its own at start and tests install fakes.  A member left empty
// is logged as an error when used and does nothing, except those with a
// default below.
struct LifecycleHooks {
    // Takes every pending notification out of the application's queue.
    // Called from any thread; must not wait long for the UI thread.
    std::function<std::vector<PendingNotification>()> take_notifications;
    // Resets the signed-in user's screens (tray panel, settings) and drops
    // the application's image caches; runs on the UI thread, not waited for.
    std::function<void()> reset_screens;
    // Unbinds the tray panel's window-focus handler (exit).
    std::function<void()> unbind_focus_handler;
    // Removes the Explorer entries: `all` the six verbs and the
    // navigation-pane target (logout), else only the two share verbs (exit).
    // Default: utils::remove_shell_integration.
    std::function<void(bool all)> remove_shell_entries;
    // Ends the process at once (signal 9).  Default: kill(getpid(), SIGKILL).
    std::function<void()> kill_process;
};
void set_lifecycle_hooks(LifecycleHooks hooks);
LifecycleHooks lifecycle_hooks();

// Whether logged_detail.json names a user (a missing file, a damaged one or
// a null `last_logged_user` name none; an empty id counts as a user).
bool user_recorded();

// The eight workers of thread_ids, in the order logout and exit join them.
const std::vector<std::string>& worker_slots();

// Sets `suspend`, stops the timers of `timer_slots` with the timer
// registry's `stop` (they stay blocked until resume_client_work) and joins
// the workers in order, never the calling thread.  With `limit` each join
// waits at most that long (workers still running are left behind, logged).
void stop_client_work(const std::vector<std::string>& timer_slots,
                      std::optional<std::chrono::milliseconds> limit);

// After a sign-in: clears `suspend` and lets the timers be armed again.
void resume_client_work();

// Backs the signed-in user's database up to its backup file and closes it,
// as one step under the database's lock (logout and exit).  Throws when the
// user id cannot name the backup file or the backup fails.
void backup_and_close_database(const std::string& user_id);

// Empties the application's notification queue lowest priority first:
// "Pause" and "Disk Full" are dropped with a log line, every other one is
// stored in notification_details for the next start.
void save_pending_notifications();

}  // namespace orvacloud::lifecycle
