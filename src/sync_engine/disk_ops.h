// Disk operations of the sync engine on the sync folder.  Every target is
// checked to lie inside the sync folder (also after resolving the links of
// its folders), names from the service are single path elements, nothing
// replaces an existing local file (an occupant is moved aside under a
// conflict name, with a log line), and recursive removal never follows a
// symbolic link.  Errors come back as values; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvacloud::sync_engine {

class SyncFolder {
public:
    explicit SyncFolder(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }
    // `path` is the sync folder itself or lies below it, lexically and once
    // the links of its existing folders are resolved.
    bool contains(const std::filesystem::path& path) const;
    // Below the sync folder, not the folder itself.
    bool strictly_contains(const std::filesystem::path& path) const;

private:
    std::filesystem::path root_;
    std::filesystem::path canonical_root_;
};

// What a disk operation did.
struct DiskOutcome {
    enum class Kind { done, absent, refused, failed };
    Kind kind = Kind::done;
    std::error_code error;       // set for failed
    std::filesystem::path path;  // where the item ended (moves, copies)
    bool ok() const { return kind == Kind::done || kind == Kind::absent; }
};

// "<stem> (conflict).<ext>", then "(conflict 2)" ... : the first name that is
// free in the folder of `path`.
std::filesystem::path conflict_path(const std::filesystem::path& path);

// Removes a file, a link or a whole folder (links inside are removed, not
// followed).  `absent` when nothing is there.
DiskOutcome remove_item(const SyncFolder& sync, const std::filesystem::path& path);

// Moves (or renames) `from` to `to`, creating the missing folders on the
// way.  An item already at `to` is first moved aside to its conflict name
// (logged).  Across volumes the item is copied, then removed.  `absent` when
// nothing is at `from`.
DiskOutcome move_item(const SyncFolder& sync, const std::filesystem::path& from,
                      const std::filesystem::path& to);

// Copies the file `src` to `dst` with its modification time and permission
// bits, through a temporary file beside `dst` that is checked against
// `size` (and `hash`, MD5 hex, when given) before it takes its place: a
// source that no longer holds the expected content is not spread.  An
// occupant of `dst` whose content differs is moved aside to its conflict
// name; one with the expected content is left alone (`absent`).  An
// occupant that holds `replaceable` content (the object's own previous
// version, as recorded) is replaced in place instead.  `src` lies in the
// sync folder, or in `source_folder` when one is given (a download).
struct Content {
    std::optional<std::int64_t> size;
    std::optional<std::string> hash;
};
DiskOutcome copy_verified(const SyncFolder& sync, const std::filesystem::path& src,
                          const std::filesystem::path& dst, const Content& expected,
                          const std::optional<Content>& replaceable = std::nullopt,
                          const SyncFolder* source_folder = nullptr);

// Tests make a disk operation fail here: called with "remove", "move" or
// "copy" and the target before the operation; an error it returns is the
// operation's result.  nullptr removes it.
using DiskFault = std::function<std::optional<std::error_code>(std::string_view op,
                                                               const std::filesystem::path&)>;
void set_disk_fault(DiskFault fault);

// Whether the file at `path` has this size (and MD5, when `hash` is given).
bool file_matches(const std::filesystem::path& path, std::optional<std::int64_t> size,
                  const std::optional<std::string>& hash);

}  // namespace orvacloud::sync_engine
