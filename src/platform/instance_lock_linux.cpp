/*
 * Holds a non-blocking flock on an open file: the descriptor is kept in fd_ while the lock is held
 * and is -1 otherwise.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/instance_lock.h"

namespace orvacloud::platform {

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::try_lock(const std::filesystem::path& path) {
    if (fd_ >= 0) return true;
    std::error_code ec;
    // The error is dropped because the open below fails, and throws, if the folder is still
    // missing.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
    }
    fd_ = fd;
    return true;
}

// Harmless when nothing is held, so the destructor may follow an explicit release. The file itself
// stays on disk.
void InstanceLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace orvacloud::platform
