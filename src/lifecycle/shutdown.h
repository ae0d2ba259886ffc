// Shutdown: stopping a signed-in user's work in order before the process
// ends, and the process exit itself.
#pragma once

#include <chrono>

namespace orvacloud::lifecycle {

// How long the exit waits for the workers, all together.
inline constexpr std::chrono::milliseconds kExitJoinLimit{10000};
// How long the exit waits for a logout in progress to finish.
inline constexpr std::chrono::milliseconds kExitLogoutWaitLimit{20000};

// First waits (up to `logout_limit`) for a logout in progress, which stops
// the same work and backs up and closes the same database: when it signed
// the user out there is nothing left to do.  Then stops the client's work:
// `suspend`, the share verbs, all six timers, the
// eight workers (each join bounded, never the calling thread), the pending
// notifications saved, the watcher, the analytics upload, then the
// database backed up and closed.  With `is_user_folder_corrupted` (the sync
// folder has gone) the database stays open and no backup is written.
// Throws on the first failing step.
void cleanup_on_exit(bool is_user_folder_corrupted = false,
                     std::chrono::milliseconds join_limit = kExitJoinLimit,
                     std::chrono::milliseconds logout_limit = kExitLogoutWaitLimit);

// Every way out of the client: the clean-up when logged_detail.json names a
// user or a logout runs (a failure there is swallowed), then the process
// ends with signal 9.  Without `clean_up` the process ends at once (a start
// that stopped before any work began).  Does not return (unless a test
// replaced the process kill).
void exit_client(bool clean_up = true);

// After the first listing failed for good: "Initialization Error" on the
// message screen for `shown` (3 s), then exit_client.  Runs on a timer
// thread.
void after_init_failed(std::chrono::milliseconds shown = std::chrono::seconds(3));

}  // namespace orvacloud::lifecycle
