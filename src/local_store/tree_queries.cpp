// Read-only queries of the object tree: sizes, folders, lookups by place,
// by key and by content.
#include "base/logger.h"
#include "local_store/detail.h"
#include "local_store/tree_detail.h"

namespace orvacloud::local_store {

namespace {

using detail::db;

using detail::log_failure;

// Reads a single-cell aggregate. Whatever the database throws is logged and turned into
// ReturnCode::exception, so the callers never see an exception from the query itself; `what` is
// only used in that log line.
Result<std::int64_t> sum_of(const std::string& sql, const database::Params& params,
                            const std::string& what) {
    try {
        auto rows = db()->select_query(sql, params);
        // SQL sum() over no matching rows still yields one row, holding NULL. A folder without
        // active files therefore ends here as a plain 0, distinct from the failure code below.
        if (rows.empty() || rows[0][0].is_null()) return std::int64_t{0};
        return rows[0][0].as_int();
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching totoal file size: " + what +
                    " with error: " + e.what());
        return ReturnCode::exception;
    }
}

// Shared by the folder listings. `sql` must hold exactly one placeholder, which takes
// `object_key`. No matching folder is a success with empty Rows, not an error.
Result<Rows> folder_rows(const std::string& sql, const std::string& object_key) {
    try {
        return db()->select_query(sql, {object_key});
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching root folder path: " + object_key +
                    " with error: " + e.what());
        return ReturnCode::exception;
    }
}

// The text stops right after WHERE, so a caller must append a condition before running it. The 20
// columns pair by position with kMetadataKeys: a column added, removed or moved here needs the
// same change at the same index there.
const char* const kMetadataColumns =
    "SELECT object_name, object_key, object_type, parent_key, mime_type, mime_sub_type, "
    "size_in_bytes, file_hash, source_name, status, readonly, hidden, locked, version, "
    "created_date_ms, modified_date_ms, last_updated_date, file_created_date, path, "
    "is_sync_enable from object_metadata WHERE ";

// JSON names in column order, not always the column's own name: the eighth column, file_hash,
// comes out as "hash", and readonly as "isReadonly".
const char* const kMetadataKeys[] = {
    "objectName",      "objectKey",       "objectType",  "parentKey",
    "mimeType",        "mimeSubType",     "sizeInBytes", "hash",
    "sourceName",      "status",          "isReadonly",  "isHidden",
    "isLocked",        "version",         "createdDate", "lastModifiedDate",
    "lastUpdatedDate", "fileCreatedDate", "path",        "is_sync_enable"};

// Pairs by position with the select list in fetch_object_details; the fifth column, share_key,
// becomes "shareKey".
const char* const kDetailsKeys[] = {"objectName", "objectKey", "objectType", "sizeInBytes",
                                    "shareKey",   "hash",      "path",       "is_sync_enable"};

// N is deduced from the key array, so the array alone decides how many columns are read. A row
// shorter than that throws from at(), which the callers' catch blocks turn into
// ReturnCode::exception; columns beyond N would be dropped silently.
template <std::size_t N>
Json record_of(const Row& row, const char* const (&keys)[N]) {
    Json j = Json::object();
    for (std::size_t i = 0; i < N; ++i) j[keys[i]] = detail::value_to_json(row.at(i));
    return j;
}

}  // namespace

// ---- Sizes and folder queries -------------------------------------------

Result<std::int64_t> get_total_file_size() {
    return sum_of(
        "SELECT sum(size_in_bytes) as total_size from object_metadata where object_type = 'FE' "
        "and status = 'A';",
        {}, "all files");
}

// Counts direct children only. With a 10-byte file in the folder and a 30-byte file in a folder
// below it, the result is 10; get_sub_folders_details is the one that sums whole subtrees.
Result<std::int64_t> get_root_file_size(const std::string& parent_key) {
    return sum_of(
        "SELECT sum(size_in_bytes) as root_file_size from object_metadata where object_type = "
        "'FE' and parent_key=? and status = 'A';",
        {parent_key}, parent_key);
}

// Lists the active 'FR' children of a folder, largest subtree first. The inner sum is correlated:
// "p.object_key" refers to the outer row, so each listed folder gets its own total, and ifnull
// makes an empty one 0 rather than NULL. strftime with 'unixepoch' expects seconds, hence the
// division: 1700000000000 ms becomes 1700000000 and gives the texts "14", "11" and "2023", in UTC.
Result<Rows> get_sub_folders_details(const std::string& object_key) {
    // The subtree walk is the shared one, anchored on each listed folder.
    static const std::string sql =
        "SELECT object_key, object_name, ifnull((SELECT sum(m.size_in_bytes) FROM "
        "object_metadata m WHERE m.object_key IN (" +
        detail::subtree_keys_sql("p.object_key") +
        ")), 0) file_size, is_sync_enable, strftime('%d', created_date_ms / 1000, 'unixepoch') "
        "as date, strftime('%m', created_date_ms / 1000, 'unixepoch') as mon, strftime('%Y', "
        "created_date_ms / 1000, 'unixepoch') as year FROM object_metadata p WHERE parent_key = "
        "? AND status = 'A' AND object_type = 'FR' order by file_size desc;";
    return folder_rows(sql, object_key);
}

// Unlike get_sub_folders_details, this keeps only children enabled for sync and returns just their
// keys, newest file_created_date first.
Result<Rows> get_selected_root_folders(const std::string& object_key) {
    return folder_rows(
        "SELECT object_key FROM object_metadata WHERE parent_key = ? AND status = 'A' AND "
        "object_type = 'FR' and is_sync_enable=1 order by file_created_date desc;",
        object_key);
}

Result<Rows> fetch_similar_files(bool is_selective_sync, const Value& size_in_bytes,
                                 const Value& file_hash) {
    try {
        std::string sql =
            "SELECT object_name, path from object_metadata WHERE size_in_bytes=? AND file_hash=? "
            "AND status in ('A')";
        // Added after a complete WHERE clause and without a placeholder, so the two bound values
        // stay the same in both modes.
        if (is_selective_sync) sql += " AND is_sync_enable=1";
        return db()->select_query(sql, {size_in_bytes, file_hash});
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching similar files for file hash: " +
                    file_hash.as_text() + " with error: " + e.what());
        return ReturnCode::exception;
    }
}

// ---- Object lookups -----------------------------------------------------

Result<Json> fetch_object_metadata(bool is_dir, const std::string& path,
                                   const std::string& object_name) {
    try {
        std::string sql = kMetadataColumns;
        // A file and a folder may share a path and name; the type test picks the one asked for.
        // Neither branch adds a placeholder, so path and name remain the first and second
        // parameters.
        sql += is_dir ? "object_type in ('FU','FR')" : "object_type not in ('FU','FR')";
        sql += " AND path=? AND object_name=? AND status in ('A')";
        auto rows = db()->select_query(sql, {path, object_name});
        // Not found is a success with an empty object. Callers have to test for that separately
        // from ReturnCode::exception.
        if (rows.empty()) return Json::object();
        return record_of(rows[0], kMetadataKeys);
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching object metadata for object name: " +
                    object_name + " with error: " + e.what() + " ");
        return ReturnCode::exception;
    }
}

// Tells whether a trashed or deleted record exists at this place, not whether the place is vacant.
// After a file is trashed and another created under the same name, this returns true while
// fetch_object_metadata still finds the active record.
Result<bool> is_deleted_object(bool is_dir, const std::string& path,
                               const std::string& object_name) {
    try {
        std::string sql = "SELECT count(1) from object_metadata WHERE ";
        sql += is_dir ? "object_type in ('FU','FR')" : "object_type not in ('FU','FR')";
        sql += " AND path=? AND object_name=? AND status in ('T', 'D')";
        auto rows = db()->select_query(sql, {path, object_name});
        // count(1) gives one row even when nothing matches, so a missing cell is an error: at()
        // throws and the catch below reports it.
        return rows.at(0).at(0).as_int() != 0;
    } catch (const std::exception& e) {
        log_failure(
            "Exception occurred while fetching Trash or deleted object metadata for object "
            "name: " +
            object_name + " with error: " + e.what() + " ");
        return ReturnCode::exception;
    }
}

// Takes no folder flag, so an active record of either sort at this path and name can match. With
// several matches the first row returned is used, and the query sets no order among them.
Result<Json> fetch_object_details(const std::string& path, const std::string& object_name) {
    try {
        auto rows = db()->select_query(
            "SELECT object_name, object_key, object_type, size_in_bytes, share_key, file_hash, "
            "path, is_sync_enable from object_metadata WHERE path=? AND object_name=? AND status "
            "in ('A')",
            {path, object_name});
        if (rows.empty()) return Json::object();
        return record_of(rows[0], kDetailsKeys);
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching object details for object name: " +
                    object_name + " with error: " + e.what() + " ");
        return ReturnCode::exception;
    }
}

// The walk and the select form one statement, and ?1 is bound once for both of its uses. The sort
// expression is 0 for the anchor and 1 for every other row, which puts the anchor first; the order
// among the descendants is unspecified.
Result<Rows> fetch_children_recursively(const std::string& object_key) {
    try {
        // Anchor first, then the descendants.
        auto rows = db()->select_query(
            detail::subtree_cte("object_metadata", "cte_children", "object_key = ?1") +
                "SELECT o.object_name, o.object_key, o.path, o.parent_key FROM cte_children k "
                "JOIN object_metadata o ON o.object_key = k.object_key ORDER BY "
                "o.object_key != ?1",
            {object_key});
        logger::logger().info(
            "Children files/folder fetched successfully for object key: " + object_key + " ",
            &log_params);
        return rows;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while fetching children recurssively: ") +
                    e.what());
        return ReturnCode::exception;
    }
}

// The last column is 1 only while the object has a queue row that is neither downloaded nor
// uploaded. An object with no queue row, or one already uploaded, gives 0. Columns are read by
// position, so their order is part of the contract.
Result<Rows> fetch_subtree_contents(const std::string& object_key) {
    try {
        return db()->select_query(
            detail::subtree_cte("object_metadata", "cte_children", "object_key = ?1") +
                "SELECT o.path, o.object_name, o.object_type, o.size_in_bytes, o.file_hash, "
                "o.object_key, EXISTS (SELECT 1 FROM object_download d WHERE d.object_key = "
                "o.object_key AND d.is_downloaded = 0 AND d.is_uploaded = 0) FROM cte_children k "
                "JOIN object_metadata o ON o.object_key = k.object_key WHERE o.status = 'A'",
            {object_key});
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while reading the records of a subtree: ") +
                    e.what());
        return ReturnCode::exception;
    }
}

// ---- Path and key lookups -----------------------------------------------

Result<Row> get_folderpath(const std::string& object_key, bool active_check) {
    try {
        std::string sql =
            "SELECT path, object_name, is_sync_enable from object_metadata WHERE object_key = ?";
        // Without this condition a trashed or deleted record's path is returned as well.
        if (active_check) sql += " and status in ('A')";
        auto rows = db()->select_query(sql, {object_key});
        // Three nulls stand in for the three selected columns, so a caller can index the row
        // without checking its size, but must test the path for null to notice an unknown key.
        if (rows.empty()) return Row{Value(), Value(), Value()};
        return rows[0];
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while getting folder path: ") + e.what());
        return ReturnCode::exception;
    }
}

// Returns bare Rows, so failure has no code of its own: an unknown key gives no rows, while a
// failed query gives one row of two nulls. Callers must tell these two apart from a real parent
// and status.
Rows get_parent_key(const std::string& object_key) {
    try {
        return db()->select_query(
            "SELECT parent_key, status from object_metadata WHERE object_key = ?", {object_key});
    } catch (const std::exception& e) {
        log_failure("Exception occurred while fetching parent key for object key: " + object_key +
                    " with error: " + e.what());
        return Rows{Row{Value(), Value()}};
    }
}

// Finds one active object with this content, whichever the database meets first, so the result
// holds zero or one row. Unlike fetch_similar_files, it does not look at the sync setting.
Result<Rows> get_object_via_hash_size(const Value& new_size, const Value& new_hash) {
    try {
        return db()->select_query(
            "SELECT object_name, path from object_metadata WHERE size_in_bytes = ? and file_hash "
            "= ? and status in ('A') limit 1",
            {new_size, new_hash});
    } catch (const std::exception& e) {
        log_failure("Exception occurred while getting object for hash: " + new_hash.as_text() +
                    " with error as " + e.what());
        return ReturnCode::exception;
    }
}

}  // namespace orvacloud::local_store
