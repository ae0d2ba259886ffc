#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/database.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using database::DbError;
using database::Params;

class DatabaseTest : public orvacloud::testing::FreshEnvironment {
protected:
    // 20,000 rows with long paths: several MiB of pages to read.
    static void store_large_tree(DesktopDB& db) {
        db.insert_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO object_metadata(object_key, object_name, path, status) "
            "SELECT 'key-' || i, 'photo ' || i || '.jpg', printf('/home/u/%0200d', i / 100), 'A' "
            "FROM n");
    }
};

TEST_F(DatabaseTest, FreshFileHasCurrentTablesAndReturnsRowsInSelectOrder) {
    auto db = DesktopDB::get_instance();
    EXPECT_EQ(db, DesktopDB::get_instance());
    db->insert_query("INSERT INTO object_download(object_name, object_key) VALUES(?, ?)",
                     {"a.txt", "k1"});
    auto rows = db->select_query(
        "SELECT object_key, is_downloaded, is_uploaded, download_priority, object_name FROM "
        "object_download");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_text(), "k1");
    // Queue flags default to 0, never null.
    EXPECT_EQ(rows[0][1].as_int(), 0);
    EXPECT_FALSE(rows[0][2].is_null());
    EXPECT_EQ(rows[0][3].as_int(), 0);
    EXPECT_EQ(rows[0][4].as_text(), "a.txt");
}

TEST_F(DatabaseTest, ErrorsCarrySqliteResultCodes) {
    auto db = DesktopDB::get_instance();
    db->insert_query("INSERT INTO object_download(object_key) VALUES(?)", {"k"});
    try {
        db->insert_query("INSERT INTO object_download(object_key) VALUES(?)", {"k"});
        FAIL() << "duplicate key accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    EXPECT_THROW(db->select_query("SELECT nope FROM object_download"), DbError);
    EXPECT_THROW(db->select_query("SELECT ? ", {}), DbError);
}

TEST_F(DatabaseTest, InsertManyIsAllOrNothing) {
    auto db = DesktopDB::get_instance();
    std::vector<Params> rows{{"k1"}, {"k2"}, {"k1"}};
    EXPECT_THROW(db->insertmany_query("INSERT INTO object_download(object_key) VALUES(?)", rows),
                 DbError);
    EXPECT_TRUE(db->select_query("SELECT * FROM object_download").empty());
    rows.pop_back();
    db->insertmany_query("INSERT INTO object_download(object_key) VALUES(?)", rows);
    EXPECT_EQ(db->select_query("SELECT count(*) FROM object_download")[0][0].as_int(), 2);
}

TEST_F(DatabaseTest, CloseThenGetInstanceIsUsableAndDataDurable) {
    auto db = DesktopDB::get_instance();
    db->insert_query("INSERT INTO users(user_id, first_name) VALUES(?, ?)", {"u1", "Ann"});
    db->close_connection();
    EXPECT_FALSE(db->is_open());
    auto again = DesktopDB::get_instance();
    auto rows = again->select_query("SELECT first_name FROM users WHERE user_id=?", {"u1"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_text(), "Ann");
}

// A worker that asks for the database after the store was let go (the
// folder and user forgotten) gets an error, never a fresh file in the
// process's working folder.
TEST_F(DatabaseTest, NoFolderSetOpensNothing) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp().path());
    DesktopDB::reset();
    EXPECT_THROW(DesktopDB::get_instance(), DbError);
    EXPECT_FALSE(std::filesystem::exists(tmp().path() / "orvacloud_.db"));
    std::filesystem::current_path(cwd);
}

// The shared instance is the current user's file in the current folder, or
// the file set in their place, and follows each change of the three.
TEST_F(DatabaseTest, TheInstanceFollowsTheUserTheFolderAndTheFileSet) {
    const auto folder = tmp().path() / "data";
    std::filesystem::create_directories(folder / "other");
    DesktopDB::reset();
    DesktopDB::set_data_folder(folder);
    DesktopDB::set_user_id("u1");
    const auto first = DesktopDB::get_instance();
    EXPECT_EQ(first->file_path(), folder / "orvacloud_u1.db");
    EXPECT_EQ(DesktopDB::get_instance(), first);

    DesktopDB::set_user_id("u2");
    EXPECT_EQ(DesktopDB::get_instance()->file_path(), folder / "orvacloud_u2.db");
    DesktopDB::set_data_folder(folder / "other");
    EXPECT_EQ(DesktopDB::get_instance()->file_path(), folder / "other" / "orvacloud_u2.db");
    DesktopDB::set_current_file(folder / "set.db");
    const auto set = DesktopDB::get_instance();
    EXPECT_EQ(set->file_path(), folder / "set.db");
    EXPECT_EQ(DesktopDB::get_instance(), set);

    DesktopDB::reset();
    EXPECT_THROW(DesktopDB::get_instance(), DbError);
}

// What a caller that keeps rows in memory relies on: the stamp of a table
// moves with every change that can touch its rows, and only then.
TEST_F(DatabaseTest, ChangeStampMovesWithEveryChangeOfItsTables) {
    auto db = DesktopDB::get_instance();
    const auto file = DesktopDB::current_file();
    db->insert_query("INSERT INTO users(user_id) VALUES('u1')");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool moves;
    } cases[] = {
        {"row written", [&] { db->insert_query("INSERT INTO users(user_id) VALUES('u2')"); }, true},
        {"rows written in one go",
         [&] {
             db->insertmany_query("UPDATE users SET first_name=? WHERE user_id=?", {{"A", "u1"}});
         },
         true},
        {"whole table deleted", [&] { db->delete_query("DELETE FROM users"); }, true},
        {"script", [&] { db->execute_script("INSERT INTO users(user_id) VALUES('u3')"); }, true},
        {"another connection",
         [&] {
             auto other = DesktopDB::get_instance(file.string(), true);
             other->insert_query("INSERT INTO users(user_id) VALUES('u4')");
             other->close_connection();
         },
         true},
        {"reopened", [&] { db->close_connection(); }, true},
        {"read", [&] { db->select_query("SELECT * FROM users"); }, false},
        {"update of no row", [&] { db->update_query("UPDATE users SET first_name='x' WHERE 0"); },
         false},
        {"other table", [&] { db->insert_query("INSERT INTO nms_events(event_id) VALUES(1)"); },
         false},
        {"transaction writing another table",
         [&] {
             db->transaction([](DesktopDB& d) {
                 d.insert_query("INSERT INTO nms_events(event_id) VALUES(2)");
             });
         },
         false},
        {"transaction writing the table",
         [&] {
             db->transaction(
                 [](DesktopDB& d) { d.insert_query("INSERT INTO users(user_id) VALUES('u5')"); });
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = db->change_stamp({TableEnum::users});
        c.change();
        EXPECT_EQ(db->change_stamp({TableEnum::users}) != before, c.moves);
    }
}

// The change log holds every row written through the object, as it was and
// as it became, also the row a REPLACE pushes out; it cannot tell (no value)
// once something changed that it did not see row by row.
TEST_F(DatabaseTest, ChangeLogHoldsEachRowBeforeAndAfterOrCannotTell) {
    auto db = DesktopDB::get_instance();
    const auto file = DesktopDB::current_file();
    using Change = DesktopDB::RowChange;
    auto row = [](const char* name, const char* key) { return database::Row{name, key}; };
    db->insert_query("INSERT INTO object_metadata(object_key, object_name) VALUES('a', 'one')");
    db->start_change_log("t", TableEnum::object_metadata, {"object_name", "object_key"}, 5);
    EXPECT_EQ(db->restart_change_log("t"), std::vector<Change>{});
    EXPECT_FALSE(db->restart_change_log("other")) << "a log never started";

    db->insert_query("INSERT INTO object_metadata(object_key, object_name) VALUES('b', 'two')");
    db->update_query("UPDATE object_metadata SET object_name='uno' WHERE object_key='a'");
    db->insert_query("INSERT INTO users(user_id) VALUES('u')");  // another table
    db->insert_query(
        "INSERT OR REPLACE INTO object_metadata(object_key, object_name) VALUES('b', 'dos')");
    db->delete_query("DELETE FROM object_metadata WHERE object_key='a'");
    auto log = db->restart_change_log("t");
    ASSERT_TRUE(log);
    const std::vector<Change> expected = {
        {std::nullopt, row("two", "b")}, {row("one", "a"), row("uno", "a")},
        {row("two", "b"), std::nullopt},  // pushed out by the REPLACE
        {std::nullopt, row("dos", "b")}, {row("uno", "a"), std::nullopt},
    };
    ASSERT_EQ(log->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*log)[i].before, expected[i].before) << i;
        EXPECT_EQ((*log)[i].after, expected[i].after) << i;
    }

    struct Case {
        const char* name;
        std::function<void()> change;
    } blind[] = {
        {"more rows than the log holds",
         [&] {
             db->insert_query(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
                 "INSERT INTO object_metadata(object_key) SELECT 'n' || i FROM n");
         }},
        {"script", [&] { db->execute_script("DELETE FROM object_metadata WHERE 0"); }},
        {"another connection",
         [&] {
             auto other = DesktopDB::get_instance(file.string(), true);
             other->insert_query("INSERT INTO users(user_id) VALUES('u2')");
             other->close_connection();
         }},
        {"reopened", [&] { db->close_connection(); }},
    };
    for (const auto& c : blind) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_FALSE(db->restart_change_log("t"));
        EXPECT_EQ(db->restart_change_log("t"), std::vector<Change>{}) << "a new log starts";
    }
}

// Statements are kept prepared between calls; they stay right when the
// schema changes under them and when the file is replaced.
TEST_F(DatabaseTest, KeptStatementsFollowSchemaChangesAndReopening) {
    auto db = DesktopDB::get_instance();
    const std::string read = "SELECT * FROM analytics ORDER BY event_id";
    db->insert_query("INSERT INTO analytics(event_name) VALUES(?)", {std::string("first")});
    EXPECT_EQ(db->select_query(read)[0].size(), 4u);
    db->execute_script("ALTER TABLE analytics ADD COLUMN extra TEXT DEFAULT 'x'");
    auto rows = db->select_query(read);
    ASSERT_EQ(rows[0].size(), 5u);
    EXPECT_EQ(rows[0][4].as_text(), "x");
    db->with_connection_closed([] {});
    EXPECT_EQ(db->select_query(read).size(), 1u);
    // A text bound without a copy is read back whole after its buffer is gone.
    {
        std::string name(300, 'n');
        db->insert_query("INSERT INTO analytics(event_name) VALUES(?)", {name});
    }
    EXPECT_EQ(db->select_query(read)[1][1].as_text(), std::string(300, 'n'));
}

// has_table answers from the connection's schema: a table made or dropped
// through the object shows at once, one another connection made shows once
// a statement of this one has run.
TEST_F(DatabaseTest, HasTableFollowsTheSchema) {
    auto db = DesktopDB::get_instance();
    EXPECT_TRUE(db->has_table("object_metadata"));
    EXPECT_FALSE(db->has_table("extra"));
    db->execute_script("CREATE TABLE extra (k TEXT)");
    EXPECT_TRUE(db->has_table("extra"));
    db->execute_script("DROP TABLE extra");
    EXPECT_FALSE(db->has_table("extra"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->file_path().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE extra (k TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    db->select_query("SELECT count(*) FROM object_metadata");
    EXPECT_TRUE(db->has_table("extra"));
    db->with_connection_closed([] {});
    EXPECT_TRUE(db->has_table("extra"));
}

TEST_F(DatabaseTest, ConcurrentWritersFromManyThreads) {
    auto db = DesktopDB::get_instance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                DesktopDB::get_instance()->insert_query(
                    "INSERT INTO nms_events(event_id, is_dir, src_path) VALUES(?,?,?)",
                    {800, 0, "/p/" + std::to_string(t) + "/" + std::to_string(i)});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(db->select_query("SELECT count(*) FROM nms_events")[0][0].as_int(), 400);
}

TEST_F(DatabaseTest, TransactionRollsBackOnError) {
    auto db = DesktopDB::get_instance();
    EXPECT_THROW(db->transaction([](DesktopDB& d) {
        d.insert_query("INSERT INTO nms_events(event_id) VALUES(800)");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_TRUE(db->select_query("SELECT * FROM nms_events").empty());
}

// A call that goes through a large table may use the whole page cache, but
// the connection gives the pages back when the call ends: an idle client
// does not keep the tree it last read in memory.
TEST_F(DatabaseTest, PagesReadByACallAreGivenBackWhenItEnds) {
    auto db = DesktopDB::get_instance();
    store_large_tree(*db);
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
    const std::string scan = "SELECT count(*), sum(length(path)) FROM object_metadata";
    db->transaction([&](DesktopDB& self) {
        EXPECT_EQ(self.select_query(scan)[0][0].as_int(), 20000);
        // Inside the transaction the pages stay for its next statements.
        EXPECT_GT(self.page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
    });
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
    const auto rows = db->select_query(scan);
    EXPECT_EQ(rows[0][1].as_int(), 20000 * 208);
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
    // Small calls keep their few pages between calls.
    db->select_query("SELECT object_name FROM object_metadata WHERE object_key=?", {"key-7"});
    EXPECT_GT(db->page_cache_bytes(), 0);

    // While a hold lives, the pages stay from call to call, beyond SQLite's
    // default cache of 2,000 KiB; the last hold to go gives them back, and
    // the calls after it give theirs back again.
    {
        const DesktopDB::PageHold outer(db);
        {
            const DesktopDB::PageHold inner(db);
            EXPECT_EQ(db->select_query(scan)[0][0].as_int(), 20000);
        }
        EXPECT_GT(db->page_cache_bytes(), 2000 * 1024);
        db->select_query("SELECT object_name FROM object_metadata WHERE object_key=?", {"key-9"});
        EXPECT_GT(db->page_cache_bytes(), 2000 * 1024);
    }
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
    EXPECT_EQ(db->select_query(scan)[0][0].as_int(), 20000);
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);
}

namespace {

// A sanitizer's allocator keeps its own heap: a trim moves nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMeasurable = false;
#elif defined(__has_feature)
constexpr bool kResidentMeasurable =
    !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kResidentMeasurable = true;
#endif

// VmRSS of /proc/self/status, in bytes.
std::int64_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return 1024 * std::stoll(line.substr(6));
    }
    return -1;
}

// Puts the default quiet time back, whatever a test left.
struct QuietTime {
    explicit QuietTime(std::chrono::milliseconds quiet) { DesktopDB::set_heap_quiet_time(quiet); }
    ~QuietTime() { DesktopDB::set_heap_quiet_time(std::nullopt); }
};

}  // namespace

// Handing the heap back walks all of it: calls that go on keep the heap a
// large release left free, and it goes back once the store has been quiet,
// or at once when a sync pass ends.
TEST_F(DatabaseTest, TheHeapGoesBackOnceTheStoreIsQuietNotAfterEachCall) {
    auto db = DesktopDB::get_instance();
    store_large_tree(*db);
    // Each read keeps its pages while held, then gives back several MiB.
    const auto large_release = [&] {
        const DesktopDB::PageHold hold(db);
        EXPECT_EQ(db->select_query("SELECT count(*), sum(length(path)) FROM object_metadata")[0][0]
                      .as_int(),
                  20000);
        EXPECT_GT(db->page_cache_bytes(), 2 * 1024 * 1024);
    };

    QuietTime quiet(std::chrono::hours(1));
    DesktopDB::give_back_heap();  // what earlier calls left
    const std::uint64_t first = DesktopDB::heap_trims();
    for (int i = 0; i < 5; ++i) large_release();
    EXPECT_EQ(DesktopDB::heap_trims(), first) << "a trim after a call while the store is busy";
    DesktopDB::give_back_heap();
    EXPECT_EQ(DesktopDB::heap_trims(), first + 1);
    DesktopDB::give_back_heap();  // nothing freed since
    EXPECT_EQ(DesktopDB::heap_trims(), first + 1);
    EXPECT_LE(db->page_cache_bytes(), DesktopDB::kIdlePageCacheBytes);

    // 64 MiB of free heap in the middle (a block above it stays), then a
    // large release: once the store is quiet, the free heap is resident no
    // more.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 16 * 1024; ++i) {
        blocks.emplace_back(new char[4000]);
        std::memset(blocks.back().get(), 1, 4000);
    }
    auto above = std::make_unique<char[]>(4000);
    std::memset(above.get(), 1, 4000);
    blocks.clear();
    large_release();
    const std::int64_t resident = resident_bytes();
    DesktopDB::set_heap_quiet_time(std::chrono::milliseconds(50));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (DesktopDB::heap_trims() == first + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(DesktopDB::heap_trims(), first + 2) << "the heap never went back";
    if (kResidentMeasurable) {
        EXPECT_LT(resident_bytes(), resident - 32 * 1024 * 1024);
    }
    EXPECT_EQ(above[0], 1);
}

TEST(DatabaseSchema, EveryVersionCreatesItsTables) {
    struct Case {
        double version;
        const char* table;
        bool present;
    };
    const Case cases[] = {
        {1.0, "analytics", false},          {1.1, "analytics", true},
        {1.1, "nms_ignored_events", false}, {1.2, "nms_ignored_events", true},
        {1.5, "backup_details", false},     {1.6, "backup_details", true},
        {1.8, "backup_events", true},
    };
    for (const auto& c : cases) {
        orvacloud::testing::TempDir dir;
        auto db = DesktopDB::get_instance((dir.path() / "v.db").string(), true, c.version);
        auto rows = db->select_query("SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                                     {c.table});
        EXPECT_EQ(!rows.empty(), c.present) << c.version << " " << c.table;
        db->close_connection();
    }
}

// A file of an earlier version gets the indexes a new file has, and loses
// those no query needs any more, when it is opened.
TEST(DatabaseSchema, AnOlderFileGetsTheIndexesOfANewOne) {
    auto indexes = [](DesktopDB& db) {
        std::set<std::string> names;
        for (const auto& r : db.select_query(
                 "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"))
            names.insert(r[0].as_text());
        return names;
    };
    orvacloud::testing::TempDir dir;
    const auto fresh = DesktopDB::get_instance((dir.path() / "new.db").string(), true,
                                               database::kCurrentDbVersion);
    const auto expected = indexes(*fresh);
    fresh->close_connection();
    ASSERT_TRUE(expected.count("idx_object_download_queue"));

    const auto old_file = dir.path() / "old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(old_file.c_str(), &raw), SQLITE_OK);
        for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
            ASSERT_EQ(sqlite3_exec(raw, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
        const char* earlier =
            "DROP INDEX idx_object_download_queue;"
            "CREATE INDEX idx_object_download_content ON object_download(size_in_bytes, "
            "file_hash);"
            "CREATE INDEX idx_object_download_pending ON object_download(is_downloaded, "
            "download_priority);";
        ASSERT_EQ(sqlite3_exec(raw, earlier, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    const auto old = DesktopDB::get_instance(old_file.string(), true);
    EXPECT_EQ(indexes(*old), expected);
    old->close_connection();
}
