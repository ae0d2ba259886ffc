#include "utils/open_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvacloud::utils {

namespace fs = std::filesystem;

namespace {

// Set once the kernel answered that it has no openat2.
std::atomic<bool> g_no_openat2{false};
std::atomic<bool> g_walk_only{false};

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct Failure {
    BelowError error;
    std::string why;
};

Failure failure_of(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return {BelowError::gone, std::generic_category().message(err)};
        case ELOOP:
            return {BelowError::link, "it or a folder on its path is a link"};
        case EXDEV:
            return {BelowError::outside, "it does not lie below the folder it is read from"};
        case ENXIO:  // a socket, or a device with nothing behind it
            return {BelowError::not_regular, "it is not a regular file"};
        default:
            return {BelowError::unreadable, std::generic_category().message(err)};
    }
}

// The path of `path` below `folder`, component by component, with "." and
// ".." resolved by their text (empty for the folder itself); none when it
// does not lie below `folder`.
std::optional<std::vector<std::string>> components_below(const fs::path& folder,
                                                         const fs::path& path) {
    const fs::path base = folder.lexically_normal();
    const fs::path full = path.lexically_normal();
    if (!base.is_absolute() || !full.is_absolute()) return std::nullopt;
    const fs::path rel = full.lexically_relative(base);
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") return std::nullopt;
        parts.push_back(text);
    }
    return parts;
}

// The file at `parts` below the folder `root`, resolved by the kernel; -1
// with errno set, ENOSYS where the kernel cannot do it.
int open_in_kernel(int root, const std::vector<std::string>& parts, int flags) {
    std::string rel;
    for (const auto& part : parts) {
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // A rename elsewhere in the file system while the path is resolved
    // asks for another try.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
        return -1;
    }
}

// After an open of `name` in `dir` that asked for a folder failed with
// `err`: ELOOP when `name` is a link (O_PATH opens a link itself, which
// O_DIRECTORY then refuses as no folder), else `err`.
int link_told_apart(int dir, const std::string& name, int err) {
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

// The same, folder by folder, each opened without following a link.
int open_by_walk(int root, const std::vector<std::string>& parts, int flags) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return -1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(current.get(), parts[i].c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            errno = link_told_apart(current.get(), parts[i], errno);
            return -1;
        }
        current.reset(next);
    }
    const int fd = ::openat(current.get(), parts.back().c_str(), flags);
    // A folder asked for and a link found: told as a link.
    if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY))
        errno = link_told_apart(current.get(), parts.back(), ENOTDIR);
    return fd;
}

// The descriptor of `path` below `folder` opened with `flags` (the folder
// itself when `path` names it), by the kernel's resolution or the walk;
// -1 with the failure set.
int open_below(const fs::path& folder, const fs::path& path, int flags, Failure& failure) {
    const auto parts = components_below(folder, path);
    if (!parts || (parts->empty() && !(flags & O_DIRECTORY))) {
        failure = {BelowError::outside, "it does not lie below the folder it is read from"};
        return -1;
    }
    Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        const int err = errno;
        failure = failure_of(err);
        if (failure.error == BelowError::gone || failure.error == BelowError::link) {
            failure = {BelowError::gone, "its folder " + folder.string() + " cannot be opened: " +
                                             std::generic_category().message(err)};
        }
        return -1;
    }
    if (parts->empty()) {
        const int fd = ::openat(root.get(), ".", flags);
        if (fd < 0) failure = failure_of(errno);
        return fd;
    }
    Fd fd;
    bool walk = g_walk_only.load() || g_no_openat2.load();
    if (!walk) {
        fd.reset(open_in_kernel(root.get(), *parts, flags));
        if (fd.get() < 0) {
            if (errno == ENOSYS) g_no_openat2 = true;
            // A sandbox may refuse the call itself: the walk holds the same
            // rules.  A folder asked for where a link or a file is gets the
            // same answer from the kernel; the walk tells the two apart.
            walk = errno == ENOSYS || errno == EPERM || (errno == ENOTDIR && (flags & O_DIRECTORY));
            if (!walk) {
                failure = failure_of(errno);
                return -1;
            }
        }
    }
    if (walk) {
        fd.reset(open_by_walk(root.get(), *parts, flags));
        if (fd.get() < 0) {
            failure = failure_of(errno);
            return -1;
        }
    }
    return fd.release();
}

}  // namespace

FileBelow FileBelow::open(const fs::path& folder, const fs::path& path) {
    FileBelow file;
    const auto fail = [&file](Failure f) {
        file.error_ = f.error;
        file.why_ = std::move(f.why);
        return std::move(file);
    };
    Failure failure{BelowError::none, ""};
    Fd fd(open_below(folder, path, kFileFlags, failure));
    if (fd.get() < 0) return fail(std::move(failure));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(failure_of(errno));
    if (!S_ISREG(st.st_mode)) return fail({BelowError::not_regular, "it is not a regular file"});
    // Reads wait for the data as usual.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(failure_of(errno));
    }
    file.fd_ = fd.release();
    file.status_ = st;
    return file;
}

FileBelow::FileBelow(FileBelow&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      error_(other.error_),
      why_(std::move(other.why_)) {}

FileBelow& FileBelow::operator=(FileBelow&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        error_ = other.error_;
        why_ = std::move(other.why_);
    }
    return *this;
}

FileBelow::~FileBelow() {
    if (fd_ >= 0) ::close(fd_);
}

int FileBelow::release() { return std::exchange(fd_, -1); }

std::optional<std::vector<EntryBelow>> list_below(const fs::path& folder, const fs::path& path,
                                                  BelowError* error) {
    const auto fail = [error](BelowError e) -> std::optional<std::vector<EntryBelow>> {
        if (error) *error = e;
        return std::nullopt;
    };
    Failure failure{BelowError::none, ""};
    const int fd = open_below(folder, path, kFolderFlags, failure);
    if (fd < 0) return fail(failure.error);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return fail(failure_of(err).error);
    }
    std::vector<EntryBelow> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        EntryBelow entry{std::string(name), EntryBelow::Kind::other};
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISREG(st.st_mode)   ? DT_REG
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
            }
        }
        switch (type) {
            case DT_REG:
                entry.kind = EntryBelow::Kind::file;
                break;
            case DT_DIR:
                entry.kind = EntryBelow::Kind::folder;
                break;
            case DT_LNK:
                entry.kind = EntryBelow::Kind::link;
                break;
            default:
                break;
        }
        entries.push_back(std::move(entry));
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(failure_of(err).error);
    if (error) *error = BelowError::none;
    return entries;
}

std::error_code remove_below(const fs::path& folder, const fs::path& path, bool empty_folder) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::make_error_code(std::errc::invalid_argument);
    }
    Failure failure{BelowError::none, ""};
    Fd holder(open_below(folder, path.parent_path(), kFolderFlags, failure));
    if (holder.get() < 0) {
        return failure.error == BelowError::link
                   ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
               : failure.error == BelowError::gone
                   ? std::make_error_code(std::errc::no_such_file_or_directory)
                   : std::make_error_code(std::errc::permission_denied);
    }
    if (::unlinkat(holder.get(), name.c_str(), empty_folder ? AT_REMOVEDIR : 0) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

bool kernel_resolves_below() {
    if (g_no_openat2.load()) return false;
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    Fd probe(static_cast<int>(::syscall(SYS_openat2, root.get(), ".", &how, sizeof how)));
    if (probe.get() >= 0) return true;
    if (errno == ENOSYS) g_no_openat2 = true;
    return false;
}

void set_walk_below_only(bool on) { g_walk_only = on; }

}  // namespace orvacloud::utils
