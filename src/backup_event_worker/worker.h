// The backup worker: mirrors the changes queued in `backup_events` (new
// folders, new and changed files, renames and moves inside the backup
// folders) to the service's backup area.
#pragma once

#include <mutex>
#include <string>

namespace orvacloud::backup_event_worker {

// How often a row that keeps failing (a refused folder creation, a parent
// never backed up, a locked file, a refused upload or move) is tried before
// it leaves the queue with a log line and its activity row marked failed.
inline constexpr int kMaxAttempts = 5;

// The body of the "backup" thread: takes the head row of `backup_events`
// until the queue is empty or `suspend` is set.  A failing row goes to the
// tail and is not tried again before a growing wait is over, so the rows
// behind it go on.  `mutex` is the sync engine's activity lock (the caller
// does not hold it).  Never throws.
void process_backup_events(const std::string& user_id, std::mutex& mutex);

}  // namespace orvacloud::backup_event_worker
