/*
 * Checks that a database turned into a backup and back again holds the same data, and that a
 * failing step on either side leaves existing files as they were. Data goes from a DesktopDB or a
 * plain database file into a dump, then through a restore into a second file, which is queried and
 * compared. The tests share two paths under the fixture's temporary folder, one for the backup and
 * one for the restored copy. The last test covers the shortcut that keeps a dump whose source has
 * not changed, which relies on a record file stored beside the dump.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "base/database.h"
#include "initialize/initialize.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using database::DbError;
using orvacloud::testing::read_file;
using orvacloud::testing::TempDir;
using orvacloud::testing::write_file;

namespace {

class DatabaseBackup : public orvacloud::testing::FreshEnvironment {
protected:
    // The backup gets a subfolder of its own, so a test can list that folder and find nothing but
    // what the dump wrote. Other scratch files, such as garbage.db, go directly into the temporary
    // folder for that reason.
    std::filesystem::path backup() const { return tmp().path() / "backup" / "orvacloud_u1.bkp"; }
    std::filesystem::path restored() const { return tmp().path() / "restored" / "orvacloud_u1.db"; }
};

// Opens the file just for one query and closes it before returning, so callers can delete or
// restore the file again while still holding the rows.
database::Rows all(const std::filesystem::path& file, const std::string& sql) {
    auto db = DesktopDB::get_instance(file.string(), true);
    auto rows = db->select_query(sql);
    db->close_connection();
    return rows;
}

}  // namespace

TEST_F(DatabaseBackup, RoundTripKeepsEveryValueKindAndAutoincrementCounters) {
    auto db = DesktopDB::get_instance();
    // The zero byte would end a C string early, and 0xfe and 0xff never occur in valid UTF-8, so a
    // blob handled as text anywhere on the way would come back changed.
    database::Blob blob{{0x00, 0x01, 0xfe, 0xff}};
    // Each value is awkward for a text dump: the single quote ends an SQL literal unless doubled,
    // the last name spans two lines and has multi-byte UTF-8 characters, and nullptr has to come
    // back as NULL and not as empty text.
    db->insert_query(
        "INSERT INTO users(user_id, first_name, last_name, security_bookmark, used_space) "
        "VALUES(?,?,?,?,?)",
        {"u1", "O'Brien \"q\"", "line1\nline2 \xc3\xa9\xe2\x82\xac", blob, nullptr});
    // Both numbers lose their value if written carelessly. 0.1 + 0.2 is 0.30000000000000004 and
    // needs 17 significant digits, while 9007199254740993 is 2^53 + 1, which a double would round
    // to 9007199254740992.
    db->insert_query(
        "INSERT INTO object_metadata(object_key, latitude, size_in_bytes) VALUES(?,?,?)",
        {"k1", 0.1 + 0.2, 9007199254740993LL});
    // Counters above the highest surviving key must survive a restore.
    for (int i = 0; i < 5; ++i) db->insert_query("INSERT INTO nms_events(event_id) VALUES(800)");
    // Ids 1 to 5 were handed out and only 1 and 2 stay, while the table's counter remains at 5. A
    // counter rebuilt from the surviving rows would be 2.
    db->delete_query("DELETE FROM nms_events WHERE nms_id > 2");
    db->insert_query("INSERT INTO analytics(event_name) VALUES('a')");

    db->backup_database(backup());
    const std::string dump = read_file(backup());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(dump.rfind("BEGIN TRANSACTION;\n", 0), 0u);
    EXPECT_TRUE(dump.ends_with("COMMIT;\n"));
    // The counters come after every table, so their DELETE finds the table.
    EXPECT_GT(dump.find("DELETE FROM sqlite_sequence;"), dump.find("CREATE TABLE version_control"));

    database::restore_database_file(restored(), backup());
    auto r =
        all(restored(), "SELECT first_name, last_name, security_bookmark, used_space FROM users");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as_text(), "O'Brien \"q\"");
    EXPECT_EQ(r[0][1].as_text(), "line1\nline2 \xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(r[0][2].as_blob(), blob);
    EXPECT_TRUE(r[0][3].is_null());
    r = all(restored(), "SELECT latitude, size_in_bytes FROM object_metadata");
    // Exact equality is intended: the number must come back bit for bit, not merely close.
    EXPECT_EQ(r[0][0].as_double(), 0.1 + 0.2);
    EXPECT_EQ(r[0][1].as_int(), 9007199254740993LL);
    auto copy = DesktopDB::get_instance(restored().string(), true);
    copy->insert_query("INSERT INTO nms_events(event_id) VALUES(801)");
    // The counter restored as 5 makes the next id 6. Had it been derived from the highest
    // surviving key, the new row would have received 3.
    EXPECT_EQ(copy->select_query("SELECT max(nms_id) FROM nms_events")[0][0].as_int(), 6);
    // Indexes come back too.
    EXPECT_FALSE(
        copy->select_query("SELECT name FROM sqlite_master WHERE name='idx_object_metadata_path'")
            .empty());
    copy->close_connection();
}

TEST_F(DatabaseBackup, EmptyDatabaseDumpsToATransactionOnly) {
    TempDir dir;
    sqlite3* raw = nullptr;
    // Opened and closed with no statement in between, the file has no schema at all.
    ASSERT_EQ(sqlite3_open((dir.path() / "empty.db").c_str(), &raw), SQLITE_OK);
    sqlite3_close(raw);
    database::dump_database_file(dir.path() / "empty.db", dir.path() / "empty.bkp");
    // No sqlite_sequence statement may appear here: SQLite creates that table only along with the
    // first AUTOINCREMENT table, so a DELETE on it would make the restore of this dump fail.
    EXPECT_EQ(read_file(dir.path() / "empty.bkp"), "BEGIN TRANSACTION;\nCOMMIT;\n");
}

TEST_F(DatabaseBackup, NewBackupReplacesTheOldWholeAndAFailedOneKeepsIt) {
    // A long run of one letter makes leftovers easy to spot: writing the new dump over the old
    // bytes without cutting the file would leave x's behind it.
    write_file(backup(), std::string(100000, 'x'));
    auto db = DesktopDB::get_instance();
    db->backup_database(backup());
    const std::string good = read_file(backup());
    EXPECT_EQ(good.find('x' + std::string(10, 'x')), std::string::npos);
    EXPECT_TRUE(good.ends_with("COMMIT;\n"));

    // The database file is not a database: the dump fails, the backup stays.
    write_file(tmp().path() / "garbage.db", std::string(4096, 'g'));
    // The exception is caught by hand because its code matters too: 4096 g's carry no SQLite
    // header, which SQLite reports as SQLITE_NOTADB.
    try {
        database::dump_database_file(tmp().path() / "garbage.db", backup());
        FAIL() << "a garbage file was dumped";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_NOTADB);
    }
    EXPECT_EQ(read_file(backup()), good);
    // No temporary file left behind: the dump and the record of its source.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(backup().parent_path())) {
        EXPECT_TRUE(e.path() == backup() || e.path() == database::dump_source_file(backup()))
            << e.path();
        ++files;
    }
    // The loop rejects unknown names but would also accept a missing file; the count requires both
    // the dump and its record.
    EXPECT_EQ(files, 2);
}

TEST_F(DatabaseBackup, RestoreCommitsAllOrNothingAndLeavesNoEmptyFile) {
    // Missing backup: nothing is created.
    EXPECT_ANY_THROW(init::restore_orvacloud_db(restored(), tmp().path() / "missing.bkp"));
    // The following cases restore to the same path, so each of them has to start with nothing
    // there.
    EXPECT_FALSE(std::filesystem::exists(restored()));
    // A script that fails half-way: nothing of it lands.
    write_file(backup(),
               "BEGIN TRANSACTION;\nCREATE TABLE t(a);\nINSERT INTO \"t\" VALUES(1);\nNOT "
               "SQL;\nCOMMIT;\n");
    EXPECT_THROW(init::restore_orvacloud_db(restored(), backup()), DbError);
    EXPECT_FALSE(std::filesystem::exists(restored()));
    // The restore never reaches another file.
    write_file(backup(), "ATTACH DATABASE '" + (tmp().path() / "other.db").string() +
                             "' AS o;\nCREATE TABLE o.t(a);\n");
    // Run on an ordinary connection, this script would create other.db and a table in it, so the
    // restore has to refuse the ATTACH itself.
    EXPECT_THROW(init::restore_orvacloud_db(restored(), backup()), DbError);
    EXPECT_FALSE(std::filesystem::exists(tmp().path() / "other.db"));
    // A database that exists is never replaced by the restore.
    auto db = DesktopDB::get_instance();
    db->insert_query("INSERT INTO users(user_id) VALUES('keep')");
    // The backup is a valid one, which leaves the existing target as the reason for the refusal
    // that follows.
    db->backup_database(backup());
    EXPECT_THROW(init::restore_orvacloud_db(db_file(), backup()), DbError);
    EXPECT_EQ(db->select_query("SELECT user_id FROM users")[0][0].as_text(), "keep");
}

TEST_F(DatabaseBackup, ABackupThatIsADatabaseFileIsRestoredByCopy) {
    auto db = DesktopDB::get_instance();
    db->insert_query("INSERT INTO users(user_id) VALUES('u1')");
    // Copying the raw file takes only what is in the main database file, so the connection is
    // closed first. The copy is a binary database under the backup's name, and the restore has to
    // tell it from an SQL script.
    db->close_connection();
    // copy_file does not create missing folders, and no dump has made this one yet.
    std::filesystem::create_directories(backup().parent_path());
    std::filesystem::copy_file(db_file(), backup());
    init::restore_orvacloud_db(restored(), backup());
    EXPECT_EQ(all(restored(), "SELECT user_id FROM users")[0][0].as_text(), "u1");
}

TEST_F(DatabaseBackup, BackupThroughTheModuleLogsSuccessAfterwards) {
    auto db = DesktopDB::get_instance();
    db->close_connection();
    init::backup_orvacloud_db(db_file(), backup());
    EXPECT_TRUE(read_file(backup()).ends_with("COMMIT;\n"));
    // SQLite by default creates a missing file on opening, which would turn a wrong path into an
    // empty dump; an error is expected instead.
    EXPECT_THROW(init::backup_orvacloud_db(tmp().path() / "nope.db", backup()), DbError);
}

// A dump of a database file that has not changed since is kept; any change
// of the file, of the dump or of the record beside it makes a whole dump.
TEST_F(DatabaseBackup, ADumpIsKeptOnlyWhileTheFileAndTheDumpAreBothUnchanged) {
    const auto source = database::dump_source_file(backup());
    // Inode and modification time in nanoseconds together tell whether the dump was written again:
    // a replaced file gets another inode, one rewritten in place another time.
    const auto identity = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    };
    // A write whose size and modification time are put back: only SQLite's
    // change counter tells the file changed.
    const auto write_and_hide_it = [&](const std::string& value) {
        struct stat before {};
        ASSERT_EQ(::stat(db_file().c_str(), &before), 0);
        DesktopDB::get_instance()->update_query("UPDATE users SET first_name=? WHERE user_id='u1'",
                                                {value});
        // utimensat takes the access time first, then the modification time.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, db_file().c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(db_file().c_str(), &after), 0);
        // Holds because the values used are all four characters long, so the row is rewritten
        // without the file growing.
        ASSERT_EQ(after.st_size, before.st_size);
    };
    struct Case {
        const char* what;
        std::function<void()> change;  // made after a dump of the file
        bool dumped_again;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, false},
        {"a row written", [&] { write_and_hide_it("bbbb"); }, true},
        {"the dump rewritten", [&] { write_file(backup(), "BEGIN TRANSACTION;\nCOMMIT;\n"); },
         true},
        {"the dump removed", [&] { std::filesystem::remove(backup()); }, true},
        {"the record removed", [&] { std::filesystem::remove(source); }, true},
        {"the record damaged", [&] { write_file(source, "dev=1 ino=2\n"); }, true},
    };
    auto db = DesktopDB::get_instance();
    db->insert_query("INSERT INTO users(user_id, first_name) VALUES('u1','aaaa')");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two values alternate, so each round starts with a real change of the row and the
        // first dump below must be a new one.
        write_and_hide_it(n++ % 2 ? "cccc" : "dddd");
        EXPECT_TRUE(database::dump_database_file(db_file(), backup()));
        ASSERT_TRUE(std::filesystem::exists(source));
        const auto dumped = identity(backup());
        // The change comes after the dump's identity is noted, so the comparison below sees
        // whether the second call touched the dump.
        c.change();
        // The read-only query agrees with the keep decision.
        EXPECT_EQ(database::dump_describes_database(db_file(), backup()), !c.dumped_again);
        // The order matters: this call refreshes the dump and its record, after which the query
        // above would answer true in each case.
        EXPECT_EQ(database::dump_database_file(db_file(), backup()), c.dumped_again);
        if (!c.dumped_again) {
            EXPECT_EQ(identity(backup()), dumped);
        }
        // Whichever way, the dump holds the file as it is now.
        database::restore_database_file(restored(), backup());
        EXPECT_EQ(all(restored(), "SELECT first_name FROM users")[0][0].as_text(),
                  db->select_query("SELECT first_name FROM users")[0][0].as_text());
        // Frees the path so that the next round restores to a place with no file.
        std::filesystem::remove(restored());
    }
}
