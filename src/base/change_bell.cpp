/*
 * Pairs a ring counter with a condition variable. A caller takes rung() before checking its own
 * state and passes that to wait(), so a ring in between makes wait() return at once.
 */
#include "base/change_bell.h"

#include <condition_variable>
#include <mutex>

namespace orvacloud::change_bell {

namespace {

struct Bell {
    std::mutex mutex;
    std::condition_variable rang;
    std::uint64_t count = 0;  // under mutex
};

Bell& bell() {
    static Bell* b = new Bell;  // never destroyed: rung from threads ending after main
    return *b;
}

}  // namespace

std::uint64_t rung() {
    auto& b = bell();
    std::lock_guard lock(b.mutex);
    return b.count;
}

void ring() {
    auto& b = bell();
    {
        std::lock_guard lock(b.mutex);
        ++b.count;
    }
    b.rang.notify_all();
}

std::uint64_t wait(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    auto& b = bell();
    std::unique_lock lock(b.mutex);
    // A spurious wakeup leaves the count unchanged and the wait goes on.
    b.rang.wait_until(lock, until, [&] { return b.count != seen; });
    return b.count;
}

}  // namespace orvacloud::change_bell
