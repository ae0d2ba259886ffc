/*
 * Reports changes in watched folders through inotify, with an eventfd as a second source that lets
 * another thread end a wait. Adding a watch records the kernel's watch number with the folder's
 * path; waiting polls both descriptors, reads the queued events and turns each number back into a
 * path. The two maps are shared between threads and guarded by one mutex, which is not held while
 * polling, so watches can be added and removed during a wait.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/fs_notify.h"

namespace orvacloud::platform {

namespace {

// The last three flags are no events: they refuse anything but a folder, refuse a symbolic link,
// and silence entries that were deleted but are still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyNotifier final : public FsNotifier {
public:
    // Takes ownership of both descriptors; the destructor closes them.
    InotifyNotifier(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}
    ~InotifyNotifier() override {
        ::close(fd_);
        ::close(wake_fd_);
    }

    AddResult add_watch(const std::string& dir) override {
        // Locked before the kernel call, so an event that the waiting thread reads for the new
        // watch is looked up only once the maps know it.
        std::lock_guard lock(mutex_);
        int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
        if (wd < 0) return errno == ENOSPC ? AddResult::limit : AddResult::failed;
        auto known = wd_path_.find(wd);
        // The kernel returns the same number for the same folder. If /a has number 1 and is now
        // added as /b, the entry for /a goes and 1 means /b.
        if (known != wd_path_.end() && known->second != dir) {
            // The folder was renamed: report it under its new path from now on.
            auto old = path_wd_.find(known->second);
            if (old != path_wd_.end() && old->second == wd) path_wd_.erase(old);
        }
        auto prev = path_wd_.find(dir);
        // The path now names a different folder than before, so the old number is forgotten and
        // its later events are skipped.
        if (prev != path_wd_.end() && prev->second != wd) wd_path_.erase(prev->second);
        wd_path_[wd] = dir;
        path_wd_[dir] = wd;
        return AddResult::ok;
    }

    void remove_watch(const std::string& dir) override {
        std::lock_guard lock(mutex_);
        auto it = path_wd_.find(dir);
        if (it == path_wd_.end()) return;
        ::inotify_rm_watch(fd_, it->second);
        // Both entries go at once, so the IN_IGNORED event that the kernel sends afterwards finds
        // nothing to do.
        wd_path_.erase(it->second);
        path_wd_.erase(it);
    }

    std::size_t watch_count() const override {
        std::lock_guard lock(mutex_);
        return wd_path_.size();
    }

    Batch wait(std::chrono::milliseconds timeout) override {
        Batch batch;
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // A negative timeout would make poll wait without end, so it becomes 0. The cap of one
        // day, 86,400,000 ms, keeps the value within an int.
        long ms = timeout.count() < 0 ? 0 : timeout.count();
        if (ms > 24L * 3600 * 1000) ms = 24L * 3600 * 1000;
        int rc = ::poll(fds, 2, static_cast<int>(ms));
        // A timeout or an interrupting signal gives an empty batch.
        if (rc <= 0) return batch;
        if (fds[1].revents & POLLIN) {
            // The read sets the counter back to zero, so several wakes end one wait. A wake before
            // the wait leaves the counter set, and poll returns at once.
            std::uint64_t v = 0;
            [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
        }
        if (fds[0].revents & POLLIN) read_events(batch);
        return batch;
    }

    void wake() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

private:
    void read_events(Batch& batch) {
        alignas(struct inotify_event) char buf[64 * 1024];
        // Reports each entry once per batch: three writes to one file give one change.
        std::set<std::pair<std::string, std::string>> seen;
        for (;;) {
            ssize_t len = ::read(fd_, buf, sizeof buf);
            if (len <= 0) break;  // EAGAIN: drained
            std::lock_guard lock(mutex_);
            for (char* p = buf; p < buf + len;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                // Records vary in length, so the pointer moves on before any continue below.
                p += sizeof(struct inotify_event) + ev->len;
                // Tested before the lookup, because an overflow event belongs to no watch.
                if (ev->mask & IN_Q_OVERFLOW) {
                    batch.overflow = true;
                    continue;
                }
                auto it = wd_path_.find(ev->wd);
                if (it == wd_path_.end()) continue;
                // A copy, since erasing the map entry below would destroy the string.
                std::string dir = it->second;
                if (ev->mask & IN_IGNORED) {
                    // The kernel dropped the watch (folder removed, or removed by us).
                    auto pit = path_wd_.find(dir);
                    // The path may already belong to a newer watch, whose entry must stay.
                    if (pit != path_wd_.end() && pit->second == ev->wd) path_wd_.erase(pit);
                    wd_path_.erase(it);
                    continue;
                }
                // The length includes padding zeros, so the name is read up to the first zero.
                // Events about the folder itself carry no name.
                std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
                if (seen.emplace(dir, name).second) {
                    batch.changes.push_back(Change{std::move(dir), std::move(name)});
                }
            }
        }
    }

    int fd_;
    int wake_fd_;
    mutable std::mutex mutex_;
    // Each map is the reverse of the other; a change to one needs the matching change in the
    // other.
    std::unordered_map<int, std::string> wd_path_;
    std::unordered_map<std::string, int> path_wd_;
};

}  // namespace

std::unique_ptr<FsNotifier> make_fs_notifier() {
    // Must not block: read_events reads until the queue is empty, and a blocking read would hang
    // there.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyNotifier>(fd, wake);
}

bool notifications_reliable(const std::string& dir) {
    struct statfs sfs {};
    // A folder that cannot be queried is taken as reliable.
    if (::statfs(dir.c_str(), &sfs) != 0) return true;
    // Cut to 32 bits, because a signed f_type could be sign-extended and then miss constants such
    // as 0xFF534D42.
    switch (static_cast<std::uint32_t>(sfs.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs and other remote mounts)
        case 0x564C:      // NCP
        case 0x73757245:  // Coda
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x01021997:  // 9p
            return false;
        default:
            return true;
    }
}

}  // namespace orvacloud::platform
