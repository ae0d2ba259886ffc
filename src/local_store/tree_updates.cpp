// Writers that carry a trash, move, rename or removal over to an object and
// its whole subtree, each subtree in one statement.
#include "base/logger.h"
#include "local_store/tree_detail.h"
#include "platform/platform.h"
#include "utils/files.h"

namespace orvacloud::local_store {

namespace {

using detail::json_value;
using detail::subtree_keys_sql;

using detail::db;

void log_info(const std::string& message) { logger::logger().info(message, &log_params); }
using detail::log_failure;

// A new name that cannot be one element of a local path.
void check_name(const Value& name) {
    // The type test comes first, so a null or numeric name is refused before its text is judged.
    // The callers run this check ahead of their transaction, so a refused name leaves both tables
    // untouched.
    if (name.is_text() && utils::is_safe_component(name.as_text())) return;
    throw StoreError("refused name " + detail::quoted(name.as_text()) +
                     ": it cannot be a file or folder name in the sync folder");
}

// The parameters of a path rewrite that replaces the leading folder
// `old_path` of a path by `new_path`, whole components only.
struct Rewrite {
    // Each prefix is its path with one trailing separator. The bare path matches a row lying
    // directly in the folder, the prefix matches rows deeper down. Members left unset reach the
    // SQL as nulls.
    Value old_path, old_prefix, new_path, new_prefix;
};

// With '/' as separator, old "/a/b" and new "/x" give the prefixes "/a/b/" and "/x/". A row at
// "/a/b" becomes "/x"; one at "/a/b/c" keeps the text from character 6 on and becomes "/x/c"; one
// at "/a/bc" matches neither form and stays, which a prefix without its separator would get wrong.
Rewrite make_rewrite(const std::optional<std::string>& old_path,
                     const std::optional<std::string>& new_path) {
    const char sep = platform::separator();
    auto with_sep = [sep](const std::string& p) {
        // A path that already ends in the separator is kept as it is, so a root "/" gives the
        // prefix "/" and not "//", which no stored path would match.
        return (!p.empty() && (p.back() == sep)) ? p : p + sep;
    };
    Rewrite r;
    // An empty old path counts as absent. Otherwise its prefix would be the bare separator, and
    // every path starting with one would be rewritten.
    if (old_path && !old_path->empty()) {
        r.old_path = *old_path;
        r.old_prefix = with_sep(*old_path);
    }
    // An empty new path is kept, unlike an empty old one, and its prefix is then the separator
    // alone. With no new path, ?3 and ?4 stay null, and since joining text to null gives null, the
    // matching rows end up with a null path.
    if (new_path) {
        r.new_path = *new_path;
        r.new_prefix = with_sep(*new_path);
    }
    return r;
}

// The rewritten path, with the rewrite's parameters at ?1..?4.  Without an
// old path nothing is rewritten.
const char* const kNewPath =
    "(CASE WHEN ?1 IS NULL THEN path WHEN path = ?1 THEN ?3 WHEN substr(path, 1, length(?2)) = "
    "?2 THEN ?4 || substr(path, length(?2) + 1) ELSE path END)";

// Trashed and deleted rows keep their status; every other row becomes "A",
// or "I" when its new local path (folder, separator, name) is too long.
std::string status_expression() {
    // The length is that of the rewritten folder, plus 1 for the separator, plus the name: 10 + 1
    // + 5 makes 16. Only a sum above the limit gives "I"; one equal to it still gives "A". The
    // coalesce calls count a null folder or name as empty, because a null sum would make the
    // comparison fail for any length. A row with a null status is not held back by the first test
    // and also becomes "A" or "I".
    return "(CASE WHEN status IN ('T','D') THEN status WHEN length(coalesce(" +
           std::string(kNewPath) + ", '')) + 1 + length(coalesce(object_name, '')) > " +
           std::to_string(kMaxLocalPathChars) + " THEN 'I' ELSE 'A' END)";
}

// Rewrites status and path (and the sync flag, when given at ?6) of the
// subtree whose top key is ?5.
std::string subtree_rewrite_sql(bool with_flag) {
    // All right-hand sides of an UPDATE read the row as it was before the statement. The status
    // can therefore work out the new path from the old one, although path is assigned in the same
    // SET list.
    std::string sql = "UPDATE object_metadata set status=" + status_expression();
    if (with_flag) sql += ", is_sync_enable=?6";
    sql += ", path=" + std::string(kNewPath) + " where object_key in ( " + subtree_keys_sql("?5") +
           " )";
    return sql;
}

// The order here is the numbering the SQL relies on: ?1 to ?4 for the rewrite, ?5 for the top key.
// A sync flag has to be appended after these to land at ?6.
database::Params rewrite_params(const Rewrite& r, const std::string& object_key) {
    return {r.old_path, r.old_prefix, r.new_path, r.new_prefix, object_key};
}

// The download rows of the subtree whose top key is ?1 take the name and
// folder their records now have: a file moved or renamed on the service
// before its download comes down at its new place, and a downloaded file
// offered as the source of a same-content copy is read where it now lies.
const std::string& follow_download_rows_sql() {
    // Built on first use and reused afterwards. The join on object_key means that a download row
    // without a metadata record is left unchanged.
    static const std::string sql =
        "UPDATE object_download SET object_name = m.object_name, path = m.path FROM "
        "object_metadata AS m WHERE m.object_key = object_download.object_key AND "
        "object_download.object_key IN ( " +
        subtree_keys_sql("?1") + " )";
    return sql;
}

// Copies from object_metadata, so it has to run after the metadata update, and on the same
// transaction handle so that both tables change together.
void follow_download_rows(DesktopDB& d, const Value& object_key) {
    d.update_query(follow_download_rows_sql(), {object_key});
}

}  // namespace

// Picks one statement by operation type and runs it in a transaction. A trash covers the whole
// subtree and leaves the download rows alone; a rename or move writes only the object's own
// record, with name, folder and parent as given, and does not rewrite the paths of its children.
// Failures, a refused name included, are logged and come back as ReturnCode::exception.
ReturnCode update_object_status(std::string_view operation_type, const Json& object_details) {
    try {
        std::string sql;
        database::Params params;
        if (operation_type == "TRASH") {
            // A trash never revives: a status other than "T"/"D" leaves
            // trashed and deleted rows of the subtree as they are.
            sql = "UPDATE object_metadata set status=?1 where object_key in (" +
                  subtree_keys_sql("?2") +
                  ") and (?1 IN ('T','D') OR status IS NULL OR status NOT IN ('T','D'))";
            // ?1 is bound once and used in three places. With "A" as the new status, a subtree
            // holding "T", "I" and null ends as "T", "A" and "A". The null needs its own test,
            // because NOT IN yields null for it and the row would be skipped.
            params = {json_value(object_details, "status"),
                      json_value(object_details, "objectKey")};
        } else if (operation_type == "RENAME" || operation_type == "MOVE") {
            check_name(json_value(object_details, "objectName"));
            sql =
                "UPDATE object_metadata set object_name=?, path=?, parent_key=? where "
                "object_key=?";
            params = {json_value(object_details, "objectName"), json_value(object_details, "path"),
                      json_value(object_details, "parentKey"),
                      json_value(object_details, "objectKey")};
        } else {
            // Thrown before the transaction starts, so an unknown type changes nothing; the
            // handler below turns it into the return code.
            throw StoreError("unknown operation type " + detail::quoted(operation_type));
        }
        const bool moves = operation_type == "RENAME" || operation_type == "MOVE";
        db()->transaction([&](DesktopDB& d) {
            d.update_query(sql, params);
            if (moves) follow_download_rows(d, json_value(object_details, "objectKey"));
        });
        log_info("object record updated successfully for object key: " +
                 json_value(object_details, "objectKey").as_text() + " ");
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred updating object record ") + e.what());
        return ReturnCode::exception;
    }
}

// Gives the top object its new parent, then rewrites path and status over the whole subtree. Only
// the top row gets a new parent_key, since the rows beneath it still hang from the same parents.
ReturnCode update_path_recursively(const std::string& object_status, const std::string& object_key,
                                   const std::optional<std::string>& parent_key,
                                   const std::optional<std::string>& old_path,
                                   const std::optional<std::string>& new_path) {
    (void)object_status;  // the status follows each row's own state and new path
    try {
        const Rewrite r = make_rewrite(old_path, new_path);
        db()->transaction([&](DesktopDB& d) {
            d.update_query("UPDATE object_metadata set parent_key = ? where object_key = ?",
                           {Value(parent_key), object_key});
            d.update_query(subtree_rewrite_sql(false), rewrite_params(r, object_key));
            follow_download_rows(d, object_key);
        });
        log_info("Path updated recursively for object key: " + object_key);
        log_info("Object and child path updated successfully");
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while updating object and child ") + e.what());
        return ReturnCode::exception;
    }
}

ReturnCode update_path_n_sync_flag_recursively(const std::string& object_status,
                                               const std::string& object_key,
                                               const std::optional<std::string>& parent_key,
                                               const std::optional<std::string>& old_path,
                                               const std::optional<std::string>& new_path,
                                               const Value& obj_sync_enable) {
    (void)object_status;
    try {
        const Rewrite r = make_rewrite(old_path, new_path);
        database::Params params = rewrite_params(r, object_key);
        // Must come last: the subtree statement reads the flag at ?6, right after the five rewrite
        // parameters.
        params.push_back(obj_sync_enable);
        db()->transaction([&](DesktopDB& d) {
            d.update_query(
                "UPDATE object_metadata set parent_key = ?, is_sync_enable=? where object_key = ?",
                {Value(parent_key), obj_sync_enable, object_key});
            d.update_query(subtree_rewrite_sql(true), params);
            follow_download_rows(d, object_key);
        });
        log_info("Path n sync flag updated recursively for object key: " + object_key);
        log_info("Object and child path updated successfully");
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while updating object and child ") + e.what());
        return ReturnCode::exception;
    }
}

ReturnCode rename_path_recursively(const std::string& object_status, const std::string& object_name,
                                   const std::string& object_key,
                                   const std::optional<std::string>& old_path,
                                   const std::optional<std::string>& new_path) {
    (void)object_status;
    try {
        check_name(Value(object_name));
        const Rewrite r = make_rewrite(old_path, new_path);
        db()->transaction([&](DesktopDB& d) {
            // The name goes in first because the next statement measures the stored object_name
            // when it chooses between "A" and "I"; in the other order the top row would be judged
            // by its old name.
            d.update_query("UPDATE object_metadata set object_name = ? where object_key = ?",
                           {object_name, object_key});
            // With old path "/s/a" and new path "/s/b", a top row lying in "/s" matches neither
            // form and keeps its folder, while a child in "/s/a" moves to "/s/b" and one in
            // "/s/a/c" to "/s/b/c".
            d.update_query(subtree_rewrite_sql(false), rewrite_params(r, object_key));
            follow_download_rows(d, object_key);
        });
        log_info("Object_name: " + object_name + " updated successfully ");
        log_info("Child path renamed successfully for object key " + object_key);
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while renaming path recursively: ") + e.what());
        return ReturnCode::exception;
    }
}

// Writes the given name, folder and parent to the one record, with no path rewrite and no change
// of status. The download rows are then refreshed for the whole subtree from whatever their
// records hold.
ReturnCode update_rename_move_metadata(const Json& object_details) {
    try {
        const Value name = json_value(object_details, "objectName");
        check_name(name);
        const Value key = json_value(object_details, "objectKey");
        db()->transaction([&](DesktopDB& d) {
            d.update_query(
                "UPDATE object_metadata set object_name=?, path=?, parent_key=? where "
                "object_key=?",
                {name, json_value(object_details, "path"), json_value(object_details, "parentKey"),
                 key});
            follow_download_rows(d, key);
        });
        log_info("object record updated for objectkey " +
                 json_value(object_details, "objectKey").as_text());
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while renaming object : ") + e.what());
        return ReturnCode::exception;
    }
}

// ---- Removals -----------------------------------------------------------

namespace {

// Called inside the callers' try blocks, so a missing type ends as ReturnCode::exception instead
// of falling through to the branch that covers a whole subtree.
const std::string& require_type(const std::optional<std::string>& object_type) {
    if (!object_type) throw StoreError("the object has no type");
    return *object_type;
}

}  // namespace

// Marks rows as "T" and keeps them in the table, although it goes through delete_query. Type "FE"
// touches the single row; any other type takes the subtree, rows with status "D" included.
ReturnCode delete_object_recursively(const std::optional<std::string>& object_type,
                                     const std::string& object_key) {
    try {
        const std::string sql = require_type(object_type) == "FE"
                                    ? "UPDATE object_metadata set status=? where object_key=?"
                                    : "UPDATE object_metadata set status=? where object_key in ( " +
                                          subtree_keys_sql("?") + " )";
        db()->delete_query(sql, {"T", object_key});
        log_info("Objects deleted recursively for object key: " + object_key);
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while deleting objects recursively: ") +
                    e.what());
        return ReturnCode::exception;
    }
}

// Unlike the metadata version above, this really removes rows, and only from object_download; the
// metadata records stay. The type decides between one row and the subtree in the same way.
ReturnCode delete_download_object_recursively(const std::optional<std::string>& object_type,
                                              const std::string& object_key) {
    try {
        const std::string sql = require_type(object_type) == "FE"
                                    ? "DELETE from object_download where object_key=?"
                                    : "DELETE from object_download where object_key in ( " +
                                          subtree_keys_sql("?") + " )";
        db()->delete_query(sql, {object_key});
        log_info("Objects deleted recursively for object key: " + object_key);
        return ReturnCode::success;
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while deleting objects recursively: ") +
                    e.what());
        return ReturnCode::exception;
    }
}

// Matches by content, not by key: if the subtree holds an "FE" record of size 10 and hash "h",
// every download row with that pair goes, even one that belongs to an object elsewhere in the
// tree. There is no return value, so a failure shows only in the log.
void delete_is_downloaded_recursively(const std::string& obj_key) {
    try {
        // Content is compared as (size, hash); a null in either matches nothing.
        db()->delete_query(
            "DELETE from object_download where (size_in_bytes, file_hash) IN ( SELECT "
            "m.size_in_bytes, m.file_hash FROM object_metadata m WHERE m.object_type='FE' AND "
            "m.object_key IN ( " +
                subtree_keys_sql("?") + " ) )",
            {obj_key});
        log_info("object and childs deleted successfully from object_download for object key " +
                 obj_key);
    } catch (const std::exception& e) {
        log_failure(std::string("Exception occurred while deleting from object_download "
                                "recursively ") +
                    e.what());
    }
}

}  // namespace orvacloud::local_store
