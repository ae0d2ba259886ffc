// The shared process state: pause flags, the registries of worker threads
// and timers, dictionaries shared by every thread, and the core side of the
// one application object.  It sits below the store and the HTTP layer; the
// start-up (initialize/) fills it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/change_bell.h"
#include "base/common.h"
#include "base/json.h"

namespace orvacloud::initialize {

// Pause flags that every worker reads before each request, chunk and pass.
// A flag that rings the change bell when it is set, so that a thread
// sleeping until something changes sees it at once.
class WakingFlag {
public:
    bool load() const { return value_.load(); }
    operator bool() const { return value_.load(); }  // NOLINT
    void store(bool v) {
        value_.store(v);
        change_bell::ring();
    }
    bool operator=(bool v) {  // NOLINT
        store(v);
        return v;
    }
    bool exchange(bool v) {
        const bool before = value_.exchange(v);
        change_bell::ring();
        return before;
    }

private:
    std::atomic<bool> value_{false};
};

struct ThreadState {
    WakingFlag network_pause;
    WakingFlag manual_pause;
    WakingFlag suspend;
    WakingFlag suspend_upload;
};
ThreadState& thread_state();

// A dictionary shared by every thread and changed in place: each read and
// write of one entry is atomic, and `snapshot` gives a consistent copy.
class SharedDict {
public:
    explicit SharedDict(Json initial = Json::object()) : map_(std::move(initial)) {}
    std::optional<Json> get(const std::string& key) const;
    // The entry as text; nullopt when missing or not a string.
    std::optional<std::string> text(const std::string& key) const;
    // The entry exists and is not null.
    bool present(const std::string& key) const;
    void set(const std::string& key, Json value);
    void erase(const std::string& key);
    Json snapshot() const;
    void replace(Json object);

private:
    mutable std::mutex mutex_;
    Json map_;
};

// Registry of the process's one-shot timers (`scheduler_ids`), by slot name:
// "network", "delta_sync", "self_diagnose", "app_settings", "analytics_schd",
// "app_update_schd".  A timer runs its function once, on a thread of its own
// named after its slot.  Arming a slot cancels the timer pending there.
// Cancelling is final.  `stop` (logout, exit) cancels a slot's timers, waits
// for a run in progress and blocks the slot, so nothing re-arms behind it
// until `resume`.
class TimerRegistry {
public:
    TimerRegistry() = default;
    ~TimerRegistry();
    TimerRegistry(const TimerRegistry&) = delete;
    TimerRegistry& operator=(const TimerRegistry&) = delete;

    // False (and nothing armed) when the slot is stopped.
    bool arm(const std::string& slot, double seconds, std::function<void()> fn);
    // Cancels the pending timer of the slot (if any) and empties the slot;
    // does not wait and does not block the slot.
    void clear(const std::string& slot);
    // Cancels every timer of the slots, waits for runs in progress (never for
    // the calling thread) and blocks the slots until `resume`.
    void stop(const std::vector<std::string>& slots);
    void stop_all();
    // Unblocks every slot (a new sign-in).
    void resume();

    // The slot holds a timer that has neither fired nor been cancelled.
    bool pending(const std::string& slot) const;
    // The slot holds a timer (pending, running or done).
    bool occupied(const std::string& slot) const;
    // Timers of all slots that have neither fired nor been cancelled.
    std::size_t pending_count() const;
    bool stopped(const std::string& slot) const;
    // Cancels and joins everything and unblocks every slot (tests).
    void reset();

    struct Timer;

private:
    void reap(std::vector<std::shared_ptr<Timer>>& out);
    void take_for_join(std::vector<std::shared_ptr<Timer>>& out,
                       const std::function<bool(const Timer&)>& which);
    static void join_all(std::vector<std::shared_ptr<Timer>>& timers);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Timer>> slots_;
    std::vector<std::shared_ptr<Timer>> live_;  // every timer whose thread is not joined yet
    std::set<std::string> blocked_;
    bool all_blocked_ = false;
};
TimerRegistry& scheduler_ids();

// Registry of the worker threads (`thread_ids`), by slot name: "metadata",
// "monitor", "download", "upload", "nms", "backup", "delta_sync",
// "manual_delta_sync".  A slot holds a named thread with a liveness flag.
class ThreadRegistry {
public:
    ThreadRegistry() = default;
    ~ThreadRegistry();
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // Starts `fn` on a new thread named `slot`.  False when a live worker
    // holds the slot (a finished one is joined and replaced).
    bool start(const std::string& slot, std::function<void()> fn);
    bool is_alive(const std::string& slot) const;
    bool occupied(const std::string& slot) const;
    // Joins and empties the slot when its worker has ended (the supervisor).
    void clear_if_finished(const std::string& slot);
    // Waits for the slot's worker and empties the slot; never waits for the
    // calling thread.
    void join(const std::string& slot);
    // The same with a bound: false (the slot left as it is) when the worker
    // is still running after `limit`, or when it is the calling thread.
    bool join_for(const std::string& slot, std::chrono::milliseconds limit);
    void join_all();

    struct Worker;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Worker>> slots_;
};
ThreadRegistry& thread_ids();

// Names the calling thread (shown by debuggers and `ps -L`).
void set_thread_name(const std::string& name);

// The rest of the shared scalar state.
struct State {
    SharedDict device_details;
    SharedDict version_details{
        Json::object({{"app_version", kAppVersion}, {"db_version", kDbVersion}})};
    SharedDict family_members_pics;
    std::atomic<int> dwn_data_idx{-1};
    std::atomic<int> upl_data_idx{-1};
    std::atomic<bool> selectnsync_clicked{false};
    std::atomic<int> uploading_cnt{0};
    std::mutex logout_mutex;
    std::atomic<double> screen_width{0.0};
    std::atomic<double> screen_height{0.0};
    std::atomic<double> font_adjuster{0.0};

    // Sign-in method of the signed-in or last signed-in user (a LoginMode
    // value as stored in logged_detail.json), null when none.
    Json last_logged_type() const;
    void set_last_logged_type(Json value);

private:
    mutable std::mutex mutex_;
    Json last_logged_type_;
};
State& state();
SharedDict& device_details();
SharedDict& version_details();
// Sets the display metrics (the application side, at start and when the
// display changes): font_adjuster = height * 0.0011111.
void set_screen_size(double width, double height);

// The core side of the one application object: whether an application runs
// at all, the session's tokens, the user's data-centre code and what the
// start-up, the device-settings job and the network monitor read and write
// of it.  Qt-free; every read and write is whole (both tokens change
// together).  Writers of the tokens hold the store's `token_mutex`.
class AppContext {
public:
    // Whether an application object is running (set by the application at
    // start and cleared at exit).  Signed requests need one.
    bool running() const;
    void set_running(bool on);

    std::optional<std::string> access_token() const;
    std::optional<std::string> refresh_token() const;
    // Replaces both tokens at once (readers see both old or both new).
    void set_tokens(std::optional<std::string> access, std::optional<std::string> refresh);
    // Forgets the tokens (logout); keeps `running`.
    void clear_tokens();

    // The user's data-centre code.
    std::string userDCCode() const;
    void set_userDCCode(std::string code);
    Json dcUrl_data() const;
    void set_dcUrl_data(Json list);
    // Name of the screen shown now ("" before the first one).
    std::string current_screen() const;
    void set_current_screen(std::string name);

    // Not running, no tokens, default data-centre code, no screen (tests).
    void reset();

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    std::optional<std::string> access_token_;
    std::optional<std::string> refresh_token_;
    std::string user_dc_code_;
    Json dc_url_data_ = Json::array();
    std::string current_screen_;
};
// The service's default data-centre code, the initial `userDCCode`.
std::string default_dc_code();
AppContext& app();

// Back to the state right after load: configuration, dictionaries, flags,
// timers (cancelled and joined), workers (joined), app context.  Tests.
void reset_shared_state();

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
