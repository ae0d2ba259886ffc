// The initial listing, the delta scheduling and the disk-space guard
// against the service double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_phase/app_phase.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/seams.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/sync_env.h"
#include "sync_engine/disk_guard.h"
#include "sync_engine/initial.h"
#include "sync_engine/schedule.h"
#include "sync_engine/state.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for the full listing: the tests run fetch_initial_objects against the service double,
// then read the outcome from the database, the app phase and the saved cursor.
class InitialListing : public SyncTest {
protected:
    std::size_t rows() {
        return database::DesktopDB::get_instance()
            ->select_query("SELECT object_key FROM object_metadata WHERE status='A'")
            .size();
    }
};

TEST_F(InitialListing, MultiPageTreeIsStoredWithItsFolders) {
    double_->seed(user_, Json::array({
                             {{"path", "A/A1/A2/f1.txt"}, {"type", "file"}, {"content", "1"}},
                             {{"path", "A/f2.txt"}, {"type", "file"}, {"content", "22"}},
                             {{"path", "B/B1/f3.txt"}, {"type", "file"}, {"content", "333"}},
                             {{"path", "C"}, {"type", "folder"}},
                             {{"path", "top.txt"}, {"type", "file"}, {"content", "t"}},
                         }));
    // Two objects a page split this tree's 11 rows over several answers, so parents and children
    // can fall on different pages. The check for more than 4 requests at the end proves that the
    // next links were followed.
    double_->settings({{"pageSize", 2}});
    EXPECT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    // Every object is placed under its folder; folders are made on disk only
    // once the first sync is complete.
    for (const char* p : {"A/A1/A2/f1.txt", "B/B1/f3.txt", "C", "top.txt"}) {
        // The path column holds the parent directory, not the object's own path: A/A1/A2/f1.txt is
        // stored with the sync root followed by A/A1/A2, and top.txt with the sync root itself.
        EXPECT_EQ(col(key_of(p), "path").as_text(), (sync_root() / p).parent_path().string()) << p;
    }
    // Root, 6 folders and 4 files.
    EXPECT_EQ(rows(), 11u);
    EXPECT_EQ(phase()["state"], 105);
    EXPECT_EQ(phase()["firstInitComp"], 1);
    EXPECT_EQ(*cursor(), dump_compact(double_->tree(user_)["lastSyncDate"]));
    EXPECT_GT(double_->requests("nmsFullSyncAPI").size(), 4u);
}

// k-child arrives on the first page, before its parent k-parent on the second, while k-nowhere,
// the parent of k-orphan, is on neither. The listing must hold such entries back, place them once
// the parent is known, and still return success when one is left over.
TEST_F(InitialListing, OutOfOrderParentsArePlacedAndOrphansDoNotSpin) {
    const Json tree = double_->tree(user_);
    auto folder = [&](const std::string& key, const std::string& name, const std::string& parent) {
        return Json{{"objectKey", key},          {"objectName", name}, {"objectType", "FR"},
                    {"parentObjectKey", parent}, {"status", "A"},      {"mimeType", "folder"}};
    };
    const Json root = {{"objectKey", root_key()},
                       {"objectName", "Root"},
                       {"objectType", "FU"},
                       {"parentObjectKey", nullptr},
                       {"status", "A"}};
    const Json page1 = {{"objects", Json::array({root, folder("k-child", "Child", "k-parent")})},
                        {"nextLink", "sync/full?objectKey=" + root_key() + "&type=W&page=2"},
                        {"lastSyncDate", 7},
                        {"usedSpace", 0},
                        {"allocatedSpace", 1}};
    const Json page2 = {{"objects", Json::array({folder("k-parent", "Parent", root_key()),
                                                 folder("k-orphan", "Orphan", "k-nowhere")})},
                        {"nextLink", nullptr},
                        {"lastSyncDate", 7},
                        {"usedSpace", 0},
                        {"allocatedSpace", 1}};
    double_->script("nmsFullSyncAPI", Json::array({{{"status", 200}, {"body", page1}},
                                                   {{"status", 200}, {"body", page2}}}));
    EXPECT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    EXPECT_EQ(col("k-child", "path").as_text(), (sync_root() / "Parent").string());
    EXPECT_EQ(local_store::state().pending_objects.size(), 1u);  // the orphan waits
    // The orphan has no row: it is held in pending_objects and not stored under a made-up place.
    EXPECT_TRUE(col("k-orphan", "object_key").is_null());
}

// With the second argument true the listing starts from the given folder keys and not from the
// root.
TEST_F(InitialListing, SelectiveSyncListsOnlyTheChosenFolders) {
    double_->seed(user_, Json::array({
                             {{"path", "Keep/Sub/k.txt"}, {"type", "file"}, {"content", "k"}},
                             {{"path", "Skip/s.txt"}, {"type", "file"}, {"content", "s"}},
                         }));
    set_selective(true, false);
    const std::string keep = key_of("Keep");
    EXPECT_EQ(sync_engine::fetch_initial_objects(user_, true, std::vector{keep}, {keep}),
              ReturnCode::success);
    EXPECT_EQ(col(key_of("Keep/Sub"), "path").as_text(), (sync_root() / "Keep").string());
    EXPECT_EQ(col(key_of("Keep/Sub/k.txt"), "is_sync_enable").as_int(), 1);
    EXPECT_TRUE(col(key_of("Skip/s.txt"), "object_key").is_null());
    // A selective listing without start keys is a failure; it does not fall back to a full
    // listing.
    EXPECT_EQ(sync_engine::fetch_initial_objects(user_, true, std::nullopt, {}),
              ReturnCode::failure);
}

TEST_F(InitialListing, FailedRequestIsAFailure) {
    double_->script("nmsFullSyncAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    EXPECT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::failure);
    // A successful listing ends in state 105. After a failed one the phase reads 104, so the
    // failure is not recorded as a finished listing.
    EXPECT_EQ(phase()["state"], 104);
}

TEST_F(InitialListing, ListingAfterTheFirstSyncMakesFoldersAndPrintsNothing) {
    double_->seed(user_,
                  Json::array({{{"path", "A/B/f.txt"}, {"type", "file"}, {"content", "1"}}}));
    // Marking the first sync as complete beforehand changes what the listing does: it makes the
    // folders on disk itself, while during a first sync they are left for later.
    app_phase::update_first_initialized_state(Json(1));
    ::testing::internal::CaptureStdout();
    // The result is kept and checked after the capture ends, because the message of a failed check
    // would otherwise go into the captured output.
    const auto rc = sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, ReturnCode::success);
    EXPECT_TRUE(fs::is_directory(sync_root() / "A" / "B"));
    EXPECT_EQ(out, "");
}

class MetadataFetch : public SyncTest {
protected:
    // Joins the threads before resetting the schedulers, so that a thread still at work cannot arm
    // a timer afterwards. The failure handler may hold references to locals of the finished test
    // and must be gone before the next one.
    void TearDown() override {
        initialize::thread_ids().join_all();
        initialize::scheduler_ids().reset();
        sync_engine::set_after_init_failed(nullptr);
        watcher::reset_state();
        SyncTest::TearDown();
    }
};

TEST_F(MetadataFetch, MalformedPagesCountAsFailedTriesAndEndInTheInitError) {
    // Answers that are no listing page: each try fails, none escapes.
    // A next link without a page number.
    const Json malformed = {{"objects", Json::array()},
                            {"nextLink", "sync/full?objectKey=" + root_key() + "&type=W"},
                            {"lastSyncDate", 1}};
    // One answer for each of the three tries: the first is not JSON, the other two are valid JSON
    // whose next link has no page number. fetch_metadata has to handle both kinds itself, since an
    // exception leaving it would fail the test.
    double_->script("nmsFullSyncAPI", Json::array({{{"status", 200}, {"raw", "not json"}},
                                                   {{"status", 200}, {"body", malformed}},
                                                   {{"status", 200}, {"body", malformed}}}));
    std::atomic<int> init_failed{0};
    sync_engine::set_after_init_failed([&] { ++init_failed; });
    sync_engine::fetch_metadata(user_, false, std::vector{root_key()}, {});
    EXPECT_EQ(double_->requests("nmsFullSyncAPI").size(), 3u);
    EXPECT_EQ(phase()["firstInitComp"], 0);
    // The handler may run after fetch_metadata has returned, so the test polls every 20 ms and
    // gives up after 30 s instead of hanging. The steady clock keeps that limit independent of
    // changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (init_failed == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(init_failed.load(), 1);
    // The flag must be cleared after a failure too, since a set flag makes start_fetch_metadata
    // refuse the next fetch.
    EXPECT_FALSE(sync_engine::state().metadata_running);
    EXPECT_FALSE(initialize::scheduler_ids().pending("delta_sync"));
}

// Wired as the application wires the core, a listing that fails for good
// shows the initialisation error and ends the client.
TEST_F(MetadataFetch, ListingThatFailsForGoodEndsTheWiredClient) {
    const Json answer = {{"status", 200}, {"raw", "not json"}};
    double_->script("nmsFullSyncAPI", Json::array({answer, answer, answer}));
    std::atomic<int> kills{0};
    lifecycle::LifecycleHooks hooks;
    // Counts the call in place of ending the process, which would take the test program down.
    hooks.kill_process = [&kills] { ++kills; };
    lifecycle::set_lifecycle_hooks(hooks);
    lifecycle::install_core_seams(std::chrono::milliseconds(10));
    sync_engine::fetch_metadata(user_, false, std::vector{root_key()}, {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kills == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kills.load(), 1);
    bool shown = false;
    for (const auto& c : bridge_->calls_of("create_graphics")) {
        shown = shown || c.args["value"] == "Initialization Error";
    }
    EXPECT_TRUE(shown);
    // Threads and timers are finished first because they may still use the seams. The hooks are
    // replaced before the local counter they refer to is destroyed.
    initialize::thread_ids().join_all();
    initialize::scheduler_ids().reset();
    lifecycle::clear_core_seams();
    lifecycle::set_lifecycle_hooks({});
}

TEST_F(MetadataFetch, SecondFetchIsRefusedWhileOneRuns) {
    // Sets the flag by hand in place of a real fetch. The refusal must come before any effect: no
    // thread registered under "metadata" and no request sent.
    sync_engine::state().metadata_running = true;
    EXPECT_FALSE(sync_engine::start_fetch_metadata(false, std::vector{root_key()}, {}));
    EXPECT_FALSE(initialize::thread_ids().occupied("metadata"));
    EXPECT_TRUE(double_->requests("nmsFullSyncAPI").empty());
}

class DeltaSchedule : public SyncTest {};

TEST_F(DeltaSchedule, ManualRunIsRefusedWhileAnAutomaticRunIsUnderWay) {
    mirror(Json::array());
    // Holds the automatic slot as a running delta sync would. The manual run must then return
    // false without a request; after end_auto the same call sends exactly one and releases its own
    // slot.
    ASSERT_TRUE(sync_engine::state().sync.try_begin_auto());
    EXPECT_FALSE(sync_engine::manual_delta_sync(user_));
    EXPECT_TRUE(double_->requests("nmsSyncDeltaAPI").empty());
    sync_engine::state().sync.end_auto();
    EXPECT_TRUE(sync_engine::manual_delta_sync(user_));
    EXPECT_EQ(double_->requests("nmsSyncDeltaAPI").size(), 1u);
    EXPECT_FALSE(sync_engine::state().sync.manual_running());
}

TEST_F(DeltaSchedule, TickReArmsUntilLogoutStopsTheChainForGood) {
    mirror(Json::array());
    initialize::set_config_key("deltaSyncSchedulerTime", 3600);
    // A tick during a manual run makes no delta run but still re-arms.
    ASSERT_TRUE(sync_engine::state().sync.try_begin_manual());
    sync_engine::schedule_delta_sync(user_);
    EXPECT_TRUE(double_->requests("nmsSyncDeltaAPI").empty());
    EXPECT_TRUE(initialize::scheduler_ids().pending("delta_sync"));
    sync_engine::state().sync.end_manual();

    // Stopping does more than cancel the pending tick: the name stays blocked, so the late tick
    // below cannot arm it again. The resume at the end lifts the block.
    initialize::scheduler_ids().stop({"delta_sync"});
    EXPECT_FALSE(initialize::scheduler_ids().pending("delta_sync"));
    sync_engine::schedule_delta_sync(user_);  // a tick that was still running
    EXPECT_FALSE(initialize::scheduler_ids().pending("delta_sync"));
    initialize::scheduler_ids().resume();
}

TEST_F(DeltaSchedule, ParkedUploadEventsGoBackToTheQueue) {
    mirror(Json::array());
    initialize::set_config_key("deltaSyncSchedulerTime", 3600);
    // Parks one upload event. The tick must move it: gone from the parked rows and at the head of
    // the change queue, with its path kept.
    local_store::set_nms_ignored_events(800, false, "upload", "/x/a.txt", std::nullopt);
    sync_engine::schedule_delta_sync(user_);
    EXPECT_TRUE(local_store::get_nms_ignored_event("upload").empty());
    auto head = local_store::get_nms_event();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->srcPath, "/x/a.txt");
    // Drops the timer the first tick armed, so that the pending check at the end speaks for the
    // second tick alone.
    initialize::scheduler_ids().reset();

    // A copy into the change queue that fails leaves the parked rows.
    local_store::set_nms_ignored_events(800, false, "upload", "/x/b.txt", std::nullopt);
    // Without its table the copy into the queue fails. The parked row must survive, so its removal
    // has to depend on a successful copy, and the tick must still re-arm the schedule.
    database::DesktopDB::get_instance()->update_query("DROP TABLE nms_events");
    sync_engine::schedule_delta_sync(user_);
    EXPECT_EQ(local_store::get_nms_ignored_event("upload").size(), 1u);
    EXPECT_TRUE(initialize::scheduler_ids().pending("delta_sync"));
    initialize::scheduler_ids().reset();
}

class DiskGuard : public SyncTest {};

TEST_F(DiskGuard, LevelsPauseOncePerBandAndFullSyncPausesAtHundredToo) {
    mirror(Json::array({{{"path", "big.bin"}, {"type", "file"}, {"size", 1000}}}));
    database::DesktopDB::get_instance()->update_query("UPDATE object_download SET is_downloaded=0");
    auto rows = local_store::fetch_user_data(user_);
    ASSERT_TRUE(rows);
    std::int64_t free = 0;
    // The guard reads the local variable by reference, so each step changes the free space by
    // plain assignment. The replacement is removed at the end, before that variable is gone.
    sync_engine::set_guard_free_space([&](const std::string&) { return std::optional(free); });
    auto& flags = initialize::thread_state();
    struct Step {
        std::int64_t free;
        int level;
        bool pauses;
    };
    // 1000 bytes to sync: free 1250 = 80 %, 1111 = 90 %, 1000 = 100 %, 2000 = 50 %.
    const std::vector<Step> steps = {{2000, 0, false}, {1250, 80, true},  {1240, 80, false},
                                     {1111, 90, true}, {1000, 100, true}, {1200, 80, true},
                                     {2000, 0, false}};
    // The steps build on each other, so their order matters. 1240 free gives about 80.6 %, the
    // band of the step before, and does not pause again; 1200 gives about 83 %, yet pauses because
    // the level comes down from 100. With 2000 free the level returns to 0.
    for (const auto& st : steps) {
        free = st.free;
        flags.manual_pause = false;
        bridge_->clear();
        sync_engine::check_disk_space_and_alert(false, root_key(), true, *rows);
        EXPECT_EQ(sync_engine::state().state.load(), st.level) << st.free;
        EXPECT_EQ(flags.manual_pause.load(), st.pauses) << st.free;
        EXPECT_EQ(bridge_->calls_of("queue_notification").size(), st.pauses ? 1u : 0u) << st.free;
        // Each alert reaches the desktop, and its tray entry never piles up.
        const auto told = bridge_->calls_of("notify");
        ASSERT_EQ(told.size(), st.pauses ? 1u : 0u) << st.free;
        if (st.pauses) {
            EXPECT_EQ(told[0].args["title"], "OrvaCloud Sync Paused");
            EXPECT_EQ(bridge_->calls_of("queue_notification")[0].args.value("once", false), true);
        }
        for (const auto& popup : bridge_->calls_of("open_popup")) {
            EXPECT_EQ(popup.args["kind"], "oc_pop") << st.free;
        }
    }
    // A full drive pauses every time and cannot be closed.
    free = 0;
    sync_engine::check_disk_space_and_alert(false, root_key(), true, *rows);
    EXPECT_TRUE(flags.manual_pause);
    sync_engine::set_guard_free_space(nullptr);
}

}  // namespace
}  // namespace orvacloud::testing
