/*
 * Checks how events are parked under a key in nms_ignored_events and later replayed into the
 * nms_events queue. A replay comes in two forms: read the rows and hand them to
 * process_ignored_nms_events, or let replay_nms_ignored_events do both for a key. The tests hold
 * both to the same promise: a parked row ends up in exactly one of the two tables, in its old
 * order, also when another thread parks or replays meanwhile or when the queue cannot be written.
 */
#include <atomic>
#include <set>
#include <thread>

#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

class LocalStoreParked : public LocalStoreTest {};

TEST_F(LocalStoreParked, KeysMatchExactlyAndAllMeansEveryRow) {
    // The third argument is the key the row is parked under, the fourth the source path of the
    // event. A key can be a word such as "upload" or a folder path.
    ls::set_nms_ignored_events(800, false, "upload", "/s/u.txt", std::nullopt);
    ls::set_nms_ignored_events(803, false, "/s/Docs", "/s/Docs/a", std::nullopt);
    ls::set_nms_ignored_events(802, true, "all", "/s/x", std::string("/s/y"));

    auto docs = ls::get_nms_ignored_event("/s/Docs");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].size(), 6u);
    // Column 3 of a row as read is the key and column 4 the source path; later tests rely on these
    // positions.
    EXPECT_EQ(docs[0][3].as_text(), "/s/Docs");
    EXPECT_TRUE(ls::get_nms_ignored_event("/s/docs").empty());
    EXPECT_TRUE(ls::get_nms_ignored_event("/s/Docs/").empty());
    EXPECT_EQ(ls::get_nms_ignored_event().size(), 3u);
    // "all" gives all three rows although one row is stored under that very key, so a row parked
    // as "all" cannot be read on its own.
    EXPECT_EQ(ls::get_nms_ignored_event("all").size(), 3u);

    EXPECT_EQ(ls::delete_nms_ignored_event("/nothing"), ReturnCode::success);
    EXPECT_EQ(ls::delete_nms_ignored_event("upload"), ReturnCode::success);
    EXPECT_EQ(count("nms_ignored_events"), 2);
    EXPECT_EQ(ls::delete_nms_ignored_event(), ReturnCode::success);
    EXPECT_EQ(count("nms_ignored_events"), 0);

    break_table("nms_ignored_events");
    // A failed read looks like an empty table to the caller; only the log shows the error.
    EXPECT_TRUE(ls::get_nms_ignored_event().empty());
    EXPECT_EQ(ls::delete_nms_ignored_event(), ReturnCode::exception);
    EXPECT_EQ(ls::set_nms_ignored_events(800, false, "k", "/a", std::nullopt),
              ReturnCode::exception);
    EXPECT_TRUE(logged("Exception occurred in get_nms_ignored_event error:"));
}

TEST_F(LocalStoreParked, ReplayMovesRowsToTheTailInOrderAcrossSlices) {
    // A row already in the queue shows that replayed rows are added behind it and do not replace
    // it.
    ls::set_nms_events(801, false, "/s/already", std::nullopt);
    const int n = 1201;  // three slices of 500, 500 and 201
    std::vector<database::Params> parked;
    for (int i = 0; i < n; ++i) {
        std::optional<std::string> dest;
        // Odd rows get a destination and every third is a folder, so the two fields vary
        // independently: row 0 is a folder without one, row 1 a file with one, row 3 a folder with
        // one.
        if (i % 2) dest = "/s/d" + std::to_string(i);
        parked.push_back({802, i % 3 == 0, "/s/Docs", "/s/f" + std::to_string(i), dest});
    }
    db()->insertmany_query(
        "INSERT INTO nms_ignored_events(event_id, is_dir, path, src_path, dest_path) "
        "VALUES(?,?,?,?,?)",
        parked);
    ls::set_nms_ignored_events(800, false, "upload", "/s/stays", std::nullopt);

    auto read = ls::get_nms_ignored_event("/s/Docs");
    ASSERT_EQ(read.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(ls::process_ignored_nms_events(read), ReturnCode::success);

    auto queued =
        rows("SELECT event_id, is_dir, src_path, dest_path FROM nms_events ORDER BY nms_id");
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(queued[0][2].as_text(), "/s/already");
    for (int i = 0; i < n; ++i) {
        const auto& r = queued[static_cast<std::size_t>(i + 1)];
        EXPECT_EQ(r[0].as_int(), 802);
        EXPECT_EQ(r[1].as_int(), i % 3 == 0 ? 1 : 0);
        EXPECT_EQ(r[2].as_text(), "/s/f" + std::to_string(i));
        // A missing destination must arrive as null and not as an empty string.
        EXPECT_EQ(r[3].is_null(), i % 2 == 0);
    }
    // The replayed rows left the parked table; the other key stays.
    EXPECT_EQ(count("nms_ignored_events"), 1);
    // Replaying the same read again appends nothing.
    EXPECT_EQ(ls::process_ignored_nms_events(read), ReturnCode::success);
    // The rows of this read are no longer parked, so a second replay must find nothing to move:
    // 1201 replayed rows plus the first one.
    EXPECT_EQ(count("nms_events"), n + 1);
    EXPECT_EQ(ls::process_ignored_nms_events({}), ReturnCode::success);
}

TEST_F(LocalStoreParked, RowParkedAfterTheReadSurvivesTheReplay) {
    ls::set_nms_ignored_events(800, false, "upload", "/s/a", std::nullopt);
    auto read = ls::get_nms_ignored_event("upload");
    ls::set_nms_ignored_events(800, false, "upload", "/s/late", std::nullopt);
    // Moves the rows that were read, not whatever is parked under the key by now. Deleting by key
    // would drop "/s/late" without ever queueing it.
    ASSERT_EQ(ls::process_ignored_nms_events(read), ReturnCode::success);
    auto left = ls::get_nms_ignored_event("upload");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][4].as_text(), "/s/late");
    EXPECT_EQ(ls::replay_nms_ignored_events("upload"), ReturnCode::success);
    EXPECT_TRUE(ls::get_nms_ignored_event("upload").empty());
    // Both events arrived once, one through each form of replay.
    EXPECT_EQ(count("nms_events"), 2);
}

TEST_F(LocalStoreParked, ConcurrentParkingAndReplayLoseAndDuplicateNothing) {
    db();  // create the file before the threads start
    const int total = 400;
    std::atomic<bool> done{false};
    std::thread parker([&] {
        for (int i = 0; i < total; ++i) {
            ASSERT_EQ(ls::set_nms_ignored_events(800, false, "upload", "/s/" + std::to_string(i),
                                                 std::nullopt),
                      ReturnCode::success);
        }
        done = true;
    });
    // Two threads replay the same key in the two different forms, so they often hold the same
    // rows. A row must be moved by one of them and skipped by the other.
    std::thread replayer([&] {
        while (!done) ls::replay_nms_ignored_events("upload");
    });
    std::thread reader([&] {
        // The three-call form by another caller: read, then move what it read.
        while (!done) ls::process_ignored_nms_events(ls::get_nms_ignored_event("upload"));
    });
    parker.join();
    replayer.join();
    reader.join();
    // The loops may stop before the last parked rows were moved, so one more replay, after all
    // threads have ended, takes the rest.
    ls::replay_nms_ignored_events("upload");

    EXPECT_EQ(count("nms_ignored_events"), 0);
    auto queued = rows("SELECT src_path FROM nms_events");
    std::set<std::string> unique;
    for (auto& r : queued) unique.insert(r[0].as_text());
    // Both sizes are needed: one row lost and another queued twice would still give 400 rows, but
    // just 399 different paths.
    EXPECT_EQ(queued.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(total));
}

TEST_F(LocalStoreParked, FailedReplayKeepsEveryParkedRow) {
    ls::set_nms_ignored_events(800, false, "upload", "/s/a", std::nullopt);
    auto read = ls::get_nms_ignored_event("upload");
    // Only the target table is dropped. Parked rows may be deleted only if they were appended to
    // the queue, so both forms must fail and leave the row where it is.
    break_table("nms_events");
    EXPECT_EQ(ls::process_ignored_nms_events(read), ReturnCode::exception);
    EXPECT_EQ(ls::replay_nms_ignored_events("upload"), ReturnCode::exception);
    EXPECT_EQ(count("nms_ignored_events"), 1);
    EXPECT_TRUE(logged("Exception occurred while processing ignore events, error:"));
}
