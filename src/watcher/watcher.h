// The file system watcher: the only door through which the client drives
// local change detection.  It watches the signed-in user's sync root and
// backup folders and turns their changes into rows of the change queues
// `nms_events` and `backup_events`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "polling/observer.h"

namespace orvacloud::watcher {

class PersistantObserver;

// The name endings ignored (on macOS) when the configuration names none.
const std::vector<std::string>& default_ignore_extensions();

// ---- Module state ---------------------------------------------------------

struct State {
    // Guards `observer`, `user_folder` and `ignore_extensions`; never held
    // while an observer starts, stops or delivers.
    mutable std::mutex mutex;
    // The running observer, or null.
    std::shared_ptr<PersistantObserver> observer;
    // Path of the user's sync root; null before the first start, never
    // cleared.
    std::optional<std::string> user_folder;
    // Not defined (nullopt) until the first start.
    std::optional<std::vector<std::string>> ignore_extensions;
    // The sync root has been deleted or moved away.
    std::atomic<bool> is_user_folder_corrupted{false};
    // Observers stopped from their own thread, joined by the next control
    // call made on another thread.
    std::vector<std::shared_ptr<PersistantObserver>> retired;
};
State& state();
// Stops every observer and returns to the state at load (tests).
void reset_state();

std::shared_ptr<PersistantObserver> observer();
std::optional<std::string> user_folder();
std::optional<std::vector<std::string>> ignore_extensions();
bool is_user_folder_corrupted();
void set_user_folder_corrupted(bool value);

// ---- Control ----------------------------------------------------------------
// None of these lets an error reach its caller except schedule_new_path and
// unschedule_path; the others log what fails.

// Watches the sync root of `user_id` and each existing folder of
// `selected_backup_list`: replays what changed since the last stop (on the
// calling thread), then watches.  An observer still running is stopped
// first.  A start that fails leaves no observer.
void start_orvacloud_watcher(const std::string& user_id,
                             const std::vector<std::string>& selected_backup_list = {});
// Stops the observer: with the sync root present its final state is
// written; without it nothing is written.  Leaves no observer.
void stop_orvacloud_watcher();
// Writes the delivered state while watching goes on (the sync root present).
void save_orvacloud_watcher();
// Watches `new_path` with `event_handler` when it exists; logs "Path does not
// exist: " otherwise.  Errors of the observer reach the caller.
void schedule_new_path(PersistantObserver& observer,
                       const std::shared_ptr<polling::EventHandler>& event_handler,
                       const std::string& new_path);
// Stops watching the watch whose path is exactly `path`.
void unschedule_path(PersistantObserver& observer, const std::string& path);
// Creation events for the files that lie directly in the watched folders.
void dispatch_root_files_events();
// Creation events for the tree of `folder_path` (a folder just created on
// the service).
void dispatch_events_4_folder(const std::string& folder_path);

// ---- What the watcher has seen ---------------------------------------------

// Whether the watcher has recorded a folder (`holds`) or a file
// (`holds_file`) at a full path: seen on disk at its last look, so that the
// item's removal or move, once made, is its to report.  Asks the running
// observer's delivered state, or, with none running, the snapshot saved for
// `user_id` (read once, at the first question; an unreadable or missing
// file knows no item).
class SeenFolders {
public:
    explicit SeenFolders(std::string user_id);
    bool holds(const std::string& path) { return seen(path, true); }
    bool holds_file(const std::string& path) { return seen(path, false); }
    // The device, number, size and time it holds for the file at `path`.
    std::optional<platform::EntryStat> file_stat(const std::string& path);

private:
    bool seen(const std::string& path, bool is_dir);
    void load_saved();
    std::string user_id_;
    bool loaded_ = false;
    std::map<std::string, polling::DirSnapshot> saved_;
};

}  // namespace orvacloud::watcher
