// The re-sync after the sync folder went missing: the comparison of the
// sync folder with the tree, and the re-sync with the folder back or gone,
// on a real temporary sync folder.
#include <gtest/gtest.h>

#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/resync.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/sync_env.h"
#include "sync_engine/state.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

class Resync : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        fs::create_directories(app_files() / "snapshots");
        initialize::set_config_key("watcherFilePath", (app_files() / "snapshots").string());
        initialize::set_config_key("appFilesBackUpPath", (tmp().path() / "backup").string());
        fs::create_directories(tmp().path() / "backup");
    }
    void TearDown() override {
        watcher::reset_state();
        initialize::scheduler_ids().reset();
        auto& flags = initialize::thread_state();
        flags.network_pause = false;
        flags.manual_pause = false;
        SyncTest::TearDown();
    }
    std::string at(const std::string& relative) const { return (sync_root() / relative).string(); }
    // The tree the tests start from, mirrored on disk and in the database.
    void start_tree() {
        mirror(Json::array({{{"path", "A/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                            {{"path", "A/b.txt"}, {"type", "file"}, {"content", "bb"}},
                            {{"path", "A/same.txt"}, {"type", "file"}, {"content", "1234"}},
                            {{"path", "C/D"}, {"type", "folder"}}}));
        database::DesktopDB::get_instance()->update_query(
            "UPDATE object_download SET is_downloaded=1");
    }
    // What the disk holds since: a.txt and the folder C are gone, b.txt
    // has another size, same.txt other content of the same size, and new
    // files and a new folder are there.
    void change_disk() {
        fs::remove(sync_root() / "A" / "a.txt");
        write_file(sync_root() / "A" / "b.txt", "bbbbbb");
        write_file(sync_root() / "A" / "same.txt", "abcd");
        fs::remove_all(sync_root() / "C");
        write_file(sync_root() / "X" / "Y" / "new.txt", "new");
        write_file(sync_root() / "profile.png", "png");
        write_file(sync_root() / "A" / "profile.png", "png");
    }
    std::vector<std::string> nms_sources(bool dirs) {
        std::vector<std::string> out;
        for (const auto& r : database::DesktopDB::get_instance()->select_query(
                 "SELECT src_path FROM nms_events WHERE event_id=800 AND is_dir=? ORDER BY "
                 "src_path",
                 {dirs ? 1 : 0})) {
            out.push_back(r[0].as_text());
        }
        return out;
    }
};

TEST_F(Resync, DeltaComparesPathsAndSizes) {
    start_tree();
    change_disk();
    auto d = lifecycle::get_delta_for_resync(user_, sync_root());
    ASSERT_TRUE(d);
    // The database's side wins on another size; content alone is not compared.
    EXPECT_EQ(d->dwn_data,
              (std::map<std::string, std::int64_t>{{at("A/a.txt"), 5}, {at("A/b.txt"), 2}}));
    // The profile picture directly in the sync folder is never sent up.
    EXPECT_EQ(d->upl_data, (std::map<std::string, std::int64_t>{{at("A/profile.png"), 3},
                                                                {at("X/Y/new.txt"), 3}}));
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(d->dwn_folders), (std::vector<std::string>{at("C"), at("C/D")}));
    EXPECT_EQ(sorted(d->upl_folders), (std::vector<std::string>{at("X"), at("X/Y")}));

    // A sync folder that is gone: everything comes down, nothing goes up.
    fs::remove_all(sync_root());
    d = lifecycle::get_delta_for_resync(user_, sync_root());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dwn_data.size(), 3u);
    EXPECT_EQ(d->dwn_folders.size(), 3u);
    EXPECT_TRUE(d->upl_data.empty());
    EXPECT_TRUE(d->upl_folders.empty());
}

TEST_F(Resync, FolderBackQueuesTheDifferencesAndShowsTheFolderPicker) {
    start_tree();
    change_disk();
    write_file(app_files() / "snapshots" / user_, "{}");
    initialize::thread_state().manual_pause = true;
    app_phase::update_folder_state(Json(true));
    // The lost folder's clean-up stopped the work.
    const std::vector<std::string> timers = {"network", "delta_sync", "self_diagnose",
                                             "app_settings", "analytics_schd"};
    lifecycle::stop_client_work(timers, std::nullopt);
    {
        std::lock_guard lock(ui_bridge::models().models_mutex);
        ui_bridge::models().display_data = {Json{{"object_key", "old"}}};
    }
    const auto outcome = lifecycle::resync_user_data();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.next_screen, "folder_picker");
    for (const char* p : {"A/a.txt", "A/b.txt"}) {
        EXPECT_TRUE(queued_for_download(key_of(p))) << p;
    }
    EXPECT_FALSE(queued_for_download(key_of("A/same.txt")));
    EXPECT_EQ(nms_sources(false),
              (std::vector<std::string>{at("A/profile.png"), at("X/Y/new.txt")}));
    EXPECT_EQ(nms_sources(true), (std::vector<std::string>{at("X"), at("X/Y")}));
    EXPECT_TRUE(fs::is_directory(sync_root() / "C" / "D"));
    // The watcher's snapshot is rebuilt from the disk, and the watcher left
    // stopped.
    EXPECT_TRUE(fs::exists(app_files() / "snapshots" / user_));
    EXPECT_NE(read_file(app_files() / "snapshots" / user_), "{}");
    EXPECT_EQ(watcher::observer(), nullptr);
    EXPECT_FALSE(watcher::is_user_folder_corrupted());
    EXPECT_FALSE(initialize::thread_state().manual_pause);
    // ... and the re-sync starts it again.
    EXPECT_FALSE(initialize::thread_state().suspend);
    for (const auto& t : timers) EXPECT_FALSE(initialize::scheduler_ids().stopped(t)) << t;
    EXPECT_TRUE(initialize::scheduler_ids().pending("app_settings"));
    EXPECT_EQ(phase()["folderState"], 0);
    EXPECT_TRUE(ui_bridge::models().display_data.empty());
    const auto screens = bridge_->calls_of("switch_screen");
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].args["screen"], "folder_picker");
}

TEST_F(Resync, FolderGoneStartsTheFirstSyncOver) {
    start_tree();
    local_store::set_nms_events(EventEnum::evt_create, false, at("A/z.txt"), std::nullopt);
    // An object kept waiting for its folder belongs to the tree that goes.
    local_store::state().pending_objects.append(
        Json{{"objectKey", "k-waiting"}, {"parentObjectKey", "k-unknown"}});
    local_store::save_pending_objects(user_);
    fs::remove_all(sync_root());
    const auto outcome = lifecycle::resync_user_data();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.next_screen, "home_loc");
    auto db = database::DesktopDB::get_instance();
    for (const char* t : {"upload_events", "nms_events", "object_download", "object_metadata"}) {
        EXPECT_TRUE(db->select_query(std::string("SELECT 1 FROM ") + t).empty()) << t;
    }
    EXPECT_EQ(phase()["state"], 103);
    local_store::state().pending_objects.clear();
    local_store::load_pending_objects(user_);
    EXPECT_TRUE(local_store::state().pending_objects.empty());
    EXPECT_EQ(phase()["firstInitComp"], 0);
    auto user = local_store::fetch_user_data(user_);
    ASSERT_TRUE(user && *user);
    EXPECT_TRUE((*user)->is_selective_sync);
    EXPECT_FALSE((*user)->sync_root_files);
    EXPECT_FALSE((*user)->user_folder_path);
    EXPECT_EQ(bridge_->calls_of("switch_screen").at(0).args["screen"], "home_loc");
}

TEST_F(Resync, FailedComparisonIsLoggedAndShownAndTheScreenStays) {
    start_tree();
    change_disk();
    // The tree cannot be read.
    database::DesktopDB::get_instance()->update_query("DROP TABLE object_metadata");
    EXPECT_FALSE(lifecycle::get_delta_for_resync(user_, sync_root()));
    const auto outcome = lifecycle::resync_user_data();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(logged("Exception occurred while resyncing rootfolder- "));
    EXPECT_EQ(bridge_->calls_of("show_alert").size(), 1u);
    EXPECT_TRUE(bridge_->calls_of("switch_screen").empty());
    EXPECT_TRUE(nms_sources(false).empty());
}

}  // namespace
}  // namespace orvacloud::testing
