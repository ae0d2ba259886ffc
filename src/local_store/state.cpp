#include "local_store/state.h"
#include "shared_state/state.h"

namespace orvacloud::local_store {

void PendingObjects::append(const Json& object) {
    std::lock_guard lock(mutex_);
    objects_.push_back(object);
}

void PendingObjects::append_all(const std::vector<Json>& objects) {
    std::lock_guard lock(mutex_);
    objects_.insert(objects_.end(), objects.begin(), objects.end());
}

std::vector<Json> PendingObjects::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    out.swap(objects_);
    return out;
}

void PendingObjects::replace(std::vector<Json> objects) {
    std::lock_guard lock(mutex_);
    objects_ = std::move(objects);
}

std::vector<Json> PendingObjects::snapshot() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::size_t PendingObjects::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

bool PendingObjects::empty() const { return size() == 0; }

void PendingObjects::clear() {
    std::lock_guard lock(mutex_);
    objects_.clear();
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

std::optional<PathRecord> MetadataCaches::metadata_path(const std::string& full_path) const {
    std::lock_guard lock(mutex_);
    auto it = metadata_path_.find(full_path);
    if (it == metadata_path_.end()) return std::nullopt;
    return it->second;
}

std::vector<NamePath> MetadataCaches::metadata_size_hash(const SizeHashKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = metadata_size_hash_.find(key);
    if (it == metadata_size_hash_.end()) return {};
    return it->second;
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
    return metadata_path_.size();
}

std::size_t MetadataCaches::metadata_size_hash_size() const {
    std::lock_guard lock(mutex_);
    return metadata_size_hash_.size();
}

std::size_t MetadataCaches::metadata_backup_path_size() const {
    std::lock_guard lock(mutex_);
    return metadata_backup_path_.size();
}

std::size_t MetadataCaches::backup_folders_size() const {
    std::lock_guard lock(mutex_);
    return backup_folders_.size();
}

void MetadataCaches::swap_tree(PathMap& paths, SizeHashMap& size_hash) {
    std::lock_guard lock(mutex_);
    metadata_path_.swap(paths);
    metadata_size_hash_.swap(size_hash);
}

void MetadataCaches::swap_backup(BackupPathMap& paths, BackupFolderMap& folders) {
    std::lock_guard lock(mutex_);
    metadata_backup_path_.swap(paths);
    backup_folders_.swap(folders);
}

void MetadataCaches::clear_for_logout() {
    PathMap paths;
    BackupPathMap backup_paths;
    BackupFolderMap folders;
    std::lock_guard lock(mutex_);
    metadata_path_.swap(paths);
    metadata_backup_path_.swap(backup_paths);
    backup_folders_.swap(folders);
}

void MetadataCaches::clear_tree() {
    PathMap paths;
    SizeHashMap size_hash;
    swap_tree(paths, size_hash);
}

void MetadataCaches::clear_all() {
    clear_tree();
    BackupPathMap paths;
    BackupFolderMap folders;
    swap_backup(paths, folders);
}

State& state() {
    static State s;
    return s;
}

void reset_state() {
    State& s = state();
    s.pending_objects.clear();
    s.cached_deleted_events.clear();
    s.caches.clear_all();
    initialize::app().clear_tokens();
}

}  // namespace orvacloud::local_store
