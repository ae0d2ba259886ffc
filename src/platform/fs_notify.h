// Change notifications of the operating system for folders: which folder,
// and which entry of it, changed.  Notifications only say where to look; the
// caller compares what it finds there with what it recorded.
//
// Linux: inotify (fs_notify_linux.cpp), one watch per folder.  Windows
// (ReadDirectoryChangesW on each watched root, recursive) and macOS
// (FSEvents streams) would implement the same interface; they are not built
// here, and fs_notify_other.cpp gives systems without an implementation no
// notifier, so callers poll.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvacloud::platform {

class FsNotifier {
public:
    enum class AddResult {
        ok,
        limit,   // the system's limit of watches is reached
        failed,  // the folder cannot be watched (gone, no access, ...)
    };

    // One reported change: entry `name` of folder `dir` was created, removed,
    // renamed, written or had its attributes changed.  An empty `name` means
    // the folder itself (removed, renamed or changed).
    struct Change {
        std::string dir;
        std::string name;
        bool operator==(const Change&) const = default;
    };

    struct Batch {
        std::vector<Change> changes;
        // Notifications were lost (queue overflow): everything watched must be
        // looked at again.
        bool overflow = false;
        bool empty() const { return changes.empty() && !overflow; }
    };

    virtual ~FsNotifier() = default;

    // Watches the entries of folder `dir` (not its sub-folders).  Adding a
    // folder that is already watched, also under another path after a
    // rename, is cheap and makes `dir` the name it is reported under.
    virtual AddResult add_watch(const std::string& dir) = 0;
    // Stops watching `dir`; nothing happens when it is not watched.
    virtual void remove_watch(const std::string& dir) = 0;
    // Number of folders watched now.
    virtual std::size_t watch_count() const = 0;
    // Waits until changes arrive, `timeout` passes or wake() is called, and
    // returns what arrived (possibly nothing).  One thread at a time.
    virtual Batch wait(std::chrono::milliseconds timeout) = 0;
    // Makes a wait in progress (or the next one) return at once.  Any thread.
    virtual void wake() = 0;
};

// The system's notifier, or nullptr when the system offers none (or it
// cannot be opened now): the caller then polls.
std::unique_ptr<FsNotifier> make_fs_notifier();

// False where notifications are known to miss changes: network file
// systems (changes made by other machines are not reported) and the like.
bool notifications_reliable(const std::string& dir);

}  // namespace orvacloud::platform
