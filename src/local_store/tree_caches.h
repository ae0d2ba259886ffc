// The two tree caches in their compact form: one fixed-size row per full
// path and per listed file, the names in one text arena, each folder text
// held once, a 32-digit hex hash as its 16 bytes, and two open-addressing
// tables of row numbers in place of the maps' nodes and keys.  Not
// thread-safe: MetadataCaches guards it.
#pragma once

#include <cstdint>
#include <deque>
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
    // The first `limit` files of the key's list, in its order.
    std::vector<NamePath> list(const SizeHashKey& key,
                               std::size_t limit = static_cast<std::size_t>(-1)) const;
    std::size_t list_count() const { return live_groups_; }

    // Every full path goes; the content lists stay.
    void clear_paths();

    // The plain forms of the whole content.
    PathMap paths() const;
    SizeHashMap lists() const;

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
    // A hash value: none, 32 lowercase hex digits as 16 bytes, or any other
    // text in `names_`.
    enum HashKind : std::uint8_t { kNoHash = 0, kHexHash = 1, kTextHash = 2 };
    struct Hash {
        std::uint8_t bytes[16] = {};  // kHexHash: the bytes; kTextHash: a Text
        HashKind kind = kNoHash;
    };
    struct PathRow {
        std::int64_t size = 0;
        Hash hash;
        bool has_size = false;
        bool live = false;
        std::uint32_t folder = 0;  // the text before the name, separator included
        Text name;
    };
    struct Group {
        std::int64_t size = 0;
        std::int64_t sync = 0;
        Hash hash;
        bool live = false;
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };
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
    Hash make_hash(std::string_view hash);
    std::string hash_text(const Hash& h) const;
    // The arena text a hash kept as text refers to (kTextHash only).
    static Text held_text(const Hash& h);
    // Counts a hash's text as dead when the hash goes.
    void drop_hash(const Hash& h) {
        if (h.kind == kTextHash) drop_text(held_text(h));
    }
    bool hash_equals(const Hash& h, std::string_view hash) const;

    static std::uint64_t mix(std::uint64_t h, std::string_view s);
    std::uint64_t path_hash(const PathRow& row) const;
    std::uint64_t group_hash(const Group& g) const;
    static std::uint64_t key_hash(std::int64_t size, std::string_view hash, std::int64_t sync);

    // The slot of `full_path` in `path_slots_` (holding its row or kEmpty).
    std::size_t find_path_slot(std::string_view full_path, std::uint64_t h) const;
    std::size_t find_group_slot(const SizeHashKey& key, std::uint64_t h) const;
    void grow_paths(std::size_t room = 1);
    void grow_groups(std::size_t room = 1);
    void free_chain(std::uint32_t head);
    void free_file(std::uint32_t n);
    // The group of `key`, or kNone.
    std::uint32_t group_of(const SizeHashKey& key) const;

    std::string names_;
    // Erased texts; a text two entries share counts once for each.
    std::size_t dead_bytes_ = 0;
    Text last_text_;                   // the text added last
    std::deque<std::string> folders_;  // never moves its texts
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

    std::vector<FileNode> files_;
    std::vector<std::uint32_t> free_files_;
    std::size_t live_files_ = 0;
};

}  // namespace orvacloud::local_store
