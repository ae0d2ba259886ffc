// Process-wide values of the store module: objects waiting for their parent
// folder, the metadata caches, the deleted-paths set and the two mutexes.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json.h"

namespace orvacloud::local_store {

// ServerObject records whose parent folder had no local path yet, in arrival
// order.  Every operation on it is atomic; the pending pass swaps its content.
class PendingObjects {
public:
    void append(const Json& object);
    void append_all(const std::vector<Json>& objects);
    // Takes the whole content out, leaving the list empty.
    std::vector<Json> take_all();
    // Replaces the content with `objects` (in place: every holder sees it).
    void replace(std::vector<Json> objects);
    std::vector<Json> snapshot() const;
    std::size_t size() const;
    bool empty() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Json> objects_;
};

// Set of deleted local paths (source paths of queued delete events).
class PathSet {
public:
    void insert(const std::string& path);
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

// Key of cached_metadata_size_hash: (size_in_bytes, file_hash, is_sync_enable).
using SizeHashKey = std::tuple<std::int64_t, std::string, std::int64_t>;

struct State {
    PendingObjects pending_objects;
    // Guards whole refills of the caches (values below) against readers that
    // must see a cache either before or after a refill.
    std::mutex cached_mutex;
    // Serialises every write of the signed-in user's tokens.
    std::mutex token_mutex;

    // Single reads and writes of the maps below take `maps_mutex`; a refill
    // builds new maps outside it and swaps them in.
    mutable std::mutex maps_mutex;
    std::map<std::string, Json> cached_metadata_path;         // path -> {sizeInBytes, hash}
    std::map<std::string, Json> cached_metadata_backup_path;  // path -> {backupId, sizeInBytes, hash, objectKey}
    std::map<std::string, Json> cached_backup_folders;        // folder_path -> {backupId, objectKey, objectName}
    std::map<SizeHashKey, std::vector<Json>> cached_metadata_size_hash;  // -> [{objectName, path}]

    PathSet cached_deleted_events;
};

// The module's state; tests may call reset_state().
State& state();
void reset_state();

}  // namespace orvacloud::local_store
