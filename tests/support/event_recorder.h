// A handler that records the file system events it is handed, and waiting
// on conditions with a time-out (never a fixed sleep).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "polling/observer.h"

namespace orvacloud::testing {

// Calls `pred` until it holds or `timeout` passes; returns its last answer.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class EventRecorder : public polling::EventHandler {
public:
    using Event = polling::FileSystemEvent;
    using Events = std::vector<Event>;

    void on_created(const Event& e) override { add(e); }
    void on_deleted(const Event& e) override { add(e); }
    void on_modified(const Event& e) override { add(e); }
    void on_moved(const Event& e) override { add(e); }

    Events events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits until `pred` holds for the events recorded so far.
    bool wait_for(const std::function<bool(const Events&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    // Waits until an event equal to `e` was recorded.
    bool wait_for(const Event& e, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for([&](const Events& all) { return contains(all, e); }, timeout);
    }
    static bool contains(const Events& all, const Event& e) {
        for (const auto& x : all) {
            if (x == e) return true;
        }
        return false;
    }
    // Events of this path (as source or destination).
    static Events about(const Events& all, const std::string& path) {
        Events out;
        for (const auto& x : all) {
            if (x.src_path == path || x.dest_path == path) out.push_back(x);
        }
        return out;
    }

protected:
    virtual void add(const Event& e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Events events_;
};

inline polling::FileSystemEvent created(const std::string& p, bool dir = false) {
    return {polling::EventKind::created, p, {}, dir};
}
inline polling::FileSystemEvent deleted(const std::string& p, bool dir = false) {
    return {polling::EventKind::deleted, p, {}, dir};
}
inline polling::FileSystemEvent modified(const std::string& p, bool dir = false) {
    return {polling::EventKind::modified, p, {}, dir};
}
inline polling::FileSystemEvent moved(const std::string& from, const std::string& to,
                                      bool dir = false) {
    return {polling::EventKind::moved, from, to, dir};
}

}  // namespace orvacloud::testing
