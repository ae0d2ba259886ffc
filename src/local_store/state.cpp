/*
 * Keeps the store's in-memory state in one State object, reached through state(), and carries the
 * objects that wait for a parent folder from one process to the next. New objects enter
 * PendingObjects as fresh, a pass takes them and either parks them under their parent's key or
 * restores them, and a number given at arrival puts the list back in order whenever it is read
 * whole. MetadataCaches swaps complete refills in under one mutex and numbers each tree, so that
 * later edits made for an older tree are refused. The counts of waited runs live beside the
 * objects under a mutex of their own; where both locks are needed, that mutex is taken before the
 * list's.
 */
#include "local_store/state.h"

#include <algorithm>
#include <bit>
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
        // The key is read here, while the object is still whole; the next line moves its content
        // away.
        std::vector<Entry>& list = waiting_[parent_key_of(o)];
        list.push_back({next_seq_++, std::move(o)});
        ++waiting_count_;
    }
}

namespace {

// The numbers come from one counter and do not repeat, so the unstable std::sort still gives one
// definite order.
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
        // The map yields its keys in no fixed order, so the result is out of order until
        // in_arrival_order sorts it, which happens after the lock is released.
        for (auto& [key, list] : waiting_)
            for (auto& e : list) all.push_back(std::move(e));
        waiting_.clear();
        waiting_count_ = 0;
    }
    return in_arrival_order(std::move(all));
}

// The objects get new numbers and next_seq_ is not reset. Entries that a pass took earlier
// therefore still sort first when restore brings them back: one numbered 3 comes before
// replacements numbered 10 and 11.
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
    // waiting_.size() would count parent keys, not objects. With 2 fresh objects, 3 filed under
    // one parent and 1 under another, the result is 6, so every change to waiting_ has to keep
    // waiting_count_ in step.
    return fresh_.size() + waiting_count_;
}

// Takes the lock through size(), so it must not be called with mutex_ held. Another thread may
// change the answer as soon as it is given.
bool PendingObjects::empty() const { return size() == 0; }

void PendingObjects::clear() {
    std::lock_guard lock(mutex_);
    fresh_.clear();
    waiting_.clear();
    waiting_count_ = 0;
}

// The entries keep their numbers, which lets park and restore hand them back without losing their
// place in the arrival order.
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

// Objects may have been appended since the entries were taken, so the whole fresh part is sorted
// again. If 4 and 7 were taken and 9 arrived meanwhile, the list goes from 9, 4, 7 to 4, 7, 9.
void PendingObjects::restore(std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries) fresh_.push_back(std::move(e));
    std::sort(fresh_.begin(), fresh_.end(),
              [](const auto& a, const auto& b) { return a.seq < b.seq; });
}

// Gives the entries in the order they were filed, which need not be arrival order. An unknown key
// gives an empty list, and the empty key gives the objects that name no parent.
std::vector<PendingObjects::Entry> PendingObjects::take_children(const std::string& parent_key) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(parent_key);
    if (it == waiting_.end()) return {};
    std::vector<Entry> out = std::move(it->second);
    // The key goes together with its list, so parent_keys names only parents that something still
    // waits for.
    waiting_.erase(it);
    waiting_count_ -= out.size();
    return out;
}

// A copy in no fixed order. Another thread may take a key's children before the caller gets to it;
// take_children then returns nothing.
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
    // Text is used without JSON quotes and other values in their JSON form, so the number 42 and
    // the text "42" are filed under the same key.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

void PathSet::insert(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void PathSet::erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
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
    // A find rather than operator[], so that asking for an unknown path adds no empty record.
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
    // After the swap the local tree holds the old caches. They are freed on return, when the inner
    // call has already released the lock, so readers do not wait for it.
    return swap_tree(tree);
}

// The number changes under the same lock as the content, so a generation stands for exactly one
// swapped-in tree. It starts at 0, and the first swap returns 1.
std::uint64_t MetadataCaches::swap_tree(TreeCaches& tree) {
    std::lock_guard lock(mutex_);
    std::swap(tree_, tree);
    return ++tree_generation_;
}

// The caller passes the generation its patch was worked out against. If a refill returned 5 and a
// logout has since made it 6, a patch for 5 is refused. A patch does not advance the number, so
// several can follow one refill.
bool MetadataCaches::patch_tree(std::uint64_t generation, const TreePatch& patch) {
    std::lock_guard lock(mutex_);
    if (generation != tree_generation_) return false;
    // The lists first: they are checked before anything changes.
    if (!tree_.edit_lists(patch.places, patch.lists)) return false;
    // Erasures come before insertions, so a path named in both ends up present with its new
    // record.
    for (const auto& path : patch.erased_paths) tree_.erase_path(path);
    for (const auto& [path, record] : patch.paths) tree_.put_path(path, record);
    tree_.drop_garbage();
    return true;
}

// The callback runs with mutex_ held, and the mutex is not recursive: calling any method of this
// object from inside it would deadlock. The same holds for look_at_tree.
bool MetadataCaches::add_to_tree(std::uint64_t generation,
                                 const std::function<void(TreeCaches&)>& add) {
    std::lock_guard lock(mutex_);
    if (generation != tree_generation_) return false;
    add(tree_);
    return true;
}

bool MetadataCaches::look_at_tree(std::uint64_t generation,
                                  const std::function<void(const TreeCaches&)>& look) const {
    std::lock_guard lock(mutex_);
    if (generation != tree_generation_) return false;
    look(tree_);
    return true;
}

// Both copies are made under one lock, so the paths and the lists belong to the same state of the
// tree.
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
    // Declared before the lock so that they are destroyed after it: the old maps are swapped into
    // them and freed once the mutex is released.
    BackupPathMap backup_paths;
    BackupFolderMap folders;
    std::lock_guard lock(mutex_);
    tree_.clear_paths();
    // Raised although the lists stay in place, so that a patch prepared before the logout cannot
    // put paths back into the emptied cache.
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
// Callers hold waited_mutex() for as long as they use the returned reference.
std::map<std::string, int>& waited_runs() {
    static std::map<std::string, int> runs;
    return runs;
}

// Objects without an objectKey all get the same key, and so share one count.
std::string key_of(const Json& object) {
    const Json& k = object.is_object() ? object.value("objectKey", Json()) : Json();
    return k.is_string() ? k.get<std::string>() : dump_compact(k);
}

// Beside the user's database in the application folder.
std::optional<std::filesystem::path> pending_file(const std::string& user_id) {
    const auto folder = initialize::config_text("appFilesPath");
    // The id becomes part of the file name and is therefore checked first. On nullopt both saving
    // and loading return without touching the disk.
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
            // A file that does not exist is no error for this overload, so ec is set only when an
            // existing file could not be removed.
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
                // The count is written into the copy in the list, never into the object in memory.
                // An object without a count yet is written without the field.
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
    // Loading into a list that holds objects could enter the same ones twice.
    if (!file || !state().pending_objects.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return;
    try {
        // With exceptions turned off, unreadable text gives a discarded value, which is not an
        // array and so ends in the branch below.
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
                // The count has to be read before the erase, which invalidates the iterator. A
                // value that is not an integer is removed all the same, and the object starts
                // again from no count.
                if (it->is_number_integer()) waited_runs()[key_of(taken)] = it->get<int>();
                taken.erase(it);
            }
        }
        log.info("Took up " + std::to_string(objects.size()) +
                 " objects waiting for their parent folder");
        // The objects go in as fresh, so the next pass looks at each of them. This runs after the
        // block above has released the counts' mutex.
        state().pending_objects.append_all(std::move(objects));
    } catch (const std::exception& e) {
        log.error("Could not read the objects waiting for their parent folder: " +
                  std::string(e.what()));
    }
}

// Works in two steps: it counts one more run for what waits now, then takes the list apart only if
// something reached the limit. With max_runs 3 an object gets 1, then 2, and is dropped at the
// third call; with 1 it is dropped at the first.
std::size_t age_pending_objects(int max_runs) {
    auto& pending = state().pending_objects;
    std::set<std::string> to_drop;
    {
        std::lock_guard lock(waited_mutex());
        auto& runs = waited_runs();
        // Built only from what still waits, so the swap below also forgets the counts of objects
        // that were placed or dropped.
        std::map<std::string, int> now;
        for (const Json& o : pending.snapshot()) {
            const std::string key = key_of(o);
            // Read from the old counts, not from now, so an object listed twice under one key
            // still ages by one per run.
            const int n = (runs.count(key) ? runs[key] : 0) + 1;
            if (n >= max_runs) {
                to_drop.insert(key);
            } else {
                now[key] = n;
            }
        }
        runs.swap(now);
    }
    // In the common case the list is left alone, and the waiting objects stay filed under their
    // parents.
    if (to_drop.empty()) return 0;
    std::vector<Json> kept;
    std::size_t dropped = 0;
    for (Json& o : pending.take_all()) {
        if (!to_drop.count(key_of(o))) {
            kept.push_back(std::move(o));
            continue;
        }
        // Counts objects, not keys: two entries with the same key add 2.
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

// The list is emptied first because save_pending_objects removes the file only when it finds
// nothing waiting. With an id that is_valid_user_id refuses, the memory is still cleared but no
// file is touched.
void discard_pending_objects(const std::string& user_id) {
    state().pending_objects.clear();
    {
        std::lock_guard lock(waited_mutex());
        waited_runs().clear();
    }
    save_pending_objects(user_id);
}

// Built at the first call, which the language makes thread-safe, and the same object for the rest
// of the process.
State& state() {
    static State s;
    return s;
}

// Empties the members in place, so references from state() stay valid. Unlike
// discard_pending_objects it leaves the saved file, and a later load_pending_objects can bring
// those objects back.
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
