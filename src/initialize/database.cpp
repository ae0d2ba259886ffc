// The version record, the SQL-text backup and restore of a user's database
// and its periodic self-diagnosis.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "base/database.h"
#include "initialize/internal.h"

namespace orvacloud::initialize {

using database::DbError;
using database::DesktopDB;

namespace detail {

std::vector<std::string> split_versions(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '~') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.size() < 2) throw std::runtime_error("version pair without '~': " + text);
    return parts;
}

double parse_db_version(const std::string& text) {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v)) {
        throw std::invalid_argument("not a database version: " + text);
    }
    return v;
}

void insert_version_row(DesktopDB& db, const std::string& app_version,
                        const std::string& db_version) {
    db.insert_query(
        " INSERT OR REPLACE INTO version_control(id, app_version, db_version) VALUES(0,?,?) ",
        {app_version, db_version});
}

}  // namespace detail

namespace {

const char* kStateTable = "app_phase";

// How long the self-check may read the file.
constexpr std::chrono::seconds kIntegrityCheckTime{60};

// When a start leaves the new dump to the timer (see run_self_diagnose), the
// timer's first run comes this long after the start at the latest: after the
// start's first sync, before the backup falls much further behind.
constexpr double kDeferredBackupSeconds = 600.0;

// The process-wide access object when it works on `db_file` (the signed-in
// user's file), else an object of its own on that file.
std::shared_ptr<DesktopDB> db_object_for(const std::filesystem::path& db_file,
                                         std::optional<double> create_version = {}) {
    if (DesktopDB::current_file() == db_file) {
        return create_version ? DesktopDB::get_instance_with_version(*create_version)
                              : DesktopDB::get_instance();
    }
    return DesktopDB::get_instance(db_file.string(), true, create_version);
}

// The database has its application-state row.
bool has_state_row(const std::filesystem::path& db_file) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(1) FROM app_phase", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            ok = sqlite3_column_int64(st, 0) > 0;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return ok;
}

// The backup file holds the application-state row (a dump lists it early:
// tables come in name order).
bool backup_has_state_row(const std::filesystem::path& backup) {
    if (database::is_sqlite_file(backup)) return has_state_row(backup);
    std::ifstream in(backup, std::ios::binary);
    std::string line;
    const std::string needle = fill("INSERT INTO \"{}\"", {kStateTable});
    while (std::getline(in, line)) {
        if (line.rfind(needle, 0) == 0) return true;
    }
    return false;
}

void move_if_exists(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
    auto out = p;
    out += suffix;
    return out;
}

// Rebuilds a damaged file from its backup.  The damaged file is kept as
// "<file>.corrupt"; the live file is replaced only once the rebuild in a
// temporary file succeeded.  `live` (the access object on the file, when one
// is open) is closed meanwhile, so that no call on it runs until the rebuilt
// file is in place.  Without a backup nothing is touched and this throws.
void repair_from_backup(DesktopDB* live, const std::filesystem::path& db_file,
                        const std::filesystem::path& db_backup_file) {
    std::error_code ec;
    if (!std::filesystem::exists(db_backup_file, ec)) {
        const std::string what = "Database " + db_file.string() +
                                 " is damaged and there is no backup to rebuild it from; it is "
                                 "kept as it is";
        logger::logger().error(what);
        throw DatabaseUnrecoverable(what);
    }
    auto rebuild = [&] {
        const auto aside = with_suffix(db_file, ".corrupt");
        std::filesystem::copy_file(db_file, aside,
                                   std::filesystem::copy_options::overwrite_existing);
        // A journal of the damaged file must not be replayed into the new one.
        for (const char* s : {"-journal", "-wal", "-shm"}) {
            move_if_exists(with_suffix(db_file, s), with_suffix(aside, s));
        }
        database::restore_database_file(db_file, db_backup_file);
    };
    if (live) {
        live->with_connection_closed(rebuild);
    } else {
        rebuild();
    }
    logger::logger().info("Database " + db_file.string() + " was rebuilt from its backup");
}

// The access object already open on `db_file`, if any; never opens one (an
// open on an empty file would give it the empty tables of a new database).
std::shared_ptr<DesktopDB> open_object_for(const std::filesystem::path& db_file) {
    if (DesktopDB::current_file() != db_file) return nullptr;
    return DesktopDB::existing_instance();
}

// The open of a user's database file found it empty or not a database:
// rebuilt from the user's backup when there is one; otherwise the open goes
// on with the file as it is.
void rebuild_before_open(const std::filesystem::path& db_file) {
    const std::string name = db_file.filename().string();
    const std::string prefix = "orvacloud_", suffix = ".db";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return;
    }
    const auto files =
        user_db_files(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!files || files->first.lexically_normal() != db_file.lexically_normal()) return;
    std::error_code ec;
    if (!std::filesystem::exists(files->second, ec)) return;
    logger::logger().error("Database " + db_file.string() +
                           " is empty or not a database; rebuilding it from its backup");
    repair_from_backup(nullptr, db_file, files->second);
}

}  // namespace

void install_damaged_database_rule() { DesktopDB::set_damaged_file_handler(&rebuild_before_open); }

// --- version record --------------------------------------------------------

ReturnCode insert_version_control_info() {
    try {
        const auto parts = detail::split_versions(installed_versions());
        auto db = DesktopDB::get_instance();
        detail::insert_version_row(*db, parts[0], parts[1]);
        logger::logger().info("Application version details inserted successfully");
        return ReturnCode::success;
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("Exception occurred while inserting Application version details, error: {}",
                 {e.what()}));
        return ReturnCode::exception;
    }
}

VersionPair get_versions_info(const std::string& db_file_name, bool is_db_upgrade) {
    std::shared_ptr<DesktopDB> db;
    try {
        db = DesktopDB::get_instance(db_file_name, is_db_upgrade);
        auto rows =
            db->select_query(" SELECT app_version, db_version from version_control where id=0 ");
        if (is_db_upgrade) db->close_connection();
        if (rows.empty()) throw std::out_of_range("version_control has no row 0");
        return {rows[0].at(0).opt_text(), rows[0].at(1).opt_text()};
    } catch (const std::exception& e) {
        if (db && is_db_upgrade) db->close_connection();
        logger::logger().error(
            fill("Exception occurred while fetching version details, error: {}", {e.what()}));
        return {std::nullopt, std::nullopt};
    }
}

Json analytics_event_data(bool device, const std::optional<VersionPair>& versions) {
    const VersionPair v = versions ? *versions : get_versions_info();
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
    auto& details = device_details();
    auto field = [&](const char* key) { return details.get(key).value_or(Json()); };
    Json data = Json::object();
    data["App Version"] = text(v.first);
    data["DB Version"] = text(v.second);
    if (device) {
        data["Device Make"] = field("make");
        data["Device Model"] = field("model");
    }
    data["Platform"] = field("platformType");
    data["OS Version"] = field("platformVersion");
    if (device) data["Device Key"] = field("deviceKey");
    return data;
}

// --- backup and restore ----------------------------------------------------

void backup_orvacloud_db(const std::filesystem::path& db_file,
                         const std::filesystem::path& db_backup_file) {
    database::dump_database_file(db_file, db_backup_file);
    logger::logger().info("Backup performed successfully.");
}

void restore_orvacloud_db(const std::filesystem::path& db_file,
                          const std::filesystem::path& db_backup_file) {
    std::error_code ec;
    if (std::filesystem::exists(db_file, ec) && std::filesystem::file_size(db_file, ec) > 0) {
        throw DbError(SQLITE_ERROR, SQLITE_ERROR,
                      "restore refused: the database " + db_file.string() + " exists");
    }
    database::restore_database_file(db_file, db_backup_file);
}

// --- self-diagnosis --------------------------------------------------------

namespace {

// The health check; `whole_pages` adds the read of every page of every table
// and index before the application-state count.
ReturnCode diagnose(const std::filesystem::path& path, bool whole_pages) {
    // An empty file is no database: whatever it held is gone.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 &&
        !ec) {
        return ReturnCode::failure;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    auto close = [&] {
        if (st) sqlite3_finalize(st);
        st = nullptr;
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    };
    auto judge = [&](int rc) {
        int primary = rc & 0xff;
        close();
        // Damage is what SQLite says it is: not a database, or corrupt.
        return (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? ReturnCode::failure
                                                                       : ReturnCode::exception;
    };
    // A connection of this thread alone: no lock taken around each call.
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return judge(rc);
    sqlite3_busy_timeout(db, 2000);
    sqlite3_extended_result_codes(db, 1);
    if (whole_pages) {
        // Every page of every table and index is read, within a time bound: a
        // check that cannot finish in time says nothing (the next one tries
        // again).
        const auto deadline = std::chrono::steady_clock::now() + kIntegrityCheckTime;
        sqlite3_progress_handler(
            db, 10000,
            [](void* end) {
                return std::chrono::steady_clock::now() >
                               *static_cast<std::chrono::steady_clock::time_point*>(end)
                           ? 1
                           : 0;
            },
            const_cast<std::chrono::steady_clock::time_point*>(&deadline));
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
        if (rc != SQLITE_OK) return judge(rc);
        bool sound = true;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (text == nullptr || std::string_view(text) != "ok") sound = false;
        }
        if (rc != SQLITE_DONE) return judge(rc);
        sqlite3_finalize(st);
        st = nullptr;
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        if (!sound) {
            close();
            return ReturnCode::failure;
        }
    }

    rc = sqlite3_prepare_v2(db, "SELECT count(1) from app_phase", -1, &st, nullptr);
    if (rc != SQLITE_OK) return judge(rc);
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) return judge(rc);
    const auto count = sqlite3_column_int64(st, 0);
    close();
    return (count == 0 || count == 1) ? ReturnCode::success : ReturnCode::failure;
}

}  // namespace

ReturnCode self_diagnose_database(const std::filesystem::path& path) {
    return diagnose(path, true);
}

void schedule_self_diagnose(const std::filesystem::path& db_file,
                            const std::filesystem::path& db_backup_file) {
    detail::run_self_diagnose(db_file, db_backup_file, detail::SelfCheckRun::caller);
}

void detail::run_self_diagnose(const std::filesystem::path& db_file,
                               const std::filesystem::path& db_backup_file, SelfCheckRun run) {
    std::error_code ec;
    std::shared_ptr<DesktopDB> db;
    // A dump of an earlier run, or the copy a timer's run checks, that a
    // kill ended left its file.
    if (run == SelfCheckRun::caller) {
        database::remove_leftover_dumps(db_backup_file);
        std::filesystem::remove(with_suffix(db_file, ".check"), ec);
    }
    // The scheduled run reads every page and may dump the whole file: its
    // two lines tell in the log what that cost a long-running session.
    if (run == SelfCheckRun::timer) {
        logger::logger().info("The scheduled check of database " + db_file.string() + " begins");
    }
    bool defer_backup = false;
    // The timer's run reads every page and dumps a copy of the file: read
    // in place, the file would hold every write of the running session back
    // for as long as that takes (half a minute and more on a large store),
    // and a write held past its wait fails.
    std::optional<database::DatabaseCopy> copy;
    if (std::filesystem::exists(db_file, ec)) {
        // A caller's run (the start, a sign-in) leaves out the read of every
        // page when the kept dump still describes the file: the file has not
        // been written since that dump read every table, and the backup step
        // below keeps that dump rather than replacing it, so no dump of a
        // damaged file can replace a good backup now.  Damage that appears
        // in an unchanged file is found by the timer's run, which always
        // reads every page, within the configured interval.
        const bool whole_pages = run == SelfCheckRun::timer ||
                                 !database::dump_describes_database(db_file, db_backup_file);
        if (run == SelfCheckRun::timer) {
            std::string why;
            copy = database::DatabaseCopy::take(db_file, with_suffix(db_file, ".check"), why);
            if (!copy) {
                logger::logger().error("No copy of database " + db_file.string() +
                                       " could be taken for its check (" + why +
                                       "); it is read in place");
            }
        }
        const auto health = diagnose(copy ? copy->file() : db_file, whole_pages);
        if (health == ReturnCode::failure) {
            // The copy holds the file's pages as they are: the file is
            // damaged, and is rebuilt and dumped anew.
            copy.reset();
            repair_from_backup(open_object_for(db_file).get(), db_file, db_backup_file);
        }
        db = db_object_for(db_file);
        // A start after a kill: the file was written since its last dump, and
        // every page was just read and found sound.  When the backup is a
        // whole dump of an earlier state with the application state, it stays
        // until the timer's run, which comes soon and dumps the file then,
        // instead of making the start write hundreds of megabytes of text
        // before its first sync.  A damaged file was rebuilt above and is
        // dumped at once, as is a file whose backup is missing, cut short or
        // a database file.
        defer_backup = run == SelfCheckRun::caller && whole_pages &&
                       health == ReturnCode::success && has_state_row(db_file) &&
                       database::is_whole_dump(db_backup_file) &&
                       backup_has_state_row(db_backup_file);
    } else if (std::filesystem::exists(db_backup_file, ec)) {
        database::restore_database_file(db_file, db_backup_file);
        db = db_object_for(db_file);
    } else {
        const auto parts = detail::split_versions(installed_versions());
        const double version = detail::parse_db_version(parts.at(1));
        db = db_object_for(db_file, version);
        try {
            detail::insert_version_row(*db, parts[0], parts[1]);
            logger::logger().info("Application version details inserted successfully");
        } catch (const std::exception& e) {
            logger::logger().error(
                fill("Exception occurred while inserting Application version details, error: {}",
                     {e.what()}));
        }
    }

    // A database without its state row (left empty, or not yet used) never
    // replaces a backup that has one; a deferred backup waits for the timer.
    if (defer_backup) {
        logger::logger().info("Database " + db_file.string() +
                              " is sound; its backup is written by the next check");
    } else if (!has_state_row(db_file) && std::filesystem::exists(db_backup_file, ec) &&
               backup_has_state_row(db_backup_file)) {
        logger::logger().error("Database " + db_file.string() +
                               " has no application state; its backup is kept as it is");
    } else {
        // A backup that cannot be written (a full disk) leaves the last one
        // as it was; the check goes on being armed, or later damage would go
        // unseen for the rest of the session.
        std::filesystem::create_directories(db_backup_file.parent_path(), ec);
        try {
            if (copy) {
                database::dump_database_copy(*copy, db_backup_file);
            } else {
                db->backup_database(db_backup_file);
            }
        } catch (const std::exception& e) {
            logger::logger().error("The backup of database " + db_file.string() + " to " +
                                   db_backup_file.string() +
                                   " failed; the last backup is kept: " + e.what());
        }
    }

    if (run == SelfCheckRun::timer) {
        logger::logger().info("The scheduled check of database " + db_file.string() + " ended");
    }
    double interval = config_number("selfDiagnoseScheduleTime").value_or(3600.0);
    if (defer_backup) interval = std::min(interval, kDeferredBackupSeconds);
    scheduler_ids().arm("self_diagnose", interval, [db_file, db_backup_file] {
        run_self_diagnose(db_file, db_backup_file, SelfCheckRun::timer);
    });
}

}  // namespace orvacloud::initialize
