#include "local_store/state.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/logger.h"
#include "local_store/tree_detail.h"
#include "platform/atomic_file.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::local_store {

void PendingObjects::append(const Json& object) {
    std::lock_guard lock(mutex_);
    fresh_.push_back({next_seq_++, object});
}

void PendingObjects::append_all(const std::vector<Json>& objects) {
    std::lock_guard lock(mutex_);
    for (const auto& o : objects) fresh_.push_back({next_seq_++, o});
}

void PendingObjects::append_all(std::vector<Json>&& objects) {
    std::lock_guard lock(mutex_);
    for (auto& o : objects) fresh_.push_back({next_seq_++, std::move(o)});
}

void PendingObjects::append_waiting(std::vector<Json>&& objects) {
    std::lock_guard lock(mutex_);
    for (auto& o : objects) {
        std::vector<Entry>& list = waiting_[parent_key_of(o)];
        list.push_back({next_seq_++, std::move(o)});
        ++waiting_count_;
    }
}

namespace {

std::vector<Json> in_arrival_order(std::vector<PendingObjects::Entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.seq < b.seq; });
    std::vector<Json> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.object));
    return out;
}

}  // namespace

std::vector<Json> PendingObjects::take_all() {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(fresh_);
        for (auto& [key, list] : waiting_)
            for (auto& e : list) all.push_back(std::move(e));
        waiting_.clear();
        waiting_count_ = 0;
    }
    return in_arrival_order(std::move(all));
}

void PendingObjects::replace(std::vector<Json> objects) {
    std::lock_guard lock(mutex_);
    fresh_.clear();
    waiting_.clear();
    waiting_count_ = 0;
    for (auto& o : objects) fresh_.push_back({next_seq_++, std::move(o)});
}

std::vector<Json> PendingObjects::snapshot() const {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all = fresh_;
        for (const auto& [key, list] : waiting_) all.insert(all.end(), list.begin(), list.end());
    }
    return in_arrival_order(std::move(all));
}

std::size_t PendingObjects::size() const {
    std::lock_guard lock(mutex_);
    return fresh_.size() + waiting_count_;
}

bool PendingObjects::empty() const { return size() == 0; }

void PendingObjects::clear() {
    std::lock_guard lock(mutex_);
    fresh_.clear();
    waiting_.clear();
    waiting_count_ = 0;
}

std::vector<PendingObjects::Entry> PendingObjects::take_fresh() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    out.swap(fresh_);
    return out;
}

void PendingObjects::park(std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries) {
        waiting_[parent_key_of(e.object)].push_back(std::move(e));
        ++waiting_count_;
    }
}

void PendingObjects::restore(std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries) fresh_.push_back(std::move(e));
    std::sort(fresh_.begin(), fresh_.end(),
              [](const auto& a, const auto& b) { return a.seq < b.seq; });
}

std::vector<PendingObjects::Entry> PendingObjects::take_children(const std::string& parent_key) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(parent_key);
    if (it == waiting_.end()) return {};
    std::vector<Entry> out = std::move(it->second);
    waiting_.erase(it);
    waiting_count_ -= out.size();
    return out;
}

std::vector<std::string> PendingObjects::parent_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(waiting_.size());
    for (const auto& [key, list] : waiting_) keys.push_back(key);
    return keys;
}

std::string PendingObjects::parent_key_of(const Json& object) {
    if (!object.is_object()) return {};
    auto it = object.find("parentObjectKey");
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

void PathSet::insert(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void PathSet::insert_all(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    paths_.insert(paths.begin(), paths.end());
}

bool PathSet::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path) > 0;
}

std::set<std::string> PathSet::snapshot() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void PathSet::replace(std::set<std::string> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
}

void PathSet::clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
}

std::size_t PathSet::size() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
}

// ---- TreeCaches ----

namespace {

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Where the name of a full path starts: after its last separator.
std::size_t name_start(std::string_view full_path) {
    std::size_t i = full_path.size();
    while (i > 0 && !is_path_separator(full_path[i - 1])) --i;
    return i;
}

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
    return std::max<std::size_t>(16, (count * 10 + 10) / 7 + 1);
}

bool over_full(std::size_t used, std::size_t slots) { return used * 10 > slots * 7; }

// The slot a search for `h` starts at in a table of `slots` slots: the
// hash spread over all its bits, scaled to the table.
std::size_t home_slot(std::uint64_t h, std::size_t slots) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::size_t>((static_cast<Wide>(h) * slots) >> 64);
}

std::size_t next_slot(std::size_t i, std::size_t slots) { return i + 1 == slots ? 0 : i + 1; }

// Decodes a 32-digit lowercase hex hash into its 16 bytes; false, and
// `out` untouched, for any other text.
bool decode_hex(std::string_view hash, std::uint8_t* out) {
    if (!is_hex_hash(hash)) return false;
    for (std::size_t i = 0; i < 16; ++i)
        out[i] =
            static_cast<std::uint8_t>(hex_digit(hash[2 * i]) * 16 + hex_digit(hash[2 * i + 1]));
    return true;
}

}  // namespace

std::uint64_t TreeCaches::mix(std::uint64_t h, std::string_view s) {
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
    if (names_.size() + s.size() > 0xffffffffu) throw std::length_error("tree cache text");
    Text t{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(s.size())};
    names_.append(s);
    last_text_ = t;
    return t;
}

std::uint32_t TreeCaches::folder_id(std::string_view folder) {
    if (auto it = folder_ids_.find(folder); it != folder_ids_.end()) return it->second;
    if (folders_.size() >= kMaxFolders) throw std::length_error("tree cache folders");
    const auto id = static_cast<std::uint32_t>(folders_.size());
    folder_hashes_.push_back(mix(kFnvOffset, folder));
    folders_.emplace_back(folder);
    folder_ids_.emplace(folders_.back(), id);
    return id;
}

std::string TreeCaches::hash_text(const Hash& h, HashKind kind) const {
    if (kind == kHexHash) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out(32, '0');
        for (std::size_t i = 0; i < 16; ++i) {
            out[2 * i] = kDigits[h.bytes[i] >> 4];
            out[2 * i + 1] = kDigits[h.bytes[i] & 15];
        }
        return out;
    }
    if (kind == kTextHash) return std::string(text(held_text(h)));
    return {};
}

TreeCaches::Text TreeCaches::held_text(const Hash& h) {
    Text t;
    std::memcpy(&t, h.bytes, sizeof t);
    return t;
}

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
    k.hash = key_hash(k);
    return k;
}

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

bool TreeCaches::same_record(std::uint32_t g, const Key& key) const {
    const Group& group = groups_[g];
    if (group.hash_kind != key.kind || group.has_size != key.has_size ||
        group.size.get() != key.size)
        return false;
    if (key.kind == kHexHash)
        return std::memcmp(group.hash.bytes, key.bytes.bytes, sizeof key.bytes.bytes) == 0;
    if (key.kind == kTextHash) return text(held_text(group.hash)) == key.text;
    return true;
}

bool TreeCaches::matches(std::uint32_t g, const Key& key) const {
    return same_record(g, key) && group_sync(g) == key.sync;
}

std::uint64_t TreeCaches::path_hash(const PathRow& row) const {
    return mix(folder_hashes_[row.folder], text(row.name));
}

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
    h ^= static_cast<std::uint64_t>(key.size) * 0x9e3779b97f4a7c15ull + (key.has_size ? 0 : 1);
    h *= kFnvPrime;
    h ^= static_cast<std::uint64_t>(key.sync) + 0x632be59bd9b4e019ull;
    h *= kFnvPrime;
    return h;
}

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
            if (!first_erased) first_erased = i;
            continue;
        }
        const PathRow& row = path_rows_[at];
        if (text(row.name) == name && folders_[row.folder] == folder) return i;
    }
}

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

void TreeCaches::rehash_paths(std::size_t count) {
    std::vector<std::uint32_t> slots(table_size_for(count), kEmpty);
    const std::size_t size = slots.size();
    for (std::uint32_t r = 0; r < path_rows_.size(); ++r) {
        if (!path_rows_[r].live) continue;
        std::size_t i = home_slot(path_hash(path_rows_[r]), size);
        while (slots[i] != kEmpty) i = next_slot(i, size);
        slots[i] = r;
    }
    path_slots_.swap(slots);
    path_slots_used_ = live_paths_;
}

void TreeCaches::rehash_groups(std::size_t count) {
    std::vector<std::uint32_t> slots(table_size_for(count), kEmpty);
    const std::size_t size = slots.size();
    for (std::uint32_t r = 0; r < groups_.size(); ++r) {
        if (!groups_[r].live) continue;
        std::size_t i = home_slot(group_hash(r), size);
        while (slots[i] != kEmpty) i = next_slot(i, size);
        slots[i] = r;
    }
    group_slots_.swap(slots);
    group_slots_used_ = live_groups_;
}

std::uint32_t TreeCaches::take_group(const Key& key) {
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
        std::memcpy(g.hash.bytes, &t, sizeof t);
    }
    if (free_groups_.empty()) {
        if (groups_.size() >= kErased) throw std::length_error("tree cache lists");
        at = static_cast<std::uint32_t>(groups_.size());
        groups_.push_back(g);
    } else {
        at = free_groups_.back();
        free_groups_.pop_back();
        groups_[at] = g;
    }
    if (g.sync == kSyncOther) other_syncs_[at] = key.sync;
    if (group_slots_[slot] == kEmpty) ++group_slots_used_;
    group_slots_[slot] = at;
    ++live_groups_;
    return at;
}

void TreeCaches::release_group(std::uint32_t at) {
    Group& g = groups_[at];
    if (!g.live || g.tail != kNone || g.paths != 0) return;
    const std::size_t slots = group_slots_.size();
    std::size_t i = home_slot(group_hash(at), slots);
    while (group_slots_[i] != at) i = next_slot(i, slots);
    group_slots_[i] = kErased;
    drop_hash(g.hash, HashKind(g.hash_kind));
    if (g.sync == kSyncOther) other_syncs_.erase(at);
    g = Group{};
    free_groups_.push_back(at);
    --live_groups_;
}

void TreeCaches::hold_group(std::uint32_t at) {
    if (groups_[at].paths != kManyPaths) ++groups_[at].paths;
}

void TreeCaches::let_go_group(std::uint32_t at) {
    Group& g = groups_[at];
    if (g.paths == kManyPaths) return;  // held for good
    --g.paths;
    if (g.paths == 0) release_group(at);
}

void TreeCaches::put_path(std::string_view full_path, const PathRecord& record) {
    // The record: the content a file was just listed under when it is the
    // same, as when a whole tree is read, or else the content with the
    // sync flag on (made when missing).
    const Key key = key_of(record, 1);
    std::uint32_t g = kNone;
    if (last_group_ != kNone && groups_[last_group_].live && same_record(last_group_, key)) {
        g = last_group_;
    } else {
        g = take_group(key);
    }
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
        row.name = add_text(full_path.substr(split));
        row.group = g;
        if (free_paths_.empty()) {
            if (path_rows_.size() >= kErased) throw std::length_error("tree cache rows");
            at = static_cast<std::uint32_t>(path_rows_.size());
            path_rows_.push_back(row);
        } else {
            at = free_paths_.back();
            free_paths_.pop_back();
            path_rows_[at] = row;
        }
        if (path_slots_[slot] == kEmpty) ++path_slots_used_;
        path_slots_[slot] = at;
        ++live_paths_;
        return;
    }
    const std::uint32_t old = path_rows_[at].group;
    path_rows_[at].group = g;
    let_go_group(old);
}

void TreeCaches::erase_path(std::string_view full_path) {
    if (live_paths_ == 0) return;
    const std::size_t slot = find_path_slot(full_path, mix(kFnvOffset, full_path));
    const std::uint32_t at = path_slots_[slot];
    if (at == kEmpty || at == kErased) return;
    PathRow& row = path_rows_[at];
    const std::uint32_t g = row.group;
    drop_text(row.name);
    row = PathRow{};
    free_paths_.push_back(at);
    path_slots_[slot] = kErased;
    --live_paths_;
    let_go_group(g);
}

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

void TreeCaches::clear_paths() {
    for (std::uint32_t at = 0; at < path_rows_.size(); ++at) {
        const PathRow& row = path_rows_[at];
        if (!row.live) continue;
        drop_text(row.name);
        let_go_group(row.group);
    }
    path_rows_ = {};
    free_paths_ = {};
    path_slots_ = {};
    path_slots_used_ = 0;
    live_paths_ = 0;
}

void TreeCaches::free_file(std::uint32_t n) {
    drop_text(files_[n].name);
    files_[n] = FileNode{};
    free_files_.push_back(n);
    --live_files_;
}

void TreeCaches::free_chain(std::uint32_t g) {
    if (groups_[g].tail == kNone) return;
    for (std::uint32_t n = first_file(groups_[g]); n != kNone;) {
        const std::uint32_t next = next_file(groups_[g], n);
        free_file(n);
        n = next;
    }
    groups_[g].tail = kNone;
    --live_lists_;
}

std::uint32_t TreeCaches::group_of(const SizeHashKey& key) const {
    if (live_groups_ == 0) return kNone;
    const std::uint32_t at = group_slots_[find_group_slot(key_of(key))];
    return at == kEmpty || at == kErased ? kNone : at;
}

bool TreeCaches::edit_lists(const std::vector<NamePath>& places,
                            const std::vector<ListTail>& lists) {
    // The changed places as (folder, name), by their texts and by this
    // cache's folder numbers (a folder it never held is in none of its
    // lists), sorted for lookups.
    using TextPlace = std::pair<std::string_view, std::string_view>;
    using HeldPlace = std::pair<std::uint32_t, std::string_view>;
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
        if (again.size() > others) return false;
        keep[i] = others - again.size();
        if (again.empty()) continue;
        std::size_t at = 0;
        for (std::uint32_t n = first_file(groups_[g]); n != kNone; n = next_file(groups_[g], n)) {
            if (changed_node(n) || at++ < keep[i]) continue;
            const NamePath& f = *again[at - 1 - keep[i]];
            if (text(files_[n].name) != f.objectName || folders_[files_[n].folder] != f.path)
                return false;
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const ListTail& list = lists[i];
        if (const std::uint32_t g = group_of(list.key); g != kNone) {
            std::uint32_t n = first_file(groups_[g]);
            std::uint32_t head = kNone;
            std::uint32_t last = kNone;
            std::size_t kept = 0;
            while (n != kNone) {
                const std::uint32_t next = next_file(groups_[g], n);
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
            if (last != kNone) files_[last].next = head;
            if (last == kNone && groups_[g].tail != kNone) --live_lists_;
            groups_[g].tail = last;
            if (last == kNone) release_group(g);
        }
        for (const auto& f : list.files) append_file(list.key, f.objectName, f.path);
    }
    return true;
}

void TreeCaches::append_file(const SizeHashKey& key, std::string_view name,
                             std::string_view folder) {
    const std::uint32_t at = take_group(key_of(key));
    last_group_ = at;
    FileNode node;
    node.folder = folder_id(folder);
    node.name = add_text(name);
    std::uint32_t n = 0;
    if (free_files_.empty()) {
        if (files_.size() >= kNone) throw std::length_error("tree cache files");
        n = static_cast<std::uint32_t>(files_.size());
        files_.push_back(node);
    } else {
        n = free_files_.back();
        free_files_.pop_back();
        files_[n] = node;
    }
    ++live_files_;
    Group& g = groups_[at];
    if (g.tail == kNone) {
        files_[n].next = n;
        ++live_lists_;
    } else {
        files_[n].next = files_[g.tail].next;
        files_[g.tail].next = n;
    }
    g.tail = n;
}

void TreeCaches::erase_list(const SizeHashKey& key) {
    const std::uint32_t at = group_of(key);
    if (at == kNone) return;
    free_chain(at);
    release_group(at);
}

void TreeCaches::set_list(const SizeHashKey& key, const std::vector<NamePath>& files) {
    erase_list(key);
    for (const auto& f : files) append_file(key, f.objectName, f.path);
}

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
        out.emplace(folders_[row.folder] + std::string(text(row.name)), record_of(row.group));
    }
    return out;
}

SizeHashMap TreeCaches::lists() const {
    SizeHashMap out;
    for (std::uint32_t at = 0; at < groups_.size(); ++at) {
        const Group& g = groups_[at];
        if (!g.live || g.tail == kNone) continue;
        auto& files = out[SizeHashKey{g.size.get(), hash_text(g.hash, HashKind(g.hash_kind)),
                                      group_sync(at)}];
        for (std::uint32_t n = first_file(g); n != kNone; n = next_file(g, n))
            files.push_back(
                NamePath{std::string(text(files_[n].name)), folders_[files_[n].folder]});
    }
    return out;
}

void TreeCaches::drop_garbage() {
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

void TreeCaches::shrink() {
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
        return !over_full(used, slots) && slots <= table_size_for(want) / 8 * 9;
    };
    if (const std::size_t want = live_paths_ + room_for(live_paths_);
        !fit(path_slots_.size(), path_slots_used_ + room_for(live_paths_), want))
        rehash_paths(want);
    if (const std::size_t want = live_groups_ + room_for(live_groups_);
        !fit(group_slots_.size(), group_slots_used_ + room_for(live_groups_), want))
        rehash_groups(want);
}
// ---- MetadataCaches ----

std::optional<PathRecord> MetadataCaches::metadata_path(const std::string& full_path) const {
    std::lock_guard lock(mutex_);
    return tree_.path(full_path);
}

std::vector<NamePath> MetadataCaches::metadata_size_hash(const SizeHashKey& key,
                                                         std::size_t limit) const {
    std::lock_guard lock(mutex_);
    return tree_.list(key, limit);
}

std::optional<BackupPathRecord> MetadataCaches::metadata_backup_path(
    const std::string& full_path) const {
    std::lock_guard lock(mutex_);
    auto it = metadata_backup_path_.find(full_path);
    if (it == metadata_backup_path_.end()) return std::nullopt;
    return it->second;
}

void MetadataCaches::put_metadata_backup_path(const std::string& full_path,
                                              BackupPathRecord record) {
    std::lock_guard lock(mutex_);
    metadata_backup_path_[full_path] = std::move(record);
}

std::optional<BackupFolderRecord> MetadataCaches::backup_folder(
    const std::string& folder_path) const {
    std::lock_guard lock(mutex_);
    auto it = backup_folders_.find(folder_path);
    if (it == backup_folders_.end()) return std::nullopt;
    return it->second;
}

BackupFolderMap MetadataCaches::backup_folders() const {
    std::lock_guard lock(mutex_);
    return backup_folders_;
}

std::size_t MetadataCaches::metadata_path_size() const {
    std::lock_guard lock(mutex_);
    return tree_.path_count();
}

std::size_t MetadataCaches::metadata_size_hash_size() const {
    std::lock_guard lock(mutex_);
    return tree_.list_count();
}

std::size_t MetadataCaches::metadata_backup_path_size() const {
    std::lock_guard lock(mutex_);
    return metadata_backup_path_.size();
}

std::size_t MetadataCaches::backup_folders_size() const {
    std::lock_guard lock(mutex_);
    return backup_folders_.size();
}

std::uint64_t MetadataCaches::swap_tree(PathMap& paths, SizeHashMap& size_hash) {
    // The new content takes its compact form before the lock, each entry
    // as its plain form is let go.
    TreeCaches tree;
    // The lists first, so that the paths find the contents they share.
    while (!size_hash.empty()) {
        auto node = size_hash.extract(size_hash.begin());
        for (const auto& f : node.mapped()) tree.append_file(node.key(), f.objectName, f.path);
    }
    while (!paths.empty()) {
        auto node = paths.extract(paths.begin());
        tree.put_path(node.key(), node.mapped());
    }
    tree.shrink();
    return swap_tree(tree);
}

std::uint64_t MetadataCaches::swap_tree(TreeCaches& tree) {
    std::lock_guard lock(mutex_);
    std::swap(tree_, tree);
    return ++tree_generation_;
}

bool MetadataCaches::patch_tree(std::uint64_t generation, const TreePatch& patch) {
    std::lock_guard lock(mutex_);
    if (generation != tree_generation_) return false;
    // The lists first: they are checked before anything changes.
    if (!tree_.edit_lists(patch.places, patch.lists)) return false;
    for (const auto& path : patch.erased_paths) tree_.erase_path(path);
    for (const auto& [path, record] : patch.paths) tree_.put_path(path, record);
    tree_.drop_garbage();
    return true;
}

bool MetadataCaches::add_to_tree(std::uint64_t generation,
                                 const std::function<void(TreeCaches&)>& add) {
    std::lock_guard lock(mutex_);
    if (generation != tree_generation_) return false;
    add(tree_);
    return true;
}

std::pair<PathMap, SizeHashMap> MetadataCaches::tree_copy() const {
    std::lock_guard lock(mutex_);
    return {tree_.paths(), tree_.lists()};
}

void MetadataCaches::swap_backup(BackupPathMap& paths, BackupFolderMap& folders) {
    std::lock_guard lock(mutex_);
    metadata_backup_path_.swap(paths);
    backup_folders_.swap(folders);
}

void MetadataCaches::clear_for_logout() {
    BackupPathMap backup_paths;
    BackupFolderMap folders;
    std::lock_guard lock(mutex_);
    tree_.clear_paths();
    ++tree_generation_;
    metadata_backup_path_.swap(backup_paths);
    backup_folders_.swap(folders);
}

void MetadataCaches::clear_tree() {
    TreeCaches empty;
    swap_tree(empty);
}

void MetadataCaches::clear_all() {
    clear_tree();
    BackupPathMap paths;
    BackupFolderMap folders;
    swap_backup(paths, folders);
}

namespace {

// The completed runs each waiting object has waited through, by object key
// (kept beside the objects, which stay as they were listed).
std::mutex& waited_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, int>& waited_runs() {
    static std::map<std::string, int> runs;
    return runs;
}

std::string key_of(const Json& object) {
    const Json& k = object.is_object() ? object.value("objectKey", Json()) : Json();
    return k.is_string() ? k.get<std::string>() : dump_compact(k);
}

// Beside the user's database in the application folder.
std::optional<std::filesystem::path> pending_file(const std::string& user_id) {
    const auto folder = initialize::config_text("appFilesPath");
    if (!folder || !initialize::is_valid_user_id(user_id)) {
        logger::logger().error("No file can keep the objects waiting for their parent folder");
        return std::nullopt;
    }
    return std::filesystem::path(*folder) / ("pending_objects_" + user_id + ".json");
}

}  // namespace

void save_pending_objects(const std::string& user_id) {
    auto& log = logger::logger();
    const auto file = pending_file(user_id);
    if (!file) return;
    const std::vector<Json> objects = state().pending_objects.snapshot();
    try {
        if (objects.empty()) {
            std::error_code ec;
            std::filesystem::remove(*file, ec);
            if (ec) log.error("Could not remove " + file->string() + ": " + ec.message());
            return;
        }
        Json list = Json::array();
        {
            std::lock_guard lock(waited_mutex());
            for (const auto& o : objects) {
                list.push_back(o);
                auto it = waited_runs().find(key_of(o));
                if (it != waited_runs().end()) list.back()[kWaitedRunsKey] = it->second;
            }
        }
        platform::write_file_atomically(*file, dump_compact(list));
        log.info("Kept " + std::to_string(objects.size()) +
                 " objects waiting for their parent folder for the next run");
    } catch (const std::exception& e) {
        log.error("Could not keep the objects waiting for their parent folder: " +
                  std::string(e.what()));
    }
}

void load_pending_objects(const std::string& user_id) {
    auto& log = logger::logger();
    const auto file = pending_file(user_id);
    if (!file || !state().pending_objects.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return;
    try {
        const Json list = Json::parse(platform::read_whole_file(*file), nullptr, false);
        if (!list.is_array()) {
            log.error(
                "The file of objects waiting for their parent folder is damaged and is "
                "ignored: " +
                file->string());
            return;
        }
        std::vector<Json> objects;
        {
            std::lock_guard lock(waited_mutex());
            for (const auto& o : list) {
                if (!o.is_object()) continue;
                objects.push_back(o);
                Json& taken = objects.back();
                auto it = taken.find(kWaitedRunsKey);
                if (it == taken.end()) continue;
                if (it->is_number_integer()) waited_runs()[key_of(taken)] = it->get<int>();
                taken.erase(it);
            }
        }
        log.info("Took up " + std::to_string(objects.size()) +
                 " objects waiting for their parent folder");
        state().pending_objects.append_all(std::move(objects));
    } catch (const std::exception& e) {
        log.error("Could not read the objects waiting for their parent folder: " +
                  std::string(e.what()));
    }
}

std::size_t age_pending_objects(int max_runs) {
    auto& pending = state().pending_objects;
    std::set<std::string> to_drop;
    {
        std::lock_guard lock(waited_mutex());
        auto& runs = waited_runs();
        std::map<std::string, int> now;
        for (const Json& o : pending.snapshot()) {
            const std::string key = key_of(o);
            const int n = (runs.count(key) ? runs[key] : 0) + 1;
            if (n >= max_runs) {
                to_drop.insert(key);
            } else {
                now[key] = n;
            }
        }
        runs.swap(now);
    }
    if (to_drop.empty()) return 0;
    std::vector<Json> kept;
    std::size_t dropped = 0;
    for (Json& o : pending.take_all()) {
        if (!to_drop.count(key_of(o))) {
            kept.push_back(std::move(o));
            continue;
        }
        ++dropped;
        const auto text = [&](const char* key) {
            const Json& v = o.value(key, Json());
            return v.is_string() ? v.get<std::string>() : dump_compact(v);
        };
        logger::logger().error("Dropped " + text("objectName") + " (" + text("objectKey") +
                               "): its parent folder " + text("parentObjectKey") +
                               " was not listed in " + std::to_string(max_runs) +
                               " runs; a full listing brings it if it still exists");
    }
    // The others wait on (looked at again by the next pending pass).
    pending.replace(std::move(kept));
    return dropped;
}

void discard_pending_objects(const std::string& user_id) {
    state().pending_objects.clear();
    {
        std::lock_guard lock(waited_mutex());
        waited_runs().clear();
    }
    save_pending_objects(user_id);
}

State& state() {
    static State s;
    return s;
}

void reset_state() {
    State& s = state();
    s.pending_objects.clear();
    {
        std::lock_guard lock(waited_mutex());
        waited_runs().clear();
    }
    s.cached_deleted_events.clear();
    s.caches.clear_all();
    detail::forget_queue_pass_state();
    initialize::app().clear_tokens();
}

}  // namespace orvacloud::local_store
