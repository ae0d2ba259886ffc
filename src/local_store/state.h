// Process-wide values of the store module: objects waiting for their parent
// folder, the metadata caches, the deleted-paths set, the two mutexes and the
// session's tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "local_store/tree_caches.h"
#include "local_store/tree_records.h"

namespace orvacloud::local_store {

// ServerObject records whose parent folder had no local path yet, in arrival
// order.  Every operation on it is atomic.  Objects are held in two parts:
// those appended since a pending pass last looked at them ("fresh"), and
// those a pass found waiting, filed under the key of the parent they wait
// for, so that a pass takes only the children of folders that it can place
// now instead of going over every waiting object.
class PendingObjects {
public:
    struct Entry {
        std::uint64_t seq = 0;  // arrival order
        Json object;
    };

    void append(const Json& object);
    void append_all(const std::vector<Json>& objects);
    void append_all(std::vector<Json>&& objects);
    // Takes the whole content out, in arrival order, leaving the list empty.
    std::vector<Json> take_all();
    // Replaces the content with `objects` (in place: every holder sees it).
    void replace(std::vector<Json> objects);
    std::vector<Json> snapshot() const;
    std::size_t size() const;
    bool empty() const;
    void clear();

    // Appends objects already found to have no placed parent: they are filed
    // under their parent's key at once and come back through take_children.
    void append_waiting(std::vector<Json>&& objects);

    // For the pending pass.  The objects appended since the last look.
    std::vector<Entry> take_fresh();
    // Files objects found waiting under the key of their parent.
    void park(std::vector<Entry> entries);
    // Puts taken objects back as fresh, in their first arrival order.
    void restore(std::vector<Entry> entries);
    // Takes the waiting objects whose parent key is `parent_key`.
    std::vector<Entry> take_children(const std::string& parent_key);
    // The parent keys that filed objects wait for.
    std::vector<std::string> parent_keys() const;
    // The parent key an object is filed under: its parentObjectKey as text
    // (empty when it has none).
    static std::string parent_key_of(const Json& object);

private:
    mutable std::mutex mutex_;
    std::uint64_t next_seq_ = 0;
    std::vector<Entry> fresh_;
    std::unordered_map<std::string, std::vector<Entry>> waiting_;
    std::size_t waiting_count_ = 0;
};

// Set of deleted local paths (source paths of queued delete events).
class PathSet {
public:
    void insert(const std::string& path);
    void erase(const std::string& path);
    void insert_all(const std::vector<std::string>& paths);
    bool contains(const std::string& path) const;
    std::set<std::string> snapshot() const;
    void replace(std::set<std::string> paths);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

// Record of `cached_metadata_backup_path`: an active backed-up object.
struct BackupPathRecord {
    std::int64_t backupId = 0;
    std::optional<std::int64_t> sizeInBytes;
    std::optional<std::string> hash;
    std::string objectKey;
    bool operator==(const BackupPathRecord&) const = default;
};

// Record of `cached_backup_folders`: an active backup folder.
struct BackupFolderRecord {
    std::int64_t backupId = 0;
    std::string objectKey;
    std::optional<std::string> objectName;
    bool operator==(const BackupFolderRecord&) const = default;
};

using BackupPathMap = std::unordered_map<std::string, BackupPathRecord>;
using BackupFolderMap = std::map<std::string, BackupFolderRecord>;

// The four metadata caches; the two tree caches in their compact form.  Every
// single operation (a lookup, an insertion, a swap, a clear) is atomic; whole refills are built by
// the caller outside any lock and swapped in while the caller holds `cached_mutex`, so a holder of
// that mutex sees a cache either before or after a refill, never partly filled.  Lookups return
// copies: no reference into a cache outlives a call.
class MetadataCaches {
public:
    std::optional<PathRecord> metadata_path(const std::string& full_path) const;
    // The list of the key (its first `limit` places); empty (and the key
    // not added) when missing.
    std::vector<NamePath> metadata_size_hash(
        const SizeHashKey& key, std::size_t limit = static_cast<std::size_t>(-1)) const;
    std::optional<BackupPathRecord> metadata_backup_path(const std::string& full_path) const;
    void put_metadata_backup_path(const std::string& full_path, BackupPathRecord record);
    std::optional<BackupFolderRecord> backup_folder(const std::string& folder_path) const;
    BackupFolderMap backup_folders() const;

    std::size_t metadata_path_size() const;
    std::size_t metadata_size_hash_size() const;
    std::size_t metadata_backup_path_size() const;
    std::size_t backup_folders_size() const;

    // Refill swaps: the caches take the given content, the caller gets the
    // old content back (so it is freed outside the lock).  The plain form's
    // maps are taken and left empty.  swap_tree gives the tree caches' new
    // generation: every swap and clear makes a new one.
    std::uint64_t swap_tree(PathMap& paths, SizeHashMap& size_hash);
    std::uint64_t swap_tree(TreeCaches& tree);
    // Brings the tree caches up to date entry by entry: the given paths
    // take their values, the erased ones go, and the lists follow the rows
    // at `places` (TreeCaches::edit_lists).  Only while the caches are of
    // `generation` and the lists take the edit (false, and nothing changed,
    // otherwise).
    struct TreePatch {
        PathMap paths;
        std::vector<std::string> erased_paths;
        std::vector<NamePath> places;
        std::vector<TreeCaches::ListTail> lists;
    };
    bool patch_tree(std::uint64_t generation, const TreePatch& patch);
    // Runs `add` on the tree caches, to add entries, while they are of
    // `generation` (false, and nothing run, otherwise).
    bool add_to_tree(std::uint64_t generation, const std::function<void(TreeCaches&)>& add);
    // Runs `look` on the tree caches while they are of `generation` (false,
    // and nothing run, otherwise).
    bool look_at_tree(std::uint64_t generation,
                      const std::function<void(const TreeCaches&)>& look) const;
    // Copies of the two tree caches.
    std::pair<PathMap, SizeHashMap> tree_copy() const;
    void swap_backup(BackupPathMap& paths, BackupFolderMap& folders);

    // Logout, first step: `cached_metadata_path`, `cached_metadata_backup_path`
    // and `cached_backup_folders` become empty.
    void clear_for_logout();
    // Logout, second step (under `cached_mutex`): the two tree caches.
    void clear_tree();
    void clear_all();

private:
    mutable std::mutex mutex_;
    TreeCaches tree_;
    std::uint64_t tree_generation_ = 0;
    BackupPathMap metadata_backup_path_;
    BackupFolderMap backup_folders_;
};

struct State {
    PendingObjects pending_objects;
    // Guards whole refills of the caches against holders that must see a
    // cache either before or after a refill.  Never held while taking
    // `token_mutex`, and the reverse.
    std::mutex cached_mutex;
    // Serialises every write of the signed-in user's tokens.
    std::mutex token_mutex;
    MetadataCaches caches;
    PathSet cached_deleted_events;
};

// Objects still waiting for their parent folder when a delta run completes
// outlive the process: the run's cursor has moved past them, so no later
// listing names them again.  `save_pending_objects` writes what waits to a
// file of the user's beside the database (through a temporary file), or
// removes the file when nothing waits; `load_pending_objects` puts the
// file's objects back into an empty list (a restart) and is a no-op while
// the list holds objects.  A damaged file is logged and ignored.  Neither
// throws: a failure is logged, and the objects stay in memory.
void save_pending_objects(const std::string& user_id);
void load_pending_objects(const std::string& user_id);
// Ends a completed delta run for what still waits: each object counts the
// runs it waited through (kept in the file too, under `kWaitedRunsKey`; the
// objects in memory stay as listed); one that has waited `max_runs` runs is
// taken off the list with a logged line: its parent is not in what this
// client is shown, and a full listing brings it if it still exists.
// Nothing on disk or in the records changes.  Returns how many were
// dropped.
inline constexpr const char* kWaitedRunsKey = "waitedRuns";
std::size_t age_pending_objects(int max_runs);
// The tree is listed anew from nothing: what waited, in memory and in the
// file, is forgotten (the new listing names what still exists).
void discard_pending_objects(const std::string& user_id);

// The module's state; tests may call reset_state().
State& state();
void reset_state();

}  // namespace orvacloud::local_store
