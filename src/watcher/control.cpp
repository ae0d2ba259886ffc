// Watcher control: start, stop and save the observer of the signed-in user,
// and the module state those functions keep.
#include <filesystem>
#include <system_error>

#include "base/change_bell.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "platform/atomic_file.h"
#include "polling/observer.h"
#include "polling/snapshot.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "utils/files.h"
#include "watcher/handler.h"
#include "watcher/observer.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::watcher {

namespace fs = std::filesystem;

namespace {

// The error_code form does not throw: a path that cannot be examined counts as absent.
bool path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void log_error(const std::string& message) { logger::logger().exception(message, &log_params); }

// Takes the observer out of the module (null from now on).
std::shared_ptr<PersistantObserver> take_observer() {
    std::lock_guard lock(state().mutex);
    // Moving out under the lock means that of two concurrent callers just one gets the observer to
    // end; the other gets null.
    return std::move(state().observer);
}

// Joins observers that were stopped from their own thread, unless this is
// one of those threads.
void join_retired() {
    // Collected under the lock, joined after it: a pass still finishing may call user_folder() or
    // observer(), which need the same mutex, and the join would then wait forever.
    std::vector<std::shared_ptr<PersistantObserver>> done;
    {
        std::lock_guard lock(state().mutex);
        auto& retired = state().retired;
        for (auto it = retired.begin(); it != retired.end();) {
            if ((*it)->on_observer_thread()) {
                // A thread cannot join itself, so this one stays listed for a later call from
                // elsewhere.
                ++it;
            } else {
                done.push_back(std::move(*it));
                it = retired.erase(it);
            }
        }
    }
    for (auto& o : done) o->join();
}

// Ends `obs`: with the sync root present its final state is written
// (errors reach the caller); without it nothing is written.
void end_observer(const std::shared_ptr<PersistantObserver>& obs) {
    auto root = user_folder();
    if (obs->on_observer_thread()) {
        // A handler stops the watcher it runs in: the thread ends after the
        // pass, and the object must outlive it.
        obs->stop_on_corrupt();
        std::lock_guard lock(state().mutex);
        // This reference keeps the object alive until join_retired() or reset_state() joins its
        // thread.
        state().retired.push_back(obs);
        return;
    }
    if (root && path_exists(*root)) {
        obs->stop();
        obs->join();
    } else {
        obs->stop_on_corrupt();
        obs->join();
    }
}

// A missing or non-array setting gives the defaults, but an array is taken as it is: [".tmp", 5]
// gives just ".tmp", and [] or [5] gives an empty list, not the defaults.
std::vector<std::string> configured_ignore_extensions() {
    auto value = initialize::config_value("ignoreExtensions");
    if (!value || !value->is_array()) return default_ignore_extensions();
    std::vector<std::string> out;
    for (const auto& v : *value) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

const std::vector<std::string>& default_ignore_extensions() {
    static const std::vector<std::string> list{".DS_Store", ".crdownload", ".download", ".tmp",
                                               ".part"};
    return list;
}

State& state() {
    static State s;
    return s;
}

// Not for an observer's own thread: it joins without the on_observer_thread() check that
// end_observer() makes.
void reset_state() {
    auto obs = take_observer();
    if (obs) {
        obs->stop_on_corrupt();
        obs->join();
    }
    std::vector<std::shared_ptr<PersistantObserver>> retired;
    {
        std::lock_guard lock(state().mutex);
        retired.swap(state().retired);
        state().user_folder.reset();
        state().ignore_extensions.reset();
    }
    for (auto& o : retired) o->join();
    // Cleared after the joins, since a handler in its last pass could still set the flag or note a
    // move.
    state().is_user_folder_corrupted = false;
    forget_own_moves();
}

// The returned copy shares ownership, so the observer outlives a stop that happens while the
// caller uses it.
std::shared_ptr<PersistantObserver> observer() {
    std::lock_guard lock(state().mutex);
    return state().observer;
}

// Stopping the watcher leaves this set; a later start replaces it and reset_state() clears it.
std::optional<std::string> user_folder() {
    std::lock_guard lock(state().mutex);
    return state().user_folder;
}

std::optional<std::vector<std::string>> ignore_extensions() {
    std::lock_guard lock(state().mutex);
    return state().ignore_extensions;
}

bool is_user_folder_corrupted() { return state().is_user_folder_corrupted; }
void set_user_folder_corrupted(bool value) {
    state().is_user_folder_corrupted = value;
    // Rung after the store, so whoever it wakes reads the new value.
    change_bell::ring();
}

// Errors are logged, not passed on. When the configuration, user id or parent folder check fails,
// a running observer and the current user folder stay as they were, because both are replaced only
// after those checks.
void start_orvacloud_watcher(const std::string& user_id,
                             const std::vector<std::string>& selected_backup_list) {
    try {
        join_retired();
        auto handler = std::make_shared<OrvaCloudEventHandler>();
        auto folder = initialize::config_text("watcherFilePath");
        if (!folder) throw std::runtime_error("watcherFilePath is not configured");
        // The id becomes a file name below the configured folder, and fs::path's "/" drops its
        // left side when the right one is absolute, so it is checked before the join.
        if (!initialize::is_valid_user_id(user_id)) {
            throw std::runtime_error("the user id cannot name a snapshot file");
        }
        const std::string snapshot_file = (fs::path(*folder) / user_id).string();
        auto parent = local_store::get_root_folder_path(user_id);
        // Two levels: the read itself may fail, or succeed and find no folder chosen. Hence the
        // double dereference below.
        if (!parent.ok()) throw std::runtime_error("the sync folder's parent cannot be read");
        if (!*parent) throw std::runtime_error("no folder is chosen for the sync folder");
        const std::string root = utils::join_path(**parent, local_store::sync_folder_name(user_id));
        {
            std::lock_guard lock(state().mutex);
            // Must be known before the observer starts: without a root in_sync_root() answers
            // false, and the handler would queue sync-folder changes as backup events.
            state().user_folder = root;
        }
        // What the handler hashes to tell the client's own changes from the
        // user's is read through the sync folder.
        utils::read_sync_folder_files_through(root);
        logger::logger().info("Watcher snapshot file: " + snapshot_file);

        // Ended before the new observer is made, because for the same user both have the same
        // snapshot file.
        if (auto previous = take_observer()) end_observer(previous);
        polling::ObserverOptions options;
        options.caught_up = note_caught_up;
        auto obs = std::make_shared<PersistantObserver>(snapshot_file, -1, std::move(options));
        {
            std::lock_guard lock(state().mutex);
            // Published before start(): a handler that finds the root lost in the first pass calls
            // stop_orvacloud_watcher(), which must find this observer to stop it.
            state().observer = obs;
        }
        try {
            obs->schedule(handler, root, true);
            {
                std::lock_guard lock(state().mutex);
                // Also set before start(), since the handler ignores no endings while this is
                // unset.
                state().ignore_extensions = configured_ignore_extensions();
            }
            // Backup folders share the sync root's handler, which tells them apart by the user
            // folder.
            for (const auto& path : selected_backup_list) schedule_new_path(*obs, handler, path);
            obs->start();
        } catch (...) {
            // A start that did not begin watching leaves no observer, so a
            // later start can try again.
            std::lock_guard lock(state().mutex);
            // Compared first, because another thread may have taken or replaced the observer
            // meanwhile, and a newer one must stay.
            if (state().observer == obs) state().observer.reset();
            throw;
        }
        logger::logger().info("New paths added to watcher list");
    } catch (const std::exception& e) {
        log_error(std::string("Exception occurred in watcher: ") + e.what());
    }
}

// Does nothing more when no observer is set, so repeated calls are fine. A handler may call it
// during its own pass, as on_deleted does when the root is lost; the observer is then retired
// instead of joined.
void stop_orvacloud_watcher() {
    try {
        join_retired();
        auto obs = take_observer();
        if (obs) end_observer(obs);
    } catch (const std::exception& e) {
        log_error(std::string("Exception while stopping watcher: ") + e.what());
    }
}

void save_orvacloud_watcher() {
    try {
        auto obs = observer();
        auto root = user_folder();
        // With the root missing no save is asked for, as in end_observer().
        if (obs && root && path_exists(*root)) obs->save();
    } catch (const std::exception& e) {
        log_error(std::string("Exception while saving watcher: ") + e.what());
    }
}

// A missing path is logged, not thrown, so one vanished backup folder does not make the whole
// start fail.
void schedule_new_path(PersistantObserver& observer,
                       const std::shared_ptr<polling::EventHandler>& event_handler,
                       const std::string& new_path) {
    if (path_exists(new_path)) {
        observer.schedule(event_handler, new_path, true);
        logger::logger().info("Scheduled new path: " + new_path);
    } else {
        logger::logger().error("Path does not exist: " + new_path);
    }
}

void unschedule_path(PersistantObserver& observer, const std::string& path) {
    for (const auto& watch : observer.watches()) {
        // The path must match as it was scheduled: "/a/b/" does not find a watch on "/a/b".
        if (watch->path == path) {
            observer.unschedule(watch);
            logger::logger().info("Unscheduled path: " + path);
            // Leaving at once keeps the loop from stepping on through watches after one was
            // removed.
            return;
        }
    }
    logger::logger().error("Path not found in observer: " + path);
}

void dispatch_root_files_events() {
    try {
        auto obs = observer();
        auto root = user_folder();
        if (obs && root && path_exists(*root)) obs->dispatch_current_snap_root_files();
    } catch (const std::exception& e) {
        log_error(std::string("Exception while dispatching root file events: ") + e.what());
    }
}

void dispatch_events_4_folder(const std::string& folder_path) {
    try {
        auto obs = observer();
        // Checks the folder itself rather than the sync root, so a folder outside that root can be
        // dispatched too.
        if (obs && path_exists(folder_path)) obs->dispatch_create_events_4_folder(folder_path);
    } catch (const std::exception& e) {
        log_error("Exception while dispatching " + folder_path + " folder events: " + e.what());
    }
}

SeenFolders::SeenFolders(std::string user_id) : user_id_(std::move(user_id)) {}

// A live observer's records decide alone; the saved snapshot is asked only when none is set. The
// kind must match: a path recorded as a file is not seen when asked for as a folder.
bool SeenFolders::seen(const std::string& path, bool is_dir) {
    if (auto obs = observer()) return is_dir ? obs->records_folder(path) : obs->records_file(path);
    load_saved();
    for (const auto& entry : saved_) {
        const polling::Node* node = entry.second.find(path);
        if (node != nullptr && node->is_dir() == is_dir) return true;
    }
    return false;
}

std::optional<platform::EntryStat> SeenFolders::file_stat(const std::string& path) {
    if (auto obs = observer()) return obs->recorded_file(path);
    load_saved();
    for (const auto& entry : saved_) {
        const polling::Node* node = entry.second.find(path);
        // A folder's record is passed over, so asking for a folder's path gives nullopt.
        if (node != nullptr && !node->is_dir()) return node->stat();
    }
    return std::nullopt;
}

void SeenFolders::load_saved() {
    if (!loaded_) {
        // Set before the read, so it is tried once per object. A missing or unreadable snapshot
        // leaves `saved_` empty, and one written later is not picked up by this object.
        loaded_ = true;
        auto folder = initialize::config_text("watcherFilePath");
        if (folder && initialize::is_valid_user_id(user_id_)) {
            // Must name the same file as start_orvacloud_watcher() does, or the saved records are
            // not found.
            const fs::path file = fs::path(*folder) / user_id_;
            std::error_code ec;
            if (fs::exists(file, ec)) {
                try {
                    saved_ = polling::SnapshotCodec::read(platform::read_whole_file(file));
                } catch (const std::exception& e) {
                    logger::logger().error("The watcher snapshot " + file.string() +
                                           " cannot be read (" + e.what() +
                                           "); no folder counts as seen");
                    saved_.clear();
                }
            }
        }
    }
}

}  // namespace orvacloud::watcher
