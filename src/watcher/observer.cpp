#include "watcher/observer.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/logger.h"
#include "platform/atomic_file.h"
#include "platform/fs_scan.h"
#include "utils/files.h"

namespace orvacloud::watcher {

namespace fs = std::filesystem;
using polling::DirSnapshot;
using polling::EventKind;
using polling::FileSystemEvent;
using polling::SnapshotCodec;
using polling::SnapshotDiff;

namespace {

const std::string kRule(51, '-');
// A replay log line lists at most this many paths; the rest is counted.
constexpr std::size_t kListedPaths = 50;
// A start that recorded this many entries gives its freed memory back.
constexpr std::size_t kTrimAfterEntries = 50000;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string listed(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size() && i < kListedPaths; ++i) {
        if (i > 0) out += ", ";
        out += quoted(paths[i]);
    }
    if (paths.size() > kListedPaths) {
        out += ", ... " + std::to_string(paths.size() - kListedPaths) + " more";
    }
    return out + "]";
}

std::string listed(const std::vector<std::pair<std::string, std::string>>& moves) {
    std::string out = "[";
    for (std::size_t i = 0; i < moves.size() && i < kListedPaths; ++i) {
        if (i > 0) out += ", ";
        out += "(" + quoted(moves[i].first) + ", " + quoted(moves[i].second) + ")";
    }
    if (moves.size() > kListedPaths) {
        out += ", ... " + std::to_string(moves.size() - kListedPaths) + " more";
    }
    return out + "]";
}

void log_replay(const SnapshotDiff& d) {
    auto& log = logger::logger();
    log.info(kRule);
    log.info("Dirs Created-" + listed(d.dirs_created));
    log.info("Dirs deleted-" + listed(d.dirs_deleted));
    log.info("Dirs moved-" + listed(d.dirs_moved));
    log.info("Dirs modified-" + listed(d.dirs_modified));
    log.info("files Created-" + listed(d.files_created));
    log.info("files deleted-" + listed(d.files_deleted));
    log.info("files moved-" + listed(d.files_moved));
    log.info("files modified-" + listed(d.files_modified));
    log.info(kRule);
}

void sort_created_dirs(SnapshotDiff& d) {
    std::sort(d.dirs_created.begin(), d.dirs_created.end(),
              [](const std::string& a, const std::string& b) { return sort_key(a) < sort_key(b); });
}

void dispatch_all(const std::vector<polling::HandlerPtr>& handlers, const SnapshotDiff& d) {
    auto events = polling::events_of(d);
    for (const auto& h : handlers) {
        h->begin_changes(d.dirs_moved);
        for (const auto& e : events) h->dispatch(e);
    }
}

void log_unreadable(const std::string& filename, const std::exception& e) {
    logger::logger().error("The watcher snapshot " + filename + " cannot be read (" + e.what() +
                           "); every watched folder is replayed whole");
}

// The saved states, checked whole but not read yet; an unreadable file
// counts as none.
std::unique_ptr<polling::SnapshotFile> open_saved_states(const std::string& filename) {
    std::error_code ec;
    auto size = fs::file_size(filename, ec);
    if (ec || size == 0) return nullptr;
    try {
        return std::make_unique<polling::SnapshotFile>(filename);
    } catch (const std::exception& e) {
        log_unreadable(filename, e);
        return nullptr;
    }
}

}  // namespace

std::pair<std::size_t, std::string> sort_key(const std::string& path) {
    std::string norm = fs::path(path).lexically_normal().string();
    while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    return {static_cast<std::size_t>(std::count(norm.begin(), norm.end(), '/')), norm};
}

PersistantObserver::PersistantObserver(std::string save_to, int protocol,
                                       polling::ObserverOptions options)
    : polling::PollingObserver(std::move(options)),
      filename_(std::move(save_to)),
      protocol_(protocol) {}

PersistantObserver::~PersistantObserver() = default;

void PersistantObserver::start() {
    std::size_t entries = 0;
    // Whether the saved file holds what the walks found: then it is not
    // written again until something changes (a million entries are tens of
    // megabytes).
    bool file_holds_state = true;
    // What changed before the walks began is delivered once they are done.
    const auto walks_began = std::chrono::steady_clock::now();
    {
        // Each folder's saved state is read from the file as the folder is
        // walked and compared: the saved state of a large tree is never held
        // whole, nor next to the walk.
        auto saved = open_saved_states(filename_);
        const auto table = handlers();
        if ((saved ? saved->folder_count() : 0) != table.size()) file_holds_state = false;
        for (const auto& [watch, handlers] : table) {
            if (!saved || !saved->has_folder(watch->path)) file_holds_state = false;
            const bool had_state = saved && saved->has_state(watch->path);
            polling::DiffBuilder builder;
            auto walk = [&](const std::string& root, const polling::FolderVisitor& visitor) {
                return polling::take_and_compare(root, visitor, saved.get(), builder);
            };
            DirSnapshot current;
            try {
                current = take_watched_snapshot(watch, walk);
            } catch (const polling::SnapshotFormatError& e) {
                // Checked whole at its opening, the file failed later (a read
                // error): this folder and the next are replayed whole.
                log_unreadable(filename_, e);
                saved.reset();
                file_holds_state = false;
                builder = polling::DiffBuilder();
                current = take_watched_snapshot(watch, walk);
            }
            SnapshotDiff d = polling::reduce_to_top_most(builder.finish());
            if (!d.empty() || !had_state) file_holds_state = false;
            log_replay(d);
            sort_created_dirs(d);
            dispatch_all(handlers, d);
            std::size_t unreadable = 0;
            std::vector<const polling::Node*> stack;
            if (current.root()) stack.push_back(current.root());
            while (!stack.empty()) {
                const polling::Node* n = stack.back();
                stack.pop_back();
                ++entries;
                unreadable += n->unreadable() ? 1 : 0;
                for (const auto& c : n->children) stack.push_back(&c);
            }
            // The difference says nothing of a folder that cannot be read
            // now; the file must learn it.
            if (unreadable > 0) file_holds_state = false;
            set_initial_snapshot(watch, std::move(current));
        }
    }
    if (file_holds_state) {
        std::lock_guard lock(save_mutex_);
        saved_generation_ = delivered_generation();
    }
#if defined(__GLIBC__)
    // The walk's listings and the differences of a large tree are gone now;
    // their pages go back to the system instead of staying in the heap.
    if (entries >= kTrimAfterEntries) ::malloc_trim(0);
#endif
    tell_caught_up(walks_began);
    polling::PollingObserver::start();
    started_ = true;
}

void PersistantObserver::stop() {
    if (on_observer_thread()) {
        // A handler cannot wait for the pass it runs in: no final state.
        polling::PollingObserver::stop(false);
        return;
    }
    polling::PollingObserver::stop(true);
    polling::PollingObserver::join();
    std::lock_guard lock(save_mutex_);
    if (started_) write_snapshot_file(true);
}

void PersistantObserver::stop_on_corrupt() { polling::PollingObserver::stop(false); }

void PersistantObserver::save() {
    if (!started_ || !is_running()) return;
    std::lock_guard lock(save_mutex_);
    try {
        write_snapshot_file(false);
        failure_logged_ = false;
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_space_on_device) {
            utils::disk_full_alert();
        } else if (!failure_logged_) {
            // Logged once until a write succeeds: the monitor saves every second.
            logger::logger().error("Cannot write the watcher snapshot " + filename_ + ": " +
                                   e.what());
            failure_logged_ = true;
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while saving the watcher snapshot file: ") + e.what());
    }
}

void PersistantObserver::write_snapshot_file(bool wait) {
    // Written as it is encoded, to a temporary file renamed over the old one
    // once whole: the state of a large tree is not copied into memory a
    // second time, and a save cut short leaves the previous file as it was.
    std::optional<platform::AtomicFile> out;
    std::uint64_t generation = 0;
    bool unchanged = false;
    bool got = with_delivered_state(
        [&](const polling::FolderStates& folders) {
            generation = delivered_generation();
            if (!wait && generation == saved_generation_) {
                unchanged = true;
                return;
            }
            out.emplace(filename_);
            SnapshotCodec::write(folders, [&](std::string_view bytes) { out->write(bytes); });
        },
        wait);
    if (!got || unchanged || !out) return;  // a delivery is in progress, or nothing new
    out->commit();
    saved_generation_ = generation;
}

bool PersistantObserver::records(const std::string& path, bool is_dir) {
    bool found = false;
    with_delivered_state(
        [&](const polling::FolderStates& folders) {
            for (const auto& [root, snapshot] : folders) {
                const polling::Node* node = snapshot->find(path);
                if (node != nullptr && node->is_dir() == is_dir) found = true;
            }
        },
        true);
    return found;
}

std::optional<platform::EntryStat> PersistantObserver::recorded_file(const std::string& path) {
    std::optional<platform::EntryStat> found;
    with_delivered_state(
        [&](const polling::FolderStates& folders) {
            for (const auto& entry : folders) {
                const polling::Node* node = entry.second->find(path);
                if (node != nullptr && !node->is_dir()) found = node->stat();
            }
        },
        true);
    return found;
}

void PersistantObserver::dispatch_current_snap_root_files() {
    for (const auto& [watch, handlers] : handlers()) {
        auto entries = platform::list_dir(watch->path);
        std::vector<FileSystemEvent> events;
        for (const auto& [name, st] : entries) {
            if (!st.is_dir) {
                events.push_back(FileSystemEvent{
                    EventKind::created, polling::child_path(watch->path, name), {}, false});
            }
        }
        for (const auto& h : handlers) {
            for (const auto& e : events) h->dispatch(e);
        }
    }
}

void PersistantObserver::dispatch_create_events_4_folder(const std::string& folder_to_watch) {
    // Every handler once, however many watches share it.
    std::vector<polling::HandlerPtr> handlers;
    for (const auto& [watch, hs] : this->handlers()) {
        for (const auto& h : hs) {
            if (std::find(handlers.begin(), handlers.end(), h) == handlers.end()) {
                handlers.push_back(h);
            }
        }
    }
    if (handlers.empty()) return;
    SnapshotDiff d = polling::diff(DirSnapshot(), DirSnapshot::take(folder_to_watch));
    sort_created_dirs(d);
    SnapshotDiff creations;
    creations.dirs_created = std::move(d.dirs_created);
    creations.files_created = std::move(d.files_created);
    dispatch_all(handlers, creations);
}

}  // namespace orvacloud::watcher
