/*
 * Holds the engine's single shared state and the paired flags that admit one delta run at a time.
 * A run begins by taking a flag and must end by clearing that same flag; the state itself is built
 * on first use.
 */
#include "sync_engine/state.h"

#include "sync_engine/delta_internal.h"

namespace orvacloud::sync_engine {

bool SyncFlags::try_begin_auto() {
    std::lock_guard lock(mutex_);
    // Both flags are tested under the lock that sets one, so of two simultaneous callers exactly
    // one gets true.
    if (auto_ || manual_) return false;
    auto_ = true;
    return true;
}

bool SyncFlags::try_begin_manual() {
    std::lock_guard lock(mutex_);
    if (auto_ || manual_) return false;
    manual_ = true;
    return true;
}

void SyncFlags::end_auto() {
    std::lock_guard lock(mutex_);
    auto_ = false;
}

void SyncFlags::end_manual() {
    std::lock_guard lock(mutex_);
    manual_ = false;
}

bool SyncFlags::auto_running() const {
    std::lock_guard lock(mutex_);
    return auto_;
}

bool SyncFlags::manual_running() const {
    std::lock_guard lock(mutex_);
    return manual_;
}

// Clears both flags even if a run still holds one.
void SyncFlags::reset() {
    std::lock_guard lock(mutex_);
    auto_ = false;
    manual_ = false;
}

State& state() {
    static State s;
    return s;
}

// Each container group is cleared under its own mutex, taken one after the other and never nested,
// so no lock order arises. The scaling factor keeps its value.
void reset_state() {
    State& s = state();
    s.sync.reset();
    s.state = 0;
    s.total_dwn_events = 0;
    s.total_upl_events = 0;
    s.total_nms_events = 0;
    s.total_backup_events = 0;
    s.already_downloaded_cnt = 0;
    s.downloading_cnt = 0;
    s.is_Logout_init = false;
    s.metadata_running = false;
    s.window_focused = false;
    s.tray_loaded = false;
    {
        std::lock_guard lock(s.mutex);
        s.failed_downloads.clear();
    }
    {
        std::lock_guard lock(s.retry_mutex);
        s.removal_retries.clear();
        s.deferred_moves.clear();
    }
    delta_detail::forget_passes();
}

}  // namespace orvacloud::sync_engine
