/*
 * Connects the sync engine's upload and backup slots to the two event workers through capture-free
 * lambdas, which pass on the user id and a mutex picked for each call, until clearing sets both
 * slots back to null.
 */
#include "queue_workers/queue_workers.h"

#include "backup_event_worker/worker.h"
#include "sync_engine/state.h"
#include "sync_engine/workers.h"
#include "upload_event_worker/worker.h"

namespace orvacloud::queue_workers {

namespace {

// The activity lock the supervisor hands over, or the sync engine's own.
std::mutex& mutex_of(const sync_engine::WorkerArgs& args) {
    // Returns a reference, so the mutex must outlive the worker call that uses it.
    return args.mutex != nullptr ? *args.mutex : sync_engine::state().mutex;
}

}  // namespace

void register_queue_workers() {
    sync_engine::set_process_upload_events([](const sync_engine::WorkerArgs& args) {
        upload_event_worker::process_upload_events(args.user_id, mutex_of(args));
    });
    sync_engine::set_process_backup_events([](const sync_engine::WorkerArgs& args) {
        backup_event_worker::process_backup_events(args.user_id, mutex_of(args));
    });
}

void clear_queue_workers() {
    sync_engine::set_process_upload_events(nullptr);
    sync_engine::set_process_backup_events(nullptr);
}

}  // namespace orvacloud::queue_workers
