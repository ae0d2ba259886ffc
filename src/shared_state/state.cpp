// The shared process state: dictionaries, flags, the timer and worker
// registries and the core side of the application object.
#include <pthread.h>

#include <algorithm>

#include "base/logger.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::initialize {

// --- SharedDict ------------------------------------------------------------

std::optional<Json> SharedDict::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // The copy is made while the lock is held, so later changes do not reach the caller's value.
    // An entry stored as null comes back as a null Json, not as nullopt.
    return *it;
}

std::optional<std::string> SharedDict::text(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool SharedDict::present(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it != map_.end() && !it->is_null();
}

void SharedDict::set(const std::string& key, Json value) {
    {
        std::lock_guard lock(mutex_);
        map_[key] = std::move(value);
    }
    // The bell rings after the block has released mutex_, so a thread it wakes finds the new value
    // and does not have to wait for this writer.
    change_bell::ring();
}

void SharedDict::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
}

Json SharedDict::snapshot() const {
    std::lock_guard lock(mutex_);
    return map_;
}

// Swaps the whole dictionary under one lock, so a reader sees the old entries or the new ones, not
// a mix. Like erase, it does not ring the change bell.
void SharedDict::replace(Json object) {
    std::lock_guard lock(mutex_);
    map_ = std::move(object);
}

// --- threads ---------------------------------------------------------------

void set_thread_name(const std::string& name) {
    // A longer name would make pthread_setname_np fail and leave the thread's name as it was, so
    // "manual_delta_sync" (17 characters) becomes "manual_delta_sy".
    std::string n = name.substr(0, 15);  // the kernel keeps 15 characters
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

// --- TimerRegistry ---------------------------------------------------------

struct TimerRegistry::Timer {
    std::string slot;
    // Guards cancelled and fired. Code that needs both locks takes the registry's mutex_ first;
    // the timer's thread releases m before it runs the function.
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    bool fired = false;
    // Atomic because reap reads it under the registry's mutex_ without taking m.
    std::atomic<bool> finished{false};
    std::thread thread;
};

TimerRegistry::~TimerRegistry() {
    std::vector<std::shared_ptr<Timer>> all;
    {
        std::lock_guard lock(mutex_);
        all_blocked_ = true;
        slots_.clear();
        take_for_join(all, [](const Timer&) { return true; });
        // A timer of the calling thread cannot be joined: let it go.
        for (auto& t : live_) {
            // Destroying a joinable std::thread ends the process, so the handle must be detached
            // before live_ can drop the timer.
            if (t->thread.joinable()) t->thread.detach();
        }
        live_.clear();
    }
    join_all(all);
}

// Callers must have released mutex_: a timer function still running may call arm or clear, and
// would wait for that lock while this waits for its thread.
void TimerRegistry::join_all(std::vector<std::shared_ptr<Timer>>& timers) {
    const auto self = std::this_thread::get_id();
    for (auto& t : timers) {
        if (t->thread.joinable() && t->thread.get_id() != self) t->thread.join();
    }
}

// Takes finished timers (other than the calling thread's) out of live_.
void TimerRegistry::reap(std::vector<std::shared_ptr<Timer>>& out) {
    // A thread sets finished as its last step, so joining the timers collected here takes hardly
    // any time.
    const auto self = std::this_thread::get_id();
    for (auto it = live_.begin(); it != live_.end();) {
        if ((*it)->finished.load() && (*it)->thread.get_id() != self) {
            out.push_back(*it);
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TimerRegistry::arm(const std::string& slot, double seconds, std::function<void()> fn) {
    std::vector<std::shared_ptr<Timer>> done;
    bool armed = false;
    {
        std::lock_guard lock(mutex_);
        reap(done);
        if (!all_blocked_ && !blocked_.contains(slot)) {
            // Indexing creates a null entry for a new slot. It is filled below, but stays null if
            // creating the thread throws, which is why the lookups also test the pointer.
            if (auto old = slots_[slot]) {
                std::lock_guard tl(old->m);
                // This stops only a timer that is still waiting. One that has fired runs on beside
                // its replacement, so a function can re-arm its own slot.
                old->cancelled = true;
                old->cv.notify_all();
            }
            auto t = std::make_shared<Timer>();
            t->slot = slot;
            // The test is negated because comparisons with NaN are false: -5.0 and NaN both become
            // 0.0.
            if (!(seconds >= 0.0)) seconds = 0.0;  // also NaN
            auto delay = std::chrono::duration<double>(seconds);
            // The lambda's copy of t keeps the Timer alive after the registry drops it. mutex_ is
            // still held here, so even a zero-delay function that calls the registry waits until
            // this timer is recorded in slots_ and live_.
            t->thread = std::thread([t, delay, fn = std::move(fn)] {
                set_thread_name(t->slot);
                {
                    std::unique_lock tl(t->m);
                    // The predicate catches a cancel made before the wait begins and ignores
                    // spurious wake-ups. A cancel that lands after the delay has passed, but
                    // before m is taken again, still wins.
                    t->cv.wait_for(tl, delay, [&] { return t->cancelled; });
                    if (t->cancelled) {
                        t->finished = true;
                        return;
                    }
                    // Set under m, so a cancel either comes first and the function does not run,
                    // or comes later and leaves the run alone.
                    t->fired = true;
                }
                // An exception leaving the thread's function would end the process. Caught here,
                // it is logged and finished is still set, so reap can collect the timer.
                try {
                    fn();
                } catch (...) {
                    logger::logger().exception("Exception occurred in timer " + t->slot);
                }
                t->finished = true;
            });
            slots_[slot] = t;
            live_.push_back(t);
            armed = true;
        }
    }
    join_all(done);
    return armed;
}

void TimerRegistry::clear(const std::string& slot) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    if (it == slots_.end() || !it->second) return;
    {
        std::lock_guard tl(it->second->m);
        it->second->cancelled = true;
    }
    it->second->cv.notify_all();
    // Only the slot's reference goes. live_ keeps the timer, so a later arm or stop can still join
    // its thread.
    slots_.erase(it);
}

void TimerRegistry::stop(const std::vector<std::string>& slots) {
    std::vector<std::shared_ptr<Timer>> to_join;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : slots) {
            // Blocked before the wait below, so a function still running that tries to re-arm its
            // slot gets false from arm.
            blocked_.insert(s);
            slots_.erase(s);
        }
        // The search goes through live_ by name, not through slots_, so timers that were replaced
        // or cleared earlier but still run are waited for too.
        take_for_join(to_join, [&](const Timer& t) {
            return std::find(slots.begin(), slots.end(), t.slot) != slots.end();
        });
    }
    join_all(to_join);
}

void TimerRegistry::stop_all() {
    std::vector<std::shared_ptr<Timer>> to_join;
    {
        std::lock_guard lock(mutex_);
        all_blocked_ = true;
        slots_.clear();
        take_for_join(to_join, [](const Timer&) { return true; });
    }
    join_all(to_join);
}

// Cancels the timers that `which` selects and moves them out of live_, so
// exactly one caller joins each thread.  The calling thread's own timer
// stays (it cannot join itself).
void TimerRegistry::take_for_join(std::vector<std::shared_ptr<Timer>>& out,
                                  const std::function<bool(const Timer&)>& which) {
    const auto self = std::this_thread::get_id();
    for (auto it = live_.begin(); it != live_.end();) {
        Timer& t = **it;
        if (!which(t)) {
            ++it;
            continue;
        }
        {
            std::lock_guard tl(t.m);
            t.cancelled = true;
        }
        t.cv.notify_all();
        // Left in live_, it is joined by a later arm or stop on another thread, or detached by the
        // destructor.
        if (t.thread.get_id() == self) {
            ++it;
            continue;
        }
        out.push_back(*it);
        it = live_.erase(it);
    }
}

// Lifts the general block and the blocks on single slots. Timers cancelled by a stop do not come
// back; they must be armed again.
void TimerRegistry::resume() {
    std::lock_guard lock(mutex_);
    all_blocked_ = false;
    blocked_.clear();
}

bool TimerRegistry::pending(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    if (it == slots_.end() || !it->second) return false;
    std::lock_guard tl(it->second->m);
    return !it->second->fired && !it->second->cancelled;
}

bool TimerRegistry::occupied(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    return it != slots_.end() && it->second != nullptr;
}

std::size_t TimerRegistry::pending_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // live_ also holds replaced timers, but those are cancelled: a slot armed twice in a row may
    // have two entries here and counts once.
    for (const auto& t : live_) {
        std::lock_guard tl(t->m);
        if (!t->fired && !t->cancelled) ++n;
    }
    return n;
}

bool TimerRegistry::stopped(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    return all_blocked_ || blocked_.contains(slot);
}

void TimerRegistry::reset() {
    // The block holds while the threads are joined, so a run in progress cannot re-arm before
    // resume lifts it.
    stop_all();
    resume();
}

TimerRegistry& scheduler_ids() {
    static TimerRegistry registry;
    return registry;
}

// --- ThreadRegistry --------------------------------------------------------

struct ThreadRegistry::Worker {
    // True before the thread exists, so a second start right after the first finds the slot taken.
    // It turns false only after fn has returned or thrown.
    std::atomic<bool> alive{true};
    std::thread thread;
};

ThreadRegistry::~ThreadRegistry() { join_all(); }

bool ThreadRegistry::start(const std::string& slot, std::function<void()> fn) {
    std::shared_ptr<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        if (it != slots_.end() && it->second) {
            if (it->second->alive.load()) return false;
            // Holds the ended worker past its replacement in slots_, so its thread can be joined
            // once mutex_ is released.
            finished = it->second;
        }
        auto w = std::make_shared<Worker>();
        w->thread = std::thread([w, slot, fn = std::move(fn)] {
            set_thread_name(slot);
            try {
                fn();
            } catch (...) {
                logger::logger().exception("Exception occurred in worker " + slot);
            }
            w->alive = false;
        });
        slots_[slot] = w;
    }
    if (finished && finished->thread.joinable() &&
        finished->thread.get_id() != std::this_thread::get_id()) {
        finished->thread.join();
    } else if (finished && finished->thread.joinable()) {
        finished->thread.detach();
    }
    return true;
}

bool ThreadRegistry::is_alive(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    return it != slots_.end() && it->second && it->second->alive.load();
}

bool ThreadRegistry::occupied(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(slot);
    return it != slots_.end() && it->second != nullptr;
}

void ThreadRegistry::clear_if_finished(const std::string& slot) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end() || !it->second || it->second->alive.load()) return;
        w = it->second;
        // Taking the entry out under the lock leaves this call as the only one to join the thread.
        // start, join and join_for hand a worker over in the same way.
        slots_.erase(it);
    }
    if (w->thread.joinable()) {
        if (w->thread.get_id() != std::this_thread::get_id()) {
            w->thread.join();
        } else {
            w->thread.detach();
        }
    }
}

void ThreadRegistry::join(const std::string& slot) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end() || !it->second) return;
        if (it->second->thread.get_id() == std::this_thread::get_id()) return;
        w = it->second;
        // The slot is emptied before the wait, so is_alive reports false and start accepts a new
        // worker of this name while the old one is still ending. join_for keeps the slot until its
        // worker has ended.
        slots_.erase(it);
    }
    if (w->thread.joinable()) w->thread.join();
}

bool ThreadRegistry::join_for(const std::string& slot, std::chrono::milliseconds limit) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end() || !it->second) return true;
        if (it->second->thread.get_id() == std::this_thread::get_id()) return false;
        w = it->second;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // std::thread has no timed join, so the flag is polled. With a limit of 12 ms the checks fall
    // at about 0, 5, 10 and 15 ms and the last returns false, so the wait can overrun by about one
    // sleep.
    while (w->alive.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(slot);
        // Also reached when start has put a new worker into the slot; that one is left alone.
        if (it == slots_.end() || it->second != w) return true;  // another joiner took it
        slots_.erase(it);
    }
    if (w->thread.joinable()) w->thread.join();
    return true;
}

void ThreadRegistry::join_all() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        // The names are copied first because join takes mutex_ itself and a std::mutex cannot be
        // locked twice by one thread. If a worker makes this call, its own slot stays filled.
        for (const auto& [name, w] : slots_) names.push_back(name);
    }
    for (const auto& n : names) join(n);
}

ThreadRegistry& thread_ids() {
    static ThreadRegistry registry;
    return registry;
}

// --- the rest of the state -------------------------------------------------

ThreadState& thread_state() {
    static ThreadState s;
    return s;
}

Json State::last_logged_type() const {
    std::lock_guard lock(mutex_);
    return last_logged_type_;
}

void State::set_last_logged_type(Json value) {
    std::lock_guard lock(mutex_);
    last_logged_type_ = std::move(value);
}

State& state() {
    static State s;
    return s;
}

SharedDict& device_details() { return state().device_details; }
SharedDict& version_details() { return state().version_details; }

void set_screen_size(double width, double height) {
    state().screen_width = width;
    state().screen_height = height;
    // Roughly height / 900: a height of 900 gives 0.99999, and 1080 gives 1.199988.
    state().font_adjuster = height * 0.0011111;
}

std::string default_dc_code() { return "dc1"; }

// The getters of this class return copies made under mutex_, so no caller holds a reference to a
// member that another thread may change.
bool AppContext::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void AppContext::set_running(bool on) {
    std::lock_guard lock(mutex_);
    running_ = on;
}

std::optional<std::string> AppContext::access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
}

std::optional<std::string> AppContext::refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_token_;
}

void AppContext::set_tokens(std::optional<std::string> access, std::optional<std::string> refresh) {
    std::lock_guard lock(mutex_);
    access_token_ = std::move(access);
    refresh_token_ = std::move(refresh);
}

// Must be called without mutex_ held, since set_tokens takes it.
void AppContext::clear_tokens() { set_tokens(std::nullopt, std::nullopt); }

std::string AppContext::userDCCode() const {
    std::lock_guard lock(mutex_);
    return user_dc_code_;
}

void AppContext::set_userDCCode(std::string code) {
    std::lock_guard lock(mutex_);
    user_dc_code_ = std::move(code);
}

Json AppContext::dcUrl_data() const {
    std::lock_guard lock(mutex_);
    return dc_url_data_;
}

void AppContext::set_dcUrl_data(Json list) {
    std::lock_guard lock(mutex_);
    dc_url_data_ = std::move(list);
}

std::string AppContext::current_screen() const {
    std::lock_guard lock(mutex_);
    return current_screen_;
}

void AppContext::set_current_screen(std::string name) {
    std::lock_guard lock(mutex_);
    current_screen_ = std::move(name);
}

void AppContext::reset() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        access_token_.reset();
        refresh_token_.reset();
        dc_url_data_ = Json::array();
        current_screen_.clear();
    }
    // Stays outside the block above: set_userDCCode locks mutex_ itself and would deadlock inside
    // it.
    set_userDCCode(default_dc_code());
}

AppContext& app() {
    // Built once, on the first call, and not deleted, so it stays usable for threads that the
    // registries join at process exit.
    static AppContext* ctx = [] {
        auto* c = new AppContext();
        c->set_userDCCode(default_dc_code());
        return c;
    }();
    return *ctx;
}

void reset_shared_state() {
    // Timers stop first, so a worker started by a timer function still running is in its slot when
    // join_all collects the names. join_all only waits: a worker that does not end by itself
    // blocks the reset here.
    scheduler_ids().reset();
    thread_ids().join_all();
    auto& ts = thread_state();
    // Cleared only after the joins, so a worker that ends on seeing suspend can still see it.
    ts.network_pause = false;
    ts.manual_pause = false;
    ts.suspend = false;
    ts.suspend_upload = false;
    auto& s = state();
    s.device_details.replace(Json::object());
    // The same entries as the initialiser of version_details in State; the two must change
    // together.
    s.version_details.replace(
        Json::object({{"app_version", kAppVersion}, {"db_version", kDbVersion}}));
    s.family_members_pics.replace(Json::object());
    s.dwn_data_idx = -1;
    s.upl_data_idx = -1;
    s.selectnsync_clicked = false;
    s.uploading_cnt = 0;
    s.set_last_logged_type(Json());
    s.screen_width = 0.0;
    s.screen_height = 0.0;
    s.font_adjuster = 0.0;
    app().reset();
    detail::reset_config_state();
}

}  // namespace orvacloud::initialize
