/*
 * Exercises the state that the client's threads share: starting values, the font factor, the named
 * timer slots and the named worker slots. Callbacks run on other threads, so the tests record what
 * happened in atomics, poll with `eventually` for what must happen, then sleep a fixed time to
 * show that nothing more follows. Callbacks capture locals by reference, so they have to be
 * finished or cancelled before the test body ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "initialize/initialize.h"
#include "support/init_env.h"

using namespace orvacloud;
using namespace std::chrono_literals;

namespace {

class SharedState : public orvacloud::testing::InitEnvironment {};

// Waits until `pred` holds or two seconds passed.
template <typename Pred>
bool eventually(Pred pred) {
    // 200 polls with 10 ms between them make up the two seconds; a sleep may last longer, so this
    // is a minimum.
    for (int i = 0; i < 200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // Catches a condition that came true during the last sleep.
    return pred();
}

}  // namespace

TEST_F(SharedState, StartsEmptyWithDefaultVersionsAndNoTimers) {
    EXPECT_TRUE(init::orvacloud_config().empty());
    EXPECT_TRUE(init::device_details().snapshot().empty());
    EXPECT_EQ(init::version_details().text("app_version"), "2.00.21");
    EXPECT_EQ(init::version_details().text("db_version"), "1.8");
    EXPECT_EQ(init::state().dwn_data_idx.load(), -1);
    EXPECT_EQ(init::state().upl_data_idx.load(), -1);
    EXPECT_FALSE(init::thread_state().network_pause.load());
    for (const char* slot :
         {"network", "delta_sync", "self_diagnose", "app_settings", "analytics_schd"}) {
        EXPECT_FALSE(init::scheduler_ids().occupied(slot)) << slot;
    }
    EXPECT_EQ(init::app().userDCCode(), init::default_dc_code());
}

TEST_F(SharedState, FontAdjusterFollowsScreenHeight) {
    init::set_screen_size(1920, 1080);
    // Both results are the height times 0.0011111: 1080 gives 1.199988 and 720 gives 0.799992.
    EXPECT_NEAR(init::state().font_adjuster.load(), 1.199988, 1e-9);
    init::set_screen_size(1280, 720);
    EXPECT_NEAR(init::state().font_adjuster.load(), 0.799992, 1e-9);
}

TEST_F(SharedState, ArmingASlotCancelsTheTimerPendingThere) {
    std::atomic<int> first{0}, second{0};
    // The longer delay goes first, so this timer is still pending when the second one replaces it.
    ASSERT_TRUE(init::scheduler_ids().arm("app_settings", 0.2, [&] { ++first; }));
    ASSERT_TRUE(init::scheduler_ids().arm("app_settings", 0.05, [&] { ++second; }));
    EXPECT_EQ(init::scheduler_ids().pending_count(), 1u);
    ASSERT_TRUE(eventually([&] { return second.load() == 1; }));
    // Goes past the 0.2 s at which the replaced timer would have fired.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

TEST_F(SharedState, StopWaitsForARunAndNothingReArmsBehindIt) {
    auto& timers = init::scheduler_ids();
    std::atomic<bool> running{false};
    std::atomic<int> runs{0};
    // Starts as true, so that false at the end can come only from a refused arm.
    std::atomic<bool> rearmed{true};
    // A named std::function, because the job passes itself to arm again.
    std::function<void()> job = [&] {
        running = true;
        std::this_thread::sleep_for(100ms);
        ++runs;
        // A run that ends after the stop tries to re-arm, as every job does.
        rearmed = timers.arm("self_diagnose", 0.01, job);
    };
    ASSERT_TRUE(timers.arm("self_diagnose", 0.0, job));
    // Makes the stop fall into the job's 100 ms sleep, not before the run.
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    timers.stop({"self_diagnose"});
    // The run in progress finished before stop returned; its re-arm failed.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(rearmed.load());
    EXPECT_FALSE(timers.pending("self_diagnose"));
    EXPECT_FALSE(timers.arm("self_diagnose", 0.0, job));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.load(), 1);
    // Other slots keep working until their own stop; a new sign-in resumes.
    EXPECT_TRUE(timers.arm("app_settings", 10, [] {}));
    timers.resume();
    EXPECT_TRUE(timers.arm("self_diagnose", 10, [] {}));
}

TEST_F(SharedState, TimerReArmingItselfKeepsOneChain) {
    auto& timers = init::scheduler_ids();
    std::atomic<int> runs{0};
    std::function<void()> job = [&] {
        // Runs 1 to 4 arm the slot again and the fifth does not, hence five runs and nothing
        // pending.
        if (++runs < 5) timers.arm("network", 0.0, job);
    };
    timers.arm("network", 0.0, job);
    ASSERT_TRUE(eventually([&] { return runs.load() == 5; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 5);
    EXPECT_EQ(timers.pending_count(), 0u);
}

TEST_F(SharedState, WorkerSlotHoldsOneLiveThreadAndIsFreedWhenItEnds) {
    auto& workers = init::thread_ids();
    std::atomic<bool> release{false};
    ASSERT_TRUE(workers.start("download", [&] {
        while (!release) std::this_thread::sleep_for(5ms);
    }));
    EXPECT_TRUE(workers.is_alive("download"));
    EXPECT_FALSE(workers.start("download", [] {}));
    release = true;
    ASSERT_TRUE(eventually([&] { return !workers.is_alive("download"); }));
    // The slot is checked as free only after this call; the thread's end alone is not taken as
    // enough.
    workers.clear_if_finished("download");
    EXPECT_FALSE(workers.occupied("download"));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(workers.start("download", [&] { ran = true; }));
    workers.join("download");
    EXPECT_TRUE(ran.load());
}
