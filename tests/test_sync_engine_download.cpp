// The download worker, its bookkeeping and the supervisor against the
// service double, on a real temporary sync folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/sync_env.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
#include "sync_engine/supervisor.h"
#include "sync_engine/workers.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// Polls done every 20 ms on a steady clock, so a change of the system time cannot stretch or cut
// the wait. The call after the loop catches a condition that came true during the last sleep. done
// runs many times and has to bear that; one that sleeps itself can overrun the limit.
template <typename F>
bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

TEST(DownloadBatchSize, EstimateAndRule) {
    using sync_engine::download_batch_size;
    using sync_engine::estimate_download_batch_size;
    const std::int64_t mib = 1048576;
    // The estimate adds up sizes in order until 5 MiB (5242880) is reached and counts the file
    // that reaches it. Two files one byte short of the limit both count, a first file of exactly 5
    // MiB stands alone, and 1 + 2 * 1 + 3 MiB style sums follow suit: 1, 1, 2 and 3 MiB add up to
    // 7, giving 4.
    EXPECT_EQ(estimate_download_batch_size({}), 0u);
    EXPECT_EQ(estimate_download_batch_size({100, 5242880 - 101}), 2u);
    EXPECT_EQ(estimate_download_batch_size({5242880, 1, 1}), 1u);
    EXPECT_EQ(estimate_download_batch_size({2621440, 2621440}), 2u);
    EXPECT_EQ(estimate_download_batch_size({mib, mib, 2 * mib, 3 * mib, 3 * mib, 4 * mib, 9 * mib}),
              4u);
    // The final size is capped at 10. An estimate of 1 is raised to 3 when the second argument is
    // 5, but stays 1 when it is 2; an estimate of 4 is kept as it is.
    EXPECT_EQ(download_batch_size(50, 50), 10u);
    EXPECT_EQ(download_batch_size(1, 5), 3u);
    EXPECT_EQ(download_batch_size(1, 2), 1u);
    EXPECT_EQ(download_batch_size(4, 7), 4u);
}

class DownloadWorker : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        fs::create_directories(app_files() / "temp");
        // The worker and download_file_path are checked against this folder, so it has to exist
        // and be configured before a test downloads anything.
        initialize::set_config_key("downloadPath", (app_files() / "temp").string());
    }
    // Mirrors the tree, then forgets the local copies of `missing` and
    // queues them again, as a delta run leaves new files.
    void queue_again(const std::vector<std::string>& missing) {
        // Resetting the row needs one to be there already, since an UPDATE adds none: mirror() has
        // to run first. The file is removed as well, because a file found in place with its
        // content would be settled without a download.
        for (const auto& p : missing) {
            fs::remove(sync_root() / p);
            database::DesktopDB::get_instance()->update_query(
                "UPDATE object_download SET is_downloaded=0, download_priority=0 "
                "WHERE object_key=?",
                {key_of(p)});
        }
    }
    database::Row queue_row(const std::string& key) {
        auto rows = database::DesktopDB::get_instance()->select_query(
            "SELECT is_downloaded, download_priority FROM object_download WHERE object_key=?",
            {key});
        // at() throws when the key has no row, so a missing row fails the test instead of reading
        // as zero. Index 0 is is_downloaded, index 1 is download_priority.
        return rows.at(0);
    }
};

TEST_F(DownloadWorker, DownloadsQueuedFilesAndSettlesFilesAlreadyInPlace) {
    mirror(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "c.txt"}, {"type", "file"}, {"content", "charlie"}}}));
    queue_again({"D/a.txt", "c.txt"});
    // b.txt is in place with its content: settled without a download.
    database::DesktopDB::get_instance()->update_query(
        "UPDATE object_download SET is_downloaded=0 WHERE object_key=?", {key_of("D/b.txt")});
    sync_engine::download_objects(user_, false, true);
    EXPECT_EQ(differences(), std::vector<std::string>{});
    for (const char* p : {"D/a.txt", "D/b.txt", "c.txt"}) {
        EXPECT_EQ(queue_row(key_of(p))[0].as_int(), 1) << p;
    }
    // Three rows were open but only two files were fetched, which shows that b.txt was settled
    // from the disk. The empty temp folder shows that finished downloads do not stay behind.
    EXPECT_EQ(double_->requests("fileDownload").size(), 2u);
    EXPECT_TRUE(fs::is_empty(app_files() / "temp"));
}

TEST_F(DownloadWorker, FailedPlacementIsRetriedWithTheDownloadKept) {
    mirror(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    queue_again({"D/a.txt"});
    const std::string key = key_of("D/a.txt");
    // Only the "copy" operation fails. Fetching into the temp folder still works, so the error
    // strikes exactly between download and placement.
    sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
        return op == "copy" ? std::optional(std::make_error_code(std::errc::permission_denied))
                            : std::nullopt;
    });
    // One pass of the worker: the batch downloads, the placement fails.
    download::DownloadBatch batch;
    auto rows = local_store::fetch_table_records(TableEnum::object_download, 50, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    download::DownloadItem item;
    // The columns are read by position, so this mapping depends on the column order of
    // object_download and has to change with it.
    const auto& r = rows->front();
    item.object_name = r[0].as_text();
    item.object_key = r[1].as_text();
    item.path = r[3].as_text();
    item.url = r[4].as_text();
    item.size_in_bytes = r[9].as_int();
    item.file_hash = r[10].opt_text();
    batch.push_back(item);
    auto result = download::download_files_batch(user_, batch);
    ASSERT_EQ(result.object_status_idxs.success.size(), 1u);
    // A successful transfer does not settle the row by itself; this call also places the file, and
    // it is here that the copy fault takes effect.
    sync_engine::update_download_batch_status(user_, false, sync_root(), batch, result);
    // The row stays open and its priority goes from 0 to 1, while the fetched file remains in the
    // temp folder for the next attempt.
    EXPECT_EQ(queue_row(key)[0].as_int(), 0);
    EXPECT_EQ(queue_row(key)[1].as_int(), 1);
    EXPECT_TRUE(fs::exists(download::download_file_path(app_files() / "temp", item)));

    // The fault is cleared before the second pass, which must then finish the same row without it
    // being queued again.
    sync_engine::set_disk_fault(nullptr);
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(sync_root() / "D" / "a.txt"), "alpha");
    EXPECT_EQ(queue_row(key)[0].as_int(), 1);
}

TEST_F(DownloadWorker, LocalEditAtTheTargetIsKeptUnderAConflictName) {
    mirror(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}}}));
    // Both files change on the service after the mirror, so the record still holds the old
    // contents. run_delta() has to come before download_objects(), as it brings these changes into
    // the queue.
    double_->change(user_, {{"op", "modify"}, {"path", "D/a.txt"}, {"content", "alpha 2"}});
    double_->change(user_, {{"op", "modify"}, {"path", "D/b.txt"}, {"content", "bravo 2"}});
    // a.txt was edited here and the edit waits for upload; b.txt was not.
    write_file(sync_root() / "D" / "a.txt", "my edit");
    // The waiting event is written by hand, since nothing in this test watches the folder.
    local_store::set_nms_events(EventEnum::evt_modify, false,
                                (sync_root() / "D" / "a.txt").string(), std::nullopt);
    run_delta();
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(sync_root() / "D" / "a.txt"), "alpha 2");
    EXPECT_EQ(read_file(sync_root() / "D" / "a (conflict).txt"), "my edit");
    // The delta run and the download both meet the edited file, yet it may be set aside only once.
    EXPECT_FALSE(fs::exists(sync_root() / "D" / "a (conflict 2).txt"));
    EXPECT_EQ(read_file(sync_root() / "D" / "b.txt"), "bravo 2");
    // The local b.txt still held its recorded content, so it is replaced in place without a
    // conflict copy.
    EXPECT_FALSE(fs::exists(sync_root() / "D" / "b (conflict).txt"));
}

class Supervisor : public SyncTest {
protected:
    // The order matters. The monitor is stopped and joined first because it starts workers; only
    // then does join_all() wait for a set that no longer grows. The registered workers are cleared
    // after the last thread has ended, and the pause flags are reset because they are shared by
    // the whole process and would reach the next test.
    void TearDown() override {
        initialize::thread_state().suspend = true;
        initialize::thread_ids().join("monitor");
        initialize::thread_ids().join_all();
        sync_engine::clear_worker_entries();
        initialize::thread_state().network_pause = false;
        initialize::thread_state().manual_pause = false;
        SyncTest::TearDown();
    }
};

TEST_F(Supervisor, StartsRegisteredWorkersForQueuesWithRowsAndRestartsEndedOnes) {
    mirror(Json::array());
    // The supervisor may start one more worker after the body: what the
    // workers read is theirs, not the body's.
    struct Shared {
        std::atomic<int> runs{0};
        std::atomic<bool> release{false};
    };
    auto shared = std::make_shared<Shared>();
    const std::string user = user_;
    sync_engine::set_process_upload_events([shared, user](const sync_engine::WorkerArgs& a) {
        EXPECT_EQ(a.user_id, user);
        EXPECT_EQ(a.mutex, &sync_engine::state().mutex);
        ++shared->runs;
        while (!shared->release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    local_store::set_upload_event(EventEnum::evt_create, false, "/x/a.txt", std::nullopt);
    ASSERT_TRUE(sync_engine::start_monitor_thread());
    ASSERT_TRUE(wait_for([&] { return shared->runs == 1; }));
    // While it lives no second worker starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(shared->runs.load(), 1);
    // The count of waiting rows is published in the shared state, here the one event set above.
    EXPECT_EQ(sync_engine::state().total_upl_events.load(), 1);
    // Ended with rows left: its slot is freed and a new one starts.
    shared->release = true;
    // At least two, not exactly two: release stays set, so each new worker ends at once, and the
    // remaining row may already have started another.
    ASSERT_TRUE(wait_for([&] { return shared->runs >= 2; }));
}

// With nothing to do the loop sleeps: no wake-up, no pass and no setting
// of the tray while nothing changes.  A queued row wakes it, and its
// worker starts.
TEST_F(Supervisor, SleepsWhileNothingChangesAndWakesForAQueuedRow) {
    mirror(Json::array());
    std::atomic<int> runs{0};
    // This worker empties the queue, so a single queued row leads to a single run.
    sync_engine::set_process_upload_events([&](const sync_engine::WorkerArgs&) {
        ++runs;
        database::DesktopDB::get_instance()->delete_query("DELETE FROM upload_events");
    });
    ASSERT_TRUE(sync_engine::start_monitor_thread());
    ASSERT_TRUE(wait_for([&] {
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            if (c.args["id"] == "rv") return true;  // a whole pass went by
        }
        return false;
    }));
    // Settled: the passes that the start itself called for are over.
    ASSERT_TRUE(wait_for([&] {
        const auto before = sync_engine::monitor_counts().passes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return sync_engine::monitor_counts().passes == before;
    }));
    // Wake-ups are compared as well as passes, because a loop that polls on a timer and finds
    // nothing to do would change only the former. The bridge calls show that the tray was left
    // alone too.
    const auto asleep = sync_engine::monitor_counts();
    const std::size_t calls = bridge_->calls().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(sync_engine::monitor_counts().wakeups, asleep.wakeups);
    EXPECT_EQ(sync_engine::monitor_counts().passes, asleep.passes);
    EXPECT_EQ(bridge_->calls().size(), calls);

    local_store::set_upload_event(EventEnum::evt_create, false, "/x/a.txt", std::nullopt);
    ASSERT_TRUE(wait_for([&] { return runs == 1; }));
    EXPECT_GT(sync_engine::monitor_counts().passes, asleep.passes);
    // A flag wakes it too, and the tray then says so.
    initialize::thread_state().manual_pause = true;
    ASSERT_TRUE(wait_for([&] {
        // The bridge keeps every call, so the loop runs to the end to get the latest text; an
        // earlier match would be out of date.
        Json last;
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            if (c.args["id"] == "app_status_msg" && c.args["attribute"] == "text") {
                last = c.args["value"];
            }
        }
        return last == "Press resume to start";
    }));
}

TEST_F(Supervisor, UnknownRowCountStartsNoWorker) {
    mirror(Json::array());
    std::atomic<int> runs{0};
    sync_engine::set_process_upload_events([&](const sync_engine::WorkerArgs&) { ++runs; });
    // The 3 is a marker. Dropping the table makes counting fail, and an unknown count must neither
    // be taken for zero nor overwrite the last known value.
    sync_engine::state().total_upl_events = 3;
    database::DesktopDB::get_instance()->update_query("DROP TABLE upload_events");
    ASSERT_TRUE(sync_engine::start_monitor_thread());
    ASSERT_TRUE(wait_for([&] { return logged("Row count of upload_events is unknown"); }));
    // Without waiting for a whole pass, the check for zero runs could succeed merely because the
    // loop had not yet come to start workers.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            if (c.args["id"] == "rv") return true;  // a whole pass went by
        }
        return false;
    }));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(sync_engine::state().total_upl_events.load(), 3);
}

TEST_F(Supervisor, HeaderShowsThePictureOnlyWhenItIsAnImage) {
    struct Case {
        const char* what;
        std::string bytes;
        bool picture;
    };
    // Each case uses the same file name, so only the bytes can decide. The lengths 16 and 12 are
    // given because the image headers contain zero bytes, at which a plain string literal would be
    // cut off.
    const std::vector<Case> cases = {
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), true},
        {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01", 12), true},
        {"error page", "<html>Not found</html>", false},
        {"empty", "", false},
    };
    mirror(Json::array());
    const fs::path pic =
        fs::path(initialize::config_text("appFilesPath").value_or("")) / "profile.png";
    for (const auto& c : cases) {
        fs::create_directories(pic.parent_path());
        write_file(pic, c.bytes);
        // Calls of the previous case have to go, as set() returns the first match and would
        // otherwise report the old values.
        bridge_->clear();
        ASSERT_TRUE(sync_engine::start_monitor_thread()) << c.what;
        auto set = [&](const std::string& id) -> std::optional<Json> {
            for (const auto& g : bridge_->calls_of("create_graphics")) {
                if (g.args["id"] == id || g.args["attribute"] == id) return g.args["value"];
            }
            return std::nullopt;
        };
        // The initials and the picture are set one after the other.
        ASSERT_TRUE(wait_for([&] {
            // The picture is waited for only where one is expected; in the other cases the
            // initials alone mark the header as done.
            return set("user_initials").has_value() &&
                   (!c.picture || set("profile_pic").has_value());
        })) << c.what;
        EXPECT_EQ(set("profile_pic").has_value(), c.picture) << c.what;
        // Picture and initials exclude each other: with a picture the initials are set to an empty
        // text, without one they are filled.
        EXPECT_EQ(set("user_initials")->get<std::string>().empty(), c.picture) << c.what;
        // The monitor is joined before the flag is taken back, so the old thread cannot miss the
        // request to stop and run on beside the one started for the next case.
        initialize::thread_state().suspend = true;
        initialize::thread_ids().join("monitor");
        initialize::thread_state().suspend = false;
    }
}

TEST(TrayNameLabel, NamesAndInitials) {
    struct Case {
        std::optional<std::string> first, last;
        const char* name;
        const char* initials;
    };
    // Up to a combined length of 18 both names are shown, the first cut to 15 letters. From 19 on,
    // only 12 letters of the first name and dots remain. A missing last name also gives the dots,
    // and the initials then use the first two letters of the first name. An empty last name
    // differs from a missing one, and a missing first name leaves both texts empty.
    const std::vector<Case> cases = {
        {"anna", "SMITH", "Anna Smith", "AS"},
        {"abcdefghijklmnop", "xy", "Abcdefghijklmno Xy", "AX"},  // 16 + 2 = 18
        {"abcdefghijklmnopq", "xy", "Abcdefghijkl...", "AX"},    // 17 + 2 = 19
        {"al", std::nullopt, "Al...", "AL"},
        {"", "", "", ""},
        {"", "smith", "Smith", "S"},
        {std::nullopt, "smith", "", ""},
    };
    for (const auto& c : cases) {
        const auto label = sync_engine::tray_name_label(c.first, c.last);
        EXPECT_EQ(label.name, c.name) << c.first.value_or("(none)");
        EXPECT_EQ(label.initials, c.initials) << c.first.value_or("(none)");
    }
}

TEST_F(Supervisor, PausedSyncShowsWhyAndNetworkPauseWins) {
    mirror(Json::array());
    initialize::set_config_key("backupEnable", "y");  // only "Y" switches backup on
    auto& flags = initialize::thread_state();
    flags.network_pause = true;
    flags.manual_pause = true;
    {
        // The list is filled under its own mutex, since other threads use the same models. Seven
        // entries are enough for the list to be made scrollable, which is checked below.
        std::lock_guard lock(ui_bridge::models().models_mutex);
        ui_bridge::models().display_data.assign(7, Json{{"object_key", "k"}});
    }
    // Gives the latest value set, or a null Json when there was none; the backup check relies on
    // that null.
    auto last = [&](const std::string& id, const std::string& attribute) {
        Json out;
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            if (c.args["id"] == id && c.args["attribute"] == attribute) out = c.args["value"];
        }
        return out;
    };
    ASSERT_TRUE(sync_engine::start_monitor_thread());
    // Both flags are set, and the network reason is the one shown. Once that flag is cleared, the
    // manual reason appears without being set again.
    ASSERT_TRUE(wait_for([&] { return last("app_status_msg", "text") == "No network"; }));
    EXPECT_EQ(last("app_status_header", "text"), "Sync paused");
    // Only the word is searched for, so the label may hold more than that.
    EXPECT_NE(last("pause_resume_toggle", "text").get<std::string>().find("Resume"),
              std::string::npos);
    EXPECT_TRUE(last("backup_status_msg", "text").is_null());
    ASSERT_TRUE(wait_for([&] { return last("rv", "do_scroll_y") == true; }));

    flags.network_pause = false;
    ASSERT_TRUE(
        wait_for([&] { return last("app_status_msg", "text") == "Press resume to start"; }));
    EXPECT_EQ(last("syncing_icon", "text"), "Y");
    flags.manual_pause = false;
    // With both flags cleared and nothing queued, the header goes straight to complete and the
    // button offers pausing again.
    ASSERT_TRUE(wait_for([&] { return last("app_status_header", "text") == "Sync complete"; }));
    EXPECT_NE(last("pause_resume_toggle", "text").get<std::string>().find("Pause"),
              std::string::npos);
}

}  // namespace
}  // namespace orvacloud::testing
