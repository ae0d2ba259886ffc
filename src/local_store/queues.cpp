// The change-event queues, their queries and purges, table truncation and
// the parked events.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "local_store/detail.h"
#include "local_store/records.h"
#include "local_store/tree_detail.h"
#include "platform/platform.h"

namespace orvacloud::local_store {

using namespace detail;

namespace {

// What differs between the three queue tables.
struct QueueTable {
    // Takes four parameters in the order event id, folder flag, source, destination, as
    // append_event binds them.
    const char* append_sql;
    // Must yield the row id, event id, folder flag, source and destination in that order, since
    // head_event reads the columns by position.
    const char* head_sql;
    const char* delete_sql;
    std::string_view append_error;  // event id, error
    std::string_view head_error;    // error
    std::string_view delete_error;  // id, error (or just the error: one "{}")
    // Tells delete_event whether to fill two placeholders or one; it must agree with the text in
    // `delete_error`.
    bool delete_error_has_id;
};

// With OR IGNORE, a row that would break a uniqueness rule of the table is skipped without an
// error, so append_event reports success for it too.
const QueueTable kNms{
    "INSERT OR IGNORE INTO nms_events(event_id, is_dir, src_path, dest_path) VALUES (?,?,?,?)",
    "SELECT * FROM nms_events ORDER BY nms_id LIMIT 1 OFFSET 0",
    "DELETE FROM nms_events WHERE nms_id=?",
    "Exception occurred while setting nms event for event id: {} with error: {}",
    "Exception occurred while getting nms event  with error: {}",
    "Exception occurred fwhile deleting nms event for  id: {} with error: {}",
    true};
// A plain INSERT, unlike the other two queues: a row that breaks a constraint is an error here,
// and append_event returns ReturnCode::exception.
const QueueTable kUpload{
    "INSERT INTO upload_events(event_id, is_dir, src_path, dest_path) VALUES (?,?,?,?)",
    "SELECT * FROM upload_events ORDER BY upload_id LIMIT 1 OFFSET 0",
    "DELETE FROM upload_events WHERE upload_id=?",
    "Exception occurred while setting upload event for event id: {} with error: {}",
    "Exception occurred while getting upload event {}",
    "Exception occurred while deleting upload event: {}",
    false};
const QueueTable kBackup{
    "INSERT OR IGNORE INTO backup_events(event_id, is_dir, src_path, dest_path) VALUES (?,?,?,?)",
    "SELECT * FROM backup_events ORDER BY id LIMIT 1 OFFSET 0",
    "DELETE FROM backup_events WHERE id=?",
    "Exception occurred while setting backup event for event id: {} with error: {}",
    "Exception occurred while getting backup event with error: {}",
    "Exception occurred while deleting backup event for id: {} with error: {}",
    true};

// Success means the statement ran, not that a row was added, because two of the three tables
// insert with OR IGNORE.
ReturnCode append_event(const QueueTable& q, std::int64_t event_id, bool is_dir,
                        const std::string& src_path, const std::optional<std::string>& dest_path) {
    return guard(
        [&] {
            DesktopDB::get_instance()->insert_query(q.append_sql,
                                                    {event_id, is_dir, src_path, dest_path});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            log_as(LogKind::exception, fill(q.append_error, {std::to_string(event_id), err}));
        });
}

// Looks at the oldest entry without taking it out. The caller removes it by its id once it has
// been dealt with, so an event whose handling is cut short is met again on the next call. An empty
// queue and a failed read both give none; the failure is logged.
std::optional<QueuedEvent> head_event(const QueueTable& q) {
    return guard(
        [&]() -> std::optional<QueuedEvent> {
            auto rows = DesktopDB::get_instance()->select_query(q.head_sql);
            if (rows.empty()) return std::nullopt;
            const auto& r = rows[0];
            if (r.size() < 5) throw std::runtime_error("unexpected row width");
            return QueuedEvent{r[0].as_int(), r[1].as_int(), r[2].as_int(), r[3].as_text(),
                               r[4].opt_text()};
        },
        std::optional<QueuedEvent>{},
        [&](const std::string& err) { log_as(LogKind::exception, fill(q.head_error, {err})); });
}

// Removes one row by its id. The number of deleted rows is not checked, so an id that is already
// gone counts as success too.
ReturnCode delete_event(const QueueTable& q, std::int64_t unique_id) {
    return guard(
        [&] {
            DesktopDB::get_instance()->delete_query(q.delete_sql, {unique_id});
            // The queue is recognised by the address of its constant, which is why a QueueTable is
            // passed by reference; a copy of kUpload would not match.
            if (&q == &kUpload) {
                log_as(LogKind::info,
                       fill("Upload event with id {} deleted", {std::to_string(unique_id)}));
            }
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            std::string id = std::to_string(unique_id);
            log_as(LogKind::exception, q.delete_error_has_id ? fill(q.delete_error, {id, err})
                                                             : fill(q.delete_error, {err}));
        });
}

// Gathers the first column of a query as text. A failed read yields an empty list, which a caller
// cannot tell from a queue with no matching rows.
std::vector<std::string> path_listing(const char* sql) {
    return guard(
        [&] {
            std::vector<std::string> out;
            for (const auto& r : DesktopDB::get_instance()->select_query(sql)) {
                out.push_back(r.at(0).as_text());
            }
            return out;
        },
        std::vector<std::string>{},
        log_error(LogKind::exception,
                  "Exception occurred while getting nms event  with error: {}"));
}

// Turns a count query into a three-way answer: above zero is yes, zero is no, and a failed read is
// unknown. Callers have to decide what unknown means for them, since it says nothing about the
// row. `src_path` serves the log message alone; the query sees just `params`.
Presence exists(const char* sql, const database::Params& params, std::string_view message,
                const std::string& src_path) {
    return guard(
        [&] {
            auto rows = DesktopDB::get_instance()->select_query(sql, params);
            return rows.at(0).at(0).as_int() > 0 ? Presence::yes : Presence::no;
        },
        Presence::unknown,
        [&](const std::string& err) {
            log_as(LogKind::error, fill(message, {src_path, err}));
        });
}

// Deletes the rows of `table` whose `src_path` starts with `folder` followed
// by the platform's separator: a plain, case-sensitive text comparison, so
// '%', '_' and other-case names are no wildcards.  The texts that start with
// the prefix are exactly those from the prefix up to (not including) the
// prefix with its last character (the separator) raised by one, a range the
// index on src_path finds directly.
ReturnCode purge_below(const char* table, const std::string& folder) {
    // Both messages are built ahead of the guard because the body and the error handler use them.
    // The table name is joined into the text since SQL cannot bind a table name as a parameter.
    std::string done = std::string("Entries deleted recursively from ") + table + ": {}";
    std::string failed =
        std::string("Exception occurred while deleting entries from ") + table + ": {}";
    return guard(
        [&] {
            // For "/a/b" with the separator '/', the range runs from "/a/b/" up to "/a/b0", as '0'
            // follows '/' in ASCII. "/a/b/c" falls inside; "/a/bc" and the folder's own row "/a/b"
            // stay outside.
            std::string prefix = folder + platform::separator();
            std::string beyond = prefix;
            beyond.back() = static_cast<char>(beyond.back() + 1);
            DesktopDB::get_instance()->delete_query(
                std::string(" DELETE FROM ") + table + " WHERE src_path >= ? AND src_path < ? ",
                {prefix, beyond});
            log_as(LogKind::info, fill(done, {folder}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) { log_as(LogKind::exception, fill(failed, {err})); });
}

// Empties a table but keeps its definition. The name goes straight into the statement, so callers
// pass fixed table names. The log names the table without the error text.
ReturnCode truncate_named(std::string_view table) {
    return guard(
        [&] {
            DesktopDB::get_instance()->delete_query("  DELETE FROM " + std::string(table) + " ");
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string&) {
            log_as(LogKind::error, fill("Exception occurred while truncating table {}", {table}));
        });
}

// Upper bound of rows handed to one bulk insert: 1200 parked rows go over in slices of 500, 500
// and 200.
constexpr std::size_t kReplaySlice = 500;

// Appends the still-parked rows among `rows` to `nms_events` and removes
// them from the parked table; runs inside the caller's transaction.
void move_parked(DesktopDB& db, const database::Rows& rows) {
    // The same vector serves each slice; clear() keeps its reserved room, so it need not grow
    // again.
    std::vector<database::Params> slice;
    slice.reserve(kReplaySlice);
    for (std::size_t pos = 0; pos < rows.size();) {
        std::size_t n = std::min(kReplaySlice, rows.size() - pos);
        slice.clear();
        for (std::size_t i = pos; i < pos + n; ++i) {
            const auto& r = rows[i];
            if (r.size() < 6) throw std::runtime_error("parked row has fewer than six values");
            // A row without an id could not be matched by the delete below, so it is passed over.
            if (r[0].is_null()) continue;
            // The delete comes before the insert because it is the claim on the row: only the one
            // who really removed it may queue it. A row listed twice in `rows` is therefore queued
            // once.
            db.delete_query("DELETE FROM nms_ignored_events WHERE nms_id = ?", {r[0]});
            if (db.changes() != 1) continue;  // replayed already by someone else
            // Column 3 is the path the event was parked under. The queue has no such column, so it
            // is left out.
            slice.push_back({r[1], r[2], r[4], r[5]});
        }
        pos += n;
        if (!slice.empty()) {
            // No OR IGNORE here, unlike set_nms_events: a refused row has to throw, so that the
            // caller's transaction also takes back the deletes. Otherwise the event would be gone
            // from both tables.
            db.insertmany_query(
                "INSERT INTO nms_events(event_id, is_dir, src_path, dest_path) values(?, ?, ?, ?)",
                slice);
        }
    }
}

// The word "all" selects each parked row; any other text must equal the `path` column exactly,
// which is not the event's source path. Sorting by id makes a replay queue the events in the order
// they were parked.
database::Rows read_parked(DesktopDB& db, const std::string& path) {
    if (path != "all") {
        return db.select_query("SELECT * FROM nms_ignored_events WHERE path = ? ORDER BY nms_id",
                               {path});
    }
    return db.select_query("SELECT * FROM nms_ignored_events ORDER BY nms_id");
}

constexpr std::string_view kReplayError =
    "Exception occurred while processing ignore events, error: {}";

}  // namespace

// --- queues ---------------------------------------------------------------

ReturnCode set_nms_events(std::int64_t event_id, bool is_dir, const std::string& src_path,
                          const std::optional<std::string>& dest_path) {
    return append_event(kNms, event_id, is_dir, src_path, dest_path);
}

ReturnCode set_upload_event(std::int64_t event_id, bool is_dir, const std::string& src_path,
                            const std::optional<std::string>& dest_path) {
    return append_event(kUpload, event_id, is_dir, src_path, dest_path);
}

ReturnCode set_backup_event(std::int64_t event_id, bool is_dir, const std::string& src_path,
                            const std::optional<std::string>& dest_path) {
    return append_event(kBackup, event_id, is_dir, src_path, dest_path);
}

std::optional<QueuedEvent> get_nms_event() { return head_event(kNms); }
std::optional<QueuedEvent> get_upload_event() { return head_event(kUpload); }
std::optional<QueuedEvent> get_backup_event() { return head_event(kBackup); }

// The id is the first value of the event that the get function of the same queue returned; an id
// from one queue means nothing in another.
ReturnCode delete_nms_event(std::int64_t unique_id) { return delete_event(kNms, unique_id); }
ReturnCode delete_upload_event(std::int64_t unique_id) { return delete_event(kUpload, unique_id); }
ReturnCode delete_backup_event(std::int64_t unique_id) { return delete_event(kBackup, unique_id); }

namespace {

// Runs the caller's writes and the removal of the queue row in one transaction, so the event
// cannot vanish without its replacement, nor be left beside it. `writes` has to throw to report a
// failure, since it returns nothing.
void replace_event(const QueueTable& q, std::int64_t unique_id, const std::function<void()>& writes,
                   const char* what) {
    DesktopDB::get_instance()->transaction([&](DesktopDB&) {
        writes();
        // delete_event catches its own errors and returns a code. Without this check the
        // transaction would commit the writes although the old row is still queued.
        expect_success(delete_event(q, unique_id), what);
    });
}

}  // namespace

// Errors leave this function as exceptions, unlike the plain queue calls, which return a code. A
// caller that catches one can take it that the upload row is still queued.
void replace_upload_event(std::int64_t unique_id, const std::function<void()>& writes) {
    replace_event(kUpload, unique_id, writes, "the upload row could not be deleted");
}

void replace_backup_event(std::int64_t unique_id, const std::function<void()>& writes) {
    replace_event(kBackup, unique_id, writes, "the backup row could not be deleted");
}

// --- uploads sent, not recorded yet ----------------------------------------

namespace {

// Read only: a script that makes the table counts as a write the store
// cannot tell row by row, after which everything kept from the tree
// (the folder map, the tree caches) is read again whole.  Asked for each
// listed edit, so from the connection's schema, without a statement.
bool has_uploads_sent_table(DesktopDB& db) { return db.has_table("uploads_sent"); }

// The check comes first so that the script runs just when the table is missing; IF NOT EXISTS
// covers a table that appears between the check and the script.
void make_uploads_sent_table(DesktopDB& db) {
    if (has_uploads_sent_table(db)) return;
    // The pair is the key, so one object can have several hashes on record, each of them once.
    db.execute_script(
        "CREATE TABLE IF NOT EXISTS uploads_sent (object_key TEXT NOT NULL, file_hash TEXT NOT "
        "NULL, PRIMARY KEY (object_key, file_hash))");
}

}  // namespace

// Kept in the database, so the note outlives the process, unlike the notes in SentUnanswered.
// There is no guard: a failed write throws to the caller, who thereby learns that nothing was
// noted.
void note_upload_sent(const std::string& object_key, const std::string& hash) {
    auto db = DesktopDB::get_instance();
    make_uploads_sent_table(*db);
    db->insert_query("INSERT OR IGNORE INTO uploads_sent(object_key, file_hash) VALUES (?,?)",
                     {object_key, hash});
}

// A missing table simply means nothing was noted, and a read must not create it. Several hashes
// may come back, in no promised order.
std::vector<std::string> uploads_sent(const std::string& object_key) {
    auto db = DesktopDB::get_instance();
    if (!has_uploads_sent_table(*db)) return {};
    std::vector<std::string> out;
    for (const auto& r :
         db->select_query("SELECT file_hash FROM uploads_sent WHERE object_key=?", {object_key})) {
        out.push_back(r.at(0).as_text());
    }
    return out;
}

namespace {
// Notes held in memory for the whole process and lost when it ends. One mutex covers all three
// containers, and each function below holds it for the whole of its access.
struct SentUnanswered {
    std::mutex mutex;
    // (folder key, name) -> the contents sent as a new file.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> sent;
    // Full paths of folders whose creation met no answer.
    std::set<std::string> unanswered_folders;
    // Object key -> (folder key, name) of a move that met no answer.
    std::map<std::string, std::pair<std::string, std::string>> unanswered_moves;
};
// Built on first use, which the language makes thread-safe. The reference is handed out unlocked,
// so callers take `mutex` before they touch a container.
SentUnanswered& sent_unanswered() {
    static SentUnanswered n;
    return n;
}
// Notes of uploads and folders whose answer never came are few; should
// they pile up, the oldest go (a note only spares a conflict copy or a
// folder made again).
constexpr std::size_t kMostNoted = 4096;
}  // namespace

void note_new_upload_sent(const std::string& parent_key, const std::string& name,
                          const std::string& hash) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    if (n.sent.size() >= kMostNoted) n.sent.erase(n.sent.begin());
    // The first note for a place creates its set; later contents sent under the same folder and
    // name are added to it, and a repeated hash changes nothing.
    n.sent[{parent_key, name}].insert(hash);
}

// True only for the same contents at the same place: after a note for hash h1 under a name, h1
// answers true and h2 answers false. The lookup uses find, so asking does not create an entry.
bool new_upload_sent(const std::string& parent_key, const std::string& name,
                     const std::string& hash) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    const auto it = n.sent.find({parent_key, name});
    return it != n.sent.end() && it->second.count(hash) > 0;
}

// Drops the place with every hash noted for it, not a single upload. Forgetting an unknown place
// does nothing.
void forget_new_upload_sent(const std::string& parent_key, const std::string& name) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    n.sent.erase({parent_key, name});
}

void note_unanswered_folder(const std::string& path) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    if (n.unanswered_folders.size() >= kMostNoted) n.unanswered_folders.clear();
    n.unanswered_folders.insert(path);
}

// The path is compared as exact text, so callers must ask with the same spelling they noted.
bool unanswered_folder(const std::string& path) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    return n.unanswered_folders.count(path) > 0;
}

void forget_unanswered_folder(const std::string& path) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    n.unanswered_folders.erase(path);
}

void note_unanswered_move(const std::string& object_key, const std::string& parent_key,
                          const std::string& name) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    if (n.unanswered_moves.size() >= kMostNoted) n.unanswered_moves.clear();
    // One destination is kept per object: a second unanswered move of the same object replaces the
    // first.
    n.unanswered_moves[object_key] = {parent_key, name};
}

// Returns a copy, which stays valid after the lock is released and after another thread forgets
// the move.
std::optional<std::pair<std::string, std::string>> unanswered_move(const std::string& object_key) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    const auto it = n.unanswered_moves.find(object_key);
    if (it == n.unanswered_moves.end()) return std::nullopt;
    return it->second;
}

void forget_unanswered_move(const std::string& object_key) {
    auto& n = sent_unanswered();
    std::lock_guard lock(n.mutex);
    n.unanswered_moves.erase(object_key);
}

// Without the table there is nothing to forget, so none is created. All hashes of the object go at
// once, and a database error reaches the caller as an exception.
void forget_uploads_sent(const std::string& object_key) {
    auto db = DesktopDB::get_instance();
    if (!has_uploads_sent_table(*db)) return;
    db->update_query("DELETE FROM uploads_sent WHERE object_key=?", {object_key});
}

// --- queries, purges, truncation -----------------------------------------

std::vector<std::string> get_dirs_moved_or_deleted() {
    // Here 801 marks a removal and 802 a move. For both, `src_path` is the place the folder has
    // left, which is why one column serves the two kinds.
    return path_listing(
        " SELECT src_path FROM nms_events where (event_id=801 or event_id=802) AND is_dir=1 ");
}

std::vector<std::string> get_deleted_event_path() {
    // Files and folders alike; get_folders_deleted narrows the same listing to folders.
    return path_listing(" SELECT src_path FROM nms_events where event_id=801 ");
}

std::vector<std::string> get_moved_event_sources() {
    return path_listing(" SELECT src_path FROM nms_events where event_id=802 ");
}

std::vector<std::string> get_created_or_moved_to_paths() {
    // Lists the places where something newly appears: the source path of a creation, but the
    // destination of a move. UNION ALL keeps duplicates, so a path queued twice is listed twice.
    return path_listing(
        " SELECT src_path FROM nms_events where event_id=800 UNION ALL "
        " SELECT dest_path FROM nms_events where event_id=802 AND dest_path IS NOT NULL ");
}

std::vector<std::string> get_parked_creation_paths() {
    // Reads the parked table, not the queue: these creations are not seen by the other listings
    // until they are replayed.
    return path_listing(" SELECT src_path FROM nms_ignored_events where event_id=800 ");
}

std::vector<std::string> get_folders_deleted() {
    return path_listing(" SELECT src_path FROM nms_events where event_id=801 AND is_dir=1 ");
}

std::vector<std::string> get_folders_moved() {
    return path_listing(" SELECT src_path FROM nms_events where event_id=802 AND is_dir=1 ");
}

// Fills in one pass what get_deleted_event_path, get_moved_event_sources and the two folder
// listings each fetch with a query of their own. All four lists thus come from the same state of
// the queue. On a failed read they are all empty.
QueuedRemovalsAndMoves get_removals_and_moves() {
    return guard(
        [] {
            QueuedRemovalsAndMoves out;
            // The tests are SQLite's own, as in the four listings' queries.
            for (const auto& r : DesktopDB::get_instance()->select_query(
                     " SELECT event_id=801, is_dir=1, src_path FROM nms_events where event_id=801 "
                     "or event_id=802 ")) {
                // The WHERE clause admits just the two event ids, so a row that is no removal is a
                // move.
                const bool removal = r.at(0).truthy();
                const bool folder = r.at(1).truthy();
                std::string path = r.at(2).as_text();
                // A folder goes into two lists, so its path is copied here before the next line
                // moves it away. A removed folder lands in `folders_removed` and `removed`; a
                // moved file lands in `moved` alone.
                if (folder) (removal ? out.folders_removed : out.folders_moved).push_back(path);
                (removal ? out.removed : out.moved).push_back(std::move(path));
            }
            return out;
        },
        QueuedRemovalsAndMoves{},
        log_error(LogKind::exception,
                  "Exception occurred while getting nms event  with error: {}"));
}

// Zero means no such event is queued, while none means the count could not be read. Rows are
// counted, not distinct paths.
std::optional<std::int64_t> get_bkp_created_or_modified() {
    return guard(
        []() -> std::optional<std::int64_t> {
            auto rows = DesktopDB::get_instance()->select_query(
                " SELECT COUNT(*) FROM backup_events WHERE event_id = 800 OR event_id = 803 ");
            return rows.at(0).at(0).as_int();
        },
        std::optional<std::int64_t>{},
        log_error(LogKind::exception,
                  "Exception occurred while getting nms event  with error: {}"));
}

namespace {
// Each of these texts has two placeholders, filled by exists(): first the path or key, then the
// error.
constexpr std::string_view kExistsUpload =
    "Exception occurred checking existence of event in upload for src path:{} with error as {}";
constexpr std::string_view kExistsNms =
    "Exception occurred checking existence of event in nms for src path:{} with error as {}";
constexpr std::string_view kExistsPlaced =
    "Exception occurred checking the download row of object key:{} with error as {}";
constexpr std::string_view kExistsWithin =
    "Exception occurred checking for queued changes within path:{} with error as {}";
constexpr std::string_view kExistsParked =
    "Exception occurred checking existence of a parked event for path:{} with error as {}";
}  // namespace

// With both flags at 0, priority 5 answers yes here and in if_download_given_up, but no in
// if_download_waiting; priority 4 answers yes in if_download_waiting alone. An object without a
// download row gets no from all three.
Presence if_recorded_version_placed(const std::string& object_key) {
    return exists(
        "SELECT count(1) FROM object_download WHERE object_key=? AND (is_downloaded=1 OR "
        "is_uploaded=1 OR download_priority >= 5)",
        {object_key}, kExistsPlaced, object_key);
}

// Waiting means neither downloaded nor uploaded, with a priority still below 5; the same row at 5
// or above is counted by if_download_given_up instead.
Presence if_download_waiting(const std::string& object_key) {
    return exists(
        "SELECT count(1) FROM object_download WHERE object_key=? AND is_downloaded=0 AND "
        "is_uploaded=0 AND download_priority < 5",
        {object_key}, kExistsPlaced, object_key);
}

Presence if_download_given_up(const std::string& object_key) {
    return exists(
        "SELECT count(1) FROM object_download WHERE object_key=? AND is_downloaded=0 AND "
        "is_uploaded=0 AND download_priority >= 5",
        {object_key}, kExistsPlaced, object_key);
}

// Finds the object by its folder path and name for callers that have no key. Only records with
// status 'A' count, so a row with another status under the same name does not answer yes.
Presence if_download_waiting_at(const std::string& folder, const std::string& name) {
    return exists(
        "SELECT count(1) FROM object_metadata m JOIN object_download d ON d.object_key = "
        "m.object_key WHERE m.path=? AND m.object_name=? AND m.status='A' AND d.is_downloaded=0 "
        "AND d.is_uploaded=0 AND d.download_priority < 5",
        {folder, name}, kExistsPlaced, folder + "/" + name);
}

// The same lookup without the priority limit: it also says yes for a download at priority 5 or
// above, where if_download_waiting_at says no.
Presence if_download_not_placed_at(const std::string& folder, const std::string& name) {
    return exists(
        "SELECT count(1) FROM object_metadata m JOIN object_download d ON d.object_key = "
        "m.object_key WHERE m.path=? AND m.object_name=? AND m.status='A' AND d.is_downloaded=0 "
        "AND d.is_uploaded=0",
        {folder, name}, kExistsPlaced, folder + "/" + name);
}

// Asks about the folder's subtree in one statement: subtree_keys_sql supplies the inner query that
// lists the keys, and the folder key is bound to its placeholder.
Presence if_download_waiting_below(const std::string& folder_key) {
    const std::string sql =
        "SELECT count(1) FROM object_download WHERE is_downloaded=0 AND is_uploaded=0 AND "
        "download_priority < 5 AND object_key IN ( " +
        detail::subtree_keys_sql("?") + " )";
    // `sql` has to be a named string, because exists() takes a plain pointer into it and uses it
    // during the call.
    return exists(sql.c_str(), {folder_key}, kExistsPlaced, folder_key);
}

// A parked move counts for both of its ends, hence the same path is bound twice.
Presence if_event_exists_in_parked(const std::string& path) {
    return exists("SELECT count(1) FROM nms_ignored_events WHERE src_path=? OR dest_path=?",
                  {path, path}, kExistsParked, path);
}

// Looks at the source path alone; a queued move whose destination is this path is not counted.
Presence if_event_exists_in_upload(const std::string& src_path) {
    return exists("  SELECT count(1) from upload_events WHERE src_path= ? ", {src_path},
                  kExistsUpload, src_path);
}

Presence if_event_exists_in_nms(const std::string& src_path) {
    return exists("  SELECT count(1) from nms_events WHERE src_path= ? ", {src_path}, kExistsNms,
                  src_path);
}

Presence if_change_queued_within(const std::string& folder) {
    // The texts below the folder, as purge_below finds them: from the
    // folder and its separator up to that prefix raised by one.
    const std::string prefix = folder + platform::separator();
    std::string beyond = prefix;
    beyond.back() = static_cast<char>(beyond.back() + 1);
    std::string sql = "SELECT ";
    // The parked events are asked as well as the two queues, so a change that is merely held back
    // still answers yes.
    const char* tables[] = {"nms_events", "upload_events", "nms_ignored_events"};
    database::Params params;
    // Builds one sum of three counts. A row without a destination gives NULL in the destination
    // tests and is then counted through its source alone.
    for (std::size_t i = 0; i < std::size(tables); ++i) {
        if (i > 0) sql += " + ";
        sql += std::string("(SELECT count(1) FROM ") + tables[i] +
               " WHERE src_path=? OR (src_path>=? AND src_path<?) OR dest_path=? OR "
               "(dest_path>=? AND dest_path<?))";
        // Each count has six placeholders: folder, prefix and upper bound for the source, then the
        // same three for the destination. That makes 18 values for three tables, pushed in the
        // order in which the text names them.
        for (int column = 0; column < 2; ++column) {
            params.push_back(folder);
            params.push_back(prefix);
            params.push_back(beyond);
        }
    }
    return exists(sql.c_str(), params, kExistsWithin, folder);
}

// Narrower than if_event_exists_in_nms: a queued removal or move from this path does not count,
// just a creation.
Presence if_create_event_exists_in_nms(const std::string& src_path) {
    return exists("  SELECT count(1) from nms_events WHERE src_path=? and event_id=? ",
                  {src_path, static_cast<int>(EventEnum::evt_create)}, kExistsNms, src_path);
}

namespace {

// The queued moves (source, destination) in queue order whose id passes
// `id_test` ("nms_id>?", "nms_id<>?") against `id`.  Throws when the queue
// cannot be read.
std::vector<std::pair<std::string, std::string>> queued_moves(const char* id_test,
                                                              std::int64_t id) {
    // `id_test` is joined into the statement and brings the first placeholder, so `id` must be
    // bound before the event id. The sort by id matters to place_after_queued_moves, which applies
    // the moves one after the other.
    const auto rows = DesktopDB::get_instance()->select_query(
        std::string(" SELECT src_path, dest_path FROM nms_events WHERE ") + id_test +
            " AND event_id=? AND dest_path IS NOT NULL ORDER BY nms_id ",
        {id, static_cast<int>(EventEnum::evt_moved)});
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : rows) {
        if (row.at(0).is_null() || row.at(1).is_null()) continue;
        out.emplace_back(row.at(0).as_text(), row.at(1).as_text());
    }
    return out;
}

// Whether `path` lies below `folder` (at any depth).
bool strictly_below(const std::string& path, const std::string& folder) {
    // Below "/a/b", the path "/a/b/c" passes; "/a/bc" fails at the separator, and "/a/b" and
    // "/a/b/" fail the length test. That test comes first and demands at least one character
    // behind the separator.
    const std::string sep(1, platform::separator());
    return path.size() > folder.size() + sep.size() && path.starts_with(folder) &&
           path.compare(folder.size(), sep.size(), sep) == 0;
}

}  // namespace

// Follows an item forward through the moves queued behind `after_id`. With the moves "/a" to "/b"
// and then "/b/x" to "/c/y", the path "/a/x" becomes "/b/x" and then "/c/y". None means that no
// move touched it or that the queue could not be read.
std::optional<std::string> place_after_queued_moves(std::int64_t after_id,
                                                    const std::string& path) {
    try {
        std::string place = path;
        bool moved = false;
        for (const auto& [src, dest] : queued_moves("nms_id>?", after_id)) {
            if (place == src) {
                place = dest;
            } else if (strictly_below(place, src)) {
                // The tail kept by substr begins with the separator: "/a/x" under a move from "/a"
                // to "/b" gives "/b" plus "/x".
                place = dest + place.substr(src.size());
            } else {
                continue;
            }
            moved = true;
        }
        // Decided by the flag, not by comparing paths: an item moved away and back again still
        // returns its place, although that equals `path`.
        if (moved) return place;
    } catch (const std::exception& e) {
        log_as(LogKind::error,
               "The queued moves after " + path + " could not be read: " + e.what());
    }
    return std::nullopt;
}

// Lists the earlier places from which queued moves could have brought an item to `path`, leaving
// out the event `except_id`. The search widens step by step from `path`, which is not itself in
// the answer. A failed read gives an empty list.
std::vector<std::string> places_before_queued_moves(std::int64_t except_id,
                                                    const std::string& path) {
    std::vector<std::string> out;
    try {
        const auto moves = queued_moves("nms_id<>?", except_id);
        const auto before = [](const std::string& at, const std::string& src,
                               const std::string& dest) -> std::optional<std::string> {
            // Undoes one move: an item at the destination came from the source, and one below it
            // keeps its tail. For a move from "/a" to "/b", "/b/x" leads back to "/a/x".
            if (at == dest) return src;
            if (strictly_below(at, dest)) return src + at.substr(dest.size());
            return std::nullopt;
        };
        // Followed back through every queued move, not in queue order
        // alone: a move handed back to the queue (waiting for the folder it
        // goes into) comes behind the later moves that took the item on.
        constexpr std::size_t kMaxPlaces = 64;
        // A place found is appended while the loop below is still running, so the loop goes by
        // index; iterators would not survive the vector's growth.
        std::vector<std::string> frontier{path};
        std::set<std::string> seen{path};
        // `seen` alone does not end each search: with a queued move from "/a/b" to "/a", "/a/x"
        // leads to "/a/b/x", then "/a/b/b/x" and so on, always new. The limit is tested once per
        // starting place, so the last pass may go somewhat beyond 64.
        for (std::size_t i = 0; i < frontier.size() && out.size() < kMaxPlaces; ++i) {
            for (const auto& [src, dest] : moves) {
                auto from = before(frontier[i], src, dest);
                // Stops circles: with moves "/a" to "/b" and "/b" to "/a", the second step leads
                // to a place already seen and is dropped.
                if (!from || !seen.insert(*from).second) continue;
                out.push_back(*from);
                frontier.push_back(std::move(*from));
            }
        }
    } catch (const std::exception& e) {
        log_as(LogKind::error, "The queued moves into " + path + " could not be read: " + e.what());
        out.clear();
    }
    return out;
}

// Rewrites the queued file moves away from `path` as creations at their destinations and returns
// those destinations in queue order. Folder moves stay as they are. It is one transaction without
// a guard, so an error throws and leaves the moves unchanged.
std::vector<std::string> queued_moves_from_become_creations(const std::string& path) {
    std::vector<std::string> out;
    DesktopDB::get_instance()->transaction([&](DesktopDB& db) {
        const auto rows = db.select_query(
            " SELECT nms_id, dest_path FROM nms_events WHERE src_path=? AND event_id=? AND "
            "is_dir=0 AND dest_path IS NOT NULL ORDER BY nms_id ",
            {path, static_cast<int>(EventEnum::evt_moved)});
        for (const auto& row : rows) {
            // The row is changed in place and keeps its id, so the creation holds the queue
            // position the move had.
            db.update_query(
                " UPDATE nms_events SET event_id=?, src_path=?, dest_path=NULL WHERE nms_id=? ",
                {static_cast<int>(EventEnum::evt_create), row.at(1), row.at(0)});
            out.push_back(row.at(1).as_text());
        }
    });
    return out;
}

// Removes the queued removals of the file at exactly this path and says how many there were. The
// cache is touched after the transaction has ended, so an error that throws out of it leaves both
// queue and cache as they were.
std::size_t drop_queued_file_removals(const std::string& path) {
    std::size_t dropped = 0;
    DesktopDB::get_instance()->transaction([&](DesktopDB& db) {
        db.update_query(" DELETE FROM nms_events WHERE src_path=? AND event_id=? AND is_dir=0 ",
                        {path, static_cast<int>(EventEnum::evt_delete)});
        // Read directly after the delete and inside the transaction, because a later statement on
        // the connection would replace the count.
        dropped = static_cast<std::size_t>(db.changes());
    });
    // A delta run must no longer leave what the service lists there alone:
    // the cache of queued removals mirrors the queue.
    if (dropped > 0) state().cached_deleted_events.erase(path);
    return dropped;
}

ReturnCode clear_delete_events() {
    return guard(
        [] {
            DesktopDB::get_instance()->delete_query(" DELETE FROM nms_events WHERE event_id=?  ",
                                                    {static_cast<int>(EventEnum::evt_delete)});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while clearing all delete from nms table with error: {}"));
}

// Affects just the rows below the folder; an event queued for the folder itself stays, as
// purge_below's range excludes it.
ReturnCode delete_entries_from_upload_events(const std::string& src_path) {
    return purge_below("upload_events", src_path);
}

ReturnCode delete_entries_from_nms_events(const std::string& src_path) {
    return purge_below("nms_events", src_path);
}

// Drops events 800 and 803 queued for exactly this path; removals and moves of the same path stay.
// The two queues are handled in one transaction, so a failure cannot leave one purged and the
// other not.
ReturnCode delete_content_events(const std::string& src_path) {
    return guard(
        [&] {
            DesktopDB::get_instance()->transaction([&](DesktopDB& db) {
                for (const char* table : {"nms_events", "upload_events"}) {
                    db.delete_query(std::string("DELETE FROM ") + table +
                                        " WHERE src_path=? AND event_id IN (800, 803)",
                                    {src_path});
                }
            });
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            log_as(LogKind::exception,
                   fill("Exception occurred while dropping the queued changes of {}: {}",
                        {src_path, err}));
        });
}

ReturnCode truncate_tables(TableEnum table) { return truncate_named(database::name(table)); }

ReturnCode truncate_notification_details() { return truncate_named("notification_details"); }

// --- parked events ---------------------------------------------------------

ReturnCode set_nms_ignored_events(std::int64_t event_id, bool is_dir, const std::string& path,
                                  const std::string& src_path,
                                  const std::optional<std::string>& dest_path) {
    // `path` is the name under which the event is later read, replayed or dropped, separate from
    // the event's own source and destination. As with set_nms_events, an ignored duplicate also
    // returns success.
    return guard(
        [&] {
            DesktopDB::get_instance()->insert_query(
                "INSERT OR IGNORE INTO nms_ignored_events(event_id, is_dir, path, src_path, "
                "dest_path) VALUES (?,?,?,?,?)",
                {event_id, is_dir, path, src_path, dest_path});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            log_as(
                LogKind::exception,
                fill("Exception occurred while setting nms event for event id: {} with error: {}",
                     {std::to_string(event_id), err}));
        });
}

// Reads without removing; "all" returns every parked event. A failed read returns no rows, the
// same as when nothing is parked.
database::Rows get_nms_ignored_event(const std::string& path) {
    return guard(
        [&] { return read_parked(*DesktopDB::get_instance(), path); }, database::Rows{},
        log_error(LogKind::exception, "Exception occurred in get_nms_ignored_event error: {}"));
}

// Takes rows read earlier, in the full six-column form that get_nms_ignored_event returns. They
// may be out of date by now: move_parked queues just those whose parked row still exists. A row
// that is too short undoes the whole replay.
ReturnCode process_ignored_nms_events(const database::Rows& rows) {
    if (rows.empty()) return ReturnCode::success;
    return guard(
        [&] {
            DesktopDB::get_instance()->transaction([&](DesktopDB& db) { move_parked(db, rows); });
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kReplayError));
}

// Reads and moves the rows inside one transaction, so the caller need not hold a list that could
// go stale in between.
ReturnCode replay_nms_ignored_events(const std::string& path) {
    return guard(
        [&] {
            DesktopDB::get_instance()->transaction(
                [&](DesktopDB& db) { move_parked(db, read_parked(db, path)); });
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kReplayError));
}

// Discards parked events without queueing them. "all" empties the table; otherwise the rows parked
// under exactly this path go, and finding none is a success too.
ReturnCode delete_nms_ignored_event(const std::string& path) {
    return guard(
        [&] {
            auto db = DesktopDB::get_instance();
            if (path != "all") {
                db->delete_query("DELETE FROM nms_ignored_events WHERE path = ?", {path});
            } else {
                db->delete_query("DELETE FROM nms_ignored_events");
            }
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception, "Exception occurred in delete_nms_ignored_event error: {}"));
}

}  // namespace orvacloud::local_store
