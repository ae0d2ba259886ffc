// SQL text dump of a database file, and the rebuild of a file from a dump.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/database.h"
#include "platform/atomic_file.h"

namespace orvacloud::database {

namespace {

constexpr const char* kLineEnd = "\n";

struct Conn {
    sqlite3* db = nullptr;
    ~Conn() {
        if (db) sqlite3_close_v2(db);
    }
};

struct Stmt {
    sqlite3_stmt* stmt = nullptr;
    ~Stmt() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    throw DbError(rc & 0xff, db ? sqlite3_extended_errcode(db) : rc, msg);
}

void prepare(sqlite3* db, const std::string& sql, Stmt& s) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s.stmt, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

// Steps a statement; true for a row, false when done.
bool step(sqlite3* db, Stmt& s) {
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db, rc, "step");
}

std::string column_text(sqlite3_stmt* s, int col) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
             : std::string();
}

std::string quote_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

// A value as SQLite's quote() renders it.
void append_quoted(sqlite3_stmt* s, int col, std::string& out) {
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_NULL:
            out += "NULL";
            break;
        case SQLITE_INTEGER: {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(s, col));
            out.append(buf, res.ptr);
            break;
        }
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(s, col);
            char buf[64];
            sqlite3_snprintf(sizeof buf, buf, "%!.15g", v);
            if (std::strtod(buf, nullptr) != v) sqlite3_snprintf(sizeof buf, buf, "%!.20e", v);
            out += buf;
            break;
        }
        case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col));
            out += '\'';
            std::string_view text(t, n);
            std::size_t from = 0;
            for (std::size_t q = text.find('\''); q != std::string_view::npos;
                 q = text.find('\'', from)) {
                out.append(text.substr(from, q + 1 - from));
                out += '\'';
                from = q + 1;
            }
            out.append(text.substr(from));
            out += '\'';
            break;
        }
        default: {
            static const char* hex = "0123456789ABCDEF";
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, col));
            const int n = sqlite3_column_bytes(s, col);
            out += "X'";
            for (int i = 0; i < n; ++i) {
                out += hex[b[i] >> 4];
                out += hex[b[i] & 0xf];
            }
            out += '\'';
        }
    }
}

// One INSERT statement per row of `table`, values rendered as quote() does,
// in rowid order.
void dump_rows(sqlite3* db, const std::string& table,
               const std::function<void(std::string_view)>& out) {
    std::vector<std::string> columns;
    {
        Stmt info;
        prepare(db, "SELECT name FROM pragma_table_info(?)", info);
        sqlite3_bind_text(info.stmt, 1, table.c_str(), static_cast<int>(table.size()),
                          SQLITE_TRANSIENT);
        while (step(db, info)) columns.push_back(column_text(info.stmt, 0));
    }
    if (columns.empty()) return;
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? "," : "") + quote_identifier(columns[i]);
    sql += " FROM " + quote_identifier(table);
    Stmt rows;
    prepare(db, sql, rows);
    const std::string prefix = "INSERT INTO " + quote_identifier(table) + " VALUES(";
    const int n = static_cast<int>(columns.size());
    std::string line;
    while (step(db, rows)) {
        line.assign(prefix);
        for (int c = 0; c < n; ++c) {
            if (c) line += ',';
            append_quoted(rows.stmt, c, line);
        }
        line += ");";
        line += kLineEnd;
        out(line);
    }
}

int deny_attach(void*, int action, const char*, const char*, const char*, const char*) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    return SQLITE_OK;
}

std::string read_whole(const std::filesystem::path& path) {
    try {
        return platform::read_whole_file(path);
    } catch (const std::exception& e) {
        throw DbError(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                      "cannot read the backup file " + path.string() + ": " + e.what());
    }
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    auto journal = p;
    journal += "-journal";
    std::filesystem::remove(journal, ec);
}

}  // namespace

void dump_connection(sqlite3* db, const std::function<void(std::string_view)>& out) {
    out("BEGIN TRANSACTION;");
    out(kLineEnd);
    bool has_sequence = false;
    {
        Stmt tables;
        prepare(db,
                "SELECT name, sql FROM sqlite_master WHERE type='table' AND sql NOT NULL "
                "ORDER BY name",
                tables);
        while (step(db, tables)) {
            const std::string name = column_text(tables.stmt, 0);
            const std::string sql = column_text(tables.stmt, 1);
            if (name == "sqlite_sequence") {
                // Written after every table, so its DELETE never runs before
                // the table exists.
                has_sequence = true;
                continue;
            }
            if (name == "sqlite_stat1") {
                out("ANALYZE sqlite_master;");
                out(kLineEnd);
                dump_rows(db, name, out);
                continue;
            }
            if (name.rfind("sqlite_", 0) == 0) continue;
            out(sql);
            out(";");
            out(kLineEnd);
            dump_rows(db, name, out);
        }
    }
    if (has_sequence) {
        out("DELETE FROM sqlite_sequence;");
        out(kLineEnd);
        dump_rows(db, "sqlite_sequence", out);
    }
    {
        Stmt others;
        prepare(db,
                "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND type IN "
                "('index','trigger','view') ORDER BY rowid",
                others);
        while (step(db, others)) {
            out(column_text(others.stmt, 0));
            out(";");
            out(kLineEnd);
        }
    }
    out("COMMIT;");
    out(kLineEnd);
}

namespace {

// What tells one state of a file from another: device, inode, size and
// modification time; for a database file also SQLite's file change counter
// (4 bytes, big-endian, at offset 24 of its header), which every committed
// write transaction moves.  "" when the file cannot be read.
std::string state_text(const struct stat& st, std::optional<std::uint32_t> changes) {
    std::ostringstream out;
    out << "dev=" << st.st_dev << " ino=" << st.st_ino << " size=" << st.st_size << " mtime_ns="
        << static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (changes) out << " changes=" << *changes;
    return out.str();
}

// SQLite's file change counter, from the first 28 bytes of a database file.
std::uint32_t change_counter(const unsigned char* header) {
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
           (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
}

std::string file_state(const std::filesystem::path& file, bool database) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    if (!database) return state_text(st, std::nullopt);
    std::ifstream in(file, std::ios::binary);
    unsigned char header[28] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
    return state_text(st, change_counter(header));
}

std::string read_small_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text;
    char block[512];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > 4096) return {};
    }
    return text;
}

// The record kept beside a dump: the database file's state, then the dump's.
std::string source_record(const std::string& source, const std::string& dump) {
    return source + "\n" + dump + "\n";
}

// The record beside `out_file` names `source` (a state of the database file)
// and the dump file as it is now.
bool record_describes(const std::string& source, const std::filesystem::path& out_file) {
    if (source.empty()) return false;
    const std::string dump = file_state(out_file, false);
    return !dump.empty() &&
           read_small_file(dump_source_file(out_file)) == source_record(source, dump);
}

// When this process started, as the file system's clock tells it.
const std::filesystem::file_time_type kProcessStart = std::filesystem::file_time_type::clock::now();

}  // namespace

std::filesystem::path dump_source_file(const std::filesystem::path& out_file) {
    auto side = out_file;
    side += ".source";
    return side;
}

void remove_leftover_dumps(const std::filesystem::path& out_file) {
    // The temporary files of platform::AtomicFile: "<name>.<12 hex digits>.tmp".
    const std::string name = out_file.filename().string() + ".";
    const std::string tail = ".tmp";
    const std::size_t tag = 12;
    std::error_code ec;
    const auto folder = out_file.has_parent_path() ? out_file.parent_path() : ".";
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.size() != name.size() + tag + tail.size() || entry.rfind(name, 0) != 0 ||
            entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string_view hex(entry.data() + name.size(), tag);
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
        const auto written = it->last_write_time(file_ec);
        if (file_ec || written >= kProcessStart) continue;
        std::filesystem::remove(it->path(), file_ec);
    }
}

bool is_whole_dump(const std::filesystem::path& out_file) {
    if (is_sqlite_file(out_file)) return false;
    std::ifstream in(out_file, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::string end = std::string("COMMIT;") + kLineEnd;
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size < static_cast<std::streamoff>(end.size())) return false;
    std::string last(end.size(), '\0');
    in.seekg(size - static_cast<std::streamoff>(end.size()));
    return static_cast<bool>(in.read(last.data(), static_cast<std::streamsize>(last.size()))) &&
           last == end;
}

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_dump_block_hook;

std::function<void()> dump_block_hook() {
    std::lock_guard lock(g_hook_mutex);
    return g_dump_block_hook;
}

// Dumps `read_from` into `out_file`; the record beside the dump names
// `source_state` (a state of the database file the dump holds), read while
// the dump's read transaction holds the file when `source_state` is not
// given.
bool dump_file(const std::filesystem::path& read_from, const std::filesystem::path& out_file,
               const std::optional<std::string>& source_state) {
    Conn c;
    // A connection of this thread alone: no lock taken around each call.
    int rc = sqlite3_open_v2(read_from.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) fail(c.db, rc, "cannot open " + read_from.string());
    sqlite3_busy_timeout(c.db, 10000);
    sqlite3_extended_result_codes(c.db, 1);
    // One read transaction: the dump is one consistent state of the file.
    rc = sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(c.db, rc, "begin");
    // Its first read takes the file's shared lock: no write commits until
    // the dump ends, so the state read next is the state dumped.
    rc = sqlite3_exec(c.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(c.db, rc, "read");
    // A large store dumps to hundreds of megabytes of text: a dump of the
    // file as it is now, itself unchanged since, is kept.
    const auto source_file = dump_source_file(out_file);
    const std::string source = source_state ? *source_state : file_state(read_from, true);
    if (record_describes(source, out_file)) {
        sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
        return false;
    }
    std::error_code ec;
    // Gone before the dump changes: whatever happens next, no record names
    // a dump it does not describe.
    std::filesystem::remove(source_file, ec);
    if (out_file.has_parent_path()) std::filesystem::create_directories(out_file.parent_path(), ec);
    remove_leftover_dumps(out_file);
    platform::AtomicFile file(out_file);
    const auto hook = dump_block_hook();
    std::string buffer;
    buffer.reserve(1 << 16);
    auto out = [&](std::string_view s) {
        buffer.append(s);
        if (buffer.size() >= (1 << 16)) {
            file.write(buffer);
            buffer.clear();
            if (hook) hook();
        }
    };
    dump_connection(c.db, out);
    file.write(buffer);
    sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    file.commit();
    // Without the record the next dump is made whole: a failure here costs
    // time only.
    const std::string dump = file_state(out_file, false);
    if (!source.empty() && !dump.empty()) {
        try {
            platform::write_file_atomically(source_file, source_record(source, dump),
                                            platform::FileAccess::owner_only);
        } catch (const std::exception&) {
        }
    }
    return true;
}

}  // namespace

bool dump_database_file(const std::filesystem::path& db_file,
                        const std::filesystem::path& out_file) {
    return dump_file(db_file, out_file, std::nullopt);
}

bool dump_database_copy(const DatabaseCopy& copy, const std::filesystem::path& out_file) {
    return dump_file(copy.file(), out_file, copy.source_state());
}

void set_dump_block_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_dump_block_hook = std::move(hook);
}

std::optional<DatabaseCopy> DatabaseCopy::take(const std::filesystem::path& db_file,
                                               const std::filesystem::path& copy_file,
                                               std::string& why) {
    std::error_code ec;
    std::filesystem::remove(copy_file, ec);
    const auto failed = [&](const std::string& what) -> std::optional<DatabaseCopy> {
        why = what;
        remove_quietly(copy_file);
        return std::nullopt;
    };
    Conn source;
    int rc = sqlite3_open_v2(db_file.c_str(), &source.db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return failed(source.db ? sqlite3_errmsg(source.db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(source.db, 10000);
    // The read transaction's shared lock: no write reaches the file until
    // its end, so the file's bytes are one committed state (with a
    // rollback journal a write changes the file only under an exclusive
    // lock).  They are read through SQLite's own handle of the file: a
    // descriptor of the file opened and closed beside it would drop the
    // locks this process holds on it.
    rc = sqlite3_exec(source.db, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) return failed(sqlite3_errmsg(source.db));
    sqlite3_file* handle = nullptr;
    if (sqlite3_file_control(source.db, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK ||
        handle == nullptr || handle->pMethods == nullptr) {
        return failed("its file cannot be reached");
    }
    sqlite3_int64 size = 0;
    if (handle->pMethods->xFileSize(handle, &size) != SQLITE_OK || size <= 0) {
        return failed("its size cannot be read");
    }
    struct stat st {};
    if (::stat(db_file.c_str(), &st) != 0) return failed(std::strerror(errno));
    // Made the user's alone: it holds what the store holds.
    const int fd = ::open(copy_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(std::strerror(errno));
    std::string block(1 << 20, '\0');
    std::uint32_t changes = 0;
    std::string error;
    for (sqlite3_int64 at = 0; at < size && error.empty();) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(size - at, block.size()));
        rc = handle->pMethods->xRead(handle, block.data(), n, at);
        if (rc != SQLITE_OK) {
            error = sqlite3_errstr(rc);
            break;
        }
        if (at == 0 && n >= 28) {
            changes = change_counter(reinterpret_cast<const unsigned char*>(block.data()));
        }
        for (int done = 0; done < n;) {
            const ssize_t w = ::write(fd, block.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::strerror(w < 0 ? errno : EIO);
                break;
            }
            done += static_cast<int>(w);
        }
        at += n;
    }
    sqlite3_exec(source.db, "COMMIT", nullptr, nullptr, nullptr);
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    if (!error.empty()) return failed(error);
    return DatabaseCopy(copy_file, state_text(st, changes));
}

DatabaseCopy::DatabaseCopy(DatabaseCopy&& other) noexcept
    : file_(std::exchange(other.file_, {})), source_state_(std::move(other.source_state_)) {}

DatabaseCopy& DatabaseCopy::operator=(DatabaseCopy&& other) noexcept {
    if (this != &other) {
        if (!file_.empty()) remove_quietly(file_);
        file_ = std::exchange(other.file_, {});
        source_state_ = std::move(other.source_state_);
    }
    return *this;
}

DatabaseCopy::~DatabaseCopy() {
    if (!file_.empty()) remove_quietly(file_);
}

bool dump_describes_database(const std::filesystem::path& db_file,
                             const std::filesystem::path& out_file) {
    return record_describes(file_state(db_file, true), out_file);
}

bool is_sqlite_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[16] = {0};
    if (!in.read(header, sizeof header)) return false;
    return std::memcmp(header, "SQLite format 3", 16) == 0;
}

void restore_database_file(const std::filesystem::path& db_file,
                           const std::filesystem::path& dump_file) {
    std::error_code ec;
    if (db_file.has_parent_path()) std::filesystem::create_directories(db_file.parent_path(), ec);
    const auto temp = platform::make_temp_beside(db_file, ".restore");
    try {
        Conn c;
        if (is_sqlite_file(dump_file)) {
            // A database file kept under the backup's name (an older client's
            // upgrade did that): take a copy when it is sound.
            std::filesystem::copy_file(dump_file, temp,
                                       std::filesystem::copy_options::overwrite_existing);
            int rc = sqlite3_open_v2(temp.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr);
            if (rc != SQLITE_OK) fail(c.db, rc, "cannot open " + temp.string());
            Stmt check;
            prepare(c.db, "PRAGMA quick_check", check);
            if (!step(c.db, check) || column_text(check.stmt, 0) != "ok") {
                throw DbError(SQLITE_CORRUPT, SQLITE_CORRUPT,
                              "the backup file " + dump_file.string() + " is a damaged database");
            }
        } else {
            const std::string script = read_whole(dump_file);
            int rc = sqlite3_open_v2(temp.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr);
            if (rc != SQLITE_OK) fail(c.db, rc, "cannot open " + temp.string());
            sqlite3_extended_result_codes(c.db, 1);
            // The backup is a file the user can write: it may build tables
            // and rows, never reach another file.
            sqlite3_set_authorizer(c.db, deny_attach, nullptr);
            char* err = nullptr;
            rc = sqlite3_exec(c.db, script.c_str(), nullptr, nullptr, &err);
            if (rc != SQLITE_OK) {
                std::string msg = err ? err : sqlite3_errstr(rc);
                sqlite3_free(err);
                throw DbError(rc & 0xff, sqlite3_extended_errcode(c.db), "restore: " + msg);
            }
            if (!sqlite3_get_autocommit(c.db)) {
                rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) fail(c.db, rc, "commit");
            }
        }
        int rc = sqlite3_close(c.db);
        c.db = nullptr;
        if (rc != SQLITE_OK) throw DbError(rc, rc, "close after restore");
        ::chmod(temp.c_str(), 0600);
        std::filesystem::rename(temp, db_file);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
}

void DesktopDB::backup_database(const std::filesystem::path& path) {
    dump_database_file(file_, path);
}

void DesktopDB::backup_and_close(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    dump_database_file(file_, path);
    close_locked();
}

}  // namespace orvacloud::database
