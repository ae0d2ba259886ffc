// A directory snapshot (every folder and file below a watched folder, with
// identity, size and modification time), the difference of two snapshots,
// and the snapshot file format.  Knows nothing of what the differences are
// used for.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The name of a recorded entry.  A watched tree holds one per file, so it
// is small: up to 22 bytes are held in place (most file names), a longer
// name on the heap at its exact size; 24 bytes against std::string's 32 and
// its heap block for names of 16 bytes or more.  Two bits of its last byte
// are left to the holder (see mark()).
class EntryName {
public:
    // The holder's bits.  They are part of the value (copied and moved with
    // the name) and stay as they are when other text is assigned.
    static constexpr unsigned char kMark1 = 0x40;
    static constexpr unsigned char kMark2 = 0x80;

    EntryName() noexcept { set_inline_size(0); }
    EntryName(std::string_view text) { assign(text); }  // NOLINT: a name is text
    EntryName(const std::string& text) : EntryName(std::string_view(text)) {}  // NOLINT
    EntryName(const char* text) : EntryName(std::string_view(text)) {}         // NOLINT
    EntryName(const EntryName& other) {
        assign(other.view());
        tag_ |= other.tag_ & kMarks;
    }
    EntryName(EntryName&& other) noexcept;
    EntryName& operator=(const EntryName& other);
    EntryName& operator=(EntryName&& other) noexcept;
    EntryName& operator=(std::string_view text);
    EntryName& operator=(const std::string& text) { return *this = std::string_view(text); }
    EntryName& operator=(const char* text) { return *this = std::string_view(text); }
    ~EntryName() { release(); }

    bool mark(unsigned char which) const noexcept { return (tag_ & which) != 0; }
    void set_mark(unsigned char which, bool on) noexcept {
        tag_ = static_cast<unsigned char>(on ? (tag_ | which) : (tag_ & ~which));
    }

    std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }  // NOLINT
    operator std::string() const { return std::string(view()); }   // NOLINT
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }
    // Bytes held outside the object.
    std::size_t heap_bytes() const noexcept { return on_heap() ? view().size() : 0; }

    friend bool operator==(const EntryName& a, const EntryName& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const EntryName& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const EntryName& a, const std::string& b) noexcept {
        return a.view() == std::string_view(b);
    }
    friend bool operator==(const EntryName& a, const char* b) noexcept {
        return a.view() == std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const EntryName& a, const EntryName& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const EntryName& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::strong_ordering operator<=>(const EntryName& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const EntryName& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }

private:
    static constexpr std::size_t kInline = 22;
    static constexpr unsigned char kMarks = kMark1 | kMark2;
    static constexpr unsigned char kSize = 0x1F;  // the size in place, or kHeap
    static constexpr unsigned char kHeap = 0x1F;
    bool on_heap() const noexcept { return (tag_ & kSize) == kHeap; }
    std::size_t inline_size() const noexcept { return tag_ & kSize; }
    void set_inline_size(std::size_t n) noexcept {
        tag_ = static_cast<unsigned char>((tag_ & kMarks) | n);
        bytes_[n] = '\0';
    }
    void assign(std::string_view text);
    void release() noexcept;

    // In place: the bytes and a terminating zero, the low bits of `tag_` the
    // size.  On the heap: a pointer and a 64-bit size at the start of
    // `bytes_`, the low bits of `tag_` kHeap.  The two high bits of `tag_`
    // are the marks.
    char bytes_[23];
    unsigned char tag_ = 0;
};

struct Node;
class DiffBuilder;
class SnapshotFile;

// The entries of a recorded folder, sorted by name: a vector's operations,
// with nothing allocated for a file (no entries) and a size of one pointer.
class NodeList {
public:
    using Vector = std::vector<Node>;
    using iterator = Vector::iterator;
    using const_iterator = Vector::const_iterator;
    using reverse_iterator = Vector::reverse_iterator;
    using const_reverse_iterator = Vector::const_reverse_iterator;

    NodeList() noexcept = default;
    NodeList(Vector&& v);  // NOLINT: a vector of entries is a list of them
    NodeList(const NodeList& other);
    NodeList(NodeList&&) noexcept = default;
    NodeList& operator=(const NodeList& other);
    NodeList& operator=(NodeList&&) noexcept = default;
    NodeList& operator=(Vector&& v);
    ~NodeList();

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept;
    // Frees the entries.
    void clear() noexcept;
    void reserve(std::size_t n);
    void push_back(Node&& node);
    Node& back();
    const Node& back() const;
    iterator insert(const_iterator at, Node&& node);
    iterator erase(const_iterator at);

private:
    Vector& made();
    std::unique_ptr<Vector> v_;
};

// One recorded file or folder.  A folder's `children` are sorted by name.
// An unreadable folder is one whose entries could not be listed: nothing is
// known of its content, so no difference is derived from it.  64 bytes: the
// status without its kind, which is held with the other flag in the marks
// of the name.
struct Node {
    Node() = default;
    Node(EntryName name, const FileStat& stat, bool unreadable = false);

    FileStat stat() const { return FileStat{dev, ino, size, mtime_ns, is_dir()}; }
    void set_stat(const FileStat& st);
    bool is_dir() const { return name.mark(kDirMark); }
    bool unreadable() const { return name.mark(kUnreadableMark); }
    void set_unreadable(bool on) { name.set_mark(kUnreadableMark, on); }

    EntryName name;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    NodeList children;

private:
    static constexpr unsigned char kDirMark = EntryName::kMark1;
    static constexpr unsigned char kUnreadableMark = EntryName::kMark2;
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
    friend DirSnapshot take_and_compare(const std::string&, const FolderVisitor&, SnapshotFile*,
                                        DiffBuilder&);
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
    void created(const std::string& path, const Node& node);            // and its whole tree
    void deleted(const std::string& path, const Node& node);            // and its whole tree
    void created_entry(const std::string& path, const FileStat& stat);  // one path only
    void deleted_entry(const std::string& path, const FileStat& stat);  // one path only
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
//   its destination (its old place goes with the folder), except a file
//   moved unchanged to a folder that is neither made nor moved in the
//   difference: it stays a move, which events_of delivers ahead of the
//   deletions.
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
    // The same bytes handed to `sink` a block at a time, in order.
    static void write(const std::vector<std::pair<std::string, const DirSnapshot*>>& folders,
                      const std::function<void(std::string_view)>& sink);
    static std::map<std::string, DirSnapshot> read(std::string_view bytes);
    // `bytes` with its last 8 bytes made the checksum of the rest (shorter
    // bytes as they are): a file damaged where the checksum cannot tell,
    // for the checks that follow it (tests, fuzzing).
    static std::string resign(std::string bytes);
};

// A snapshot file read from disk a block at a time, for a start that never
// holds a whole saved state: opening it checks the file whole (checksum
// first, then every bound, as SnapshotCodec::read does) and notes where the
// state of each folder begins; take_and_compare() then decodes one folder's
// state entry by entry as the folder is walked.  The file stays open, so a
// newer file written meanwhile under its name changes nothing.
class SnapshotFile {
public:
    // Throws SnapshotFormatError for anything SnapshotCodec::write did not
    // write, std::system_error when the file cannot be opened or read.
    explicit SnapshotFile(const std::string& filename);
    ~SnapshotFile();
    SnapshotFile(const SnapshotFile&) = delete;
    SnapshotFile& operator=(const SnapshotFile&) = delete;

    std::size_t folder_count() const;
    // Whether the file names the folder `path`; with an empty state or not.
    bool has_folder(const std::string& path) const;
    // Whether it holds a state (not the empty one) for the folder `path`.
    bool has_state(const std::string& path) const;

private:
    friend DirSnapshot take_and_compare(const std::string&, const FolderVisitor&, SnapshotFile*,
                                        DiffBuilder&);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Walks `root` as DirSnapshot::take does (the same folders visited in the
// same order, the same errors) and, folder by folder as the walk goes,
// compares it with the state `saved` holds for `root` (none when `saved` is
// null or holds no state for it).  What `into` gathers is what
// diff(saved state, walk) gives, in the same order; the saved state is
// never held whole.  Returns the walk.  Throws SnapshotFormatError when the
// saved state cannot be read after all (`into` and the walk are then of no
// use).
DirSnapshot take_and_compare(const std::string& root, const FolderVisitor& on_folder,
                             SnapshotFile* saved, DiffBuilder& into);

}  // namespace orvacloud::polling
