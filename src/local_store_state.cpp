/*
 * Guards a list of JSON objects and a set of paths with one mutex each, and hands out the single
 * State that holds them beside the metadata caches. Methods copy, swap or move content under the
 * lock, so no reference to guarded data gets out. Two calls in a row are not atomic together: the
 * answer of empty() or contains() may be outdated by the next call.
 */
#include "local_store_state.h"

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
    // Swapping under the lock means a concurrent append lands either in this batch or in the
    // emptied list, and is not lost.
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

// Takes no lock here because size() locks the same non-recursive mutex.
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

State& state() {
    static State s;
    return s;
}

void reset_state() {
    State& s = state();
    s.pending_objects.clear();
    s.cached_deleted_events.clear();
    // Taken after the two clears above, so this lock is not nested with theirs.
    std::lock_guard lock(s.maps_mutex);
    s.cached_metadata_path.clear();
    s.cached_metadata_backup_path.clear();
    s.cached_backup_folders.clear();
    s.cached_metadata_size_hash.clear();
}

}  // namespace orvacloud::local_store
