// Reading the files of a folder (the sync folder) through the folder
// itself: no link anywhere below it is followed, so a folder on the way
// swapped for a link to another place cannot hand the client a file from
// there, and no open ever waits (a FIFO put in a file's place is refused,
// not waited on).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvacloud::utils {

// Why a file could not be opened below its folder.
enum class BelowError {
    none,
    gone,         // it, or a folder on its way, is not there
    link,         // it, or a folder on its way, is a symbolic link
    outside,      // the path does not lie below the folder
    not_regular,  // a folder, a FIFO, a device or a socket
    unreadable,   // it is there but cannot be opened (access, a lock)
};

// A regular file below a folder, opened read-only by one descriptor.  The
// path is resolved from the folder's own descriptor: by the kernel in one
// call that refuses every link and every way out of the folder where it
// can (openat2), else folder by folder, each opened without following a
// link.  The folder's own path is taken as it is.  The open does not block;
// reads through the descriptor afterwards do, as usual.  Type and size come
// from the descriptor.
class FileBelow {
public:
    static FileBelow open(const std::filesystem::path& folder, const std::filesystem::path& path);

    FileBelow() = default;
    FileBelow(FileBelow&& other) noexcept;
    FileBelow& operator=(FileBelow&& other) noexcept;
    FileBelow(const FileBelow&) = delete;
    FileBelow& operator=(const FileBelow&) = delete;
    ~FileBelow();

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Hands the descriptor to the caller, who closes it.
    int release();
    // The file's status at the open (from the descriptor).
    const struct stat& status() const { return status_; }
    BelowError error() const { return error_; }
    // What went wrong, for the log ("" when the file is open).
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    struct stat status_ {};
    BelowError error_ = BelowError::none;
    std::string why_;
};

// An entry of a folder listed below its folder, its kind told without
// following it.
struct EntryBelow {
    enum class Kind { file, folder, link, other };
    std::string name;
    Kind kind = Kind::other;
};

// The entries of the folder at `path` below `folder`, or of `folder` itself
// when `path` names it, read through a descriptor opened as a FileBelow
// is: no link on the way is followed, nor is the folder itself one.  None
// when it cannot be listed whole; `error` then says why.
std::optional<std::vector<EntryBelow>> list_below(const std::filesystem::path& folder,
                                                  const std::filesystem::path& path,
                                                  BelowError* error = nullptr);

// Removes the file (or, with `empty_folder`, the empty folder) at `path`
// below `folder` through the folder that holds it, opened as list_below
// opens a folder: never an item reached through a link on the way.  The
// error of the open or of the removal; none when it is gone.
std::error_code remove_below(const std::filesystem::path& folder, const std::filesystem::path& path,
                             bool empty_folder);

// Whether this kernel resolves a path below a folder in one call; false
// where it does not (then every open walks).
bool kernel_resolves_below();
// Walks folder by folder even where the kernel could resolve the path at
// once (tests of the walk); false restores the default.
void set_walk_below_only(bool on);

}  // namespace orvacloud::utils
