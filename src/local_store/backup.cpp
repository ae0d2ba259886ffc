// Backup folder records and the records of the objects uploaded from them.
#include "local_store/detail.h"
#include "local_store/records.h"
#include "utils/files.h"

namespace orvacloud::local_store {

using namespace detail;

// --- backup folders ----------------------------------------------------------

std::optional<database::Rows> get_backup_details() {
    // Callers must tell two results apart: an empty optional is a failed read, an empty row list
    // means no folder is active and enabled. Folders passed to remove_folder_from_backup drop out
    // here, because it changes both columns tested below.
    return guard(
        []() -> std::optional<database::Rows> {
            // Rows carry no column names, so readers depend on this column order.
            return DesktopDB::get_instance()->select_query(
                "SELECT object_key, folder_name, folder_path, status, is_backup_enable, "
                "last_sync_time, folder_bookmark from backup_details WHERE status = 'A' AND "
                "is_backup_enable = 1");
        },
        std::optional<database::Rows>{},
        [](const std::string& err) {
            // Built by hand because this message has two placeholders, the table name and the
            // error.
            log_as(
                LogKind::exception,
                fill("Exception occurred while fetching backup folder details: {} with error: {}",
                     {"backup_details", err}));
        });
}

// Stores a folder as active and enabled. On a unique key conflict SQLite deletes the old row
// first, so nothing of it carries over: last_sync_time starts again as null, and columns left out
// of the list, such as backup_id, are not copied from the old row.
ReturnCode add_folder_4_backup(const Json& folder_details, const std::string& folder_path,
                               const database::Value& folder_bookmark) {
    return guard(
        [&] {
            const Json& d = folder_details;
            // Bound by position: the order must follow the column list of the INSERT below. The
            // "A" and 1 are what get_backup_details filters on, and the nullptr is last_sync_time.
            database::Params params{json_param(d, "objectKey"),
                                    json_param(d, "objectName"),
                                    folder_path,
                                    json_param(d, "cloudPath"),
                                    "A",
                                    1,
                                    json_param(d, "createdDate"),
                                    json_param(d, "lastUpdatedDate"),
                                    nullptr,
                                    folder_bookmark};
            DesktopDB::get_instance()->insert_query(
                "INSERT OR REPLACE INTO backup_details (object_key, folder_name, folder_path, "
                "cloud_path, status, is_backup_enable, created_date_ms, last_updated_date_ms, "
                "last_sync_time, folder_bookmark) VALUES(?,?,?,?,?,?,?,?,?,?)",
                params);
            log_as(LogKind::info, "Backup details inserted successfully");
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while inserting backup folder details with error: {}"));
}

// Keeps the row and marks it "R" and disabled instead of deleting it. The path must equal the
// stored text exactly; one that matches no row still returns success. Records in backup_objects
// are left as they are.
ReturnCode remove_folder_from_backup(const std::string& folder_path) {
    return guard(
        [&] {
            DesktopDB::get_instance()->insert_query(
                "UPDATE backup_details set status=?, is_backup_enable=? where folder_path=?",
                {"R", 0, folder_path});
            log_as(LogKind::info, "Backup folder " + folder_path + " removed successfully");
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            log_as(LogKind::exception, "Exception occurred while disabling backup folder" +
                                           folder_path + "details with error: " + err);
        });
}

// --- backup objects ------------------------------------------------------------

namespace {

// JSON names for the columns fetch_backup_object_metadata selects, paired by position: index 12,
// lastModifiedDate, takes modified_date_ms. Change this list and that SELECT together, since a
// swap of two entries would mislabel values without failing the width check.
constexpr const char* kRecordKeys[] = {"objectName",
                                       "objectKey",
                                       "parentKey",
                                       "mimeType",
                                       "objectType",
                                       "deviceKey",
                                       "sourceName",
                                       "sourceObjectName",
                                       "sourcePath",
                                       "status",
                                       "createdDate",
                                       "fileCreatedDate",
                                       "lastModifiedDate",
                                       "lastUpdatedDate",
                                       "version",
                                       "isFolder",
                                       "path",
                                       "sizeInBytes",
                                       "hash",
                                       "shareKey"};

// The subtree statement of a rename or move: status, local folder and
// source path of the object and everything below it, the paths rewritten
// by leading folder only.
std::string subtree_update_sql() {
    // The placeholders come in this order: status, those of the path rewrite, those of the
    // source_path rewrite, then the object_key that starts the subtree. subtree_update_params has
    // to supply values in the same order.
    return "UPDATE backup_objects set status=?, path=" + detail::prefix_rewrite_sql("path") +
           ", source_path=" + detail::prefix_rewrite_sql("source_path") +
           " where object_key in ( " +
           detail::subtree_cte("backup_objects", "child_data", "object_key = ?") +
           "SELECT object_key FROM child_data )";
}

database::Params subtree_update_params(const std::string& status, const std::string& old_path,
                                       const std::string& new_path, const std::string& object_key) {
    database::Params p{status};
    // The same pair is appended twice on purpose, once for path and once for source_path. Leaving
    // one out would shift object_key into a rewrite placeholder.
    detail::append_prefix_rewrite_params(p, old_path, new_path);
    detail::append_prefix_rewrite_params(p, old_path, new_path);
    p.push_back(object_key);
    return p;
}

}  // namespace

// Looks up one active object by its local folder and local name. No match gives an empty JSON
// object, while a failure gives ReturnCode::exception, so callers can tell "not uploaded yet" from
// "could not read".
Result<Json> fetch_backup_object_metadata(bool is_dir, const std::string& path,
                                          const std::string& object_name) {
    return guard(
        [&]() -> Result<Json> {
            // The path compared here is the containing folder, which store_backup_object_details
            // derives from the source path. The type code comes from is_dir, "BR" for a directory
            // and "BE" otherwise, so a record is found only if its stored objectType has that same
            // code.
            auto rows = DesktopDB::get_instance()->select_query(
                "SELECT object_name, object_key, parent_key, mime_type, object_type, device_key, "
                "source_name, source_object_name, source_path, status, created_date_ms, "
                "file_created_date, modified_date_ms, last_updated_date, version, is_folder, path, "
                "size_in_bytes, file_hash, share_key from backup_objects WHERE object_type=? AND "
                "path=? AND source_object_name=? AND status in ('A')",
                {is_dir ? "BR" : "BE", path, object_name});
            Json record = Json::object();
            if (rows.empty()) return record;
            // Just the first row is used. The query sets no order, so if several rows match, which
            // one is returned is not defined.
            const auto& r = rows[0];
            // Guards the index into kRecordKeys below: a wider row would read past the array, and
            // a narrower one would leave keys out.
            if (r.size() != std::size(kRecordKeys))
                throw std::runtime_error("unexpected row width");
            for (std::size_t i = 0; i < r.size(); ++i) {
                record[kRecordKeys[i]] = detail::value_to_json(r[i]);
            }
            return record;
        },
        Result<Json>(ReturnCode::exception),
        [&](const std::string& err) {
            log_as(LogKind::exception,
                   fill("Exception occurred while fetching object metadata for object name: {} "
                        "with error: {} ",
                        {object_name, err}));
        });
}

// Records an uploaded object, replacing a row that conflicts on a unique key. Server-side values
// come from object_detail, while the local name, path, hash and directory flag come from the
// caller. A record whose status is not "A" is stored, but the lookup above will not return it.
ReturnCode store_backup_object_details(bool is_dir, const std::string& source_path,
                                       const std::string& source_object_name,
                                       const std::optional<std::string>& file_hash,
                                       std::int64_t backup_id, const Json& object_detail) {
    return guard(
        [&] {
            const Json& d = object_detail;
            // Positional, in the order of the INSERT's column list. The empty string is
            // device_key, the first nullptr source_name and the last one share_key. The parent is
            // read from "parentObjectKey", although the lookup returns it as "parentKey".
            database::Params params{backup_id,
                                    json_param(d, "objectName"),
                                    json_param(d, "objectKey"),
                                    json_param(d, "parentObjectKey"),
                                    json_param(d, "mimeType"),
                                    json_param(d, "objectType"),
                                    "",
                                    nullptr,
                                    source_object_name,
                                    source_path,
                                    json_param(d, "status"),
                                    json_param(d, "createdDate"),
                                    json_param(d, "fileCreatedDate"),
                                    json_param(d, "lastModifiedDate"),
                                    json_param(d, "lastUpdatedDate"),
                                    json_param(d, "version"),
                                    is_dir,
                                    utils::local_dirname(source_path),
                                    json_param(d, "sizeInBytes"),
                                    file_hash,
                                    nullptr};
            DesktopDB::get_instance()->insert_query(
                "INSERT OR REPLACE INTO backup_objects(backup_id, object_name, object_key, "
                "parent_key, mime_type, object_type, device_key, source_name, source_object_name, "
                "source_path, status, created_date_ms, file_created_date, modified_date_ms, "
                "last_updated_date, version, is_folder, path, size_in_bytes, file_hash, share_key) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                params);
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) {
            log_as(LogKind::exception,
                   fill("Exception occurred while storing details for backup object: {} with "
                        "error: {}",
                        {source_object_name, err}));
        });
}

// Works in two steps: the names change on the renamed object alone, then the status and paths
// change on it and everything below it. Both steps find rows by object_key, so the new name does
// not affect the second. A key that matches no row still ends in success.
ReturnCode rename_backup_path_recursively(const std::string& object_status,
                                          const std::string& object_name,
                                          const std::string& object_key,
                                          const std::string& old_path,
                                          const std::string& new_path) {
    return guard(
        [&] {
            // object_name is the name passed in, while source_object_name is taken from the end of
            // new_path, so the two may differ.
            auto db = DesktopDB::get_instance();
            // The lookups match the local name, so it follows the rename too.
            db->update_query(
                "UPDATE backup_objects set object_name = ?, source_object_name = ? where "
                "object_key = ?",
                {object_name, utils::local_basename(new_path), object_key});
            log_as(LogKind::info, fill("Object_name: {} updated successfully ", {object_name}));
            // object_status is written to the whole subtree, not just to the renamed object, so
            // descendants lose whatever status they had.
            db->update_query(subtree_update_sql(),
                             subtree_update_params(object_status, old_path, new_path, object_key));
            log_as(LogKind::info,
                   fill("Child path renamed successfully for backup object key {}", {object_key}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while renaming backup path recursively: {}"));
}

// Handles a move to another parent. Unlike a rename it leaves both name columns alone, so it suits
// moves where the object keeps its name. The status and path changes reach the whole subtree, as
// in rename_backup_path_recursively.
ReturnCode update_backup_path_recursively(const std::string& object_status,
                                          const std::string& object_key,
                                          const std::string& parent_key,
                                          const std::string& old_path,
                                          const std::string& new_path) {
    return guard(
        [&] {
            auto db = DesktopDB::get_instance();
            // Just the moved object gets a new parent_key. Its descendants still hang below the
            // same keys, so their links stay valid.
            db->update_query("UPDATE backup_objects set parent_key = ? where object_key = ?",
                             {parent_key, object_key});
            log_as(LogKind::info,
                   fill("Backup path updated recursively for object key: {}", {object_key}));
            // The subtree starts at object_key itself, so the parent change above does not alter
            // which rows are reached.
            db->update_query(subtree_update_sql(),
                             subtree_update_params(object_status, old_path, new_path, object_key));
            log_as(LogKind::info, "Object and child backup path updated successfully");
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while updating backup object and child {}"));
}

}  // namespace orvacloud::local_store
