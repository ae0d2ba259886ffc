// The upload worker: uploads the files of the sync folder queued in
// `upload_events`, records what the service stored, and shows each upload
// as a tray activity row.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace orvacloud::upload_event_worker {

// How often a changed file whose upload keeps failing goes back to the
// tail of the queue before it is parked for the next delta run.
inline constexpr int kMaxAttempts = 5;

// The body of the "upload" thread: takes the head row of `upload_events`
// until the queue is empty or `suspend` is set.  While a pause flag or the
// storage-full hold is set it waits without reading a row; a full storage
// (either quota code) sets that hold.  `mutex` is the sync engine's
// activity lock (the caller does not hold it).  Never throws.
void process_upload_events(const std::string& user_id, std::mutex& mutex);

// ---- seams (tests) ----

// Runs with the file's path just before the worker tests whether the file
// is locked.  nullptr removes it.
void set_before_lock_test(std::function<void(const std::string& path)> hook);
// Runs with the file's path just before the worker opens a file to upload
// it, after its checks.  nullptr removes it.
void set_before_open(std::function<void(const std::string& path)> hook);
// Runs with the file's path once the service took an upload, before its
// answer is recorded.  nullptr removes it.
void set_after_upload(std::function<void(const std::string& path)> hook);

}  // namespace orvacloud::upload_event_worker
