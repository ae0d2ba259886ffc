// Install and upgrade handling and the schema upgrade ladder: an old
// database file is copied, table by table, into a new file created with the
// current table definitions.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/database.h"
#include "initialize/internal.h"
#include "initialize/upgrade_columns.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "token_store/token_store.h"

namespace orvacloud::initialize {

using database::DesktopDB;
using namespace upgrade_columns;

namespace {

// Database versions are held as doubles such as 1.1 and are compared with this tolerance. It is
// far smaller than the 0.1 between two versions, so it absorbs rounding noise without making
// neighbouring versions look equal.
constexpr double kEps = 1e-9;

// Gives the column list for both halves of a copy statement: {"id", "name"} becomes "id, name",
// and an empty list becomes an empty string.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
}

// One table copy within a step. The fields are filled by position in the step lists below, so
// changing their order changes the meaning of every list.
struct Copy {
    std::string table;
    // True for a table that an earlier step of the same pass has already copied: the rows are then
    // written again with more columns, and a row with the same unique key is replaced instead of
    // raising a conflict.
    bool replace = false;
    std::vector<std::string> columns;
    std::string label;  // empty: no success line
    // Selects the fixed statement for the version row; `columns` is then ignored and may be empty.
    bool version_row = false;
    // Copied only where the old file has the table, which some files of the
    // step's version lack.
    bool if_present = false;

    // Builds, for example, "INSERT INTO analytics(event_id, event_name) SELECT event_id,
    // event_name FROM old_db.analytics". Naming the columns on both sides keeps the copy
    // independent of their order in either file, and new columns left out of the list take their
    // defaults. The unqualified target name resolves to the new file, because SQLite looks in the
    // main database before an attached one.
    std::string statement() const {
        const std::string verb = replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
        if (version_row) {
            // The id is written as the constant 0 and not read from the old row.
            return verb + table +
                   "(id, app_version, db_version) SELECT 0, app_version, db_version FROM old_db." +
                   table;
        }
        return verb + table + "(" + join(columns) + ") SELECT " + join(columns) + " FROM old_db." +
               table;
    }
};

// Runs one step: opens the new file, attaches the old one as old_db and performs the copies in
// list order. The first copy that throws ends the step with ReturnCode::exception, and the copies
// after it are not tried. Rows already written are not taken back here;
// update_schema_on_app_upgrade discards the whole new file when a pass fails.
ReturnCode run_step(const char* from, const char* to, const std::vector<Copy>& copies,
                    const std::string& curr_db_name, const std::filesystem::path& old_db_path,
                    double upgrade_to_version) {
    auto& log = logger::logger();
    log.info(fill("schema upgrade from {} to {}", {from, to}));
    // Outside the guarded part: a failure here ends the whole ladder.
    auto db = DesktopDB::get_instance(curr_db_name, true, upgrade_to_version);
    try {
        // The alias must stay old_db, since Copy::statement() and the table check below both use
        // that name. Binding the path as a parameter lets it contain quotes or blanks.
        db->select_query(" ATTACH DATABASE ? AS old_db; ", {old_db_path.string()});
        log.info(fill("Attached db {} successfully", {old_db_path.string()}), &log_params);
        for (const auto& c : copies) {
            // The check has to come before the copy: selecting from a table that does not exist
            // raises an error, which would fail the whole step.
            if (c.if_present &&
                db->select_query("SELECT 1 FROM old_db.sqlite_master WHERE type = 'table' AND "
                                 "name = ?",
                                 {c.table})
                    .empty()) {
                log.info(fill("The old db {} has no {} table; nothing to copy",
                              {old_db_path.string(), c.table}),
                         &log_params);
                continue;
            }
            db->insert_query(c.statement());
            if (!c.label.empty()) {
                log.info(fill("Copied data into {} table from db {} successfully",
                              {c.label, old_db_path.string()}),
                         &log_params);
            }
        }
        db->close_connection();
        return ReturnCode::success;
    } catch (const std::exception& e) {
        db->close_connection();
        log.info(fill("Exception occurred while attaching/inserting old db {} to {}, error: {}",
                      {from, to, e.what()}));
        return ReturnCode::exception;
    }
}

// The app version's text, checked to be a dotted version.
std::string app_version(const std::optional<std::string>& text) {
    // Called for its check alone; the parsed numbers are dropped. Text such as "2..1" or "2.x"
    // makes version_components throw std::invalid_argument, and the text is otherwise returned
    // unchanged.
    if (!text) throw std::invalid_argument("no app version");
    version_components(*text);
    return *text;
}

// Brings a version back to one decimal after adding 0.1. In doubles 1.1 + 0.1 gives
// 1.2000000000000002, and without rounding such errors would add up over several passes.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// One decimal is what the ladder's versions need: 1.6 gives "1.6". The text goes into log lines
// and into the version row of an intermediate pass.
std::string version_text(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The installed versions and the device fields of an install or upgrade event.
void add_event_details(Json& data, const std::vector<std::string>& latest_versions) {
    // Needs both elements, the app version at index 0 and the database version at index 1. Keys
    // that `data` already holds are kept unless the event data has the same key.
    data.update(analytics_event_data(true, VersionPair{latest_versions[0], latest_versions[1]}));
}

// The install or upgrade is handled: Windows deletes the installer's
// trigger; Linux keeps the installed version pair, which the next start
// compares with the one installed then.
void clear_install_type() {
    // On a platform that is neither of the two nothing is done.
    if (platform::is_win32()) {
        platform::registry::delete_value(platform::registry::kEnvironmentKey,
                                         "orvacloud_install_type");
    } else if (platform::is_linux()) {
        // A failure to write the file is logged and not passed on, so the callers finish normally
        // even when the version could not be recorded.
        try {
            const auto file = installed_version_file();
            std::filesystem::create_directories(file.parent_path());
            platform::write_file_atomically(file, installed_versions() + "\n");
        } catch (const std::exception& e) {
            logger::logger().error(
                fill("The installed version could not be recorded: {}", {e.what()}));
        }
    }
}

// Removes a database together with SQLite's side files. A journal or write-ahead log left behind
// could be taken by SQLite as belonging to the next file of the same name, such as the old
// database moved back after a failed pass. Missing files and failed removals are ignored.
void remove_db_file(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    for (const char* s : {"-journal", "-wal", "-shm"}) {
        auto side = p;
        side += s;
        std::filesystem::remove(side, ec);
    }
}

// Moves a file over whatever is at the target. The rename is tried first because it needs no
// second copy of the data. In the fallback the original is removed only after copy_file has
// returned; if the copy throws, the original is still there.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return;
    // Another volume: copy, then remove the original.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(from);
}

// Writes the version row of a finished file. Errors are logged and swallowed, so a caller can't
// tell from the return whether the row was written.
void stamp(const std::filesystem::path& db_path, const std::string& app_version,
           const std::string& db_version) {
    // Declared outside the try block so that the handler can close the connection; it is still
    // null there if opening the database threw.
    std::shared_ptr<DesktopDB> db;
    try {
        db = DesktopDB::get_instance(db_path.string(), true);
        detail::insert_version_row(*db, app_version, db_version);
        db->close_connection();
    } catch (const std::exception&) {
        if (db) db->close_connection();
        logger::logger().exception("Exception occurred while inserting upgraded version details");
    }
}

// In the state row an empty text and the text "0" both stand for no token, and so does a value
// that is not text, such as NULL.
bool holds_token(const database::Value& v) {
    return v.is_text() && !v.as_text().empty() && v.as_text() != "0";
}

// Moves the tokens that an older version kept in the clear in `users` and
// `app_phase` into the secret store, then wipes them from the upgraded file,
// its free pages included.  A pair the secret store does not take stays
// where it is (the user stays signed in) and is logged.  Returns whether the
// file holds no token any more.
bool move_tokens_out(const std::filesystem::path& db_path) {
    auto& log = logger::logger();
    std::shared_ptr<DesktopDB> db;
    bool all_moved = true;
    try {
        db = DesktopDB::get_instance(db_path.string(), true);
        // Must be set before the updates: SQLite then overwrites deleted content with zeros
        // instead of leaving the old bytes in the file.
        db->execute_script("PRAGMA secure_delete=ON");
        bool wiped = false;
        // coalesce makes NULL count as empty, so a row is picked when at least one of its two
        // tokens is set.
        auto users = db->select_query(
            "SELECT user_id, access_token, refresh_token FROM users WHERE "
            "coalesce(access_token, '') != '' OR coalesce(refresh_token, '') != ''");
        for (const auto& r : users) {
            // The store comes first and the wipe second. In the opposite order a refused pair
            // would be lost from both places.
            if (!token_store::store(r[0].as_text(), {r[1].as_text(), r[2].as_text()})) {
                all_moved = false;
                continue;
            }
            // IS, unlike =, also matches when the bound user_id is NULL.
            db->update_query(
                "UPDATE users SET access_token=NULL, refresh_token=NULL WHERE user_id IS ?",
                {r[0]});
            wiped = true;
        }
        // The state row's pair is the later one (it was written last), so it
        // goes to the store after the user row's.
        auto phase = db->select_query(
            "SELECT id, user_id, access_token, refresh_token FROM "
            "app_phase");
        for (const auto& r : phase) {
            if (!holds_token(r[2]) && !holds_token(r[3])) continue;
            // A "0" in one half of the pair is passed on as an empty string, so the placeholder
            // never reaches the store as if it were a token.
            const std::string access = holds_token(r[2]) ? r[2].as_text() : "";
            const std::string refresh = holds_token(r[3]) ? r[3].as_text() : "";
            if (!token_store::store(r[1].as_text(), {access, refresh})) {
                all_moved = false;
                continue;
            }
            // The row is matched by its own id and not by user_id. Its tokens become empty
            // strings, while the users table gets NULL; holds_token treats both as no token.
            db->update_query("UPDATE app_phase SET access_token='', refresh_token='' WHERE id=?",
                             {r[0]});
            wiped = true;
        }
        // VACUUM rebuilds the whole file from its live content, which drops the free pages. That
        // costs time on a large database, so it is done only if a row was wiped.
        if (wiped) db->execute_script("VACUUM");
        db->close_connection();
    } catch (const std::exception& e) {
        if (db) db->close_connection();
        log.error(fill("Could not move the tokens of the upgraded database {}: {}",
                       {db_path.filename().string(), e.what()}));
        // An error counts as "tokens may remain", which makes finish_upgrade leave the SQL backup
        // alone.
        return false;
    }
    if (!all_moved)
        log.error("The secret store did not take the stored tokens; they stay in the database");
    return all_moved;
}

}  // namespace

namespace {

// After the last pass: no file that the upgrade leaves holds a token in the
// clear.  The upgraded file's tokens go to the secret store, the file moved
// aside for the upgrade (the old schema, tokens and all) is removed, and an
// SQL backup written by the older version is written again from the
// upgraded file.
void finish_upgrade(const std::filesystem::path& full, const std::string& name) {
    // The result is kept until the aside file is gone, because that file is removed whether or not
    // the tokens could be moved.
    const bool clean = move_tokens_out(full);
    remove_db_file(upgrade_aside_path(name));
    // With tokens still in the upgraded file, a new dump would write them out in the clear again.
    if (!clean) return;
    // For "main.db" the backup is "main.bkp" in the backup folder.
    std::filesystem::path backup = std::filesystem::path(name).stem();
    backup += ".bkp";
    backup = std::filesystem::path(config_text("appFilesBackUpPath").value_or("")) / backup;
    std::error_code ec;
    // Only an existing backup is replaced; none is created here. An error during the check also
    // counts as no backup.
    if (!std::filesystem::exists(backup, ec)) return;
    try {
        database::dump_database_file(full, backup);
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("Could not write the backup of the upgraded database again: {}", {e.what()}));
    }
}

}  // namespace

// Gives the place where the old file waits during a pass: "main.db" becomes "main.upgrade.db" in
// the backup folder. Any directory part of the argument is dropped, so a bare name and a full path
// give the same result. The upgrade loop and finish_upgrade both rely on this to reach the same
// file.
std::filesystem::path upgrade_aside_path(const std::string& db_file_name) {
    std::string name = std::filesystem::path(db_file_name).filename().string();
    if (name.size() > 3 && name.ends_with(".db")) name.resize(name.size() - 3);
    return std::filesystem::path(config_text("appFilesBackUpPath").value_or("")) /
           (name + ".upgrade.db");
}

// --- the steps -------------------------------------------------------------

ReturnCode schema_upgrade_1_0_to_1_1(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // Every pass starts with this step, whatever version the old file has, so the columns listed
    // here must exist in each version that can be upgraded. Plain inserts are enough because no
    // earlier step has copied rows into the new file. The version row copied here is later written
    // anew by stamp().
    return run_step(
        "1.0", "1.1",
        {{"users", false, cols(kUsers10), "users"},
         {"object_metadata", false, cols(kObjectMetadata10), "object metadata"},
         {"app_phase", false, cols(kAppPhase10), "app phase"},
         {"object_download", false, cols(kObjectDownload10), "object download"},
         {"nms_events",
          false,
          {"nms_id", "event_id", "is_dir", "src_path", "dest_path"},
          "nms events"},
         {"upload_events",
          false,
          {"upload_id", "event_id", "is_dir", "src_path", "dest_path"},
          "upload events"},
         {"version_control", false, {}, "version control", true},
         // Notifications saved at logout or exit for the next start.  Files
         // written by older clients may have no such table (the 1.0 schema
         // had none): it is copied only where the old file has it.  Each
         // pass builds a new file and runs this step once, so the rows are
         // copied once.
         {"notification_details",
          false,
          {"notification_code", "priority", "notification_title", "notification_content"},
          "notification details",
          false,
          true}},
        n, o, v);
}

ReturnCode schema_upgrade_1_1_to_1_2(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // No other step copies this table, so a plain insert is used. It runs in each pass to 1.2 or
    // higher.
    return run_step("1.1", "1.2",
                    {{"analytics",
                      false,
                      {"event_id", "event_name", "created_date", "event_data"},
                      "analytics"}},
                    n, o, v);
}

ReturnCode schema_upgrade_1_2_to_1_3(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // Its first use is the pass from 1.2 to 1.3, so the old file must already have this table at
    // version 1.2.
    return run_step("1.2", "1.3",
                    {{"nms_ignored_events",
                      false,
                      {"nms_id", "event_id", "is_dir", "path", "src_path", "dest_path"},
                      "nms_ignored_events"}},
                    n, o, v);
}

ReturnCode schema_upgrade_1_4_to_1_5(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // The first step has already copied the users rows without these two columns. Replacing them
    // here, with the full column list, fills the columns in. The list must name all columns to be
    // kept, since a replaced row loses the values that are not listed.
    return run_step("1.4", "1.5",
                    {{"users", true, cols(kUsers10, {"paid_plan_info", "oc_ent_info"}), "users"}},
                    n, o, v);
}

ReturnCode schema_upgrade_1_5_to_1_6(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // In a pass to 1.6 or higher this is the third copy of the users rows, after the 1.1 and 1.5
    // steps. The last one wins, so its list repeats the earlier columns and adds
    // security_bookmark.
    return run_step(
        "1.5", "1.6",
        {{"users", true, cols(kUsers10, {"paid_plan_info", "oc_ent_info", "security_bookmark"}),
          "users"}},
        n, o, v);
}

ReturnCode schema_upgrade_1_6_to_1_7(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // The three backup tables are copied for the first time here, while the app_phase rows from
    // the first step are replaced by ones that carry backup_enable.
    return run_step("1.6", "1.7",
                    {{"backup_details", true, cols(kBackupDetails16), "backup_details"},
                     {"backup_objects", true, cols(kBackupObjects16), "backup_objects"},
                     {"backup_events",
                      true,
                      {"id", "event_id", "is_dir", "src_path", "dest_path"},
                      "backup_events"},
                     {"app_phase", true, cols(kAppPhase10, {"backup_enable"}), "app phase"}},
                    n, o, v);
}

ReturnCode schema_upgrade_1_7_to_1_8(const std::string& n, const std::filesystem::path& o,
                                     double v) {
    // Replaces the app_phase rows once more, now with next_link. The empty label means that this
    // copy logs no success line.
    return run_step("1.7", "1.8",
                    {{"app_phase", true, cols(kAppPhase10, {"backup_enable", "next_link"}), ""}}, n,
                    o, v);
}

// --- the ladder ------------------------------------------------------------

ReturnCode upgrade_db_schema(const std::string& db_file_name,
                             const std::filesystem::path& db_backup_path,
                             double upgrade_to_version) {
    // Runs one pass: every step up to the target version, all reading the same old file and
    // writing the same new one. A pass from 1.5 to 1.6, for instance, begins again at the 1.0 to
    // 1.1 step, because the new file starts without the old rows.
    auto& log = logger::logger();
    // A target outside 1.1 to 1.8 is refused before any file is opened. The caller treats
    // abort_thread like any other failure and moves the old file back.
    if (upgrade_to_version < 1.1 - kEps || upgrade_to_version > 1.8 + kEps) {
        log.info("No matching db version");
        return ReturnCode::abort_thread;
    }
    using Step = ReturnCode (*)(const std::string&, const std::filesystem::path&, double);
    struct Rung {
        double version;
        Step step;
    };
    // The order must stay ascending: the loop stops at the first rung above the target, and the
    // replacing steps rely on running after the narrower copies. A new schema version needs a rung
    // here and a higher upper bound in the check above.
    const Rung rungs[] = {{1.1, schema_upgrade_1_0_to_1_1}, {1.2, schema_upgrade_1_1_to_1_2},
                          {1.3, schema_upgrade_1_2_to_1_3}, {1.4, nullptr},
                          {1.5, schema_upgrade_1_4_to_1_5}, {1.6, schema_upgrade_1_5_to_1_6},
                          {1.7, schema_upgrade_1_6_to_1_7}, {1.8, schema_upgrade_1_7_to_1_8}};
    try {
        for (const auto& r : rungs) {
            // For target 1.3 the rungs 1.1, 1.2 and 1.3 run and the loop ends at 1.4. The
            // tolerance keeps the target's own rung from being skipped through rounding.
            if (upgrade_to_version + kEps < r.version) break;
            // A version without a copy of its own still has a rung. The two users columns are
            // first read from the old file in the 1.5 step.
            if (!r.step) {
                log.info(
                    "Create 2 new columns in oc_users_table and copy is of table is done in 1.0 "
                    "and "
                    "higher so no need to copy now. Copy the 2 new columns from next version "
                    "onwards.");
                continue;
            }
            // A failed step leaves the new file partly built: stop here and
            // say so, so the caller keeps the old file.
            if (r.step(db_file_name, db_backup_path, upgrade_to_version) != ReturnCode::success) {
                return ReturnCode::exception;
            }
        }
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log.exception(fill("Exception occurred while upgrading db schema to version {}, error: {}",
                           {version_text(upgrade_to_version), e.what()}),
                      &log_params);
        return ReturnCode::exception;
    }
}

// --- install and upgrade handling -------------------------------------------

void update_schema_on_app_upgrade(const InstallType& val) {
    // Decides between a first installation, an upgrade and neither. An upgrade treats each
    // database in turn and then records one event. Exceptions that reach the outer handler are
    // logged there, so the caller sees none of them.
    auto& log = logger::logger();
    try {
        std::string install_type;
        if (platform::is_win32()) {
            install_type = platform::registry::read_value(platform::registry::kEnvironmentKey,
                                                          "orvacloud_install_type")
                               .data;
        } else {
            // at() throws on an empty `val`, which ends in the handler below as a logged error.
            install_type = val.at(0);
        }
        for (auto& c : install_type) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (install_type != "upgrade" && install_type != "new") {
            log.info("Not an upgrade/install scenario");
            return;
        }
        load_device_info();
        // Both versions are parsed before any database is touched, so a malformed installed
        // version stops the run while all files are unchanged.
        const auto latest_versions = detail::split_versions(installed_versions());
        const std::string latest_app_version = app_version(latest_versions[0]);
        const double latest_db_version = detail::parse_db_version(latest_versions[1]);

        if (install_type == "new") {
            // Any state other than "new" means that the installation event is not to be recorded
            // again.
            if (config_text("installState") != std::optional<std::string>("new")) {
                // Linux: the installation was recorded before this
                // version file was kept; keep it from now on.
                if (platform::is_linux()) clear_install_type();
                return;
            }
            Json evt_data = Json::object();
            add_event_details(evt_data, latest_versions);
            Json event = Json::object();
            event["evtType"] = "event";
            event["evtName"] = "App_Installed";
            event["createdDate"] = now_seconds();
            event["evtData"] = evt_data;
            // The event is inserted before the state changes. If the insert throws, installState
            // stays "new" and the trigger stays in place, so a later run can try again.
            insert_analytics_json(event);
            set_config_key("installState", "installed");
            update_config_file();
            clear_install_type();
            return;
        }

        // Upgrade.
        set_config_key("installState", "upgrade");
        update_config_file();
        if (platform::is_win32()) {
            // The icon is a side matter: an error here is logged and the database upgrade goes on.
            try {
                const std::string key = "Software\\Classes\\CLSID\\{" +
                                        config_text("appId").value_or("") + "}\\DefaultIcon";
                std::error_code ec;
                auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
                platform::registry::set_value(key, "", exe.string(), "REG_EXPAND_SZ");
            } catch (const std::exception&) {
                log.exception("error while changing navigation icon");
            }
        }

        const auto app_file_path = config_text("appFilesPath");
        // Both folders are needed before the first file is moved, because the old file is set
        // aside in the backup folder.
        if (!app_file_path || !config_text("appFilesBackUpPath")) {
            throw std::runtime_error("appFilesPath or appFilesBackUpPath is missing");
        }
        std::vector<std::string> dblist;
        std::error_code ec;
        if (std::filesystem::is_directory(*app_file_path, ec)) {
            for (const auto& e : std::filesystem::directory_iterator(*app_file_path)) {
                const std::string n = e.path().filename().string();
                // Hidden files and anything that is not a regular file are left out; the next line
                // then keeps names ending in ".db" with at least one character before it.
                if (n.empty() || n[0] == '.' || !e.is_regular_file()) continue;
                if (n.size() > 3 && n.ends_with(".db")) dblist.push_back(n);
            }
        }
        // On other platforms an empty list goes on to the check after the loop, which throws.
        if (dblist.empty() && platform::is_linux()) {
            // Nobody has signed in on this installation yet: no database
            // to bring up to date.
            log.info("No database to upgrade", &log_params);
            clear_install_type();
            return;
        }
        // Holds the path and the versions read before any change. With several databases the last
        // one visited supplies the old versions for the event and also receives it.
        std::optional<std::pair<std::string, VersionPair>> last_handled;
        for (const auto& name : dblist) {
            bool upgraded = false;
            const std::filesystem::path full = std::filesystem::path(*app_file_path) / name;
            const VersionPair current_versions = get_versions_info(full.string(), true);
            const std::string curr_app_version = app_version(current_versions.first);
            if (!current_versions.second)
                throw std::runtime_error("no database version in " + name);
            double curr_db_version = detail::parse_db_version(*current_versions.second);
            last_handled = std::make_pair(full.string(), current_versions);

            // Same schema but a newer app: the tables can stay, and only the version row is
            // written. Versions compare number by number, so "2.9" is older than "2.10".
            if (compare_versions(curr_app_version, latest_app_version) < 0 &&
                std::fabs(curr_db_version - latest_db_version) < kEps) {
                stamp(full, latest_versions[0], latest_versions[1]);
                continue;
            }
            // A file with a newer schema than the installed one ends the whole run, not just this
            // file: the remaining databases are not visited and no upgrade event is recorded.
            if (latest_db_version + kEps < curr_db_version) {
                log.info("Latest Version <= Currently installed Version", &log_params);
                clear_install_type();
                return;
            }
            // Goes up one version per pass. From 1.5 to 1.7 the 1.5 file is set aside and a 1.6
            // file is built from it; then the 1.6 file is set aside and the 1.7 file is built.
            // Each newly reached step thus reads a file of the version just before it.
            while (latest_db_version > curr_db_version + kEps) {
                const double from_version = curr_db_version;
                curr_db_version = round1(curr_db_version + 0.1);
                const auto aside = upgrade_aside_path(name);
                std::filesystem::create_directories(aside.parent_path());
                // Replaces the aside file of the previous pass, so at most one older generation of
                // the database is kept.
                move_replacing(full, aside);
                const ReturnCode ret = upgrade_db_schema(full.string(), aside, curr_db_version);
                if (ret != ReturnCode::success) {
                    // Keep the file as it was before this pass: the rebuilt
                    // file is incomplete (or was never made).
                    remove_db_file(full);
                    move_replacing(aside, full);
                    log.error(
                        fill("Upgrade of {} to version {} failed; it stays at version {}",
                             {name, version_text(curr_db_version), version_text(from_version)}));
                    break;
                }
                // The row names the schema this pass built, so a later
                // failed pass leaves a file whose row tells the truth.
                const bool last_pass = !(latest_db_version > curr_db_version + kEps);
                stamp(full, latest_versions[0],
                      last_pass ? latest_versions[1] : version_text(curr_db_version));
                // Stays false when a pass fails, as the break comes earlier; the token move and
                // the removal of the aside file are then skipped.
                upgraded = last_pass;
            }
            if (upgraded) finish_upgrade(full, name);
        }

        if (!last_handled) throw std::runtime_error("no database file was handled");
        Json event_data = Json::object();
        event_data["Old App Version"] = last_handled->second.first.value_or("");
        event_data["Old DB Version"] = last_handled->second.second.value_or("");
        add_event_details(event_data, latest_versions);
        std::shared_ptr<DesktopDB> db;
        // Failing to record the event does not undo or repeat the upgrade: the error is logged and
        // the trigger is still cleared below.
        try {
            db = DesktopDB::get_instance(last_handled->first, true);
            db->insert_query(
                " INSERT INTO analytics(event_name, created_date, event_data) VALUES(?,?,?) ",
                {"App_Upgraded", now_seconds(), dump_compact(event_data)});
            db->close_connection();
        } catch (const std::exception&) {
            if (db) db->close_connection();
            log.exception("Exception occurred while inserting 'AppUpgrade' event data");
        }
        clear_install_type();
    } catch (const std::exception& e) {
        // An exception raised before clear_install_type leaves the trigger, or the recorded
        // version pair, as it was.
        log.exception(fill("Exception occurred while upgrading db schema, ex={}", {e.what()}));
    }
}

}  // namespace orvacloud::initialize
