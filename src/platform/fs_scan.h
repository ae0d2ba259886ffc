// Reading folders and the status of their entries, one status call per
// entry.  A symbolic link is no entry to the client: it is never followed,
// a listing leaves it out and its status is that of nothing there.  A file
// or folder the user replaces by a link is gone, and nothing behind a link
// is ever watched, read or sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvacloud::platform {

// What the client records of one file or folder.  `dev` and `ino` name the
// object itself (volume and file index): a rename keeps them, a new object
// under the old name gets others.
struct EntryStat {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool is_dir = false;
    bool operator==(const EntryStat&) const = default;
};

// Status of `path` itself; nullopt when nothing is there (ENOENT, ENOTDIR)
// or a link is.  Throws std::system_error for any other failure.
std::optional<EntryStat> stat_entry(const std::string& path);

// The entries of folder `dir` ("." and ".." left out), each with its status,
// sorted by name (byte order).  An entry that vanishes between the listing
// and its status is left out.  Throws std::system_error when the folder
// cannot be opened or read.
std::vector<std::pair<std::string, EntryStat>> list_dir(const std::string& dir);

}  // namespace orvacloud::platform
