/*
 * Checks how the client's phase is kept in row 0 of the `app_phase` table and handed out as a JSON
 * record, with the tokens held in the secret store instead. The free functions work through one
 * shared `AppPhase`, whose first use inserts the row; `close_instance` drops it, which makes the
 * next call a first use again. The tests therefore look from three sides: the record, the raw row,
 * and the log lines caught by a memory handler, since failed stores are logged and not thrown. The
 * fixture closes the instance around each test so that none inherits another's binding.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "platform/secret_store.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using namespace orvacloud::app_phase;
using database::Rows;

namespace {

// Compared as an ordered list, so the record must carry these keys in just this sequence, in the
// fallback case too.
const std::vector<std::string> kAllKeys = {
    "userId",      "state",       "accessToken",   "refreshToken", "lastSyncPage", "lastSyncDate",
    "openAtStart", "folderState", "firstInitComp", "backUpEnable", "nextLink"};

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

class AppPhaseTest : public orvacloud::testing::FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        // Tokens go to a file-backed store, so the tests do not depend on a secret service of the
        // desktop.
        platform::use_file_secret_store(true);
        AppPhase::close_instance();
        memory_ = std::make_shared<logger::MemoryHandler>();
        logger::logger().add_handler(memory_);
    }
    void TearDown() override {
        // Taken off the process-wide logger, which would otherwise keep feeding this test's
        // handler during later tests.
        logger::logger().remove_handler(memory_);
        AppPhase::close_instance();
        FreshEnvironment::TearDown();
    }

    // Tests index the columns by position: 0 is the user, 1 the state, 2 and 3 the two tokens. A
    // new column belongs at the end.
    Rows row_zero() {
        return DesktopDB::get_instance()->select_query(
            "SELECT user_id, state, access_token, refresh_token, sync_page, last_sync_date, "
            "next_link, open_at_start, user_folder_corrupted, first_init_complete, backup_enable "
            "FROM app_phase WHERE id = 0");
    }
    // Goes to the database directly and not through `AppPhase`, so counting does not itself
    // trigger the first-use insert.
    std::int64_t row_count() {
        return DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM app_phase")[0][0]
            .as_int();
    }
    // Matches the level together with its brackets, so a line that merely mentions an error in its
    // text is not counted.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (auto& l : memory_->lines())
            if (l.find("] [ERROR] [") != std::string::npos) out.push_back(l);
        return out;
    }

    std::shared_ptr<logger::MemoryHandler> memory_;
};

}  // namespace

TEST_F(AppPhaseTest, FirstUseInsertsRowZeroAndReadsItBack) {
    // The table starts empty, which shows that the row counted below comes from `get_app_phase`
    // itself.
    EXPECT_EQ(row_count(), 0);
    auto rec = get_app_phase();
    EXPECT_EQ(keys_of(rec), kAllKeys);
    EXPECT_EQ(rec["userId"], kNoUserId);
    EXPECT_EQ(rec["state"], 100);
    EXPECT_EQ(rec["lastSyncPage"], 0);
    EXPECT_TRUE(rec["lastSyncDate"].is_null());
    EXPECT_TRUE(rec["nextLink"].is_null());
    for (const char* flag : {"openAtStart", "folderState", "firstInitComp", "backUpEnable"})
        EXPECT_EQ(rec[flag], 0) << flag;
    EXPECT_EQ(row_count(), 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(AppPhaseTest, LaterFirstUseLeavesExistingRowAlone) {
    // Values that differ from the defaults, such as state 107 against 100 and page 7 against 0, so
    // that a repeated insert overwriting the row would show.
    set_app_phase(StateEnum::delta_sync_end, 7, "2024-05-17T09:03:41Z", "next-page");
    update_first_initialized_state(true);
    // A new process on the same database file: a new database object and a
    // new registration, so the first-use insert runs again.
    AppPhase::close_instance();
    database::DesktopDB::reset();
    database::DesktopDB::set_current_file(db_file());
    auto rec = get_app_phase();
    EXPECT_EQ(rec["state"], 107);
    EXPECT_EQ(rec["lastSyncPage"], 7);
    EXPECT_EQ(rec["lastSyncDate"], "2024-05-17T09:03:41Z");
    EXPECT_EQ(rec["nextLink"], "next-page");
    EXPECT_EQ(rec["firstInitComp"], 1);
    EXPECT_EQ(row_count(), 1);
    EXPECT_TRUE(errors().empty());
}

// The date and the link are written as a pair or not at all. Giving one replaces both: a date `d2`
// alone turns `old-link` into null. An empty link counts as given, while null and absent both
// count as not given.
TEST_F(AppPhaseTest, StoreAppPhaseWritesCursorColumnsOnlyWhenDateOrLinkGiven) {
    struct Case {
        const char* name;
        Json record;
        Json want_date;
        Json want_link;
    };
    const Json old_date = "old-date";
    const Json old_link = "old-link";
    std::vector<Case> cases = {
        {"both null",
         {{"state", 106}, {"lastSyncPage", 3}, {"lastSyncDate", nullptr}, {"nextLink", nullptr}},
         old_date,
         old_link},
        {"both absent", {{"state", 106}, {"lastSyncPage", 3}}, old_date, old_link},
        {"date without link",
         {{"state", 106}, {"lastSyncPage", 3}, {"lastSyncDate", "d2"}},
         "d2",
         nullptr},
        {"empty link without date",
         {{"state", 106}, {"lastSyncPage", 3}, {"nextLink", ""}},
         nullptr,
         ""},
    };
    for (const auto& c : cases) {
        // Restores the old pair before each case, since an earlier case may have overwritten it.
        set_app_phase(StateEnum::delta_sync_start, 1, old_date.get<std::string>(),
                      old_link.get<std::string>());
        AppPhase::get_instance()->store_app_phase(c.record);
        auto rec = get_app_phase();
        EXPECT_EQ(rec["state"], 106) << c.name;
        EXPECT_EQ(rec["lastSyncPage"], 3) << c.name;
        EXPECT_EQ(rec["lastSyncDate"], c.want_date) << c.name;
        EXPECT_EQ(rec["nextLink"], c.want_link) << c.name;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(AppPhaseTest, SetAppPhaseWithOnlyStateKeepsCursor) {
    set_app_phase(StateEnum::delta_sync_end, 4, "2024-01-01", "link-4");
    set_app_phase(StateEnum::logged_out);
    auto rec = get_app_phase();
    EXPECT_EQ(rec["state"], 101);
    // The page has no such protection: left out, it falls from 4 to 0 while the date and link
    // stay.
    EXPECT_EQ(rec["lastSyncPage"], 0);
    EXPECT_EQ(rec["lastSyncDate"], "2024-01-01");
    EXPECT_EQ(rec["nextLink"], "link-4");

    set_app_phase(StateEnum::initial_sync_end, 9, "2024-02-02");
    rec = get_app_phase();
    EXPECT_EQ(rec["state"], 105);
    EXPECT_EQ(rec["lastSyncDate"], "2024-02-02");
    // A date without a link marks a new cursor, so the link of the old one must not survive beside
    // it.
    EXPECT_TRUE(rec["nextLink"].is_null());
}

TEST_F(AppPhaseTest, SetAppPhaseRefusesStatesOutsideTheLifeCycleWithoutTouchingTheTable) {
    // Two named states that may not be stored, and 99, which the cast brings in from outside the
    // enumeration. Each must log one error, hence three.
    for (StateEnum s :
         {StateEnum::sync_start, StateEnum::sync_complete, static_cast<StateEnum>(99)})
        set_app_phase(s, 5, "date", "link");
    auto errs = errors();
    ASSERT_EQ(errs.size(), 3u);
    for (auto& e : errs)
        EXPECT_NE(e.find("[Unknown state while setting app phase]"), std::string::npos);
    // Not even the first-use insert ran.
    EXPECT_EQ(row_count(), 0);

    // With a row present, a refused state must leave the stored one, so 102 remains.
    set_app_phase(StateEnum::logged_in);
    set_app_phase(StateEnum::sync_complete);
    EXPECT_EQ(get_app_phase()["state"], 102);
}

TEST_F(AppPhaseTest, FlagSettersStoreOneOrZeroByTruthValue) {
    using Setter = void (*)(const Json&);
    struct Flag {
        Setter set;
        const char* key;
    };
    const Flag flags[] = {{update_open_at_start_state, "openAtStart"},
                          {update_backup_state, "backUpEnable"},
                          {update_folder_state, "folderState"},
                          {update_first_initialized_state, "firstInitComp"}};
    // Truth follows the kind of value: the text "0" is not empty and so gives 1, while 0.0, empty
    // text and null give 0. The true values come first, so each flag stands at 1 when the first
    // false one arrives, and a setter that wrote nothing would be noticed.
    const std::vector<std::pair<Json, int>> values = {{true, 1},  {7, 1},   {-1, 1},     {0.5, 1},
                                                      {"yes", 1}, {"0", 1}, {false, 0},  {0, 0},
                                                      {0.0, 0},   {"", 0},  {nullptr, 0}};
    for (const auto& f : flags) {
        for (const auto& [value, want] : values) {
            f.set(value);
            EXPECT_EQ(get_app_phase()[f.key], want) << f.key << " <- " << value.dump();
        }
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(AppPhaseTest, StoreGivenSomethingOtherThanARecordLogsOneErrorAndWritesNothing) {
    auto inst = AppPhase::get_instance();
    // Registers the row and sets one flag to 1, so that a store falling back to defaults would
    // change something.
    inst->store_backup_state(Json{{"backUpEnable", 1}});
    struct Case {
        void (AppPhase::*op)(const Json&);
        const char* message;
    };
    // Pairs each store operation with the start of its own message, so an error logged by the
    // wrong operation fails the case.
    const Case cases[] = {
        {&AppPhase::store_app_phase, "Exception occurred during storing app phase: "},
        {&AppPhase::store_login_state, "Exception occurred while storing login state: "},
        {&AppPhase::store_token_state, "Exception occurred while storing token state: "},
        {&AppPhase::store_open_at_start_state,
         "Exception occurred while storing open_at_start state: "},
        {&AppPhase::store_backup_state, "Exception occurred while storing backup state: "},
        {&AppPhase::store_folder_state, "Exception occurred while storing folder state: "},
        {&AppPhase::store_first_initialized_state,
         "Exception occurred while storing first initialized state: "},
    };
    auto before = row_zero();
    for (const auto& c : cases) {
        // Emptied for each case, so the count of one below belongs to this operation alone.
        memory_->clear();
        ((*inst).*c.op)(Json::array({1, 2}));
        auto errs = errors();
        ASSERT_EQ(errs.size(), 1u) << c.message;
        EXPECT_NE(errs[0].find(c.message), std::string::npos) << errs[0];
    }
    EXPECT_EQ(row_zero(), before);
    // A value the database cannot take is refused the same way.
    memory_->clear();
    // Here the record itself is well formed and its value is an object, so the refusal comes later
    // than for the arrays above; the flag keeps its 1.
    inst->store_backup_state(Json{{"backUpEnable", Json::object()}});
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(get_app_phase()["backUpEnable"], 1);
}

TEST_F(AppPhaseTest, MissingRowGivesFallbackRecordWithEveryKey) {
    // Registers the instance first; with that done, the read after the delete does not insert the
    // row again. The flag set here also tells the fallback apart, which must give 0 and not the
    // stored 1.
    update_backup_state(true);
    DesktopDB::get_instance()->delete_query("DELETE FROM app_phase");
    // Drops what was logged while preparing, so that exactly one error can be expected from the
    // read.
    memory_->clear();
    auto rec = get_app_phase();
    EXPECT_EQ(keys_of(rec), kAllKeys);
    EXPECT_EQ(rec, fallback_record());
    EXPECT_EQ(rec["userId"], kNoUserId);
    // Null marks these values as unknown, whereas the flags fall back to a usable 0.
    for (const char* k :
         {"state", "accessToken", "refreshToken", "lastSyncPage", "lastSyncDate", "nextLink"})
        EXPECT_TRUE(rec[k].is_null()) << k;
    for (const char* k : {"openAtStart", "folderState", "firstInitComp", "backUpEnable"})
        EXPECT_EQ(rec[k], 0) << k;
    auto errs = errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("Exception occurred during fetching app phase: "), std::string::npos);
}

TEST_F(AppPhaseTest, FailedFirstUseIsRetriedByTheNextCall) {
    // A database whose app_phase table is missing: the first-use insert fails.
    auto broken = tmp() / "broken.db";
    {
        // Built through SQLite directly, and closed again before the client opens the file.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(broken.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    database::DesktopDB::set_current_file(broken);
    // A failed first use reaches the caller as an exception, unlike failures of a registered
    // instance, which are logged.
    EXPECT_THROW(get_app_phase(), std::exception);
    // Throws again because the failed attempt left no registration behind; a half-made instance
    // would have let this call through.
    EXPECT_THROW(set_app_phase(StateEnum::logged_in), std::exception);

    // Once the database is usable, the next call registers and inserts row 0.
    database::DesktopDB::set_current_file(db_file());
    set_app_phase(StateEnum::logged_in);
    auto rec = get_app_phase();
    EXPECT_EQ(rec["state"], 102);
    EXPECT_EQ(rec["userId"], kNoUserId);
}

TEST_F(AppPhaseTest, ClearAppPhaseRebindsToTheCurrentDatabase) {
    set_app_phase(StateEnum::logged_in);
    auto other = tmp() / "data" / "other.db";
    database::DesktopDB::set_current_file(other);
    // Still bound to the first database until the registration is dropped.
    EXPECT_EQ(get_app_phase()["state"], 102);
    // Held on purpose: while `first` lives, the new instance cannot be given the same address, so
    // the comparison below is sound.
    auto first = AppPhase::get_instance();
    clear_app_phase();
    auto second = AppPhase::get_instance();
    EXPECT_NE(first, second);
    EXPECT_EQ(second->db()->file_path(), other);
    // The other database had no row yet, so its first use inserted the default state 100 and not
    // the 102 of the first one.
    EXPECT_EQ(get_app_phase()["state"], 100);
    // clear_app_phase in a process without a registration constructs,
    // inserts and drops it again.
    AppPhase::close_instance();
    // Removes the row after the registration is gone; the count of 1 below can then only come from
    // the insert that `clear_app_phase` causes.
    DesktopDB::get_instance()->delete_query("DELETE FROM app_phase");
    clear_app_phase();
    EXPECT_EQ(row_count(), 1);
}

TEST_F(AppPhaseTest, ConcurrentFirstUsesShareOneInstance) {
    // Sized beforehand, so each thread writes its own slot and the vector never moves; no lock is
    // needed.
    std::vector<std::shared_ptr<AppPhase>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = AppPhase::get_instance(); });
    // The slots may be read only after the joins. The fixture left no instance registered, so the
    // eight threads compete for the first construction.
    for (auto& t : threads) t.join();
    for (auto& s : seen) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s, seen[0]);
        EXPECT_TRUE(s->db());
    }
    // A second construction might still return a shared instance, so the single row is checked as
    // well.
    EXPECT_EQ(row_count(), 1);
}

TEST_F(AppPhaseTest, TokensRestInTheSecretStoreNotInTheTable) {
    set_user_login_state(StateEnum::logged_in, "user-a", "access-secret-1", "refresh-secret-1");
    auto row = row_zero();
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].as_text(), "user-a");
    EXPECT_EQ(row[0][1].as_int(), 102);
    // The token columns hold empty text, not null, while the record below still shows the tokens
    // because they are filled in from the store.
    EXPECT_EQ(row[0][2].as_text(), "");
    EXPECT_EQ(row[0][3].as_text(), "");
    auto stored = platform::load_tokens("user-a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "access-secret-1");

    auto rec = get_app_phase();
    EXPECT_EQ(rec["userId"], "user-a");
    EXPECT_EQ(rec["accessToken"], "access-secret-1");
    EXPECT_EQ(rec["refreshToken"], "refresh-secret-1");

    update_token_state("user-a", "access-secret-2", "refresh-secret-2");
    rec = get_app_phase();
    EXPECT_EQ(rec["accessToken"], "access-secret-2");
    EXPECT_EQ(rec["refreshToken"], "refresh-secret-2");
    // An update must keep to the store as well, not just the first sign-in.
    EXPECT_EQ(row_zero()[0][2].as_text(), "");

    // Empty tokens (sign-out) leave nothing in the store.
    update_token_state("user-a", "", "");
    EXPECT_FALSE(platform::load_tokens("user-a"));
    rec = get_app_phase();
    EXPECT_EQ(rec["accessToken"], "");
    EXPECT_EQ(rec["refreshToken"], "");

    // No page of the database file (or its journal) ever held a token.
    update_token_state("user-a", "access-secret-3", "refresh-secret-3");
    // SQLite may hold recent pages in a side file, so these are searched too; one that does not
    // exist is skipped. The text looked for is common to the tokens of all three writes above.
    for (const char* suffix : {"", "-wal", "-journal"}) {
        auto path = db_file();
        path += suffix;
        if (!std::filesystem::exists(path)) continue;
        auto bytes = orvacloud::testing::read_file(path);
        EXPECT_EQ(bytes.find("secret-"), std::string::npos) << path;
    }
}

TEST_F(AppPhaseTest, TokensLeftInTheTableByOlderVersionsMoveToTheStore) {
    // The store still holds the pair from before an older version ran.
    ASSERT_TRUE(platform::store_tokens("user-old", {"stale-access", "stale-refresh"}));
    {
        // Written past `AppPhase`, so that `get_app_phase` below is a first use that meets a row
        // already there.
        auto db = DesktopDB::get_instance();
        db->insert_query(
            "INSERT INTO app_phase(id, user_id, state, access_token, refresh_token, sync_page) "
            "VALUES (0, 'user-old', 107, 'legacy-access', 'legacy-refresh', 12)");
    }
    auto rec = get_app_phase();
    EXPECT_EQ(rec["userId"], "user-old");
    EXPECT_EQ(rec["state"], 107);
    EXPECT_EQ(rec["lastSyncPage"], 12);
    // Both places hold a pair for this user and the table's must win, replacing the stale one in
    // the store. Once moved, its columns are emptied.
    EXPECT_EQ(rec["accessToken"], "legacy-access");
    EXPECT_EQ(rec["refreshToken"], "legacy-refresh");
    auto row = row_zero();
    EXPECT_EQ(row[0][2].as_text(), "");
    EXPECT_EQ(row[0][3].as_text(), "");
    auto stored = platform::load_tokens("user-old");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, "legacy-refresh");
}

TEST_F(AppPhaseTest, NoTokenReachesTheLog) {
    set_user_login_state(StateEnum::logged_in, "user-b", "tok-access-XYZ", "tok-refresh-XYZ");
    // Failing writes after the table is gone still log without the tokens.
    DesktopDB::get_instance()->execute_script("DROP TABLE app_phase");
    // The instance is already registered, so the missing table leads to logged errors and not to
    // an exception.
    set_user_login_state(StateEnum::logged_in, "user-b", "tok-access-XYZ", "tok-refresh-XYZ");
    update_token_state("user-b", "tok-access-XYZ", "tok-refresh-XYZ");
    // An array cannot be stored as a user id, which makes the store fail on a record that carries
    // a token, the case where an error text could quote it.
    AppPhase::get_instance()->store_login_state(
        Json{{"userId", Json::array()}, {"accessToken", "tok-access-XYZ"}});
    get_app_phase();
    // A lower bound, because what matters is that the failures were logged at all; without lines
    // the search below would prove nothing.
    EXPECT_GE(errors().size(), 3u);
    for (const auto& line : memory_->lines())
        EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    // The log file is searched separately, since it is written by another handler than the lines
    // in memory.
    auto file = orvacloud::testing::read_file(logger::log_filename());
    EXPECT_EQ(file.find("tok-"), std::string::npos);
}
