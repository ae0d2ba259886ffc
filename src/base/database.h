// The per-user SQLite database: the access object `DesktopDB`, the table
// enumeration and the table definitions of every schema version.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvacloud::database {

enum class TableEnum {
    users,
    object_metadata,
    object_download,
    nms_events,
    upload_events,
    backup_events,
    analytics
};
// The member's name, which is its table's name.
std::string_view name(TableEnum table);

struct Blob {
    std::vector<unsigned char> bytes;
    bool operator==(const Blob&) const = default;
};

// One SQLite value.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}                                        // NOLINT
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}                            // NOLINT
    Value(long v) : v_(static_cast<std::int64_t>(v)) {}                           // NOLINT
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}                      // NOLINT
    Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}                       // NOLINT
    Value(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}                  // NOLINT
    Value(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}             // NOLINT
    Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}                   // NOLINT
    Value(double v) : v_(v) {}                                                    // NOLINT
    Value(std::string v) : v_(std::move(v)) {}                                    // NOLINT
    Value(std::string_view v) : v_(std::string(v)) {}                             // NOLINT
    Value(const char* v) : v_(v ? Storage(std::string(v)) : Storage(nullptr)) {}  // NOLINT
    Value(Blob v) : v_(std::move(v)) {}                                           // NOLINT
    template <typename T>
    Value(const std::optional<T>& v) : v_(nullptr) {  // NOLINT
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }

    // Conversions in SQLite's spirit: numbers from text are parsed, null is 0 / "".
    std::int64_t as_int() const;
    double as_double() const;
    std::string as_text() const;
    const Blob& as_blob() const { return std::get<Blob>(v_); }
    std::optional<std::string> opt_text() const;
    std::optional<std::int64_t> opt_int() const;
    // Truthiness as a dynamic language reads it: null, 0, 0.0, "" and an
    // empty blob are false.
    bool truthy() const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& o) const { return v_ == o.v_; }

private:
    Storage v_;
};

using Row = std::vector<Value>;
using Rows = std::vector<Row>;
using Params = std::vector<Value>;

// A statement or file error.  `code()` is SQLite's primary result code
// (SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_FULL ...), `extended_code()` the
// extended one; callers judge errors by these, never by the message.
class DbError : public std::runtime_error {
public:
    DbError(int code, int extended, const std::string& message)
        : std::runtime_error(message), code_(code), extended_(extended) {}
    int code() const { return code_; }
    int extended_code() const { return extended_; }

private:
    int code_;
    int extended_;
};

inline constexpr double kCurrentDbVersion = 1.8;

// The statements that create the tables of a schema version (1.0 to 1.8).
std::vector<std::string> schema_statements(double version);
// The indexes that the store's queries need, each "CREATE INDEX IF NOT
// EXISTS", then a "DROP INDEX IF EXISTS" for each index an earlier version
// made that no query needs.  The first are part of every new file; all are
// run on an older file when it is opened (an index on a table the file does
// not have is skipped).
std::vector<std::string> index_statements();
// Versions the module knows, ascending.
std::vector<double> known_versions();

// SQL text dump of an open connection: BEGIN TRANSACTION, every table (its
// stored CREATE statement and one INSERT per row, values as quote() gives
// them) in name order, then the AUTOINCREMENT counters (sqlite_sequence),
// then indexes, triggers and views, then COMMIT; one statement per line end.
void dump_connection(sqlite3* db, const std::function<void(std::string_view)>& out);
// Dumps `db_file` (own read-only connection, one read transaction) into
// `out_file` through a temporary file renamed into place.  Beside the dump,
// `dump_source_file(out_file)` names the state of the database file it
// holds (identity, size, modification time, SQLite's change counter) and
// the dump file itself: while both still hold, the dump is that file's
// already and is kept as it is, and false is returned.
bool dump_database_file(const std::filesystem::path& db_file,
                        const std::filesystem::path& out_file);
// A copy of a database file as one committed state of it, its bytes taken
// within one short read transaction of the file: a read of every page and
// a dump of the copy hold no writer of the file back, where on a large
// store the same on the file itself would hold every write for as long as
// they take.  The copy goes with the object.
class DatabaseCopy {
public:
    // The copy of `db_file` into `copy_file` (replaced when it is there,
    // made the user's alone); nothing when it cannot be taken (a full disk,
    // a file SQLite cannot read), with `why` told.
    static std::optional<DatabaseCopy> take(const std::filesystem::path& db_file,
                                            const std::filesystem::path& copy_file,
                                            std::string& why);
    DatabaseCopy(DatabaseCopy&& other) noexcept;
    DatabaseCopy& operator=(DatabaseCopy&& other) noexcept;
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;
    ~DatabaseCopy();
    const std::filesystem::path& file() const { return file_; }
    // The state of the database file the copy holds, as a dump's record
    // names it.
    const std::string& source_state() const { return source_state_; }

private:
    DatabaseCopy(std::filesystem::path file, std::string source_state)
        : file_(std::move(file)), source_state_(std::move(source_state)) {}
    std::filesystem::path file_;
    std::string source_state_;
};
// As `dump_database_file` of the file the copy was taken of, read from the
// copy: the record beside the dump names that file's state at the copy.
bool dump_database_copy(const DatabaseCopy& copy, const std::filesystem::path& out_file);
// Called after each block of a dump is written to its file; for tests that
// act while a dump is under way.  Empty: nothing is called.
void set_dump_block_hook(std::function<void()> hook);
// The record kept beside a dump: `out_file` + ".source".
std::filesystem::path dump_source_file(const std::filesystem::path& out_file);
// Removes the temporary files of dumps into `out_file` that a process ended
// during the dump left behind (older than this process: a dump of this
// process still under way keeps its file).  `dump_database_file` does it
// before it writes.
void remove_leftover_dumps(const std::filesystem::path& out_file);
// `out_file` is a whole SQL text dump (not a database file) that ends with
// its COMMIT statement; it is not read past its last bytes.
bool is_whole_dump(const std::filesystem::path& out_file);
// The record beside `out_file` describes `db_file` and the dump as they are
// now, so that a dump of `db_file` made now would keep `out_file` as it is.
// Reads the two files' state and the record only; never opens `db_file`
// with SQLite.
bool dump_describes_database(const std::filesystem::path& db_file,
                             const std::filesystem::path& out_file);
// Builds a database from a dump in a temporary file beside `db_file` and
// renames it over `db_file` only when the whole script ran.  ATTACH and
// DETACH are refused.  A dump that is itself a sound SQLite file is copied.
void restore_database_file(const std::filesystem::path& db_file,
                           const std::filesystem::path& dump_file);
// The file starts with SQLite's header.
bool is_sqlite_file(const std::filesystem::path& path);

class DesktopDB {
public:
    // The process-wide object on the current user's file (see set_current_file).
    static std::shared_ptr<DesktopDB> get_instance();
    // The process-wide object; when the current file does not exist yet it is
    // created with the tables of `db_version`.
    static std::shared_ptr<DesktopDB> get_instance_with_version(double db_version);
    // A separate object on the bare file name `db_file_name` of the data
    // folder, for the caller's own statements; a missing file is created with
    // the tables of `db_version` when one is given.  With is_db_upgrade false
    // and an empty name this is the process-wide object.
    static std::shared_ptr<DesktopDB> get_instance(const std::string& db_file_name,
                                                   bool is_db_upgrade,
                                                   std::optional<double> db_version = {});

    // Where the process-wide object's file lives.  The start-up sets the data
    // folder and the user id; the file is "orvacloud_" + user id + ".db".
    static void set_data_folder(const std::filesystem::path& folder);
    static std::filesystem::path data_folder();
    static void set_user_id(const std::string& user_id);
    static std::string user_id();
    // Overrides the file of the process-wide object (tests and tools).
    static void set_current_file(const std::filesystem::path& file);
    static std::filesystem::path current_file();
    // The process-wide object when it exists on the current file; never
    // opens one (an open of an empty file would give it the tables of a new
    // database).
    static std::shared_ptr<DesktopDB> existing_instance();
    // Closes and forgets the process-wide object and its settings.
    static void reset();
    // Called, before any object opens it, with a file that exists but is
    // empty or does not start with SQLite's header: the handler may rebuild
    // the file (from a backup) or leave it; the open then goes on with what
    // is there.  A failure thrown by the handler fails the open.  Installed
    // once for the process (reset() keeps it); nullptr removes it.
    static void set_damaged_file_handler(std::function<void(const std::filesystem::path&)> fn);

    explicit DesktopDB(std::filesystem::path file, std::optional<double> create_version);
    ~DesktopDB();
    DesktopDB(const DesktopDB&) = delete;
    DesktopDB& operator=(const DesktopDB&) = delete;

    const std::filesystem::path& file_path() const { return file_; }

    Rows select_query(const std::string& sql, const Params& params = {});
    void insert_query(const std::string& sql, const Params& params = {});
    void update_query(const std::string& sql, const Params& params = {});
    void delete_query(const std::string& sql, const Params& params = {});
    // Runs the statement once per parameter row, all in one transaction: all
    // rows are stored or none.
    void insertmany_query(const std::string& sql, const std::vector<Params>& rows);
    void updatemany_query(const std::string& sql, const std::vector<Params>& rows);
    // Rows changed by the last write statement on this object.
    std::int64_t changes();
    // Runs `body` inside one transaction on this object's connection; no
    // other call on this object interleaves.  Rolls back and rethrows when
    // `body` throws.
    void transaction(const std::function<void(DesktopDB&)>& body);
    // Runs a script of several statements (no parameters).
    void execute_script(const std::string& sql);
    // Whether the store has the table `name`, from the schema the connection
    // holds (read again whenever a statement finds it changed): no statement
    // runs, so no lock of the file is taken for it.
    bool has_table(const std::string& name);

    void close_connection();
    bool is_open();
    // Bytes of database pages the connection holds in memory.  Between
    // calls it holds at most kIdlePageCacheBytes: what a call read beyond
    // that is given back when the call ends, so a client that has gone
    // through a large tree does not keep it in memory while idle.
    static constexpr std::int64_t kIdlePageCacheBytes = 256 * 1024;
    std::int64_t page_cache_bytes();
    // While a hold lives, the calls on this object keep the pages they read,
    // up to kHeldPageCacheBytes, so that a long run of calls over the same
    // tables (a listing stored page after page) does not read them from the
    // file again in each call, nor spill a large transaction to the file
    // before its commit.  When the last hold goes, the pages beyond the
    // idle budget are given back as after any call.
    static constexpr std::int64_t kHeldPageCacheBytes = 32 * 1024 * 1024;
    class PageHold {
    public:
        explicit PageHold(std::shared_ptr<DesktopDB> db);
        ~PageHold();
        PageHold(const PageHold&) = delete;
        PageHold& operator=(const PageHold&) = delete;

    private:
        std::shared_ptr<DesktopDB> db_;
    };
    // The heap that a large release of pages leaves free goes back to the
    // system once no call on any object has run for kHeapQuietTime, or
    // when give_back_heap() is called, at the end of a sync pass: handing
    // it back walks the whole heap, so it never follows each call.
    static constexpr std::chrono::milliseconds kHeapQuietTime{2000};
    // Hands the heap back now when a large release left it free.
    static void give_back_heap();
    // For another large release (a copy of the tree freed): the heap goes
    // back as after a large release of pages, once the store is quiet or
    // at the pass's end.
    static void give_back_heap_later();
    // How many times the heap was handed back (tests).
    static std::uint64_t heap_trims();
    // Another quiet time (tests); none restores kHeapQuietTime.
    static void set_heap_quiet_time(std::optional<std::chrono::milliseconds> quiet);
    // Closes the connection and runs `fn` while holding this object's lock,
    // so no call on this object (every worker's) runs until `fn` returns;
    // the next call opens the file again.  For replacing the file.
    void with_connection_closed(const std::function<void()>& fn);
    // Writes the whole database to `path` as an SQL text dump, through a
    // temporary file renamed into place.
    void backup_database(const std::filesystem::path& path);
    // The backup and the close as one step under this object's lock: no
    // call on this object writes between the dump and the close, and two
    // callers (a logout and the exit) never interleave theirs.
    void backup_and_close(const std::filesystem::path& path);

    // A number that grows whenever a row of one of `tables` may have
    // changed: a row written through this object (SQLite reports each one),
    // a write that SQLite does not report row by row (a DELETE of a whole
    // table, a schema change, a script), a commit by another connection to
    // the file, or a reopened connection.  Equal readings mean nothing
    // changed in between.  A caller that keeps rows in memory takes its
    // readings inside transaction() around its own writes, so that no other
    // writer's change can fall between the write and the reading.
    std::uint64_t change_stamp(std::initializer_list<TableEnum> tables);
    // The same reading without asking SQLite about other connections'
    // commits, so cheap enough to take per row: for a caller that needs to
    // see only the writes made through this object.
    std::uint64_t own_change_stamp(std::initializer_list<TableEnum> tables);
    // Distinguishes this object from every other one made in this process.
    std::uint64_t serial() const { return serial_; }

    // A record of the rows of one table changed through this object, for a
    // caller that keeps something derived from the table and brings it up
    // to date from the changed rows alone.  Each change holds the named
    // columns of the row before it (none for an insert) and after it (none
    // for a delete).  A change that a rollback undid may be among them: the
    // caller reads the rows again to learn what holds now.  Callers take
    // these inside transaction(), to pair them with their own reads.
    struct RowChange {
        std::optional<Row> before;
        std::optional<Row> after;
        bool operator==(const RowChange&) const = default;
    };
    // Starts the record named `id` of `table` (dropping an earlier one of
    // that name), holding at most `limit` changes.
    void start_change_log(const std::string& id, TableEnum table,
                          const std::vector<std::string>& columns, std::size_t limit);
    // The changes the record `id` holds; it starts again, empty.  No value
    // when the record cannot tell: none was started, more than `limit`
    // changes, a write SQLite does not report row by row, another
    // connection's commit, a reopened connection.
    std::optional<std::vector<RowChange>> restart_change_log(const std::string& id);
    // Whether the record `id` keeps the rows inserted from now on (it does
    // when started).  A writer that hands its own new rows to the record's
    // owner another way leaves them out; rows deleted or changed (a row
    // that an insert replaces too) are kept all the same.  False when no
    // such record was started.
    bool keep_inserts_in_change_log(const std::string& id, bool keep);

private:
    std::uint64_t stamp_locked(std::initializer_list<TableEnum> tables) const;
    void ensure_open();
    void exec_locked(const std::string& sql, const Params& params, Rows* out);
    // The prepared statement of `sql`, kept for the next call while the
    // connection stays open.
    sqlite3_stmt* cached_statement(const std::string& sql);
    void drop_statements();
    void close_locked();
    // The end of an outermost call: the pages beyond the idle budget go.
    void settle_locked();
    // The page cache's size limit for the current holds.
    void size_page_cache_locked();
    // Counts a finished write statement that SQLite did not report by row.
    void note_write(sqlite3_stmt* stmt, std::uint64_t rows_reported_before);
    static void on_row_change(void* self, int op, const char* db_name, const char* table,
                              long long rowid);
    static void on_row_preupdate(void* self, sqlite3* db, int op, const char* db_name,
                                 const char* table, long long key_before, long long key_after);
    // Reads PRAGMA data_version and counts another connection's commit.
    void note_outside_writes();

    static constexpr std::size_t kTables = 7;
    std::filesystem::path file_;
    std::optional<double> create_version_;
    std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;
    int transaction_depth_ = 0;
    int page_holds_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    std::uint64_t serial_;
    std::array<std::uint64_t, kTables> row_changes_{};  // by TableEnum
    std::uint64_t rows_reported_ = 0;                   // every row SQLite reported
    std::uint64_t unreported_writes_ = 0;
    std::uint64_t writes_rung_ = 0;  // the writes the change bell was rung for
    std::uint64_t reopened_ = 0;
    std::uint64_t outside_writes_ = 0;
    std::optional<std::int64_t> data_version_;
    struct ChangeLog {
        std::string id;
        std::string table;
        std::vector<int> columns;
        std::size_t limit = 0;
        bool overflowed = false;
        bool skip_inserts = false;
        std::uint64_t other_writes = 0;  // unreported, reopened and outside writes at the start
        std::vector<RowChange> changes;
    };
    std::vector<ChangeLog> change_logs_;
};

}  // namespace orvacloud::database

namespace orvacloud {
using database::DesktopDB;
using database::TableEnum;
}  // namespace orvacloud
