// One running client per user: an exclusive lock on a file in the
// application folder, held for the life of the process.
#pragma once

#include <filesystem>

namespace orvacloud::platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on `path` (created when missing, with its folder).
    // False when another process holds it.
    bool try_lock(const std::filesystem::path& path);
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

}  // namespace orvacloud::platform
