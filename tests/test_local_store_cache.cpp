/*
 * Checks the in-memory caches that the local store fills from its database tables: tree objects by
 * full path, files by content, and backup folders and objects. The tests write rows with plain
 * SQL, so the caches stay as they were until a refill or a refresh is called, and then compare
 * lookups with what the rows imply. A refill reads whole tables and swaps the result in, while a
 * refresh applies only the rows changed since the last one and must end with the same caches. The
 * caches are shared state, so one test also reads them from several threads during refills.
 */
#include <atomic>
#include <thread>

#include "support/cache_checks.h"
#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::expect_refresh_equals_refill;
using orvacloud::testing::LocalStoreTest;

class LocalStoreCache : public LocalStoreTest {
protected:
    // Inserts the row directly and leaves the caches alone, so a test decides when they catch up.
    // The order of calls matters too: where two rows claim one path, the later row wins.
    void object(const std::string& key, const std::string& name, const std::string& path,
                const std::string& type, const std::string& status, std::int64_t size,
                const std::string& hash, std::int64_t sync) {
        db()->insert_query(
            "INSERT INTO object_metadata(object_key, object_name, path, object_type, status, "
            "size_in_bytes, file_hash, is_sync_enable, parent_key) VALUES(?,?,?,?,?,?,?,?,?)",
            {key, name, path, type, status, size, hash, sync, "P"});
    }
    // Size and hash are not parameters: each row gets size 9 and a hash made from its key, so the
    // key "sub" gives "h-sub".
    void backup_object(const std::string& key, const std::string& name, const std::string& path,
                       const std::string& type, const std::string& status, std::int64_t backup_id) {
        db()->insert_query(
            "INSERT INTO backup_objects(object_key, object_name, path, object_type, status, "
            "backup_id, size_in_bytes, file_hash) VALUES(?,?,?,?,?,?,?,?)",
            {key, name, path, type, status, backup_id, 9, "h-" + key});
    }
    // Returns a reference to the store's shared caches, not a copy, so each call sees the latest
    // refill.
    ls::MetadataCaches& caches() { return ls::state().caches; }
};

TEST_F(LocalStoreCache, TreeRefillHoldsActiveObjectsByPathAndFilesByContent) {
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    EXPECT_EQ(caches().metadata_path_size(), 0u);
    EXPECT_TRUE(caches().metadata_size_hash({1, "h", 1}).empty());
    // Looking up an unknown content must not leave an empty list behind, as indexing a map with
    // its subscript operator would; otherwise the cache would grow with each miss.
    EXPECT_EQ(caches().metadata_size_hash_size(), 0u) << "a lookup adds no key";

    object("d", "Docs", "/s", "FR", "A", 0, "", 1);
    object("a", "a.txt", "/s/Docs", "FE", "A", 5, "h5", 1);
    object("b", "b.txt", "/s/Other/", "FE", "A", 5, "h5", 1);  // trailing separator
    object("c", "c.txt", "/s", "FE", "A", 5, "h5", 0);         // other sync flag
    object("t", "t.txt", "/s", "FE", "T", 5, "h5", 1);         // not active
    object("x1", "dup.txt", "/s", "FE", "A", 1, "old", 1);
    object("x2", "dup.txt", "/s/", "FE", "A", 2, "new", 1);  // same full path, later row
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);

    // A folder is held by path as well, with size 0 and an empty hash, although it has no entry by
    // content.
    EXPECT_EQ(caches().metadata_path("/s/Docs"), (ls::PathRecord{0, ""}));
    EXPECT_EQ(caches().metadata_path("/s/Docs/a.txt"), (ls::PathRecord{5, "h5"}));
    // The full path is joined with a single separator whether or not the stored folder ends in
    // one: "/s/Other/" and "b.txt" give "/s/Other/b.txt".
    EXPECT_TRUE(caches().metadata_path("/s/Other/b.txt"));
    EXPECT_FALSE(caches().metadata_path("/s/Other//b.txt"));
    EXPECT_FALSE(caches().metadata_path("/s/t.txt"));
    // "/s" and "/s/" lead to the same full path, so x1 and x2 compete for one entry and the later
    // row, with size 2, is kept.
    EXPECT_EQ(caches().metadata_path("/s/dup.txt"), (ls::PathRecord{2, "new"}));

    auto same = caches().metadata_size_hash({5, "h5", 1});
    // The content list gives the folder as the row stores it, so "/s/Other/" keeps its separator
    // here, unlike in the path cache.
    EXPECT_EQ(same, (std::vector<ls::NamePath>{{"a.txt", "/s/Docs"}, {"b.txt", "/s/Other/"}}));
    // The sync flag is part of the key: c.txt has the same size and hash as the others but is
    // listed apart from them.
    EXPECT_EQ(caches().metadata_size_hash({5, "h5", 0}),
              (std::vector<ls::NamePath>{{"c.txt", "/s"}}));
    EXPECT_TRUE(caches().metadata_size_hash({0, "", 1}).empty()) << "folders are not by content";
}

// A tree larger than one read of the refill: the caches are the same as
// when every row is read at once.  A path held by rows on either side of a
// page boundary keeps the later row, and a content's files (some of them at
// the ends of a part) stay in row order, each once.
TEST_F(LocalStoreCache, RefillOfATreeReadInPartsHoldsEveryRowInOrder) {
    const int rows = 20000;
    // Each row gets its own content unless its number falls on one of the chosen places, which all
    // share size 77 and hash "shared". Rows whose number is a multiple of 11 are trashed and must
    // not appear. Rows 3 and 19000 share a name, far enough apart to be read in different parts.
    db()->insert_query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO object_metadata(object_key, object_name, path, object_type, status, "
        "size_in_bytes, file_hash, is_sync_enable, parent_key) "
        "SELECT 'k' || i, CASE WHEN i IN (3, 19000) THEN 'dup.txt' ELSE 'f' || i || '.txt' END, "
        "'/s/d' || (i % 7), 'FE', CASE WHEN i % 11 = 0 THEN 'T' ELSE 'A' END, "
        "CASE WHEN i % 1000 = 5 OR i % 4096 IN (0, 1) THEN 77 ELSE i END, "
        "CASE WHEN i % 1000 = 5 OR i % 4096 IN (0, 1) THEN 'shared' ELSE 'h' || i END, 1, 'P' "
        "FROM n",
        {rows});
    // Rows 3 and 19000 start in different folders, d3 and d2; putting both in "/s" makes them
    // claim the one path "/s/dup.txt".
    db()->update_query("UPDATE object_metadata SET path='/s' WHERE object_name='dup.txt'");
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);

    std::size_t active = 0;
    // Of 20000 rows 1818 are multiples of 11, which leaves 18182 active and, with one path shared,
    // 18181 paths.
    for (int i = 1; i <= rows; ++i) active += i % 11 != 0;
    EXPECT_EQ(caches().metadata_path_size(), active - 1) << "two rows share one path";
    EXPECT_EQ(caches().metadata_path("/s/dup.txt"), (ls::PathRecord{19000, "h19000"}));
    // The folder number is the remainder by 7: 17 leaves 3 and 19999 leaves 0, so these two look
    // up rows near both ends of the table.
    EXPECT_EQ(caches().metadata_path("/s/d3/f17.txt"), (ls::PathRecord{17, "h17"}));
    EXPECT_EQ(caches().metadata_path("/s/d0/f19999.txt"), (ls::PathRecord{19999, "h19999"}));
    EXPECT_FALSE(caches().metadata_path("/s/d0/f11.txt")) << "not active";
    std::vector<ls::NamePath> shared;
    for (int i = 1; i <= rows; ++i) {
        // Repeats the condition in the SQL above and must change together with it. Walking the
        // numbers upwards also gives the list in row order, which the comparison requires.
        const bool is_shared = i % 1000 == 5 || i % 4096 == 0 || i % 4096 == 1;
        if (is_shared && i % 11 != 0)
            shared.push_back({"f" + std::to_string(i) + ".txt", "/s/d" + std::to_string(i % 7)});
    }
    EXPECT_EQ(caches().metadata_size_hash({77, "shared", 1}), shared);
    // The shared files collapse into one key and each other active file has its own: 18182 active
    // rows with 27 shared ones make 18156 keys.
    EXPECT_EQ(caches().metadata_size_hash_size(), active - shared.size() + 1);
    // The lengths are summed because a row listed twice, or lost at a page boundary, changes the
    // total. Both dup.txt rows count here, although the path cache holds only one of them.
    std::size_t listed = 0;
    for (const auto& [key, files] : caches().tree_copy().second) listed += files.size();
    EXPECT_EQ(listed, active) << "each file listed once";
}

// Content lists handed over whole keep every file's name and folder, also
// where files share a folder text.
TEST_F(LocalStoreCache, SwappedInListsGiveBackTheirFilesAsGiven) {
    // The folder "/s/Docs" occurs twice within one list and again in another, and the last file
    // has empty folder text, so sharing within a list, sharing across lists and the empty case are
    // all covered.
    ls::SizeHashMap lists{{{5, "h5", 1}, {{"a.txt", "/s/Docs"}, {"b.txt", "/s/Docs"}}},
                          {{6, "h6", 1}, {{"c.txt", "/s/Docs"}, {"d.txt", "/s/Other/"}}},
                          {{7, "h7", 0}, {{"e.txt", ""}}}};
    // Copied before the call, so the comparison does not depend on what swap_tree leaves in its
    // arguments.
    const ls::SizeHashMap given = lists;
    ls::PathMap paths{{"/s/Docs/a.txt", ls::PathRecord{5, "h5"}}};
    const ls::PathMap given_paths = paths;
    caches().swap_tree(paths, lists);
    EXPECT_EQ(caches().metadata_size_hash({6, "h6", 1}), given.at({6, "h6", 1}));
    // Compares the whole maps, which also catches extra keys that a single lookup would not show.
    const auto [held_paths, held_lists] = caches().tree_copy();
    EXPECT_EQ(held_paths, given_paths);
    EXPECT_EQ(held_lists, given);
}

TEST_F(LocalStoreCache, FailedRefillKeepsTheOldCaches) {
    object("a", "a.txt", "/s", "FE", "A", 5, "h5", 1);
    backup_object("k", "f.txt", "/b", "BE", "A", 1);
    ls::add_folder_4_backup(Json{{"objectKey", "F"}, {"objectName", "B"}}, "/b", nullptr);
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    ASSERT_EQ(ls::cache_backup_objects(), ReturnCode::success);

    // The caches are filled by now, so the lookups below tell whether a failing refill clears them
    // before it has read its rows.
    break_table("object_metadata");
    break_table("backup_objects");
    EXPECT_EQ(ls::cache_object_metadata(), ReturnCode::exception);
    EXPECT_EQ(ls::cache_backup_objects(), ReturnCode::exception);
    EXPECT_TRUE(caches().metadata_path("/s/a.txt"));
    EXPECT_EQ(caches().metadata_size_hash({5, "h5", 1}).size(), 1u);
    EXPECT_TRUE(caches().metadata_backup_path("/b/f.txt"));
    // The table of backup folders was not broken, but the folders and objects are refilled
    // together and the failure of one leaves both as they were.
    EXPECT_TRUE(caches().backup_folder("/b"));
    EXPECT_TRUE(logged("Exception occurred while caching object metadata. Error: "));
    // A failed read has to be told apart from an empty tree, which the next test shows to be a
    // successful result with no entries.
    EXPECT_FALSE(ls::cached_db_objects().ok());
    EXPECT_TRUE(logged("Exception occurred while caching db object metadata. Error: "));
}

TEST_F(LocalStoreCache, DbObjectsMapEveryRowAndShareActiveRecords) {
    auto empty = ls::cached_db_objects();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->all.empty());
    object("a", "a.txt", "/s", "FE", "A", 5, "h5", 1);
    object("t", "t.txt", "/s", "FE", "T", 6, "h6", 0);
    auto objs = ls::cached_db_objects();
    ASSERT_TRUE(objs.ok());
    // The trashed object appears in all but not in active, so a caller that looks only at active
    // cannot tell it from an unknown key.
    EXPECT_EQ(objs->active.size(), 1u);
    EXPECT_EQ(objs->all.size(), 2u);
    EXPECT_EQ(objs->active.at("a"), objs->all.at("a"));
    EXPECT_EQ(*objs->all.at("t"), (ls::CachedObject{"t.txt", "P", "T", "/s", 6, "h6", 0, "FE"}));
}

TEST_F(LocalStoreCache, BackupRefillHoldsActiveFoldersAndObjects) {
    ls::add_folder_4_backup(Json{{"objectKey", "F1"}, {"objectName", "One"}}, "/b/one", nullptr);
    ls::add_folder_4_backup(Json{{"objectKey", "F2"}, {"objectName", "Two"}}, "/b/two", nullptr);
    ls::remove_folder_from_backup("/b/two");
    backup_object("sub", "Sub", "/b/one", "BR", "A", 1);
    backup_object("file", "f.txt", "/b/one/Sub", "BE", "A", 1);
    backup_object("gone", "g.txt", "/b/one", "BE", "D", 1);
    // An active object whose backup folder has been removed. The objects are filtered by their own
    // status alone, so it stays in the cache although its folder does not.
    backup_object("orphan", "o.txt", "/b/two", "BE", "A", 2);
    // Plants an entry that the table does not support, since its row has status D. Refilling by
    // adding to the old map would keep it; replacing the map drops it.
    caches().put_metadata_backup_path("/b/one/g.txt", ls::BackupPathRecord{1, 1, "x", "gone"});

    ASSERT_EQ(ls::cache_backup_objects(), ReturnCode::success);
    auto one = caches().backup_folder("/b/one");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->objectKey, "F1");
    EXPECT_EQ(one->objectName, std::optional<std::string>("One"));
    EXPECT_FALSE(caches().backup_folder("/b/two"));
    EXPECT_EQ(caches().metadata_backup_path("/b/one/Sub"),
              (ls::BackupPathRecord{1, 9, "h-sub", "sub"}));
    EXPECT_TRUE(caches().metadata_backup_path("/b/one/Sub/f.txt"));
    EXPECT_TRUE(caches().metadata_backup_path("/b/two/o.txt"));
    EXPECT_FALSE(caches().metadata_backup_path("/b/one/g.txt")) << "refill drops stale entries";

    // Logout empties the caches until the next refill.
    ls::cache_object_metadata();
    // Both kinds of cache are filled at this point, so the zero sizes below come from the clearing
    // and not from an empty start.
    caches().clear_for_logout();
    EXPECT_EQ(caches().backup_folders_size(), 0u);
    EXPECT_EQ(caches().metadata_backup_path_size(), 0u);
}

TEST_F(LocalStoreCache, RefillUnderConcurrentReadersNeverShowsAKnownPathMissing) {
    // "/s/keep.txt" is in every version of the table; the other rows change
    // between refills.  Since a refill swaps whole maps in, every reader finds
    // it, with or without cached_mutex.
    object("keep", "keep.txt", "/s", "FE", "A", 42, "hk", 1);
    // Two hundred more active rows give a refill something to read and the writer something to
    // toggle; each has its own key, name and size.
    std::vector<database::Params> others;
    for (int i = 0; i < 200; ++i) {
        others.push_back({"o" + std::to_string(i), "f" + std::to_string(i), i});
    }
    db()->insertmany_query(
        "INSERT INTO object_metadata(object_key, object_name, path, object_type, status, "
        "size_in_bytes, file_hash, is_sync_enable) VALUES(?, ?, '/s/d', 'FE', 'A', ?, 'h', 1)",
        others);
    ls::add_folder_4_backup(Json{{"objectKey", "F"}}, "/b", nullptr);
    backup_object("bk", "keep.bin", "/b", "BE", "A", 1);
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    ASSERT_EQ(ls::cache_backup_objects(), ReturnCode::success);

    // Shared by the threads without a lock, so they have to be atomic. Misses are counted rather
    // than asserted in the readers, and the main thread checks the count after joining.
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> threads;
    // Two threads refill at once, so refills overlap with each other as well as with the readers
    // and the writer.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                ls::cache_object_metadata();
                ls::cache_backup_objects();
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 10; ++round) {
            // Flips the other rows between active and trashed in one statement, so successive
            // refills build different maps. The row "keep" is left out, which is what entitles the
            // readers to expect it.
            DesktopDB::get_instance()->update_query(
                "UPDATE object_metadata SET status = CASE status WHEN 'A' THEN 'T' ELSE 'A' END "
                "WHERE object_key != 'keep'");
        }
    });
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop variable changes and goes away while the thread
        // runs; the other captured locals outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!stop) {
                // One reader holds cached_mutex across its three lookups, the other two take no
                // lock, so both ways of reading are tested against the same refills.
                if (t == 0) {
                    std::lock_guard lock(ls::state().cached_mutex);
                    if (!caches().metadata_path("/s/keep.txt")) ++misses;
                    if (!caches().metadata_backup_path("/b/keep.bin")) ++misses;
                    if (!caches().backup_folder("/b")) ++misses;
                } else {
                    auto r = caches().metadata_path("/s/keep.txt");
                    // The record's contents are compared too, so an entry that is present but
                    // wrong or half written also counts as a miss.
                    if (!r || *r != ls::PathRecord{42, "hk"}) ++misses;
                    if (caches().metadata_size_hash({42, "hk", 1}).size() != 1) ++misses;
                }
                ++lookups;
            }
        });
    }
    // The first three threads, two refilling and one writing, end by themselves; the readers run
    // until stop is set. Joining a reader before setting stop would wait forever.
    for (std::size_t i = 0; i < 3; ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(misses.load(), 0);
    // Without this, a run in which no reader did anything would pass with zero misses.
    EXPECT_GT(lookups.load(), 0);
    EXPECT_TRUE(caches().metadata_path("/s/keep.txt"));
}

// The caches brought up to date from the changed rows alone hold exactly
// what a whole rebuild builds, after each kind of change; changes the log
// cannot follow, or rows whose full path could be read two ways, make the
// refresh read the whole tree.
TEST_F(LocalStoreCache, RefreshFromChangedRowsEqualsAWholeRebuild) {
    using R = ls::TreeCacheRefresh;
    // The starting rows cover what the cases need: two folders, two files of one content, a single
    // file of another, and a trashed file whose later restoring must add it.
    object("d", "Docs", "/s", "FR", "A", 0, "", 1);
    object("e", "Empty", "/s", "FR", "A", 0, "", 1);
    object("a", "a.txt", "/s/Docs", "FE", "A", 5, "h5", 1);
    object("b", "b.txt", "/s/Docs", "FE", "A", 5, "h5", 1);
    object("c", "c.txt", "/s", "FE", "A", 7, "h7", 1);
    object("t", "t.txt", "/s", "FE", "T", 5, "h5", 1);
    object("n", "", "/s", "FE", "D", 1, "h1", 1);  // a removed row may be odd
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    auto db = this->db();
    // The inner lambda copies both the text and the handle, because the string passed in is
    // usually a temporary that is gone by the time the case runs.
    auto sql = [&](const std::string& text) { return [=] { db->update_query(text); }; };
    // The cases run in order on one table and each builds on the rows the earlier ones left, so
    // moving or removing one can change what a later one tests. The last field is how the refresh
    // is expected to get its result.
    struct Case {
        const char* name;
        std::function<void()> change;
        R refresh;
    } cases[] = {
        {"nothing", [] {}, R::unchanged},
        {"reads only", [&] { db->select_query("SELECT * FROM object_metadata"); }, R::unchanged},
        {"new file of a known content (listed after the others)",
         [&] { object("f", "f.txt", "/s", "FE", "A", 5, "h5", 1); }, R::narrowed},
        {"new folder and file",
         [&] {
             // Two rows change before one refresh, and the file lies in a folder that is new in
             // the same step.
             object("g", "G", "/s", "FR", "A", 0, "", 1);
             object("g1", "g1.txt", "/s/G", "FE", "A", 9, "h9", 0);
         },
         R::narrowed},
        {"content changed",
         sql("UPDATE object_metadata SET size_in_bytes=7, file_hash='h7' "
             "WHERE object_key='a'"),
         R::narrowed},
        {"renamed", sql("UPDATE object_metadata SET object_name='b2.txt' WHERE object_key='b'"),
         R::narrowed},
        {"moved", sql("UPDATE object_metadata SET path='/s/Empty' WHERE object_key='c'"),
         R::narrowed},
        {"folder moved with its files",
         [&] {
             // Files store their folder as text, so moving the folder row alone would leave them
             // behind; the second statement rewrites that text for each file directly inside. One
             // transaction keeps the two changes together.
             db->transaction([](database::DesktopDB& d) {
                 d.update_query("UPDATE object_metadata SET path='/s/Empty' WHERE object_key='d'");
                 d.update_query(
                     "UPDATE object_metadata SET path='/s/Empty/Docs' WHERE path='/s/Docs'");
             });
         },
         R::narrowed},
        {"trashed", sql("UPDATE object_metadata SET status='T' WHERE object_key='f'"), R::narrowed},
        {"restored", sql("UPDATE object_metadata SET status='A' WHERE object_key='t'"),
         R::narrowed},
        {"sync flag changed",
         sql("UPDATE object_metadata SET is_sync_enable=0 WHERE object_key='c'"), R::narrowed},
        {"second active row at a full path (the later row wins)",
         [&] { object("c2", "c.txt", "/s/Empty", "FE", "A", 3, "h3", 1); }, R::narrowed},
        {"the later row of that path removed (the earlier shows again)",
         sql("DELETE FROM object_metadata WHERE object_key='c2'"), R::narrowed},
        {"replaced under its key at a new place",
         [&] {
             // SQLite carries out the replacement as a delete and an insert, so the refresh has to
             // drop the old place, "/s/Empty/Docs/a.txt", and add the new one, "/s/a.txt", for the
             // same key.
             db->insert_query(
                 "INSERT OR REPLACE INTO object_metadata(object_key, object_name, path, "
                 "object_type, "
                 "status, size_in_bytes, file_hash, is_sync_enable) VALUES('a', 'a.txt', '/s', "
                 "'FE', 'A', 5, 'h5', 1)");
         },
         R::narrowed},
        {"a change rolled back",
         [&] {
             // The exception leaves the transaction, which undoes the update, and is swallowed
             // here so that the test goes on. The rows are unchanged, but the expected result is
             // narrowed, not unchanged, since the row was still noted as touched.
             try {
                 db->transaction([](database::DesktopDB& d) {
                     d.update_query("UPDATE object_metadata SET status='D' WHERE object_key='b'");
                     throw std::runtime_error("undo");
                 });
             } catch (const std::runtime_error&) {
             }
         },
         R::narrowed},
        {"row removed", sql("DELETE FROM object_metadata WHERE object_key='b'"), R::narrowed},
        {"written past the log", [&] { db->execute_script("DELETE FROM object_metadata WHERE 0"); },
         R::rebuilt},
        {"more rows than the log follows",
         [&] {
             // Inserts 5000 rows in one statement, more than the log keeps track of, so the
             // refresh falls back to reading the whole tree. The next case shows that this does
             // not last.
             db->insert_query(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                 "INSERT INTO object_metadata(object_key, object_name, path, object_type, status, "
                 "size_in_bytes, file_hash, is_sync_enable) SELECT 'm' || i, 'm' || i, '/s', "
                 "'FE', 'A', i % 7, 'h', 1 FROM n");
         },
         R::rebuilt},
        {"after a rebuild the changed rows suffice again",
         sql("UPDATE object_metadata SET path='/s/Docs' WHERE object_key='m7'"), R::narrowed},
        {"a name that holds a separator",
         [&] { object("s", "x/y.txt", "/s", "FE", "A", 1, "h1", 1); }, R::rebuilt},
        {"and while it is there",
         sql("UPDATE object_metadata SET size_in_bytes=2 WHERE "
             "object_key='g1'"),
         R::rebuilt},
    };
    // In the last two cases "x/y.txt" in "/s" reads like "y.txt" in "/s/x", since both give
    // "/s/x/y.txt". The refresh therefore rebuilds for as long as that row is active, even when
    // another row changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Each call also brings the caches up to date, so the next case is measured against its
        // own change alone.
        expect_refresh_equals_refill(c.refresh);
    }
}

// Groups of files of one content: a refresh edits a group's list in place
// (its files at the changed places go, and it reads the group again only
// from the first of its rows now at one of them), and the caches still
// equal a whole rebuild after each change, whether the changed file comes
// first, amid or last in its group's row order.
TEST_F(LocalStoreCache, RefreshOfGroupsOfIdenticalFilesEqualsAWholeRebuild) {
    using R = ls::TreeCacheRefresh;
    object("d", "Docs", "/s", "FR", "A", 0, "", 1);
    object("e", "Empty", "/s", "FR", "A", 0, "", 1);
    // Group A: ten files of one content in two folders, rows interleaved.
    for (int i = 0; i < 10; ++i) {
        // Even numbers go to "/s" and odd ones to "/s/Docs", so neighbours in row order lie in
        // different folders and a list sorted by folder would not pass.
        object("a" + std::to_string(i), "a" + std::to_string(i) + ".txt", i % 2 ? "/s/Docs" : "/s",
               "FE", "A", 4, "ha", 1);
    }
    // Group B: five empty files; one path held by two active rows.
    for (int i = 0; i < 5; ++i) {
        // The files share a name as well as a content, so only the folder tells them apart.
        object("b" + std::to_string(i), "__init__.py", "/s/p" + std::to_string(i), "FE", "A", 0,
               "hb", 1);
    }
    // Has the same full path as b2. The path cache can hold only one of the two, while the content
    // list names both.
    object("b2x", "__init__.py", "/s/p2", "FE", "A", 0, "hb", 1);
    // An unchanged place whose later row is in group A, amid the others.
    object("x", "x.txt", "/s", "FE", "A", 9, "hx", 1);
    // The path "/s/x.txt" thus shows the content of x2, the later row, while x remains listed
    // under its own content. A later case changes x and must leave the entry of x2 in its place.
    object("x2", "x.txt", "/s", "FE", "A", 4, "ha", 1);
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    auto db = this->db();
    auto sql = [&](const std::string& text) { return [=] { db->update_query(text); }; };
    // No expected kind of refresh is stored here, because each case must be handled from the
    // changed rows alone.
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"a new file joins the group at its end",
         [&] { object("n1", "n1.txt", "/s/Empty", "FE", "A", 4, "ha", 1); }},
        {"a file amid the group leaves it for a new content",
         sql("UPDATE object_metadata SET size_in_bytes=5, file_hash='hc' WHERE object_key='a4'")},
        {"and joins it again, amid its row order",
         sql("UPDATE object_metadata SET size_in_bytes=4, file_hash='ha' WHERE object_key='a4'")},
        {"the group's first file leaves it",
         sql("UPDATE object_metadata SET file_hash='hd' WHERE object_key='a0'")},
        {"a file moves from one group to the other",
         sql("UPDATE object_metadata SET size_in_bytes=0, file_hash='hb' WHERE object_key='a3'")},
        {"renamed within the group",
         sql("UPDATE object_metadata SET object_name='a5 renamed.txt' WHERE object_key='a5'")},
        {"moved to another folder within the group",
         sql("UPDATE object_metadata SET path='/s/Empty' WHERE object_key='a6'")},
        {"renamed onto the name of another file of the group",
         sql("UPDATE object_metadata SET object_name='a8.txt', path='/s' WHERE "
             "object_key='a7'")},
        {"deleted", sql("DELETE FROM object_metadata WHERE object_key='a2'")},
        {"trashed", sql("UPDATE object_metadata SET status='T' WHERE object_key='a9'")},
        {"restored, amid the group", sql("UPDATE object_metadata SET status='A' WHERE "
                                         "object_key='a9'")},
        {"a second row at a path of the group (both listed)",
         [&] { object("b1x", "__init__.py", "/s/p1", "FE", "A", 0, "hb", 1); }},
        {"the earlier of two rows of one path leaves the group",
         sql("UPDATE object_metadata SET status='D' WHERE object_key='b2'")},
        {"the later of two rows of one path deleted",
         sql("DELETE FROM object_metadata WHERE object_key='b1x'")},
        {"the other row of a path in the group changes content",
         sql("UPDATE object_metadata SET size_in_bytes=8, file_hash='hx' WHERE "
             "object_key='x'")},
        {"sync flag changed", sql("UPDATE object_metadata SET is_sync_enable=0 WHERE "
                                  "object_key='a1'")},
        {"and back", sql("UPDATE object_metadata SET is_sync_enable=1 WHERE object_key='a1'")},
        {"replaced under its key (a new row at the end)",
         [&] {
             // An earlier case renamed a5; this puts the old name back under the same key, but as
             // a new row, so the file moves from amid the group to its end.
             db->insert_query(
                 "INSERT OR REPLACE INTO object_metadata(object_key, object_name, path, "
                 "object_type, status, size_in_bytes, file_hash, is_sync_enable) "
                 "VALUES('a5', 'a5.txt', '/s/Docs', 'FE', 'A', 4, 'ha', 1)");
         }},
        {"a folder becomes a file of the group",
         sql("UPDATE object_metadata SET object_type='FE', size_in_bytes=4, file_hash='ha' "
             "WHERE object_key='e'")},
        {"several files join, leave and move in one transaction",
         [&] {
             db->transaction([&](database::DesktopDB& d) {
                 // Moves two files into the other group, so both lists are edited by the same
                 // refresh.
                 d.update_query(
                     "UPDATE object_metadata SET file_hash='hb', size_in_bytes=0 "
                     "WHERE object_key IN ('a8', 'n1')");
                 d.update_query(
                     "UPDATE object_metadata SET object_name='b0 moved.py' "
                     "WHERE object_key='b0'");
                 d.update_query("DELETE FROM object_metadata WHERE object_key='a1'");
                 // Takes over the full path of a1, which was deleted just above, under a new key.
                 // The refresh sees one place emptied and filled again and must list only the new
                 // row.
                 d.insert_query(
                     "INSERT INTO object_metadata(object_key, object_name, path, object_type, "
                     "status, size_in_bytes, file_hash, is_sync_enable) VALUES('n2', "
                     "'a1.txt', '/s/Docs', 'FE', 'A', 4, 'ha', 1)");
             });
         }},
        {"a change in the group rolled back",
         [&] {
             // The update would have taken a4 out of the group. After the rollback it belongs
             // there again, so a refresh that trusted the noted change instead of reading the row
             // would lose it.
             try {
                 db->transaction([](database::DesktopDB& d) {
                     d.update_query(
                         "UPDATE object_metadata SET file_hash='hz' WHERE "
                         "object_key='a4'");
                     throw std::runtime_error("undo");
                 });
             } catch (const std::runtime_error&) {
             }
         }},
        {"every file of a group goes", sql("DELETE FROM object_metadata WHERE file_hash='hb'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Compares with a rebuild after each case, so a list left in the wrong order is caught at
        // the case that caused it, which the trace names.
        expect_refresh_equals_refill(R::narrowed);
    }
    // The groups are still there, in row order, so the cases above did edit
    // lists of many files.
    EXPECT_GE(caches().metadata_size_hash({4, "ha", 1}).size(), 8u);
}
