/*
 * Ends the process when a test overruns its time. A gtest listener arms a deadline as a test
 * starts and disarms it as the test ends, while a detached thread waits on that deadline and
 * aborts once it passes. Both sides meet in one `Watch`, whose mutex guards the name, the deadline
 * and the armed flag.
 */
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace orvacloud::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the watching thread reads.  Never destroyed: the thread waits on it
// until the process ends, and gtest deletes its listeners during the exit.
struct Watch {
    std::chrono::seconds limit{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::string what;
    Clock::time_point deadline{};
    bool armed = false;

    void arm(std::string name) {
        std::lock_guard lock(mutex);
        what = std::move(name);
        deadline = Clock::now() + limit;
        armed = true;
        wake.notify_all();
    }
    // Needs no notify: the thread wakes at the old deadline, finds `armed` false and goes back to
    // waiting.
    void disarm() {
        std::lock_guard lock(mutex);
        armed = false;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!armed) {
                wake.wait(lock);
                continue;
            }
            // Copied because `arm` may move the deadline during the wait. With a limit of 10 s, a
            // wait begun at 0 ends at 10; if another test was armed at 9, the deadline is now 19,
            // the comparison fails and the loop waits again.
            const auto until = deadline;
            if (wake.wait_until(lock, until) == std::cv_status::timeout && armed &&
                deadline == until) {
                std::fprintf(stderr, "\n[ TIMEOUT  ] %s ran longer than %lld s\n", what.c_str(),
                             static_cast<long long>(limit.count()));
                // `abort` need not flush the streams, and gtest's buffered output would be lost
                // with them.
                std::fflush(stdout);
                std::fflush(stderr);
                std::abort();
            }
        }
    }
};

Watch* watch = nullptr;

class WatchListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        watch->arm(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { watch->disarm(); }
    // What runs after the last test (static destructors, the exit) may hang
    // too.
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        watch->arm("the end of the test program");
    }
};

}  // namespace

void install_test_watchdog() {
    const char* value = std::getenv("ORVACLOUD_TEST_TIMEOUT");
    const long seconds = value ? std::strtol(value, nullptr, 10) : 0;
    // Text that is not a number parses as 0 and installs nothing, and a second call leaves the
    // first watchdog in place.
    if (seconds <= 0 || watch) return;
    watch = new Watch;
    // Set before the thread starts and not written afterwards.
    watch->limit = std::chrono::seconds(seconds);
    std::thread([] { watch->run(); }).detach();
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchListener);
}

}  // namespace orvacloud::testing
