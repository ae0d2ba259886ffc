#include "polling/observer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/logger.h"

namespace orvacloud::polling {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using platform::FsNotifier;

void EventHandler::dispatch(const FileSystemEvent& event) {
    switch (event.kind) {
        case EventKind::created:
            on_created(event);
            break;
        case EventKind::deleted:
            on_deleted(event);
            break;
        case EventKind::modified:
            on_modified(event);
            break;
        case EventKind::moved:
            on_moved(event);
            break;
    }
}

std::vector<FileSystemEvent> events_of(const SnapshotDiff& d) {
    std::vector<FileSystemEvent> out;
    auto add = [&out](EventKind kind, const std::vector<std::string>& paths, bool is_dir) {
        for (const auto& p : paths) out.push_back(FileSystemEvent{kind, p, {}, is_dir});
    };
    auto add_moves = [&out](const std::vector<std::pair<std::string, std::string>>& moves,
                            bool is_dir) {
        for (const auto& [src, dest] : moves) {
            out.push_back(FileSystemEvent{EventKind::moved, src, dest, is_dir});
        }
    };
    // A file deleted where a folder is made now goes first: the folder's
    // creation needs the name the file still holds on the service.
    // Deletions name the place an item had before any move, so every
    // deletion goes before the folders' moves: a file deleted in a folder
    // that was then renamed is named under the folder's old name, which
    // leads to nothing once the folder's move is taken.
    const std::unordered_set<std::string> made_dirs(d.dirs_created.begin(), d.dirs_created.end());
    // A file deleted whose place, carried through the folders' moves, holds
    // a file made now was saved over there (through a temporary file, while
    // a folder above it was renamed): its edit at the new place, not the
    // removal of a file and a new one.
    const auto carried = [&d](std::string path) {
        for (const auto& [src, dest] : d.dirs_moved) {
            if (path.size() > src.size() && path.compare(0, src.size(), src) == 0 &&
                path[src.size()] == '/') {
                path = dest + path.substr(src.size());
            }
        }
        return path;
    };
    std::unordered_set<std::string> files_created(d.files_created.begin(), d.files_created.end());
    std::vector<std::string> saved_over;
    std::vector<std::string> replaced_files, files_deleted;
    for (const auto& p : d.files_deleted) {
        if (!d.dirs_moved.empty()) {
            const std::string now = carried(p);
            if (now != p && files_created.erase(now) > 0) {
                saved_over.push_back(now);
                continue;
            }
        }
        (made_dirs.count(p) ? replaced_files : files_deleted).push_back(p);
    }
    // A file that moved on from a place in a moved folder where a file is
    // made now: had the folder stayed, that place would have been compared
    // by name and found saved over, and so it is.  The number the file had
    // went to the file it seems to have moved to: a file written since (a
    // number given again once the file was replaced, by a download say),
    // or the user's own move and a new file in its place, which ends the
    // same.  Taken as a move, the file's record would go with a new file
    // and the file at its place go up as another.
    // A file moved out of a folder deleted now goes before every deletion,
    // while the place it left is still known (see reduce_to_top_most: one
    // whose old place is in a folder made or moved now is not such a move).
    const std::unordered_set<std::string> deleted_dirs(d.dirs_deleted.begin(),
                                                       d.dirs_deleted.end());
    std::unordered_set<std::string> late_dirs(d.dirs_created.begin(), d.dirs_created.end());
    for (const auto& m : d.dirs_moved) late_dirs.insert(m.second);
    const auto below = [](const std::string& path, const std::unordered_set<std::string>& dirs) {
        for (auto end = path.rfind('/'); end != std::string::npos && end > 0;
             end = path.rfind('/', end - 1)) {
            if (dirs.count(path.substr(0, end))) return true;
        }
        return false;
    };
    const auto out_of_deleted = [&](const std::string& path) {
        return below(path, deleted_dirs) && !below(path, late_dirs);
    };
    std::vector<std::pair<std::string, std::string>> files_moved, files_moved_out;
    std::unordered_set<std::string> made_at_move;
    for (const auto& move : d.files_moved) {
        if (!deleted_dirs.empty() && out_of_deleted(move.first)) {
            files_moved_out.push_back(move);
            continue;
        }
        if (!d.dirs_moved.empty() && files_created.erase(move.first) > 0) {
            saved_over.push_back(move.first);
            made_at_move.insert(move.second);
            continue;
        }
        files_moved.push_back(move);
    }
    std::vector<std::string> files_modified;
    for (const auto& p : d.files_modified)
        if (made_at_move.count(p) == 0) files_modified.push_back(p);
    std::vector<std::string> created_files;
    for (const auto& p : d.files_created) {
        if (files_created.count(p)) created_files.push_back(p);
    }
    for (const auto& move : d.files_moved)
        if (made_at_move.count(move.second)) created_files.push_back(move.second);
    add_moves(files_moved_out, false);
    add(EventKind::deleted, d.dirs_deleted, true);
    add(EventKind::modified, d.dirs_modified, true);
    add(EventKind::deleted, replaced_files, false);
    add(EventKind::created, d.dirs_created, true);
    add(EventKind::deleted, files_deleted, false);
    add_moves(d.dirs_moved, true);
    add(EventKind::modified, files_modified, false);
    add(EventKind::modified, saved_over, false);
    add(EventKind::created, created_files, false);
    add_moves(files_moved, false);
    return out;
}

namespace {

// More names than this in one folder and one pass: the folder is listed
// whole instead of looking at each name.
constexpr std::size_t kNamedRefreshLimit = 64;

// A tree at least this large gives its freed heap back after a safety poll.
constexpr std::size_t kTrimAfterEntries = 50000;

bool is_same_or_below(std::string_view path, std::string_view base) {
    if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
    return path.size() == base.size() || (!base.empty() && base.back() == '/') ||
           path[base.size()] == '/';
}

struct WatchState {
    WatchPtr watch;
    std::vector<HandlerPtr> handlers;  // under the table lock
    DirSnapshot snapshot;              // what has been delivered
    bool has_snapshot = false;
    std::atomic<bool> notify{false};  // followed through notifications now
    bool may_notify = true;           // false once the watch limit was met
    Millis last_walk{0};              // how long the last whole walk took
    Clock::time_point next_poll{};
    // The folders the running safety poll has yet to compare with the disk.
    std::vector<std::string> safety_todo;
};

// Which entries of one folder to look at in a pass.
struct FolderWork {
    bool whole = false;
    std::set<std::string> names;
};

void merge_batches(FsNotifier::Batch& into, FsNotifier::Batch&& from) {
    into.overflow = into.overflow || from.overflow;
    for (auto& c : from.changes) into.changes.push_back(std::move(c));
}

}  // namespace

struct PollingObserver::Impl : std::enable_shared_from_this<PollingObserver::Impl> {
    ObserverOptions options;
    std::unique_ptr<FsNotifier> notifier;
    mutable std::mutex table_mutex;  // the table and each watch's handlers
    mutable std::mutex state_mutex;  // snapshots; held through a whole pass
    std::vector<std::shared_ptr<WatchState>> watches;
    std::mutex join_mutex;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> final_poll{true};
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    std::atomic<std::uint64_t> generation{0};

    std::shared_ptr<WatchState> find(const WatchPtr& watch) const {
        std::lock_guard lock(table_mutex);
        for (const auto& ws : watches) {
            if (ws->watch == watch) return ws;
        }
        return nullptr;
    }

    bool wants_notifications(const WatchState& ws) const {
        return notifier && ws.may_notify && platform::notifications_reliable(ws.watch->path);
    }

    // Adds a notification watch for each folder a walk reaches; notes when
    // the system's limit is met (the caller then polls the folder).
    FolderVisitor visitor_for(const WatchState& ws, bool& limit) {
        if (!notifier || !ws.notify) return {};
        return [this, &limit](const std::string& dir) {
            if (!limit && notifier->add_watch(dir) == FsNotifier::AddResult::limit) limit = true;
        };
    }

    void forget_watches(const DirSnapshot& snap) {
        if (!notifier) return;
        snap.for_each([this](const std::string& path, const Node& node) {
            if (node.is_dir()) notifier->remove_watch(path);
        });
    }

    // Stops following `ws` through notifications (forgetting the watches of
    // the folders of `watched`); it is polled from now on.
    void fall_back_to_polling(WatchState& ws, const DirSnapshot& watched) {
        forget_watches(watched);
        ws.notify = false;
        ws.may_notify = false;
        ws.next_poll = Clock::now();
        logger::logger().info("Watching " + ws.watch->path +
                              " by polling: the system's limit of folder watches is reached");
    }

    DirSnapshot walk_watch(WatchState& ws, bool& limit, const Walk& walk = {}) {
        auto began = Clock::now();
        ws.notify = wants_notifications(ws);
        const FolderVisitor visitor = visitor_for(ws, limit);
        DirSnapshot snap =
            walk ? walk(ws.watch->path, visitor) : DirSnapshot::take(ws.watch->path, visitor);
        ws.last_walk = std::chrono::duration_cast<Millis>(Clock::now() - began);
        return snap;
    }

    // The next poll of a polled folder: its last walk stretched to the share
    // of a core polling may take, and never sooner than the interval.
    void schedule_poll(WatchState& ws) {
        auto stretched =
            std::chrono::duration_cast<Millis>(ws.last_walk / options.fallback_cpu_share);
        ws.next_poll = Clock::now() + std::max(options.fallback_interval, stretched);
    }

    // ---- one pass --------------------------------------------------------

    void deliver(WatchState& ws, const SnapshotDiff& diff) {
        std::vector<HandlerPtr> handlers;
        {
            std::lock_guard lock(table_mutex);
            handlers = ws.handlers;
        }
        auto events = events_of(diff);
        for (const auto& h : handlers) {
            h->begin_changes(diff.dirs_moved);
            for (const auto& e : events) {
                try {
                    h->dispatch(e);
                } catch (const std::exception& ex) {
                    logger::logger().error("Exception while handling the change of " + e.src_path +
                                           ": " + ex.what());
                }
            }
        }
    }

    void finish_pass(WatchState& ws, DiffBuilder& b, bool limit) {
        if (limit) fall_back_to_polling(ws, ws.snapshot);
        if (!b.has_changes()) return;
        SnapshotDiff full = b.finish();
        if (notifier) {
            // Folders gone from their place stop being watched there; a folder
            // that moved inside the tree was watched again under its new path.
            auto drop = [&](const std::string& p) {
                if (!ws.snapshot.find(p)) notifier->remove_watch(p);
            };
            for (const auto& p : full.dirs_deleted) drop(p);
            for (const auto& m : full.dirs_moved) drop(m.first);
        }
        ++generation;
        deliver(ws, reduce_to_top_most(std::move(full)));
    }

    static void walk_safely(Node& node, const std::string& path, const FolderVisitor& visitor) {
        try {
            walk_into(node, path, visitor);
        } catch (const std::system_error&) {
            node.children.clear();
            node.set_unreadable(true);
        }
    }

    // The recorded entry `old` against what is at `path` now; returns what
    // to record from now on.
    static std::optional<Node> settle_entry(std::optional<Node> old,
                                            const std::optional<FileStat>& now,
                                            const std::string& path, const std::string& name,
                                            DiffBuilder& b, const FolderVisitor& visitor) {
        if (!now) {
            if (old) b.deleted(path, *old);
            return std::nullopt;
        }
        auto fresh = [&] {
            Node n(name, *now);
            if (now->is_dir) walk_safely(n, path, visitor);
            return n;
        };
        if (!old || old->is_dir() != now->is_dir) {
            if (old) b.deleted(path, *old);
            Node n = fresh();
            b.created(path, n);
            return n;
        }
        if (now->is_dir) {
            if (!same_identity(old->stat(), *now) || old->unreadable()) {
                Node n = fresh();
                b.compare(path, *old, n);
                return n;
            }
            if (!same_content(old->stat(), *now)) b.modified(path, true);
        } else if (!same_identity(old->stat(), *now) || !same_content(old->stat(), *now)) {
            b.modified(path, false);
        }
        old->set_stat(*now);
        return old;
    }

    static void merge_listing(Node& dir, const std::string& path,
                              std::vector<std::pair<std::string, FileStat>> entries, DiffBuilder& b,
                              const FolderVisitor& visitor) {
        std::vector<Node> merged;
        merged.reserve(entries.size());
        auto o = dir.children.begin();
        auto e = entries.begin();
        while (o != dir.children.end() || e != entries.end()) {
            std::optional<Node> kept;
            if (e == entries.end() || (o != dir.children.end() && o->name < e->first)) {
                // The name is read before the entry is moved into the call:
                // the order a compiler takes the arguments in is its own.
                std::string name = o->name;
                kept = settle_entry(std::move(*o), std::nullopt, child_path(path, name), name, b,
                                    visitor);
                ++o;
            } else if (o == dir.children.end() || e->first < o->name) {
                kept = settle_entry(std::nullopt, e->second, child_path(path, e->first), e->first,
                                    b, visitor);
                ++e;
            } else {
                std::string name = o->name;
                kept = settle_entry(std::move(*o), e->second, child_path(path, name), name, b,
                                    visitor);
                ++o;
                ++e;
            }
            if (kept) merged.push_back(std::move(*kept));
        }
        dir.children = std::move(merged);
        dir.set_unreadable(false);
    }

    static void update_entry(Node& dir, const std::string& path, const std::string& name,
                             const std::optional<FileStat>& now, DiffBuilder& b,
                             const FolderVisitor& visitor) {
        auto it = std::lower_bound(dir.children.begin(), dir.children.end(), name,
                                   [](const Node& n, const std::string& v) { return n.name < v; });
        bool known = it != dir.children.end() && it->name == name;
        std::optional<Node> old;
        if (known) old = std::move(*it);
        auto kept = settle_entry(std::move(old), now, child_path(path, name), name, b, visitor);
        if (known && kept) {
            *it = std::move(*kept);
        } else if (known) {
            dir.children.erase(it);
        } else if (kept) {
            dir.children.insert(it, std::move(*kept));
        }
    }

    void root_gone(WatchState& ws, DiffBuilder& b) {
        b.deleted(ws.snapshot.root_path(), *ws.snapshot.root());
        forget_watches(ws.snapshot);
        ws.snapshot = DirSnapshot();
        ws.notify = false;  // polled until it is back
        ws.next_poll = Clock::now() + options.fallback_interval;
    }

    // Looks at the named entries of folder `dir` (or at all of them).
    void refresh_folder(WatchState& ws, const std::string& dir, const FolderWork& work,
                        DiffBuilder& b, bool& limit) {
        Node* node = ws.snapshot.find(dir);
        if (!node || !node->is_dir()) return;  // new or gone: its parent's business
        std::optional<FileStat> st;
        try {
            st = platform::stat_entry(dir);
        } catch (const std::system_error&) {
            return;
        }
        if (!st || !st->is_dir) {
            if (node == ws.snapshot.root()) root_gone(ws, b);
            return;
        }
        auto visitor = visitor_for(ws, limit);
        if (!same_identity(node->stat(), *st)) {
            Node fresh(node->name, *st);
            walk_safely(fresh, dir, visitor);
            b.compare(dir, *node, fresh);
            *node = std::move(fresh);
            return;
        }
        if (!same_content(node->stat(), *st)) b.modified(dir, true);
        node->set_stat(*st);
        if (work.whole || work.names.size() > kNamedRefreshLimit || node->unreadable()) {
            std::vector<std::pair<std::string, FileStat>> entries;
            try {
                entries = platform::list_dir(dir);
            } catch (const std::system_error&) {
                return;  // keep what is known; the parent reports a removal
            }
            merge_listing(*node, dir, std::move(entries), b, visitor);
            return;
        }
        for (const auto& name : work.names) {
            std::string path = child_path(dir, name);
            std::optional<FileStat> now;
            try {
                now = platform::stat_entry(path);
            } catch (const std::system_error&) {
                continue;
            }
            update_entry(*node, dir, name, now, b, visitor);
        }
    }

    void full_poll(WatchState& ws) {
        bool limit = false;
        DiffBuilder b;
        try {
            DirSnapshot fresh = walk_watch(ws, limit);
            if (ws.snapshot.empty()) {
                b.created(fresh.root_path(), *fresh.root());
            } else {
                b.compare(fresh.root_path(), *ws.snapshot.root(), *fresh.root());
            }
            ws.snapshot = std::move(fresh);
        } catch (const std::system_error&) {
            if (!ws.snapshot.empty()) root_gone(ws, b);
            ws.notify = false;
        }
        finish_pass(ws, b, limit);
        if (!ws.notify) schedule_poll(ws);
    }

    // ---- the safety poll of a folder followed through notifications -----

    // Begins a safety poll of `ws`: from the root down, each recorded folder
    // is compared with the disk in place, without a second snapshot.  A
    // root gone or replaced is a whole poll's business.
    void begin_safety_poll(WatchState& ws) {
        ws.safety_todo.clear();
        const Node* root = ws.snapshot.root();
        std::optional<FileStat> st;
        try {
            st = platform::stat_entry(ws.snapshot.root_path());
        } catch (const std::system_error&) {
        }
        if (!root || !st || !st->is_dir || !same_identity(root->stat(), *st)) {
            full_poll(ws);
            return;
        }
        ws.safety_todo.push_back(ws.snapshot.root_path());
    }

    // Whether the recorded folder `dir` differs from the disk (its own
    // status, or any entry's name, kind, identity, size or time); queues
    // its sub-folders that are still the same objects.  Records nothing.
    static bool folder_differs(WatchState& ws, const std::string& dir) {
        const Node* node = ws.snapshot.find(dir);
        // Gone from the record since it was queued: what removed it has
        // delivered that.
        if (!node || !node->is_dir()) return false;
        if (node->unreadable()) return true;
        bool differs = false;
        if (node == ws.snapshot.root()) {
            try {
                const auto st = platform::stat_entry(dir);
                differs = !st || !same_content(node->stat(), *st);
            } catch (const std::system_error&) {
                return false;
            }
        }
        std::vector<std::pair<std::string, FileStat>> entries;
        try {
            entries = platform::list_dir(dir);
        } catch (const std::system_error&) {
            return false;  // as a whole walk: nothing derived from what cannot be read
        }
        auto o = node->children.begin();
        for (const auto& [name, st] : entries) {
            while (o != node->children.end() && o->name < name) {
                differs = true;  // gone
                ++o;
            }
            if (o == node->children.end() || o->name != name) {
                differs = true;  // new
                continue;
            }
            const FileStat old = o->stat();
            if (old.is_dir != st.is_dir || !same_identity(old, st)) {
                differs = true;  // replaced: the refresh walks it anew
            } else {
                if (!same_content(old, st)) differs = true;
                if (st.is_dir) ws.safety_todo.push_back(child_path(dir, name));
            }
            ++o;
        }
        if (o != node->children.end()) differs = true;
        return differs;
    }

    // Compares folders of the running safety poll until `until`, then
    // refreshes those that differ in one pass, parents first.
    void safety_slice(WatchState& ws, Clock::time_point until) {
        std::vector<std::string> found;
        while (!ws.safety_todo.empty() && !stop_requested) {
            std::string dir = std::move(ws.safety_todo.back());
            ws.safety_todo.pop_back();
            if (folder_differs(ws, dir)) found.push_back(std::move(dir));
            if (Clock::now() >= until) break;
        }
        if (found.empty()) return;
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return depth_of(a) < depth_of(b); });
        DiffBuilder b;
        bool limit = false;
        const FolderWork whole{true, {}};
        for (const auto& dir : found) refresh_folder(ws, dir, whole, b, limit);
        finish_pass(ws, b, limit);
    }

    void pass(FsNotifier::Batch& batch) {
        for (const auto& ws : watches) {
            if (!ws->has_snapshot) continue;
            if (batch.overflow && ws->notify) {
                full_poll(*ws);
                continue;
            }
            const std::string& root = ws->watch->path;
            std::map<std::string, FolderWork> work;
            for (const auto& c : batch.changes) {
                if (!is_same_or_below(c.dir, root)) continue;
                if (!c.name.empty()) {
                    work[c.dir].names.insert(c.name);
                } else if (c.dir == root) {
                    work[c.dir].whole = true;
                }
            }
            if (work.empty()) continue;
            // Parents first: a folder walked anew by its parent's pass needs
            // no look of its own (it then finds nothing new).
            std::vector<std::pair<std::string, FolderWork>> ordered(work.begin(), work.end());
            std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
                return depth_of(a.first) < depth_of(b.first);
            });
            DiffBuilder b;
            bool limit = false;
            for (const auto& [dir, w] : ordered) refresh_folder(*ws, dir, w, b, limit);
            finish_pass(*ws, b, limit);
        }
    }

    // The pages a safety poll freed go back to the system instead of
    // staying in the heap of a process that is idle most of its life.
    void trim_after_safety_poll() const {
#if defined(__GLIBC__)
        std::size_t entries = 0;
        for (const auto& ws : watches) entries += ws->snapshot.size();
        if (entries >= kTrimAfterEntries) ::malloc_trim(0);
#endif
    }

    FsNotifier::Batch wait_for_changes(Millis timeout) {
        if (notifier) return notifier->wait(timeout);
        std::unique_lock lock(wake_mutex);
        wake_cv.wait_for(lock, timeout, [this] { return stop_requested.load(); });
        return {};
    }

    void guarded(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            logger::logger().error(std::string("Exception in the file system observer: ") +
                                   e.what());
        }
    }

    void run() {
        thread_id = std::this_thread::get_id();
        auto next_safety = Clock::now() + options.safety_interval;
        // A safety poll runs in slices: when it began, what its slices and
        // whole polls have taken so far, and when the next slice is due.
        bool safety_running = false;
        Clock::time_point safety_began{}, next_slice{};
        Clock::duration safety_spent{0};
        FsNotifier::Batch pending;
        while (!stop_requested) {
            auto now = Clock::now();
            auto deadline = safety_running ? next_slice : next_safety;
            {
                std::lock_guard lock(state_mutex);
                for (const auto& ws : watches) {
                    if (ws->has_snapshot && !ws->notify)
                        deadline = std::min(deadline, ws->next_poll);
                }
            }
            Millis timeout = deadline > now
                                 ? std::chrono::duration_cast<Millis>(deadline - now) + Millis(1)
                                 : Millis(0);
            if (options.caught_up) timeout = std::min(timeout, options.caught_up_every);
            // A wait that brings nothing has read every change made before
            // its end: those are delivered once this pass is through.
            auto batch = wait_for_changes(timeout);
            std::optional<Clock::time_point> read_through;
            if (batch.empty()) read_through = Clock::now();
            merge_batches(pending, std::move(batch));
            if (!pending.empty()) {
                auto until = Clock::now() + options.max_settle;
                while (!stop_requested && Clock::now() < until) {
                    auto more = wait_for_changes(options.settle);
                    if (more.empty()) {
                        read_through = Clock::now();
                        break;
                    }
                    read_through.reset();
                    merge_batches(pending, std::move(more));
                }
            }
            if (stop_requested) break;
            now = Clock::now();
            const bool begin_safety = !safety_running && now >= next_safety;
            const bool slice_due = safety_running && now >= next_slice;
            std::lock_guard lock(state_mutex);
            guarded([&] { pass(pending); });
            pending = {};
            if (begin_safety) {
                safety_running = true;
                safety_began = now;
                safety_spent = Clock::duration{0};
            }
            for (const auto& ws : watches) {
                if (stop_requested) break;
                if (!ws->has_snapshot) continue;
                if (begin_safety && ws->notify) {
                    const auto began = Clock::now();
                    guarded([&] { begin_safety_poll(*ws); });
                    safety_spent += Clock::now() - began;
                } else if (begin_safety || (!ws->notify && now >= ws->next_poll)) {
                    const auto began = Clock::now();
                    guarded([&] { full_poll(*ws); });
                    if (begin_safety) safety_spent += Clock::now() - began;
                } else if (!ws->notify) {
                    read_through.reset();  // a polled folder not looked at now
                }
            }
            if (read_through && options.caught_up && !stop_requested)
                guarded([&] { options.caught_up(*read_through); });
            if (!begin_safety && !slice_due) continue;
            const auto began = Clock::now();
            const auto until = began + options.safety_slice;
            bool done = true;
            for (const auto& ws : watches) {
                if (stop_requested) break;
                if (!ws->notify) ws->safety_todo.clear();
                // At least one folder of each a slice, however short.
                if (!ws->safety_todo.empty()) guarded([&] { safety_slice(*ws, until); });
                if (!ws->safety_todo.empty()) done = false;
            }
            const auto spent = Clock::now() - began;
            safety_spent += spent;
            const auto share = [&](Clock::duration d) {
                return std::chrono::duration<double>(d) / options.safety_cpu_share;
            };
            if (!done) {
                // The next slice once this one, stretched to the share, has passed.
                next_slice =
                    Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(std::min(
                        share(spent), std::chrono::duration<double>(std::chrono::hours(1))));
                continue;
            }
            safety_running = false;
            trim_after_safety_poll();
            // The whole poll, slices and pauses, stretched to the share; never
            // sooner than the interval, and at least once a day.
            const auto rest =
                std::min(share(safety_spent) - std::chrono::duration<double>(now - safety_began),
                         std::chrono::duration<double>(std::chrono::hours(24)));
            next_safety = Clock::now() + std::max<Clock::duration>(
                                             options.safety_interval,
                                             std::chrono::duration_cast<Clock::duration>(rest));
        }
        if (final_poll) {
            const auto read_through = Clock::now();
            if (notifier) merge_batches(pending, notifier->wait(Millis(0)));
            std::lock_guard lock(state_mutex);
            guarded([&] { pass(pending); });
            for (const auto& ws : watches) {
                if (ws->has_snapshot && !ws->notify) guarded([&] { full_poll(*ws); });
            }
            if (options.caught_up) guarded([&] { options.caught_up(read_through); });
        }
        thread_id = std::thread::id();
        running = false;
    }
};

PollingObserver::PollingObserver(ObserverOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.make_notifier) impl_->notifier = impl_->options.make_notifier();
}

PollingObserver::~PollingObserver() {
    stop(false);
    std::lock_guard lock(impl_->join_mutex);
    if (!impl_->thread.joinable()) return;
    if (on_observer_thread()) {
        impl_->thread.detach();  // the thread holds the state it needs
    } else {
        impl_->thread.join();
    }
}

WatchPtr PollingObserver::schedule(HandlerPtr handler, const std::string& path, bool recursive) {
    std::lock_guard state(impl_->state_mutex);
    {
        std::lock_guard table(impl_->table_mutex);
        for (const auto& ws : impl_->watches) {
            if (ws->watch->path != path) continue;
            if (std::find(ws->handlers.begin(), ws->handlers.end(), handler) ==
                ws->handlers.end()) {
                ws->handlers.push_back(std::move(handler));
            }
            return ws->watch;
        }
    }
    auto ws = std::make_shared<WatchState>();
    ws->watch = std::make_shared<const ObservedWatch>(ObservedWatch{path, recursive});
    ws->handlers.push_back(std::move(handler));
    if (impl_->running) {
        bool limit = false;
        ws->snapshot = impl_->walk_watch(*ws, limit);
        ws->has_snapshot = true;
        if (limit) impl_->fall_back_to_polling(*ws, ws->snapshot);
        ++impl_->generation;
    }
    std::lock_guard table(impl_->table_mutex);
    impl_->watches.push_back(ws);
    return ws->watch;
}

void PollingObserver::unschedule(const WatchPtr& watch) {
    std::lock_guard state(impl_->state_mutex);
    std::lock_guard table(impl_->table_mutex);
    auto& all = impl_->watches;
    auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& ws) { return ws->watch == watch; });
    if (it == all.end()) return;
    impl_->forget_watches((*it)->snapshot);
    all.erase(it);
    ++impl_->generation;
}

std::vector<WatchPtr> PollingObserver::watches() const {
    std::lock_guard lock(impl_->table_mutex);
    std::vector<WatchPtr> out;
    for (const auto& ws : impl_->watches) out.push_back(ws->watch);
    return out;
}

HandlerTable PollingObserver::handlers() const {
    std::lock_guard lock(impl_->table_mutex);
    HandlerTable out;
    for (const auto& ws : impl_->watches) out.emplace_back(ws->watch, ws->handlers);
    return out;
}

void PollingObserver::start() {
    std::lock_guard join(impl_->join_mutex);
    std::lock_guard state(impl_->state_mutex);
    if (impl_->running) throw std::logic_error("the observer is running already");
    if (impl_->thread.joinable()) impl_->thread.join();  // an earlier run has ended
    for (const auto& ws : impl_->watches) {
        if (ws->has_snapshot) continue;
        bool limit = false;
        ws->snapshot = impl_->walk_watch(*ws, limit);
        ws->has_snapshot = true;
        if (limit) impl_->fall_back_to_polling(*ws, ws->snapshot);
    }
    for (const auto& ws : impl_->watches) {
        if (!ws->notify) impl_->schedule_poll(*ws);
    }
    impl_->stop_requested = false;
    impl_->final_poll = true;
    impl_->running = true;
    impl_->thread = std::thread([self = impl_] { self->run(); });
}

void PollingObserver::stop(bool final_poll) {
    impl_->final_poll = final_poll;
    impl_->stop_requested = true;
    if (impl_->notifier) impl_->notifier->wake();
    { std::lock_guard lock(impl_->wake_mutex); }
    impl_->wake_cv.notify_all();
}

void PollingObserver::join() {
    if (on_observer_thread()) return;
    std::lock_guard lock(impl_->join_mutex);
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool PollingObserver::is_running() const { return impl_->running; }

bool PollingObserver::on_observer_thread() const {
    return impl_->thread_id.load() == std::this_thread::get_id();
}

bool PollingObserver::uses_notifications(const WatchPtr& watch) const {
    auto ws = impl_->find(watch);
    return ws && ws->notify;
}

DirSnapshot PollingObserver::take_watched_snapshot(const WatchPtr& watch, const Walk& walk) {
    auto ws = impl_->find(watch);
    if (!ws) throw std::invalid_argument("not a watch of this observer: " + watch->path);
    std::lock_guard state(impl_->state_mutex);
    bool limit = false;
    DirSnapshot snap = impl_->walk_watch(*ws, limit, walk);
    if (limit) impl_->fall_back_to_polling(*ws, snap);
    return snap;
}

void PollingObserver::set_initial_snapshot(const WatchPtr& watch, DirSnapshot snapshot) {
    auto ws = impl_->find(watch);
    if (!ws) return;
    std::lock_guard state(impl_->state_mutex);
    ws->snapshot = std::move(snapshot);
    ws->has_snapshot = true;
    ++impl_->generation;
}

void PollingObserver::tell_caught_up(std::chrono::steady_clock::time_point through) {
    if (impl_->options.caught_up) impl_->guarded([&] { impl_->options.caught_up(through); });
}

bool PollingObserver::with_delivered_state(const std::function<void(const FolderStates&)>& fn,
                                           bool wait) {
    std::unique_lock state(impl_->state_mutex, std::defer_lock);
    if (wait) {
        state.lock();
    } else if (!state.try_lock()) {
        return false;
    }
    std::lock_guard table(impl_->table_mutex);
    FolderStates folders;
    for (const auto& ws : impl_->watches) {
        if (ws->has_snapshot) folders.emplace_back(ws->watch->path, &ws->snapshot);
    }
    fn(folders);
    return true;
}

std::uint64_t PollingObserver::delivered_generation() const { return impl_->generation; }

}  // namespace orvacloud::polling
