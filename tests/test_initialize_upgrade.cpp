/*
 * Upgrades real database files and checks what comes out. make_old_db or own_schema builds a file
 * of an older schema; an install type in the registry, or on Linux a kept version pair, sets off
 * the handling; query and columns_of then read the result back through a connection of their own.
 * Upgrade is the base fixture: one subclass repeats a test for each older version, another
 * restarts the client to compare version pairs. Logged text is counted to tell which steps ran, so
 * a changed log wording makes tests fail.
 */
#include <gtest/gtest.h>

#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "initialize/upgrade_columns.h"
#include "platform/registry.h"
#include "platform/secret_store.h"
#include "platform/secret_store_file.h"
#include "support/init_env.h"

using namespace orvacloud;
using database::Blob;
using database::Rows;
namespace upgrade_columns = initialize::upgrade_columns;
namespace reg = platform::registry;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

// Versions are doubles, so the comparison allows for rounding; 1e-9 is far below the 0.1 between
// two versions.
bool at_least(double v, double min) { return v + 1e-9 >= min; }

// One decimal gives the form kept in the version row: 1.0 becomes "1.0", not "1".
std::string vtext(double v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A database file as a client of schema `version` left it, with one row or
// more in every table that version has.
void make_old_db(const std::filesystem::path& path, double version,
                 const std::string& db_version_text, int version_row_id = 0) {
    // The third argument picks the schema to create, so the inserts below may name only columns
    // which that version has.
    auto db = DesktopDB::get_instance(path.string(), true, version);
    // Tested from the newest version down: a 1.6 file satisfies both conditions and must take the
    // first branch to get its bookmark as well.
    if (at_least(version, 1.5)) {
        db->insert_query(
            "INSERT INTO users(user_id, first_name, used_space, paid_plan_info, oc_ent_info, "
            "security_bookmark) VALUES('u1','Ann',42,'plan','ent',?)",
            {Blob{{1, 2, 3}}});
    } else if (at_least(version, 1.4)) {
        db->insert_query(
            "INSERT INTO users(user_id, first_name, used_space, paid_plan_info, oc_ent_info) "
            "VALUES('u1','Ann',42,'plan','ent')");
    } else {
        db->insert_query(
            "INSERT INTO users(user_id, first_name, used_space) VALUES('u1','Ann',42)");
    }
    db->insert_query(
        "INSERT INTO object_metadata(object_key, object_name, path, file_hash, latitude) "
        "VALUES('k1','a.txt','/a','h1',1.5)");
    db->insert_query(
        "INSERT INTO object_metadata(object_key, object_name, path) VALUES('k2','b','/b')");
    // The column list and the value list grow side by side; a column added to one needs its value
    // at the same place in the other.
    std::string app_phase_cols = "id, user_id, state, sync_page";
    std::string app_phase_vals = "0, 'u1', 3, 7";
    if (at_least(version, 1.6)) {
        app_phase_cols += ", backup_enable";
        app_phase_vals += ", 1";
    }
    if (at_least(version, 1.7)) {
        app_phase_cols += ", next_link";
        app_phase_vals += ", 'next-page'";
    }
    db->insert_query("INSERT INTO app_phase(" + app_phase_cols + ") VALUES(" + app_phase_vals +
                     ")");
    db->insert_query(
        "INSERT INTO object_download(object_key, path, is_downloaded) VALUES('d1','/d',1)");
    // The ids 4 and 9 leave a gap on purpose: a copy that numbered the rows afresh would end at 2,
    // and the check for a maximum of 9 would fail.
    db->insert_query("INSERT INTO nms_events(nms_id, event_id, src_path) VALUES(4, 800, '/n1')");
    db->insert_query("INSERT INTO nms_events(nms_id, event_id, src_path) VALUES(9, 801, '/n2')");
    db->insert_query("INSERT INTO upload_events(event_id, src_path) VALUES(803, '/u')");
    // The recorded version is a parameter apart from `version`, so a test can let the row and the
    // tables disagree, as with tables of 1.1 recorded as 1.2.
    db->insert_query(
        "INSERT INTO version_control(id, app_version, db_version) VALUES(?, '2.00.3', ?)",
        {version_row_id, db_version_text});
    // Notifications saved at an exit for the next start.
    db->insert_query(
        "INSERT INTO notification_details(notification_code, priority, notification_title, "
        "notification_content) VALUES('N1', 2, 'Storage', 'Almost full'), "
        "('N2', 1, 'Shared', 'Ann shared a file')");
    if (at_least(version, 1.1)) {
        db->insert_query("INSERT INTO analytics(event_name, created_date) VALUES('Old', 1.5)");
    }
    if (at_least(version, 1.2)) {
        db->insert_query("INSERT INTO nms_ignored_events(event_id, path) VALUES(800, '/ign')");
    }
    if (at_least(version, 1.6)) {
        db->insert_query(
            "INSERT INTO backup_details(object_key, folder_path) VALUES('bk', '/docs')");
        db->insert_query(
            "INSERT INTO backup_objects(backup_id, object_key, path) VALUES(1, 'bo', '/docs/x')");
        db->insert_query("INSERT INTO backup_events(event_id, src_path) VALUES(800, '/docs/y')");
    }
    // Closed here so that the code under test opens the file itself and finds the rows on disk.
    db->close_connection();
}

// Opens and closes a connection for each call, so no handle of the test stays on the file while an
// upgrade moves or replaces it.
Rows query(const std::filesystem::path& file, const std::string& sql) {
    auto db = DesktopDB::get_instance(file.string(), true);
    auto rows = db->select_query(sql);
    db->close_connection();
    return rows;
}

std::vector<std::string> columns_of(const std::filesystem::path& file, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : query(file, "SELECT name FROM pragma_table_info('" + table + "')"))
        out.push_back(r[0].as_text());
    return out;
}

// Sets up the Windows branch, where a registry value says that an installer ran. A test builds its
// databases, sets that value, calls update_schema_on_app_upgrade and looks at the files, the log
// and whether the value is still there.
class Upgrade : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        // The installer's trigger in the registry: the Windows branch.
        ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
        load_started_config();
    }
    // The key is created first, so there is a place for the value.
    void set_install_type(const std::string& type) {
        reg::create_key(reg::kEnvironmentKey);
        reg::set_value(reg::kEnvironmentKey, "orvacloud_install_type", type);
    }
    // An empty result is how the tests see that the handling consumed the trigger.
    std::optional<std::string> install_type() {
        return reg::try_read(reg::kEnvironmentKey, "orvacloud_install_type");
    }
    std::filesystem::path user_db(const std::string& id = "u1") const {
        return app_files() / ("orvacloud_" + id + ".db");
    }
    // Written to the file and to the loaded configuration, so that the two agree whichever one is
    // consulted.
    void set_config_state(const std::string& state) {
        Json c = read_config_file();
        c["installState"] = state;
        write_config_file(c);
        init::set_config_key("installState", state);
    }
};

}  // namespace

TEST(SchemaVersions, TablesHoldTheColumnSetsOfTheirVersion) {
    for (double v : database::known_versions()) {
        // A new folder for each version, so that v.db is created from nothing each time.
        orvacloud::testing::TempDir dir;
        const auto file = dir.path() / "v.db";
        // Creating the file and closing it at once is enough, as only the table definitions are
        // examined.
        DesktopDB::get_instance(file.string(), true, v)->close_connection();
        auto users = upgrade_columns::cols(upgrade_columns::kUsers10);
        // The columns are appended in the order of the versions that brought them, and the
        // comparison covers order as well as names. At 1.5 the list ends with paid_plan_info,
        // oc_ent_info, security_bookmark.
        if (at_least(v, 1.4)) users.insert(users.end(), {"paid_plan_info", "oc_ent_info"});
        if (at_least(v, 1.5)) users.push_back("security_bookmark");
        if (at_least(v, 1.8)) users.push_back("sync_folder_name");
        EXPECT_EQ(columns_of(file, "users"), users) << v;
        auto app_phase = upgrade_columns::cols(upgrade_columns::kAppPhase10);
        if (at_least(v, 1.6)) app_phase.push_back("backup_enable");
        if (at_least(v, 1.7)) app_phase.push_back("next_link");
        EXPECT_EQ(columns_of(file, "app_phase"), app_phase) << v;
        const auto om = columns_of(file, "object_metadata");
        EXPECT_EQ(om.size(), at_least(v, 1.8) ? 42u : 41u) << v;
        // Index 40 is the 41st column, the last one before 1.8. Finding it there in 1.8 as well
        // shows that the 42nd was added at the end.
        EXPECT_EQ(om[40], "is_sync_enable") << v;
        EXPECT_EQ(columns_of(file, "object_download").size(), 11u) << v;
        EXPECT_EQ(columns_of(file, "nms_ignored_events").size(), at_least(v, 1.2) ? 6u : 0u) << v;
        EXPECT_EQ(columns_of(file, "analytics").size(), at_least(v, 1.1) ? 4u : 0u) << v;
        // 12 columns at 1.8, 11 at 1.6 and 1.7, and 0 before that, when the table did not exist.
        EXPECT_EQ(columns_of(file, "backup_details").size(), at_least(v, 1.8)   ? 12u
                                                             : at_least(v, 1.6) ? 11u
                                                                                : 0u)
            << v;
        EXPECT_EQ(columns_of(file, "backup_objects").size(), at_least(v, 1.6) ? 21u : 0u) << v;
        EXPECT_EQ(columns_of(file, "version_control"),
                  (std::vector<std::string>{"id", "app_version", "db_version"}))
            << v;
    }
}

// Calls the ladder directly, without the registry trigger, with a source file and a target
// version.
TEST_F(Upgrade, LadderRunsTheRungsUpToItsTargetAndRefusesOthers) {
    const auto old = backup_files() / "old.db";
    make_old_db(old, 1.0, "1.0");
    // One target below the source version, one equal to it and one beyond the current schema. The
    // refusal has to come before the new file is created, which the check for its absence shows.
    for (double bad : {0.9, 1.0, 1.9}) {
        EXPECT_EQ(init::upgrade_db_schema((app_files() / "new.db").string(), old, bad),
                  ReturnCode::abort_thread);
        EXPECT_FALSE(std::filesystem::exists(app_files() / "new.db"));
    }
    EXPECT_EQ(count("No matching db version"), 3);
    EXPECT_EQ(init::upgrade_db_schema((app_files() / "new.db").string(), old, 1.1),
              ReturnCode::success);
    // From 1.0 to 1.1 is a single rung: its log line appears once and that of the next rung not at
    // all.
    EXPECT_EQ(count("schema upgrade from 1.0 to 1.1"), 1);
    EXPECT_EQ(count("schema upgrade from 1.1 to 1.2"), 0);
    EXPECT_EQ(count("Copied data into version control table from db"), 1);
    // The version row gets id 0 whatever it had.
    const auto old7 = backup_files() / "old7.db";
    make_old_db(old7, 1.0, "1.0", 7);
    EXPECT_EQ(init::upgrade_db_schema((app_files() / "new7.db").string(), old7, 1.1),
              ReturnCode::success);
    EXPECT_EQ(query(app_files() / "new7.db", "SELECT id FROM version_control")[0][0].as_int(), 0);
}

// The parameter is the schema version that the old file starts from.
class UpgradeFromVersion : public Upgrade, public ::testing::WithParamInterface<double> {};

// One body serves all the starting versions. Data that the old schema could hold must survive, and
// a column or table it lacked must show up as null, zero or empty; each at_least below marks the
// version from which the old file had that data.
TEST_P(UpgradeFromVersion, ReachesTheCurrentSchemaWithItsRows) {
    const double v = GetParam();
    make_old_db(user_db(), v, vtext(v));
    // Written with a capital here and in lower case in other tests: the match ignores case.
    set_install_type("Upgrade");
    init::update_schema_on_app_upgrade();

    const auto f = user_db();
    auto ver = query(f, "SELECT app_version, db_version FROM version_control");
    ASSERT_EQ(ver.size(), 1u);
    EXPECT_EQ(ver[0][0].as_text(), "2.00.21");
    EXPECT_EQ(ver[0][1].as_text(), "1.8");
    EXPECT_EQ(columns_of(f, "users").back(), "sync_folder_name");
    auto users = query(
        f, "SELECT user_id, first_name, used_space, paid_plan_info, security_bookmark FROM users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0][1].as_text(), "Ann");
    EXPECT_EQ(users[0][2].as_int(), 42);
    // For a file older than 1.4 the column is added by the upgrade and has to be null, not an
    // empty text.
    EXPECT_EQ(users[0][3].opt_text(),
              at_least(v, 1.4) ? std::optional<std::string>("plan") : std::nullopt);
    // The two sides are opposites: a 1.4 file ends with a null bookmark, a 1.5 file with the blob
    // it was given.
    EXPECT_EQ(users[0][4].is_null(), !at_least(v, 1.5));
    auto objects =
        query(f, "SELECT object_key, file_hash, latitude FROM object_metadata ORDER BY object_key");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0][1].as_text(), "h1");
    // 1.5 has an exact binary form, so plain equality is enough after the copying.
    EXPECT_EQ(objects[0][2].as_double(), 1.5);
    auto phase = query(f, "SELECT id, state, sync_page, backup_enable, next_link FROM app_phase");
    ASSERT_EQ(phase.size(), 1u);
    EXPECT_EQ(phase[0][1].as_int(), 3);
    EXPECT_EQ(phase[0][2].as_int(), 7);
    // The two added columns differ for older files: backup_enable must read as 0, next_link as
    // null.
    EXPECT_EQ(phase[0][3].as_int(), at_least(v, 1.6) ? 1 : 0);
    EXPECT_EQ(phase[0][4].opt_text(),
              at_least(v, 1.7) ? std::optional<std::string>("next-page") : std::nullopt);
    EXPECT_EQ(query(f, "SELECT nms_id FROM nms_events ORDER BY nms_id").size(), 2u);
    // The old ids 4 and 9 are kept, not renumbered.
    EXPECT_EQ(query(f, "SELECT max(nms_id) FROM nms_events")[0][0].as_int(), 9);
    EXPECT_EQ(query(f, "SELECT * FROM upload_events").size(), 1u);
    EXPECT_EQ(query(f, "SELECT * FROM object_download").size(), 1u);
    EXPECT_EQ(query(f, "SELECT * FROM nms_ignored_events").size(), at_least(v, 1.2) ? 1u : 0u);
    EXPECT_EQ(query(f, "SELECT * FROM backup_objects").size(), at_least(v, 1.6) ? 1u : 0u);
    // The saved notifications, each once, whatever the number of passes.
    auto notes = query(f,
                       "SELECT notification_code, priority, notification_title, "
                       "notification_content FROM notification_details ORDER BY rowid");
    // A file from 1.0 passes through seven rungs; a copy that added the rows again on each of them
    // would leave more than two.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0][0].as_text(), "N1");
    EXPECT_EQ(notes[0][1].as_int(), 2);
    EXPECT_EQ(notes[0][2].as_text(), "Storage");
    EXPECT_EQ(notes[0][3].as_text(), "Almost full");
    EXPECT_EQ(notes[1][0].as_text(), "N2");
    EXPECT_EQ(notes[1][3].as_text(), "Ann shared a file");
    // The old analytics rows plus the upgrade event.
    EXPECT_EQ(query(f, "SELECT * FROM analytics WHERE event_name='Old'").size(),
              at_least(v, 1.1) ? 1u : 0u);
    // The upgrade event goes into the analytics table of the upgraded database, even when the old
    // file had no such table.
    auto evt = query(f, "SELECT event_data FROM analytics WHERE event_name='App_Upgraded'");
    ASSERT_EQ(evt.size(), 1u);
    const Json data = Json::parse(evt[0][0].as_text());
    // The event must carry the version from before the upgrade, although the version row already
    // holds the new one by now.
    EXPECT_EQ(data["Old DB Version"], vtext(v));
    EXPECT_EQ(data["Old App Version"], "2.00.3");
    EXPECT_EQ(data["DB Version"], "1.8");
    // Success clears the trigger and leaves its mark in the configuration state.
    EXPECT_FALSE(install_type());
    EXPECT_EQ(init::config_text("installState"), "upgrade");
}

// 1.8 is left out, as it is the current schema and there is no rung to climb;
// VersionCasesOfTheUpgradeHandling covers it.
INSTANTIATE_TEST_SUITE_P(OldVersions, UpgradeFromVersion,
                         ::testing::Values(1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // A dot is not allowed in a GoogleTest parameter name, so 1.4 gives
                             // From14.
                             std::string n = "From" + vtext(info.param);
                             n.erase(n.find('.'), 1);
                             return n;
                         });

namespace {

// The tables of a file of schema `version` as the client of that version
// wrote them: only the columns each version had, and no table for the
// notifications saved at an exit (the later schemas brought it).
std::vector<std::string> own_schema(double version) {
    // The closing bracket is left off so that later columns can be appended; it is added where the
    // list of statements is built. app_phase below works the same way.
    std::string users =
        "CREATE TABLE users (user_id TEXT PRIMARY KEY NOT NULL, first_name TEXT, last_name TEXT, "
        "email_id TEXT, profile_icon_path TEXT, profile_pic_path TEXT, root_folder_key TEXT, "
        "auth_provider_id TEXT, access_token TEXT, refresh_token TEXT, allocated_space INTEGER, "
        "used_space INTEGER, expires_in INTEGER, status TEXT, device_key TEXT, device_name TEXT, "
        "is_initial_sync_complete INTEGER, auto_backup_folder_key TEXT, mobile_number TEXT, "
        "is_mobile_verified INTEGER, is_email_verified INTEGER, is_selective_sync INTEGER, "
        "sync_root_files INTEGER, user_folder_path TEXT";
    if (at_least(version, 1.4)) users += ", paid_plan_info TEXT, oc_ent_info TEXT";
    if (at_least(version, 1.5)) users += ", security_bookmark BLOB";
    std::string app_phase =
        "CREATE TABLE app_phase (id INTEGER PRIMARY KEY NOT NULL, user_id TEXT, state INTEGER, "
        "access_token TEXT, refresh_token TEXT, sync_page INTEGER, last_sync_date TEXT, "
        "open_at_start INTEGER, user_folder_corrupted INTEGER, first_init_complete INTEGER";
    if (at_least(version, 1.6)) app_phase += ", backup_enable INTEGER";
    if (at_least(version, 1.7)) app_phase += ", next_link TEXT";
    // These seven tables exist from 1.0 on; the blocks below add whole tables for later versions.
    // A 1.3 file comes out the same as a 1.2 file, since nothing here depends on 1.3.
    std::vector<std::string> s = {
        users + ")",
        "CREATE TABLE object_metadata (object_name TEXT, object_key TEXT UNIQUE, mime_type TEXT, "
        "mime_sub_type TEXT, object_description TEXT, object_type TEXT, device_key TEXT, "
        "source_name TEXT, source_folder TEXT, status TEXT, storage_id TEXT, readonly INTEGER, "
        "hidden INTEGER, locked INTEGER, add_to_store_quota INTEGER, created_date TEXT, "
        "created_date_ms INTEGER, modified_date TEXT, modified_date_ms INTEGER, parent_key TEXT, "
        "version TEXT, is_folder INTEGER, is_board_file INTEGER, path TEXT, url TEXT, "
        "size_in_bytes INTEGER, file_key TEXT, image_transcode_url TEXT, play_back_url TEXT, "
        "no_of_boards INTEGER, available_offline INTEGER, last_updated_date TEXT, board_key TEXT, "
        "owner_user_id TEXT, href TEXT, href_image TEXT, file_created_date TEXT, latitude REAL, "
        "longitude REAL, file_hash TEXT, is_sync_enable INTEGER)",
        app_phase + ")",
        "CREATE TABLE object_download (object_name TEXT, object_key TEXT UNIQUE, mime_type TEXT, "
        "path TEXT, url TEXT, last_downloaded_bytes INTEGER, is_downloaded INTEGER, "
        "is_uploaded INTEGER, download_priority INTEGER, size_in_bytes INTEGER, file_hash TEXT)",
        "CREATE TABLE nms_events (nms_id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, "
        "is_dir INTEGER, src_path TEXT, dest_path TEXT)",
        "CREATE TABLE upload_events (upload_id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "event_id INTEGER, is_dir INTEGER, src_path TEXT, dest_path TEXT)",
        "CREATE TABLE version_control (id INTEGER PRIMARY KEY, app_version TEXT, "
        "db_version TEXT)"};
    if (at_least(version, 1.1)) {
        s.push_back(
            "CREATE TABLE analytics (event_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "event_name TEXT, created_date REAL, event_data TEXT)");
    }
    if (at_least(version, 1.2)) {
        s.push_back(
            "CREATE TABLE nms_ignored_events (nms_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "event_id INTEGER, is_dir INTEGER, path TEXT, src_path TEXT, dest_path TEXT)");
    }
    // The backup tables arrive together. backup_details has 11 columns here; the twelfth belongs
    // to 1.8, which this function is not called for.
    if (at_least(version, 1.6)) {
        s.push_back(
            "CREATE TABLE backup_details (backup_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "object_key TEXT, folder_name TEXT, folder_path TEXT, cloud_path TEXT, status TEXT, "
            "is_backup_enable INTEGER, created_date_ms INTEGER, last_updated_date_ms INTEGER, "
            "last_sync_time INTEGER, folder_bookmark BLOB)");
        s.push_back(
            "CREATE TABLE backup_objects (backup_id INTEGER, object_name TEXT, object_key TEXT, "
            "parent_key TEXT, mime_type TEXT, object_type TEXT, device_key TEXT, "
            "source_name TEXT, source_object_name TEXT, source_path TEXT, status TEXT, "
            "created_date_ms INTEGER, file_created_date TEXT, modified_date_ms INTEGER, "
            "last_updated_date TEXT, version TEXT, is_folder INTEGER, path TEXT, "
            "size_in_bytes INTEGER, file_hash TEXT, share_key TEXT)");
        s.push_back(
            "CREATE TABLE backup_events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, "
            "is_dir INTEGER, src_path TEXT, dest_path TEXT)");
    }
    return s;
}

}  // namespace

// Files written by the clients of every older schema, each with its own
// tables and no more, all reach the current schema in one upgrade with
// their rows.
TEST_F(Upgrade, FilesOfEachOlderSchemaAsTheirClientsWroteThemReachTheCurrentOne) {
    const std::vector<double> versions = {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7};
    // Gives each version a user id and so a file of its own: 1.4 becomes v14 and the file
    // orvacloud_v14.db.
    const auto file_of = [&](double v) {
        std::string id = "v" + vtext(v);
        id.erase(id.find('.'), 1);
        return user_db(id);
    };
    for (double v : versions) {
        // Opened without a schema version. The CREATE TABLE statements have no IF NOT EXISTS, so
        // they rely on this call adding no tables of the same names.
        auto db = DesktopDB::get_instance(file_of(v).string(), true);
        for (const auto& stmt : own_schema(v)) db->execute_script(stmt);
        db->insert_query("INSERT INTO users(user_id, first_name) VALUES('u1', 'Ann')");
        db->insert_query("INSERT INTO object_metadata(object_key, path) VALUES('k1', '/a')");
        // next_link exists from 1.7 on; naming it for an older file would make the insert fail.
        db->insert_query(at_least(v, 1.7)
                             ? "INSERT INTO app_phase(id, state, next_link) VALUES(0, 3, 'next')"
                             : "INSERT INTO app_phase(id, state) VALUES(0, 3)");
        db->insert_query(
            "INSERT INTO version_control(id, app_version, db_version) VALUES(0, '2.00.3', ?)",
            {vtext(v)});
        if (at_least(v, 1.6))
            db->insert_query("INSERT INTO backup_details(object_key) VALUES('bk')");
        db->close_connection();
    }
    set_install_type("upgrade");
    // A single call has to find and upgrade all eight files in the folder, not just one user's.
    init::update_schema_on_app_upgrade();

    for (double v : versions) {
        // Adds the version to a failure message, which would otherwise not say which of the eight
        // files was wrong.
        SCOPED_TRACE(vtext(v));
        const auto f = file_of(v);
        EXPECT_EQ(query(f, "SELECT db_version FROM version_control")[0][0].as_text(), "1.8");
        EXPECT_EQ(columns_of(f, "app_phase").back(), "next_link");
        EXPECT_EQ(query(f, "SELECT first_name FROM users")[0][0].as_text(), "Ann");
        EXPECT_EQ(query(f, "SELECT path FROM object_metadata")[0][0].as_text(), "/a");
        const auto phase = query(f, "SELECT state, next_link FROM app_phase");
        ASSERT_EQ(phase.size(), 1u);
        EXPECT_EQ(phase[0][0].as_int(), 3);
        EXPECT_EQ(phase[0][1].opt_text(),
                  at_least(v, 1.7) ? std::optional<std::string>("next") : std::nullopt);
        EXPECT_EQ(query(f, "SELECT count(*) FROM backup_details")[0][0].as_int(),
                  at_least(v, 1.6) ? 1 : 0);
        // None of the old files had this table. The query works only if the upgrade created it,
        // and zero rows shows that nothing was invented for it.
        EXPECT_EQ(query(f, "SELECT count(*) FROM notification_details")[0][0].as_int(), 0);
        // The original is moved aside during the upgrade and must be gone again after a success.
        EXPECT_FALSE(std::filesystem::exists(init::upgrade_aside_path(f.filename().string())));
    }
    // Reading from a table that an old file lacks could fail with just a log line and leave the
    // rows looking right, so the log is checked as well.
    EXPECT_EQ(count("Exception occurred while attaching/inserting"), 0);
    EXPECT_EQ(count("Exception occurred while upgrading db schema"), 0);
}

TEST_F(Upgrade, AFailingStepKeepsTheOriginalFileAndTheSqlBackup) {
    // Recorded as 1.2, but the table 1.2 added is missing: the step 1.2 to
    // 1.3 fails.
    make_old_db(user_db(), 1.1, "1.2");
    // Keeps the names and the SQL text of all tables and indexes, so that a single changed column
    // would show in the comparison afterwards.
    const auto tables = query(user_db(), "SELECT name, sql FROM sqlite_master ORDER BY name");
    const auto sql_backup = backup_files() / "orvacloud_u1.bkp";
    // A short known text stands in for the backup; finding the same bytes later shows that the
    // failed upgrade neither replaced nor removed it.
    write_file(sql_backup, "BEGIN TRANSACTION;\nCOMMIT;\n");
    set_install_type("upgrade");
    init::update_schema_on_app_upgrade();

    EXPECT_TRUE(query(user_db(), "SELECT name, sql FROM sqlite_master ORDER BY name") == tables);
    EXPECT_EQ(query(user_db(), "SELECT first_name FROM users")[0][0].as_text(), "Ann");
    EXPECT_EQ(query(user_db(), "SELECT count(*) FROM object_metadata")[0][0].as_int(), 2);
    auto ver = query(user_db(), "SELECT app_version, db_version FROM version_control");
    // The row still says 1.2, in line with the unchanged tables.
    EXPECT_EQ(ver[0][1].as_text(), "1.2");
    EXPECT_EQ(read_file(sql_backup), "BEGIN TRANSACTION;\nCOMMIT;\n");
    // The rung is named in the message, so this also shows that the failure came at the expected
    // step and happened once.
    EXPECT_EQ(count("Exception occurred while attaching/inserting old db 1.2 to 1.3"), 1);
    EXPECT_EQ(count("schema upgrade from 1.4 to 1.5"), 0);  // the ladder stopped there
}

TEST_F(Upgrade, VersionCasesOfTheUpgradeHandling) {
    // Same pair: untouched; stamp-only: row rewritten, nothing moved.
    make_old_db(user_db("same"), 1.8, "1.8");
    {
        // make_old_db records 2.00.3, so the row is raised to the installed version to get an
        // equal pair.
        auto db = DesktopDB::get_instance(user_db("same").string(), true);
        db->update_query("UPDATE version_control SET app_version='2.00.21'");
        db->close_connection();
    }
    make_old_db(user_db("stamp"), 1.8, "1.8");
    // Versions compare part by part as numbers: 2.1.0 is later than the
    // installed 2.00.21, so its row is not stamped back.
    make_old_db(user_db("later"), 1.8, "1.8");
    {
        // Compared by parts, 2 equals 2 and then 1 is greater than 0, so the 21 at the end of
        // 2.00.21 no longer matters.
        auto db = DesktopDB::get_instance(user_db("later").string(), true);
        db->update_query("UPDATE version_control SET app_version='2.1.0'");
        db->close_connection();
    }
    set_install_type("upgrade");
    init::update_schema_on_app_upgrade();
    // 2.00.3 is the older one because 3 is less than 21 as a number; compared as text, "3" would
    // sort after "21" and the row would be left alone.
    EXPECT_EQ(query(user_db("stamp"), "SELECT app_version FROM version_control")[0][0].as_text(),
              "2.00.21");
    EXPECT_EQ(query(user_db("later"), "SELECT app_version FROM version_control")[0][0].as_text(),
              "2.1.0");
    // Only the version row is rewritten for this file, so no copy is put aside.
    EXPECT_FALSE(std::filesystem::exists(init::upgrade_aside_path("orvacloud_stamp.db")));
    // Adds up the events of the three files: one in total, so the files that needed no change did
    // not record one of their own.
    const auto events =
        query(user_db("same"),
              "SELECT count(*) FROM analytics WHERE event_name='App_Upgraded'")[0][0]
            .as_int() +
        query(user_db("stamp"),
              "SELECT count(*) FROM analytics WHERE event_name='App_Upgraded'")[0][0]
            .as_int() +
        query(user_db("later"),
              "SELECT count(*) FROM analytics WHERE event_name='App_Upgraded'")[0][0]
            .as_int();
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(install_type());
}

TEST_F(Upgrade, NewerDatabaseStopsTheHandlingAndClearsTheTrigger) {
    // The tables are those of 1.8 and only the row says 1.9: the recorded version decides, not the
    // shape of the tables.
    make_old_db(user_db(), 1.8, "1.9");
    set_install_type("upgrade");
    init::update_schema_on_app_upgrade();
    EXPECT_EQ(count("Latest Version <= Currently installed Version"), 1);
    // The trigger goes although nothing was upgraded, so this outcome does not leave it behind for
    // the next start.
    EXPECT_FALSE(install_type());
    EXPECT_EQ(
        query(user_db(), "SELECT count(*) FROM analytics WHERE event_name='App_Upgraded'")[0][0]
            .as_int(),
        0);
    EXPECT_EQ(query(user_db(), "SELECT db_version FROM version_control")[0][0].as_text(), "1.9");
}

// One test walks through several starts in turn, and each relies on what the one before left: the
// trigger, the events file and the install state.
TEST_F(Upgrade, InstallTypesOtherThanUpgrade) {
    // Ordinary start: no trigger, one error line, nothing changes.
    init::update_schema_on_app_upgrade();
    // Without the registry value the handling ends in a logged error and does not throw to its
    // caller.
    EXPECT_EQ(count("Exception occurred while upgrading db schema, ex="), 1);
    // Leading blank: not a scenario, trigger stays.
    set_install_type(" new");
    init::update_schema_on_app_upgrade();
    EXPECT_EQ(count("Not an upgrade/install scenario"), 1);
    // The value is not trimmed, so the blank keeps it from matching, while upper and lower case
    // make no difference, as "NEW" shows further down.
    EXPECT_EQ(install_type(), " new");
    // A new install records one event and marks the configuration.
    set_config_state("new");
    // Both are needed for the install event: this trigger and the state "new" in the configuration
    // set just above.
    set_install_type("NEW");
    init::update_schema_on_app_upgrade();
    // No database exists in this test, and the event is found in the JSON file, not in an
    // analytics table.
    const Json events = Json::parse(read_file(app_files() / "ct_events.json"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["evtName"], "App_Installed");
    EXPECT_EQ(events[0]["evtData"]["App Version"], "2.00.21");
    EXPECT_EQ(events[0]["evtData"]["DB Version"], "1.8");
    EXPECT_TRUE(events[0]["evtData"].contains("Device Key"));
    EXPECT_EQ(read_config_file()["installState"], "installed");
    EXPECT_FALSE(install_type());
    // "new" once installed: nothing more, the trigger stays.
    set_install_type("new");
    init::update_schema_on_app_upgrade();
    // The state is "installed" by now, so the second "new" adds no event and the count stays at 1.
    EXPECT_EQ(Json::parse(read_file(app_files() / "ct_events.json")).size(), 1u);
    EXPECT_EQ(install_type(), "new");
}

namespace {

// An upgrade from the oldest schema of a database that kept its tokens in
// the clear leaves no token in any file but the secret store: not in the
// upgraded file, not in the file moved aside for the upgrade, not in the SQL
// backup that the older version wrote.
TEST_F(Upgrade, NoFileKeepsATokenInTheClearAfterTheUpgrade) {
    // The oldest schema gives the longest climb, and so the most chances for a token to be copied
    // somewhere on the way.
    make_old_db(user_db(), 1.0, "1.0");
    {
        auto db = DesktopDB::get_instance(user_db().string(), true);
        // The two tables get different tokens, so that the last checks can tell which pair reached
        // the secret store.
        db->update_query(
            "UPDATE users SET access_token='AT-user-7f3a', refresh_token='RT-user-7f3a'");
        db->update_query(
            "UPDATE app_phase SET access_token='AT-phase-9c1d', refresh_token='RT-phase-9c1d'");
        db->close_connection();
    }
    const auto sql_backup = backup_files() / "orvacloud_u1.bkp";
    database::dump_database_file(user_db(), sql_backup);
    // Makes sure that the backup does hold a token at first; without this, its absence at the end
    // would prove nothing.
    ASSERT_NE(read_file(sql_backup).find("RT-phase-9c1d"), std::string::npos);
    set_install_type("upgrade");
    init::update_schema_on_app_upgrade();

    // Asserted before the search, because an upgrade that did not run would make the following
    // results meaningless.
    ASSERT_EQ(query(user_db(), "SELECT db_version FROM version_control")[0][0].as_text(), "1.8");
    EXPECT_FALSE(std::filesystem::exists(init::upgrade_aside_path("orvacloud_u1.db")));
    std::size_t looked_at = 0;
    for (const auto& dir : {app_files(), backup_files()}) {
        // Walks through subfolders too, so a copy left in a working folder would be found.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            // The secret store's stand-in is where the tokens belong.
            if (!e.is_regular_file() || e.path().filename() == platform::secrets_file().filename())
                continue;
            ++looked_at;
            // The search goes over the raw bytes, not through SQL: SQLite can leave deleted or
            // overwritten values in unused parts of its pages, where a query would not show them.
            const std::string bytes = read_file(e.path());
            for (const char* token :
                 {"AT-user-7f3a", "RT-user-7f3a", "AT-phase-9c1d", "RT-phase-9c1d"}) {
                EXPECT_EQ(bytes.find(token), std::string::npos) << token << " in " << e.path();
            }
        }
    }
    // Guards against a walk that found nothing and so passed without looking; at least two files
    // have to be searched.
    EXPECT_GE(looked_at, 2u);
    // The later pair (the state row's) is the one kept.
    auto stored = platform::load_tokens("u1");
    // Stops here when nothing was stored, since the next lines use the value.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "AT-phase-9c1d");
    EXPECT_EQ(stored->refresh_token, "RT-phase-9c1d");
    // The rows themselves came through.
    EXPECT_EQ(query(user_db(), "SELECT first_name FROM users")[0][0].as_text(), "Ann");
    EXPECT_EQ(query(user_db(), "SELECT count(*) FROM object_metadata")[0][0].as_int(), 2);
}

// Linux keeps the installed version pair in the application folder: the
// first start records the install, a start of the same version does
// nothing, and a start of another version runs the upgrade: the schema
// ladder, the event, and the new pair kept.
class LinuxInstall : public Upgrade {
protected:
    // The base SetUp selects the Windows branch, so the variable has to be removed after it; in
    // the other order win32 would stay set.
    void SetUp() override {
        Upgrade::SetUp();
        ::unsetenv("ORVACLOUD_PLATFORM");
    }
    // Imitates a new start of the program. The state in memory is reset and the two paths are set
    // again before the initialization that needs them, while the files on disk carry over from the
    // previous start.
    void start() {
        init::reset_state();
        init::set_installation_folder(install_dir());
        init::set_config_file_path(config_path());
        EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
    }
    // The text is the application version, a tilde, the database version and a newline, as in
    // "2.00.21~1.8\n".
    std::string kept() const { return read_file(init::installed_version_file()); }
    // A missing events file counts as zero, so the tests can ask before anything was recorded.
    std::size_t install_events() const {
        const auto file = app_files() / "ct_events.json";
        return std::filesystem::exists(file) ? Json::parse(read_file(file)).size() : 0u;
    }
};

TEST_F(LinuxInstall, TheKeptVersionDecidesBetweenInstallUpgradeAndNeither) {
    // Together with the missing version file this makes the next start a first install.
    set_config_state("new");
    start();
    EXPECT_EQ(install_events(), 1u);
    EXPECT_EQ(read_config_file()["installState"], "installed");
    EXPECT_EQ(kept(), "2.00.21~1.8\n");
    // The Linux branch decides by the kept pair and leaves no install type in the registry.
    EXPECT_FALSE(reg::try_read(reg::kEnvironmentKey, "orvacloud_install_type"));

    start();
    // Still one event: the kept pair equals the running one, so this start is neither an install
    // nor an upgrade.
    EXPECT_EQ(install_events(), 1u);
    EXPECT_EQ(count("Not an upgrade/install scenario"), 1);

    make_old_db(user_db(), 1.7, "1.7");
    Json c = read_config_file();
    // The configuration holds the running pair in the same form as the kept file. With 2.1.0~1.8
    // here and 2.00.21~1.8 kept, the next start counts as an upgrade, and the 1.7 file has one
    // rung to climb.
    c["appVersion"] = "2.1.0~1.8";
    write_config_file(c);
    start();
    EXPECT_EQ(
        query(user_db(), "SELECT app_version, db_version FROM version_control")[0][1].as_text(),
        "1.8");
    EXPECT_EQ(query(user_db(), "SELECT app_version FROM version_control")[0][0].as_text(), "2.1.0");
    EXPECT_EQ(
        query(user_db(), "SELECT count(*) FROM analytics WHERE event_name='App_Upgraded'")[0][0]
            .as_int(),
        1);
    // The new pair replaces the old one, so that a further start of this version would find them
    // equal.
    EXPECT_EQ(kept(), "2.1.0~1.8\n");
    // Covers the log of all three starts, not just the upgrade.
    EXPECT_EQ(count("Exception occurred"), 0);
}

// A database left by an earlier version that kept no record is brought up
// to date at the first start that keeps one.
TEST_F(LinuxInstall, ADatabaseWithoutARecordedVersionIsUpgraded) {
    // No version file is written here, as in a first install, but a database is present, and that
    // makes the start an upgrade.
    make_old_db(user_db(), 1.6, "1.6");
    start();
    EXPECT_EQ(query(user_db(), "SELECT db_version FROM version_control")[0][0].as_text(), "1.8");
    EXPECT_EQ(kept(), "2.00.21~1.8\n");
    // Bringing an old database up to date must not be reported as an install.
    EXPECT_EQ(install_events(), 0u);
}

// An upgrade before anyone signed in has no database to bring up to date:
// it is recorded as done, with no error.
TEST_F(LinuxInstall, AnUpgradeWithoutADatabaseIsRecordedQuietly) {
    // The kept pair differs from the running one in the last part alone, 20 against 21, which is
    // enough to start the upgrade handling.
    write_file(init::installed_version_file(), "2.00.20~1.8\n");
    start();
    // The pair is brought up to date even with nothing to upgrade; otherwise the next start would
    // take the same path again.
    EXPECT_EQ(kept(), "2.00.21~1.8\n");
    EXPECT_EQ(count("No database to upgrade"), 1);
    EXPECT_EQ(count("Exception occurred"), 0);
}

}  // namespace
