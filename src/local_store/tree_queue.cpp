// The download queue: filling, clearing, counting, paging, and local copies
// of content that is already on disk under another object.
#include <algorithm>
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

void store_upload_details(const std::string& object_key) {
    try {
        DesktopDB::get_instance()->insert_query(
            "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, url, "
            "is_uploaded, download_priority, size_in_bytes, file_hash) select object_name, "
            "object_key, mime_type, path, url, 1 as is_uploaded, 100 as download_priority, "
            "size_in_bytes, file_hash from object_metadata where object_key = ?",
            {object_key});
    } catch (const std::exception& e) {
        logger::logger().exception(
            "Exception occurred while storing upload details for object "
            "key: " +
                object_key + " with error: " + e.what(),
            &log_params);
    }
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

// The pairing statement; `extra` goes after the join condition.  Rows carry
// the two keys after the four public columns.  The tree is read in key order
// (CROSS JOIN keeps it the outer loop) and each object meets its downloaded
// copies through the queue's content index in key order, so a page never
// sorts the whole join.
std::string similar_sql(bool is_selective_sync, const std::string& extra) {
    std::string sql =
        "SELECT b1.path || ?1 || b1.object_name src_obj_path, a1.path || ?1 || a1.object_name "
        "dest_obj_path, a1.size_in_bytes, a1.file_hash, a1.object_key, b1.object_key FROM "
        "object_metadata AS a1 CROSS JOIN object_download AS b1 ON a1.file_hash = b1.file_hash "
        "and a1.size_in_bytes = b1.size_in_bytes and b1.is_downloaded=1 and a1.object_key != "
        "b1.object_key and a1.status in ('A')";
    if (is_selective_sync) sql += " and a1.is_sync_enable=1 ";
    sql += extra;
    sql += " ORDER BY a1.object_key, b1.object_key LIMIT ?2";
    return sql;
}

void log_similar_failure(const std::exception& e) {
    logger::logger().exception(
        std::string("Exception while fetching objects having a download copy: error: ") + e.what(),
        &log_params);
}

Rows strip_keys(Rows rows) {
    for (auto& r : rows) r.resize(4);
    return rows;
}

}  // namespace

Result<Rows> fetch_similar_objects_already_downloaded(std::int64_t limit, std::int64_t offset,
                                                      bool is_selective_sync) {
    try {
        std::string sep(1, platform::separator());
        return strip_keys(DesktopDB::get_instance()->select_query(
            similar_sql(is_selective_sync, "") + " OFFSET ?3", {sep, limit, offset}));
    } catch (const std::exception& e) {
        log_similar_failure(e);
        return ReturnCode::exception;
    }
}

Result<Rows> get_not_downloaded_similar_objects(bool is_selective_sync) {
    // Pages of 500 follow on from the last pair of keys read, so each page
    // costs the same however far the reading has gone.
    constexpr std::int64_t kPage = 500;
    Rows all;
    try {
        const std::string sep(1, platform::separator());
        auto db = DesktopDB::get_instance();
        // No downloaded copy, no pair: a first sync does not read the tree
        // for them.
        const auto any_copy =
            db->select_query("SELECT EXISTS(SELECT 1 FROM object_download WHERE is_downloaded=1)");
        Rows page;
        if (any_copy.at(0).at(0).as_int() != 0)
            page = db->select_query(similar_sql(is_selective_sync, ""), {sep, kPage});
        while (!page.empty()) {
            Value after_a = page.back()[4], after_b = page.back()[5];
            for (auto& r : page) {
                r.resize(4);
                all.push_back(std::move(r));
            }
            page =
                db->select_query(similar_sql(is_selective_sync,
                                             " and a1.object_key >= ?3 and (a1.object_key > ?3 or "
                                             "b1.object_key > ?4)"),
                                 {sep, kPage, after_a, after_b});
        }
    } catch (const std::exception& e) {
        log_similar_failure(e);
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
std::mutex g_queue_pass_mutex;
std::optional<QueuePassSource> g_queue_pass_source;  // under g_queue_pass_mutex

Result<Rows> whole_queue_pass(DesktopDB& db, bool is_selective_sync) {
    g_queue_pass_source.reset();
    // The logs start before the pass: a change in between is looked at
    // again by the next pass, which only finds what holds then.
    db.start_change_log(kQueueTreeLog, TableEnum::object_metadata, {"object_key"},
                        kQueueChangeLimit);
    db.start_change_log(kQueueLog, TableEnum::object_download, {"object_key"}, kQueueChangeLimit);
    store_object_download(is_selective_sync);
    auto pairs = get_not_downloaded_similar_objects(is_selective_sync);
    if (pairs) g_queue_pass_source = QueuePassSource{db.serial(), is_selective_sync};
    return pairs;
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

struct ChangedKeys {
    std::set<std::string> tree;
    std::set<std::string> queue;
};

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
    return ChangedKeys{changed_keys(*tree_changes), changed_keys(*queue_changes)};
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

// The pairs of get_not_downloaded_similar_objects in which a changed row
// takes part, in the same order.
Result<Rows> pairs_of_changed_keys(DesktopDB& db, const ChangedKeys& keys, bool is_selective_sync) {
    try {
        // The pairing of the whole pass, from the changed side (CROSS JOIN keeps
        // it the outer loop, read by key, and the unary plus keeps the queue's
        // downloaded index out of it; the other side is met through its content
        // index).
        auto pair_sql = [&](const char* outer, const char* inner) {
            std::string sql = std::string(
                                  "SELECT b1.path || ?1 || b1.object_name, a1.path || ?1 || "
                                  "a1.object_name, a1.size_in_bytes, a1.file_hash, a1.object_key, "
                                  "b1.object_key FROM ") +
                              outer + " CROSS JOIN " + inner +
                              " ON a1.file_hash = b1.file_hash and a1.size_in_bytes = "
                              "b1.size_in_bytes and +b1.is_downloaded=1 and a1.object_key != "
                              "b1.object_key and a1.status in ('A')";
            if (is_selective_sync) sql += " and a1.is_sync_enable=1";
            return sql;
        };
        const char* tree = "object_metadata AS a1";
        const char* queue = "object_download AS b1";
        // Either side may have changed; the pairs in the whole pass's order.
        std::map<std::pair<std::string, std::string>, Row> pairs;
        const database::Params sep{std::string(1, platform::separator())};
        auto collect = [&](const std::string& sql, const database::Params& p) {
            for (auto& r : db.select_query(sql, p)) {
                auto key = std::make_pair(r[4].as_text(), r[5].as_text());
                r.resize(4);
                pairs.emplace(std::move(key), std::move(r));
            }
        };
        for_key_batches(keys.tree, pair_sql(tree, queue) + " WHERE a1.object_key in ({})", sep,
                        collect);
        for_key_batches(keys.queue, pair_sql(queue, tree) + " WHERE b1.object_key in ({})", sep,
                        collect);
        Rows out;
        out.reserve(pairs.size());
        for (auto& [key, row] : pairs) out.push_back(std::move(row));
        return out;
    } catch (const std::exception& e) {
        log_similar_failure(e);
        return ReturnCode::exception;
    }
}

}  // namespace

Result<Rows> queue_changed_downloads(bool is_selective_sync) {
    std::lock_guard lock(g_queue_pass_mutex);
    auto db = DesktopDB::get_instance();
    try {
        const auto keys = keys_changed_since_pass(*db, is_selective_sync);
        if (!keys) return whole_queue_pass(*db, is_selective_sync);
        queue_changed_keys(*db, *keys, is_selective_sync);
        auto pairs = pairs_of_changed_keys(*db, *keys, is_selective_sync);
        if (!pairs) {
            // The changed keys are spent: the next pass reads the whole tree.
            g_queue_pass_source.reset();
            return pairs;
        }
        logger::logger().info(
            "length not downloaded similar_object_list = " + std::to_string(pairs->size()),
            &log_params);
        return pairs;
    } catch (...) {
        g_queue_pass_source.reset();
        throw;
    }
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
    auto rows = get_not_downloaded_similar_objects(is_selective_sync);
    if (!rows) throw StoreError("the same-content pairs could not be read");
    if (rows->empty()) return 0;
    const auto root = recorded_sync_root();
    if (!root) {
        logger::logger().error(
            "No sync folder is recorded; same-content copies are left to "
            "the download",
            &log_params);
        return 0;
    }
    std::size_t copied = 0;
    for (const Row& row : *rows) {
        if (row[0].is_null() || row[1].is_null() || !row[3].is_text()) continue;
        const fs::path src(row[0].as_text()), dst(row[1].as_text());
        if (!utils::is_within(*root, src) || !utils::is_within(*root, dst) ||
            !utils::is_safe_component(dst.filename().string())) {
            logger::logger().error("Skipping a same-content copy outside the sync folder: " +
                                       detail::quoted(dst.string()),
                                   &log_params);
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(src, ec)) continue;
        if (!fs::is_directory(dst.parent_path(), ec)) continue;
        if (fs::exists(fs::symlink_status(dst, ec))) continue;
        const auto expected = static_cast<std::uintmax_t>(row[2].as_int());
        if (fs::file_size(src, ec) != expected || ec) continue;  // content changed since
        if (copy_into_place(src, dst, expected, row[3].as_text())) ++copied;
    }
    return copied;
}

}  // namespace orvacloud::local_store
