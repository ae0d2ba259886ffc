/*
 * Wraps one SQLite file in a lockable object and keeps a process-wide instance for the file named
 * by the settings. Queries take the object's lock, open the connection on demand, run a cached
 * statement and then settle: sleeping threads are woken if something was written, and surplus
 * cached pages are released. SQLite's row hooks feed counters and change logs, from which callers
 * learn whether, and how, tables changed. The object's lock is taken again by nested calls, so it
 * has to be recursive. Heap freed by large releases goes back to the system later, from a
 * short-lived thread that waits for quiet.
 */
#include "base/database.h"

#include "base/change_bell.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The pre-update hook is built into the system's SQLite; its header declares
// it only for builds that define this name.
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
extern "C" {
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*callback)(void*, sqlite3*, int, const char*, const char*,
                                              sqlite3_int64, sqlite3_int64),
                             void* arg);
int sqlite3_preupdate_old(sqlite3* db, int column, sqlite3_value** value);
int sqlite3_preupdate_new(sqlite3* db, int column, sqlite3_value** value);
}
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace orvacloud::database {

// The result points at a string literal, so its data() ends in a NUL; on_row_change relies on that
// when it hands it to strcmp.
std::string_view name(TableEnum table) {
    switch (table) {
        case TableEnum::users:
            return "users";
        case TableEnum::object_metadata:
            return "object_metadata";
        case TableEnum::object_download:
            return "object_download";
        case TableEnum::nms_events:
            return "nms_events";
        case TableEnum::upload_events:
            return "upload_events";
        case TableEnum::backup_events:
            return "backup_events";
        case TableEnum::analytics:
            return "analytics";
    }
    return "";
}

// Converts instead of failing: 2.9 becomes 2, the text "12abc" becomes 12 and "abc" becomes 0.
// Null and blobs also give 0, so use opt_int where null must be told apart from zero.
std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
    return 0;
}

double Value::as_double() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<std::string>(&v_)) return std::strtod(p->c_str(), nullptr);
    return 0.0;
}

// A double is written in the shortest form that reads back to the same number: 0.1 gives "0.1" and
// 3.0 gives "3". Blob bytes are copied unchanged and may not be valid text; null gives "".
std::string Value::as_text() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v_)) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, *p);
        return std::string(buf, res.ptr);
    }
    if (auto p = std::get_if<Blob>(&v_)) return std::string(p->bytes.begin(), p->bytes.end());
    return {};
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return as_text();
}

std::optional<std::int64_t> Value::opt_int() const {
    if (is_null()) return std::nullopt;
    return as_int();
}

// Text is judged by its length, not its number: the text "0" is true while the integer 0 is false.
bool Value::truthy() const {
    if (is_null()) return false;
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p != 0;
    if (auto p = std::get_if<double>(&v_)) return *p != 0.0;
    if (auto p = std::get_if<std::string>(&v_)) return !p->empty();
    if (auto p = std::get_if<Blob>(&v_)) return !p->bytes.empty();
    return false;
}

namespace {

// The mutex guards every field. Each setter must raise `changes`, or shared_instance keeps handing
// out the object of the previous file.
struct Settings {
    std::mutex mutex;
    std::filesystem::path data_folder;
    std::string user_id;
    std::optional<std::filesystem::path> override_file;
    std::shared_ptr<DesktopDB> instance;
    // Counts the changes of the three above; `instance` was found to be
    // the current file's at `instance_checked`, so a lookup while nothing
    // changed builds no path.
    std::uint64_t changes = 0;
    std::uint64_t instance_checked = 0;
};

Settings& settings() {
    static Settings s;
    return s;
}

std::mutex g_damaged_mutex;
std::function<void(const std::filesystem::path&)> g_damaged_handler;

// Hands out a copy, so the handler runs without g_damaged_mutex held and may itself install
// another handler.
std::function<void(const std::filesystem::path&)> damaged_file_handler() {
    std::lock_guard lock(g_damaged_mutex);
    return g_damaged_handler;
}

// The caller holds the settings lock. An override file wins over folder and user; otherwise folder
// "/data" and user "42" give "/data/orvacloud_42.db".
std::filesystem::path current_file_locked(Settings& s) {
    if (s.override_file) return *s.override_file;
    return s.data_folder / ("orvacloud_" + s.user_id + ".db");
}

// Connections report extended codes, so the low byte is cut out as the primary code: 517
// (SQLITE_BUSY_SNAPSHOT) & 0xff is 5 (SQLITE_BUSY). The message is read here, before a ResetGuard
// unwinds, because later calls on the connection can replace it.
[[noreturn]] void throw_db(sqlite3* db, int rc, const std::string& what) {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    throw DbError(rc & 0xff, ext, msg);
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    int expected = sqlite3_bind_parameter_count(stmt);
    // Statements are cached, and a reset keeps their old bindings, which point into the parameters
    // of an earlier run. Demanding the exact count makes sure each of them is replaced before the
    // next step.
    if (expected != static_cast<int>(params.size())) {
        throw DbError(SQLITE_RANGE, SQLITE_RANGE,
                      "statement expects " + std::to_string(expected) + " parameters, got " +
                          std::to_string(params.size()));
    }
    for (int i = 0; i < expected; ++i) {
        const Value& v = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        const auto& st = v.storage();
        if (std::holds_alternative<std::nullptr_t>(st)) {
            // SQLite numbers parameters from 1, the vector from 0.
            rc = sqlite3_bind_null(stmt, i + 1);
        } else if (auto p = std::get_if<std::int64_t>(&st)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *p);
        } else if (auto p = std::get_if<double>(&st)) {
            rc = sqlite3_bind_double(stmt, i + 1, *p);
        } else if (auto p = std::get_if<std::string>(&st)) {
            // The parameters outlive the statement's run: SQLite need not copy.
            rc = sqlite3_bind_text(stmt, i + 1, p->data(), static_cast<int>(p->size()),
                                   SQLITE_STATIC);
        } else if (auto p = std::get_if<Blob>(&st)) {
            rc = sqlite3_bind_blob(stmt, i + 1, p->bytes.data(), static_cast<int>(p->bytes.size()),
                                   SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) throw_db(db, rc, "bind");
    }
}

// Copies the value out, since SQLite owns the memory behind it. Text is fetched before its byte
// count, because fetching may convert the value and so change its length; using the count keeps
// text with embedded NULs whole.
Value sqlite_value(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(sqlite3_value_int64(v)));
        case SQLITE_FLOAT:
            return Value(sqlite3_value_double(v));
        case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            return Value(std::string(t, static_cast<std::size_t>(sqlite3_value_bytes(v))));
        }
        case SQLITE_BLOB: {
            const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(v));
            Blob blob;
            blob.bytes.assign(b, b + sqlite3_value_bytes(v));
            return Value(std::move(blob));
        }
        default:
            return Value();
    }
}

// The result-column twin of sqlite_value, with the same order of calls. The copy has to be made
// before the next step or reset, which ends the life of the column's memory.
Value column_value(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(sqlite3_column_int64(stmt, col)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, col));
        case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            return Value(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))));
        }
        case SQLITE_BLOB: {
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
            Blob blob;
            blob.bytes.assign(b, b + sqlite3_column_bytes(stmt, col));
            return Value(std::move(blob));
        }
        default:
            return Value();
    }
}

// Resets a cached statement when its run ends, normally or by an error, so
// that it holds no lock and can run again.
struct ResetGuard {
    sqlite3_stmt* stmt = nullptr;
    ~ResetGuard() {
        if (stmt) sqlite3_reset(stmt);
    }
};

// Statements kept per connection; past this many (the store builds a few
// texts at run time) the cache starts again.
constexpr std::size_t kMaxCachedStatements = 256;

// A release of cached pages at least this large leaves heap worth handing
// back to the system: the pages were spread through the heap, and the
// allocator keeps free room in its middle until asked.
constexpr std::int64_t kTrimAfterBytes = 1024 * 1024;

// Handing the heap back walks all of it and costs far more than the call
// that freed it, and a busy store would only take the room again: the
// trim waits until the store has been quiet for a while (a thread that
// lives only while a trim is owed) or until a sync pass ends.
struct HeapReturn {
    // Set before `waiting` is examined, and cleared by whoever performs the trim, so one debt
    // leads to one trim even if several threads ask.
    std::atomic<bool> owed{false};     // a large release since the last trim
    std::atomic<bool> waiting{false};  // the thread that waits for quiet runs
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::int64_t> quiet_ms{DesktopDB::kHeapQuietTime.count()};
    std::atomic<std::uint64_t> trims{0};
};
HeapReturn g_heap;

// How often the waiting thread looks whether calls went on.
constexpr std::chrono::milliseconds kQuietLook{250};

void trim_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    // Counted on every platform, even where there is no malloc_trim and nothing is handed back.
    g_heap.trims.fetch_add(1);
}

void trim_owed_heap() {
    if (g_heap.owed.exchange(false)) trim_heap();
}

std::chrono::milliseconds heap_quiet_time() {
    return std::chrono::milliseconds(g_heap.quiet_ms.load());
}

void wait_for_quiet_then_trim() {
    using Clock = std::chrono::steady_clock;
    // Each look compares the call counter with the one before; a difference starts the quiet
    // period again, so the trim comes only after a full period without a settled call.
    do {
        std::uint64_t calls = g_heap.calls.load();
        auto since = Clock::now();
        while (true) {
            // Sleeps for the quiet time, but between 1 ms and 250 ms: a quiet time of 20 ms sleeps
            // 20 ms, one of 5 s looks every 250 ms. The setting is read on every turn, so a change
            // reaches a thread already waiting.
            std::this_thread::sleep_for(
                std::clamp(heap_quiet_time(), std::chrono::milliseconds(1), kQuietLook));
            const std::uint64_t now_calls = g_heap.calls.load();
            if (now_calls != calls) {
                calls = now_calls;
                since = Clock::now();
            } else if (Clock::now() - since >= heap_quiet_time()) {
                break;
            }
        }
        trim_owed_heap();
        // `waiting` is dropped before `owed` is read again. A release that found the flag still
        // set started no thread, so this loop must pick it up; the exchange in the condition lets
        // either this thread or a newly started one go on, not both.
        g_heap.waiting.store(false);
        // A release that came after the trim waits for quiet again.
    } while (g_heap.owed.load() && !g_heap.waiting.exchange(true));
}

// A child of fork() has none of its parent's threads.
void forget_waiting_thread() { g_heap.waiting.store(false); }

void owe_heap_trim() {
    // The debt is recorded before the flag is tested. In the other order, a waiting thread could
    // finish between the two steps and leave the debt with nobody to pay it.
    g_heap.owed.store(true);
    if (g_heap.waiting.exchange(true)) return;
    static std::once_flag at_fork;
    // Without this handler a child forked during a wait would inherit `waiting` as true, with no
    // thread behind it, and would not start one of its own. Registered once, because each
    // registration adds another handler.
    std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, &forget_waiting_thread); });
    try {
        std::thread(&wait_for_quiet_then_trim).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the heap goes back now.
        g_heap.waiting.store(false);
        trim_owed_heap();
    }
}

// A failed status call counts as 0 bytes, so settle_locked then sees nothing to release.
std::int64_t cache_used(sqlite3* db) {
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK)
        return 0;
    return current;
}

std::atomic<std::uint64_t> g_next_serial{1};

// Whether the statement's text starts with one of `words` (any case).
bool starts_with_any(const char* sql, std::initializer_list<const char*> words) {
    while (*sql && std::isspace(static_cast<unsigned char>(*sql))) ++sql;
    // Only the start of the text is compared, after leading white space. "  insert into t" matches
    // INSERT, but a write that begins with WITH matches nothing, and note_write then counts it
    // even if it changed no row.
    for (const char* word : words) {
        if (sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0) return true;
    }
    return false;
}

// INSERT, UPDATE, DELETE or REPLACE: statements whose effect
// sqlite3_changes() reports.
bool is_row_statement(const char* sql) {
    return starts_with_any(sql, {"INSERT", "UPDATE", "DELETE", "REPLACE"});
}

// BEGIN (SQLite counts BEGIN IMMEDIATE as a write), COMMIT, END, SAVEPOINT,
// RELEASE: they change no row themselves; the rows written inside are
// reported one by one.
bool is_transaction_control(const char* sql) {
    return starts_with_any(sql, {"BEGIN", "COMMIT", "END", "SAVEPOINT", "RELEASE"});
}

}  // namespace

namespace {

// The process-wide object on the current file.  A new object is opened
// outside the settings lock, so that no thread ever holds the settings lock
// while it waits for an object's lock (a caller inside a transaction may ask
// for the instance again).
std::shared_ptr<DesktopDB> shared_instance(double create_version) {
    // With an unchanged counter the stored object is returned at once. Otherwise the paths are
    // compared, and a new object is opened only if they differ, for example after a change of
    // user; a change that leads to the same path keeps the connection.
    auto& s = settings();
    std::filesystem::path file;
    {
        std::lock_guard lock(s.mutex);
        if (s.instance && s.instance_checked == s.changes) return s.instance;
        file = current_file_locked(s);
        if (s.instance && s.instance->file_path() == file) {
            s.instance_checked = s.changes;
            return s.instance;
        }
        // Without a folder the file would land wherever the process was
        // started (a late worker after the store was let go, say): a stray,
        // empty database that the next start would never read.
        if (!s.override_file && s.data_folder.empty()) {
            throw DbError(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                          "no database folder is set: the database is not opened");
        }
    }
    auto fresh = std::make_shared<DesktopDB>(file, create_version);
    std::lock_guard lock(s.mutex);
    // Two threads may open the same file at once. The first to get here stores its object; the
    // other returns that one, and its own is closed as `fresh` goes out of scope.
    if (s.instance && s.instance->file_path() == current_file_locked(s)) return s.instance;
    s.instance = fresh;
    // Settings changed while the file opened leave it to be checked again.
    s.instance_checked = fresh->file_path() == current_file_locked(s) ? s.changes : s.changes - 1;
    return s.instance;
}

}  // namespace

std::shared_ptr<DesktopDB> DesktopDB::get_instance() { return shared_instance(kCurrentDbVersion); }

std::shared_ptr<DesktopDB> DesktopDB::get_instance_with_version(double db_version) {
    return shared_instance(db_version);
}

std::shared_ptr<DesktopDB> DesktopDB::get_instance(const std::string& db_file_name,
                                                   bool is_db_upgrade,
                                                   std::optional<double> db_version) {
    // Without a name, and outside an upgrade, the caller shares the process-wide object. Otherwise
    // it gets a separate object with its own connection, which get_instance() will not return;
    // without a version, a new file is created without tables.
    if (db_file_name.empty() && !is_db_upgrade) {
        return db_version ? get_instance_with_version(*db_version) : get_instance();
    }
    std::filesystem::path file(db_file_name);
    if (file.is_relative()) file = data_folder() / file;
    return std::make_shared<DesktopDB>(file, db_version);
}

// Opens and closes nothing. The current object stays until the next lookup finds that the path has
// changed, and threads that hold it can go on using it.
void DesktopDB::set_data_folder(const std::filesystem::path& folder) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.data_folder = folder;
    ++s.changes;
}

std::filesystem::path DesktopDB::data_folder() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    // With only an override file set, relative names resolve beside that file.
    if (s.override_file && s.data_folder.empty()) return s.override_file->parent_path();
    return s.data_folder;
}

void DesktopDB::set_user_id(const std::string& user_id) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.user_id = user_id;
    ++s.changes;
}

std::string DesktopDB::user_id() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.user_id;
}

void DesktopDB::set_current_file(const std::filesystem::path& file) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.override_file = file;
    ++s.changes;
}

std::filesystem::path DesktopDB::current_file() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return current_file_locked(s);
}

// Unlike get_instance, this opens no file: it returns null when there is no object or when the
// object belongs to another file.
std::shared_ptr<DesktopDB> DesktopDB::existing_instance() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (s.instance && s.instance->file_path() == current_file_locked(s)) return s.instance;
    return nullptr;
}

void DesktopDB::reset() {
    // The object is taken out under the settings lock but closed after it is released, since
    // closing may wait for a long transaction whose body asks for the settings. A thread still
    // holding the old pointer reopens the same file with its next query.
    std::shared_ptr<DesktopDB> old;
    {
        auto& s = settings();
        std::lock_guard lock(s.mutex);
        old = std::move(s.instance);
        s.instance.reset();
        s.override_file.reset();
        s.data_folder.clear();
        s.user_id.clear();
        ++s.changes;
    }
    if (old) old->close_connection();
}

void DesktopDB::set_damaged_file_handler(std::function<void(const std::filesystem::path&)> fn) {
    std::lock_guard lock(g_damaged_mutex);
    g_damaged_handler = std::move(fn);
}

// Opens the file at once, so construction throws DbError when that fails. The serial number
// differs between two objects even if they use the same file.
DesktopDB::DesktopDB(std::filesystem::path file, std::optional<double> create_version)
    : file_(std::move(file)), create_version_(create_version), serial_(g_next_serial++) {
    ensure_open();
}

DesktopDB::~DesktopDB() { close_connection(); }

// SQLite calls this for each changed row while the statement runs, under the object's lock. A
// table outside the enumeration raises only the total, which is still enough for note_write to
// know that the write was reported.
void DesktopDB::on_row_change(void* self, int, const char*, const char* table, long long) {
    auto* me = static_cast<DesktopDB*>(self);
    ++me->rows_reported_;
    for (std::size_t i = 0; i < kTables; ++i) {
        if (std::strcmp(table, name(static_cast<TableEnum>(i)).data()) == 0) {
            ++me->row_changes_[i];
            return;
        }
    }
}

// Runs before each row change and copies the watched columns into every matching log. Changes in
// attached or temporary databases are skipped.
void DesktopDB::on_row_preupdate(void* self, sqlite3* db, int op, const char* db_name,
                                 const char* table, long long, long long) {
    auto* me = static_cast<DesktopDB*>(self);
    if (me->change_logs_.empty() || std::strcmp(db_name, "main") != 0) return;
    for (auto& log : me->change_logs_) {
        if (log.overflowed || log.table != table) continue;
        if (op == SQLITE_INSERT && log.skip_inserts) continue;
        // With a limit of 2, the third change finds two stored, marks the log as overflowed and
        // frees them; the swap releases the memory, which clear() would keep. Further changes are
        // ignored until the log is restarted.
        if (log.changes.size() >= log.limit) {
            log.overflowed = true;
            std::vector<RowChange>().swap(log.changes);
            continue;
        }
        auto read = [&](int (*column)(sqlite3*, int, sqlite3_value**)) {
            Row row;
            row.reserve(log.columns.size());
            for (int c : log.columns) {
                sqlite3_value* v = nullptr;
                // The value belongs to SQLite and is valid only during this callback, hence the
                // copy. A column that cannot be read is stored as null.
                row.push_back(column(db, c, &v) == SQLITE_OK && v ? sqlite_value(v) : Value());
            }
            return row;
        };
        RowChange change;
        // An insert has no earlier row and a delete no later one, so that side stays unset; an
        // update fills both.
        if (op != SQLITE_INSERT) change.before = read(&sqlite3_preupdate_old);
        if (op != SQLITE_DELETE) change.after = read(&sqlite3_preupdate_new);
        log.changes.push_back(std::move(change));
    }
}

// Catches writes the row hook did not report. If the row count moved during the statement, the
// change is already counted and nothing is added here.
void DesktopDB::note_write(sqlite3_stmt* stmt, std::uint64_t rows_reported_before) {
    if (sqlite3_stmt_readonly(stmt) || rows_reported_ != rows_reported_before) return;
    if (is_transaction_control(sqlite3_sql(stmt))) return;
    // A row statement that changed nothing changed nothing; anything else
    // that writes (a whole-table DELETE, a schema change) is counted whole.
    if (is_row_statement(sqlite3_sql(stmt)) && sqlite3_changes64(db_) == 0) return;
    ++unreported_writes_;
}

// SQLite's data_version moves when another connection commits to the file, not for this
// connection's own writes. The first reading only sets the base; going from 3 to 4 later adds one,
// as does going from 3 to 7, so this tells that something changed and not how often.
void DesktopDB::note_outside_writes() {
    Rows rows;
    exec_locked("PRAGMA data_version", {}, &rows);
    const std::int64_t version = rows.empty() ? 0 : rows[0][0].as_int();
    if (data_version_ && *data_version_ != version) ++outside_writes_;
    data_version_ = version;
}

std::uint64_t DesktopDB::change_stamp(std::initializer_list<TableEnum> tables) {
    std::lock_guard lock(mutex_);
    ensure_open();
    note_outside_writes();
    return stamp_locked(tables);
}

void DesktopDB::start_change_log(const std::string& id, TableEnum table,
                                 const std::vector<std::string>& columns, std::size_t limit) {
    std::lock_guard lock(mutex_);
    ensure_open();
    // Starting a log under an id already in use replaces the old one, and its recorded changes are
    // dropped.
    std::erase_if(change_logs_, [&](const ChangeLog& log) { return log.id == id; });
    ChangeLog log;
    log.id = id;
    log.table = std::string(name(table));
    Rows info;
    exec_locked("SELECT name, cid FROM pragma_table_info(?)", {log.table}, &info);
    for (const auto& column : columns) {
        auto it = std::find_if(info.begin(), info.end(),
                               [&](const Row& r) { return r.at(0).as_text() == column; });
        if (it == info.end()) throw std::runtime_error("no column " + column + " in " + log.table);
        // The row hook addresses columns by number, so the names are translated once here. An
        // unknown name throws before the new log is added.
        log.columns.push_back(static_cast<int>(it->at(1).as_int()));
    }
    log.limit = limit;
    note_outside_writes();
    // The base for restart_change_log: if this sum has moved by then, something changed that the
    // log could not record row by row.
    log.other_writes = unreported_writes_ + reopened_ + outside_writes_;
    change_logs_.push_back(std::move(log));
}

// Hands over the changes since the last start and begins a new round. No value means the log is
// unknown, overflowed or incomplete because of other writes, and the caller has to read the table
// afresh; an empty list means that nothing was recorded.
std::optional<std::vector<DesktopDB::RowChange>> DesktopDB::restart_change_log(
    const std::string& id) {
    std::lock_guard lock(mutex_);
    ensure_open();
    auto log = std::find_if(change_logs_.begin(), change_logs_.end(),
                            [&](const ChangeLog& l) { return l.id == id; });
    if (log == change_logs_.end()) return std::nullopt;
    note_outside_writes();
    const std::uint64_t other = unreported_writes_ + reopened_ + outside_writes_;
    std::optional<std::vector<RowChange>> out;
    if (!log->overflowed && log->other_writes == other) out = std::move(log->changes);
    // A vector that was moved from has no promised content, so it is cleared explicitly before the
    // next round.
    log->changes.clear();
    log->overflowed = false;
    log->other_writes = other;
    return out;
}

// Takes effect from the next row on; inserts already recorded stay. The table's stamp counts
// inserts either way.
bool DesktopDB::keep_inserts_in_change_log(const std::string& id, bool keep) {
    std::lock_guard lock(mutex_);
    auto log = std::find_if(change_logs_.begin(), change_logs_.end(),
                            [&](const ChangeLog& l) { return l.id == id; });
    if (log == change_logs_.end()) return false;
    log->skip_inserts = !keep;
    return true;
}

// Skips the data_version query and does not open the file, so commits by other connections show
// only after another call has noted them.
std::uint64_t DesktopDB::own_change_stamp(std::initializer_list<TableEnum> tables) {
    std::lock_guard lock(mutex_);
    return stamp_locked(tables);
}

std::uint64_t DesktopDB::stamp_locked(std::initializer_list<TableEnum> tables) const {
    // The counters only grow, so an equal stamp means no noted change. With 2 unreported writes, 1
    // reopening, no outside write and table counts of 5 and 3, the stamp is 11. Compare only
    // stamps of the same object and the same tables.
    std::uint64_t stamp = unreported_writes_ + reopened_ + outside_writes_;
    for (TableEnum t : tables) stamp += row_changes_[static_cast<std::size_t>(t)];
    return stamp;
}

// The pointer belongs to the cache and lasts until the cache is cleared or the connection closes.
// A lookup of a new text may clear a full cache, so do not keep a statement across one. Only the
// first statement of a text is prepared.
sqlite3_stmt* DesktopDB::cached_statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    if (statements_.size() >= kMaxCachedStatements) drop_statements();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throw_db(db_, rc, "prepare");
    if (stmt == nullptr) return nullptr;  // empty statement
    statements_.emplace(sql, stmt);
    return stmt;
}

void DesktopDB::drop_statements() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
}

// Statements are finalized first, or SQLite would keep the connection alive behind the scenes. The
// data version is forgotten because its numbers compare only within one connection; `reopened_`
// moves every stamp instead, and makes open change logs report that they are incomplete.
void DesktopDB::close_locked() {
    if (!db_) return;
    drop_statements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    transaction_depth_ = 0;
    data_version_.reset();
    ++reopened_;
}

void DesktopDB::ensure_open() {
    std::lock_guard lock(mutex_);
    if (db_) return;
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    auto has_content = [&] {
        return std::filesystem::exists(file_, ec) && std::filesystem::file_size(file_, ec) > 0;
    };
    // An empty file or one that is no database lost what it held: it is
    // never given the tables of a new database while it can be rebuilt.
    if (std::filesystem::is_regular_file(file_, ec) && (!has_content() || !is_sqlite_file(file_))) {
        // Runs under the object's lock while `db_` is still null, so a handler that queries this
        // object would enter ensure_open again.
        if (auto handler = damaged_file_handler()) handler(file_);
    }
    // Asked again after the handler, which may have replaced the file, and before the open call,
    // which creates a missing one.
    const bool existed = has_content();
    sqlite3* db = nullptr;
    // This object's lock serialises every use of the connection.
    int rc =
        sqlite3_open_v2(file_.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        DbError err(rc & 0xff, db ? sqlite3_extended_errcode(db) : rc,
                    "cannot open database " + file_.string() + ": " +
                        (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        if (db) sqlite3_close_v2(db);
        throw err;
    }
    ::chmod(file_.c_str(), 0600);
    // Waits up to ten seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    // Set before the statements below: they need the connection, and the nested ensure_open inside
    // transaction() must find it open.
    db_ = db;
    sqlite3_update_hook(db_, &DesktopDB::on_row_change, this);
    sqlite3_preupdate_hook(db_, &DesktopDB::on_row_preupdate, this);
    // The cache size belongs to the connection, so one opened while a PageHold exists needs the
    // larger size set again.
    if (page_holds_ > 0) size_page_cache_locked();
    try {
        exec_locked("PRAGMA foreign_keys=OFF", {}, nullptr);
        if (!existed && create_version_) {
            transaction([&](DesktopDB& self) {
                for (const auto& stmt : schema_statements(*create_version_))
                    self.exec_locked(stmt, {}, nullptr);
            });
        } else if (existed) {
            // An older file gets the indexes the queries need.  Only a speed
            // matter: a file that refuses them (read-only, damaged, a table
            // missing) is used as it is, and its own errors show on use.
            for (const auto& stmt : index_statements()) {
                try {
                    exec_locked(stmt, {}, nullptr);
                } catch (const DbError&) {
                }
            }
        }
    } catch (...) {
        close_locked();
        throw;
    }
}

void DesktopDB::settle_locked() {
    // The waiting trim thread reads this counter to see whether the store is still in use.
    g_heap.calls.fetch_add(1, std::memory_order_relaxed);
    // The bell waits until no transaction is open, so that a woken thread finds the rows
    // committed. Many writes in one transaction ring it once.
    if (db_ && transaction_depth_ == 0) {
        // Threads that sleep until the store changes wake after each write.
        const std::uint64_t writes = rows_reported_ + unreported_writes_;
        if (writes != writes_rung_) {
            writes_rung_ = writes;
            change_bell::ring();
        }
    }
    if (!db_ || transaction_depth_ > 0 || page_holds_ > 0) return;
    const std::int64_t held = cache_used(db_);
    if (held <= kIdlePageCacheBytes) return;
    // No statement is running: every cached page is unpinned and goes.
    sqlite3_db_release_memory(db_);
    // If 3 MiB were cached and half a MiB remains, 2.5 MiB went, which is over the 1 MiB mark, and
    // a trim is owed.
    if (held - cache_used(db_) >= kTrimAfterBytes) owe_heap_trim();
}

void DesktopDB::give_back_heap() { trim_owed_heap(); }

void DesktopDB::give_back_heap_later() { owe_heap_trim(); }

std::uint64_t DesktopDB::heap_trims() { return g_heap.trims.load(); }

void DesktopDB::set_heap_quiet_time(std::optional<std::chrono::milliseconds> quiet) {
    g_heap.quiet_ms.store(quiet.value_or(kHeapQuietTime).count());
}

void DesktopDB::size_page_cache_locked() {
    if (!db_) return;
    // A negative size is in KiB; -2000 is SQLite's own default.
    const std::int64_t kib = page_holds_ > 0 ? kHeldPageCacheBytes / 1024 : 2000;
    sqlite3_exec(db_, ("PRAGMA cache_size=-" + std::to_string(kib)).c_str(), nullptr, nullptr,
                 nullptr);
}

DesktopDB::PageHold::PageHold(std::shared_ptr<DesktopDB> db) : db_(std::move(db)) {
    std::lock_guard lock(db_->mutex_);
    // Only the first hold enlarges the cache, and only the last one to go shrinks it. Between them
    // settle_locked releases no pages, so repeated queries find theirs still cached.
    if (db_->page_holds_++ == 0) db_->size_page_cache_locked();
}

DesktopDB::PageHold::~PageHold() {
    std::lock_guard lock(db_->mutex_);
    if (--db_->page_holds_ > 0) return;
    db_->size_page_cache_locked();
    // Pages kept during the hold are released now, without waiting for the next query.
    db_->settle_locked();
}

std::int64_t DesktopDB::page_cache_bytes() {
    std::lock_guard lock(mutex_);
    return db_ ? cache_used(db_) : 0;
}

bool DesktopDB::is_open() {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

void DesktopDB::close_connection() {
    std::lock_guard lock(mutex_);
    close_locked();
}

// The lock is held while `fn` runs, so other threads cannot reopen the file through this object.
// `fn` must not query it either, as that would open the connection again. The next use reopens it,
// also after `fn` has thrown.
void DesktopDB::with_connection_closed(const std::function<void()>& fn) {
    std::lock_guard lock(mutex_);
    close_locked();
    fn();
}

// The caller holds the lock and has opened the connection. Rows are appended to `out`; with a null
// `out` they are stepped over and dropped.
void DesktopDB::exec_locked(const std::string& sql, const Params& params, Rows* out) {
    ResetGuard g{cached_statement(sql)};
    if (g.stmt == nullptr) return;  // empty statement
    bind_params(db_, g.stmt, params);
    // Taken before the first step, so that note_write can tell whether the row hook reported
    // anything for this statement.
    const std::uint64_t reported = rows_reported_;
    int rc = SQLITE_OK;
    while (true) {
        rc = sqlite3_step(g.stmt);
        if (rc == SQLITE_ROW) {
            if (out) {
                int n = sqlite3_column_count(g.stmt);
                Row row;
                row.reserve(static_cast<std::size_t>(n));
                for (int c = 0; c < n; ++c) row.push_back(column_value(g.stmt, c));
                out->push_back(std::move(row));
            }
            continue;
        }
        if (rc == SQLITE_DONE) break;
        throw_db(db_, rc, "step");
    }
    note_write(g.stmt, reported);
}

Rows DesktopDB::select_query(const std::string& sql, const Params& params) {
    std::lock_guard lock(mutex_);
    ensure_open();
    Rows rows;
    exec_locked(sql, params, &rows);
    // Called after exec_locked has reset its statement: a statement still running would pin pages
    // and keep them from being released.
    settle_locked();
    return rows;
}

void DesktopDB::insert_query(const std::string& sql, const Params& params) {
    std::lock_guard lock(mutex_);
    ensure_open();
    exec_locked(sql, params, nullptr);
    settle_locked();
}

void DesktopDB::update_query(const std::string& sql, const Params& params) {
    insert_query(sql, params);
}

void DesktopDB::delete_query(const std::string& sql, const Params& params) {
    insert_query(sql, params);
}

void DesktopDB::insertmany_query(const std::string& sql, const std::vector<Params>& rows) {
    std::lock_guard lock(mutex_);
    ensure_open();
    // Returns before BEGIN, so an empty list takes no write lock.
    if (rows.empty()) return;
    transaction([&](DesktopDB& self) {
        // Looked up after BEGIN, whose own lookup may clear a full cache and would leave an
        // earlier pointer dangling. The guard ends with the body, so the statement is reset before
        // COMMIT. A failing row throws, and the rows before it are rolled back with it.
        ResetGuard g{self.cached_statement(sql)};
        if (g.stmt == nullptr) return;
        // Every parameter is bound again for each row, so the bindings of the
        // row before need no clearing.
        for (const auto& params : rows) {
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            sqlite3_reset(g.stmt);
            bind_params(self.db_, g.stmt, params);
            const std::uint64_t reported = self.rows_reported_;
            int rc = SQLITE_OK;
            do {
                rc = sqlite3_step(g.stmt);
            } while (rc == SQLITE_ROW);
            if (rc != SQLITE_DONE) throw_db(self.db_, rc, "step");
            self.note_write(g.stmt, reported);
        }
    });
}

void DesktopDB::updatemany_query(const std::string& sql, const std::vector<Params>& rows) {
    insertmany_query(sql, rows);
}

// Reports on the latest row statement of this connection, from whichever thread. Call it inside
// the same transaction body as the write, where the lock is held across both.
std::int64_t DesktopDB::changes() {
    std::lock_guard lock(mutex_);
    ensure_open();
    return sqlite3_changes64(db_);
}

// Holds the object's lock for the whole body, so other threads using this object wait until it
// ends.
void DesktopDB::transaction(const std::function<void(DesktopDB&)>& body) {
    std::lock_guard lock(mutex_);
    ensure_open();
    if (transaction_depth_ > 0) {
        // Nested: part of the enclosing transaction.
        ++transaction_depth_;
        try {
            body(*this);
        } catch (...) {
            --transaction_depth_;
            throw;
        }
        --transaction_depth_;
        return;
    }
    // Takes the write lock at the start, so a conflict with another connection shows here and not
    // halfway through the body.
    exec_locked("BEGIN IMMEDIATE", {}, nullptr);
    ++transaction_depth_;
    try {
        body(*this);
        // Lowered before COMMIT so that settle_locked sees no open transaction; otherwise it would
        // neither ring the bell nor release pages.
        --transaction_depth_;
        exec_locked("COMMIT", {}, nullptr);
        settle_locked();
    } catch (...) {
        // Set outright, since the depth is 1 if the body threw and already 0 if COMMIT did.
        // ROLLBACK is sent only while a transaction is still open: SQLite ends it by itself on
        // some errors, and the body may have closed the connection.
        transaction_depth_ = 0;
        if (db_ && !sqlite3_get_autocommit(db_)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

bool DesktopDB::has_table(const std::string& name) {
    std::lock_guard lock(mutex_);
    ensure_open();
    // With a null column name SQLite only checks that the table exists. Views do not count, and
    // any error also reads as false.
    return sqlite3_table_column_metadata(db_, "main", name.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
}

void DesktopDB::execute_script(const std::string& sql) {
    std::lock_guard lock(mutex_);
    ensure_open();
    char* err = nullptr;
    // Counted before the run, because a script that fails halfway may already have changed
    // something. The script gets no transaction of its own: statements before the failing one stay
    // unless the script or the caller opened one.
    ++unreported_writes_;  // a script may change anything
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message is copied before it is freed, since SQLite allocated it.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(rc & 0xff, sqlite3_extended_errcode(db_), "script: " + msg);
    }
    settle_locked();
}

}  // namespace orvacloud::database
