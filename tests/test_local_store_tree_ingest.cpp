// Listing ingest, pending pass, initial ingest and single records.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "test_local_store_tree_fixture.h"
#include "utils/files.h"

using namespace orvacloud;
using namespace orvacloud::testing;
using database::Value;
namespace fs = std::filesystem;
namespace ls = orvacloud::local_store;

namespace {

// Adds only path helpers to the shared fixture. Both methods build strings and touch nothing on
// disk, so a test can name a folder before it exists or after it was removed.
class TreeIngest : public TreeTest {
protected:
    std::string root() const { return sync_root().string(); }
    std::string under(const std::string& rel) const { return (sync_root() / rel).string(); }
};

// Positions in the list matter here. X is object 5000 and XC object 5001, so a folder from one
// slice has to be known as a parent in the next. LF comes before its folder LD in the same slice,
// so it can only be placed by the late pass.
TEST_F(TreeIngest, PlacesObjectsUnderTheirParentsAcrossSlicesAndTheLatePass) {
    std::vector<Json> list;
    list.push_back(root_obj());
    list.push_back(obj("LF", "late.txt", "FE", "LD"));  // child before its parent
    list.push_back(obj("LD", "Late", "FR", kRootKey));
    list.push_back(obj("F1", "One", "FR", kRootKey));
    // Fills positions 4 to 4998, so that the next object pushed gets index 4999. The keys carry
    // that index, which is why f10 can be looked up below.
    while (list.size() < 4999)
        list.push_back(
            obj("f" + std::to_string(list.size()), "n" + std::to_string(list.size()), "FE", "F1"));
    list.push_back(obj("X", "Edge", "FR", "F1"));    // last of the first slice
    list.push_back(obj("XC", "in.txt", "FE", "X"));  // first of the second slice
    list.push_back(obj("ORPHAN", "o.txt", "FE", "NOPE"));
    // Guards the layout: if someone adds an object above without thinking of the fill loop, the
    // slice border would no longer fall between X and XC and the test would prove less.
    ASSERT_EQ(list[4999]["objectKey"], "X");

    ls::store_object_details(kUser, list);

    EXPECT_EQ(col(kRootKey, "object_name").as_text(), "OC-Sunflowe-9f3c");
    EXPECT_EQ(col(kRootKey, "path").as_text(), holder().string());
    EXPECT_EQ(col(kRootKey, "is_sync_enable").as_int(), 0);
    EXPECT_EQ(col(kRootKey, "is_folder").as_int(), 1);
    struct Case {
        const char* key;
        std::string path;
    } cases[] = {{"LD", root()},        {"LF", under("Late")}, {"F1", root()},
                 {"f10", under("One")}, {"X", under("One")},   {"XC", under("One/Edge")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(col(c.key, "path").as_text(), c.path);
        EXPECT_EQ(col(c.key, "status").as_text(), "A");
    }
    EXPECT_EQ(col("XC", "share_key").as_text(), "s-XC");
    EXPECT_EQ(col("XC", "file_hash").as_text(), "h-XC");
    EXPECT_EQ(col("X", "is_folder").as_int(), 1);
    EXPECT_EQ(col("XC", "is_folder").as_int(), 0);
    // The orphan waits for its parent; nothing else does.
    EXPECT_FALSE(has_row("ORPHAN"));
    // A snapshot is a copy to look at; the list itself stays as the ingest left it. Exactly one
    // entry also shows that LF was taken off again after the late pass placed it.
    auto pending = ls::state().pending_objects.snapshot();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["objectKey"], "ORPHAN");
    EXPECT_EQ(log_count("inserting objects into db-4999]"), 1u);  // LF was set aside
    EXPECT_EQ(log_count("inserting objects into db-1]"), 1u);     // XC; the orphan waits
}

// Builds one path of exactly 245 characters and one of 246 in the same folder. The first keeps
// status A and the second gets I, while both rows are stored. Since the names are two-byte
// letters, a limit counted in bytes would already fail the shorter one.
TEST_F(TreeIngest, LocalPathsLongerThan245CharactersAreKeptAsI) {
    // Needed for the directory checks at the end: folders are made on disk only once the first
    // sync is complete.
    set_first_init(true);
    // Multi-byte names: the limit counts characters, not bytes.  Two levels
    // keep every name below the file system's 255-byte limit.
    const std::size_t base = utils::char_length(root()) + 1;
    std::string m1, m2;
    for (int i = 0; i < 70; ++i) m1 += "\xC3\xA9";  // é
    // The root's length differs between machines, so this name takes up the difference. Root and
    // slash give base, the first name and its slash add 71, and the loop adds letters until the
    // sum is 199. With a very long temporary path the loop adds nothing and the assertion below
    // stops the test.
    for (std::size_t i = 0; base + 71 + i < 199; ++i) m2 += "\xC3\xA9";
    const std::string mid_path = under(m1 + "/" + m2);
    ASSERT_EQ(utils::char_length(mid_path), 199u);
    std::string fits, over;
    // 199 for the folder, 1 for the slash and 45 letters give 245. The extra "x" in the other name
    // makes 246.
    for (std::size_t i = 0; i < 245 - 199 - 1; ++i) fits += "\xC3\xBC";  // ü
    over = fits + "x";
    ASSERT_EQ(utils::char_length(mid_path + "/" + fits), 245u);

    ls::store_object_details(
        kUser, {root_obj(), obj("M1", m1, "FR", kRootKey), obj("M", m2, "FR", "M1"),
                obj("FIT", fits, "FE", "M"), obj("OVER", over, "FE", "M"),
                obj("LONGDIR", over, "FR", "M"), obj("DEEP", "d.txt", "FE", "LONGDIR")});

    EXPECT_EQ(col("FIT", "status").as_text(), "A");
    EXPECT_EQ(col("OVER", "status").as_text(), "I");
    EXPECT_EQ(col("LONGDIR", "status").as_text(), "I");
    // A long folder still places its children.
    EXPECT_EQ(col("DEEP", "status").as_text(), "I");
    // The path column holds the folder the object lies in, not its own full path. It is filled in
    // even below a folder with status I, so the tree stays complete in the table.
    EXPECT_EQ(col("DEEP", "path").as_text(), mid_path + "/" + over);
    EXPECT_TRUE(fs::is_directory(mid_path));
    EXPECT_FALSE(fs::exists(mid_path + "/" + over));
}

// A file directly below the root takes the root files setting, whether selective sync is on or
// not. A folder there gets 0 without selective sync; with it, the flag already stored is kept, and
// stays null if there was none.
TEST_F(TreeIngest, SelectiveSyncFlagsFollowTheUserSettingsAndTheParent) {
    struct Case {
        const char* name;
        bool selective, root_files;
        const char* type;
        std::optional<int> stored;  // flag of the row already at that place
        std::optional<int> expected;
    } cases[] = {
        {"file, no selective", false, false, "FE", {}, 0},
        {"file, root files synced", false, true, "FE", {}, 1},
        {"file, selective with root files", true, true, "FE", {}, 1},
        {"file, selective without root files", true, false, "FE", {}, 0},
        {"folder, no selective", false, true, "FR", 1, 0},
        {"folder, selective, stored 1", true, false, "FR", 1, 1},
        {"folder, selective, stored 0", true, false, "FR", 0, 0},
        {"folder, selective, none stored", true, false, "FR", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, otherwise the flag left by the case before would
        // count as a stored one.
        db()->delete_query("DELETE FROM object_metadata");
        set_selective(c.selective, c.root_files);
        // The row has the same key, name and path as the listed object, so the ingest finds it as
        // the earlier state of that very place.
        if (c.stored) put_row("K", "top", c.type, kRootKey, root(), "A", 0, {}, *c.stored);
        ls::store_object_details(
            kUser, {obj("K", "top", c.type, kRootKey), obj("CHILD", "c.txt", "FE", "K")});
        Value flag = col("K", "is_sync_enable");
        // Null and 0 are different answers: null means that no choice was ever stored for the
        // folder, so the test must not read it as a number.
        if (c.expected) {
            EXPECT_EQ(flag.as_int(), *c.expected);
        } else {
            EXPECT_TRUE(flag.is_null());
        }
        // Only a folder can be the parent of CHILD, so the file cases say nothing about it.
        if (std::string(c.type) == "FR") {
            // Deeper objects copy their parent's flag.
            EXPECT_EQ(col("CHILD", "is_sync_enable"), flag);
        }
    }
}

// 12000 objects make slices of 5000, 5000 and 2000, and only the last one logs that it is short.
// The second run shows that slices are cut from the listing before trashed and deleted objects are
// dropped.
TEST_F(TreeIngest, WritesSlicesOf5000AndLogsShortSlices) {
    std::vector<Json> list;
    for (int i = 0; i < 12000; ++i) {
        list.push_back(obj("k" + std::to_string(i), "n" + std::to_string(i), "FE", kRootKey));
        // Only the first slice has addresses: a later row has none of an earlier one's.
        if (i < 5000) list.back()["url"] = "https://files.example.test/" + std::to_string(i);
    }
    ls::store_object_details(kUser, list);
    EXPECT_EQ(log_count("inserting objects into db-5000]"), 2u);
    EXPECT_EQ(log_count("inserting objects into db-2000]"), 1u);
    EXPECT_EQ(log_count("objects fetched less than 5000"), 1u);
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_metadata), 12000);
    EXPECT_EQ(col("k4999", "url").as_text(), "https://files.example.test/4999");
    // k5000 is the first row of the second slice, and so the first that could inherit a bound
    // value from the slice before. Its address must be null, not the one of an earlier row.
    EXPECT_TRUE(col("k5000", "url").is_null());
    EXPECT_EQ(col("k11999", "object_name").as_text(), "n11999");

    // The messages of the first run would otherwise be added to the counts of the second.
    memory_->clear();
    db()->delete_query("DELETE FROM object_metadata");
    // Both objects lie in the first slice, which then writes 5000 - 2 = 4998 rows. It is not
    // filled up from the next slice, so the second still writes 5000 and the last 2000. Two slices
    // are now short, hence two messages below.
    list[17]["status"] = "T";
    list[18]["status"] = "D";
    ls::store_object_details(kUser, list);
    EXPECT_EQ(log_count("inserting objects into db-4998]"), 1u);
    EXPECT_EQ(log_count("inserting objects into db-5000]"), 1u);
    EXPECT_EQ(log_count("objects fetched less than 5000"), 2u);
    EXPECT_FALSE(has_row("k17"));
    EXPECT_FALSE(has_row("k18"));
    EXPECT_TRUE(has_row("k11999"));
}

// Both objects arrive in one listing. The later one replaces the row as a whole: its missing share
// key becomes null and is not filled from the earlier object.
TEST_F(TreeIngest, LaterObjectOfTheSameKeyReplacesTheEarlier) {
    Json second = obj("K", "renamed.txt", "FE", kRootKey);
    second.erase("shareKey");
    ls::store_object_details(kUser, {obj("K", "first.txt", "FE", kRootKey), second});
    EXPECT_EQ(col("K", "object_name").as_text(), "renamed.txt");
    EXPECT_TRUE(col("K", "share_key").is_null());
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_metadata), 1);
}

// The win32 rule puts at most the first eight characters of the first name in the middle:
// "Sunflowers" gives "Sunflowe". The accented name shows that characters are counted, as its eight
// take nine bytes. An empty, missing or unusable name leaves the middle empty, and darwin uses one
// fixed name.
TEST_F(TreeIngest, SyncFolderNameFollowsThePlatformRuleAndStaysFixed) {
    struct Case {
        const char* platform;
        std::optional<std::string> first_name;
        const char* expected;
    } cases[] = {
        {"win32", "Sunflowers", "OC-Sunflowe-9f3c"},
        {"win32", "Bo", "OC-Bo-9f3c"},
        {"win32", "", "OC--9f3c"},
        {"win32", std::nullopt, "OC--9f3c"},
        {"win32", "\xC3\x89milie-Fran\xC3\xA7oise", "OC-\xC3\x89milie-F-9f3c"},
        {"win32", "Al/ice", "OC--9f3c"},  // a separator cannot enter the folder name
        {"darwin", "Sunflowers", "OrvaCloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The variable is changed between calls in one process, so the platform must be looked up
        // again for each case. It is removed after the loop because it would otherwise reach the
        // tests that follow.
        if (std::string(c.platform) == "darwin") {
            ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
        } else {
            ::unsetenv("ORVACLOUD_PLATFORM");
        }
        // The user row is deleted and added again, not updated, and this is what gives each case a
        // new folder name. The root's object row stays from the case before and does not hold the
        // old name in place.
        db()->delete_query("DELETE FROM users");
        add_user(c.first_name);
        ls::store_object_details(kUser, {root_obj()});
        EXPECT_EQ(col(kRootKey, "object_name").as_text(), c.expected);
    }
    ::unsetenv("ORVACLOUD_PLATFORM");

    // A profile change later does not move the sync folder.
    db()->delete_query("DELETE FROM users");
    add_user("Sunflowers");
    ls::store_object_details(kUser, {root_obj()});
    // The first ingest has already settled the name for this user row, so updating the first name
    // in it must change neither the stored root row nor the loaded directory map.
    db()->update_query("UPDATE users SET first_name='Zed' WHERE user_id=?", {kUser});
    ls::store_object_details(kUser, {root_obj()});
    EXPECT_EQ(col(kRootKey, "object_name").as_text(), "OC-Sunflowe-9f3c");
    auto map = ls::load_directory_data(kUser);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->find(kRootKey)->folderName, "OC-Sunflowe-9f3c");
}

// Refused objects get no row, no folder and one log message each, while the good object in the
// same listing is stored. All bad ones are folders and the first sync is marked complete, so a
// name that slipped through would be created on disk.
TEST_F(TreeIngest, RefusesNamesThatAreNotASinglePathElement) {
    // The string with the zero byte is built with its length of 5; from a plain literal it would
    // end at the zero byte and become the valid name "nul".
    const std::string bad[] = {
        "", ".", "..", "a/b", "a\\b", "tab\there", std::string("nul\0x", 5), "../../etc"};
    std::vector<Json> list;
    int i = 0;
    for (const auto& name : bad)
        list.push_back(obj("BAD" + std::to_string(i++), name, "FR", kRootKey));
    list.push_back(obj("UNDER", "x.txt", "FE", "BAD2"));  // below the refused ".."
    list.push_back(obj("GOOD", "fine name.txt", "FE", kRootKey));
    set_first_init(true);
    ls::store_object_details(kUser, list);

    for (int k = 0; k < i; ++k) EXPECT_FALSE(has_row("BAD" + std::to_string(k))) << k;
    EXPECT_TRUE(has_row("GOOD"));
    EXPECT_FALSE(has_row("UNDER"));
    // Eight names, eight messages. UNDER is not among them: its own name is fine, it merely has no
    // stored parent.
    EXPECT_EQ(log_count("Refusing object"), static_cast<std::size_t>(i));
    // Nothing was created outside the sync folder.
    EXPECT_FALSE(fs::exists(holder() / "etc"));
    EXPECT_FALSE(fs::exists(tmp().path() / "etc"));
}

// The same listing is ingested three times: before the first sync is complete, after it, and again
// with all folders present. Only the second run may create folders and add activity rows.
TEST_F(TreeIngest, FolderPassCreatesMissingFoldersOnceTheFirstSyncIsComplete) {
    const std::vector<Json> list{root_obj(), obj("A", "Alpha", "FR", kRootKey),
                                 obj("B", "Beta", "FR", "A")};
    std::mutex mutex;
    ls::store_object_details(kUser, list, true, &mutex);
    EXPECT_FALSE(fs::exists(sync_root()));
    EXPECT_TRUE(display_data().empty());

    set_first_init(true);
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // 60 old rows are more than the 50 that remain after the pass. Two new rows go to the
        // front, so the old ones numbered 0 to 47 stay and the last twelve fall off the end.
        for (int i = 0; i < 60; ++i) m.display_data.push_back(Json{{"old", i}});
    }
    fs::create_directories(sync_root());  // an existing folder gets no row
    ls::store_object_details(kUser, list, true, &mutex);
    EXPECT_TRUE(fs::is_directory(under("Alpha/Beta")));

    auto rows = display_data();
    ASSERT_EQ(rows.size(), 50u);
    // Beta was created after Alpha, so it comes first.
    EXPECT_EQ(rows[0]["object_key"], "B");
    EXPECT_EQ(rows[0]["file_text"], "[b]Beta[/b]");
    EXPECT_EQ(rows[0]["file_path"], under("Alpha"));
    EXPECT_EQ(rows[0]["file_status"],
              "Folder Created [b][color=#2D65CC][ref=<str>]Alpha[/ref][/color][/b]");
    EXPECT_EQ(rows[0]["file_icon"], "{");
    EXPECT_EQ(rows[0]["file_color"], Json::array({1, 0.78, 0.08, 1}));
    EXPECT_EQ(rows[0]["status_opacity"], 1);
    EXPECT_EQ(rows[0]["status_disabled"], false);
    // The sync folder's name has 16 characters: cut to 15 and "...".
    EXPECT_EQ(rows[1]["object_key"], "A");
    EXPECT_EQ(rows[1]["file_status"],
              "Folder Created [b][color=#2D65CC][ref=<str>]OC-Sunflowe-9f3...[/ref][/color][/b]");
    EXPECT_EQ(rows[2]["old"], 0);
    EXPECT_EQ(rows[49]["old"], 47);
    EXPECT_FALSE(bridge_->calls_of("refresh_activity_list").empty());
    // The pass must give the caller's mutex back; a lock left held would block whoever needs it
    // next.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();

    // Second run: everything exists, nothing is added.
    ls::store_object_details(kUser, list, true, &mutex);
    EXPECT_EQ(display_data()[0]["object_key"], "B");
    EXPECT_EQ(display_data()[1]["object_key"], "A");
}

// Four reasons keep a folder from being created or reported: a queued delete, a file in its place,
// a missing parent folder, and no selection under selective sync. None of them may stop the
// folders after it.
TEST_F(TreeIngest, FolderPassSkipsQueuedDeletesSelectionAndFailures) {
    set_first_init(true);
    fs::create_directories(sync_root());
    orvacloud::testing::write_file(sync_root() / "Blocker", "a file where a folder belongs");
    // The entry ends in a slash, yet it has to cover the folder Gone itself and Gone/Sub. GoneX
    // merely begins with the same letters and must still be created, so a plain prefix comparison
    // without the slash would be wrong.
    ls::state().cached_deleted_events.insert(under("Gone") + "/");
    const std::vector<Json> list{
        root_obj(),
        obj("G", "Gone", "FR", kRootKey),
        obj("GS", "Sub", "FR", "G"),
        obj("GX", "GoneX", "FR", kRootKey),
        obj("BL", "Blocker", "FR", kRootKey),
        obj("BC", "Child", "FR", "BL"),
    };
    ls::state().pending_objects.append(
        obj("ORPHAN", "o", "FE", "NONE"));  // a pending pass runs too
    ls::store_object_details(kUser, list, true, nullptr);
    EXPECT_FALSE(fs::exists(under("Gone")));
    EXPECT_FALSE(fs::exists(under("Gone/Sub")));
    EXPECT_TRUE(fs::is_directory(under("GoneX")));
    EXPECT_EQ(log_count("Ignoring this folder creation " + under("Gone/Sub") +
                        ", as delete event exists in nms queue"),
              1u);
    // A folder that cannot be created (a file holds the place of the folder
    // it goes in) is logged and never reported as created; the pass goes on.
    EXPECT_EQ(log_count("Not making the folder " + under("Blocker/Child") +
                        " yet: the folder it goes in is not here"),
              1u);
    auto rows = display_data();
    // Only GoneX was really created. The sync folder was there before, and Blocker is an existing
    // file, so neither is reported.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["object_key"], "GX");

    // Under selective sync only selected folders are created; the root's
    // entry has flag 0.
    fs::remove_all(sync_root());
    set_selective(true, false);
    put_row("SEL", "Chosen", "FR", kRootKey, root(), "A", 0, {}, 1);
    put_row("NOT", "Skipped", "FR", kRootKey, root(), "A", 0, {}, 0);
    // An empty listing still runs the folder pass, which works from the stored rows. The sync
    // folder was removed above and comes back as the parent of Chosen.
    ls::store_object_details(kUser, {});
    EXPECT_TRUE(fs::is_directory(under("Chosen")));
    EXPECT_FALSE(fs::exists(under("Skipped")));
}

// First nothing can be placed, since C waits for P and P for the unknown Q. Once Q is stored, one
// call must place the whole chain, although the child stands before its parent in the list.
TEST_F(TreeIngest, PendingPassPlacesWhatItCanAndEndsTheCallersLoop) {
    auto& pending = ls::state().pending_objects;
    pending.append_all({obj("C", "c.txt", "FE", "P"), obj("T1", "t", "FE", "P", "T"),
                        obj("P", "Par", "FR", "Q"), obj("D1", "d", "FE", "Q", "D")});
    int passes = 0;
    while (!pending.empty()) {
        ++passes;
        // Callers repeat the pass as long as it places something. Objects whose parent never
        // arrives keep the list from becoming empty, so without this exit the loop would never
        // end.
        if (ls::process_pending_object_details(kUser, pending).placed == 0) break;
    }
    EXPECT_EQ(passes, 1);
    auto left = pending.snapshot();
    // T1 and D1 are dropped although they were not placed, so a shrinking list alone does not mean
    // progress; the count of placed objects does.
    ASSERT_EQ(left.size(), 2u);  // same order, trashed and deleted dropped
    EXPECT_EQ(left[0]["objectKey"], "C");
    EXPECT_EQ(left[1]["objectKey"], "P");

    // The grandparent arrives: the parent is placed, and with it the child
    // (listed before it) in the same pass.
    put_row("Q", "Grand", "FR", kRootKey, root());
    auto first = ls::process_pending_object_details(kUser, pending);
    EXPECT_EQ(first.placed, 2u);
    EXPECT_EQ(first.still_pending, 0u);
    EXPECT_TRUE(pending.empty());
    // A pass over an empty list is allowed and reports nothing placed.
    EXPECT_EQ(ls::process_pending_object_details(kUser, pending).placed, 0u);
    EXPECT_EQ(col("C", "path").as_text(), under("Grand/Par"));
    EXPECT_EQ(col("P", "is_sync_enable").as_int(), 1);  // copied from Grand

    // A failing pass leaves the list as it was.
    pending.append(obj("Z", "z", "FE", "P"));
    // The pass needs the user row and throws without it. Z could have been placed, as its parent P
    // is stored, so the check below shows that the list is not emptied before the work has
    // succeeded.
    db()->delete_query("DELETE FROM users");
    EXPECT_THROW(ls::process_pending_object_details(kUser, pending), ls::StoreError);
    EXPECT_EQ(pending.size(), 1u);
}

// One object more than a batch of 5000 holds. The last one, p5000, is checked by name because it
// is alone in the second batch; the count of 5002 includes the parent folder.
TEST_F(TreeIngest, PendingPassOf5001ObjectsWritesTwoBatches) {
    put_row("PF", "Parent", "FR", kRootKey, root());
    std::vector<Json> objs;
    for (int i = 0; i < 5001; ++i)
        objs.push_back(obj("p" + std::to_string(i), "f" + std::to_string(i), "FE", "PF"));
    ls::state().pending_objects.append_all(objs);
    auto r = ls::process_pending_object_details(kUser, ls::state().pending_objects);
    EXPECT_EQ(r.placed, 5001u);
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_metadata), 5002);
    EXPECT_EQ(col("p5000", "path").as_text(), under("Parent"));
}

// The queued event names x/a. This must hold back x/a and x/a/b, but not x/ab, whose path starts
// with the same characters and ends in a different folder name.
TEST_F(TreeIngest, CreateFoldersLeavesFoldersBelowQueuedMovesAndDeletes) {
    set_first_init(true);
    put_row("X", "x", "FR", kRootKey, root());
    put_row("XA", "a", "FR", "X", under("x"));
    put_row("XAB", "b", "FR", "XA", under("x/a"));
    put_row("XAB2", "ab", "FR", "X", under("x"));
    db()->insert_query("INSERT INTO nms_events(event_id, is_dir, src_path) VALUES(802, 1, ?)",
                       {under("x/a")});
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.backup_mode = true;
        // Only one entry, so the tray list can be told apart from the three rows that the pass
        // adds to the ordinary list.
        m.backup_display_data = {Json{{"backup", 1}}};
    }
    std::mutex mutex;
    ls::create_folders(kUser, true, &mutex);
    EXPECT_TRUE(fs::is_directory(under("x/ab")));
    EXPECT_FALSE(fs::exists(under("x/a")));
    EXPECT_FALSE(fs::exists(under("x/a/b")));
    // The new rows go to display_data; the tray in backup mode shows its own list.
    EXPECT_EQ(display_data().size(), 3u);  // sync folder, x, ab
    auto calls = bridge_->calls_of("refresh_activity_list");
    ASSERT_FALSE(calls.empty());
    // The refresh call tells the interface which list it is to show, so in backup mode the flag
    // must be passed on even though the new rows went elsewhere.
    EXPECT_EQ(calls.back().args["backup"], true);
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        EXPECT_EQ(m.tray_rv_data, m.backup_display_data);
    }

    // Without the tray no row is written; a missing user row fails.
    fs::remove_all(sync_root());
    ls::create_folders(kUser);
    // The folders are made again from scratch, yet the count stays at the three rows of the first
    // call.
    EXPECT_EQ(display_data().size(), 3u);
    EXPECT_TRUE(fs::is_directory(under("x/ab")));
    db()->delete_query("DELETE FROM users");
    EXPECT_THROW(ls::create_folders(kUser), ls::StoreError);
}

// This ingest neither works out parents nor checks path lengths. Apart from the root, rows get no
// path, an unknown parent is no reason to wait, and a 300 character name keeps status A. Only
// trashed objects are left out here.
TEST_F(TreeIngest, InitialIngestStoresThePlainRowsOnly) {
    // An older row with path, hash, share key and flag 1 set. The checks below find these gone, so
    // the ingest replaces the row and does not merge into it.
    put_row("K", "old", "FE", kRootKey, root(), "A", 1, std::string("h"), 1);
    db()->update_query("UPDATE object_metadata SET share_key='s' WHERE object_key='K'");
    std::string long_name(300, 'n');
    ls::store_initial_object_details(
        kUser, {root_obj(), obj("K", "new.txt", "FE", kRootKey), obj("L", long_name, "FE", "ZZ"),
                obj("T", "t", "FE", kRootKey, "T")});
    EXPECT_EQ(col(kRootKey, "object_name").as_text(), "OC-Sunflowe-9f3c");
    EXPECT_EQ(col(kRootKey, "path").as_text(), holder().string());
    EXPECT_TRUE(col("K", "path").is_null());
    EXPECT_TRUE(col("K", "share_key").is_null());
    EXPECT_EQ(col("K", "is_sync_enable").as_int(), 0);  // the table default
    EXPECT_EQ(col("L", "status").as_text(), "A");
    EXPECT_FALSE(has_row("T"));
    // L names a parent that does not exist, and it was stored at once instead of being put on the
    // waiting list.
    EXPECT_TRUE(ls::state().pending_objects.empty());

    db()->delete_query("DELETE FROM users");
    EXPECT_THROW(ls::store_initial_object_details(kUser, {root_obj()}), ls::StoreError);
    // The users table is still empty here, so this call also shows that an empty listing returns
    // before the user is looked up.
    ls::store_initial_object_details(kUser, {});  // no statement, no error
}

// Columns that the record does not name become null, even where the old row had a value. Path,
// sync flag and folder flag come from the arguments and not from the record.
TEST_F(TreeIngest, SingleRecordReplacesTheWholeRow) {
    put_row("K", "old", "FE", kRootKey, root());
    db()->update_query("UPDATE object_metadata SET share_key='s' WHERE object_key='K'");
    // The record's own hash differs from the argument on purpose: the stored value must be the
    // argument "abc".
    Json rec{{"objectKey", "K"}, {"objectName", "new.txt"}, {"hash", "ignored"}};
    ls::store_object_record(Value(1), false, root(), std::string("abc"), rec);
    EXPECT_EQ(col("K", "object_name").as_text(), "new.txt");
    EXPECT_EQ(col("K", "file_hash").as_text(), "abc");
    EXPECT_TRUE(col("K", "share_key").is_null());
    EXPECT_TRUE(col("K", "mime_type").is_null());
    EXPECT_TRUE(col("K", "created_date").is_null());
    EXPECT_EQ(col("K", "path").as_text(), root());
    EXPECT_EQ(col("K", "is_sync_enable").as_int(), 1);

    ls::store_object_record(Value(0), true, root(), std::nullopt,
                            Json{{"objectKey", "F"}, {"objectName", "Dir"}});
    EXPECT_EQ(col("F", "is_folder").as_int(), 1);
    // A missing hash is written as the word None in the message; a search through the logs may
    // depend on that text.
    EXPECT_EQ(log_count("object record inserted for hash: None "), 1u);
    EXPECT_EQ(log_count("object record inserted for hash: abc "), 1u);
}

}  // namespace

namespace {

// One thread appends while the other runs passes over the same list. If a pass wrote back its
// leftovers over the whole list, objects appended in the meantime would vanish. At the end each
// object must be either stored or still waiting.
TEST_F(TreeIngest, ObjectsAppendedDuringAPendingPassAreNeverLost) {
    put_row("P", "Parent", "FR", kRootKey, root());
    auto& pending = ls::state().pending_objects;
    std::atomic<bool> done{false};
    constexpr int kObjects = 400;
    std::thread writer([&] {
        for (int i = 0; i < kObjects; ++i) {
            // Every other object waits for a parent that never comes.
            pending.append(obj("o" + std::to_string(i), "n" + std::to_string(i), "FE",
                               i % 2 ? std::string("P") : std::string("NONE")));
        }
        // Set after the last append, so once the main loop sees it, nothing more is added to the
        // list.
        done = true;
    });
    while (!done) ls::process_pending_object_details(kUser, pending);
    writer.join();
    // The last pass of the loop may have begun before the final objects were appended. This one
    // sees the complete list, so no object with parent P can still be waiting afterwards.
    ls::process_pending_object_details(kUser, pending);

    std::set<std::string> waiting;
    for (const auto& o : pending.snapshot()) waiting.insert(o["objectKey"].get<std::string>());
    for (int i = 0; i < kObjects; ++i) {
        const std::string key = "o" + std::to_string(i);
        if (i % 2) {
            EXPECT_TRUE(has_row(key)) << key;
        } else {
            EXPECT_EQ(waiting.count(key), 1u) << key;
        }
    }
    // Half of the 400 objects have the parent that never comes. Exactly 200 waiting keys also
    // means that no stored object was left on the list.
    EXPECT_EQ(waiting.size(), kObjects / 2u);
}

}  // namespace

namespace {

// A listing read in pages of which the files come before their folders:
// every object ends up placed, whatever page its parent comes in.
TEST_F(TreeIngest, FilesBeforeTheirFoldersAcrossCallsArePlaced) {
    set_first_init(true);
    ls::store_object_details(
        kUser, {root_obj(), obj("F1", "a.txt", "FE", "S"), obj("F2", "b.txt", "FE", "D2"),
                obj("F0", "r.txt", "FE", kRootKey)});
    // F0 lies directly in the root and is placed at once; F1 and F2 wait for folders that were not
    // listed yet.
    EXPECT_EQ(ls::state().pending_objects.size(), 2u);
    ls::store_object_details(kUser, {obj("S", "Sub", "FR", "D1")});
    // S is a folder but its own parent D1 is unknown, so it joins the list and F1 has to go on
    // waiting.
    EXPECT_EQ(ls::state().pending_objects.size(), 3u);
    // D1 frees S, which frees F1; D2 frees F2.
    ls::store_object_details(kUser,
                             {obj("D1", "One", "FR", kRootKey), obj("D2", "Two", "FR", kRootKey)});
    EXPECT_TRUE(ls::state().pending_objects.empty());
    EXPECT_EQ(col("S", "path").as_text(), under("One"));
    EXPECT_EQ(col("F1", "path").as_text(), under("One/Sub"));
    EXPECT_EQ(col("F2", "path").as_text(), under("Two"));
    EXPECT_EQ(col("F0", "path").as_text(), root());
    EXPECT_TRUE(fs::is_directory(under("One/Sub")));
    EXPECT_TRUE(fs::is_directory(under("Two")));
}

// Pages given away (moved into the ingest) store the same rows as pages the
// caller keeps, every column, also for files that wait for their folders
// across calls and are placed later from the pending list.
TEST_F(TreeIngest, GivenAwayPagesStoreTheSameRowsAsKeptOnes) {
    // Fills many columns and puts the key into name, address and hash. A value lost while an
    // object is moved, or mixed up between two rows, then shows when the tables are compared.
    auto file = [](const std::string& key, const std::string& parent) {
        Json o = obj(key, key + ".jpg", "FE", parent);
        o["mimeSubType"] = "jpeg";
        o["sourceName"] = "phone";
        o["storageId"] = "storage-with-a-long-name";
        o["isReadonly"] = false;
        o["createdDate"] = 1715936621207;
        o["lastModifiedDate"] = 1715936621208;
        o["version"] = 3;
        o["url"] = "https://files.example.test/a/long/address/" + key;
        o["lastUpdatedDate"] = "2024-05-17T09:03:41Z";
        o["latitude"] = 52.1;
        o["hash"] = "0123456789abcdef0123456789abcdef-" + key;
        o["extra"] = Json{{"kept", "out"}};  // a member the ingest does not read
        return o;
    };
    const std::vector<std::vector<Json>> pages = {
        {root_obj(), file("A1", "D1"), file("A2", "S"), file("A0", kRootKey)},
        {obj("S", "Sub", "FR", "D1"), file("A3", "S")},
        {obj("D1", "One", "FR", kRootKey), file("A4", "D1")},
    };
    // Sorted by key, because the comparison is about the contents of the rows and not about the
    // order in which they were written.
    auto all_rows = [&] {
        return db()->select_query("SELECT * FROM object_metadata ORDER BY object_key");
    };

    for (const auto& page : pages) ls::store_object_details(kUser, page);
    const auto kept = all_rows();
    ASSERT_EQ(kept.size(), 8u);
    // Objects left waiting from the first round would be placed during the second and spoil the
    // comparison.
    ASSERT_TRUE(ls::state().pending_objects.empty());

    db()->delete_query("DELETE FROM object_metadata");
    // The loop variable is a copy for each page. The pages are const, and moving from a const
    // object would only copy it, so without this the test would not exercise the move at all.
    for (auto page : pages) ls::store_object_details(kUser, std::move(page));
    EXPECT_TRUE(ls::state().pending_objects.empty());
    EXPECT_EQ(all_rows(), kept);
    // A file that waited two calls for its folders has all it was listed with.
    EXPECT_EQ(col("A2", "path").as_text(), under("One/Sub"));
    EXPECT_EQ(col("A2", "url").as_text(), "https://files.example.test/a/long/address/A2");
    EXPECT_EQ(col("A2", "file_hash").as_text(), "0123456789abcdef0123456789abcdef-A2");
    EXPECT_EQ(col("A2", "storage_id").as_text(), "storage-with-a-long-name");
}

// The folder map is kept from one call to the next; a change that another
// writer makes in between is seen by the next call.
TEST_F(TreeIngest, TheKeptFolderMapFollowsChangesByOtherWriters) {
    // Fills the kept map with Alpha. Each step below changes the table behind it in a different
    // way, and the next ingest shows whether the map noticed.
    ls::store_object_details(kUser, {root_obj(), obj("A", "Alpha", "FR", kRootKey)});
    ls::store_object_details(kUser, {obj("F1", "one.txt", "FE", "A")});
    EXPECT_EQ(col("F1", "path").as_text(), under("Alpha"));

    // A rename through the same access object.
    db()->update_query("UPDATE object_metadata SET object_name='Renamed' WHERE object_key='A'");
    ls::store_object_details(kUser, {obj("F2", "two.txt", "FE", "A")});
    EXPECT_EQ(col("F2", "path").as_text(), under("Renamed"));

    // A delete of the whole table, which SQLite does not report row by row.
    db()->delete_query("DELETE FROM object_metadata");
    ls::store_object_details(kUser, {obj("F3", "three.txt", "FE", "A")});
    EXPECT_FALSE(has_row("F3"));
    // F3 waits instead of landing under the old folder, which proves that the deleted entry was no
    // longer used.
    EXPECT_EQ(ls::state().pending_objects.size(), 1u);

    // The folder comes back through another connection to the file: the
    // waiting file is placed under it with the next page.
    {
        // SQLite tells a connection only about its own changes through its hooks, so a write from
        // a second connection is the case that change callbacks alone would miss.
        auto other = DesktopDB::get_instance(DesktopDB::current_file().string(), true);
        other->insert_query(
            "INSERT INTO object_metadata(object_key, object_name, object_type, parent_key, path, "
            "status) VALUES('A', 'Back', 'FR', ?, ?, 'A')",
            {kRootKey, root()});
        other->close_connection();
    }
    ls::store_object_details(kUser, {obj("F4", "four.txt", "FE", "A")});
    EXPECT_EQ(col("F4", "path").as_text(), under("Back"));
    EXPECT_EQ(col("F3", "path").as_text(), under("Back"));
    EXPECT_TRUE(ls::state().pending_objects.empty());
}

// A stored folder row that points outside the sync folder (a damaged or
// forged row) gets no children and no folder on disk.
TEST_F(TreeIngest, AFolderRowOutsideTheSyncFolderIsRefused) {
    set_first_init(true);
    const fs::path outside = tmp().path() / "outside";
    // The folder has to exist beforehand: the emptiness check below would throw on a missing one,
    // and an existing folder would also give a wrongly placed child somewhere to go.
    fs::create_directories(outside);
    // The path is stored directly and so bypasses the checks made on listed objects; the ingest
    // meets it as an already known parent.
    put_row("OUT", "evil", "FR", kRootKey, outside.string());
    ls::store_object_details(
        kUser, {root_obj(), obj("CH", "child", "FR", "OUT"), obj("CF", "f.txt", "FE", "OUT")});
    EXPECT_FALSE(has_row("CH"));
    EXPECT_FALSE(has_row("CF"));
    EXPECT_TRUE(fs::is_empty(outside));
    // One message each for the folder CH and the file CF. The single message below is for the
    // stored row itself, whose folder the folder pass declines to create.
    EXPECT_EQ(log_count("its folder lies outside the sync folder"), 2u);
    EXPECT_EQ(log_count("Refusing to create folder"), 1u);
}

}  // namespace
