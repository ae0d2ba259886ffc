// The folder map kept between passes and the folder passes' looks on disk:
// what they skip must never change what a whole read and a whole pass give.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "app_phase/app_phase.h"
#include "local_store/local_store.h"
#include "local_store/tree_detail.h"
#include "support/whole_sync.h"
#include "sync_engine/delta.h"
#include "sync_engine/state.h"
#include "test_local_store_tree_fixture.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
namespace ls = orvacloud::local_store;
using namespace std::chrono_literals;

// Waits until a change made now gets a later time than `dir` holds, so
// that a pass trusting any time at all (no clock tick) still sees it.  The
// probe file goes to `scratch`.
void wait_for_later_change_time(const fs::path& dir, const fs::path& scratch) {
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0) << dir;
    const fs::path probe = scratch / ".clock-probe";
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(probe) << i;
        struct stat now {};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        const auto later = [](const timespec& a, const timespec& b) {
            return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
        };
        if (later(now.st_ctim, before.st_ctim) && later(now.st_ctim, before.st_mtim)) {
            fs::remove(probe);
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the file system's clock did not move";
}

// What a whole read of the folder map gives, entry by entry in order.
std::vector<std::string> folder_map_lines(const ls::DirectoryMap& map) {
    std::vector<std::string> out;
    for (const auto& e : map) {
        out.push_back(e.objectKey + " | " + e.parentKey.as_text() + " | " +
                      e.folderPath.value_or("<none>") + " | " + e.folderName + " | " +
                      e.is_sync_enable.as_text());
    }
    return out;
}

std::vector<std::string> kept_folder_map_lines(DesktopDB& db, const std::string& user) {
    auto kept = ls::detail::take_folders(user, db);
    if (!kept) return {"<nothing kept>"};
    auto out = folder_map_lines(kept->map);
    ls::detail::keep_folders(std::move(*kept));
    return out;
}

class TreeFolders : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        // Any time is trusted: the tests wait for the clock themselves
        // before they change the disk behind the passes.
        ls::detail::set_folder_clock_tick(0ns);
    }
    void TearDown() override {
        ls::detail::set_folder_clock_tick(std::nullopt);
        TreeTest::TearDown();
    }
    std::string under(const std::string& rel) const { return (sync_root() / rel).string(); }
};

// A change of the tree, named for the test's trace.
struct Step {
    const char* what;
    std::function<void()> change;
};

TEST_F(TreeFolders, PassesRecreateWhatWasRemovedOnDiskBetweenAndDuringThem) {
    set_first_init(true);
    std::vector<Json> list{root_obj(), obj("A", "Alpha", "FR", kRootKey),
                           obj("B", "Beta", "FR", "A"), obj("C", "Gamma", "FR", kRootKey)};
    for (int i = 0; i < 20; ++i)
        list.push_back(obj("D" + std::to_string(i), "Delta " + std::to_string(i), "FR", kRootKey));
    ls::store_object_details(kUser, list);  // the listing's pass makes them all
    ls::create_folders(kUser);
    ASSERT_TRUE(fs::is_directory(under("Alpha/Beta")));

    // Nothing changed: the end's pass looks at the folders that hold the
    // map's folders, not at each of the 24.
    const auto looks = ls::detail::folder_disk_looks();
    ls::create_folders(kUser);
    EXPECT_LE(ls::detail::folder_disk_looks() - looks, 4u);

    // Removed between two passes, and a folder replaced by an empty one.
    wait_for_later_change_time(sync_root(), tmp().path());
    fs::remove_all(under("Gamma"));
    fs::remove(under("Alpha/Beta"));
    ls::create_folders(kUser);
    EXPECT_TRUE(fs::is_directory(under("Gamma")));
    EXPECT_TRUE(fs::is_directory(under("Alpha/Beta")));
    wait_for_later_change_time(sync_root(), tmp().path());
    fs::rename(under("Alpha"), under("Alpha.old"));
    fs::create_directory(under("Alpha"));
    ls::create_folders(kUser);
    EXPECT_TRUE(fs::is_directory(under("Alpha/Beta")));

    // Removed after the listing's pass of a run, before the end's.
    wait_for_later_change_time(sync_root(), tmp().path());
    ls::store_object_details(kUser, {obj("E", "Epsilon", "FR", kRootKey)});
    EXPECT_TRUE(fs::is_directory(under("Epsilon")));
    wait_for_later_change_time(sync_root(), tmp().path());
    fs::remove(under("Delta 7"));
    fs::remove(under("Epsilon"));
    ls::create_folders(kUser);
    EXPECT_TRUE(fs::is_directory(under("Delta 7")));
    EXPECT_TRUE(fs::is_directory(under("Epsilon")));

    // A whole pass, remembering nothing, finds nothing left to make.
    ls::detail::set_folder_clock_tick(0ns);
    const auto before = ls::detail::folder_disk_looks();
    std::mutex mutex;
    ls::create_folders(kUser, true, &mutex);
    EXPECT_GE(ls::detail::folder_disk_looks() - before, 25u);
    EXPECT_TRUE(display_data().empty());
}

// A folder that cannot be made (a file stands where it goes) is logged and
// left for a later pass: the pass goes on with the other folders, and
// makes it once its place is free.
TEST_F(TreeFolders, AFolderThatCannotBeMadeHoldsUpNoOther) {
    set_first_init(true);
    ls::store_object_details(
        kUser, {root_obj(), obj("A", "Alpha", "FR", kRootKey), obj("B", "Beta", "FR", "A"),
                obj("C", "Gamma", "FR", kRootKey)});
    ls::create_folders(kUser);
    wait_for_later_change_time(sync_root(), tmp().path());
    fs::remove_all(under("Alpha"));
    fs::remove_all(under("Gamma"));
    std::ofstream(under("Alpha")) << "a file where a folder goes";

    EXPECT_NO_THROW(ls::create_folders(kUser));
    EXPECT_TRUE(fs::is_directory(under("Gamma")));
    EXPECT_TRUE(fs::is_regular_file(under("Alpha")));

    wait_for_later_change_time(sync_root(), tmp().path());
    fs::remove(under("Alpha"));
    ls::create_folders(kUser);
    EXPECT_TRUE(fs::is_directory(under("Alpha/Beta")));
}

// A pass over unchanged folders on disk is skipped only while the rows, the
// settings and the queued moves stay as well: a change of any of them,
// with nothing changed on disk, still makes the folders it lets through.
TEST_F(TreeFolders, AnUnchangedDiskStillGetsTheFoldersThatRowsAndSettingsLetThrough) {
    set_first_init(true);
    set_selective(true, false);
    ls::store_object_details(kUser, {root_obj()});
    put_row("A", "Alpha", "FR", kRootKey, sync_root().string());
    put_row("OFF", "Off", "FR", kRootKey, sync_root().string(), "A", 0, std::nullopt, 0);
    put_row("OFF2", "Off two", "FR", kRootKey, sync_root().string(), "A", 0, std::nullopt, 0);
    put_row("H", "Held", "FR", kRootKey, sync_root().string());
    db()->insert_query("INSERT INTO nms_events(event_id, is_dir, src_path) VALUES(801, 1, ?)",
                       {under("Held")});
    ls::create_folders(kUser);
    ASSERT_TRUE(fs::is_directory(under("Alpha")));
    ASSERT_FALSE(fs::exists(under("Off")));
    ASSERT_FALSE(fs::exists(under("Held")));
    ls::create_folders(kUser);  // finds what the first one made
    const auto looks = ls::detail::folder_disk_looks();
    ls::create_folders(kUser);
    EXPECT_LE(ls::detail::folder_disk_looks() - looks, 2u);  // the two folders that hold them

    const std::vector<std::pair<Step, const char*>> steps = {
        {{"a row written past the listing",
          [&] { put_row("N", "New", "FR", kRootKey, sync_root().string()); }},
         "New"},
        {{"a folder chosen for sync",
          [&] {
              db()->update_query(
                  "UPDATE object_metadata SET is_sync_enable=1 WHERE "
                  "object_key='OFF'");
          }},
         "Off"},
        {{"the queued delete above a folder gone",
          [&] { db()->delete_query("DELETE FROM nms_events"); }},
         "Held"},
        {{"selective sync turned off", [&] { set_selective(false, false); }}, "Off two"},
    };
    for (const auto& [step, folder] : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_FALSE(fs::exists(under(folder)));
        ls::create_folders(kUser);  // finds what the step before made
        step.change();
        ls::create_folders(kUser);
        EXPECT_TRUE(fs::is_directory(under(folder)));
    }
}

// A folder holding many of the map's folders is read once as a listing
// instead of a status per folder: what the listing lacks is still made.
TEST_F(TreeFolders, AFolderOfManyFoldersIsReadAsAListing) {
    set_first_init(true);
    std::vector<Json> list{root_obj()};
    for (int i = 0; i < 40; ++i)
        list.push_back(obj("F" + std::to_string(i), "Folder " + std::to_string(i), "FR", kRootKey));
    ls::store_object_details(kUser, list);
    ls::create_folders(kUser);
    wait_for_later_change_time(sync_root(), tmp().path());
    for (const char* gone : {"Folder 0", "Folder 30", "Folder 39"}) fs::remove(under(gone));
    ls::create_folders(kUser);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(fs::is_directory(under("Folder " + std::to_string(i)))) << i;
}

// Rows changed past the listing: the listing's next pass looks at the
// folders of those rows and of its own, not at every folder again.  What the
// disk lost meanwhile is made by the end's pass, which looks at all.
TEST_F(TreeFolders, AfterOtherChangesTheListingsPassLooksOnlyAtChangedFolders) {
    set_first_init(true);
    std::vector<Json> list{root_obj(), obj("FILE", "file.txt", "FE", kRootKey)};
    for (int i = 0; i < 30; ++i)
        list.push_back(obj("F" + std::to_string(i), "Folder " + std::to_string(i), "FR", kRootKey));
    ls::store_object_details(kUser, list);
    ls::create_folders(kUser);
    wait_for_later_change_time(sync_root(), tmp().path());
    fs::remove(under("Folder 3"));
    put_row("N", "New", "FR", kRootKey, sync_root().string());
    db()->update_query("UPDATE object_metadata SET size_in_bytes=7 WHERE object_key='FILE'");

    const auto looks = ls::detail::folder_disk_looks();
    ls::store_object_details(kUser, {obj("E", "Epsilon", "FR", "F7")});
    EXPECT_LE(ls::detail::folder_disk_looks() - looks, 4u);
    EXPECT_TRUE(fs::is_directory(under("New")));
    EXPECT_TRUE(fs::is_directory(under("Folder 7/Epsilon")));

    ls::create_folders(kUser);
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(fs::is_directory(under("Folder " + std::to_string(i)))) << i;
    ls::detail::set_folder_clock_tick(0ns);  // remembering nothing
    std::mutex mutex;
    ls::create_folders(kUser, true, &mutex);
    EXPECT_TRUE(display_data().empty());  // nothing left to make
}

// After each change of the tree the kept map equals a whole read, and a
// whole pass finds no folder missing on disk.
TEST_F(TreeFolders, KeptMapEqualsAWholeReadAfterEachChange) {
    set_first_init(true);
    ls::store_object_details(
        kUser, {root_obj(), obj("P", "Parent", "FR", kRootKey), obj("PC", "Child", "FR", "P"),
                obj("PF", "file.txt", "FE", "P"), obj("Q", "Other", "FR", kRootKey),
                obj("T", "Trashed", "FR", kRootKey), obj("R", "Removed", "FR", kRootKey)});
    ls::create_folders(kUser);
    const std::vector<Step> steps = {
        {"a new folder",
         [&] {
             ls::store_object_details(kUser,
                                      {obj("N", "New", "FR", "Q"), obj("NN", "Sub", "FR", "N")});
         }},
        {"a folder moved with its children",
         [&] {
             db()->update_query(
                 "UPDATE object_metadata SET parent_key='Q', path=? WHERE object_key='P'",
                 {under("Other")});
             db()->update_query("UPDATE object_metadata SET path=? WHERE parent_key='P'",
                                {under("Other/Parent")});
             fs::rename(under("Parent"), under("Other/Parent"));
         }},
        {"a folder renamed",
         [&] {
             db()->update_query(
                 "UPDATE object_metadata SET object_name='Renamed' WHERE object_key='Q'");
             db()->update_query("UPDATE object_metadata SET path=? WHERE parent_key='Q'",
                                {under("Renamed")});
             db()->update_query("UPDATE object_metadata SET path=? WHERE parent_key='P'",
                                {under("Renamed/Parent")});
             db()->update_query("UPDATE object_metadata SET path=? WHERE parent_key='N'",
                                {under("Renamed/New")});
             fs::rename(under("Other"), under("Renamed"));
         }},
        {"a folder trashed",
         [&] { db()->update_query("UPDATE object_metadata SET status='T' WHERE object_key='T'"); }},
        {"a folder removed",
         [&] { db()->delete_query("DELETE FROM object_metadata WHERE object_key='R'"); }},
        {"a folder restored",
         [&] { db()->update_query("UPDATE object_metadata SET status='A' WHERE object_key='T'"); }},
        {"a folder stored again",
         [&] { put_row("PC", "Child", "FR", "P", under("Renamed/Parent")); }},
        {"a folder deleted on disk by the user",
         [&] {
             wait_for_later_change_time(sync_root(), tmp().path());
             fs::remove_all(under("Renamed/New"));
         }},
        {"only a file stored",
         [&] { ls::store_object_details(kUser, {obj("F2", "f2.txt", "FE", "N")}); }},
        {"nothing stored", [] {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ls::create_folders(kUser);
        auto whole = ls::load_directory_data(kUser);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(kept_folder_map_lines(*db(), kUser), folder_map_lines(*whole));
        for (const auto& e : *whole) {
            if (e.folderPath) {
                EXPECT_TRUE(fs::is_directory(utils::join_path(*e.folderPath, e.folderName)))
                    << e.objectKey;
            }
        }
    }
    // The plain changes were followed, not read whole.
    EXPECT_GE(log_count("The folder map follows"), 6u);
}

// What a folder pass left: the folders below the sync folder, the folders it
// made (their activity rows), the folders it left missing because the user
// removed them here, the record of the pass kept for the next start, and
// what it read to get there.
struct PassOutcome {
    std::set<std::string> folders;
    std::set<std::string> made;
    std::size_t left_by_user = 0;
    std::string record;
    std::uint64_t rows_read = 0;
    std::uint64_t disk_looks = 0;
};

// The marks of a kept record, each as its text, or their paths alone.
std::set<std::string> record_marks(const std::string& record, bool paths_only) {
    std::set<std::string> out;
    const Json j = Json::parse(record, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& m : j.value("folders", Json::array()))
        out.insert(paths_only ? m[0].get<std::string>() : m.dump());
    return out;
}

// A start after a kill: the kept folder map and what the passes saw go with
// the process, and the record the killed session kept (when given) is
// taken over.
class FirstPassAfterAStart : public TreeFolders {
protected:
    static constexpr int kBeside = 20;  // map folders in the sync folder
    static constexpr int kInner = 30;   // map folders in Sub, whose mark stays

    void SetUp() override {
        TreeFolders::SetUp();
        set_first_init(true);
        std::vector<Json> list{
            root_obj(), obj("FILE", "f.txt", "FE", kRootKey), obj("GONE", "Gone", "FR", kRootKey),
            obj("LEFT", "Left", "FR", kRootKey), obj("SUB", "Sub", "FR", kRootKey)};
        for (int i = 0; i < kBeside; ++i)
            list.push_back(
                obj("B" + std::to_string(i), "Beside " + std::to_string(i), "FR", kRootKey));
        for (int i = 0; i < kInner; ++i)
            list.push_back(obj("I" + std::to_string(i), "Inner " + std::to_string(i), "FR", "SUB"));
        ls::store_object_details(kUser, list);
        // Held back: its path is too long to make.
        put_row("LONG", std::string(250, 'l'), "FR", kRootKey, sync_root().string(), "I");
    }

    void start_again(const std::string& record, std::chrono::nanoseconds tick) {
        (void)ls::detail::take_folders(kUser, *db());
        ls::detail::set_folder_clock_tick(tick);
        if (!record.empty()) {
            ls::adopt_settled_folder_pass(
                record, db()->change_stamp({database::TableEnum::object_metadata}));
        }
    }

    std::set<std::string> folders_on_disk() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(sync_root()))
            if (e.is_directory()) out.insert(e.path().string());
        return out;
    }

    // The run's end after a start: a pass over changed folders, with the
    // watcher having seen Left here.
    PassOutcome end_of_run() {
        clear_tray_models();
        const auto rows = ls::detail::folder_rows_read();
        const auto looks = ls::detail::folder_disk_looks();
        const auto left = log_count("it was removed or renamed here");
        std::mutex mutex;
        ls::create_folders(kUser, true, &mutex, ls::FolderScope::changed_folders,
                           [&](const std::string& path) { return path == under("Left"); });
        PassOutcome out;
        out.rows_read = ls::detail::folder_rows_read() - rows;
        out.disk_looks = ls::detail::folder_disk_looks() - looks;
        out.left_by_user = log_count("it was removed or renamed here") - left;
        out.folders = folders_on_disk();
        for (const auto& row : display_data()) out.made.insert(row.value("object_key", ""));
        out.record = ls::settled_folder_pass();
        return out;
    }

    // The tree settled and kept by a session, killed after `change` was made
    // on disk, then the end of the next session's first run: with the kept
    // record taken over (`with_record`) or without it, when the map is read
    // whole and every folder is looked at.
    PassOutcome after_kill(const std::function<void()>& change, std::chrono::nanoseconds tick,
                           bool with_record) {
        for (const char* folder : {"Gone", "Left", "Sub"}) fs::create_directories(under(folder));
        fs::remove(under("beside.txt"));
        fs::remove(under("Sub/in.txt"));
        start_again("", 0ns);
        ls::create_folders(kUser);
        const std::string record = ls::settled_folder_pass();
        EXPECT_EQ(record_marks(record, true),
                  (std::set<std::string>{holder().string(), sync_root().string(), under("Sub")}));
        start_again(with_record ? record : "", tick);
        wait_for_later_change_time(sync_root(), tmp().path());
        wait_for_later_change_time(under("Sub"), tmp().path());
        change();
        return end_of_run();
    }
};

TEST_F(FirstPassAfterAStart, ReadsOnlyTheChangedFoldersAndEndsAsAWholePass) {
    const auto add_file = [&] { std::ofstream(under("beside.txt")) << "b"; };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::chrono::nanoseconds tick;
        std::set<std::string> made;
        std::size_t left_by_user;
        std::uint64_t rows_at_most;  // read by the narrowed pass
    };
    // The sync root's own row, the names of the sync folder's folders and
    // the rows of those its listing lacks (at most Gone, Left and the long
    // one): no row of Sub's folders.
    const std::uint64_t sync_folder_rows = 1 + (kBeside + 4) + 3;
    const std::vector<Case> cases = {
        {"a file added beside the folders", add_file, 0ns, {}, 0, sync_folder_rows},
        // Every folder in it is in its listing: its names alone are read.
        {"a file added in Sub",
         [&] { std::ofstream(under("Sub/in.txt")) << "i"; },
         0ns,
         {},
         0,
         1 + kInner},
        {"a folder removed that the watcher did not see",
         [&] { fs::remove(under("Gone")); },
         0ns,
         {"GONE"},
         0,
         sync_folder_rows},
        {"a folder the watcher saw, removed by the user",
         [&] { fs::remove(under("Left")); },
         0ns,
         {},
         1,
         sync_folder_rows},
        {"all three",
         [&] {
             add_file();
             fs::remove(under("Gone"));
             fs::remove(under("Left"));
         },
         0ns,
         {"GONE"},
         1,
         sync_folder_rows},
        {"all three, the folder's times too recent to trust",
         [&] {
             add_file();
             fs::remove(under("Gone"));
             fs::remove(under("Left"));
         },
         std::chrono::hours(1),
         {"GONE"},
         1,
         sync_folder_rows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PassOutcome whole = after_kill(c.change, c.tick, false);
        const PassOutcome narrowed = after_kill(c.change, c.tick, true);
        EXPECT_EQ(narrowed.folders, whole.folders);
        EXPECT_EQ(narrowed.made, c.made);
        EXPECT_EQ(whole.made, c.made);
        EXPECT_EQ(narrowed.left_by_user, c.left_by_user);
        EXPECT_EQ(whole.left_by_user, c.left_by_user);
        EXPECT_FALSE(fs::exists(under(std::string(250, 'l'))));
        EXPECT_EQ(narrowed.record.empty(), whole.record.empty());
        EXPECT_EQ(record_marks(narrowed.record, true), record_marks(whole.record, true));
        // Only the changed folder's rows are read, and its listing answers
        // for the folders it holds: a look each at the three marks, the
        // folder's status and listing, and a look at each folder the
        // listing lacks.
        EXPECT_LE(narrowed.rows_read, c.rows_at_most)
            << narrowed.rows_read << " against " << whole.rows_read;
        if (c.tick == 0ns) {
            EXPECT_LT(narrowed.disk_looks, 12u) << narrowed.disk_looks;
        }
        EXPECT_GT(whole.disk_looks, static_cast<std::uint64_t>(kBeside + kInner));
        if (narrowed.record.empty()) continue;

        // Its marks stand for the disk as it is: the next start's first
        // pass looks at them alone, reads no row and keeps the record.
        start_again(narrowed.record, 0ns);
        const PassOutcome next = end_of_run();
        EXPECT_EQ(next.rows_read, 0u);
        EXPECT_LE(next.disk_looks, 3u);
        EXPECT_EQ(next.record, narrowed.record);
        EXPECT_TRUE(next.made.empty());
        // And they are the marks a whole pass over the same disk takes.
        start_again("", 0ns);
        EXPECT_EQ(record_marks(end_of_run().record, false), record_marks(narrowed.record, false));
    }
}

// A folder whose map folders all hold map folders themselves is found
// through the marks of those: a start's first pass looks at the deepest
// marks of a chain alone while they stand, and at every mark once one of
// them changed.  Whatever changed on disk while the client was stopped, it
// ends as a pass that reads the map whole and looks at every folder.
TEST_F(FirstPassAfterAStart, ChainsOfFoldersAreLookedAtThroughTheirDeepestMarks) {
    // Chain/L1/L2/L3/L4, and Fork holding X and Y, each holding a folder.
    ls::store_object_details(
        kUser,
        {obj("CHAIN", "Chain", "FR", kRootKey), obj("L1", "L1", "FR", "CHAIN"),
         obj("L2", "L2", "FR", "L1"), obj("L3", "L3", "FR", "L2"), obj("L4", "L4", "FR", "L3"),
         obj("FORK", "Fork", "FR", kRootKey), obj("X", "X", "FR", "FORK"),
         obj("XIN", "In", "FR", "X"), obj("Y", "Y", "FR", "FORK"), obj("YIN", "In", "FR", "Y")});
    const fs::path outside = tmp().path() / "outside";
    const auto clean = [&] {
        for (const char* folder : {"Chain", "Fork"}) fs::remove_all(under(folder));
        fs::remove_all(outside);
        fs::create_directories(outside / "empty");
    };
    const auto move_out = [&](const std::string& rel, const fs::path& to) {
        wait_for_later_change_time(fs::path(under(rel)).parent_path(), tmp().path());
        fs::rename(under(rel), to);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::set<std::string> made;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}},
        {"a file added in the sync folder",
         [&] {
             wait_for_later_change_time(sync_root(), tmp().path());
             std::ofstream(under("beside.txt")) << "b";
         },
         {}},
        {"a file added in a covered folder",
         [&] {
             wait_for_later_change_time(under("Chain/L1"), tmp().path());
             std::ofstream(under("Chain/L1/new.txt")) << "n";
         },
         {}},
        {"the folder in the chain's deepest mark removed",
         [&] {
             wait_for_later_change_time(under("Chain/L1/L2/L3"), tmp().path());
             fs::remove(under("Chain/L1/L2/L3/L4"));
         },
         {"L4"}},
        {"the folders of a covered folder removed",
         [&] {
             wait_for_later_change_time(under("Chain/L1"), tmp().path());
             fs::remove_all(under("Chain/L1/L2"));
         },
         {"L2", "L3", "L4"}},
        {"one of the two folders of a covered folder removed",
         [&] {
             wait_for_later_change_time(under("Fork"), tmp().path());
             fs::remove_all(under("Fork/X"));
         },
         {"X", "XIN"}},
        {"a covered folder made again empty",
         [&] {
             move_out("Chain/L1", outside / "L1");
             fs::create_directory(under("Chain/L1"));
         },
         {"L2", "L3", "L4"}},
        {"a covered folder moved out and a link to it put in its place",
         [&] {
             move_out("Chain/L1", outside / "L1");
             fs::create_directory_symlink(outside / "L1", under("Chain/L1"));
         },
         {}},
        {"a covered folder moved out and a link to an empty folder put in its place",
         [&] {
             move_out("Chain/L1", outside / "L1");
             fs::create_directory_symlink(outside / "empty", under("Chain/L1"));
         },
         {}},
        {"a file put in place of a covered folder's folder",
         [&] {
             move_out("Chain/L1/L2", outside / "L2");
             std::ofstream(under("Chain/L1/L2")) << "f";
         },
         {}},
        {"a covered folder swapped for a new one holding its folders",
         [&] {
             move_out("Chain/L1", outside / "L1");
             fs::create_directory(under("Chain/L1"));
             fs::rename(outside / "L1/L2", under("Chain/L1/L2"));
         },
         {}},
    };
    // The holder of the sync folder holds it alone; it is looked at all the
    // same, first.
    const std::set<std::string> covered = {holder().string(), under("Chain"), under("Chain/L1"),
                                           under("Chain/L1/L2"), under("Fork")};
    // As after_kill, the chains made by a first pass and the record kept
    // by the second.
    const auto run = [&](const std::function<void()>& change, bool with_record) {
        clean();
        for (const char* folder : {"Gone", "Left", "Sub"}) fs::create_directories(under(folder));
        start_again("", 0ns);
        ls::create_folders(kUser);
        ls::create_folders(kUser);
        const std::string record = ls::settled_folder_pass();
        EXPECT_EQ(record_marks(record, true).size(), 10u);
        start_again(with_record ? record : "", 0ns);
        change();
        return end_of_run();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PassOutcome whole = run(c.change, false);
        const PassOutcome narrowed = run(c.change, true);
        EXPECT_EQ(narrowed.folders, whole.folders);
        EXPECT_EQ(narrowed.made, c.made);
        EXPECT_EQ(whole.made, c.made);
        EXPECT_EQ(narrowed.record.empty(), whole.record.empty());
        EXPECT_EQ(record_marks(narrowed.record, true), record_marks(whole.record, true));
        if (c.made.empty() && std::string(c.what) == "nothing changed") {
            // The record names the covered marks, and the first pass looks
            // at the six others only: the holder of the sync folder, the
            // sync folder, Sub, L3, X and Y.
            const Json j = Json::parse(whole.record);
            std::set<std::string> named;
            for (const auto& i : j.at("covered"))
                named.insert(j.at("folders").at(i.get<std::size_t>()).at(0).get<std::string>());
            EXPECT_EQ(named, covered);
            EXPECT_EQ(narrowed.disk_looks, 6u);
        }
        if (narrowed.record.empty()) continue;
        // What the record covers stands across the pass: the next start
        // looks at the same six marks.
        start_again(narrowed.record, 0ns);
        const PassOutcome next = end_of_run();
        EXPECT_EQ(next.rows_read, 0u);
        EXPECT_EQ(next.disk_looks, 6u);
        EXPECT_TRUE(next.made.empty());
    }

    // A record whose covered marks name no mark is not taken: the first
    // pass reads the map whole.
    run([] {}, false);
    Json bad = Json::parse(ls::settled_folder_pass());
    bad["covered"] = Json::array({bad.at("folders").size()});
    const auto unread = log_count("The kept record of the last folder pass cannot be read");
    start_again(bad.dump(), 0ns);
    const PassOutcome out = end_of_run();
    EXPECT_EQ(log_count("The kept record of the last folder pass cannot be read"), unread + 1);
    EXPECT_GT(out.rows_read, static_cast<std::uint64_t>(kBeside + kInner));
    EXPECT_TRUE(out.made.empty());
}

// The kept pass no longer stands once the sync folder goes elsewhere (its
// row and the tree are the same): the first pass reads the map whole and
// makes the sync folder in its new place, as a pass with no record does.
TEST_F(FirstPassAfterAStart, ASyncFolderPlacedElsewhereGetsTheWholeMap) {
    ls::create_folders(kUser);
    const std::string record = ls::settled_folder_pass();
    ASSERT_FALSE(record.empty());
    start_again(record, 0ns);
    wait_for_later_change_time(sync_root(), tmp().path());
    std::ofstream(under("beside.txt")) << "b";
    const fs::path elsewhere = tmp().path() / "elsewhere";
    fs::create_directories(elsewhere);
    db()->update_query("UPDATE users SET user_folder_path=? WHERE user_id=?",
                       {elsewhere.string(), kUser});
    const PassOutcome out = end_of_run();
    EXPECT_TRUE(fs::is_directory(elsewhere / sync_root().filename()));
    EXPECT_GE(out.rows_read, static_cast<std::uint64_t>(kBeside + kInner + 4));
}

using FolderWholeSync = WholeSyncTest;

// What a new process of `user` starts with: nothing of the last one in
// memory (a kill or an exit alike: what was kept is in the store).
void start_new_process(const std::string& user) {
    DesktopDB::get_instance()->close_connection();
    app_phase::AppPhase::close_instance();
    ls::reset_state();
    sync_engine::reset_state();
    watcher::reset_state();
    ASSERT_TRUE(ls::load_app_tokens(user));
    ls::detail::set_folder_clock_tick(0ns);
}

// The marks of the folder pass in the store's kept record; nullopt when no
// record is kept.
std::optional<std::set<std::string>> stored_record_marks() {
    const auto rows =
        DesktopDB::get_instance()->select_query("SELECT context FROM queue_pass_record");
    if (rows.size() != 1) return std::nullopt;
    const Json context = Json::parse(rows[0][0].as_text(), nullptr, false);
    return record_marks(context.value("folderPass", std::string()), false);
}

// A clean exit, then a start whose first run finds the folders and the store
// as the exit's record says: the record stays in the store, true until the
// next write, and the run keeps no new one.  Against a start whose record
// was removed (the map read whole, every folder looked at, a new record
// kept), on the same disk: the same folders, none made, and the record in
// the store holds the same marks.  A start after a kill right after that run
// takes the same record again.  A folder removed while the client was
// stopped changes a mark: the run keeps a record of its own, as the whole
// pass does (neither holds marks: the folder was left to the user, whose
// removal the watcher saw), and leaves the folder removed.
TEST_F(FolderWholeSync, FirstRunOfACleanStartKeepsTheStandingRecordAndEndsAsAWholePass) {
    synced(Json::array({{{"path", "A/a.txt"}, {"type", "file"}, {"content", "a"}},
                        {{"path", "A/Inner/i.txt"}, {"type", "file"}, {"content", "i"}},
                        {{"path", "B/b.txt"}, {"type", "file"}, {"content", "b"}},
                        {{"path", "C/Deep/d.txt"}, {"type", "file"}, {"content", "d"}},
                        {{"path", "E"}, {"type", "folder"}}}));
    const auto new_process = [&] { start_new_process(user_); };
    ls::detail::set_folder_clock_tick(0ns);
    sync_down();
    struct Outcome {
        std::set<std::string> folders;
        std::set<std::string> marks;  // of the folder pass in the store's record
        bool record = false;
        std::uint64_t bytes_kept = 0;
        std::uint64_t looks = 0;
    };
    const auto first_run = [&] {
        const auto bytes = ls::detail::pass_record_bytes_kept();
        const auto looks = ls::detail::folder_disk_looks();
        sync_down();
        Outcome out;
        out.bytes_kept = ls::detail::pass_record_bytes_kept() - bytes;
        out.looks = ls::detail::folder_disk_looks() - looks;
        for (const auto& e : fs::recursive_directory_iterator(sync_root()))
            if (e.is_directory()) out.folders.insert(e.path().string());
        const auto marks = stored_record_marks();
        out.record = marks.has_value();
        if (marks) out.marks = *marks;
        return out;
    };
    // A clean exit and a start, with the exit's record or without it.
    const auto clean_start = [&](bool with_record, const std::function<void()>& change) {
        sync_engine::keep_passes_for_next_start();
        new_process();
        if (!with_record)
            DesktopDB::get_instance()->delete_query("DELETE FROM queue_pass_record WHERE 1");
        change();
        return first_run();
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        bool keeps_anew;  // a mark changed: the run keeps a new record
    };
    const std::vector<Case> cases = {
        {"nothing changed while stopped", [] {}, false},
        {"an empty folder removed while stopped", [&] { fs::remove(at("E")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(at("E"));
        // A session whose first run took the folders' marks: its exit keeps
        // them in the record.
        const Outcome settled = clean_start(true, [] {});
        ASSERT_FALSE(settled.marks.empty());
        const Outcome narrowed = clean_start(true, c.change);
        // Killed right after: the next start takes the record that stood
        // (or the one the run kept) and ends as the run before it.
        new_process();
        const Outcome after_kill = first_run();
        // The whole pass on the same disk.
        const Outcome whole = clean_start(false, [] {});
        ASSERT_TRUE(whole.record);
        ASSERT_TRUE(narrowed.record);
        EXPECT_EQ(narrowed.folders, whole.folders);
        EXPECT_EQ(narrowed.folders.count(at("E").string()), c.keeps_anew ? 0u : 1u);
        // With the folder removed no pass vouches for the folders (one was
        // left to the user): neither record holds marks.
        EXPECT_EQ(narrowed.marks, whole.marks);
        EXPECT_EQ(narrowed.marks.empty(), c.keeps_anew);
        EXPECT_GT(whole.bytes_kept, 0u);
        if (c.keeps_anew) {
            EXPECT_GT(narrowed.bytes_kept, 0u);
        } else {
            EXPECT_EQ(narrowed.bytes_kept, 0u) << "the exit's record stands";
        }
        EXPECT_LT(narrowed.looks, whole.looks);
        EXPECT_EQ(after_kill.folders, whole.folders);
        ASSERT_TRUE(after_kill.record);
        EXPECT_EQ(after_kill.marks, whole.marks);
        EXPECT_EQ(after_kill.bytes_kept, 0u);
    }

    // A write after the take removes the standing record: the first run
    // stores a new file (and keeps a record of its own, which the file's
    // download then removes), and a start after a kill passes it whole.
    sync_engine::keep_passes_for_next_start();
    const auto exit_record = [] {
        const auto rows =
            DesktopDB::get_instance()->select_query("SELECT context FROM queue_pass_record");
        return rows.empty() ? std::string() : rows[0][0].as_text();
    };
    const std::string standing = exit_record();
    new_process();
    ASSERT_EQ(exit_record(), standing);
    double_->change(user_, {{"op", "add"}, {"path", "B/n.txt"}, {"content", "new"}});
    EXPECT_GT(first_run().bytes_kept, 0u);
    EXPECT_NE(exit_record(), standing);
    new_process();
    first_run();
    EXPECT_EQ(read_file(at("B/n.txt")), "new");
    ls::detail::set_folder_clock_tick(std::nullopt);
}

// A session uploads files added beside its folders (in the sync folder and
// in a folder of its own), keeps the record while running and is killed, or
// exits.  It took the marks of those folders again when it kept the record:
// the next start's first run finds every mark standing (a look at each, no
// folder listed), and ends as a start whose record was removed
// (the map read whole, every folder looked at) on the same disk.  A folder
// removed before the record was kept (the watcher not yet told) keeps the
// sync folder's old mark, and one removed after it changes the new mark: the
// next start finds either, and leaves the folder to the user as the whole
// pass does.
TEST_F(FolderWholeSync, AStartAfterTheSessionsUploadsFindsTheMarksOfTheirFoldersStanding) {
    synced(Json::array({{{"path", "A/a.txt"}, {"type", "file"}, {"content", "a"}},
                        {{"path", "A/Inner/i.txt"}, {"type", "file"}, {"content", "i"}},
                        {{"path", "B/b.txt"}, {"type", "file"}, {"content", "b"}},
                        {{"path", "C/Deep/d.txt"}, {"type", "file"}, {"content", "d"}},
                        {{"path", "E"}, {"type", "folder"}}}));
    ls::detail::set_folder_clock_tick(0ns);
    sync_down();
    struct Outcome {
        std::set<std::string> folders;
        std::optional<std::set<std::string>> marks;  // of the record in the store
        std::uint64_t looks = 0;
    };
    const auto first_run = [&] {
        const auto looks = ls::detail::folder_disk_looks();
        sync_down();
        Outcome out;
        out.looks = ls::detail::folder_disk_looks() - looks;
        for (const auto& e : fs::recursive_directory_iterator(sync_root()))
            if (e.is_directory()) out.folders.insert(e.path().string());
        out.marks = stored_record_marks();
        return out;
    };
    struct Case {
        const char* what;
        bool kill;  // else a clean exit
        std::function<void()> before_record, after_record;
        bool standing;  // the next start finds every mark as kept
    };
    const auto remove_e = [&] {
        wait_for_later_change_time(sync_root(), holder().parent_path());
        fs::remove(at("E"));
    };
    const std::vector<Case> cases = {
        {"files uploaded, then a kill", true, [] {}, [] {}, true},
        {"files uploaded, then an exit", false, [] {}, [] {}, true},
        {"a folder removed before the record, then a kill", true, remove_e, [] {}, false},
        {"a folder removed after the record, then a kill", true, [] {}, remove_e, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(at("E"));
        // A session started after a clean exit: its first run finds the
        // folders as the exit's record says.
        sync_engine::keep_passes_for_next_start();
        start_new_process(user_);
        const Outcome settled = first_run();
        ASSERT_TRUE(settled.marks.has_value());
        ASSERT_EQ(settled.marks->size(), 4u) << "the holder, the sync folder, A and C";
        wait_for_later_change_time(sync_root(), holder().parent_path());
        wait_for_later_change_time(at("A"), holder().parent_path());
        const std::string name = "new " + std::to_string(++n) + ".txt";
        write_file(at(name), "beside the folders");
        write_file(at("A/" + name), "beside Inner");
        sync_up();
        c.before_record();
        // The supervisor, idle after the uploads.
        sync_engine::keep_passes_while_running();
        c.after_record();
        if (!c.kill) sync_engine::keep_passes_for_next_start();
        start_new_process(user_);
        const Outcome next = first_run();
        // The whole pass on the same disk.
        start_new_process(user_);
        DesktopDB::get_instance()->delete_query("DELETE FROM queue_pass_record WHERE 1");
        const Outcome whole = first_run();
        EXPECT_EQ(next.folders, whole.folders);
        EXPECT_EQ(next.folders.count(at("E").string()), c.standing ? 1u : 0u);
        EXPECT_EQ(next.marks, whole.marks);
        EXPECT_EQ(read_file(at(name)), "beside the folders");
        EXPECT_EQ(read_file(at("A/" + name)), "beside Inner");
        if (c.standing) {
            EXPECT_EQ(next.looks, settled.marks->size()) << "a look at each mark alone";
        } else {
            EXPECT_GT(next.looks, settled.marks->size());
        }
    }
    ls::detail::set_folder_clock_tick(std::nullopt);
}

// A chain of folders on the service that grows too long to make here: a
// whole pass makes the folders that fit and no other, and looks for none of
// the rest.  The deepest folder made holds only a folder too long to make,
// so the pass's record marks neither it nor anything below it (each such
// mark was a look at every start).  A folder too long to make that the user
// makes here is left as it is, and nothing is made in it.
TEST_F(FolderWholeSync, AFolderTooLongToMakeIsNeitherLookedForNorMarked) {
    ls::detail::set_folder_clock_tick(0ns);
    synced(Json::array({{{"path", "Keep/k.txt"}, {"type", "file"}, {"content", "k"}}}));
    // "Long", then levels of 30 characters: those that fit, and two more.
    const std::size_t level_chars = 30;
    const std::size_t long_end = at("Long").string().size();
    ASSERT_LT(long_end + 2 * (level_chars + 1), ls::kMaxLocalPathChars);
    const std::size_t fit = (ls::kMaxLocalPathChars - long_end) / (level_chars + 1);
    std::vector<std::string> chain{"Long"};
    for (std::size_t i = 1; i <= fit + 2; ++i) {
        std::string name = "level " + std::to_string(i) + " ";
        name.resize(level_chars, 'x');
        chain.push_back(chain.back() + "/" + name);
    }
    double_->change(user_, {{"op", "add"}, {"path", chain.back()}, {"type", "folder"}});
    sync_down();
    const std::string& deepest_made = chain[fit];
    const std::string& too_long = chain[fit + 1];
    ASSERT_LE(at(deepest_made).string().size(), ls::kMaxLocalPathChars);
    ASSERT_GT(at(too_long).string().size(), ls::kMaxLocalPathChars);

    const auto whole_pass = [&] {
        ls::create_folders(user_, false, nullptr, ls::FolderScope::every_folder);
        return record_marks(ls::settled_folder_pass(), true);
    };
    const std::set<std::string> marks = whole_pass();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(fs::is_directory(at(chain[i])), i <= fit);
    }
    // The folders holding a folder that fits, and no other.
    std::set<std::string> expected{holder().string(), sync_root().string()};
    for (std::size_t i = 0; i < fit; ++i) expected.insert(at(chain[i]).string());
    EXPECT_EQ(marks, expected);

    // Made by the user: the next passes leave it, and make nothing in it.
    fs::create_directories(at(too_long));
    sync_down();
    EXPECT_EQ(whole_pass(), expected);
    EXPECT_TRUE(fs::is_directory(at(too_long)));
    EXPECT_FALSE(fs::exists(at(chain.back())));
    ls::detail::set_folder_clock_tick(std::nullopt);
}

// A look through the handle of the first path's folder gives what a look at
// the whole path gives, in any order of paths, and a pass after renames and
// removals (of that folder too) sees them.
TEST(FolderStatsTest, EachLookGivesWhatTheWholePathGives) {
    TempDir scratch;
    const fs::path root = scratch.path() / "root";
    fs::path deep = root;
    for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    fs::create_directories(root / "other" / "x");
    std::ofstream(root / "file") << "f";
    fs::create_directory_symlink(root / "other", root / "link");
    fs::create_directories(root / "locked" / "in");
    const std::string r = root.string();
    const std::vector<std::string> paths = {
        deep.string(),
        deep.string() + "/",
        (deep.parent_path() / "missing").string(),
        r + "/other/x",
        r + "/d0/d1/d2",
        r + "/link/x",
        r + "/link/x/",
        r + "/file",
        r + "/file/",
        r + "/file/below",
        r + "//other/x",
        r + "/d0/../other/x",
        r + "/d0/./d1",
        r + "/locked/in",
        r,
        "/",
        "relative/path",
    };
    const auto same = [](const std::string& path, int got, const struct ::stat& a) {
        struct ::stat b {};
        const int want = ::stat(path.c_str(), &b);
        EXPECT_EQ(got, want) << path;
        if (got == 0 && want == 0) {
            EXPECT_EQ(a.st_ino, b.st_ino) << path;
            EXPECT_EQ(a.st_mode, b.st_mode) << path;
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << path;
        }
    };
    const auto look_at_all = [&](const std::vector<std::string>& order) {
        ls::detail::FolderStats stats;
        for (const auto& path : order) {
            struct ::stat st {};
            same(path, stats.stat(path, &st), st);
        }
    };
    look_at_all(paths);
    std::vector<std::string> reversed(paths.rbegin(), paths.rend());
    look_at_all(reversed);
    // The first path's folder is the one looked into by handle: the root,
    // so that the others are looked at from it.
    std::vector<std::string> from_root{r + "/file"};
    from_root.insert(from_root.end(), paths.begin(), paths.end());
    look_at_all(from_root);
    // A folder that may be passed through but not listed.
    fs::permissions(root / "locked", fs::perms::owner_exec);
    look_at_all(paths);
    fs::permissions(root / "locked", fs::perms::owner_all);

    // Each pass looks with an object of its own: changes made between two
    // passes are seen.
    fs::rename(root / "d0" / "d1", root / "moved");
    look_at_all(paths);
    look_at_all(from_root);
    fs::create_directories(deep);
    look_at_all(paths);
    fs::remove_all(root / "d0");
    look_at_all(reversed);
    // The folder looked into by handle renamed, and another made in its place.
    fs::rename(root, scratch.path() / "was root");
    fs::create_directories(root / "other");
    look_at_all(from_root);
}

// Whole syncs with folder changes on the service and one removed here: the
// sync folder equals the service's tree after each run, and the kept map a
// whole read.
TEST_F(FolderWholeSync, EachRunLeavesTheFoldersOfTheServiceAndAWholeMap) {
    ls::detail::set_folder_clock_tick(0ns);
    synced(Json::array({{{"path", "Keep/k.txt"}, {"type", "file"}, {"content", "k"}},
                        {{"path", "Keep/Empty"}, {"type", "folder"}},
                        {{"path", "Move/Sub/m.txt"}, {"type", "file"}, {"content", "m"}},
                        {{"path", "Name/n.txt"}, {"type", "file"}, {"content", "n"}},
                        {{"path", "Trash/t.txt"}, {"type", "file"}, {"content", "t"}},
                        {{"path", "Gone/g.txt"}, {"type", "file"}, {"content", "g"}}}));
    std::vector<std::string> removed_here;
    const std::vector<Step> steps = {
        {"a new folder with children",
         [&] {
             double_->change(
                 user_,
                 {{"op", "add"}, {"path", "New/Deep/x.txt"}, {"type", "file"}, {"content", "x"}});
         }},
        {"a folder moved with its children",
         [&] {
             double_->change(user_, {{"op", "move"}, {"path", "Move"}, {"to", "Keep"}});
         }},
        {"many empty folders in one folder (read as a listing)",
         [&] {
             for (int i = 0; i < 24; ++i) {
                 double_->change(user_, {{"op", "add"},
                                         {"path", "Many/Folder " + std::to_string(i)},
                                         {"type", "folder"}});
             }
         }},
        {"a folder renamed",
         [&] {
             double_->change(user_, {{"op", "rename"}, {"path", "Name"}, {"name", "Named"}});
         }},
        {"a folder trashed",
         [&] {
             double_->change(user_, {{"op", "trash"}, {"path", "Trash"}});
         }},
        {"a folder removed",
         [&] {
             double_->change(user_, {{"op", "delete"}, {"path", "Gone"}});
         }},
        // The user's removal stands: the watcher reports it, no run makes
        // the folder again.
        {"a folder deleted on disk by the user",
         [&] {
             wait_for_later_change_time(at("Keep"), holder().parent_path());
             fs::remove(at("Keep/Empty"));
             removed_here.push_back("Keep/Empty");
         }},
        {"a run that stores nothing", [] {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        sync_down();
        std::vector<std::string> expected;
        for (const auto& path : removed_here) expected.push_back("missing locally: " + path);
        EXPECT_EQ(differences(), expected);
        auto whole = ls::load_directory_data(user_);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(kept_folder_map_lines(*DesktopDB::get_instance(), user_),
                  folder_map_lines(*whole));
    }
    EXPECT_EQ(read_file(at("Keep/Move/Sub/m.txt")), "m");
    EXPECT_EQ(read_file(at("Named/n.txt")), "n");
    EXPECT_EQ(read_file(at("New/Deep/x.txt")), "x");
    EXPECT_FALSE(fs::exists(at("Keep/Empty")));
    EXPECT_TRUE(fs::is_directory(at("Many/Folder 23")));
    ls::detail::set_folder_clock_tick(std::nullopt);
}

}  // namespace
}  // namespace orvacloud::testing
