/*
 * Keeps one process-wide table of worker bodies behind a mutex. Writers change it in place, while
 * readers take a copy, so an entry can be called after the lock is released.
 */
#include "sync_engine/workers.h"

#include <utility>

namespace orvacloud::sync_engine {

namespace {

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

// Call with table_mutex() held: the reference is to the shared table itself.
WorkerTable& table() {
    static WorkerTable t;
    return t;
}

}  // namespace

void set_process_nms_events(WorkerEntry entry) {
    std::lock_guard lock(table_mutex());
    table().process_nms_events = std::move(entry);
}

void set_process_upload_events(WorkerEntry entry) {
    std::lock_guard lock(table_mutex());
    table().process_upload_events = std::move(entry);
}

void set_process_backup_events(WorkerEntry entry) {
    std::lock_guard lock(table_mutex());
    table().process_backup_events = std::move(entry);
}

WorkerTable worker_entries() {
    std::lock_guard lock(table_mutex());
    return table();
}

void clear_worker_entries() {
    std::lock_guard lock(table_mutex());
    table() = WorkerTable{};
}

}  // namespace orvacloud::sync_engine
