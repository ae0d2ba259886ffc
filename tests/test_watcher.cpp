#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/database.h"
#include "shared_state/config.h"
#include "support/event_recorder.h"
#include "test_local_store_fixture.h"
#include "utils/files.h"
#include "watcher/handler.h"
#include "watcher/observer.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

using namespace orvacloud;
using namespace std::chrono_literals;
using orvacloud::testing::created;
using orvacloud::testing::deleted;
using orvacloud::testing::eventually;
using orvacloud::testing::modified;
using orvacloud::testing::moved;
using orvacloud::testing::write_file;
namespace fs = std::filesystem;
namespace ls = orvacloud::local_store;

namespace {

using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;

class WatcherTest : public orvacloud::testing::LocalStoreTest {
protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        watcher::reset_state();
        fs::create_directories(parent_);
        fs::create_directories(state_dir_);
        fs::create_directories(root_);
        fs::create_directories(backup_);
        initialize::set_config_key("watcherFilePath", state_dir_.string());
        db()->insert_query("INSERT INTO users(user_id, first_name, user_folder_path) VALUES(?,?,?)",
                           {kUser, "Abcdefghij", parent_.string()});
    }
    void TearDown() override {
        watcher::reset_state();
        ::unsetenv("ORVACLOUD_PLATFORM");
        LocalStoreTest::TearDown();
    }

    // The watcher's state as a started watcher leaves it, without an observer.
    void as_started() {
        std::lock_guard lock(watcher::state().mutex);
        watcher::state().user_folder = root_.string();
        watcher::state().ignore_extensions = watcher::default_ignore_extensions();
    }
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }
    std::string in_backup(const std::string& rel) const { return (backup_ / rel).string(); }

    std::vector<Row> queue(const std::string& table) {
        std::vector<Row> out;
        const std::string key = table == "nms_events" ? "nms_id" : "id";
        for (const auto& r : rows("SELECT event_id, is_dir, src_path, dest_path FROM " + table +
                                  " ORDER BY " + key)) {
            out.emplace_back(r[0].as_int(), r[1].as_int(), r[2].as_text(), r[3].opt_text());
        }
        return out;
    }
    bool queued(const std::string& table, const Row& row) {
        auto all = queue(table);
        return std::find(all.begin(), all.end(), row) != all.end();
    }
    void cache(const std::string& path, std::optional<std::int64_t> size,
               std::optional<std::string> hash) {
        cached_[path] = ls::PathRecord{size, hash};
        auto paths = cached_;
        ls::SizeHashMap none;
        ls::state().caches.swap_tree(paths, none);
    }
    void cache_backup(const std::string& path, std::int64_t size, const std::string& hash) {
        ls::BackupPathMap paths{{path, ls::BackupPathRecord{1, size, hash, "k"}}};
        ls::BackupFolderMap folders;
        ls::state().caches.swap_backup(paths, folders);
    }

    static constexpr const char* kUser = "user1234";
    fs::path parent_ = tmp().path() / "parent";
    fs::path root_ = parent_ / "OC-Abcdefgh-1234";
    fs::path backup_ = tmp().path() / "backup";
    fs::path state_dir_ = tmp().path() / "watcher";
    ls::PathMap cached_;
    watcher::OrvaCloudEventHandler handler_;
};

Row row(EventEnum e, bool dir, const std::string& src,
        std::optional<std::string> dest = std::nullopt) {
    return Row{static_cast<std::int64_t>(e), dir ? 1 : 0, src, std::move(dest)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The event handler

TEST_F(WatcherTest, CreationIsQueuedUnlessTheSameContentIsKnownThere) {
    as_started();
    write_file(at("same.txt"), "hello");
    write_file(at("same-size.txt"), "hello");
    write_file(at("other.txt"), "hello!");
    fs::create_directories(at("known-dir"));
    fs::create_directories(at("new-dir"));
    const auto md5 = utils::get_file_hash(at("same.txt"));
    ASSERT_EQ(md5, std::optional<std::string>("5d41402abc4b2a76b9719d911017c592"));
    cache(at("same.txt"), 5, md5);
    cache(at("same-size.txt"), 5, std::string("0123456789abcdef0123456789abcdef"));
    cache(at("other.txt"), 5, md5);
    cache(at("known-dir"), std::nullopt, std::nullopt);

    struct Case {
        std::string path;
        bool dir;
        bool queued;
    };
    const std::vector<Case> cases = {
        {at("same.txt"), false, false},
        {at("same-size.txt"), false, true},  // an edit that kept the size
        {at("other.txt"), false, true},
        {at("known-dir"), true, false},
        {at("new-dir"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        clear_logs();
        handler_.dispatch(created(c.path, c.dir));
        EXPECT_EQ(queued("nms_events", row(EventEnum::evt_create, c.dir, c.path)), c.queued);
        EXPECT_EQ(logged(std::string("Created ") + (c.dir ? "directory" : "file") + ": " + c.path),
                  c.queued);
    }
    EXPECT_EQ(count("nms_events"), 3);
    EXPECT_EQ(count("backup_events"), 0);
}

TEST_F(WatcherTest, BackupFolderEventsGoToTheBackupQueue) {
    as_started();
    write_file(in_backup("known.txt"), "hello");
    write_file(in_backup("new.txt"), "1");
    write_file(in_backup("b.txt"), "1");
    cache_backup(in_backup("known.txt"), 5, *utils::get_file_hash(in_backup("known.txt")));
    handler_.dispatch(created(in_backup("known.txt")));
    EXPECT_TRUE(logged("Backup create events added: " + in_backup("known.txt")));
    handler_.dispatch(created(in_backup("new.txt")));
    handler_.dispatch(modified(in_backup("new.txt")));
    handler_.dispatch(moved(in_backup("new.txt"), in_backup("b.txt")));
    EXPECT_TRUE(logged("Backup move events added: " + in_backup("new.txt")));
    handler_.dispatch(deleted(in_backup("b.txt")));
    EXPECT_EQ(queue("backup_events"),
              (std::vector<Row>{
                  row(EventEnum::evt_create, false, in_backup("new.txt")),
                  row(EventEnum::evt_modify, false, in_backup("new.txt")),
                  row(EventEnum::evt_moved, false, in_backup("new.txt"), in_backup("b.txt"))}))
        << "a deletion in a backup folder is not queued";
    EXPECT_EQ(count("nms_events"), 0);
}

TEST_F(WatcherTest, SyncRootEventsAreQueuedInOrderOfArrival) {
    as_started();
    write_file(at("a.txt"), "1");
    write_file(at("b.txt"), "1");
    fs::create_directories(at("d2"));
    handler_.dispatch(modified(at("a.txt")));
    handler_.dispatch(modified(at("dir"), true));
    handler_.dispatch(moved(at("a.txt"), at("b.txt")));
    handler_.dispatch(moved(at("d1"), at("d2"), true));
    handler_.dispatch(deleted(at("b.txt")));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_modify, false, at("a.txt")),
                                row(EventEnum::evt_moved, false, at("a.txt"), at("b.txt")),
                                row(EventEnum::evt_moved, true, at("d1"), at("d2")),
                                row(EventEnum::evt_delete, false, at("b.txt"))}))
        << "a modified folder is dropped";
    EXPECT_TRUE(ls::state().cached_deleted_events.contains(at("b.txt")));
    EXPECT_TRUE(logged("Moved file: from " + at("a.txt") + " to " + at("b.txt")));
}

// A file reported moved onto a place that holds exactly the file recorded
// there (a download that took the number of a file removed here since the
// last look) while its old place is recorded too: that is the removal of
// the old place, never a move of its file over the recorded one.  A file
// moved from a place whose record gives another size than the file has
// (a download put a newer version there after the user had moved the file
// away) goes up after its move as a change of its content.
TEST_F(WatcherTest, FileMovedOntoTheFileRecordedThereIsTheRemovalOfItsOldPlace) {
    as_started();
    write_file(at("placed.txt"), "hello");
    write_file(at("edited.txt"), "hello!");
    write_file(at("new.txt"), "hello");
    const auto md5 = utils::get_file_hash(at("placed.txt"));
    cache(at("gone.txt"), 3, std::string("0123456789abcdef0123456789abcdef"));
    cache(at("same.txt"), 5, std::string("0123456789abcdef0123456789abcdef"));
    cache(at("placed.txt"), 5, md5);
    cache(at("edited.txt"), 5, md5);

    struct Case {
        std::string src, dest;
        bool removal;
        bool content_goes_up;
    };
    const std::vector<Case> cases = {
        {at("gone.txt"), at("placed.txt"), true, false},
        {at("gone.txt"), at("edited.txt"), false, true},  // other bytes than its record's
        {at("gone.txt"), at("new.txt"), false, true},     // no record there
        {at("same.txt"), at("new.txt"), false, false},    // the size of its record
        {at("unknown.txt"), at("placed.txt"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dest);
        database::DesktopDB::get_instance()->delete_query("DELETE FROM nms_events");
        handler_.dispatch(moved(c.src, c.dest));
        std::vector<Row> want = {c.removal ? row(EventEnum::evt_delete, false, c.src)
                                           : row(EventEnum::evt_moved, false, c.src, c.dest)};
        if (c.content_goes_up) want.push_back(row(EventEnum::evt_modify, false, c.dest));
        EXPECT_EQ(queue("nms_events"), want);
    }
}

// A file the client placed where the watcher had not looked yet (a
// download), on the number of a recorded file the user removed since, is
// reported as that file moved there.  Its record may already name a newer
// version still to come down, so its bytes do not say it is the client's
// file; the device and number noted when it was placed do.  The user's
// own move onto that place (another number) is a move.
TEST_F(WatcherTest, AFileTheClientPlacedOnAFreedNumberIsNoMove) {
    as_started();
    cache(at("removed.txt"), 3, std::string("0123456789abcdef0123456789abcdef"));
    write_file(at("placed.txt"), "the version brought down");
    cache(at("placed.txt"), 40, std::string("fedcba9876543210fedcba9876543210"));  // newer since
    watcher::note_unseen_item(at("placed.txt"), "ob-placed");
    handler_.dispatch(moved(at("removed.txt"), at("placed.txt")));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_delete, false, at("removed.txt"))}));

    // So too when the client had moved the removed file on, following the
    // service, before the user removed it there: the report names the place
    // where the watcher saw it, and the placed file holds a version older
    // than its record.  Taken for the user's move, the removed file's
    // object would go up as moved onto the placed one's name.
    database::DesktopDB::get_instance()->delete_query("DELETE FROM nms_events");
    cache(at("moved-on.txt"), 3, std::string("0123456789abcdef0123456789abcdef"));
    watcher::note_own_move(at("seen.txt"), at("moved-on.txt"));
    write_file(at("placed-2.txt"), "the version brought down before a rename");
    cache(at("placed-2.txt"), 40, std::string("fedcba9876543210fedcba9876543210"));
    watcher::note_unseen_item(at("placed-2.txt"), "ob-placed-2");
    handler_.dispatch(moved(at("seen.txt"), at("placed-2.txt")));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_delete, false, at("moved-on.txt"))}));

    database::DesktopDB::get_instance()->delete_query("DELETE FROM nms_events");
    write_file(at("moved.txt"), "the user's file");
    fs::rename(at("moved.txt"), at("placed.txt"));
    cache(at("moved.txt"), 15, std::string("0123456789abcdef0123456789abcdef"));
    handler_.dispatch(moved(at("moved.txt"), at("placed.txt")));
    EXPECT_EQ(
        queue("nms_events"),
        (std::vector<Row>{row(EventEnum::evt_moved, false, at("moved.txt"), at("placed.txt"))}));
}

// What the client removed itself (only ever what the service has, unchanged)
// is no deletion here, even where a change is still queued (the echo of
// the download that placed the file, most often): taken for the user's, it
// would trash the service's item once a later run brought it back.  The
// note serves one report; a later removal there is the user's.
TEST_F(WatcherTest, TheClientsOwnRemovalIsNoDeletionEvenWithAChangeQueuedThere) {
    as_started();
    write_file(at("placed.txt"), "hello");
    handler_.dispatch(modified(at("placed.txt")));
    fs::remove(at("placed.txt"));
    fs::create_directories(at("held"));
    fs::remove(at("held"));

    watcher::note_own_removal(at("placed.txt"));
    watcher::note_own_removal(at("held"));
    handler_.dispatch(deleted(at("placed.txt")));
    handler_.dispatch(deleted(at("held"), true));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_modify, false, at("placed.txt"))}));

    handler_.dispatch(deleted(at("placed.txt")));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_modify, false, at("placed.txt")),
                                row(EventEnum::evt_delete, false, at("placed.txt"))}));
}

// A file the client moved on (following the service) that stands where it
// put it: the removal reported at its old place is the echo of that move
// and goes nowhere; queued, it would trash the file itself should the
// service move it back before the removal's turn.  The echo uses the note
// up: a file made at the old place since and removed there is the user's.
TEST_F(WatcherTest, TheEchoOfTheClientsOwnMoveIsNoRemovalAndServesOnce) {
    as_started();
    fs::create_directories(at("In"));
    write_file(at("In/r.txt"), "moved by the client");
    watcher::note_own_move(at("r.txt"), at("In/r.txt"));
    handler_.dispatch(deleted(at("r.txt")));
    EXPECT_EQ(queue("nms_events"), std::vector<Row>{});

    handler_.dispatch(deleted(at("r.txt")));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_delete, false, at("r.txt"))}));
}

// A file the client moved (following the service) is not where the watcher
// finds its old number: a file stands where the client put it, or the
// client removed it there (the version before a download).  The file with
// that number is a new one (a conflict copy the client made takes a freed
// number as readily as any), never the move of the service's item.  So too
// for a file the client removed where the watcher saw it (the service moved
// it where the disk refuses it): a download elsewhere may take its number.
TEST_F(WatcherTest, AFileOnANumberTheClientFreedIsNewNotAMove) {
    as_started();
    fs::create_directories(at("In"));
    write_file(at("In/r.txt"), "the newer version, downloaded where the client moved r.txt");
    watcher::note_own_move(at("r.txt"), at("In/r.txt"));
    watcher::note_own_move(at("q.txt"), at("In/q.txt"));
    watcher::note_own_removal(at("In/q.txt"));
    watcher::note_own_removal(at("p.txt"));
    struct Case {
        std::string src, dest;
    };
    for (const Case& c : std::vector<Case>{{at("r.txt"), at("r (conflict).txt")},
                                           {at("q.txt"), at("q (conflict).txt")},
                                           {at("p.txt"), at("In/p53.txt")}}) {
        SCOPED_TRACE(c.src + " -> " + c.dest);
        database::DesktopDB::get_instance()->delete_query("DELETE FROM nms_events");
        write_file(c.dest, "a conflict copy on the freed number");
        handler_.dispatch(moved(c.src, c.dest));
        EXPECT_EQ(queue("nms_events"),
                  (std::vector<Row>{row(EventEnum::evt_create, false, c.dest)}));
    }
}

// The same echo reported with the move of a folder above it in the same
// difference (the client followed the service's rename of that folder
// too): the client's note names the place before that move, the report
// the place after it.  No move goes up, unless a change of the file is
// queued at the old place, which follows the file through the move.
TEST_F(WatcherTest, TheEchoOfTheClientsOwnMoveUnderAMovedFolderIsNoMove) {
    as_started();
    fs::create_directories(at("Q"));
    write_file(at("Q/in.txt"), "moved into the folder, then the folder renamed");
    write_file(at("out.txt"), "moved out of the folder, then the folder renamed");
    write_file(at("Q/edited.txt"), "edited before its move went up");
    watcher::note_own_move(at("in.txt"), at("Y/in.txt"));
    watcher::note_own_move(at("Y/out.txt"), at("out.txt"));
    watcher::note_own_move(at("edited.txt"), at("Y/edited.txt"));
    ls::set_nms_events(EventEnum::evt_modify, false, at("edited.txt"), std::nullopt);
    handler_.begin_changes({{at("Y"), at("Q")}});
    handler_.dispatch(moved(at("in.txt"), at("Q/in.txt")));
    handler_.dispatch(moved(at("Q/out.txt"), at("out.txt")));
    handler_.dispatch(moved(at("edited.txt"), at("Q/edited.txt")));
    EXPECT_EQ(
        queue("nms_events"),
        (std::vector<Row>{row(EventEnum::evt_modify, false, at("edited.txt")),
                          row(EventEnum::evt_moved, false, at("edited.txt"), at("Q/edited.txt"))}));
    EXPECT_TRUE(
        logged("Moved file: from " + at("in.txt") + " to " + at("Q/in.txt") + " by this client"));
}

TEST_F(WatcherTest, SyncRootIsComparedByWholeComponents) {
    as_started();
    const std::string sibling = root_.string() + "-old/f.txt";
    write_file(sibling, "1");
    handler_.dispatch(created(sibling));
    EXPECT_EQ(count("nms_events"), 0);
    EXPECT_EQ(queue("backup_events"), std::vector<Row>{row(EventEnum::evt_create, false, sibling)});
}

TEST_F(WatcherTest, NothingOfTheSyncRootIsQueuedWhileItIsLost) {
    as_started();
    write_file(at("a.txt"), "1");
    write_file(in_backup("b.txt"), "1");
    write_file(at("c.txt"), "1");
    watcher::set_user_folder_corrupted(true);
    handler_.dispatch(created(at("a.txt")));
    handler_.dispatch(modified(at("a.txt")));
    handler_.dispatch(moved(at("a.txt"), at("c.txt")));
    handler_.dispatch(deleted(at("a.txt")));
    handler_.dispatch(created(in_backup("b.txt")));
    EXPECT_EQ(count("nms_events"), 0);
    EXPECT_TRUE(ls::state().cached_deleted_events.snapshot().empty());
    EXPECT_EQ(count("backup_events"), 1) << "backup folders are still watched";
    EXPECT_TRUE(logged("Moved file: from " + at("a.txt") + " to " + at("c.txt")));

    watcher::set_user_folder_corrupted(false);
    fs::remove_all(root_);
    handler_.dispatch(created(at("a.txt")));
    handler_.dispatch(modified(at("a.txt")));
    EXPECT_EQ(count("nms_events"), 0);
}

TEST_F(WatcherTest, LostSyncRootStopsTheWatcherAndDropsQueuedDeletions) {
    as_started();
    ls::set_nms_events(EventEnum::evt_delete, false, at("x"), std::nullopt);
    ls::set_nms_events(EventEnum::evt_create, false, at("y"), std::nullopt);
    handler_.dispatch(deleted(root_.string(), true));
    EXPECT_FALSE(watcher::is_user_folder_corrupted()) << "the root is still there";
    EXPECT_EQ(count("nms_events"), 2);

    fs::remove_all(root_);
    handler_.dispatch(deleted(root_.string(), true));
    EXPECT_TRUE(logged("Deleted directory: " + root_.string()));
    EXPECT_TRUE(watcher::is_user_folder_corrupted());
    EXPECT_EQ(queue("nms_events"), std::vector<Row>{row(EventEnum::evt_create, false, at("y"))});
}

TEST_F(WatcherTest, HiddenItemsAreIgnoredOnWindows) {
    as_started();
    write_file(at(".hidden"), "1");
    write_file(at("~$report.docx"), "1");
    handler_.dispatch(created(at(".hidden")));
    EXPECT_TRUE(logged("Ignoring create for hidden file/folder: " + at(".hidden")));
    handler_.dispatch(modified(at(".hidden")));
    EXPECT_TRUE(logged("Ignoring modify for hidden file/folder: " + at(".hidden")));
    handler_.dispatch(moved(at("~$report.docx"), at(".hidden")));
    EXPECT_TRUE(logged("Ignoring moved for hidden file/folder: " + at(".hidden")));
    handler_.dispatch(created(at("vanished.txt")));
    EXPECT_TRUE(
        logged_at("ERROR", "File doesn't exists anymore file/folder: " + at("vanished.txt")));
    EXPECT_EQ(count("nms_events"), 0);
    handler_.dispatch(created(at("~$report.docx")));
    EXPECT_EQ(count("nms_events"), 1) << "only the hidden attribute counts on Windows";
}

TEST_F(WatcherTest, TemporaryNamesAreIgnoredOnMacOS) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    as_started();
    write_file(at("a.tmp"), "1");
    write_file(at("a.TMP"), "1");
    write_file(at("x~$y/doc.txt"), "1");
    handler_.dispatch(created(at("a.tmp")));
    EXPECT_TRUE(logged("Ignoring create event for " + at("a.tmp")));
    handler_.dispatch(modified(at("x~$y/doc.txt")));
    EXPECT_TRUE(logged("Ignoring modify event for " + at("x~$y/doc.txt")));
    handler_.dispatch(created(at("a.TMP")));
    EXPECT_EQ(queue("nms_events"),
              std::vector<Row>{row(EventEnum::evt_create, false, at("a.TMP"))});

    // An application's temporary file saved under its kept name is a new
    // item of the tree it lands in.
    write_file(at("report.docx"), "1");
    handler_.dispatch(moved(at("report.docx.tmp"), at("report.docx")));
    EXPECT_TRUE(queued("nms_events", row(EventEnum::evt_create, false, at("report.docx"))));
    handler_.dispatch(moved(in_backup("r.docx.tmp"), in_backup("r.docx")));
    EXPECT_TRUE(logged("Backup create events for: " + in_backup("r.docx")));
    EXPECT_EQ(queue("backup_events"),
              std::vector<Row>{row(EventEnum::evt_create, false, in_backup("r.docx"))});
    handler_.dispatch(moved(at("a.part"), at("b.tmp")));
    EXPECT_TRUE(logged("Ignoring move event from " + at("a.part") + " to " + at("b.tmp")));
    EXPECT_EQ(count("nms_events"), 2);
}

TEST_F(WatcherTest, ClientTemporariesNeverBecomeEvents) {
    as_started();
    const std::string downloads = (tmp().path() / "parent" / "OC-Abcdefgh-1234" / "dl").string();
    initialize::set_config_key("downloadPath", downloads);
    // Named as the client names every file it writes beside its target.
    const std::string copy = local_store::temporary_beside(at("sub/photo.jpg")).string();
    write_file(copy, "1");
    write_file(downloads + "/part", "1");
    handler_.dispatch(created(copy));
    handler_.dispatch(modified(copy));
    handler_.dispatch(deleted(copy));
    handler_.dispatch(created(downloads + "/part"));
    handler_.dispatch(moved(copy, local_store::temporary_beside(at("sub/photo.jpg")).string()));
    EXPECT_EQ(count("nms_events"), 0);

    write_file(at("sub/photo.jpg"), "1");
    handler_.dispatch(moved(copy, at("sub/photo.jpg")));
    EXPECT_EQ(queue("nms_events"),
              std::vector<Row>{row(EventEnum::evt_create, false, at("sub/photo.jpg"))})
        << "the copy put into place is a new file, not a move";
}

// ---------------------------------------------------------------------------
// Watcher control

TEST_F(WatcherTest, StartWatchesTheSyncRootAndTheBackupFoldersThatExist) {
    const std::string missing = (tmp().path() / "missing").string();
    watcher::start_orvacloud_watcher(kUser, {missing, backup_.string()});
    auto obs = watcher::observer();
    ASSERT_TRUE(obs);
    EXPECT_EQ(watcher::user_folder(), root_.string());
    EXPECT_TRUE(logged("Path does not exist: " + missing));
    EXPECT_TRUE(logged("Scheduled new path: " + backup_.string()));
    EXPECT_TRUE(logged("New paths added to watcher list"));
    EXPECT_TRUE(logged("Watcher snapshot file: " + (state_dir_ / kUser).string()));
    std::vector<std::string> watched;
    for (const auto& w : obs->watches()) watched.push_back(w->path);
    EXPECT_EQ(watched, (std::vector<std::string>{root_.string(), backup_.string()}));
    EXPECT_EQ(watcher::ignore_extensions(), watcher::default_ignore_extensions());

    write_file(at("live.txt"), "1");
    write_file(in_backup("live.txt"), "1");
    EXPECT_TRUE(eventually([&] {
        return queued("nms_events", row(EventEnum::evt_create, false, at("live.txt"))) &&
               queued("backup_events", row(EventEnum::evt_create, false, in_backup("live.txt")));
    }));
}

TEST_F(WatcherTest, ConfiguredIgnoreListReplacesTheDefault) {
    initialize::set_config_key("ignoreExtensions", Json::array({".bak"}));
    watcher::start_orvacloud_watcher(kUser);
    EXPECT_EQ(watcher::ignore_extensions(), std::vector<std::string>{".bak"});
}

TEST_F(WatcherTest, StopBeforeAnyStartDoesNothing) {
    watcher::stop_orvacloud_watcher();
    watcher::stop_orvacloud_watcher();
    watcher::save_orvacloud_watcher();
    watcher::dispatch_root_files_events();
    watcher::dispatch_events_4_folder(root_.string());
    EXPECT_FALSE(watcher::observer());
    EXPECT_TRUE(logs_->lines().empty());
}

TEST_F(WatcherTest, StartThatFailsLeavesNoObserver) {
    watcher::start_orvacloud_watcher("nobody");
    EXPECT_FALSE(watcher::observer());
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred in watcher: "));

    clear_logs();
    fs::remove_all(root_);  // the replay cannot read the sync root
    watcher::start_orvacloud_watcher(kUser);
    EXPECT_FALSE(watcher::observer()) << "a later start can try again";
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred in watcher: "));
}

TEST_F(WatcherTest, ChangesMadeWhileStoppedReachTheQueueAtTheNextStart) {
    cache(root_.string(), std::nullopt, std::nullopt);
    write_file(at("doc.txt"), "abc");
    write_file(at("folder/inner.txt"), "1");
    watcher::start_orvacloud_watcher(kUser);
    watcher::stop_orvacloud_watcher();
    ASSERT_TRUE(fs::exists(state_dir_ / kUser));
    db()->execute_script("DELETE FROM nms_events");

    write_file(at(".doc.txt.tmp"), "xyz");
    fs::rename(at(".doc.txt.tmp"), at("doc.txt"));
    fs::rename(at("folder"), at("renamed"));
    write_file(at("new.txt"), "1");
    watcher::start_orvacloud_watcher(kUser);
    EXPECT_TRUE(queued("nms_events", row(EventEnum::evt_modify, false, at("doc.txt"))));
    EXPECT_TRUE(queued("nms_events", row(EventEnum::evt_moved, true, at("folder"), at("renamed"))));
    EXPECT_TRUE(queued("nms_events", row(EventEnum::evt_create, false, at("new.txt"))));
    EXPECT_EQ(count("nms_events"), 3);

    // Stop and start again (a re-sync): watching goes on.
    watcher::stop_orvacloud_watcher();
    watcher::start_orvacloud_watcher(kUser);
    EXPECT_EQ(count("nms_events"), 3);
    write_file(at("after-restart.txt"), "1");
    EXPECT_TRUE(eventually([&] {
        return queued("nms_events", row(EventEnum::evt_create, false, at("after-restart.txt")));
    }));
}

TEST_F(WatcherTest, UnreadableSnapshotReplaysEverythingAndTheCacheDropsWhatIsKnown) {
    write_file(at("known.txt"), "hello");
    write_file(at("changed.txt"), "hello");
    cache(root_.string(), std::nullopt, std::nullopt);
    cache(at("known.txt"), 5, utils::get_file_hash(at("known.txt")));
    cache(at("changed.txt"), 3, std::string("00000000000000000000000000000000"));
    write_file(state_dir_ / kUser, std::string("OCWSNAP\x1a", 8) + "cut short");
    watcher::start_orvacloud_watcher(kUser);
    ASSERT_TRUE(watcher::observer());
    EXPECT_TRUE(logged("cannot be read"));
    EXPECT_EQ(queue("nms_events"),
              std::vector<Row>{row(EventEnum::evt_create, false, at("changed.txt"))});
}

TEST_F(WatcherTest, SaveNeedsAnObserverAndTheSyncRoot) {
    watcher::start_orvacloud_watcher(kUser);
    ASSERT_FALSE(fs::exists(state_dir_ / kUser)) << "a start reads the file, never writes it";
    watcher::save_orvacloud_watcher();
    EXPECT_TRUE(fs::exists(state_dir_ / kUser));
    fs::remove(state_dir_ / kUser);
    fs::rename(root_, parent_ / "elsewhere");
    watcher::save_orvacloud_watcher();
    EXPECT_FALSE(fs::exists(state_dir_ / kUser));
}

TEST_F(WatcherTest, SyncRootRemovedWhileWatchingStopsTheWatcher) {
    cache(root_.string(), std::nullopt, std::nullopt);
    watcher::start_orvacloud_watcher(kUser);
    ASSERT_TRUE(watcher::observer());
    ls::set_nms_events(EventEnum::evt_delete, false, at("queued-before"), std::nullopt);
    fs::remove_all(root_);
    ASSERT_TRUE(eventually([] { return watcher::is_user_folder_corrupted(); }));
    EXPECT_TRUE(eventually([] { return !watcher::observer(); }));
    EXPECT_EQ(count("nms_events"), 0) << "queued deletions are dropped";
    EXPECT_FALSE(fs::exists(state_dir_ / kUser)) << "no state is written without the sync root";
}

TEST_F(WatcherTest, DispatchOfAFolderQueuesItsTreeOnce) {
    write_file(at("F/x/f"), "1");
    watcher::start_orvacloud_watcher(kUser, {backup_.string()});
    ASSERT_TRUE(queued("nms_events", row(EventEnum::evt_create, false, at("F/x/f"))));
    db()->execute_script("DELETE FROM nms_events");
    watcher::dispatch_events_4_folder(at("F"));
    EXPECT_EQ(queue("nms_events"),
              (std::vector<Row>{row(EventEnum::evt_create, true, at("F")),
                                row(EventEnum::evt_create, true, at("F/x")),
                                row(EventEnum::evt_create, false, at("F/x/f"))}));
    watcher::dispatch_events_4_folder(at("gone"));
    EXPECT_EQ(count("nms_events"), 3);
}

// What the watcher has seen, asked of the running observer and then of the
// state it saved: folders and files apart, and an item moved since the last
// look is seen at its old place only.
TEST_F(WatcherTest, SeenItemsAreFoldersAndFilesAtTheirPlaceOfTheLastLook) {
    write_file(at("F/doc.txt"), "1");
    const auto answers = [&](const std::string& file) {
        watcher::SeenFolders seen(kUser);
        return std::vector<bool>{seen.holds(at("F")), seen.holds_file(at("F")),
                                 seen.holds_file(at(file)), seen.holds(at(file))};
    };
    const std::vector<bool> file_seen{true, false, true, false};
    const std::vector<bool> file_unseen{true, false, false, false};
    watcher::start_orvacloud_watcher(kUser);
    ASSERT_TRUE(watcher::observer());
    EXPECT_EQ(answers("F/doc.txt"), file_seen);
    EXPECT_EQ(answers("F/missing.txt"), file_unseen);
    write_file(at("F/later.txt"), "2");
    EXPECT_TRUE(eventually([&] { return answers("F/later.txt") == file_seen; }));
    watcher::stop_orvacloud_watcher();
    ASSERT_FALSE(watcher::observer());

    fs::rename(at("F/doc.txt"), at("F/moved.txt"));
    EXPECT_EQ(answers("F/doc.txt"), file_seen);
    EXPECT_EQ(answers("F/later.txt"), file_seen);
    EXPECT_EQ(answers("F/moved.txt"), file_unseen);
}

TEST_F(WatcherTest, UnscheduleNeedsTheExactPath) {
    watcher::start_orvacloud_watcher(kUser, {backup_.string()});
    auto obs = watcher::observer();
    ASSERT_TRUE(obs);
    watcher::unschedule_path(*obs, backup_.string() + "/");
    EXPECT_TRUE(logged("Path not found in observer: " + backup_.string() + "/"));
    EXPECT_EQ(obs->watches().size(), 2u);
    watcher::unschedule_path(*obs, backup_.string());
    EXPECT_TRUE(logged("Unscheduled path: " + backup_.string()));
    EXPECT_EQ(obs->watches().size(), 1u);
}

TEST_F(WatcherTest, FileGoneBeforeItsCreationIsHandledIsDropped) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);  // no attribute read before the cache test
    as_started();
    cache(at("gone.txt"), 5, std::string("5d41402abc4b2a76b9719d911017c592"));
    EXPECT_NO_THROW(handler_.dispatch(created(at("gone.txt"))));
    EXPECT_EQ(count("nms_events"), 0);
    EXPECT_TRUE(logged_at("ERROR", "File doesn't exists anymore file/folder: " + at("gone.txt")));
}

TEST_F(WatcherTest, SecondStartReplacesTheRunningObserver) {
    watcher::start_orvacloud_watcher(kUser);
    auto first = watcher::observer();
    ASSERT_TRUE(first && first->is_running());
    watcher::start_orvacloud_watcher(kUser);
    auto second = watcher::observer();
    ASSERT_TRUE(second && second->is_running());
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->is_running()) << "two observers would queue every change twice";
}

TEST_F(WatcherTest, StopThatCannotWriteStillLeavesNoObserver) {
    watcher::start_orvacloud_watcher(kUser);
    fs::remove_all(state_dir_);
    watcher::stop_orvacloud_watcher();
    EXPECT_FALSE(watcher::observer());
    EXPECT_TRUE(logged_at("ERROR", "Exception while stopping watcher: "));
    fs::create_directories(state_dir_);
    watcher::start_orvacloud_watcher(kUser);
    EXPECT_TRUE(watcher::observer());
}

// The notes of items the watcher has not seen follow a folder's move: the
// folder's own note and those below it, not those of a sibling whose name
// begins alike, and over what was noted at the new place.
TEST(UnseenItemNotes, FollowAFolderMoveToTheSamePlacesBelowIt) {
    watcher::take_unseen_items();
    for (const auto& [path, key] :
         std::vector<std::pair<std::string, std::string>>{{"/s/a", "k-a"},
                                                          {"/s/a/x", "k-x"},
                                                          {"/s/a/b/y", "k-y"},
                                                          {"/s/a-b/z", "k-z"},
                                                          {"/s/ab", "k-ab"},
                                                          {"/s/c/x", "k-old"}}) {
        watcher::note_unseen_item(path, key);
    }
    watcher::move_unseen_items("/s/a", "/s/c");
    const std::map<std::string, std::string> expected{{"/s/c", "k-a"},
                                                      {"/s/c/x", "k-x"},
                                                      {"/s/c/b/y", "k-y"},
                                                      {"/s/a-b/z", "k-z"},
                                                      {"/s/ab", "k-ab"}};
    EXPECT_EQ(watcher::take_unseen_items(), expected);
}
