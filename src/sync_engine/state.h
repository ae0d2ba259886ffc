// Process-wide values of the sync engine: the lock over the activity rows
// and the counters, the lock held while the delta timer is replaced, the
// flags that keep automatic and manual delta runs apart, the disk-space
// alert level and the counters shown by the tray status.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"

namespace orvacloud::sync_engine {

// The `auto` and `manual` flags of `sync`: true while an automatic or a
// manual delta run is under way.  Taking a flag and testing the other one
// is one step, so two runs never overlap.
class SyncFlags {
public:
    // Sets `auto` unless a run (either kind) is under way.
    bool try_begin_auto();
    // Sets `manual` unless a run (either kind) is under way.
    bool try_begin_manual();
    void end_auto();
    void end_manual();
    bool auto_running() const;
    bool manual_running() const;
    void reset();

private:
    mutable std::mutex mutex_;
    bool auto_ = false;
    bool manual_ = false;
};

struct State {
    // Guards the tray activity rows and the download counters; handed to the
    // workers and to the store functions that add activity rows.  Never held
    // across a service request or a disk operation.
    std::mutex mutex;
    // Held while the delta timer of `scheduler_ids` is replaced.
    std::mutex scheduler_lock;
    SyncFlags sync;
    // The disk-space alert level last raised: 0, 80, 90 or 100.
    std::atomic<int> state{0};

    std::atomic<std::int64_t> total_dwn_events{0};
    std::atomic<std::int64_t> total_upl_events{0};
    std::atomic<std::int64_t> total_nms_events{0};
    std::atomic<std::int64_t> total_backup_events{0};
    std::atomic<std::int64_t> already_downloaded_cnt{0};
    std::atomic<std::int64_t> downloading_cnt{0};

    // True while a logout is under way.
    std::atomic<bool> is_Logout_init{false};
    // True while the metadata fetch (initial listing and the start of the
    // delta chain) runs; a second one is refused.
    std::atomic<bool> metadata_running{false};
    // Whether the application window has the input focus (the application
    // side keeps it; analytics read it from workers).
    std::atomic<bool> window_focused{false};
    // Whether the tray panel is loaded (the application side keeps it); the
    // workers then keep its header and lists up to date.
    std::atomic<bool> tray_loaded{false};
    // The display's scaling factor (the application side keeps it); tray
    // font sizes are scaled by it.
    std::atomic<double> scaling_factor{1.0};

    // Remote removals whose local copy could not be removed, by object key
    // (the listed change): tried again at the start of every delta run.
    std::mutex retry_mutex;
    std::map<std::string, Json> removal_retries;
    // Remote moves into a folder that had no record yet, by object key (the
    // listed change): tried again at the end of the run and at the start of
    // every later one, until the folder is known or the object changed.
    std::map<std::string, Json> deferred_moves;

    // Files whose download failed in the download worker's latest run, by
    // object key (under `mutex`): the status line never says everything is
    // up to date while one of them waits.
    std::set<std::string> failed_downloads;
};

// The module's state.
State& state();
// Back to the values at load (tests, and logout for the per-user values).
void reset_state();

}  // namespace orvacloud::sync_engine

namespace orvacloud {
namespace core = sync_engine;
}
