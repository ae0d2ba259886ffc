/*
 * Reads the status of files and folders without following links. Both public functions fetch a raw
 * status, drop links and pass the rest through from_stat; list_dir also keeps its folder open in a
 * DirHandle, so a thrown error closes it too. No state is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs_scan.h"

namespace orvacloud::platform {

namespace {

EntryStat from_stat(const struct stat& st) {
    EntryStat e;
    e.dev = static_cast<std::uint64_t>(st.st_dev);
    e.ino = static_cast<std::uint64_t>(st.st_ino);
    e.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds join into one count: 5 s and 250 ns give 5000000250.
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.is_dir = S_ISDIR(st.st_mode);
    return e;
}

class DirHandle {
public:
    explicit DirHandle(DIR* d) : d_(d) {}
    ~DirHandle() {
        if (d_) ::closedir(d_);
    }
    // A copy would close the same stream twice.
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

}  // namespace

std::optional<EntryStat> stat_entry(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        return from_stat(st);
    }
    // ENOTDIR arises when a parent in the path is now a file, so nothing can be there either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read the status of " + path);
}

std::vector<std::pair<std::string, EntryStat>> list_dir(const std::string& dir) {
    // O_NOFOLLOW makes the open fail, and so throw, when `dir` itself is a link.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + dir);
    // On success the stream owns fd and closedir closes it; only after a failure must fd be closed
    // by hand.
    DirHandle handle(::fdopendir(fd));
    if (!handle.get()) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot open " + dir);
    }
    std::vector<std::pair<std::string, EntryStat>> out;
    for (;;) {
        // readdir returns null both at the end and on failure; without this reset an old errno
        // would pass for a failure.
        errno = 0;
        struct dirent* ent = ::readdir(handle.get());
        if (ent == nullptr) {
            if (errno != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot read " + dir);
            }
            break;
        }
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        // Looked up relative to the open folder, so renaming `dir` during the listing does not
        // disturb it.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "cannot read the status of " + dir + "/" + name);
        }
        if (S_ISLNK(st.st_mode)) continue;
        out.emplace_back(name, from_stat(st));
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace orvacloud::platform
