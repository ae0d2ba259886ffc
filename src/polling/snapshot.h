// A directory snapshot (every folder and file below a watched folder, with
// identity, size and modification time), the difference of two snapshots,
// and the snapshot file format.  Knows nothing of what the differences are
// used for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs_scan.h"

namespace orvacloud::polling {

using FileStat = platform::EntryStat;

// The same file (device and inode), and unchanged content (size and time).
inline bool same_identity(const FileStat& a, const FileStat& b) {
    return a.dev == b.dev && a.ino == b.ino;
}
inline bool same_content(const FileStat& a, const FileStat& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// One recorded file or folder.  A folder's `children` are sorted by name.
// `unreadable` marks a folder whose entries could not be listed: nothing is
// known of its content, so no difference is derived from it.
struct Node {
    std::string name;
    FileStat stat;
    bool unreadable = false;
    std::vector<Node> children;
};

// Called for each folder a walk is about to list (the root first), with its
// full path.  Used to watch a folder before its entries are read, so that no
// change falls between the listing and the watch.
using FolderVisitor = std::function<void(const std::string& dir)>;

class DirSnapshot {
public:
    // The empty snapshot: a folder never recorded.  Compared with it, every
    // path of another snapshot is created.
    DirSnapshot() = default;

    // Records `root` and everything below it.  Throws std::system_error when
    // `root` is missing, not a folder, or cannot be listed; a sub-folder that
    // cannot be listed is recorded as unreadable.
    static DirSnapshot take(const std::string& root, const FolderVisitor& on_folder = {});

    bool empty() const { return !root_.has_value(); }
    // The folder as it was given to take().
    const std::string& root_path() const { return root_path_; }
    const Node* root() const { return root_ ? &*root_ : nullptr; }
    Node* root() { return root_ ? &*root_ : nullptr; }
    // Number of recorded paths, the root included.
    std::size_t size() const;
    // Calls `fn(path, node)` for every recorded path, parents before their
    // children, children in name order.
    void for_each(const std::function<void(const std::string&, const Node&)>& fn) const;
    // The node of a full path, or nullptr.
    const Node* find(std::string_view path) const;
    Node* find(std::string_view path);
    // Heap and object bytes held, approximately.
    std::size_t memory_bytes() const;

private:
    friend class SnapshotCodec;
    std::string root_path_;
    std::optional<Node> root_;
};

// Lists the entries of the folder `dir_path` into `node` and, depth first,
// of every folder below it.  Folders below that cannot be listed are marked
// unreadable; `dir_path` itself must be listable (else std::system_error).
void walk_into(Node& node, const std::string& dir_path, const FolderVisitor& on_folder);

// Full path of a child: `dir` + "/" + `name`.
std::string child_path(std::string_view dir, std::string_view name);

// What changed between two snapshots of one folder.  A path whose object
// was replaced by another object of the same kind (a new identity under the
// same name, as editors that save through a temporary file do) counts as
// modified; a path whose kind changed is deleted and created.  Moves are
// found by identity: the same object under a new path.  A moved file whose
// size or time changed is also listed as modified, under its new path.
// Every path of a created, deleted or moved tree is listed; see
// reduce_to_top_most.  Lists are in walk order.
struct SnapshotDiff {
    std::vector<std::string> dirs_created, dirs_deleted, dirs_modified;
    std::vector<std::string> files_created, files_deleted, files_modified;
    std::vector<std::pair<std::string, std::string>> dirs_moved, files_moved;
    bool empty() const;
    bool operator==(const SnapshotDiff&) const = default;
};

// Gathers the paths created, deleted and modified while two states are
// compared, and pairs created and deleted paths of the same identity into
// moves.
class DiffBuilder {
public:
    void created(const std::string& path, const Node& node);  // and its whole tree
    void deleted(const std::string& path, const Node& node);  // and its whole tree
    void modified(const std::string& path, bool is_dir);
    // Compares two states of the same folder path, depth first.
    void compare(const std::string& path, const Node& before, const Node& after);
    bool has_changes() const;
    SnapshotDiff finish();

private:
    struct Item {
        std::string path;
        FileStat stat;
    };
    std::vector<Item> created_, deleted_;
    std::vector<std::pair<std::string, bool>> modified_;
};

SnapshotDiff diff(const DirSnapshot& before, const DirSnapshot& after);

// The form of a difference a consumer acts on, each change once:
// - what lies below a deleted folder is left out (the folder's deletion
//   covers it);
// - a move below a moved folder that went along with it is left out; one
//   that went elsewhere is kept, with its source rewritten to where the
//   folder's move put it;
// - an item moved out of a folder that was deleted becomes a creation at
//   its destination (its old place goes with the folder).
SnapshotDiff reduce_to_top_most(SnapshotDiff diff);

// Depth of a path: the number of '/' in it.
std::size_t depth_of(std::string_view path);

// The snapshot file: the recorded folders by watched path.  A plain format:
// a magic number, a version, the nodes in walk order with explicit sizes,
// and a checksum.  read() checks every bound and throws SnapshotFormatError
// for anything it did not write.
class SnapshotFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SnapshotCodec {
public:
    static constexpr std::uint32_t kVersion = 1;
    static std::string write(
        const std::vector<std::pair<std::string, const DirSnapshot*>>& folders);
    static std::map<std::string, DirSnapshot> read(std::string_view bytes);
};

}  // namespace orvacloud::polling
