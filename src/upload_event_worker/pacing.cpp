/*
 * Paces the queue workers by polling the shared thread flags and by deriving each retry wait from
 * one process-wide base delay.
 */
#include "upload_event_worker/pacing.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "shared_state/state.h"

namespace orvacloud::upload_event_worker {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultRetryDelay{250};
constexpr milliseconds kMaxRetryDelay{30000};

std::atomic<milliseconds::rep> g_retry_delay{kDefaultRetryDelay.count()};

}  // namespace

bool wait_unless_suspended(milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    auto& flags = initialize::thread_state();
    while (!flags.suspend) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        // Slices of at most 20 ms bound how late a set flag is noticed; the last slice is cut to
        // the time left.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, milliseconds(20)));
    }
    return false;
}

bool uploads_paused() {
    auto& flags = initialize::thread_state();
    return flags.network_pause || flags.manual_pause || flags.suspend_upload;
}

milliseconds retry_delay(int failures) {
    milliseconds delay{g_retry_delay.load()};
    // Stopping at the cap keeps a large count from overflowing: from 250 ms, 8 failures reach
    // 32000, returned as 30000.
    for (int i = 1; i < failures && delay < kMaxRetryDelay; ++i) delay *= 2;
    return std::min(delay, kMaxRetryDelay);
}

// Zero or a negative base restores the default, as doubling zero would never grow.
void set_retry_delay(milliseconds base) {
    g_retry_delay = base.count() > 0 ? base.count() : kDefaultRetryDelay.count();
}

}  // namespace orvacloud::upload_event_worker
