/*
 * Wraps Linux system calls for files and memory: the program's own path, a rename that refuses to
 * replace, large memory blocks and reads at an offset. The functions are independent of each other
 * and share no state. Failures that are reported come back as an empty path, false, null or -1.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

#ifndef RENAME_NOREPLACE
// Defined for C library headers that lack it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace orvacloud::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error) {
    error.clear();
    long rc =
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without renameat2 flags: link then unlink never replaces.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
    }
    // After a failed fallback this is the error of link, for example EEXIST when the target
    // exists.
    error = std::error_code(errno, std::generic_category());
    return false;
}

void* map_large_block(std::size_t size) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    // A hint only: without huge pages the block works the same, with more faults.
    (void)::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

// The size must be the one given to map_large_block.
void unmap_large_block(void* block, std::size_t size) {
    if (block != nullptr) ::munmap(block, size);
}

void discard_contents(void* block, std::size_t size) {
    // The block stays mapped, but until it is written again its bytes may be the old ones or
    // zeros.
    if (block != nullptr) (void)::madvise(block, size, MADV_FREE);
}

std::int64_t read_at(std::FILE* file, std::int64_t offset, std::size_t count, char* out) {
    const int fd = ::fileno(file);
    std::size_t done = 0;
    while (done < count) {
        // Reads at a given offset without moving the file position. A short read continues where
        // it stopped, and the end of the file ends the loop: 10 bytes wanted at offset 95 of a
        // 100-byte file return 5.
        const ssize_t n = ::pread(fd, out + done, count - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace orvacloud::platform
