// The download queue: filling, clearing, counting, paging, and local copies
// of content that is already on disk under another object.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <system_error>

#include "base/logger.h"
#include "local_store/tree_detail.h"
#include "platform/platform.h"
#include "utils/files.h"

namespace orvacloud::local_store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeysPerStatement = 500;

// Runs `sql` (whose "{}" takes a list of placeholders) for the keys, 500 at
// a time, after the leading `params`.
void for_key_batches(const std::set<std::string>& keys, const std::string& sql,
                     const database::Params& params,
                     const std::function<void(const std::string&, const database::Params&)>& run) {
    auto it = keys.begin();
    while (it != keys.end()) {
        database::Params p = params;
        std::string marks;
        for (std::size_t n = 0; n < kKeysPerStatement && it != keys.end(); ++n, ++it) {
            marks += marks.empty() ? "?" : ", ?";
            p.emplace_back(*it);
        }
        std::string text = sql;
        text.replace(text.find("{}"), 2, marks);
        run(text, p);
    }
}

std::string table_text(TableEnum table) {
    return "TableEnum." + std::string(database::name(table));
}

}  // namespace

// ---- Download queue -----------------------------------------------------

void store_object_download(bool is_selective_sync) {
    std::string sql =
        "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, url, "
        "size_in_bytes, file_hash) select object_name, object_key, mime_type, path, url, "
        "size_in_bytes, file_hash from object_metadata where object_type not in ('FU', 'FR') and "
        "status in ('A')";
    if (is_selective_sync) sql += " and is_sync_enable=1";
    DesktopDB::get_instance()->insert_query(sql);
}

namespace {

// Writes the queue row of a file from its record, settled: `flag` (the
// column saying how) set, at `priority`; `filter` narrows the records
// taken.  A failure is logged as the storing of `what`.
void store_settled_row(const std::string& object_key, const char* insert, const char* flag,
                       const char* priority, const char* filter, const char* what) {
    try {
        DesktopDB::get_instance()->insert_query(
            std::string(insert) +
                " INTO object_download(object_name, object_key, mime_type, path, url, " + flag +
                ", download_priority, size_in_bytes, file_hash) select object_name, object_key, "
                "mime_type, path, url, 1, " +
                priority + ", size_in_bytes, file_hash from object_metadata where object_key = ?" +
                filter,
            {object_key});
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred while storing ") + what +
                                       " for object key: " + object_key +
                                       " with error: " + e.what(),
                                   &log_params);
    }
}

}  // namespace

void store_upload_details(const std::string& object_key) {
    store_settled_row(object_key, "INSERT OR IGNORE", "is_uploaded", "100", "", "upload details");
}

void store_placed_details(const std::string& object_key) {
    store_settled_row(object_key, "INSERT OR REPLACE", "is_downloaded", "0",
                      " AND object_type='FE' AND status='A'", "the placed copy");
}

ReturnCode clear_pending_data() {
    try {
        DesktopDB::get_instance()->delete_query(
            "DELETE FROM object_download where is_downloaded !=1 and is_uploaded !=1");
        return ReturnCode::success;
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while clearing records from object_download table "
                        "with error: ") +
                e.what(),
            &log_params);
        return ReturnCode::exception;
    }
}

namespace {

Result<std::int64_t> count_of(const char* sql, const char* failure) {
    try {
        auto rows = DesktopDB::get_instance()->select_query(sql);
        std::int64_t n = rows.empty() ? 0 : rows[0][0].as_int();
        return n > 0 ? n : 0;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string(failure) + e.what(), &log_params);
        return ReturnCode::exception;
    }
}

// The number of queue rows whose `column` is 1, kept in step with the queue
// from the rows changed since the last count (the database object logs
// them), so a count costs what changed, not the queue.  Counted anew when
// the log cannot tell the changes.
class QueueFlagCount {
public:
    QueueFlagCount(std::string column, const char* failure)
        : column_(std::move(column)), log_id_("queue count: " + column_), failure_(failure) {}

    Result<std::int64_t> get() {
        try {
            auto db = DesktopDB::get_instance();
            std::optional<std::int64_t> n;
            // One transaction: no write falls between the log's restart and
            // the reads, so no change is both counted and left in the log.
            // The count's own lock is taken inside the database object's.
            db->transaction([&](DesktopDB& d) {
                std::lock_guard lock(mutex_);
                if (kept_ && kept_->db_serial == d.serial()) n = follow(d);
                if (!n) {
                    kept_.reset();
                    d.start_change_log(log_id_, TableEnum::object_download, {"object_key", column_},
                                       kChangeLimit);
                    n = whole_count(d);
                }
                kept_ = Kept{d.serial(), *n};
            });
            return *n > 0 ? *n : 0;
        } catch (const std::exception&) {
            // Counted the plain way, which logs its own failure.
            {
                std::lock_guard lock(mutex_);
                kept_.reset();
            }
            return count_of(whole_sql().c_str(), failure_);
        }
    }

    // The count `n`, known to hold now (inside a transaction of `db`), is
    // followed from here on like one counted whole.
    void adopt(DesktopDB& db, std::int64_t n) {
        std::lock_guard lock(mutex_);
        db.start_change_log(log_id_, TableEnum::object_download, {"object_key", column_},
                            kChangeLimit);
        kept_ = Kept{db.serial(), n};
    }

private:
    static constexpr std::size_t kChangeLimit = 4096;
    struct Kept {
        std::uint64_t db_serial = 0;
        std::int64_t count = 0;
    };

    std::string whole_sql() const {
        return "SELECT COUNT(1) FROM object_download where " + column_ + "=1";
    }
    std::int64_t whole_count(DesktopDB& db) const {
        auto rows = db.select_query(whole_sql());
        return rows.empty() ? 0 : rows[0][0].as_int();
    }
    // The kept count moved by the changed rows: each changed key counted as
    // it was before its first logged change and as it is now.
    std::optional<std::int64_t> follow(DesktopDB& db) const {
        const auto changes = db.restart_change_log(log_id_);
        if (!changes) return std::nullopt;
        std::map<std::string, bool> counted_before;
        auto is_one = [](const Value& v) {
            return (v.is_int() && v.as_int() == 1) || (v.is_real() && v.as_double() == 1.0);
        };
        for (const auto& change : *changes) {
            if (change.before && change.before->at(0).is_text()) {
                counted_before.try_emplace(change.before->at(0).as_text(),
                                           is_one(change.before->at(1)));
            }
            // A key first seen inserted (or given to a row) was not there.
            if (change.after && change.after->at(0).is_text())
                counted_before.try_emplace(change.after->at(0).as_text(), false);
        }
        std::int64_t count = kept_->count;
        for (const auto& [key, was] : counted_before) count -= was ? 1 : 0;
        std::set<std::string> keys;
        for (const auto& [key, was] : counted_before) keys.insert(key);
        // Read by key (the unary plus keeps the flag's index out of it).
        for_key_batches(
            keys,
            "SELECT count(1) FROM object_download WHERE +" + column_ + "=1 AND object_key in ({})",
            {}, [&](const std::string& sql, const database::Params& p) {
                auto rows = db.select_query(sql, p);
                count += rows.empty() ? 0 : rows[0][0].as_int();
            });
        return count;
    }

    const std::string column_;
    const std::string log_id_;
    const char* failure_;
    std::mutex mutex_;
    std::optional<Kept> kept_;  // under mutex_
};

QueueFlagCount& downloaded_count() {
    static QueueFlagCount count("is_downloaded",
                                "Exception occurred while fetch download object counts: ");
    return count;
}

QueueFlagCount& uploaded_count() {
    static QueueFlagCount count(
        "is_uploaded",
        "Exception occurred while counting records from object_download table with error: ");
    return count;
}

}  // namespace

Result<std::int64_t> fetch_download_object_count() { return downloaded_count().get(); }

Result<std::int64_t> fetch_uploaded_count() { return uploaded_count().get(); }

void store_folder_details(const std::vector<DirectoryEntry>& folder_details) {
    constexpr std::size_t kBatch = 500;
    std::vector<database::Params> children, folders;
    for (std::size_t start = 0; start < folder_details.size();) {
        children.clear();
        folders.clear();
        const std::size_t length = std::min(kBatch, folder_details.size() - start);
        for (std::size_t i = start; i < start + length; ++i) {
            const DirectoryEntry& d = folder_details[i];
            if (!d.folderPath) throw StoreError("a folder record has no folderPath");
            children.push_back({utils::join_path(*d.folderPath, d.folderName), d.objectKey});
            folders.push_back({*d.folderPath, d.objectKey});
        }
        start += length;
        auto db = DesktopDB::get_instance();
        db->updatemany_query("UPDATE object_metadata set path=(?) WHERE parent_key=(?)", children);
        db->updatemany_query("UPDATE object_metadata set path=(?) WHERE object_key=(?)", folders);
        logger::logger().info("Folder details inserted (" +
                                  detail::quoted(folders.back()[0].as_text()) + ", " +
                                  detail::quoted(folders.back()[1].as_text()) + ")",
                              &log_params);
    }
}

// ---- Counts and pages ---------------------------------------------------

Result<std::int64_t> get_record_count(TableEnum table_name) {
    try {
        const char* sql = nullptr;
        switch (table_name) {
            case TableEnum::object_download:
                sql =
                    "SELECT count(1) from object_download where is_downloaded=0 and "
                    "download_priority<5";
                break;
            case TableEnum::object_metadata:
                sql = "SELECT count(1) from object_metadata";
                break;
            case TableEnum::users:
                sql = "SELECT count(1) from users";
                break;
            case TableEnum::nms_events:
                sql = "SELECT count(1) from nms_events";
                break;
            case TableEnum::upload_events:
                sql = "SELECT count(1) from upload_events";
                break;
            case TableEnum::backup_events:
                sql = "SELECT count(1) from backup_events";
                break;
            default:
                throw StoreError("no record count for this table");
        }
        auto rows = DesktopDB::get_instance()->select_query(sql);
        return rows.at(0).at(0).as_int();
    } catch (const std::exception& e) {
        logger::logger().exception(
            "Exception occurred while getting record count for table "
            "name: " +
                table_text(table_name) + " with error: " + e.what(),
            &log_params);
        return ReturnCode::exception;
    }
}

namespace {

// The query of a table's pages: `select` reads the public columns, then the
// columns of the walk's order (`order`, the last one unique and never null),
// from the rows `filter` keeps.
struct PagedQuery {
    std::string select;
    std::string filter;
    std::vector<std::string> order;
    std::size_t width = 0;  // public columns
};

PagedQuery paged_query(TableEnum table_name, const std::optional<std::string>& object_type,
                       bool is_selective_sync) {
    PagedQuery q;
    switch (table_name) {
        case TableEnum::object_metadata: {
            q.select =
                "SELECT object_name, mime_type, size_in_bytes, file_hash, path, path, object_name, "
                "rowid from object_metadata";
            const std::string type = object_type.value_or("");
            if (type == "FR") {
                q.filter = " object_type in ('FR') and status in ('A')";
            } else if (type == "FE") {
                q.filter = " object_type in ('FE') and status in ('A')";
            } else {
                q.filter = " object_type not in ('FU','FR') and status in ('A')";
            }
            if (is_selective_sync) q.filter += " AND is_sync_enable = 1";
            q.order = {"path", "object_name", "rowid"};
            q.width = 5;
            break;
        }
        case TableEnum::object_download:
            q.select =
                "SELECT object_name, object_key, mime_type, path, url, last_downloaded_bytes, "
                "is_downloaded, is_uploaded, download_priority, size_in_bytes, file_hash, "
                "download_priority, size_in_bytes, object_key from object_download";
            // "+" keeps the bound out of the index choice: a page that goes on
            // within one priority must seek on the priority's equality.
            q.filter = " is_downloaded=0 and +download_priority<5";
            q.order = {"download_priority", "size_in_bytes", "object_key"};
            q.width = 11;
            break;
        case TableEnum::analytics:
            q.select =
                "SELECT event_id, event_name, created_date, event_data, event_id from analytics";
            q.filter = " 1";
            q.order = {"event_id"};
            q.width = 4;
            break;
        default:
            throw StoreError("no records to fetch for this table");
    }
    return q;
}

std::string joined(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : ", ") + c;
    return out;
}

// The rows after `after` in the order of `q`.  The rows after a position
// (v0, v1, ..., vn) are those equal on the first i columns and after it on
// column i, for i from n down to 0; each such group is one range of an index
// in that order, read up to what the page still lacks.  A null sorts before
// every value: "after null" is "not null".
TablePage keyset_page(DesktopDB& db, const PagedQuery& q, std::int64_t limit,
                      const std::optional<Row>& after) {
    TablePage page;
    if (limit <= 0) return page;
    const std::string order = " ORDER BY " + joined(q.order) + " LIMIT ?";
    if (!after) {
        page.rows = db.select_query(q.select + " WHERE" + q.filter + order, {limit});
    } else {
        if (after->size() != q.order.size())
            throw StoreError("a page position does not belong to this table");
        for (std::size_t i = q.order.size(); i-- > 0;) {
            const auto wanted = limit - static_cast<std::int64_t>(page.rows.size());
            if (wanted <= 0) break;
            std::string where = q.filter;
            database::Params params;
            for (std::size_t j = 0; j < i; ++j) {
                if ((*after)[j].is_null()) {
                    where += " AND " + q.order[j] + " IS NULL";
                } else {
                    where += " AND " + q.order[j] + " = ?";
                    params.push_back((*after)[j]);
                }
            }
            if ((*after)[i].is_null()) {
                where += " AND " + q.order[i] + " IS NOT NULL";
            } else {
                where += " AND " + q.order[i] + " > ?";
                params.push_back((*after)[i]);
            }
            params.push_back(wanted);
            for (auto& r : db.select_query(q.select + " WHERE" + where + order, params))
                page.rows.push_back(std::move(r));
        }
    }
    if (static_cast<std::int64_t>(page.rows.size()) == limit && !page.rows.empty()) {
        Row& last = page.rows.back();
        page.next.emplace();
        for (std::size_t c = q.width; c < last.size(); ++c)
            page.next->push_back(std::move(last[c]));
    }
    for (auto& r : page.rows) r.resize(q.width);
    return page;
}

void log_fetch_failure(TableEnum table_name, const std::exception& e) {
    logger::logger().exception(
        "Exception occurred while fetching table record for table "
        "name: " +
            table_text(table_name) + " with error: " + e.what(),
        &log_params);
}

}  // namespace

Result<Rows> fetch_table_records(TableEnum table_name, std::int64_t limit, std::int64_t offset,
                                 const std::optional<std::string>& object_type,
                                 bool is_selective_sync) {
    try {
        const PagedQuery q = paged_query(table_name, object_type, is_selective_sync);
        std::string sql = q.select + " WHERE" + q.filter;
        database::Params params;
        if (offset >= 0) {
            switch (table_name) {
                case TableEnum::object_metadata:
                    sql += " ORDER BY path LIMIT ? OFFSET ?";
                    params = {limit, offset};
                    break;
                case TableEnum::object_download:
                    sql += " ORDER BY download_priority, size_in_bytes LIMIT ? OFFSET ?";
                    params = {limit, offset};
                    break;
                default:  // analytics: the oldest rows; the offset is not applied
                    sql += " ORDER BY event_id ASC LIMIT ?";
                    params = {limit};
                    break;
            }
        }
        Rows rows = DesktopDB::get_instance()->select_query(sql, params);
        for (auto& r : rows) r.resize(q.width);
        return rows;
    } catch (const std::exception& e) {
        log_fetch_failure(table_name, e);
        return ReturnCode::exception;
    }
}

Result<TablePage> fetch_table_page(TableEnum table_name, std::int64_t limit,
                                   const std::optional<Row>& after,
                                   const std::optional<std::string>& object_type,
                                   bool is_selective_sync) {
    try {
        const PagedQuery q = paged_query(table_name, object_type, is_selective_sync);
        return keyset_page(*DesktopDB::get_instance(), q, limit, after);
    } catch (const std::exception& e) {
        log_fetch_failure(table_name, e);
        return ReturnCode::exception;
    }
}

// ---- Same-content copies ------------------------------------------------

namespace {

// A place still to fill is an active file of the tree (one the queue takes,
// so never a folder) whose own queue row is neither downloaded nor sent
// from here (the user's own file: if it is gone, the user moved or removed
// it, and the watcher reports that).  Each is paired
// with the first downloaded queue row of its content under another key, so
// K files of one content give at most K pairs, never K * K.
std::string target_condition(bool is_selective_sync) {
    std::string sql =
        "a1.status in ('A') and a1.object_type not in ('FU', 'FR') and NOT EXISTS (SELECT 1 "
        "FROM object_download AS d WHERE d.object_key = a1.object_key and (d.is_downloaded != 0 "
        "or d.is_uploaded != 0))";
    if (is_selective_sync) sql += " and a1.is_sync_enable=1";
    return sql;
}

// The pairs, by target key; `extra` narrows the targets.  Rows carry the
// two keys after the four public columns.  The tree is read in key order
// (CROSS JOIN keeps it the outer loop) and each target meets its first
// downloaded copy through the queue's content index, already in key order.
std::string similar_sql(bool is_selective_sync, const std::string& extra) {
    return "SELECT b1.path || ?1 || b1.object_name src_obj_path, a1.path || ?1 || a1.object_name "
           "dest_obj_path, a1.size_in_bytes, a1.file_hash, a1.object_key, b1.object_key FROM "
           "object_metadata AS a1 CROSS JOIN object_download AS b1 ON b1.object_key = (SELECT "
           "c.object_key FROM object_download AS c WHERE c.size_in_bytes = a1.size_in_bytes and "
           "c.file_hash = a1.file_hash and c.is_downloaded=1 and c.object_key != a1.object_key "
           "ORDER BY c.object_key LIMIT 1) WHERE " +
           target_condition(is_selective_sync) + extra + " ORDER BY a1.object_key";
}

// The downloaded copy of a content that follows a given key, other than
// the target itself.
const char* const kNextSourceSql =
    "SELECT b1.path || ?1 || b1.object_name, b1.object_key FROM object_download AS b1 WHERE "
    "b1.size_in_bytes = ?2 and b1.file_hash = ?3 and b1.is_downloaded=1 and b1.object_key != ?4 "
    "and b1.object_key > ?5 ORDER BY b1.object_key LIMIT 1";

void log_similar_failure(const std::exception& e) {
    logger::logger().exception(
        std::string("Exception while fetching objects having a download copy: error: ") + e.what(),
        &log_params);
}

// A read of the pairs that failed (already logged); what `take` throws
// passes on unchanged.
struct PairsUnreadable {};

Rows read_pairs(DesktopDB& db, const std::string& sql, const database::Params& params) {
    try {
        return db.select_query(sql, params);
    } catch (const std::exception& e) {
        log_similar_failure(e);
        throw PairsUnreadable{};
    }
}

// How many downloaded copies a place is offered at most; a place none of
// them serves is left to the download.
constexpr int kSourcesPerTarget = 8;

// Hands one pair (with its keys) to `take`, then the target's next sources
// for as long as `take` cannot use the one it got.
void offer_pair(DesktopDB& db, const std::string& sep, Row row, const SimilarPairTaker& take) {
    const Value target = row.at(4);
    Value source = row.at(5);
    row.resize(4);
    for (int offered = 1; !take(row) && offered < kSourcesPerTarget; ++offered) {
        auto next = read_pairs(db, kNextSourceSql, {sep, row[2], row[3], target, source});
        if (next.empty()) return;
        row[0] = next[0][0];
        source = next[0][1];
    }
}

// Every pair, page by page after the last target read.
void offer_all_pairs(DesktopDB& db, bool is_selective_sync, const SimilarPairTaker& take) {
    constexpr std::int64_t kPage = 500;
    const std::string sep(1, platform::separator());
    // No downloaded copy, no pair: a first sync does not read the tree for
    // them.
    const auto any_copy =
        read_pairs(db, "SELECT EXISTS(SELECT 1 FROM object_download WHERE is_downloaded=1)", {});
    if (any_copy.empty() || any_copy[0][0].as_int() == 0) return;
    Rows page = read_pairs(db, similar_sql(is_selective_sync, "") + " LIMIT ?2", {sep, kPage});
    while (!page.empty()) {
        const Value after = page.back()[4];
        const bool last = static_cast<std::int64_t>(page.size()) < kPage;
        for (auto& r : page) offer_pair(db, sep, std::move(r), take);
        if (last) break;
        page =
            read_pairs(db, similar_sql(is_selective_sync, " and a1.object_key > ?3") + " LIMIT ?2",
                       {sep, kPage, after});
    }
}

// A pass that has just queued every active file it takes
// (store_object_download) finds each place still to fill through its own
// queue row, neither downloaded nor sent: the queue's index names those
// rows without a read of the whole tree, which at a million files reads
// every row of both tables in key order, a page from the file for most.
// Up to this many are looked up by key; more (a first sync, say) are
// paired by the whole tree's read, which then has that much to do anyway.
constexpr std::int64_t kTargetsByKey = 20000;

void offer_pairs_of_queued(DesktopDB& db, bool is_selective_sync, const SimilarPairTaker& take) {
    const auto any_copy =
        read_pairs(db, "SELECT EXISTS(SELECT 1 FROM object_download WHERE is_downloaded=1)", {});
    if (any_copy.empty() || any_copy[0][0].as_int() == 0) return;
    const auto waiting =
        read_pairs(db, "SELECT count(*) FROM object_download WHERE is_downloaded=0", {});
    if (waiting.empty() || !waiting[0][0].is_int() || waiting[0][0].as_int() > kTargetsByKey) {
        offer_all_pairs(db, is_selective_sync, take);
        return;
    }
    std::vector<std::string> keys;
    for (const auto& r : read_pairs(db,
                                    "SELECT object_key FROM object_download WHERE is_downloaded=0 "
                                    "AND is_uploaded=0 ORDER BY object_key",
                                    {})) {
        if (r.at(0).is_text()) keys.push_back(r.at(0).as_text());
    }
    // In key order, as the whole read gives them; the target condition
    // stays in the statement, so a row changed meanwhile is judged as it
    // is now (and the logs begun before the pass bring it to the next).
    constexpr std::size_t kPart = 500;
    const std::string sep(1, platform::separator());
    for (std::size_t first = 0; first < keys.size(); first += kPart) {
        const std::size_t end = std::min(keys.size(), first + kPart);
        std::string list;
        database::Params params{sep};
        for (std::size_t k = first; k < end; ++k) {
            list += (k == first ? "?" : ", ?") + std::to_string(params.size() + 1);
            params.emplace_back(keys[k]);
        }
        Rows page = read_pairs(
            db, similar_sql(is_selective_sync, " and a1.object_key IN (" + list + ")"), params);
        for (auto& r : page) offer_pair(db, sep, std::move(r), take);
    }
}

}  // namespace

Result<Rows> fetch_similar_objects_already_downloaded(std::int64_t limit, std::int64_t offset,
                                                      bool is_selective_sync) {
    try {
        std::string sep(1, platform::separator());
        auto rows = DesktopDB::get_instance()->select_query(
            similar_sql(is_selective_sync, "") + " LIMIT ?2 OFFSET ?3", {sep, limit, offset});
        for (auto& r : rows) r.resize(4);
        return rows;
    } catch (const std::exception& e) {
        log_similar_failure(e);
        return ReturnCode::exception;
    }
}

ReturnCode offer_similar_objects(bool is_selective_sync, const SimilarPairTaker& take) {
    try {
        offer_all_pairs(*DesktopDB::get_instance(), is_selective_sync, take);
        return ReturnCode::success;
    } catch (const PairsUnreadable&) {
        return ReturnCode::exception;
    }
}

Result<Rows> get_not_downloaded_similar_objects(bool is_selective_sync) {
    Rows all;
    if (offer_similar_objects(is_selective_sync, [&](const Row& r) {
            all.push_back(r);
            return true;
        }) != ReturnCode::success) {
        return ReturnCode::exception;
    }
    logger::logger().info(
        "length not downloaded similar_object_list = " + std::to_string(all.size()), &log_params);
    return all;
}

namespace {

const std::string kQueueTreeLog = "download queue: tree";
const std::string kQueueLog = "download queue: queue";
// A pass that finds more changed rows than this reads the whole tree.
constexpr std::size_t kQueueChangeLimit = 4096;

// What the last whole pass left: every active file of the tree queued, and
// the pairs it found handed out.  Rows changed since then (logged by the
// database object) are all a later pass needs to look at.
struct QueuePassSource {
    std::uint64_t db_serial = 0;
    bool is_selective_sync = false;
};

struct ChangedKeys {
    std::set<std::string> tree;
    std::set<std::string> queue;
    // Queue rows that were downloaded and are no longer: their files are
    // places to fill again.
    std::set<std::string> undownloaded;
    bool empty() const { return tree.empty() && queue.empty() && undownloaded.empty(); }
    void merge(ChangedKeys&& other) {
        tree.merge(other.tree);
        queue.merge(other.queue);
        undownloaded.merge(other.undownloaded);
    }
};

std::mutex g_queue_pass_mutex;
std::optional<QueuePassSource> g_queue_pass_source;  // under g_queue_pass_mutex
// Keys an earlier process saw change after its last pass, which it left in
// the store at its end: the next pass looks at them with those changed
// here.  Under g_queue_pass_mutex, for the source's database object.
ChangedKeys g_carried_keys;

void start_queue_logs(DesktopDB& db) {
    db.start_change_log(kQueueTreeLog, TableEnum::object_metadata, {"object_key"},
                        kQueueChangeLimit);
    db.start_change_log(kQueueLog, TableEnum::object_download, {"object_key", "is_downloaded"},
                        kQueueChangeLimit);
}

void forget_queue_pass() {
    g_queue_pass_source.reset();
    g_carried_keys = ChangedKeys{};
}

// At most this many rows of the tree without a queue row are queued by key;
// more (a first pass, a sync mode changed) are queued by the read of the
// whole tree.
constexpr std::int64_t kQueuedByKey = 100000;

// store_object_download for a queue that already holds most of the tree's
// files.  The rows of the tree without a queue row are found from the two
// tables' key indexes, read side by side in key order (each page of either
// read once); then only they are read and queued, by key.  The whole read
// would look up every file's key in the queue in the tree's row order, a
// page of the queue's index from the file for most of them at a million
// files.  In one transaction, as the single statement it stands for.
void queue_files_without_row(DesktopDB& db, bool is_selective_sync) {
    bool whole = false;
    db.transaction([&](DesktopDB& tx) {
        const auto missing = tx.select_query(
            "SELECT m.object_key FROM object_metadata AS m WHERE NOT EXISTS (SELECT 1 FROM "
            "object_download AS d WHERE d.object_key = m.object_key) ORDER BY m.object_key "
            "LIMIT ?",
            {kQueuedByKey + 1});
        if (static_cast<std::int64_t>(missing.size()) > kQueuedByKey) {
            whole = true;
            return;
        }
        std::vector<std::string> keys;
        keys.reserve(missing.size());
        for (const auto& r : missing)
            if (r.at(0).is_text()) keys.push_back(r.at(0).as_text());
        std::string filter = " and object_type not in ('FU', 'FR') and status in ('A')";
        if (is_selective_sync) filter += " and is_sync_enable=1";
        const detail::KeyListQuery query(
            "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, "
            "url, size_in_bytes, file_hash) select object_name, object_key, mime_type, path, "
            "url, size_in_bytes, file_hash from object_metadata where object_key IN ");
        query.each_part(keys, [&](const std::string& sql, const database::Params& params) {
            tx.insert_query(sql + filter, params);
        });
    });
    if (whole) store_object_download(is_selective_sync);
}

ReturnCode whole_queue_pass(DesktopDB& db, bool is_selective_sync, const SimilarPairTaker& take) {
    forget_queue_pass();
    // The logs start before the pass: a change in between is looked at
    // again by the next pass, which only finds what holds then.
    start_queue_logs(db);
    queue_files_without_row(db, is_selective_sync);
    std::size_t count = 0;
    try {
        offer_pairs_of_queued(db, is_selective_sync, [&](const Row& r) {
            ++count;
            return take(r);
        });
    } catch (const PairsUnreadable&) {
        return ReturnCode::exception;
    }
    g_queue_pass_source = QueuePassSource{db.serial(), is_selective_sync};
    logger::logger().info("length not downloaded similar_object_list = " + std::to_string(count),
                          &log_params);
    return ReturnCode::success;
}

// The keys of the changed rows, before and after each change.
std::set<std::string> changed_keys(const std::vector<database::DesktopDB::RowChange>& changes) {
    std::set<std::string> keys;
    for (const auto& change : changes) {
        for (const auto* r :
             {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
            if (r && r->at(0).is_text()) keys.insert(r->at(0).as_text());
        }
    }
    return keys;
}

bool downloaded_row(const std::optional<Row>& r) {
    return r && r->size() > 1 && r->at(1).is_int() && r->at(1).as_int() == 1;
}

// The keys changed since the last pass; empty when the whole pass must run.
std::optional<ChangedKeys> keys_changed_since_pass(DesktopDB& db, bool is_selective_sync) {
    const auto& source = g_queue_pass_source;
    if (!source || source->db_serial != db.serial() ||
        source->is_selective_sync != is_selective_sync) {
        return std::nullopt;
    }
    const auto tree_changes = db.restart_change_log(kQueueTreeLog);
    const auto queue_changes = db.restart_change_log(kQueueLog);
    if (!tree_changes || !queue_changes) return std::nullopt;
    ChangedKeys keys{changed_keys(*tree_changes), changed_keys(*queue_changes), {}};
    for (const auto& change : *queue_changes) {
        if (downloaded_row(change.before) && !downloaded_row(change.after) &&
            change.before->at(0).is_text()) {
            keys.undownloaded.insert(change.before->at(0).as_text());
        }
    }
    keys.merge(std::move(g_carried_keys));
    g_carried_keys = ChangedKeys{};
    return keys;
}

// store_object_download for the changed keys.
void queue_changed_keys(DesktopDB& db, const ChangedKeys& keys, bool is_selective_sync) {
    // Whether a file is queued depends on its tree row and its queue row
    // alone: one whose queue row went is queued again like a changed one.
    std::set<std::string> insert_keys = keys.tree;
    insert_keys.insert(keys.queue.begin(), keys.queue.end());
    std::string insert =
        "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, url, "
        "size_in_bytes, file_hash) select object_name, object_key, mime_type, path, url, "
        "size_in_bytes, file_hash from object_metadata where object_type not in ('FU', 'FR') and "
        "status in ('A')";
    if (is_selective_sync) insert += " and is_sync_enable=1";
    for_key_batches(
        insert_keys, insert + " and object_key in ({})", {},
        [&](const std::string& sql, const database::Params& p) { db.insert_query(sql, p); });
}

// The pairs of the whole pass whose target a changed row may have made
// new: a changed tree row, a file whose queue row is no longer downloaded,
// or a place still to fill of the content of a changed downloaded row.
// (A queue row that was pending and changed leaves its file what it was.)
// By target key: the whole pass's order.
std::map<std::string, Row> pairs_of_changed_keys(DesktopDB& db, const ChangedKeys& keys,
                                                 bool is_selective_sync) {
    std::set<std::string> targets = keys.tree;
    targets.insert(keys.undownloaded.begin(), keys.undownloaded.end());
    // After the queueing every place still to fill has a pending queue row,
    // found through the content index.
    Rows contents;
    // By key: a bare is_downloaded=1 beside a list of bound keys leads the
    // planner to the queue's index, a walk of every downloaded row.
    for_key_batches(keys.queue,
                    "SELECT DISTINCT size_in_bytes, file_hash FROM object_download WHERE "
                    "+is_downloaded=1 and object_key in ({})",
                    {}, [&](const std::string& sql, const database::Params& p) {
                        for (auto& r : read_pairs(db, sql, p)) contents.push_back(std::move(r));
                    });
    for (const auto& c : contents) {
        for (const auto& r : read_pairs(db,
                                        "SELECT object_key FROM object_download WHERE "
                                        "size_in_bytes=? and file_hash=? and is_downloaded=0",
                                        {c[0], c[1]})) {
            if (r[0].is_text()) targets.insert(r[0].as_text());
        }
    }
    std::map<std::string, Row> pairs;
    const std::string sep(1, platform::separator());
    for_key_batches(targets, similar_sql(is_selective_sync, " and a1.object_key in ({})"), {sep},
                    [&](const std::string& sql, const database::Params& p) {
                        for (auto& r : read_pairs(db, sql, p)) {
                            auto key = r[4].as_text();
                            pairs.emplace(std::move(key), std::move(r));
                        }
                    });
    return pairs;
}

}  // namespace

ReturnCode queue_changed_downloads(bool is_selective_sync, const SimilarPairTaker& take) {
    std::lock_guard lock(g_queue_pass_mutex);
    auto db = DesktopDB::get_instance();
    try {
        const auto keys = keys_changed_since_pass(*db, is_selective_sync);
        if (!keys) return whole_queue_pass(*db, is_selective_sync, take);
        // The queueing and the reads of the pairs in one transaction: the
        // changed keys' pages, read by each step in turn, are read from the
        // file once, and the store's locks taken once.  The queueing stays
        // when a read of the pairs fails, as it did in a commit of its own.
        // The pairs are offered after the commit (taking one copies a file).
        std::map<std::string, Row> pairs;
        bool unreadable = false;
        db->transaction([&](DesktopDB& tx) {
            queue_changed_keys(tx, *keys, is_selective_sync);
            try {
                pairs = pairs_of_changed_keys(tx, *keys, is_selective_sync);
            } catch (const PairsUnreadable&) {
                unreadable = true;
            }
        });
        if (unreadable) throw PairsUnreadable{};
        const std::string sep(1, platform::separator());
        for (auto& [key, row] : pairs) offer_pair(*db, sep, std::move(row), take);
        const std::size_t count = pairs.size();
        logger::logger().info(
            "length not downloaded similar_object_list = " + std::to_string(count), &log_params);
        return ReturnCode::success;
    } catch (const PairsUnreadable&) {
        // The changed keys are spent: the next pass reads the whole tree.
        forget_queue_pass();
        return ReturnCode::exception;
    } catch (...) {
        forget_queue_pass();
        throw;
    }
}

// ---- The last pass, over a restart --------------------------------------

namespace {

// While a record row is in kPassRecordTable, the tree and the queue are as
// the last completed pass left them but for the rows of the keys in
// kPassKeysTable.  The triggers name there, in the transaction of any later
// write to either table, whoever makes it, the key each written row had (and
// a queue row's flags before the write), so that no stop at any moment
// leaves a record standing over a change it does not name: a start after a
// kill in a run that wrote looks at that run's rows, not at the whole tree.
// One statement a row (and one before an insert), the least a write pays
// while a record stands.  Past kPassKeysLimit names they name no more, and
// a record with as many names is not taken.  Once made they stay (a row
// written while no record stands runs them to do nothing): a record kept
// while the process runs, for a start after a kill, must not change the
// schema, which would make every record of changed rows this process
// follows start over.
constexpr const char* kPassRecordTable = "queue_pass_record";
std::atomic<std::uint64_t> g_record_bytes_kept{0};
constexpr const char* kPassKeysTable = "queue_pass_keys";
constexpr const char* kPassTriggerPrefix = "queue_pass_log_";
// The triggers of earlier versions removed the record with any write; a
// record standing under them is whole too.  They give way to those above
// with the next change of the schema.
constexpr const char* kOldPassTriggerPrefix = "queue_pass_record_";
constexpr std::int64_t kPassKeysLimit = 16384;
// Kinds of the kept keys: those the record was kept with, then those its
// triggers named since: tree rows (a row that was or is a folder apart),
// and queue rows with what the row was before the write, kWrittenQueueRow
// plus kQueueRowWas when there was one, kQueueRowWasDownloaded and
// kQueueRowWasUploaded for its flags.
enum : std::int64_t {
    kTreeKey = 0,
    kQueueKey = 1,
    kUndownloadedKey = 2,
    kWrittenTreeKey = 3,
    kWrittenFolderKey = 6,
    kWrittenQueueRow = 8,
    kQueueRowWasDownloaded = 1,
    kQueueRowWasUploaded = 2,
    kQueueRowWas = 4,
};

struct PassTrigger {
    std::string name;
    std::string old_name;  // of an earlier version's trigger for the same write, if any
    std::string sql;
};

// The kind a trigger names the row `r` (OLD or NEW) with; `other`, the row
// on the write's other side, also counts for a tree row's folder.
std::string written_kind(bool tree, const std::string& r, const std::string& other = {}) {
    if (tree) {
        std::string cond;
        for (const auto& x : {r, other}) {
            if (x.empty()) continue;
            if (!cond.empty()) cond += " OR ";
            // A type that is no text counts as a folder.
            cond += "NOT (typeof(" + x + ".object_type) = 'text' AND " + x +
                    ".object_type NOT IN ('FR', 'FU'))";
        }
        return "CASE WHEN " + cond + " THEN " + std::to_string(kWrittenFolderKey) + " ELSE " +
               std::to_string(kWrittenTreeKey) + " END";
    }
    if (r == "NEW") return std::to_string(kWrittenQueueRow);
    return std::to_string(kWrittenQueueRow + kQueueRowWas) + " + " +
           std::to_string(kQueueRowWasDownloaded) + " * (OLD.is_downloaded IS 1) + " +
           std::to_string(kQueueRowWasUploaded) + " * (OLD.is_uploaded IS 1)";
}

std::vector<PassTrigger> pass_triggers() {
    std::vector<PassTrigger> out;
    const std::string when = " WHEN EXISTS (SELECT 1 FROM " + std::string(kPassRecordTable) +
                             ") AND coalesce((SELECT max(rowid) FROM " + kPassKeysTable +
                             "), 0) < " + std::to_string(kPassKeysLimit);
    const std::string insert =
        "INSERT INTO " + std::string(kPassKeysTable) + "(object_key, kind) VALUES ";
    for (const char* table : {"object_metadata", "object_download"}) {
        const bool tree = std::string(table) == "object_metadata";
        // (op, name suffix, the row named, its kind)
        const std::vector<std::array<std::string, 4>> writes = {
            {"INSERT", "insert", "NEW", written_kind(tree, "NEW")},
            {"UPDATE", "update", "OLD", written_kind(tree, "OLD", "NEW")},
            {"DELETE", "delete", "OLD", written_kind(tree, "OLD")},
            // A row given another key: the new one was not there.
            {"UPDATE OF object_key", "rekey", "NEW", written_kind(tree, "NEW", "OLD")},
        };
        for (const auto& [op, suffix, row, kind] : writes) {
            PassTrigger t;
            t.name = kPassTriggerPrefix + std::string(table) + "_" + suffix;
            if (suffix != "rekey")
                t.old_name = kOldPassTriggerPrefix + std::string(table) + "_" + suffix;
            std::string cond = when;
            if (suffix == "rekey") cond += " AND NEW.object_key IS NOT OLD.object_key";
            t.sql = "CREATE TRIGGER " + t.name + " AFTER " + op + " ON " + table + cond +
                    " BEGIN " + insert + "(" + row + ".object_key, " + kind + "); END;";
            out.push_back(std::move(t));
        }
        // An insert that replaces the row of its key removes that row
        // without a delete's trigger: the row is named as it was first (a
        // tree row only when it was a folder; the insert names the key).
        // An insert the key's row makes nothing of names it unchanged.
        PassTrigger t;
        t.name = kPassTriggerPrefix + std::string(table) + "_replace";
        const std::string was =
            tree ? written_kind(true, std::string(table))
                 : std::to_string(kWrittenQueueRow + kQueueRowWas) + " + " +
                       std::to_string(kQueueRowWasDownloaded) + " * (is_downloaded IS 1) + " +
                       std::to_string(kQueueRowWasUploaded) + " * (is_uploaded IS 1)";
        t.sql = "CREATE TRIGGER " + t.name + " BEFORE INSERT ON " + table + when + " BEGIN " +
                "INSERT INTO " + kPassKeysTable + "(object_key, kind) SELECT object_key, " + was +
                " FROM " + table + " WHERE object_key = NEW.object_key" +
                (tree ? " AND " + was + " = " + std::to_string(kWrittenFolderKey) : "") + "; END;";
        out.push_back(std::move(t));
    }
    return out;
}

// The names of the record's triggers the store holds, of this version and
// of earlier ones.
std::set<std::string> present_triggers(DesktopDB& db) {
    std::set<std::string> out;
    for (const char* prefix : {kPassTriggerPrefix, kOldPassTriggerPrefix}) {
        for (const auto& r :
             db.select_query("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE ?",
                             {std::string(prefix) + "%"})) {
            if (r.at(0).is_text()) out.insert(r.at(0).as_text());
        }
    }
    return out;
}

// Every trigger of this version is there, and none of an earlier one.
bool triggers_current(const std::set<std::string>& present) {
    for (const auto& t : pass_triggers())
        if (!present.count(t.name) || present.count(t.old_name)) return false;
    return true;
}

// A record standing under these triggers names every change since it was
// kept, or was removed by it.
bool triggers_whole(const std::set<std::string>& present) {
    bool current = true;
    bool old = true;
    for (const auto& t : pass_triggers()) {
        current = current && present.count(t.name);
        old = old && (t.old_name.empty() || present.count(t.old_name));
    }
    return current || old;
}

bool record_table_exists(DesktopDB& db) {
    return !db.select_query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                            {std::string(kPassRecordTable)})
                .empty();
}

}  // namespace

namespace detail {

void forget_queue_pass_state() {
    std::lock_guard lock(g_queue_pass_mutex);
    forget_queue_pass();
}

std::uint64_t pass_record_bytes_kept() { return g_record_bytes_kept.load(); }

}  // namespace detail

std::uint64_t queue_pass_stamp() {
    return DesktopDB::get_instance()->change_stamp(
        {TableEnum::object_metadata, TableEnum::object_download});
}

namespace {

// The statements that make the record's tables and the triggers `present`
// lacks, and remove those of earlier versions.
std::string record_schema_script(const std::set<std::string>& present) {
    std::string script = "CREATE TABLE IF NOT EXISTS " + std::string(kPassRecordTable) +
                         " (is_selective_sync INTEGER NOT NULL, context TEXT NOT NULL, "
                         "downloaded INTEGER NOT NULL, uploaded INTEGER NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS " +
                         std::string(kPassKeysTable) +
                         " (object_key TEXT NOT NULL, kind INTEGER NOT NULL);";
    for (const auto& t : pass_triggers()) {
        if (!t.old_name.empty() && present.count(t.old_name))
            script += "DROP TRIGGER IF EXISTS " + t.old_name + ";";
        if (!present.count(t.name)) script += t.sql;
    }
    return script;
}

// keep_queue_pass_record, and with `while_running` keep_running_queue_pass_record.
bool keep_record(bool is_selective_sync, const std::string& context,
                 std::optional<std::uint64_t> tree_stamp, bool* tree_unchanged, bool while_running,
                 std::uint64_t* stamp) {
    std::lock_guard lock(g_queue_pass_mutex);
    auto db = DesktopDB::get_instance();
    bool kept = false;
    if (tree_unchanged) *tree_unchanged = false;
    try {
        db->transaction([&](DesktopDB& d) {
            // Before this transaction's own changes to the schema.
            if (tree_unchanged)
                *tree_unchanged =
                    tree_stamp && d.change_stamp({TableEnum::object_metadata}) == *tree_stamp;
            // While running, the schema stays as it is: a store without the
            // record's triggers keeps no record until a session's end.
            const auto present = present_triggers(d);
            if (while_running &&
                (!triggers_current(present) || !record_table_exists(d) || !g_queue_pass_source ||
                 g_queue_pass_source->db_serial != d.serial() ||
                 g_queue_pass_source->is_selective_sync != is_selective_sync)) {
                return;
            }
            // The logs are read inside the transaction: no write of another
            // thread falls between them and the record.
            const auto keys = keys_changed_since_pass(d, is_selective_sync);
            if (while_running) {
                // The next pass of this process looks at the same keys: they
                // go back where it finds them.  Logs that could not tell
                // leave it to read the whole tree.
                if (!keys) {
                    forget_queue_pass();
                    return;
                }
                g_carried_keys.merge(ChangedKeys(*keys));
            } else {
                // Spent either way: what this process passes next reads the
                // whole tree.
                forget_queue_pass();
            }
            if (!keys) return;
            // The queue's counts as they stand with the record: the next
            // process follows them rather than counting the queue whole.
            const auto downloaded = downloaded_count().get();
            const auto uploaded = uploaded_count().get();
            if (!downloaded || !uploaded) return;
            if (!while_running) d.execute_script(record_schema_script(present));
            // Row by row (a WHERE clause): no whole-table write that would
            // count as a change of every table.
            d.delete_query("DELETE FROM " + std::string(kPassRecordTable) + " WHERE 1");
            d.delete_query("DELETE FROM " + std::string(kPassKeysTable) + " WHERE 1");
            std::vector<database::Params> rows;
            for (const auto& [set, kind] :
                 {std::pair{&keys->tree, kTreeKey}, std::pair{&keys->queue, kQueueKey},
                  std::pair{&keys->undownloaded, kUndownloadedKey}}) {
                for (const auto& key : *set) rows.push_back({key, kind});
            }
            // So many that the triggers would name nothing more: no record
            // (the one before is gone all the same).
            if (static_cast<std::int64_t>(rows.size()) >= kPassKeysLimit) return;
            if (!rows.empty()) {
                d.insertmany_query("INSERT INTO " + std::string(kPassKeysTable) +
                                       "(object_key, kind) VALUES (?, ?)",
                                   rows);
            }
            d.insert_query(
                "INSERT INTO " + std::string(kPassRecordTable) +
                    "(is_selective_sync, context, downloaded, uploaded) VALUES (?, ?, "
                    "?, ?)",
                {std::int64_t{is_selective_sync ? 1 : 0}, context, *downloaded, *uploaded});
            if (stamp)
                *stamp = d.change_stamp({TableEnum::object_metadata, TableEnum::object_download});
            g_record_bytes_kept.fetch_add(context.size(), std::memory_order_relaxed);
            kept = true;
        });
    } catch (const std::exception& e) {
        // A record half made is never seen: its transaction rolled back.
        // The keys read in it went back to the next pass, or were spent.
        logger::logger().exception(
            std::string("The record of the last download queue pass was not kept: ") + e.what(),
            &log_params);
        if (while_running) forget_queue_pass();
        if (tree_unchanged) *tree_unchanged = false;
        return false;
    }
    if (!kept && tree_unchanged) *tree_unchanged = false;
    return kept;
}

}  // namespace

bool keep_queue_pass_record(bool is_selective_sync, const std::string& context,
                            std::optional<std::uint64_t> tree_stamp, bool* tree_unchanged) {
    return keep_record(is_selective_sync, context, tree_stamp, tree_unchanged, false, nullptr);
}

std::optional<std::uint64_t> keep_running_queue_pass_record(bool is_selective_sync,
                                                            const std::string& context) {
    std::uint64_t stamp = 0;
    if (!keep_record(is_selective_sync, context, std::nullopt, nullptr, true, &stamp))
        return std::nullopt;
    return stamp;
}

namespace {

struct QueueRowState {
    bool exists = false;
    bool downloaded = false;
    bool uploaded = false;
};

// The queue rows the triggers named, each with its states before each of
// its writes since the record was kept: the first is the row as the
// record's counts counted it, the row now follows the last.  Moves the
// counts from then to now, and notes as places to fill again the files
// whose row was downloaded before a write and not after it, as the logs of
// a running process note them.
void follow_queue_writes(DesktopDB& db, std::map<std::string, std::vector<QueueRowState>>& writes,
                         ChangedKeys& keys, std::int64_t& downloaded, std::int64_t& uploaded) {
    std::set<std::string> named;
    for (const auto& [key, states] : writes) named.insert(key);
    std::map<std::string, QueueRowState> now;
    for_key_batches(named,
                    "SELECT object_key, is_downloaded IS 1, is_uploaded IS 1 FROM object_download "
                    "WHERE object_key in ({})",
                    {}, [&](const std::string& sql, const database::Params& p) {
                        for (const auto& r : db.select_query(sql, p)) {
                            if (!r.at(0).is_text()) continue;
                            now[r.at(0).as_text()] = {true, r.at(1).is_int() && r.at(1).as_int(),
                                                      r.at(2).is_int() && r.at(2).as_int()};
                        }
                    });
    for (auto& [key, states] : writes) {
        const auto found = now.find(key);
        states.push_back(found == now.end() ? QueueRowState{} : found->second);
        const QueueRowState& first = states.front();
        const QueueRowState& last = states.back();
        downloaded += (last.exists && last.downloaded) - (first.exists && first.downloaded);
        uploaded += (last.exists && last.uploaded) - (first.exists && first.uploaded);
        for (std::size_t i = 0; i + 1 < states.size(); ++i) {
            const bool was = states[i].exists && states[i].downloaded;
            const bool is = states[i + 1].exists && states[i + 1].downloaded;
            if (was && !is) {
                keys.undownloaded.insert(key);
                break;
            }
        }
    }
}

}  // namespace

std::optional<KeptQueuePass> take_queue_pass_record() {
    std::lock_guard lock(g_queue_pass_mutex);
    auto db = DesktopDB::get_instance();
    std::optional<KeptQueuePass> out;
    try {
        db->transaction([&](DesktopDB& d) {
            // A store that never kept a record is left untouched: no write,
            // so nothing this process keeps in memory is made stale.
            if (!record_table_exists(d)) return;
            const auto present = present_triggers(d);
            auto record =
                d.select_query("SELECT is_selective_sync, context, downloaded, uploaded FROM " +
                               std::string(kPassRecordTable));
            bool whole = triggers_whole(present) && record.size() == 1 &&
                         record[0].at(0).is_int() && record[0].at(1).is_text() &&
                         record[0].at(2).is_int() && record[0].at(3).is_int();
            ChangedKeys keys;
            bool tree_written = false;
            bool folders_written = false;
            std::int64_t downloaded = whole ? record[0].at(2).as_int() : 0;
            std::int64_t uploaded = whole ? record[0].at(3).as_int() : 0;
            if (whole) {
                const auto rows = d.select_query("SELECT object_key, kind FROM " +
                                                 std::string(kPassKeysTable) + " ORDER BY rowid");
                // A record with as many names as the triggers make may not
                // name the last writes.
                if (static_cast<std::int64_t>(rows.size()) >= kPassKeysLimit) whole = false;
                // Each written queue row's states before each of its writes,
                // in their order.
                std::map<std::string, std::vector<QueueRowState>> queue_writes;
                for (const auto& r : rows) {
                    if (!whole) break;
                    if (!r.at(0).is_text() || !r.at(1).is_int()) continue;
                    const std::int64_t kind = r.at(1).as_int();
                    const std::string& key = r.at(0).as_text();
                    if (kind >= kWrittenQueueRow && kind < kWrittenQueueRow + kQueueRowWas +
                                                               kQueueRowWasDownloaded +
                                                               kQueueRowWasUploaded + 1) {
                        const std::int64_t was = kind - kWrittenQueueRow;
                        queue_writes[key].push_back({(was & kQueueRowWas) != 0,
                                                     (was & kQueueRowWasDownloaded) != 0,
                                                     (was & kQueueRowWasUploaded) != 0});
                        keys.queue.insert(key);
                        continue;
                    }
                    switch (kind) {
                        case kWrittenFolderKey:
                            folders_written = true;
                            tree_written = true;
                            keys.tree.insert(key);
                            break;
                        case kWrittenTreeKey:
                            tree_written = true;
                            keys.tree.insert(key);
                            break;
                        case kTreeKey:
                            keys.tree.insert(key);
                            break;
                        case kQueueKey:
                            keys.queue.insert(key);
                            break;
                        case kUndownloadedKey:
                            keys.undownloaded.insert(key);
                            break;
                        default:
                            // A kind this version does not know: the keys
                            // cannot be told, the whole tree is read.
                            whole = false;
                            break;
                    }
                }
                if (whole && !queue_writes.empty())
                    follow_queue_writes(d, queue_writes, keys, downloaded, uploaded);
            }
            // The triggers stay for the records this process keeps; those
            // missing are made now, before the tree is read into memory.
            if (!triggers_current(present)) d.execute_script(record_schema_script(present));
            // A pass of this process came first: its own record stands.
            const bool ours = g_queue_pass_source && g_queue_pass_source->db_serial == d.serial();
            // The record says of the store now what a record kept by this
            // process's next pass would say (it names the same changed rows,
            // which that pass looks at): it is left standing, and the
            // triggers name the rows written from now on, as they do for one
            // kept while running.  A kill before this process keeps its own
            // leaves it to the next start.  (Its tree caches' file goes with
            // the take below: a start after a kill finds none by that name
            // and reads the tree whole.)
            const bool stands = whole && !ours;
            if (!stands) {
                d.delete_query("DELETE FROM " + std::string(kPassRecordTable));
                d.delete_query("DELETE FROM " + std::string(kPassKeysTable));
            }
            if (!whole) return;
            downloaded_count().adopt(d, downloaded);
            uploaded_count().adopt(d, uploaded);
            if (ours) return;
            const bool selective = record[0].at(0).as_int() != 0;
            start_queue_logs(d);
            g_queue_pass_source = QueuePassSource{d.serial(), selective};
            KeptQueuePass kept;
            kept.is_selective_sync = selective;
            kept.context = record[0].at(1).as_text();
            kept.unchanged = keys.empty();
            kept.changed_keys = keys.tree.size() + keys.queue.size() + keys.undownloaded.size();
            g_carried_keys = std::move(keys);
            kept.stamp = d.change_stamp({TableEnum::object_metadata, TableEnum::object_download});
            kept.tree_stamp = d.change_stamp({TableEnum::object_metadata});
            kept.left_standing = stands;
            kept.tree_written = tree_written;
            kept.folders_written = folders_written;
            out = std::move(kept);
        });
    } catch (const std::exception& e) {
        forget_queue_pass();
        logger::logger().exception(
            std::string("The record of the last download queue pass could not be read: ") +
                e.what(),
            &log_params);
        return std::nullopt;
    }
    return out;
}

namespace {

std::optional<fs::path> recorded_sync_root() {
    auto rows = DesktopDB::get_instance()->select_query(
        "SELECT path, object_name FROM object_metadata WHERE object_type = 'FU' LIMIT 1");
    if (rows.empty() || rows[0][0].is_null() || rows[0][1].is_null()) return std::nullopt;
    return fs::path(utils::join_path(rows[0][0].as_text(), rows[0][1].as_text()));
}

constexpr std::string_view kCopyMark = ".oc-copy-";

// Copies `src` to `dst` through a temporary file in the target folder;
// never replaces anything at `dst`.  False when `dst` appeared meanwhile
// or the copy does not hold the recorded content (the source was changed
// here and waits for its own upload).
bool copy_into_place(const fs::path& src, const fs::path& dst, std::uintmax_t size,
                     const std::string& hash) {
    const fs::path tmp = temporary_beside(dst);
    std::error_code ec;
    try {
        fs::copy_file(src, tmp, fs::copy_options::none);
        if (fs::file_size(tmp) != size || utils::get_file_hash(tmp) != hash) {
            fs::remove(tmp, ec);
            logger::logger().info("Same-content source " + detail::quoted(src.string()) +
                                      " no longer holds the recorded content; not copied",
                                  &log_params);
            return false;
        }
        if (!platform::rename_no_replace(tmp, dst, ec)) {
            fs::remove(tmp, ec);
            if (fs::exists(fs::symlink_status(dst))) return false;
            throw StoreError("cannot move the copy into place at " + dst.string());
        }
        return true;
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
}

}  // namespace

fs::path temporary_beside(const fs::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return target.parent_path() /
           ("." + target.filename().string() + std::string(kCopyMark) + suffix);
}

bool is_same_content_copy(std::string_view file_name) {
    auto mark = file_name.rfind(kCopyMark);
    if (file_name.size() < 2 || file_name.front() != '.' || mark == std::string_view::npos ||
        mark < 2) {
        return false;
    }
    auto hex = file_name.substr(mark + kCopyMark.size());
    return !hex.empty() && std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::size_t select_objects_for_download(bool is_selective_sync) {
    store_object_download(is_selective_sync);
    std::optional<std::optional<fs::path>> root;  // read at the first pair
    std::size_t copied = 0;
    const auto read = offer_similar_objects(is_selective_sync, [&](const Row& row) {
        if (!root) {
            root = recorded_sync_root();
            if (!*root) {
                logger::logger().error(
                    "No sync folder is recorded; same-content copies are left to the download",
                    &log_params);
            }
        }
        if (!*root) return true;
        if (row[0].is_null() || row[1].is_null() || !row[3].is_text()) return true;
        const fs::path src(row[0].as_text()), dst(row[1].as_text());
        if (!utils::is_within(**root, dst) || !utils::is_safe_component(dst.filename().string())) {
            logger::logger().error("Skipping a same-content copy outside the sync folder: " +
                                       detail::quoted(dst.string()),
                                   &log_params);
            return true;
        }
        // A source that cannot serve leaves the place to the next copy.
        if (!utils::is_within(**root, src)) {
            logger::logger().error("Skipping a same-content copy outside the sync folder: " +
                                       detail::quoted(dst.string()),
                                   &log_params);
            return false;
        }
        std::error_code ec;
        if (!fs::is_directory(dst.parent_path(), ec)) return true;
        if (fs::exists(fs::symlink_status(dst, ec))) return true;
        if (!fs::is_regular_file(src, ec)) return false;
        const auto expected = static_cast<std::uintmax_t>(row[2].as_int());
        if (fs::file_size(src, ec) != expected || ec) return false;  // content changed since
        if (!copy_into_place(src, dst, expected, row[3].as_text())) {
            return fs::exists(fs::symlink_status(dst, ec));
        }
        ++copied;
        return true;
    });
    if (read != ReturnCode::success) throw StoreError("the same-content pairs could not be read");
    return copied;
}

}  // namespace orvacloud::local_store
