// The two tree caches in their compact form: one fixed-size row per full
// path, per content and per listed file, the names in one text arena, each
// folder text held once, a 32-digit hex hash as its 16 bytes, and two
// open-addressing tables of row numbers in place of the maps' nodes and
// keys.  A content row holds a size and hash once for its list and for
// every path whose record they are.  Not thread-safe: MetadataCaches
// guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local_store/tree_records.h"

namespace orvacloud::local_store {

class TreeCaches {
public:
    // Full paths.  put_path sets or replaces the record of `full_path`.
    void put_path(std::string_view full_path, const PathRecord& record);
    void erase_path(std::string_view full_path);
    std::optional<PathRecord> path(std::string_view full_path) const;
    std::size_t path_count() const { return live_paths_; }

    // Content lists.  append_file adds a file at the end of the list of
    // `key` (making the list); set_list replaces a list (an empty one
    // erases it).
    void append_file(const SizeHashKey& key, std::string_view name, std::string_view folder);
    void set_list(const SizeHashKey& key, const std::vector<NamePath>& files);
    void erase_list(const SizeHashKey& key);
    // Brings content lists up to date after the rows at `places` (name and
    // folder) changed.  Each list of `lists` loses its files at those
    // places, and takes `files`: the key's files in row order from the
    // first one now at a changed place on.  The files of `files` at other
    // places are the list's last files at such places already, and give up
    // their room.  A list left empty goes.  False, and nothing changed, when
    // a list does not end with those files (or a key comes twice).
    struct ListTail {
        SizeHashKey key;
        std::vector<NamePath> files;
    };
    bool edit_lists(const std::vector<NamePath>& places, const std::vector<ListTail>& lists);
    // Takes one file at `folder` and `name` out of the list of `key` (a list
    // left empty goes).  Files of one list at one place are alike, so which
    // of them goes leaves the same list.  False, and nothing changed, when
    // the list holds no file there.
    bool drop_file(const SizeHashKey& key, std::string_view name, std::string_view folder);
    // The first `limit` files of the key's list, in its order.
    std::vector<NamePath> list(const SizeHashKey& key,
                               std::size_t limit = static_cast<std::size_t>(-1)) const;
    std::size_t list_count() const { return live_lists_; }

    // Every full path goes; the content lists stay.
    void clear_paths();

    // The plain forms of the whole content.
    PathMap paths() const;
    SizeHashMap lists() const;

    // The whole content as the bytes of a file kept over a restart, named
    // by `mark`, handed to `write` piece by piece.
    void write_image(std::string_view mark,
                     const std::function<void(std::string_view)>& write) const;
    // Takes the content of such bytes (`read` fills exactly the bytes asked
    // for, or is false), `size` of them in all.  False, and this left empty,
    // unless they are an image of this build's layout under `mark`, whole,
    // with every row number and text within its tables.
    bool read_image(std::string_view mark, const std::function<bool(void*, std::size_t)>& read,
                    std::uint64_t size);
    // Makes the checksum at the end of an image's bytes right for the rest,
    // for tests and fuzzing of what the checks after it catch.
    static void seal_image(std::string& bytes);
    // read_image from bytes held in memory.
    bool read_image(std::string_view mark, std::string_view bytes);

    // Drops what erased entries left behind once it outweighs what is held.
    void drop_garbage();
    // The same, and gives back the room that growing left over, keeping a
    // little for the rows still to come.
    void shrink();

private:
    // A text in `names_`.
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    // A 64-bit integer at 4-byte alignment, so that the rows holding one
    // take no padding.
    struct Int64 {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::int64_t get() const {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low);
        }
        void set(std::int64_t v) {
            low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
            high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
        }
    };
    // A hash value: none, 32 lowercase hex digits as their 16 bytes, or any
    // other text as a Text in the first 8 bytes.
    enum HashKind : std::uint8_t { kNoHash = 0, kHexHash = 1, kTextHash = 2 };
    struct Hash {
        std::uint8_t bytes[16] = {};
    };
    static constexpr std::uint32_t kMaxFolders = 1u << 31;
    struct PathRow {
        Text name;
        std::uint32_t folder : 31 = 0;  // the text before the name, separator included
        std::uint32_t live : 1 = 0;
        std::uint32_t group = 0;  // the content row holding the record
    };
    // A list's sync flag: 0, 1, or another value kept in `other_syncs_`.
    enum SyncKind : std::uint8_t { kSyncOff = 0, kSyncOn = 1, kSyncOther = 2 };
    // The paths a content row counts up to; a row with this many is kept
    // until the whole content is built again.
    static constexpr std::uint32_t kManyPaths = (1u << 24) - 1;
    // A content: a size and hash (either may be missing for a path's
    // record) and a sync flag, with its list of files, circular (the last
    // file's `next` is the first), and the count of paths whose record it
    // is.  It goes when it has neither.
    struct Group {
        Hash hash;
        Int64 size;
        std::uint32_t tail = kNone;
        std::uint32_t hash_kind : 2 = kNoHash;
        std::uint32_t sync : 2 = kSyncOff;
        std::uint32_t has_size : 1 = 0;
        std::uint32_t live : 1 = 0;
        std::uint32_t paths : 24 = 0;
    };
    static_assert(sizeof(PathRow) == 16 && sizeof(Group) == 32);
    struct FileNode {
        std::uint32_t folder = 0;
        Text name;
        std::uint32_t next = kNone;
    };
    static constexpr std::uint32_t kNone = 0xffffffffu;
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    static constexpr std::uint32_t kErased = 0xfffffffeu;

    std::string_view text(Text t) const { return {names_.data() + t.offset, t.length}; }
    Text add_text(std::string_view s);
    void drop_text(Text t) { dead_bytes_ += t.length; }
    std::uint32_t folder_id(std::string_view folder);
    std::string hash_text(const Hash& h, HashKind kind) const;
    // The arena text a hash kept as text refers to (kTextHash only).
    static Text held_text(const Hash& h);
    // Counts a hash's text as dead when the hash goes.
    void drop_hash(const Hash& h, HashKind kind) {
        if (kind == kTextHash) drop_text(held_text(h));
    }
    // A content as the groups hold it, with its table hash.
    struct Key {
        bool has_size = false;
        std::int64_t size = 0;
        std::int64_t sync = 0;
        HashKind kind = kNoHash;
        Hash bytes;             // kHexHash
        std::string_view text;  // kTextHash
        std::uint64_t hash = 0;
    };
    static Key key_of(const SizeHashKey& key);
    static Key key_of(const PathRecord& record, std::int64_t sync);
    // Whether a group holds the size and hash of `key`, whatever the sync.
    bool same_record(std::uint32_t g, const Key& key) const;
    bool matches(std::uint32_t g, const Key& key) const;
    PathRecord record_of(std::uint32_t g) const;
    // The group of `key`, made (without files or paths) when missing.
    std::uint32_t take_group(const Key& key);
    // Erases a group that has no files and no paths.
    void release_group(std::uint32_t g);
    void hold_group(std::uint32_t g);
    void let_go_group(std::uint32_t g);
    std::int64_t group_sync(std::uint32_t g) const;
    // The first file of a group's list and the one after `n`, or kNone.
    std::uint32_t first_file(const Group& g) const {
        return g.tail == kNone ? kNone : files_[g.tail].next;
    }
    std::uint32_t next_file(const Group& g, std::uint32_t n) const {
        return n == g.tail ? kNone : files_[n].next;
    }

    static std::uint64_t mix(std::uint64_t h, std::string_view s);
    std::uint64_t path_hash(const PathRow& row) const;
    std::uint64_t group_hash(std::uint32_t g) const;
    static std::uint64_t key_hash(const Key& key);

    // The slot of `full_path` in `path_slots_` (holding its row or kEmpty).
    std::size_t find_path_slot(std::string_view full_path, std::uint64_t h) const;
    std::size_t find_group_slot(const Key& key) const;
    // Sets up a table again, sized for `count` rows.
    void rehash_paths(std::size_t count);
    void rehash_groups(std::size_t count);
    void free_chain(std::uint32_t g);
    void free_file(std::uint32_t n);
    // The group of `key`, or kNone.
    std::uint32_t group_of(const SizeHashKey& key) const;
    // After read_image took the rows: whether every row number and text
    // is within its table and every list a ring of its own; then the counts,
    // the folders' lookups and the hash tables are made again from the rows.
    bool settle_image();

    std::string names_;
    // Erased texts; a text two entries share counts once for each.
    std::size_t dead_bytes_ = 0;
    Text last_text_;                            // the text added last
    std::deque<std::string> folders_;           // never moves its texts
    std::vector<std::uint64_t> folder_hashes_;  // each folder's text hashed, to go on with the name
    std::unordered_map<std::string_view, std::uint32_t> folder_ids_;

    std::vector<PathRow> path_rows_;
    std::vector<std::uint32_t> free_paths_;
    std::vector<std::uint32_t> path_slots_;
    std::size_t path_slots_used_ = 0;  // live and erased marks
    std::size_t live_paths_ = 0;

    std::vector<Group> groups_;
    std::vector<std::uint32_t> free_groups_;
    std::vector<std::uint32_t> group_slots_;
    std::size_t group_slots_used_ = 0;
    std::size_t live_groups_ = 0;
    std::size_t live_lists_ = 0;        // groups with files
    std::uint32_t last_group_ = kNone;  // the group a file was added to last
    // The sync values of the groups of kind kSyncOther, by group.
    std::unordered_map<std::uint32_t, std::int64_t> other_syncs_;

    std::vector<FileNode> files_;
    std::vector<std::uint32_t> free_files_;
    std::size_t live_files_ = 0;
};

}  // namespace orvacloud::local_store
