/*
 * Checks the guard that admits one sync run at a time, automatic or manual, and the table through
 * which modules register their worker functions. Both are shared by the whole process, so each
 * test resets the part it uses first. A successful begin call holds the slot until the matching
 * end call or a reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync_engine/state.h"
#include "sync_engine/workers.h"

namespace core = orvacloud::core;

TEST(SyncEngineState, AutomaticAndManualRunsExcludeEachOther) {
    core::reset_state();
    auto& sync = core::state().sync;
    ASSERT_TRUE(sync.try_begin_auto());
    EXPECT_FALSE(sync.try_begin_manual());
    EXPECT_FALSE(sync.try_begin_auto());
    sync.end_auto();
    ASSERT_TRUE(sync.try_begin_manual());
    EXPECT_FALSE(sync.try_begin_auto());
    sync.end_manual();
    EXPECT_FALSE(sync.auto_running());
    EXPECT_FALSE(sync.manual_running());
}

TEST(SyncEngineState, OnlyOneOfManyRacingStartsWins) {
    core::reset_state();
    auto& sync = core::state().sync;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // No thread ends its run, so the slot stays taken and the other seven starts must fail
            // in whatever order they come.
            bool won = (i % 2 == 0) ? sync.try_begin_auto() : sync.try_begin_manual();
            if (won) ++winners;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    core::reset_state();
}

TEST(SyncEngineWorkers, TableHoldsWhatTheModulesRegistered) {
    core::clear_worker_entries();
    EXPECT_FALSE(core::worker_entries().process_upload_events);
    std::string seen;
    core::set_process_upload_events([&](const core::WorkerArgs& a) { seen = a.user_id; });
    auto table = core::worker_entries();
    ASSERT_TRUE(table.process_upload_events);
    EXPECT_FALSE(table.process_nms_events);
    table.process_upload_events(core::WorkerArgs{"u1", std::nullopt, false, nullptr});
    EXPECT_EQ(seen, "u1");
    core::clear_worker_entries();
}
