// The watcher's observer: the polling observer with a memory that outlives
// the process.  The state whose events were delivered is written to one file
// per user; at the next start the present state of each watched folder is
// compared with it and the differences are handed to the handlers, before
// live watching begins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "polling/observer.h"

namespace orvacloud::watcher {

// Orders created folders shallowest first: (number of separators in the
// normalised path, the normalised path).  Normalising removes doubled and
// trailing separators and "." parts, and lets ".." cancel the part before.
std::pair<std::size_t, std::string> sort_key(const std::string& path);

class PersistantObserver : public polling::PollingObserver {
public:
    // `save_to`: the snapshot file.  `protocol`: the format to write, -1 the
    // newest, 0 the oldest (one format exists so far).
    explicit PersistantObserver(std::string save_to, int protocol = 0,
                                polling::ObserverOptions options = {});
    ~PersistantObserver() override;

    // Replays, on the calling thread, what changed in each watched folder
    // since the saved state, then starts watching.  A snapshot file that
    // cannot be read is logged and counts as none (every folder is replayed
    // whole).  Errors of the walks and of the handlers reach the caller, and
    // watching does not start.
    void start();
    // Looks once more at every folder, delivers what changed, ends watching
    // and writes the delivered state.  Errors of the write reach the caller
    // (watching has ended by then).  Called from the observer's own thread it
    // only ends watching.
    void stop();
    // Ends watching and writes nothing (the sync root is gone).
    void stop_on_corrupt();
    // Writes the delivered state while watching goes on, when it changed
    // since the last write.  Catches every error: a full disk raises the
    // disk-full alert, any other failure is logged.
    void save();

    // A file-created event to the handlers for every file that lies directly
    // in a watched folder.
    void dispatch_current_snap_root_files();
    // Folder-created events (shallowest first, the folder itself first), then
    // file-created events, for the tree of `folder_to_watch`, to each handler
    // of the observer once.  Throws when the folder cannot be read.
    void dispatch_create_events_4_folder(const std::string& folder_to_watch);

    // Whether the delivered state records a folder (a file) at the full
    // path `path`.
    bool records_folder(const std::string& path) { return records(path, true); }
    bool records_file(const std::string& path) { return records(path, false); }
    // What the delivered state records of the file at `path` (its device,
    // number, size and time), or nullopt.
    std::optional<platform::EntryStat> recorded_file(const std::string& path);

    const std::string& filename() const { return filename_; }
    int protocol() const { return protocol_; }

private:
    bool records(const std::string& path, bool is_dir);
    void write_snapshot_file(bool wait);

    std::string filename_;
    int protocol_;
    std::atomic<bool> started_{false};
    std::mutex save_mutex_;
    std::uint64_t saved_generation_ = 0;  // under save_mutex_
    bool failure_logged_ = false;         // under save_mutex_
};

}  // namespace orvacloud::watcher
