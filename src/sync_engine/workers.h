// The queue workers that the supervisor starts by name: the change
// processor (`process_nms_events`), the upload worker
// (`process_upload_events`) and the backup worker (`process_backup_events`).
// Those modules sit beside the sync engine, so the supervisor does not call
// them directly: each fills its entry of this table once at start (or the
// application does it for them), and the supervisor calls what it finds.
// An entry that is empty is not started, and the supervisor logs that once;
// the "nms" entry defaults to the change processor.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvacloud::sync_engine {

// What every worker receives from the supervisor.
struct WorkerArgs {
    std::string user_id;
    // The user's first name (the change processor names the sync folder
    // with it); none when unknown.
    std::optional<std::string> first_name;
    // Whether the tray panel is loaded (activity rows are then drawn).
    bool orvacloud_tray = false;
    // The sync engine's lock over the activity rows and counters.
    std::mutex* mutex = nullptr;
};

// The body of a worker thread.  It runs on the thread the supervisor
// started in the slot of `thread_ids` ("nms", "upload", "backup"), drains
// its queue until it is empty or `suspend` is set, and returns.
using WorkerEntry = std::function<void(const WorkerArgs&)>;

struct WorkerTable {
    WorkerEntry process_nms_events;
    WorkerEntry process_upload_events;
    WorkerEntry process_backup_events;
};

// Fill one entry (a later call replaces it; an empty function clears it).
void set_process_nms_events(WorkerEntry entry);
void set_process_upload_events(WorkerEntry entry);
void set_process_backup_events(WorkerEntry entry);
// A copy of the table as it is now.
WorkerTable worker_entries();
// Empties every entry (tests).
void clear_worker_entries();

}  // namespace orvacloud::sync_engine
