// The tray's sync and backup status texts, and what the supervisor shows
// while the listing runs or syncing is paused.
#include <gtest/gtest.h>

#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/sync_env.h"
#include "sync_engine/state.h"
#include "sync_engine/tray_status.h"

namespace orvacloud::testing {
namespace {

// Fixture that reads the tray from the calls the bridge recorded. The suspend flag and the upload
// count are global, so they are reset both before and after each test.
class TrayStatus : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        initialize::thread_state().suspend_upload = false;
        initialize::state().uploading_cnt = 0;
    }
    void TearDown() override {
        initialize::thread_state().suspend_upload = false;
        initialize::state().uploading_cnt = 0;
        SyncTest::TearDown();
    }
    // The last value written to `attribute` of the tray widget `id`, null
    // when none was written.
    Json last(const std::string& id, const std::string& attribute = "text") const {
        // Starts as null and is overwritten by each match, so the loop goes through the whole
        // record and the latest write wins.
        Json out;
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            if (c.args["screen"] == "orva_cloud_tray" && c.args["id"] == id &&
                c.args["attribute"] == attribute) {
                out = c.args["value"];
            }
        }
        return out;
    }
};

TEST_F(TrayStatus, SyncStatusFollowsTheQueueCounts) {
    struct Case {
        std::int64_t d, u, n;
        bool toggle;
        std::int64_t downloading;
        int uploading;
        bool storage_full;
        const char* header;
        const char* message;
        double font;  // 0: not written
    };
    // The rows for 5 and 12 files show the font going from 11 to 10.5 for the longer text; with no
    // download begun the numbers are left out. The last two rows differ in toggle alone: with
    // downloads and uploads both pending, false shows the download text and true the upload text.
    const std::vector<Case> cases = {
        {0, 0, 3, false, 0, 0, false, "Syncing ...", "", 0},
        {5, 0, 0, false, 2, 0, false, "Syncing ...", "Downloading 2 of 5 files from cloud", 11},
        {12, 0, 0, false, 2, 0, false, "Syncing ...", "Downloading 2 of 12 files from cloud", 10.5},
        {5, 0, 9, false, 0, 0, false, "Syncing ...", "Downloading files from cloud", 0},
        {0, 4, 0, false, 0, 0, true, "Sync paused", "Upload suspended, Storage Full", 0},
        {0, 4, 0, false, 0, 0, false, "Syncing ...", "Syncing files to cloud", 0},
        {0, 4, 0, false, 0, 2, false, "Syncing ...", "Uploading 2 files to cloud", 0},
        {3, 4, 0, false, 0, 2, false, "Syncing ...", "Downloading files from cloud", 0},
        {3, 4, 0, true, 0, 2, false, "Syncing ...", "Uploading 2 files to cloud", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Without this, last() could return a font size written for an earlier case, and the null
        // check below would fail.
        bridge_->clear();
        sync_engine::state().downloading_cnt = c.downloading;
        initialize::state().uploading_cnt = c.uploading;
        initialize::thread_state().suspend_upload = c.storage_full;
        sync_engine::update_syncing_status(c.d, c.u, c.n, c.toggle, 0);
        // The body runs on the UI thread.
        EXPECT_EQ(bridge_->calls().front().kind, "run_on_ui");
        EXPECT_EQ(last("app_status_header"), c.header);
        EXPECT_EQ(last("app_status_msg"), c.message);
        EXPECT_EQ(last("syncing_icon"), "");
        EXPECT_EQ(last("syncing_gif", "opacity"), 1);
        EXPECT_EQ(last("sync_complete_layout", "opacity"), 0);
        if (c.font > 0) {
            EXPECT_DOUBLE_EQ(last("app_status_msg", "font_size").get<double>(), c.font);
        } else {
            EXPECT_TRUE(last("app_status_msg", "font_size").is_null());
        }
    }
}

TEST_F(TrayStatus, MoreDownloadedThanPendingTakesTheBaselineAgain) {
    mirror(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "a"}},
                        {{"path", "b.txt"}, {"type", "file"}, {"content", "b"}}}));
    auto& s = sync_engine::state();
    // More files are counted as downloaded (7) than the call below gives as pending (5), so the
    // counts no longer fit together. They are taken again: the two mirrored files become the
    // baseline and the running count returns to 0.
    s.downloading_cnt = 7;
    {
        // The lock covers just the change of the list and is released before the status update,
        // whose result depends on the same models.
        std::lock_guard lock(ui_bridge::models().models_mutex);
        ui_bridge::models().display_data = {Json{{"object_key", "k"}}};
    }
    // Five pending were counted, but none is pending now: all is synced.
    sync_engine::update_syncing_status(5, 0, 0, false, 0);
    EXPECT_EQ(s.downloading_cnt.load(), 0);
    EXPECT_EQ(s.already_downloaded_cnt.load(), 2);
    EXPECT_EQ(last("app_status_header"), "Sync complete");
    EXPECT_EQ(last("app_status_msg"), "Everything is up to date");
    EXPECT_EQ(last("syncing_icon"), "\xC2\xA6");
    EXPECT_EQ(last("syncing_gif", "opacity"), 0);
    // The complete layout shows only over an empty activity list.
    EXPECT_EQ(last("sync_complete_layout", "opacity"), 0);
    {
        std::lock_guard lock(ui_bridge::models().models_mutex);
        ui_bridge::models().display_data.clear();
    }
    sync_engine::update_syncing_status(0, 0, 0, false, 0);
    EXPECT_EQ(last("sync_complete_layout", "opacity"), 1);
}

TEST_F(TrayStatus, BackupStatusInProgressCompleteAndDisabled) {
    int n = 0;
    for (auto e : {EventEnum::evt_create, EventEnum::evt_modify, EventEnum::evt_create,
                   EventEnum::evt_moved}) {
        local_store::set_backup_event(e, false, "/b/f" + std::to_string(n++), std::nullopt);
    }
    // Four events are queued and 4 is passed, yet the text names 3 files, so the number shown is
    // neither the argument nor the plain number of events.
    sync_engine::update_backup_status(0, 0, 0, false, 4);
    EXPECT_EQ(last("backup_icon"), "q");
    EXPECT_EQ(last("backup_status_header"), "Backup in progress");
    EXPECT_EQ(last("backup_status_msg"), "3 files remaining");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(last("backup_status_header", "pos_hint"), (Json{{"x", 0.15}, {"y", 0.045}}));

    bridge_->clear();
    app_phase::update_backup_state(Json(true));
    // The test itself has removed none of the events. With 0 as the last argument the stored
    // backup state decides between complete (true) and disabled (false).
    sync_engine::update_backup_status(0, 0, 0, false, 0);
    EXPECT_EQ(last("backup_icon"), "\xC2\xA6");
    EXPECT_EQ(last("backup_status_header"), "Backup complete");
    EXPECT_EQ(last("backup_status_msg"), "Your files are backed up");

    bridge_->clear();
    app_phase::update_backup_state(Json(false));
    sync_engine::update_backup_status(0, 0, 0, false, 0);
    EXPECT_EQ(last("backup_icon"), "\xC3\xAC");
    EXPECT_EQ(last("backup_status_header"), "Backup disabled");
    EXPECT_EQ(last("backup_status_msg"), "Folder backup disabled in OrvaCloud settings");
    // The position is written while a backup is in progress; after the clear above, null proves
    // that the disabled status leaves it alone.
    EXPECT_TRUE(last("backup_status_header", "pos_hint").is_null());
}

TEST_F(TrayStatus, RefreshShowsTheRowsOfTheTraysMode) {
    auto& m = ui_bridge::models();
    {
        // Each list gets one row with its own key, so the key shows which list was taken. The lock
        // ends with this scope because oc_refresh_data works on the same models and is called
        // without it.
        std::lock_guard lock(m.models_mutex);
        m.display_data = {Json{{"object_key", "sync"}}};
        m.backup_display_data = {Json{{"object_key", "backup"}}};
        m.backup_mode = true;
    }
    sync_engine::oc_refresh_data();
    {
        std::lock_guard lock(m.models_mutex);
        ASSERT_EQ(m.tray_rv_data.size(), 1u);
        EXPECT_EQ(m.tray_rv_data[0]["object_key"], "backup");
        m.backup_mode = false;
    }
    sync_engine::oc_refresh_data();
    std::lock_guard lock(m.models_mutex);
    EXPECT_EQ(m.tray_rv_data[0]["object_key"], "sync");
    // Each refresh also tells the bridge which mode it showed, recorded in call order: backup
    // first, then sync.
    const auto refreshes = bridge_->calls_of("refresh_activity_list");
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[0].args["backup"], true);
    EXPECT_EQ(refreshes[1].args["backup"], false);
}

}  // namespace
}  // namespace orvacloud::testing
