/*
 * Drives the activity-row functions on the shared UI models, with a recording bridge standing in
 * for the UI, and runs the backup folder walk over a real temporary tree. Rows enter a list by
 * being put or prepended, are then marked by object key, and are read back from the models for
 * comparison. The models outlive a single test, so the row tests start and end with them cleared.
 * The walk test needs neither the bridge nor the models.
 */
#include <filesystem>

#include "backup_event_worker/walk.h"
#include "base/ui_bridge.h"
#include "support/recording_bridge.h"
#include "support/temp_dir.h"
#include "upload_event_worker/activity.h"

using namespace orvacloud;
namespace uew = orvacloud::upload_event_worker;
using orvacloud::testing::clear_tray_models;
using orvacloud::testing::RecordingBridge;

namespace {

class ActivityRows : public ::testing::Test {
protected:
    void SetUp() override {
        ui_bridge::install(bridge_);
        clear_tray_models();
    }
    void TearDown() override {
        clear_tray_models();
        ui_bridge::install(nullptr);
    }
    // "busy" is a marker no outcome text uses, so a row that still shows it was not touched. The
    // last component of `folder` is what the outcome texts name.
    static Json row(const std::string& key, const std::string& folder) {
        return Json{{"object_key", key},     {"file_text", "[b]f[/b]"}, {"file_path", folder},
                    {"file_status", "busy"}, {"status_opacity", 1},     {"status_disabled", false}};
    }
    // Returns a copy taken under models_mutex, so the checks run without the lock; call it again
    // after each change, as an earlier copy does not follow the models.
    static std::vector<Json> rows(uew::RowList list) {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        return list == uew::RowList::sync ? m.display_data : m.backup_display_data;
    }
    std::shared_ptr<RecordingBridge> bridge_ = std::make_shared<RecordingBridge>();
    // The caller's mutex that the row functions take as an argument, separate from models_mutex,
    // which guards the lists themselves.
    std::mutex mutex_;
};

// The limit counts characters, not bytes: "fifteen_chars_xx" has 16, so 15 are kept and "..." is
// added, while the 28-byte name of 14 characters stays whole.
TEST_F(ActivityRows, FolderTextIsTheLastComponentCutAfterFifteenCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/Docs", "Docs"},
        {"/home/u/Docs/", "Docs"},
        {"/home/u/./x/../Docs", "Docs"},
        {"/a/fifteen_chars_xx", "fifteen_chars_x..."},
        {"/a/exactly_15chars", "exactly_15chars"},
        {"/a/exactly_15_chars", "exactly_15_char..."},
        {"/a/ÄÖÜäöüßÄÖÜäöüß", "ÄÖÜäöüßÄÖÜäöüß"},        // 14 characters, 28 bytes
        {"/a/ÄÖÜäöüßÄÖÜäöüßÄÖ", "ÄÖÜäöüßÄÖÜäöüßÄ..."},  // 16 characters
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(uew::folder_text(path), expected) << path;
}

TEST_F(ActivityRows, RowsAreAddedOnceCappedAndMarkedByKey) {
    // The count has to stay above kMaxRows, or the cap is never reached. New rows go to the front,
    // so k54 is first and the lowest numbers drop out.
    for (int i = 0; i < 55; ++i) {
        uew::put_activity_row(uew::RowList::sync, mutex_, row("k" + std::to_string(i), "/s/F"));
    }
    auto r = rows(uew::RowList::sync);
    ASSERT_EQ(r.size(), uew::kMaxRows);
    EXPECT_EQ(r.front()["object_key"], "k54");

    // A retried upload updates its row instead of adding one.
    Json again = row("k54", "/s/F");
    again["file_status"] = "Uploading 1 KB file to cloud";
    uew::put_activity_row(uew::RowList::sync, mutex_, again);
    r = rows(uew::RowList::sync);
    EXPECT_EQ(r.size(), uew::kMaxRows);
    EXPECT_EQ(r.front()["file_status"], "Uploading 1 KB file to cloud");

    // Two rows with one key: only the first is marked.
    uew::put_activity_row(uew::RowList::sync, mutex_, row("dup", "/s/Second"));
    {
        // The block gives up models_mutex before rows() below takes it again.
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // Inserted directly, because putting a row whose key is already listed would update that
        // row and leave no duplicate.
        m.display_data.insert(m.display_data.begin() + 1, row("dup", "/s/Other"));
    }
    uew::update_display_object_status(mutex_, "dup", ObjectStatus::upl_success);
    r = rows(uew::RowList::sync);
    EXPECT_EQ(r[0]["file_status"],
              "Uploaded from [b][color=#2D65CC][ref=<str>]Second[/ref][/color][/b]");
    EXPECT_EQ(r[1]["file_status"], "busy");
    EXPECT_TRUE(mutex_.try_lock());  // released on the way out
    mutex_.unlock();
}

TEST_F(ActivityRows, APrependedRowComesFirstAndTheOldestGoPastTheLimit) {
    for (int i = 0; i < 55; ++i)
        ui_bridge::prepend_activity_row(row("p" + std::to_string(i), "/s/F"), 50);
    auto r = rows(uew::RowList::sync);
    ASSERT_EQ(r.size(), 50u);
    // With 55 rows and a limit of 50, index 0 holds p54 and index 49 holds p5; p0 to p4 are gone.
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i]["object_key"], "p" + std::to_string(54 - i));
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        EXPECT_EQ(m.tray_rv_data, m.display_data);  // the sync list is the one shown
    }
    // A limit of 0 still shows the newest row.
    ui_bridge::prepend_activity_row(row("only", "/s/F"), 0);
    r = rows(uew::RowList::sync);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["object_key"], "only");
}

TEST_F(ActivityRows, OutcomesPerList) {
    struct Case {
        uew::RowList list;
        ObjectStatus status;
        std::string text;
    };
    const std::string red = "[color=#EB4453][ref=<str>]";
    const std::vector<Case> cases = {
        {uew::RowList::sync, ObjectStatus::dwn_success,
         "Downloaded to [b][color=#2D65CC][ref=<str>]F[/ref][/color][/b]"},
        {uew::RowList::sync, ObjectStatus::upl_abort, red + "Upload paused[/ref][/color]"},
        {uew::RowList::sync, ObjectStatus::dwn_abort, red + "Download aborted[/ref][/color]"},
        {uew::RowList::backup, ObjectStatus::upl_success,
         "Uploaded to My Backup/[b][color=#2D65CC][ref=<str>]F[/ref][/color][/b]"},
        {uew::RowList::backup, ObjectStatus::upl_failed, red + "Upload Failed[/ref][/color]"},
        {uew::RowList::backup, ObjectStatus::upl_abort, ""},
        {uew::RowList::backup, ObjectStatus::dwn_success, ""},
    };
    for (const auto& c : cases) {
        // One key serves all cases, so a later case for the same list puts its row over the one
        // already there, and the front row is the one to check.
        uew::put_activity_row(c.list, mutex_, row("key", "/x/F"));
        uew::update_display_object_status(c.list, mutex_, "key", c.status);
        EXPECT_EQ(rows(c.list).front()["file_status"], c.text) << static_cast<int>(c.status);
    }
}

TEST_F(ActivityRows, StorageFullChangesTheTitleAndRedrawsAgain) {
    uew::put_activity_row(uew::RowList::backup, mutex_, row("bkp_1", "/b/F"));
    // Forgets the calls made by putting the row, so that only those of the status change are
    // counted.
    bridge_->clear();
    uew::update_display_object_status(uew::RowList::backup, mutex_, "bkp_1",
                                      ObjectStatus::quota_exhausted);
    auto titles = bridge_->calls_of("create_graphics");
    bool paused = false;
    for (const auto& c : titles) paused |= c.args["value"] == "Backup paused";
    EXPECT_TRUE(paused);
    // A full storage on a row that is found refreshes the list twice; the unknown key below gets a
    // single refresh.
    EXPECT_EQ(bridge_->calls_of("refresh_activity_list").size(), 2u);

    // An unknown key changes nothing but still redraws; a row without its
    // folder is an error that is logged, not thrown.
    bridge_->clear();
    uew::update_display_object_status(uew::RowList::sync, mutex_, "none",
                                      ObjectStatus::quota_exhausted);
    EXPECT_TRUE(bridge_->calls_of("create_graphics").empty());
    EXPECT_EQ(bridge_->calls_of("refresh_activity_list").size(), 1u);
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // Holds a key and nothing else, so the lookup finds the row but the folder needed for its
        // text is absent.
        m.display_data.insert(m.display_data.begin(), Json{{"object_key", "bad"}});
    }
    bridge_->clear();
    EXPECT_NO_THROW(uew::update_display_object_status(mutex_, "bad", ObjectStatus::upl_failed));
    // The error comes before the redraw, so no refresh is recorded.
    EXPECT_TRUE(bridge_->calls_of("refresh_activity_list").empty());
    // The error path has to release the mutex too. A successful try_lock takes it, hence the
    // unlock: destroying a locked mutex is undefined.
    EXPECT_TRUE(mutex_.try_lock());
    mutex_.unlock();
}

TEST(BackupWalk, EachFolderOnceParentsFirstAndNoLinkFollowed) {
    namespace fs = std::filesystem;
    orvacloud::testing::TempDir tmp;
    const fs::path root = tmp.path() / "Moved";
    orvacloud::testing::write_file(root / "b.txt", "b");
    orvacloud::testing::write_file(root / "a.txt", "a");
    orvacloud::testing::write_file(root / "Sub" / "c.txt", "c");
    orvacloud::testing::write_file(root / "Sub" / "Deep" / "d.txt", "d");
    fs::create_directories(root / "Empty");
    // Following this link would lead back to the root without end, and following the next would
    // walk the whole file system. The link to a plain file is left out of the events as well.
    fs::create_symlink(root, root / "Sub" / "loop");
    fs::create_symlink("/", root / "Sub" / "everything");
    fs::create_symlink(root / "a.txt", root / "link.txt");

    auto events = backup_event_worker::generate_create_events_4_path(root.string());

    using E = backup_event_worker::CreateEvent;
    const auto p = [&](const fs::path& rel) { return (root / rel).string(); };
    // The comparison is exact, order included: Sub precedes Sub/c.txt because an item can only be
    // backed up once its folder is. The root itself gets no event, and the empty folder still gets
    // one. This is no plain byte order, which would put Empty before a.txt.
    EXPECT_EQ(events, (std::vector<E>{{false, p("a.txt")},
                                      {false, p("b.txt")},
                                      {true, p("Empty")},
                                      {true, p("Sub")},
                                      {false, p("Sub/c.txt")},
                                      {true, p("Sub/Deep")},
                                      {false, p("Sub/Deep/d.txt")}}));
}

}  // namespace
