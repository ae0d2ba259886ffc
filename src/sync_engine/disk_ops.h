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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
    // `path` is a folder reached from the sync folder without a link on the
    // way: it and every folder between are folders on disk, none of them a
    // link (the sync folder's own path is taken as it is).
    bool holds_folder(const std::filesystem::path& path) const;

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

// Keeps a copy of the local file `path` under its conflict name (a new
// file, written through a checked temporary file), leaving `path` itself
// as it is.  `done` with the copy's place in `path`.
DiskOutcome keep_conflict_copy(const SyncFolder& sync, const std::filesystem::path& path);

// What the mirror records of a tree about to be removed: the content of
// each recorded file and the recorded folders, by full path.
struct RecordedTree {
    std::map<std::string, Content> files;
    std::set<std::string> folders;
};

// Removes the file or folder tree at `path` as far as it is what the
// mirror records: a file only when its content equals its record, a folder
// only when it is recorded and empty once its content is gone.  Items
// changed or added since (and links) stay, with their folders; they are
// listed in `kept`, folders before their content.  `done` when nothing is
// left, `absent` when nothing was there.
DiskOutcome remove_recorded(const SyncFolder& sync, const std::filesystem::path& path,
                            const RecordedTree& recorded, std::vector<std::filesystem::path>* kept);

// Removes the client's own temporary files (same-content copies and moves
// across volumes on their way into place) that a crash left anywhere in the
// sync folder; links are not followed.  Returns how many were removed.
std::size_t sweep_client_temporaries(const SyncFolder& sync);
// The same once per sync folder in the life of the process (the first
// delta run or download pass after a start), before any copy of this
// process is on its way.
void sweep_client_temporaries_once(const SyncFolder& sync);

// Tests make a disk operation fail here: called with "remove", "move" or
// "copy" and the target before the operation; an error it returns is the
// operation's result.  A move that took place calls it again with "moved"
// (its result is not used).  nullptr removes it.
using DiskFault = std::function<std::optional<std::error_code>(std::string_view op,
                                                               const std::filesystem::path&)>;
void set_disk_fault(DiskFault fault);

// Whether the file at `path` has this size (and MD5, when `hash` is given).
bool file_matches(const std::filesystem::path& path, std::optional<std::int64_t> size,
                  const std::optional<std::string>& hash);

}  // namespace orvacloud::sync_engine
