// The polling observer: a table of watched folders and their handlers, kept
// in step with the disk on a thread of its own.  Changes are learnt from the
// system's notifications and confirmed against the recorded snapshot; a
// folder the notifications cannot follow (watch limit reached, network file
// system) is polled instead, and every folder is polled at a slow safety
// interval.  Each change reaches the folder's handlers as a file system
// event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs_notify.h"
#include "polling/snapshot.h"

namespace orvacloud::polling {

enum class EventKind { created, deleted, modified, moved };

struct FileSystemEvent {
    EventKind kind = EventKind::created;
    std::string src_path;
    std::string dest_path;  // moves only
    bool is_directory = false;
    bool operator==(const FileSystemEvent&) const = default;
};

// The hook object of a watch: dispatch() routes each event to the operation
// of its kind.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    void dispatch(const FileSystemEvent& event);
    // Told before the events of one difference are dispatched: the folders
    // it moves (its deletions name places before those moves).
    virtual void begin_changes(const std::vector<std::pair<std::string, std::string>>& dirs_moved) {
        (void)dirs_moved;
    }
    virtual void on_created(const FileSystemEvent&) {}
    virtual void on_deleted(const FileSystemEvent&) {}
    virtual void on_modified(const FileSystemEvent&) {}
    virtual void on_moved(const FileSystemEvent&) {}
};

// The events of a difference in the order they are delivered: folders
// deleted, modified and created (as listed), files deleted, folders moved;
// then files modified, created, moved.  A file deleted where a folder is
// made goes before the folders' creation.  Deletions name an item's place
// before any move, so they all go before the moves.
std::vector<FileSystemEvent> events_of(const SnapshotDiff& diff);

struct ObservedWatch {
    std::string path;  // exactly as scheduled
    bool recursive = true;
};
using WatchPtr = std::shared_ptr<const ObservedWatch>;
using HandlerPtr = std::shared_ptr<EventHandler>;
using HandlerTable = std::vector<std::pair<WatchPtr, std::vector<HandlerPtr>>>;
// The recorded state of each watched folder, by the watch's path.
using FolderStates = std::vector<std::pair<std::string, const DirSnapshot*>>;

struct ObserverOptions {
    // Every folder is polled whole at this interval, to catch anything the
    // notifications missed ...
    std::chrono::milliseconds safety_interval{std::chrono::minutes(10)};
    // ... stretched so that these polls take at most this share of one core
    // (a tree of a million entries is a walk of seconds: it is polled every
    // few hours).
    double safety_cpu_share = 0.0005;
    // A safety poll of a folder followed through notifications compares
    // the record with the disk folder by folder, in slices of about this
    // length spread out to the share above, so that no stretch of minutes
    // carries a whole walk of a large tree.
    std::chrono::milliseconds safety_slice{std::chrono::milliseconds(10)};
    // Shortest interval between two polls of a folder that is polled instead
    // of followed through notifications ...
    std::chrono::milliseconds fallback_interval{std::chrono::seconds(2)};
    // ... stretched so that polling takes at most this share of one core.
    double fallback_cpu_share = 0.01;
    // How long notifications keep being gathered after the first one, while
    // more arrive, before they are handled together (so that both halves of
    // a rename are seen at once), and the longest such gathering.
    std::chrono::milliseconds settle{std::chrono::milliseconds(50)};
    std::chrono::milliseconds max_settle{std::chrono::milliseconds(500)};
    // Opens the notifier; returning nullptr makes every folder polled.
    std::function<std::unique_ptr<platform::FsNotifier>()> make_notifier =
        platform::make_fs_notifier;
    // Told, on the observer's thread, that every change made on disk before
    // the time given has been delivered.  While nothing changes the thread
    // still wakes this often to tell it (a wait that brought nothing).
    std::function<void(std::chrono::steady_clock::time_point)> caught_up;
    std::chrono::milliseconds caught_up_every{std::chrono::seconds(15)};
};

class PollingObserver {
public:
    explicit PollingObserver(ObserverOptions options = {});
    virtual ~PollingObserver();
    PollingObserver(const PollingObserver&) = delete;
    PollingObserver& operator=(const PollingObserver&) = delete;

    // Registers `handler` for the folder `path` and its whole tree and
    // returns the watch (the same watch when `path` is watched already).
    // While running, the folder's present content counts as known.  Throws
    // std::system_error when a folder scheduled while running cannot be read.
    WatchPtr schedule(HandlerPtr handler, const std::string& path, bool recursive = true);
    // Stops watching the folder of `watch`.  Not from a handler.
    void unschedule(const WatchPtr& watch);
    std::vector<WatchPtr> watches() const;
    HandlerTable handlers() const;

    // Begins watching and returns; changes are delivered on the observer's
    // thread.  A folder whose state was handed over by set_initial_snapshot
    // goes on from that state, any other from a walk taken now (which throws
    // std::system_error when the folder cannot be read).  Start again after
    // stop() and join() to watch again.
    void start();
    // Ends watching.  With `final_poll` the thread first looks once more at
    // every folder and delivers what changed.  Returns at once (join()
    // waits); may be called from a handler.
    void stop(bool final_poll = true);
    // Waits for the observer's thread to end; returns at once when called on
    // that thread or when no thread runs.
    void join();
    bool is_running() const;
    bool on_observer_thread() const;
    // Whether the folder of `watch` is followed through notifications (false:
    // it is polled).
    bool uses_notifications(const WatchPtr& watch) const;

protected:
    // Walks a folder, calling the visitor for each folder before listing it.
    using Walk = std::function<DirSnapshot(const std::string& root, const FolderVisitor&)>;
    // A walk of the watch's folder that watches each folder before listing
    // it, so that a change made meanwhile is seen; throws std::system_error
    // when the folder cannot be read.  `walk` makes it (DirSnapshot::take
    // when empty).
    DirSnapshot take_watched_snapshot(const WatchPtr& watch, const Walk& walk = {});
    // Hands over the state that the caller has delivered events up to.
    void set_initial_snapshot(const WatchPtr& watch, DirSnapshot snapshot);
    // Tells the options' `caught_up` that what changed before `through` is
    // delivered (the caller's own walks, before start()).
    void tell_caught_up(std::chrono::steady_clock::time_point through);
    // Calls `fn` with the delivered state of every watched folder while no
    // delivery runs.  With `wait` false it gives up (returning false) when a
    // delivery is in progress.
    bool with_delivered_state(const std::function<void(const FolderStates&)>& fn, bool wait);
    // Grows whenever the delivered state changes.
    std::uint64_t delivered_generation() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvacloud::polling
