#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>

#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "initialize/internal.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

class SelfDiagnosis : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        load_started_config();
        DesktopDB::reset();
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
    }
    std::filesystem::path db() const { return app_files() / "orvacloud_u1.db"; }
    std::filesystem::path bkp() const { return backup_files() / "orvacloud_u1.bkp"; }

    // A sound database with `phase_rows` application-state rows and a user.
    void make_db(int phase_rows) {
        auto d = DesktopDB::get_instance();
        d->insert_query("INSERT INTO users(user_id, first_name) VALUES('u1', 'Ann')");
        for (int i = 0; i < phase_rows; ++i) {
            d->insert_query("INSERT INTO app_phase(id, user_id, state) VALUES(?, 'u1', 2)", {i});
        }
    }
    std::string first_name() {
        auto rows = DesktopDB::get_instance()->select_query("SELECT first_name FROM users");
        return rows.empty() ? std::string() : rows[0][0].as_text();
    }
};

}  // namespace

TEST_F(SelfDiagnosis, HealthCheckJudgesByResultCodes) {
    make_db(1);
    DesktopDB::get_instance()->close_connection();
    EXPECT_EQ(init::self_diagnose_database(db()), ReturnCode::success);
    DesktopDB::get_instance()->insert_query("INSERT INTO app_phase(id) VALUES(5)");
    EXPECT_EQ(init::self_diagnose_database(db()), ReturnCode::failure);
    DesktopDB::get_instance()->delete_query("DELETE FROM app_phase");
    EXPECT_EQ(init::self_diagnose_database(db()), ReturnCode::success);

    write_file(app_files() / "garbage.db", std::string(8192, 'z'));
    EXPECT_EQ(init::self_diagnose_database(app_files() / "garbage.db"), ReturnCode::failure);
    // A sound file whose pages were overwritten in the middle: corrupt.
    {
        auto other = DesktopDB::get_instance((app_files() / "torn.db").string(), true, 1.8);
        std::vector<database::Params> rows;
        for (int i = 0; i < 200; ++i) rows.push_back({i, std::string(200, 'x')});
        other->insertmany_query("INSERT INTO app_phase(id, user_id) VALUES(?, ?)", rows);
        other->close_connection();
    }
    {
        std::string bytes = read_file(app_files() / "torn.db");
        for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        write_file(app_files() / "torn.db", bytes);
    }
    EXPECT_EQ(init::self_diagnose_database(app_files() / "torn.db"), ReturnCode::failure);
    // An empty file is no database.
    sqlite3* raw = nullptr;
    sqlite3_open((app_files() / "empty.db").c_str(), &raw);
    sqlite3_close(raw);
    EXPECT_EQ(init::self_diagnose_database(app_files() / "empty.db"), ReturnCode::failure);
    // A database without the state table: undecided, not damage.
    DesktopDB::get_instance((app_files() / "bare.db").string(), true)
        ->execute_script("CREATE TABLE t(x)");
    EXPECT_EQ(init::self_diagnose_database(app_files() / "bare.db"), ReturnCode::exception);
}

TEST_F(SelfDiagnosis, SoundDatabaseIsBackedUpAndTheTimerArmed) {
    make_db(1);
    init::schedule_self_diagnose(db(), bkp());
    const std::string dump = read_file(bkp());
    EXPECT_NE(dump.find("INSERT INTO \"users\" VALUES('u1','Ann'"), std::string::npos);
    EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
    // A second call replaces the timer: one chain.
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(init::scheduler_ids().pending_count(), 1u);
}

TEST_F(SelfDiagnosis, BackupThatCannotBeWrittenKeepsTheLastOneAndTheTimerArmed) {
    make_db(1);
    DesktopDB::get_instance()->update_query("UPDATE users SET first_name='Changed'");
    // The dump cannot be renamed over a folder of the backup's name.
    const auto blocked = backup_files() / "blocked.bkp";
    std::filesystem::create_directories(blocked / "inside");
    init::scheduler_ids().reset();

    EXPECT_NO_THROW(init::schedule_self_diagnose(db(), blocked));
    EXPECT_EQ(count("The backup of database"), 1);
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
    EXPECT_EQ(first_name(), "Changed");
}

// The timer's run reads every page and dumps the store while the session
// goes on writing to it.  It reads a copy taken in one short read: a write
// made while the dump is under way goes through at once (a large store
// takes half a minute and more to dump, longer than a write waits), and the
// dump is of the state copied, its record naming that state, so the next
// start reads every page again.  Where no copy can be made, the store is
// read in place, as before.
TEST_F(SelfDiagnosis, TheTimersRunHoldsNoWriteOfTheStoreBack) {
    for (const bool copy_possible : {true, false}) {
        SCOPED_TRACE(copy_possible ? "a copy is taken" : "no copy can be taken");
        DesktopDB::reset();
        std::filesystem::remove_all(app_files());
        std::filesystem::remove_all(backup_files());
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
        make_db(1);
        DesktopDB::get_instance()->transaction([](DesktopDB& d) {
            for (int i = 0; i < 3000; ++i) {
                d.insert_query(
                    "INSERT INTO analytics(event_name, created_date, event_data) VALUES(?,?,?)",
                    {std::string("event"), 1.0 * i, std::string(100, 'a' + i % 26)});
            }
        });
        const auto copy = app_files() / "orvacloud_u1.db.check";
        if (!copy_possible) std::filesystem::create_directories(copy / "in the way");
        init::schedule_self_diagnose(db(), bkp());
        DesktopDB::get_instance()->update_query("UPDATE users SET first_name='Bea'");

        int write = -1;
        database::set_dump_block_hook([&] {
            if (write != -1) return;
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open_v2(db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            sqlite3_busy_timeout(other, 0);
            write =
                sqlite3_exec(other, "UPDATE users SET first_name='Cid'", nullptr, nullptr, nullptr);
            sqlite3_close_v2(other);
        });
        init::detail::run_self_diagnose(db(), bkp(), init::detail::SelfCheckRun::timer);
        database::set_dump_block_hook({});

        const std::string dump = read_file(bkp());
        EXPECT_NE(dump.find("VALUES('u1','Bea'"), std::string::npos);
        EXPECT_EQ(dump.find("VALUES('u1','Cid'"), std::string::npos);
        if (copy_possible) {
            EXPECT_EQ(write, SQLITE_OK);
            EXPECT_EQ(first_name(), "Cid");
            EXPECT_FALSE(std::filesystem::exists(copy));
            EXPECT_FALSE(database::dump_describes_database(db(), bkp()));
            // The next run dumps the store as it is now.
            init::detail::run_self_diagnose(db(), bkp(), init::detail::SelfCheckRun::timer);
            EXPECT_NE(read_file(bkp()).find("VALUES('u1','Cid'"), std::string::npos);
            EXPECT_TRUE(database::dump_describes_database(db(), bkp()));
        } else {
            EXPECT_NE(write, SQLITE_OK);
            EXPECT_EQ(first_name(), "Bea");
            EXPECT_EQ(count("could be taken for its check"), 1);
            EXPECT_TRUE(database::dump_describes_database(db(), bkp()));
        }
        EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
    }
}

TEST_F(SelfDiagnosis, DamagedDatabaseIsRebuiltFromItsBackupAndKeptAside) {
    make_db(1);
    init::schedule_self_diagnose(db(), bkp());
    DesktopDB::get_instance()->update_query("UPDATE users SET first_name='Changed'");
    // Damage the file under the live access object.
    DesktopDB::get_instance()->close_connection();
    write_file(db(), std::string(16384, 'z'));
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(first_name(), "Ann");  // the backup's state
    EXPECT_EQ(read_file(app_files() / "orvacloud_u1.db.corrupt"), std::string(16384, 'z'));
    EXPECT_NE(read_file(bkp()).find("'Ann'"), std::string::npos);
    EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
}

TEST_F(SelfDiagnosis, DamagedDatabaseWithoutBackupIsKeptAndNoTimerArmed) {
    write_file(db(), std::string(16384, 'z'));
    EXPECT_ANY_THROW(init::schedule_self_diagnose(db(), bkp()));
    EXPECT_EQ(read_file(db()), std::string(16384, 'z'));
    EXPECT_FALSE(std::filesystem::exists(bkp()));
    EXPECT_FALSE(init::scheduler_ids().occupied("self_diagnose"));
}

TEST_F(SelfDiagnosis, MissingDatabaseComesBackFromTheBackupOrIsCreated) {
    make_db(1);
    DesktopDB::get_instance()->backup_database(bkp());
    DesktopDB::reset();
    DesktopDB::set_data_folder(app_files());
    DesktopDB::set_user_id("u1");
    std::filesystem::remove(db());
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(first_name(), "Ann");

    // Neither file: created at the installed schema with its version row.
    DesktopDB::reset();
    DesktopDB::set_data_folder(app_files());
    DesktopDB::set_user_id("u2");
    const auto db2 = app_files() / "orvacloud_u2.db";
    const auto bkp2 = backup_files() / "orvacloud_u2.bkp";
    init::schedule_self_diagnose(db2, bkp2);
    auto rows = DesktopDB::get_instance()->select_query(
        "SELECT app_version, db_version FROM version_control");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_text(), "2.00.21");
    EXPECT_EQ(rows[0][1].as_text(), "1.8");
    EXPECT_TRUE(std::filesystem::exists(bkp2));
}

TEST_F(SelfDiagnosis, DatabaseWithoutStateNeverReplacesAGoodBackup) {
    make_db(1);
    init::schedule_self_diagnose(db(), bkp());
    const std::string good = read_file(bkp());
    // The file lost its content (an empty database, as a failed restore of
    // an older client left it).
    DesktopDB::reset();
    DesktopDB::set_data_folder(app_files());
    DesktopDB::set_user_id("u1");
    std::filesystem::remove(db());
    sqlite3* raw = nullptr;
    sqlite3_open(db().c_str(), &raw);
    sqlite3_close(raw);
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(read_file(bkp()), good);
}

TEST_F(SelfDiagnosis, VersionRecordIsWrittenAndReadBack) {
    make_db(0);
    EXPECT_EQ(init::insert_version_control_info(), ReturnCode::success);
    EXPECT_EQ(init::insert_version_control_info(), ReturnCode::success);
    auto pair = init::get_versions_info();
    EXPECT_EQ(pair.first, "2.00.21");
    EXPECT_EQ(pair.second, "1.8");
    EXPECT_EQ(DesktopDB::get_instance()
                  ->select_query("SELECT count(*) FROM version_control")[0][0]
                  .as_int(),
              1);
    // A file without row 0: (none, none), and its connection closed.
    auto other = app_files() / "other.db";
    DesktopDB::get_instance(other.string(), true, 1.8)->close_connection();
    auto none = init::get_versions_info(other.string(), true);
    EXPECT_FALSE(none.first);
    EXPECT_FALSE(none.second);
    // No version source at all: nothing written, exception.
    Json c = init::orvacloud_config();
    c.erase("appVersion");
    init::set_orvacloud_config(c);
    EXPECT_EQ(init::insert_version_control_info(), ReturnCode::exception);
}

namespace {

// The self-check reads every page: damage in the pages of a table other than
// the application state is found and the file rebuilt from its backup.
TEST_F(SelfDiagnosis, DamageInAnyTableIsRepairedFromTheBackup) {
    make_db(1);
    auto d = DesktopDB::get_instance();
    std::vector<database::Params> rows;
    for (int i = 0; i < 2000; ++i)
        rows.push_back({"k" + std::to_string(i), std::string(100, 'n'), "/some/where"});
    d->insertmany_query("INSERT INTO object_metadata(object_key, object_name, path) VALUES(?,?,?)",
                        rows);
    init::schedule_self_diagnose(db(), bkp());
    const auto root =
        d->select_query("SELECT rootpage FROM sqlite_master WHERE name='object_metadata'")[0][0]
            .as_int();
    const auto page_size = d->select_query("PRAGMA page_size")[0][0].as_int();
    d->close_connection();
    {
        std::string bytes = read_file(db());
        const auto at = static_cast<std::size_t>((root - 1) * page_size);
        ASSERT_LT(at + static_cast<std::size_t>(page_size), bytes.size());
        for (std::size_t i = at; i < at + static_cast<std::size_t>(page_size); ++i)
            bytes[i] = static_cast<char>(0xA5);
        write_file(db(), bytes);
    }
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(d->select_query("SELECT count(*) FROM object_metadata")[0][0].as_int(), 2000);
    EXPECT_EQ(first_name(), "Ann");
    EXPECT_TRUE(std::filesystem::exists(app_files() / "orvacloud_u1.db.corrupt"));
}

// An empty file is damage: with a backup it is rebuilt from it, never given
// the empty tables of a new database; without one it is kept as it is and
// the start is told so.
TEST_F(SelfDiagnosis, AnEmptyFileIsRestoredOrKeptNeverEmptied) {
    make_db(1);
    init::schedule_self_diagnose(db(), bkp());
    // The next start finds the file empty.
    DesktopDB::reset();
    DesktopDB::set_data_folder(app_files());
    DesktopDB::set_user_id("u1");
    write_file(db(), "");
    init::schedule_self_diagnose(db(), bkp());
    EXPECT_EQ(first_name(), "Ann");

    DesktopDB::reset();
    DesktopDB::set_data_folder(app_files());
    DesktopDB::set_user_id("u1");
    write_file(db(), "");
    std::filesystem::remove(bkp());
    EXPECT_ANY_THROW(init::schedule_self_diagnose(db(), bkp()));
    EXPECT_TRUE(std::filesystem::exists(db()));
    EXPECT_EQ(std::filesystem::file_size(db()), 0u);
    EXPECT_EQ(count("is damaged and there is no backup to rebuild it from; it is kept as it is"),
              1);
}

// Whoever opens the user's file first (not only the start-up check) finds
// an empty file or one that is no database rebuilt from the backup; without
// a backup such a file is kept as it is.
TEST_F(SelfDiagnosis, AnyOpenRebuildsAnEmptyOrForeignFileFromTheBackup) {
    init::install_damaged_database_rule();
    struct Case {
        const char* name;
        std::string content;
        bool backup;
    };
    const Case cases[] = {
        {"empty file", "", true},
        {"not a database", std::string(8192, 'z'), true},
        {"not a database, no backup", std::string(8192, 'z'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopDB::reset();
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
        std::filesystem::remove(db());
        std::filesystem::remove(bkp());
        std::filesystem::remove(app_files() / "orvacloud_u1.db.corrupt");
        make_db(1);
        if (c.backup) init::backup_orvacloud_db(db(), bkp());
        DesktopDB::reset();
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
        write_file(db(), c.content);
        log_->clear();
        if (c.backup) {
            EXPECT_EQ(first_name(), "Ann");
            EXPECT_EQ(read_file(app_files() / "orvacloud_u1.db.corrupt"), c.content);
            EXPECT_EQ(count("rebuilding it from its backup"), 1);
        } else {
            EXPECT_ANY_THROW(first_name());
            EXPECT_EQ(read_file(db()), c.content);
            EXPECT_FALSE(std::filesystem::exists(app_files() / "orvacloud_u1.db.corrupt"));
        }
    }
    DesktopDB::set_damaged_file_handler(nullptr);
}

// A start whose kept dump still describes the file leaves out the read of
// every page; the timer's run reads them all.  The damage here is one page of
// an index, which the application-state count never reads.
TEST_F(SelfDiagnosis, AStartLeavesOutTheWholeCheckOnlyWhileTheKeptDumpDescribesTheFile) {
    const auto page_check = [](const std::filesystem::path& file) {
        sqlite3* raw = nullptr;
        std::string first = "cannot open";
        if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            first = "cannot run";
            if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close_v2(raw);
        return first;
    };
    const auto state_rows = [](const std::filesystem::path& file) {
        sqlite3* raw = nullptr;
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(raw, "SELECT count(1) from app_phase", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(raw);
        return n;
    };
    const auto restart = [this] {
        DesktopDB::reset();
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
    };
    struct Case {
        const char* what;
        std::function<void()> after_dump;  // before the damage
        bool start_repairs;
    };
    const std::vector<Case> cases = {
        {"the record describes the file", [] {}, false},
        {"a row written after the dump",
         [] {
             DesktopDB::get_instance()->update_query("UPDATE users SET first_name='Bea'");
             DesktopDB::get_instance()->close_connection();
         },
         true},
        {"no record", [&] { std::filesystem::remove(database::dump_source_file(bkp())); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        for (const auto& p : {db(), bkp(), database::dump_source_file(bkp()),
                              app_files() / "orvacloud_u1.db.corrupt"}) {
            std::filesystem::remove(p);
        }
        make_db(1);
        auto d = DesktopDB::get_instance();
        std::vector<database::Params> rows;
        for (int i = 0; i < 2000; ++i)
            rows.push_back({"k" + std::to_string(i), "parent" + std::to_string(i), "/a"});
        d->insertmany_query(
            "INSERT INTO object_metadata(object_key, parent_key, path) VALUES(?,?,?)", rows);
        const auto root = d->select_query(
                               "SELECT rootpage FROM sqlite_master WHERE "
                               "name='idx_object_metadata_parent'")[0][0]
                              .as_int();
        const auto page_size = d->select_query("PRAGMA page_size")[0][0].as_int();
        // The last session's end: the file dumped, then closed.
        d->backup_and_close(bkp());
        ASSERT_EQ(page_check(db()), "ok");
        c.after_dump();

        // One page of the index overwritten in place, the modification time
        // put back: as damage on disk leaves the file (same inode, size and
        // change counter).
        struct stat before {};
        ASSERT_EQ(::stat(db().c_str(), &before), 0);
        {
            std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp((root - 1) * page_size);
            f << std::string(static_cast<std::size_t>(page_size), '\xA5');
            ASSERT_TRUE(f.good());
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, db().c_str(), times, 0), 0);
        ASSERT_NE(page_check(db()), "ok");
        ASSERT_EQ(state_rows(db()), 1);
        EXPECT_EQ(database::dump_describes_database(db(), bkp()), !c.start_repairs);

        restart();
        init::schedule_self_diagnose(db(), bkp());
        EXPECT_EQ(std::filesystem::exists(app_files() / "orvacloud_u1.db.corrupt"),
                  c.start_repairs);
        EXPECT_EQ(page_check(db()) == "ok", c.start_repairs);
        if (!c.start_repairs) {
            // The timer's run reads every page.
            init::detail::run_self_diagnose(db(), bkp(), init::detail::SelfCheckRun::timer);
            EXPECT_TRUE(std::filesystem::exists(app_files() / "orvacloud_u1.db.corrupt"));
        }
        EXPECT_EQ(page_check(db()), "ok");
        EXPECT_EQ(first_name(), "Ann");
        EXPECT_EQ(DesktopDB::get_instance()
                      ->select_query("SELECT count(*) FROM object_metadata")[0][0]
                      .as_int(),
                  2000);
        EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
    }
}

}  // namespace

namespace {

std::string quick_check_of(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    std::string first = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        first = "cannot run";
        if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(raw);
    return first;
}

std::vector<std::filesystem::path> temp_files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    return out;
}

// A dump killed half-way (a child process ended by the file size limit's
// signal while it writes, so nothing of it runs to the end) leaves the last
// backup whole.  The next start reads every page: a sound store keeps its
// newer rows and the earlier backup until the timer's run, which comes soon
// and dumps it; a store damaged meanwhile is rebuilt from that backup.  The
// cut dump's file is gone either way.
TEST_F(SelfDiagnosis, AStartAfterAKilledDumpHasASoundStoreAndASoundBackup) {
    const auto restart = [this] {
        DesktopDB::reset();
        DesktopDB::set_data_folder(app_files());
        DesktopDB::set_user_id("u1");
    };
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged after the kill" : "sound after the kill");
        restart();
        init::scheduler_ids().reset();
        for (const auto& p : {db(), bkp(), database::dump_source_file(bkp()),
                              app_files() / "orvacloud_u1.db.corrupt"}) {
            std::filesystem::remove(p);
        }
        make_db(1);
        auto d = DesktopDB::get_instance();
        std::vector<database::Params> rows;
        for (int i = 0; i < 2000; ++i)
            rows.push_back({"k" + std::to_string(i), std::string(100, 'n'), "/some/where"});
        d->insertmany_query(
            "INSERT INTO object_metadata(object_key, object_name, path) VALUES(?,?,?)", rows);
        init::schedule_self_diagnose(db(), bkp());
        const std::string earlier = read_file(bkp());
        ASSERT_NE(earlier.find("'Ann'"), std::string::npos);
        d->update_query("UPDATE users SET first_name='Bea'");
        const auto root =
            d->select_query("SELECT rootpage FROM sqlite_master WHERE name='object_metadata'")[0][0]
                .as_int();
        const auto page_size = d->select_query("PRAGMA page_size")[0][0].as_int();
        d->close_connection();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                database::dump_database_file(db(), bkp());
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
        // Killed during the dump: its temporary file is there, cut short; the
        // backup and the store are as they were, and no record names a dump.
        const auto cut = temp_files_in(backup_files());
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_TRUE(read_file(bkp()) == earlier);
        EXPECT_FALSE(std::filesystem::exists(database::dump_source_file(bkp())));
        // The cut file is from the process before this start.
        const auto an_hour_ago =
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        std::filesystem::last_write_time(cut[0], an_hour_ago);

        if (damaged) {
            std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp((root - 1) * page_size);
            f << std::string(static_cast<std::size_t>(page_size), '\xA5');
            ASSERT_TRUE(f.good());
        }

        restart();
        init::schedule_self_diagnose(db(), bkp());
        EXPECT_TRUE(temp_files_in(backup_files()).empty());
        EXPECT_EQ(quick_check_of(db()), "ok");
        EXPECT_EQ(std::filesystem::exists(app_files() / "orvacloud_u1.db.corrupt"), damaged);
        EXPECT_EQ(first_name(), damaged ? "Ann" : "Bea");
        EXPECT_EQ(DesktopDB::get_instance()
                      ->select_query("SELECT count(*) FROM object_metadata")[0][0]
                      .as_int(),
                  2000);
        ASSERT_TRUE(init::scheduler_ids().pending("self_diagnose"));
        if (damaged) {
            // Rebuilt: dumped at once.
            EXPECT_TRUE(database::dump_describes_database(db(), bkp()));
            continue;
        }
        // The earlier backup is kept, whole, and rebuilds a sound store.
        EXPECT_TRUE(read_file(bkp()) == earlier);
        const auto rebuilt = app_files() / "rebuilt.db";
        std::filesystem::remove(rebuilt);
        database::restore_database_file(rebuilt, bkp());
        EXPECT_EQ(quick_check_of(rebuilt), "ok");
        EXPECT_LE(*init::scheduler_ids().interval("self_diagnose"), 600.0);
        // The timer's run dumps the store.
        init::detail::run_self_diagnose(db(), bkp(), init::detail::SelfCheckRun::timer);
        EXPECT_NE(read_file(bkp()).find("'Bea'"), std::string::npos);
        EXPECT_TRUE(database::dump_describes_database(db(), bkp()));
    }
}

}  // namespace
