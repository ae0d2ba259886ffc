// The change processor: the body of the worker thread "nms", which drains
// the queue of local changes of the sync folder (`nms_events`, filled by
// the watcher) head row by head row and carries each change to the service:
// folders are created, deleted items go to the trash, moves and renames are
// made, new and changed files are handed to the upload worker (or, when a
// new file replaced a known one, uploaded at once).  Under selective sync,
// changes outside the selection are parked in `nms_ignored_events`.
//
// Every queue hand-over (a requeue at the tail, a parked row, a row for the
// upload worker) is written in one transaction with the deletion of the
// head row, so a failed write never loses the change.  A row whose handling
// fails on several runs in a row is parked with a log line, so it cannot
// block the rows behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orvacloud::change_event_handler {

// Runs made for one row, all ending in an error, before the row is parked.
inline constexpr int kMaxFailedRuns = 3;

// The worker: runs until the queue is empty, `suspend` is set, the sync
// root is found missing, a pass fails, or every queued row waits for
// another.  `mutex` is the sync engine's lock of the tray activity rows.
// Never throws.
void process_nms_events(const std::string& user_id, const std::string& first_name,
                        std::mutex& mutex);

// Whether a created or changed item at `src_path` must reach the service:
// false for the profile picture, a vanished item (but a create named "New
// ...", "~ew ..." or "$ew ..."), the sync folder, a known folder, and a
// known file whose size and content equal its record (waiting up to three
// seconds for a file that is still being written); true otherwise.  Throws
// when the disk or the store cannot answer.
bool upload_events_validations(const std::string& user_id, const std::string& first_name,
                               std::int64_t nms_id, std::int64_t event_id, bool is_dir,
                               const std::string& src_path);

// A recorded file found moved back to its record's place before the change
// processor took its move waits for the watcher's next report of the place
// it had been moved to.  Should the user move it there again before that
// look, no report comes: the watcher holds it there still.  Once the watcher
// has looked since, a file so noted that stands there, the very file the
// watcher held, while nothing stands at its record's place and neither
// place has a queued change, has its move queued.
void queue_moves_back_unreported(const std::string& user_id);

// A name the service accepts: each of / \ < > : * | " ? becomes "_", and
// trailing dots are dropped ("" when nothing is left).
std::string safe_name(const std::string& name);

// ---- module state ----

struct State {
    std::mutex mutex;
    // Items this worker renamed on disk after the service refused their
    // name: the refused full path -> the full path the service still
    // knows it by (another folder too, for a move that also renamed).
    // Used once, by the next pass whose source is that path.
    std::map<std::string, std::string> rename_dict;
    // Runs that ended in an error, by queue row id.
    std::map<std::int64_t, int> failed_runs;
    // The last time the question about root files was shown.
    double finder_alert_time = 0;
};
State& state();
void reset_state();

// ---- seams ----

// How the worker waits (seconds); tests install one that returns at once.
// nullptr restores the real wait.
void set_sleep(std::function<void(double)> sleep);
// Asks the user to change the sync settings because a file directly in the
// sync folder cannot be uploaded while the root files are not selected.  By
// default the upload alert of the utilities (utils/alerts.h), at most once
// an hour after the user accepted it.  nullptr restores the default.
void set_finder_alert(std::function<void(const std::string& user_folder)> alert);
// Runs with the file's path just before the worker opens a file that it
// uploads itself (one that replaced a known file), after its checks.
// nullptr removes it.
void set_before_open(std::function<void(const std::string& path)> hook);
// Runs with the file's path just before the worker reads a file to compare
// it with its record.  nullptr removes it.
void set_before_content_check(std::function<void(const std::string& path)> hook);

}  // namespace orvacloud::change_event_handler
