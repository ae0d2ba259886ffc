// The tree caches' compact tables: lookups, changes, and the image that
// keeps them over a restart.
#include "local_store/tree_caches.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <stdexcept>

namespace orvacloud::local_store {

// ---- TreeCaches ----

namespace {

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Where the name of a full path starts: after its last separator.
std::size_t name_start(std::string_view full_path) {
    // With no separator the result is 0, so the folder is empty and the whole text is the name; a
    // path ending in a separator has an empty name. For "a/b.txt" it is 2: folder "a/", name
    // "b.txt". The separator stays with the folder, so folder and name joined give the full path
    // back.
    std::size_t i = full_path.size();
    while (i > 0 && !is_path_separator(full_path[i - 1])) --i;
    return i;
}

// Uppercase digits count as no digits. hash_text() writes lowercase, so a hash such as "AB..." has
// to be held as text to come back as it was given.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_hex_hash(std::string_view hash) {
    if (hash.size() != 32) return false;
    for (char c : hash) {
        if (hex_digit(c) < 0) return false;
    }
    return true;
}

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// The slots a table of `count` entries takes: at most 7 in 10 of them in
// use, live or erased.
std::size_t table_size_for(std::size_t count) {
    // For 100 entries this is 1010 / 7 + 1 = 145 slots, and 100 or even 101 used slots pass
    // over_full(). The floor of 16 serves small counts: 0 entries also get 16 slots.
    return std::max<std::size_t>(16, (count * 10 + 10) / 7 + 1);
}

// A table of no slots is over full as soon as `used` is 1. The callers that add ask with one more
// than is in use, so an empty table gets its first slots before it is searched.
bool over_full(std::size_t used, std::size_t slots) { return used * 10 > slots * 7; }

// The slot a search for `h` starts at in a table of `slots` slots: the
// hash spread over all its bits, scaled to the table.
std::size_t home_slot(std::uint64_t h, std::size_t slots) {
    // The scaling below picks the slot by the high bits, so the low ones must first be worked into
    // them. Without this, hashes that differ mostly in low bits would crowd into neighbouring
    // slots.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    __extension__ using Wide = unsigned __int128;
    // The high half of the 128-bit product is below `slots` for any `h`, without a division and
    // without `slots` being a power of two. With h = 2^63 and 16 slots it is slot 8.
    return static_cast<std::size_t>((static_cast<Wide>(h) * slots) >> 64);
}

// Wraps from the last slot to the first, so a search can pass over the whole table from any start.
std::size_t next_slot(std::size_t i, std::size_t slots) { return i + 1 == slots ? 0 : i + 1; }

// Decodes a 32-digit lowercase hex hash into its 16 bytes; false, and
// `out` untouched, for any other text.
bool decode_hex(std::string_view hash, std::uint8_t* out) {
    // The whole text is checked before the first byte is written, which is what keeps `out`
    // untouched on failure.
    if (!is_hex_hash(hash)) return false;
    // Two digits make a byte, the high one first: "0a" gives 10 and "ff" gives 255.
    for (std::size_t i = 0; i < 16; ++i)
        out[i] =
            static_cast<std::uint8_t>(hex_digit(hash[2 * i]) * 16 + hex_digit(hash[2 * i + 1]));
    return true;
}

// Puts `row` in the last freed place of `rows`, or after its end; its
// number, below `limit` (else length_error naming `what`).
template <typename Row>
std::uint32_t place_row(std::vector<Row>& rows, std::vector<std::uint32_t>& free, const Row& row,
                        std::uint32_t limit, const char* what) {
    if (free.empty()) {
        // Only growth needs the limit: a freed place was already handed out under it. For rows
        // named in hash slots the limit is kErased, which keeps row numbers apart from that mark.
        if (rows.size() >= limit) throw std::length_error(what);
        rows.push_back(row);
        return static_cast<std::uint32_t>(rows.size() - 1);
    }
    const std::uint32_t at = free.back();
    free.pop_back();
    rows[at] = row;
    return at;
}

}  // namespace

// The hash runs byte by byte from `h`, so mixing a folder and then a name gives the same value as
// mixing the full path at once. path_hash() and the path lookups depend on that.
std::uint64_t TreeCaches::mix(std::uint64_t h, std::string_view s) {
    // Taken as unsigned, since a plain char may be negative for bytes from 128 up and would then
    // flip the high bits of `h` as well.
    for (unsigned char c : s) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

TreeCaches::Text TreeCaches::add_text(std::string_view s) {
    // A file's name is added for its path and then again for its content
    // list: the two share the text.
    if (!s.empty() && text(last_text_) == s) return last_text_;
    // Offsets and lengths are 32 bits wide, so the text as a whole must stay within what they can
    // address; past that the call throws before anything is appended.
    if (names_.size() + s.size() > 0xffffffffu) throw std::length_error("tree cache text");
    Text t{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(s.size())};
    names_.append(s);
    last_text_ = t;
    return t;
}

// Gives a folder its number, making one at first sight. The number indexes both folders_ and
// folder_hashes_, so the two must grow together and in the same order. Numbers are not taken back
// when the last file of a folder goes; only a rebuild in drop_garbage() leaves unused folders
// behind.
std::uint32_t TreeCaches::folder_id(std::string_view folder) {
    if (auto it = folder_ids_.find(folder); it != folder_ids_.end()) return it->second;
    if (folders_.size() >= kMaxFolders) throw std::length_error("tree cache folders");
    const auto id = static_cast<std::uint32_t>(folders_.size());
    folder_hashes_.push_back(mix(kFnvOffset, folder));
    folders_.emplace_back(folder);
    folder_ids_.emplace(folders_.back(), id);
    return id;
}

// Turns a held hash back into the text it came from. A record without a hash gives an empty string
// here, so a caller that must tell "none" from "empty" has to look at the kind first, as
// record_of() does.
std::string TreeCaches::hash_text(const Hash& h, HashKind kind) const {
    if (kind == kHexHash) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out(32, '0');
        for (std::size_t i = 0; i < 16; ++i) {
            // The high half of the byte goes first, the order decode_hex() reads: byte 10 becomes
            // "0a".
            out[2 * i] = kDigits[h.bytes[i] >> 4];
            out[2 * i + 1] = kDigits[h.bytes[i] & 15];
        }
        return out;
    }
    if (kind == kTextHash) return std::string(text(held_text(h)));
    return {};
}

// For a kTextHash the hash bytes hold no hash but a Text, the place of the hash's text in names_.
// It is copied out rather than cast, as the bytes need not be aligned for it.
TreeCaches::Text TreeCaches::held_text(const Hash& h) {
    Text t;
    std::memcpy(&t, h.bytes, sizeof t);
    return t;
}

// The lookup key of a file list. It has a size and a hash in every case, so an empty hash becomes
// a kTextHash of no characters, which is a different content from the kNoHash of a record.
TreeCaches::Key TreeCaches::key_of(const SizeHashKey& key) {
    const auto& [size, hash, sync] = key;
    Key k;
    k.has_size = true;
    k.size = size;
    k.sync = sync;
    if (decode_hex(hash, k.bytes.bytes)) {
        k.kind = kHexHash;
    } else {
        k.kind = kTextHash;
        k.text = hash;
    }
    // Last, because the hash covers the kind, size, sync flag and hash bytes set above.
    k.hash = key_hash(k);
    return k;
}

// The lookup key of a path's record. A missing size is kept as size 0 with has_size off, so it
// does not match a file that really is 0 bytes long.
TreeCaches::Key TreeCaches::key_of(const PathRecord& record, std::int64_t sync) {
    Key k;
    k.has_size = record.sizeInBytes.has_value();
    k.size = record.sizeInBytes.value_or(0);
    k.sync = sync;
    if (!record.hash) {
        k.kind = kNoHash;
    } else if (decode_hex(*record.hash, k.bytes.bytes)) {
        k.kind = kHexHash;
    } else {
        k.kind = kTextHash;
        k.text = *record.hash;
    }
    k.hash = key_hash(k);
    return k;
}

// Compares all but the sync flag. That lets put_path() use the content a file was just listed
// under whatever its flag, as a path's record does not carry one.
bool TreeCaches::same_record(std::uint32_t g, const Key& key) const {
    const Group& group = groups_[g];
    if (group.hash_kind != key.kind || group.has_size != key.has_size ||
        group.size.get() != key.size)
        return false;
    if (key.kind == kHexHash)
        return std::memcmp(group.hash.bytes, key.bytes.bytes, sizeof key.bytes.bytes) == 0;
    // By characters, not by offset: the same text may be in names_ more than once.
    if (key.kind == kTextHash) return text(held_text(group.hash)) == key.text;
    return true;
}

// The full identity of a content, by which the group table tells its rows apart: the record and
// the sync flag.
bool TreeCaches::matches(std::uint32_t g, const Key& key) const {
    return same_record(g, key) && group_sync(g) == key.sync;
}

// Must equal mix(kFnvOffset, full path), since find_path_slot() is given that value and
// rehash_paths() places rows by this one. It starts from the stored hash of the folder, so only
// the name is read.
std::uint64_t TreeCaches::path_hash(const PathRow& row) const {
    return mix(folder_hashes_[row.folder], text(row.name));
}

// Every field that matches() compares goes in, so equal keys have equal hashes. The hash bytes are
// read as words in the machine's own byte order; that is harmless, as the slots are built anew
// after an image is read.
std::uint64_t TreeCaches::key_hash(const Key& key) {
    std::uint64_t h = kFnvOffset;
    if (key.kind == kHexHash) {
        std::uint64_t words[2];
        std::memcpy(words, key.bytes.bytes, sizeof words);
        h = (h ^ words[0]) * 0x9e3779b97f4a7c15ull;
        h = (h ^ (h >> 29) ^ words[1]) * 0x9e3779b97f4a7c15ull;
    } else if (key.kind == kTextHash) {
        h = mix(h ^ 0x5bd1e995ull, key.text);
    }
    // The added 1 for a missing size keeps it from hashing like a size of 0.
    h ^= static_cast<std::uint64_t>(key.size) * 0x9e3779b97f4a7c15ull + (key.has_size ? 0 : 1);
    h *= kFnvPrime;
    h ^= static_cast<std::uint64_t>(key.sync) + 0x632be59bd9b4e019ull;
    h *= kFnvPrime;
    return h;
}

// The row itself has room only for "0", "1" or "other". Any other value is in other_syncs_ under
// the row's number, and at() throws if that entry is gone, so the two must change together.
std::int64_t TreeCaches::group_sync(std::uint32_t g) const {
    switch (groups_[g].sync) {
        case kSyncOff:
            return 0;
        case kSyncOn:
            return 1;
        default:
            return other_syncs_.at(g);
    }
}

// Makes the key again from the row, to place or find the row without its caller's key. It reads
// the hash text and the sync flag, so it must run before either is dropped.
std::uint64_t TreeCaches::group_hash(std::uint32_t g) const {
    const Group& group = groups_[g];
    Key k;
    k.has_size = group.has_size;
    k.size = group.size.get();
    k.sync = group_sync(g);
    k.kind = HashKind(group.hash_kind);
    k.bytes = group.hash;
    if (k.kind == kTextHash) k.text = text(held_text(group.hash));
    return key_hash(k);
}

// Gives the slot of the path, or else the slot where it should go: the first erased one met, or
// the empty one that ended the search. Callers must therefore test the slot for both marks. The
// table must have slots, and an empty one among them, or the loop would not end; the 7 in 10 limit
// sees to that.
std::size_t TreeCaches::find_path_slot(std::string_view full_path, std::uint64_t h) const {
    const std::size_t slots = path_slots_.size();
    const std::size_t split = name_start(full_path);
    const std::string_view folder = full_path.substr(0, split);
    const std::string_view name = full_path.substr(split);
    std::optional<std::size_t> first_erased;
    for (std::size_t i = home_slot(h, slots);; i = next_slot(i, slots)) {
        const std::uint32_t at = path_slots_[i];
        if (at == kEmpty) return first_erased.value_or(i);
        if (at == kErased) {
            // The search goes on past an erased slot, since the path may have been placed further
            // along while this slot was in use. Stopping here could add it twice.
            if (!first_erased) first_erased = i;
            continue;
        }
        const PathRow& row = path_rows_[at];
        if (text(row.name) == name && folders_[row.folder] == folder) return i;
    }
}

// Works as find_path_slot() does, with the same two kinds of result and the same need for an empty
// slot, but compares whole keys.
std::size_t TreeCaches::find_group_slot(const Key& key) const {
    const std::size_t slots = group_slots_.size();
    std::optional<std::size_t> first_erased;
    for (std::size_t i = home_slot(key.hash, slots);; i = next_slot(i, slots)) {
        const std::uint32_t at = group_slots_[i];
        if (at == kEmpty) return first_erased.value_or(i);
        if (at == kErased) {
            if (!first_erased) first_erased = i;
            continue;
        }
        if (matches(at, key)) return i;
    }
}

// Builds the slots anew from the live rows, for a table meant to hold `count`. Row numbers stay as
// they are; only slot numbers change, so a slot found before this call is of no use after it.
void TreeCaches::rehash_paths(std::size_t count) {
    std::vector<std::uint32_t> slots(table_size_for(count), kEmpty);
    const std::size_t size = slots.size();
    for (std::uint32_t r = 0; r < path_rows_.size(); ++r) {
        if (!path_rows_[r].live) continue;
        // No texts are compared, because the live rows are already known to be different paths;
        // the first empty slot will do.
        std::size_t i = home_slot(path_hash(path_rows_[r]), size);
        while (slots[i] != kEmpty) i = next_slot(i, size);
        slots[i] = r;
    }
    path_slots_.swap(slots);
    // Erased marks were not carried over, so only live rows count as used now.
    path_slots_used_ = live_paths_;
}

void TreeCaches::rehash_groups(std::size_t count) {
    std::vector<std::uint32_t> slots(table_size_for(count), kEmpty);
    const std::size_t size = slots.size();
    for (std::uint32_t r = 0; r < groups_.size(); ++r) {
        if (!groups_[r].live) continue;
        // The hash is worked out from the row each time, so the hash text and other_syncs_ must be
        // in order for every live row.
        std::size_t i = home_slot(group_hash(r), size);
        while (slots[i] != kEmpty) i = next_slot(i, size);
        slots[i] = r;
    }
    group_slots_.swap(slots);
    group_slots_used_ = live_groups_;
}

// Finds the content of a key or makes it. A new row has no list and no paths yet, so the caller
// must give it one or the other; release_group() runs only when something lets go of a row.
std::uint32_t TreeCaches::take_group(const Key& key) {
    // Before the search, as a rehash moves the slots. The new size goes by live rows, so erased
    // marks are cleared too: with 11 live rows in 16 slots the next one makes 120 > 112, and room
    // for 23 gives 35 slots.
    if (over_full(group_slots_used_ + 1, group_slots_.size())) rehash_groups(2 * live_groups_ + 1);
    const std::size_t slot = find_group_slot(key);
    std::uint32_t at = group_slots_[slot];
    if (at != kEmpty && at != kErased) return at;
    Group g;
    g.live = true;
    g.has_size = key.has_size;
    g.size.set(key.size);
    g.sync = key.sync == 0 ? kSyncOff : key.sync == 1 ? kSyncOn : kSyncOther;
    g.hash_kind = key.kind;
    if (key.kind == kHexHash) {
        g.hash = key.bytes;
    } else if (key.kind == kTextHash) {
        const Text t = add_text(key.text);
        // The place of the text is put into the hash bytes, where held_text() reads it back.
        std::memcpy(g.hash.bytes, &t, sizeof t);
    }
    at = place_row(groups_, free_groups_, g, kErased, "tree cache lists");
    if (g.sync == kSyncOther) other_syncs_[at] = key.sync;
    // An erased slot was still counted as used, so only taking an empty one raises the count.
    if (group_slots_[slot] == kEmpty) ++group_slots_used_;
    group_slots_[slot] = at;
    ++live_groups_;
    return at;
}

// Frees a content once it has neither a list nor a path; otherwise it does nothing. Callers can
// thus call it after letting go of either one without checking the other.
void TreeCaches::release_group(std::uint32_t at) {
    Group& g = groups_[at];
    if (!g.live || g.tail != kNone || g.paths != 0) return;
    const std::size_t slots = group_slots_.size();
    // The slot is looked for by row number from the row's own hash, so this comes before the text,
    // the sync value and the row are cleared.
    std::size_t i = home_slot(group_hash(at), slots);
    while (group_slots_[i] != at) i = next_slot(i, slots);
    // Marked erased, not empty: an empty slot would end the search for other contents that were
    // placed beyond this one.
    group_slots_[i] = kErased;
    drop_hash(g.hash, HashKind(g.hash_kind));
    if (g.sync == kSyncOther) other_syncs_.erase(at);
    g = Group{};
    free_groups_.push_back(at);
    --live_groups_;
}

// The count stops at kManyPaths. From there the true number is unknown, so let_go_group() no
// longer lowers it, and the content stays until settle_image() counts its paths again.
void TreeCaches::hold_group(std::uint32_t at) {
    if (groups_[at].paths != kManyPaths) ++groups_[at].paths;
}

void TreeCaches::let_go_group(std::uint32_t at) {
    Group& g = groups_[at];
    if (g.paths == kManyPaths) return;  // held for good
    --g.paths;
    if (g.paths == 0) release_group(at);
}

// Adds a path or changes the record of one already held. For a known path only the content number
// changes; its row, slot and name stay.
void TreeCaches::put_path(std::string_view full_path, const PathRecord& record) {
    // The record: the content a file was just listed under when it is the
    // same, as when a whole tree is read, or else the content with the
    // sync flag on (made when missing).
    const Key key = key_of(record, 1);
    std::uint32_t g = kNone;
    // The last listed content may have been released since, and its row cleared or reused, so it
    // is tested for being live and for holding this very record.
    if (last_group_ != kNone && groups_[last_group_].live && same_record(last_group_, key)) {
        g = last_group_;
    } else {
        g = take_group(key);
    }
    // Held before the old content is let go. If a path is put again with the same record and is
    // its only holder, the count goes 1, 2, 1; the other way round it would reach 0 and the
    // content would be freed while the path still needs it.
    hold_group(g);
    // Full tables double, so that filling one rehashes each row a few times.
    if (over_full(path_slots_used_ + 1, path_slots_.size())) rehash_paths(2 * live_paths_ + 1);
    const std::uint64_t h = mix(kFnvOffset, full_path);
    const std::size_t slot = find_path_slot(full_path, h);
    std::uint32_t at = path_slots_[slot];
    if (at == kEmpty || at == kErased) {
        const std::size_t split = name_start(full_path);
        PathRow row;
        row.live = true;
        row.folder = folder_id(full_path.substr(0, split)) & (kMaxFolders - 1);
        // Often no new text is stored: when the same name was added just before, for its list,
        // add_text() gives that one back.
        row.name = add_text(full_path.substr(split));
        row.group = g;
        at = place_row(path_rows_, free_paths_, row, kErased, "tree cache rows");
        if (path_slots_[slot] == kEmpty) ++path_slots_used_;
        path_slots_[slot] = at;
        ++live_paths_;
        return;
    }
    const std::uint32_t old = path_rows_[at].group;
    path_rows_[at].group = g;
    let_go_group(old);
}

// Removes a path and lets go of its content; an unknown path changes nothing.
void TreeCaches::erase_path(std::string_view full_path) {
    // With no live path the slots may be an empty vector, as after clear_paths(), and the search
    // must not run on one.
    if (live_paths_ == 0) return;
    const std::size_t slot = find_path_slot(full_path, mix(kFnvOffset, full_path));
    const std::uint32_t at = path_slots_[slot];
    if (at == kEmpty || at == kErased) return;
    PathRow& row = path_rows_[at];
    // Copied out first, because `row` refers to the place cleared two steps on.
    const std::uint32_t g = row.group;
    drop_text(row.name);
    row = PathRow{};
    free_paths_.push_back(at);
    path_slots_[slot] = kErased;
    --live_paths_;
    let_go_group(g);
}

// The sync flag is left out, so two contents that differ only in it give the same record. That is
// why a path may hang on either.
PathRecord TreeCaches::record_of(std::uint32_t g) const {
    const Group& group = groups_[g];
    PathRecord out;
    if (group.has_size) out.sizeInBytes = group.size.get();
    if (group.hash_kind != kNoHash) out.hash = hash_text(group.hash, HashKind(group.hash_kind));
    return out;
}

std::optional<PathRecord> TreeCaches::path(std::string_view full_path) const {
    if (live_paths_ == 0) return std::nullopt;
    const std::uint32_t at = path_slots_[find_path_slot(full_path, mix(kFnvOffset, full_path))];
    if (at == kEmpty || at == kErased) return std::nullopt;
    return record_of(path_rows_[at].group);
}

// Drops all paths but keeps the contents that still have a list. Each live row lets go of its
// content first; without that, contents held by paths alone would stay for good.
void TreeCaches::clear_paths() {
    for (std::uint32_t at = 0; at < path_rows_.size(); ++at) {
        const PathRow& row = path_rows_[at];
        if (!row.live) continue;
        drop_text(row.name);
        let_go_group(row.group);
    }
    path_rows_ = {};
    free_paths_ = {};
    // From here there are no slots at all, so lookups must go by live_paths_ first, and the next
    // put_path() makes the table.
    path_slots_ = {};
    path_slots_used_ = 0;
    live_paths_ = 0;
}

// Frees the place only. It does not unlink the file from its list, and it clears `next`, so a
// caller must have read that before.
void TreeCaches::free_file(std::uint32_t n) {
    drop_text(files_[n].name);
    files_[n] = FileNode{};
    free_files_.push_back(n);
    --live_files_;
}

// Frees all files of a list but not its content row, which paths may still hold; the caller
// follows with release_group().
void TreeCaches::free_chain(std::uint32_t g) {
    if (groups_[g].tail == kNone) return;
    for (std::uint32_t n = first_file(groups_[g]); n != kNone;) {
        // Read before free_file() clears it. The tail stays set until the loop is over, as the
        // group passed to next_file() is what tells where the ring ends.
        const std::uint32_t next = next_file(groups_[g], n);
        free_file(n);
        n = next;
    }
    groups_[g].tail = kNone;
    --live_lists_;
}

// The content of a key, or kNone. It adds nothing, unlike take_group(), and it does not search
// when there are no live contents, since the slots may then be missing.
std::uint32_t TreeCaches::group_of(const SizeHashKey& key) const {
    if (live_groups_ == 0) return kNone;
    const std::uint32_t at = group_slots_[find_group_slot(key_of(key))];
    return at == kEmpty || at == kErased ? kNone : at;
}

// Replaces the ends of several lists in one go, or returns false with nothing changed. With A B C
// D held, B and E changed and the new tail C D E, the files at unchanged places are A, C and D;
// the tail repeats C and D, so A stays, and the list becomes A C D E.
bool TreeCaches::edit_lists(const std::vector<NamePath>& places,
                            const std::vector<ListTail>& lists) {
    // The changed places as (folder, name), by their texts and by this
    // cache's folder numbers (a folder it never held is in none of its
    // lists), sorted for lookups.
    using TextPlace = std::pair<std::string_view, std::string_view>;
    using HeldPlace = std::pair<std::uint32_t, std::string_view>;
    // Both lists hold views into `places`, not into names_, so they stay good while the second
    // pass appends text.
    std::vector<TextPlace> by_text;
    std::vector<HeldPlace> held;
    by_text.reserve(places.size());
    held.reserve(places.size());
    for (const auto& p : places) {
        by_text.emplace_back(p.path, p.objectName);
        if (auto it = folder_ids_.find(p.path); it != folder_ids_.end())
            held.emplace_back(it->second, p.objectName);
    }
    std::sort(by_text.begin(), by_text.end());
    std::sort(held.begin(), held.end());
    // Tells whether a held file is at a changed place, by folder number, so that only the name is
    // compared as text.
    auto changed_node = [&](std::uint32_t n) {
        return std::binary_search(held.begin(), held.end(),
                                  HeldPlace{files_[n].folder, text(files_[n].name)});
    };
    auto changed_file = [&](const NamePath& f) {
        return std::binary_search(by_text.begin(), by_text.end(), TextPlace{f.path, f.objectName});
    };
    // Every list is checked before any changes: how many of its files at
    // unchanged places stay ahead of its new tail.
    std::vector<std::size_t> keep(lists.size());
    std::set<SizeHashKey> seen_keys;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const ListTail& list = lists[i];
        // A key given twice is refused: both entries would be checked against the list as it is
        // now, but the second would be applied to what the first had made of it.
        if (!seen_keys.insert(list.key).second) return false;
        const std::uint32_t g = group_of(list.key);
        std::size_t others = 0;
        if (g != kNone) {
            for (std::uint32_t n = first_file(groups_[g]); n != kNone; n = next_file(groups_[g], n))
                others += changed_node(n) ? 0 : 1;
        }
        std::vector<const NamePath*> again;  // the tail's files at unchanged places
        for (const auto& f : list.files) {
            if (!changed_file(f)) again.push_back(&f);
        }
        // The tail repeats more unchanged files than the list has, so it cannot be the end of this
        // list.
        if (again.size() > others) return false;
        keep[i] = others - again.size();
        // Past this point `again` has a file, so `others` is at least 1 and `g` is a real content.
        if (again.empty()) continue;
        std::size_t at = 0;
        for (std::uint32_t n = first_file(groups_[g]); n != kNone; n = next_file(groups_[g], n)) {
            // `at` counts the unchanged files only, as a changed one skips the increment. In the
            // example keep is 1: A brings `at` to 1 and is passed over, B is not counted, C brings
            // it to 2 and is compared with again[0], and D with again[1].
            if (changed_node(n) || at++ < keep[i]) continue;
            const NamePath& f = *again[at - 1 - keep[i]];
            if (text(files_[n].name) != f.objectName || folders_[files_[n].folder] != f.path)
                return false;
        }
    }
    // The second pass makes the changes. It looks each content up anew, since the lists done
    // before may have added, freed or rehashed contents.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const ListTail& list = lists[i];
        if (const std::uint32_t g = group_of(list.key); g != kNone) {
            std::uint32_t n = first_file(groups_[g]);
            std::uint32_t head = kNone;
            std::uint32_t last = kNone;
            std::size_t kept = 0;
            while (n != kNone) {
                // Read before the file is freed or linked anew.
                const std::uint32_t next = next_file(groups_[g], n);
                // The first keep[i] unchanged files stay, in their order. All others go, also
                // those the tail repeats, for they are appended again below.
                if (kept < keep[i] && !changed_node(n)) {
                    ++kept;
                    if (last == kNone) {
                        head = n;
                    } else {
                        files_[last].next = n;
                    }
                    last = n;
                } else {
                    free_file(n);
                }
                n = next;
            }
            // Closes the ring over the files that stayed; the last one may still point at a file
            // just freed.
            if (last != kNone) files_[last].next = head;
            if (last == kNone && groups_[g].tail != kNone) --live_lists_;
            groups_[g].tail = last;
            // May free the content even when files follow; append_file() then makes it again from
            // the key.
            if (last == kNone) release_group(g);
        }
        for (const auto& f : list.files) append_file(list.key, f.objectName, f.path);
    }
    return true;
}

// Takes the first file of this name and folder out of a list; false when the content, the folder
// or the file is not there.
bool TreeCaches::drop_file(const SizeHashKey& key, std::string_view name, std::string_view folder) {
    const std::uint32_t g = group_of(key);
    if (g == kNone || groups_[g].tail == kNone) return false;
    const auto id = folder_ids_.find(folder);
    if (id == folder_ids_.end()) return false;
    Group& group = groups_[g];
    // The list is a ring whose tail points at its head.
    std::uint32_t before = group.tail;
    for (std::uint32_t n = first_file(group); n != kNone; n = next_file(group, n)) {
        if (files_[n].folder == id->second && text(files_[n].name) == name) {
            if (n == before) {
                // Its only file.
                group.tail = kNone;
                --live_lists_;
            } else {
                // With A B C and C dropped, B points on to A, and B is the new tail.
                files_[before].next = files_[n].next;
                if (n == group.tail) group.tail = before;
            }
            free_file(n);
            if (group.tail == kNone) release_group(g);
            return true;
        }
        before = n;
    }
    return false;
}

// Adds a file at the end of a list, making the content when missing. A repeated file is not looked
// for and would be listed twice.
void TreeCaches::append_file(const SizeHashKey& key, std::string_view name,
                             std::string_view folder) {
    const std::uint32_t at = take_group(key_of(key));
    // Noted for put_path(): when the same file's path is put next, it can join this content
    // without a search.
    last_group_ = at;
    FileNode node;
    node.folder = folder_id(folder);
    node.name = add_text(name);
    const std::uint32_t n = place_row(files_, free_files_, node, kNone, "tree cache files");
    ++live_files_;
    Group& g = groups_[at];
    if (g.tail == kNone) {
        // A list of one is a ring of one: the file is head and tail and points at itself.
        files_[n].next = n;
        ++live_lists_;
    } else {
        // The new file takes over the old tail's link to the head before the old tail is pointed
        // at it; the other order would lose the head.
        files_[n].next = files_[g.tail].next;
        files_[g.tail].next = n;
    }
    g.tail = n;
}

void TreeCaches::erase_list(const SizeHashKey& key) {
    const std::uint32_t at = group_of(key);
    if (at == kNone) return;
    // The files go first, as release_group() leaves a content that still has a tail alone.
    free_chain(at);
    release_group(at);
}

// An empty `files` leaves the key without a list, the same as erase_list().
void TreeCaches::set_list(const SizeHashKey& key, const std::vector<NamePath>& files) {
    erase_list(key);
    for (const auto& f : files) append_file(key, f.objectName, f.path);
}

// At most `limit` files from the head on, as copies; an unknown key and a limit of 0 both give an
// empty result.
std::vector<NamePath> TreeCaches::list(const SizeHashKey& key, std::size_t limit) const {
    const std::uint32_t at = group_of(key);
    if (at == kNone) return {};
    std::vector<NamePath> out;
    const Group& g = groups_[at];
    for (std::uint32_t n = first_file(g); n != kNone && out.size() < limit; n = next_file(g, n))
        out.push_back(NamePath{std::string(text(files_[n].name)), folders_[files_[n].folder]});
    return out;
}

PathMap TreeCaches::paths() const {
    PathMap out;
    out.reserve(live_paths_);
    for (const auto& row : path_rows_) {
        if (!row.live) continue;
        // The folder text ends in its separator, so plain joining gives the full path.
        out.emplace(folders_[row.folder] + std::string(text(row.name)), record_of(row.group));
    }
    return out;
}

SizeHashMap TreeCaches::lists() const {
    SizeHashMap out;
    for (std::uint32_t at = 0; at < groups_.size(); ++at) {
        const Group& g = groups_[at];
        // A content held by paths alone has no list and must not show up as an empty one.
        if (!g.live || g.tail == kNone) continue;
        auto& files = out[SizeHashKey{g.size.get(), hash_text(g.hash, HashKind(g.hash_kind)),
                                      group_sync(at)}];
        for (std::uint32_t n = first_file(g); n != kNone; n = next_file(g, n))
            files.push_back(
                NamePath{std::string(text(files_[n].name)), folders_[files_[n].folder]});
    }
    return out;
}

// Dead text is only counted as it arises, and comes out here by a rebuild. Row, folder and text
// numbers may all change, so none may be kept across this call.
void TreeCaches::drop_garbage() {
    // Both limits must be passed: with 10000 bytes of text, 4500 dead ones are over 4096 but under
    // half and stay, while 6000 bring a rebuild.
    if (dead_bytes_ > 4096 && dead_bytes_ * 2 > names_.size()) {
        // Build the content again into a fresh set of tables: the lists
        // first, so that the paths find their contents.
        TreeCaches fresh;
        for (std::uint32_t at = 0; at < groups_.size(); ++at) {
            const Group& g = groups_[at];
            if (!g.live || g.tail == kNone) continue;
            const SizeHashKey key{g.size.get(), hash_text(g.hash, HashKind(g.hash_kind)),
                                  group_sync(at)};
            for (std::uint32_t n = first_file(g); n != kNone; n = next_file(g, n))
                fresh.append_file(key, text(files_[n].name), folders_[files_[n].folder]);
        }
        for (const auto& row : path_rows_) {
            if (!row.live) continue;
            // The path keeps its record but may end up under another content, one with the same
            // record and a different sync flag.
            fresh.put_path(folders_[row.folder] + std::string(text(row.name)),
                           record_of(row.group));
        }
        *this = std::move(fresh);
    }
}

namespace {

// The room a refilled table keeps for rows still to come.  A table cut to
// its exact size would move whole (at a million files, tens of megabytes
// copied and faulted in, for a moment twice over) at the first file added
// after the refill; with room, the next runs' few files fit in place.
std::size_t room_for(std::size_t size) { return size / 16 + 64; }

// Moves the rows into storage asked for at the wanted size, and leaves the old storage to be freed
// with `fitted`. 1000 rows get room for 1000 + 62 + 64 = 1126. Rows keep their order, so row
// numbers hold.
template <class Table>
void fit_with_room(Table& table) {
    const std::size_t want = table.size() + room_for(table.size());
    if (table.capacity() == want) return;
    Table fitted;
    fitted.reserve(want);
    fitted.insert(fitted.end(), std::make_move_iterator(table.begin()),
                  std::make_move_iterator(table.end()));
    table.swap(fitted);
}

}  // namespace

// Trims the tables once they have been filled.
void TreeCaches::shrink() {
    // First, since a rebuild changes the sizes that all the steps below go by.
    drop_garbage();
    fit_with_room(names_);
    fit_with_room(path_rows_);
    fit_with_room(groups_);
    fit_with_room(files_);
    free_paths_.shrink_to_fit();
    free_groups_.shrink_to_fit();
    free_files_.shrink_to_fit();
    // The hash slots likewise: sized again for the rows and their room
    // unless they are within an eighth of that.
    const auto fit = [](std::size_t slots, std::size_t used, std::size_t want) {
        // With 1000 live paths the wanted count is 1126, the size for it 1611, and up to 1809
        // slots are left as they are. Fewer are kept too, if the used slots and the room still
        // fit. Tables without slots fail the first test, so after shrink() both have some.
        return !over_full(used, slots) && slots <= table_size_for(want) / 8 * 9;
    };
    if (const std::size_t want = live_paths_ + room_for(live_paths_);
        !fit(path_slots_.size(), path_slots_used_ + room_for(live_paths_), want))
        rehash_paths(want);
    if (const std::size_t want = live_groups_ + room_for(live_groups_);
        !fit(group_slots_.size(), group_slots_used_ + room_for(live_groups_), want))
        rehash_groups(want);
}
// ---- the image kept over a restart ----

namespace {

// The first bytes of each image; read_image() turns away anything that starts otherwise.
constexpr char kImageMagic[8] = {'O', 'C', 'T', 'R', 'E', 'E', '\x01', '\n'};
// Must change whenever the order or meaning of the parts does, because the row sizes checked
// beside it would not show that.
constexpr std::uint32_t kImageVersion = 1;

// A checksum telling a damaged or cut image from a whole one, fast enough
// for a hundred megabytes at a start: four lanes of 64-bit words, each step
// a bijection of the lane, so any one changed word changes the sum.
class ImageSum {
public:
    // The sum depends on the bytes alone, not on how they are cut into calls: after 20 bytes and
    // 20 more, the first 12 of the second call complete a block of 32 and 8 stay pending.
    void add(const void* data, std::size_t n) {
        if (n == 0) return;  // an empty table's rows may be at no address
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        if (pending_size_ > 0) {
            const std::size_t fill = std::min(n, sizeof pending_ - pending_size_);
            std::memcpy(pending_ + pending_size_, p, fill);
            pending_size_ += fill;
            p += fill;
            n -= fill;
            if (pending_size_ < sizeof pending_) return;
            block(pending_);
            pending_size_ = 0;
        }
        for (; n >= sizeof pending_; p += sizeof pending_, n -= sizeof pending_) block(p);
        std::memcpy(pending_, p, n);
        pending_size_ = n;
    }
    // Brings in the total length and the bytes still pending, without changing any state.
    std::uint64_t value() const {
        std::uint64_t h = total_ ^ 0x632be59bd9b4e019ull;
        for (const std::uint64_t l : lane_) h = std::rotl(h ^ l, 27) * kM + 0x52dce729;
        for (std::size_t i = 0; i < pending_size_; ++i) h = (h ^ pending_[i]) * kFnvPrime;
        return h ^ (h >> 32);
    }

private:
    static constexpr std::uint64_t kM = 0x9e3779b97f4a7c15ull;
    void block(const unsigned char* p) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            // The multiplier is odd, so the product can be undone modulo 2^64, as can the xor and
            // the rotation; two different words cannot lead one lane to the same value.
            lane_[k] = std::rotl(lane_[k] ^ w, 31) * kM;
        }
    }
    std::uint64_t lane_[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                              0x082efa98ec4e6c89ull};
    unsigned char pending_[32] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

// Writes the tables as raw rows, so an image suits only a program with the same row layout and
// byte order. Slots, live counts, folder hashes and folder numbers are left out; settle_image()
// makes them again from the rows. The order of the parts is the format and must match read_image()
// step for step.
void TreeCaches::write_image(std::string_view mark,
                             const std::function<void(std::string_view)>& write) const {
    ImageSum sum;
    auto put = [&](const void* data, std::size_t n) {
        if (n == 0) return;
        sum.add(data, n);
        write(std::string_view(static_cast<const char*>(data), n));
    };
    auto put_u64 = [&](std::uint64_t v) { put(&v, sizeof v); };
    auto put_table = [&](const auto& table) {
        // The row count comes first, so the reader can size the table before it takes the rows.
        put_u64(table.size());
        put(table.data(), table.size() * sizeof(table[0]));
    };
    put(kImageMagic, sizeof kImageMagic);
    // The row sizes stand beside the version, so a build with rows of another size refuses the
    // image rather than misreading it.
    const std::uint32_t layout[4] = {kImageVersion, sizeof(PathRow), sizeof(Group),
                                     sizeof(FileNode)};
    put(layout, sizeof layout);
    put_u64(mark.size());
    put(mark.data(), mark.size());
    put_u64(dead_bytes_);
    put(&last_text_, sizeof last_text_);
    put(&last_group_, sizeof last_group_);
    put_table(names_);
    // Folders are separate strings and cannot go out as raw rows: their lengths make one table and
    // their joined text another.
    std::vector<std::uint32_t> folder_sizes;
    std::string folder_texts;
    folder_sizes.reserve(folders_.size());
    for (const auto& f : folders_) {
        folder_sizes.push_back(static_cast<std::uint32_t>(f.size()));
        folder_texts += f;
    }
    put_table(folder_sizes);
    put_table(folder_texts);
    put_table(path_rows_);
    put_table(free_paths_);
    put_table(groups_);
    put_table(free_groups_);
    std::vector<std::uint32_t> sync_groups;
    std::vector<std::int64_t> sync_values;
    for (const auto& [g, v] : other_syncs_) {
        sync_groups.push_back(g);
        sync_values.push_back(v);
    }
    put_table(sync_groups);
    put_table(sync_values);
    put_table(files_);
    put_table(free_files_);
    const std::uint64_t total = sum.value();
    // Written past put(), because the sum cannot cover itself.
    write(std::string_view(reinterpret_cast<const char*>(&total), sizeof total));
}

// Fills the tables from an image of `size` bytes with the same `mark`. On any mismatch the cache
// is left empty and the result is false, so the caller has to fill it some other way.
bool TreeCaches::read_image(std::string_view mark,
                            const std::function<bool(void*, std::size_t)>& read,
                            std::uint64_t size) {
    *this = TreeCaches();
    ImageSum sum;
    std::uint64_t left = size;
    auto take = [&](void* data, std::size_t n) {
        if (n == 0) return true;
        // The bytes left are checked before each read, so a wrong length cannot take it past the
        // end of the image.
        if (n > left || !read(data, n)) return false;
        left -= n;
        sum.add(data, n);
        return true;
    };
    auto take_u64 = [&](std::uint64_t& v) { return take(&v, sizeof v); };
    // A table's rows, with the room a refill leaves after them for the
    // main tables; never more rows than the bytes left can hold.
    auto take_table = [&](auto& table, bool with_room) {
        std::uint64_t n = 0;
        // Divides rather than multiplies, as a huge count times the row size could wrap round to a
        // small number.
        if (!take_u64(n) || n > left / sizeof(table[0])) return false;
        const auto count = static_cast<std::size_t>(n);
        if (with_room) table.reserve(count + room_for(count));
        table.resize(count);
        return take(table.data(), count * sizeof(table[0]));
    };
    char magic[sizeof kImageMagic];
    std::uint32_t layout[4];
    const std::uint32_t want[4] = {kImageVersion, sizeof(PathRow), sizeof(Group), sizeof(FileNode)};
    std::uint64_t mark_size = 0;
    bool whole = take(magic, sizeof magic) && std::memcmp(magic, kImageMagic, sizeof magic) == 0 &&
                 take(layout, sizeof layout) && std::memcmp(layout, want, sizeof want) == 0 &&
                 take_u64(mark_size) && mark_size == mark.size();
    // Sized by the caller's mark, which the length in the image has already been found to equal.
    std::string held_mark(whole ? mark.size() : 0, '\0');
    whole = whole && take(held_mark.data(), held_mark.size()) && held_mark == mark;
    std::uint64_t dead = 0;
    std::vector<std::uint32_t> folder_sizes;
    std::string folder_texts;
    std::vector<std::uint32_t> sync_groups;
    std::vector<std::int64_t> sync_values;
    whole = whole && take_u64(dead) && take(&last_text_, sizeof last_text_) &&
            take(&last_group_, sizeof last_group_) && take_table(names_, true) &&
            take_table(folder_sizes, false) && take_table(folder_texts, false) &&
            take_table(path_rows_, true) && take_table(free_paths_, false) &&
            take_table(groups_, true) && take_table(free_groups_, false) &&
            take_table(sync_groups, false) && take_table(sync_values, false) &&
            take_table(files_, true) && take_table(free_files_, false);
    // Taken before the stored sum is read, over the same bytes the writer had summed.
    const std::uint64_t counted = sum.value();
    std::uint64_t held_sum = 0;
    // Exactly the sum may be left; bytes after it make the image invalid.
    whole = whole && left == sizeof held_sum && read(&held_sum, sizeof held_sum) &&
            held_sum == counted && sync_groups.size() == sync_values.size() &&
            folder_sizes.size() < kMaxFolders;
    if (whole) {
        std::size_t at = 0;
        for (const std::uint32_t n : folder_sizes) {
            // `at` is at most the text's size, so the subtraction cannot wrap, while `at + n`
            // would have to be trusted not to.
            if (n > folder_texts.size() - at) {
                whole = false;
                break;
            }
            folders_.emplace_back(folder_texts, at, n);
            at += n;
        }
        // The lengths must use up the joined text; a rest would mean that the two tables do not
        // belong together.
        whole = whole && at == folder_texts.size();
    }
    if (whole) {
        dead_bytes_ = static_cast<std::size_t>(dead);
        for (std::size_t i = 0; i < sync_groups.size(); ++i)
            whole = whole && other_syncs_.emplace(sync_groups[i], sync_values[i]).second;
    }
    if (!whole || !settle_image()) {
        *this = TreeCaches();
        return false;
    }
    return true;
}

// Reads from memory: `at` moves on by each part taken and does not pass the end, so the
// subtraction stays at 0 or above.
bool TreeCaches::read_image(std::string_view mark, std::string_view bytes) {
    std::size_t at = 0;
    return read_image(
        mark,
        [&](void* data, std::size_t n) {
            if (n > bytes.size() - at) return false;
            std::memcpy(data, bytes.data() + at, n);
            at += n;
            return true;
        },
        bytes.size());
}

// Puts the sum of all bytes before the last 8 into those 8, so that read_image() finds the two in
// agreement. Fewer than 8 bytes are left as they are.
void TreeCaches::seal_image(std::string& bytes) {
    if (bytes.size() < sizeof(std::uint64_t)) return;
    ImageSum sum;
    sum.add(bytes.data(), bytes.size() - sizeof(std::uint64_t));
    const std::uint64_t total = sum.value();
    std::memcpy(bytes.data() + bytes.size() - sizeof total, &total, sizeof total);
}

// Checks what the sum cannot, that the rows fit together, and then makes the parts an image leaves
// out. On false the tables may be half done, and read_image() clears them.
bool TreeCaches::settle_image() {
    const auto text_within = [&](Text t) {
        // Added in 64 bits: an offset near the 32-bit limit plus a length could otherwise wrap and
        // seem to be within the text.
        return static_cast<std::uint64_t>(t.offset) + t.length <= names_.size();
    };
    if (!text_within(last_text_) || (last_group_ != kNone && last_group_ >= groups_.size()) ||
        groups_.size() >= kErased || path_rows_.size() >= kErased || files_.size() >= kErased)
        return false;
    // Each row number in a free list once, and only of a row not in use.
    const auto free_list_holds = [](const std::vector<std::uint32_t>& list, std::size_t rows,
                                    const auto& in_use) {
        std::vector<bool> listed(rows);
        for (const std::uint32_t at : list) {
            if (at >= rows || listed[at] || in_use(at)) return false;
            listed[at] = true;
        }
        return true;
    };

    // The contents and their lists: each list a ring through files of its
    // own, back to its last file.
    std::vector<bool> in_list(files_.size());
    live_files_ = 0;
    live_lists_ = 0;
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
        const Group& group = groups_[g];
        if (!group.live) continue;
        // Checked before the kind and flag are used to choose how the rest of the row is read.
        if (group.hash_kind > kTextHash || group.sync > kSyncOther) return false;
        if (group.hash_kind == kTextHash && !text_within(held_text(group.hash))) return false;
        if (group.sync == kSyncOther && !other_syncs_.count(g)) return false;
        if (group.tail == kNone) continue;
        if (group.tail >= files_.size()) return false;
        ++live_lists_;
        for (std::uint32_t n = files_[group.tail].next;; n = files_[n].next) {
            // This also ends the loop: each file can be passed once, so a ring that does not come
            // back to its tail is refused at its first repeat. A file shared by two lists is found
            // the same way.
            if (n >= files_.size() || in_list[n]) return false;
            in_list[n] = true;
            ++live_files_;
            const FileNode& file = files_[n];
            if (file.folder >= folders_.size() || !text_within(file.name)) return false;
            if (n == group.tail) break;
        }
    }
    // The check the other way round: a value without a live content that needs it would be taken
    // over by whichever content next got that row.
    for (const auto& [g, value] : other_syncs_) {
        if (g >= groups_.size() || !groups_[g].live || groups_[g].sync != kSyncOther) return false;
    }
    if (!free_list_holds(free_files_, files_.size(),
                         [&](std::uint32_t n) { return static_cast<bool>(in_list[n]); }))
        return false;

    // The paths, and how many of them each content holds the record of.
    std::vector<std::uint32_t> held(groups_.size());
    live_paths_ = 0;
    for (const PathRow& row : path_rows_) {
        if (!row.live) continue;
        if (row.folder >= folders_.size() || !text_within(row.name) ||
            row.group >= groups_.size() || !groups_[row.group].live)
            return false;
        ++held[row.group];
        ++live_paths_;
    }
    if (!free_list_holds(free_paths_, path_rows_.size(),
                         [&](std::uint32_t r) { return path_rows_[r].live != 0; }) ||
        !free_list_holds(free_groups_, groups_.size(),
                         [&](std::uint32_t g) { return groups_[g].live != 0; }))
        return false;
    live_groups_ = 0;
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
        Group& group = groups_[g];
        if (!group.live) continue;
        group.paths = std::min(held[g], kManyPaths);
        if (group.paths == 0 && group.tail == kNone) {
            // Nothing holds it any more (a count that had stopped at its
            // limit kept it): it goes.
            drop_hash(group.hash, HashKind(group.hash_kind));
            if (group.sync == kSyncOther) other_syncs_.erase(g);
            group = Group{};
            // The free list was checked above and this row was live then, so it cannot be in it
            // twice.
            free_groups_.push_back(g);
            if (last_group_ == g) last_group_ = kNone;
            continue;
        }
        ++live_groups_;
    }

    folder_hashes_.reserve(folders_.size());
    for (const auto& folder : folders_) {
        folder_hashes_.push_back(mix(kFnvOffset, folder));
        // A repeated text is not added, which leaves the map smaller than folders_.
        folder_ids_.emplace(folder, static_cast<std::uint32_t>(folder_hashes_.size() - 1));
    }
    // Two folders of one text: the second could never be found again.
    if (folder_ids_.size() != folders_.size()) return false;
    // Left without slots on purpose: shrink() finds them too few and builds both tables from the
    // live rows, which is why the live counts must be right by now.
    path_slots_ = {};
    path_slots_used_ = 0;
    group_slots_ = {};
    group_slots_used_ = 0;
    shrink();
    return true;
}

}  // namespace orvacloud::local_store
