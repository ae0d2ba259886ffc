// Download-queue status, selective-sync flags and the sizes still to be
// downloaded.
#include <algorithm>

#include "local_store/detail.h"
#include "local_store/records.h"

namespace orvacloud::local_store {

using namespace detail;

namespace {

// Runs one write statement; on failure logs `message` (its "{}" taking the
// error's text) at error level.
ReturnCode write_one(const std::string& sql, const database::Params& params,
                     std::string_view message) {
    return guard(
        [&] {
            DesktopDB::get_instance()->update_query(sql, params);
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) { log_as(LogKind::error, fill(message, {err})); });
}

constexpr std::string_view kResetStatusError =
    "Exception occurred while resetting download status :: {}";
constexpr std::string_view kDeleteRecordError =
    "Exception occurred while deleting download rec for modify status :: {}";

// The size sums count a file when its queue row (joined by key) is still to
// be downloaded by this device and the file is active and synced.
// Only queued files count: under selective sync only selected files are
// queued, and a full sync stores its objects unselected.
constexpr const char* kPendingFileFilter =
    " om.status = 'A' AND od.is_downloaded = 0"
    " AND od.download_priority < 5 AND od.is_uploaded = 0";

// Up to this many waiting files the size below a folder is summed by
// walking up from each of them.
constexpr std::int64_t kWalkUpLimit = 20000;

std::optional<SyncSize> size_query(const std::string& sql, const std::string& key) {
    return guard(
        [&]() -> std::optional<SyncSize> {
            auto rows = DesktopDB::get_instance()->select_query(sql, {key});
            if (rows.empty() || rows[0].size() < 2) return SyncSize{std::nullopt, 0};
            return SyncSize{rows[0][0].opt_int(), rows[0][1].as_int()};
        },
        std::optional<SyncSize>{},
        [](const std::string&) {
            log_as(LogKind::info_plain, "Exception occurred while calculating size of");
        });
}

}  // namespace

ReturnCode reset_download_priority() {
    // The values stand in the text: only then can SQLite use the partial
    // index on the held rows.
    return write_one("UPDATE object_download set download_priority=0 where download_priority=5", {},
                     "Exception occurred while updating download priority :: {}");
}

ReturnCode set_download_status(bool long_file_path, const std::string& object_key) {
    if (long_file_path) {
        return write_one(
            "UPDATE object_download set is_downloaded=?, download_priority=? where object_key=?",
            {0, 5, object_key}, kResetStatusError);
    }
    return write_one("UPDATE object_download set is_downloaded=? where object_key=?",
                     {1, object_key}, kResetStatusError);
}

ReturnCode reset_download_status(const std::string& file_name, const std::string& file_path,
                                 std::int64_t file_size) {
    return write_one(
        "UPDATE object_download set is_downloaded=?, download_priority=? where size_in_bytes=? "
        "and file_hash=(select file_hash from object_metadata where object_name=? and path=? "
        "and size_in_bytes=?)",
        {0, 0, file_size, file_name, file_path, file_size}, kResetStatusError);
}

ReturnCode clear_downloaded_record(std::int64_t file_size, const std::string& file_hash) {
    return write_one("DELETE FROM object_download where size_in_bytes=? and file_hash=?",
                     {file_size, file_hash}, kDeleteRecordError);
}

ReturnCode clear_modified_download_record(const std::string& object_key) {
    return write_one("DELETE FROM object_download where object_key=?", {object_key},
                     kDeleteRecordError);
}

ReturnCode clear_modified_download_records(const std::vector<std::string>& object_keys) {
    if (object_keys.empty()) return ReturnCode::success;
    if (object_keys.size() == 1) return clear_modified_download_record(object_keys.front());
    return guard(
        [&] {
            static const detail::KeyListQuery query(
                "DELETE FROM object_download where object_key IN ");
            DesktopDB::get_instance()->transaction([&](DesktopDB& d) {
                query.each_part(object_keys,
                                [&](const std::string& sql, const database::Params& params) {
                                    d.update_query(sql, params);
                                });
            });
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [](const std::string& err) { log_as(LogKind::error, fill(kDeleteRecordError, {err})); });
}

ReturnCode set_download_outcomes(const std::vector<DownloadOutcomeRow>& rows) {
    return guard(
        [&] {
            std::vector<database::Params> values;
            values.reserve(rows.size());
            for (const auto& r : rows)
                values.push_back({r.is_downloaded, r.download_priority, r.object_key});
            DesktopDB::get_instance()->updatemany_query(
                "UPDATE object_download set is_downloaded=?, download_priority=? where "
                "object_key=?",
                values);
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [](const std::string& err) {
            log_as(LogKind::error,
                   fill("Exception occurred while settling downloaded rows :: {}", {err}));
        });
}

std::optional<std::string> fetch_parent_key(const std::string& object_key) {
    return guard(
        [&]() -> std::optional<std::string> {
            const auto rows = DesktopDB::get_instance()->select_query(
                "SELECT parent_key FROM object_metadata WHERE object_key=?", {object_key});
            if (rows.empty() || rows[0].empty() || !rows[0][0].is_text()) return std::nullopt;
            return rows[0][0].as_text();
        },
        std::optional<std::string>(),
        [](const std::string& err) {
            log_as(LogKind::error,
                   fill("Exception occurred while reading an object's folder :: {}", {err}));
        });
}

std::optional<std::vector<std::string>> still_queued_downloads(
    const std::vector<std::string>& keys) {
    using Keys = std::optional<std::vector<std::string>>;
    return guard(
        [&]() -> Keys {
            std::vector<std::string> out;
            auto db = DesktopDB::get_instance();
            for (const auto& key : keys) {
                if (!db->select_query("SELECT 1 FROM object_download WHERE object_key=? AND "
                                      "is_downloaded=0",
                                      {key})
                         .empty()) {
                    out.push_back(key);
                }
            }
            return out;
        },
        Keys(),
        [](const std::string& err) {
            log_as(LogKind::error,
                   fill("Exception occurred while reading the download queue :: {}", {err}));
        });
}

std::vector<std::pair<std::string, std::optional<std::string>>> pending_download_contents() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& r : DesktopDB::get_instance()->select_query(
             "SELECT object_key, file_hash FROM object_download WHERE is_downloaded=0")) {
        if (auto key = r.at(0).opt_text()) out.emplace_back(*key, r.at(1).opt_text());
    }
    return out;
}

ReturnCode set_download_url(const std::string& object_key, const std::string& url) {
    return guard(
        [&] {
            auto db = DesktopDB::get_instance();
            db->update_query("UPDATE object_download SET url=? WHERE object_key=?",
                             {url, object_key});
            db->update_query("UPDATE object_metadata SET url=? WHERE object_key=?",
                             {url, object_key});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [](const std::string& err) {
            log_as(LogKind::error,
                   fill("Exception occurred while storing a download address :: {}", {err}));
        });
}

std::pair<std::int64_t, std::int64_t> fetch_folders_files_count() {
    using Pair = std::pair<std::int64_t, std::int64_t>;
    return guard(
        [] {
            auto db = DesktopDB::get_instance();
            auto folders = db->select_query(
                "SELECT count(1) from object_metadata WHERE object_type='FR' and status='A'");
            auto files = db->select_query(
                "SELECT count(1) from object_metadata WHERE object_type='FE' and status='A'");
            return Pair{folders.at(0).at(0).as_int(), files.at(0).at(0).as_int()};
        },
        Pair{0, 0},
        log_error(LogKind::error,
                  "Exception occurred fetching folder and file count, error as {}"));
}

ReturnCode update_root_files_sync_status(const std::string& parent_key,
                                         std::int64_t is_sync_enable) {
    return guard(
        [&] {
            DesktopDB::get_instance()->update_query(
                "UPDATE object_metadata set is_sync_enable=? where parent_key=? and object_type = "
                "'FE' and status = 'A'",
                {is_sync_enable, parent_key});
            log_as(LogKind::info,
                   fill("Updated is_sync_enable field for all Files in \u201cAll Files\u201d "
                        "successfully {}",
                        {parent_key}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error,
                  "Exception occurred while updating is_sync_enable field for Files in "
                  "\u201cAll Files\u201d, error as {}"));
}

namespace {

ReturnCode set_sync_flag(const std::string& sql, std::int64_t is_sync_enable,
                         const std::string& object_key) {
    return guard(
        [&] {
            DesktopDB::get_instance()->update_query(sql, {is_sync_enable, object_key});
            log_as(LogKind::info,
                   fill("Sync flag updated successfully for object key {}", {object_key}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error, "Exception occurred while updating sync flag recurssively: {}"));
}

}  // namespace

ReturnCode update_sync_flag_recursively(const std::string& object_key,
                                        std::int64_t is_sync_enable) {
    static const std::string sql =
        "UPDATE object_metadata set is_sync_enable= ? where object_key in ( " +
        detail::subtree_cte("object_metadata", "child_data", "object_key = ?") +
        "SELECT object_key FROM child_data )";
    return set_sync_flag(sql, is_sync_enable, object_key);
}

ReturnCode update_sync_flag_folders(const std::string& object_key, std::int64_t is_sync_enable) {
    return set_sync_flag("UPDATE object_metadata set is_sync_enable= ? where object_key = ?",
                         is_sync_enable, object_key);
}

std::optional<SyncSize> get_sync_file_size(const std::string& parent_key) {
    // Two ways to the same sum.  Once the tree is mostly downloaded, few
    // files wait, and walking up from each of them to see whether the
    // folder lies above it costs what the waiting files cost, not the
    // tree; while most of the tree still waits (the first sync), walking
    // down the folder's subtree once is cheaper.
    static const std::string waiting =
        "SELECT COUNT(*) FROM (SELECT 1 FROM object_download od WHERE od.is_downloaded = 0 "
        "AND od.download_priority < 5 AND od.is_uploaded = 0 LIMIT " +
        std::to_string(kWalkUpLimit + 1) + ")";
    // The waiting files summed by their folder, then the chain of parents
    // of each such folder, up to the folder asked about (or to its top, or
    // round a cycle once): the walk goes once per folder, not per file.
    static const std::string up =
        "WITH RECURSIVE waiting(parent_key, total, files) AS (SELECT om.parent_key, "
        "SUM(om.size_in_bytes), COUNT(*) FROM object_download od JOIN object_metadata om ON "
        "om.object_key = od.object_key WHERE" +
        std::string(kPendingFileFilter) +
        " GROUP BY om.parent_key), chain(start, above) AS (SELECT parent_key, parent_key FROM "
        "waiting UNION SELECT c.start, p.parent_key FROM chain c JOIN object_metadata p ON "
        "p.object_key = c.above WHERE c.above <> ?1) "
        "SELECT SUM(total) AS total_size, COALESCE(SUM(files), 0) FROM waiting WHERE parent_key "
        "IN (SELECT start FROM chain WHERE above = ?1)";
    // Everything below the folder is a child of the folder or of something
    // below it that holds children: the walk down keeps only those holders
    // (the folders, in a sound tree), then sums the children of each.  The
    // holders are found among the rows that are some row's parent (read
    // from the parent index alone), each linked to its own parent, so the
    // walk goes from folder to folder without looking at every file twice.
    // A row has one parent, so each is met once, round a cycle too.
    static const std::string down =
        "WITH RECURSIVE parents(object_key) AS MATERIALIZED (SELECT DISTINCT parent_key FROM "
        "object_metadata WHERE parent_key IS NOT NULL), links(above, object_key) AS "
        "MATERIALIZED (SELECT m.parent_key, m.object_key FROM parents p JOIN object_metadata m "
        "ON m.object_key = p.object_key), holders(object_key) AS (SELECT ?1 UNION SELECT "
        "l.object_key FROM holders h JOIN links l ON l.above = h.object_key) "
        "SELECT SUM(om.size_in_bytes) AS total_size, COUNT(*) FROM holders h CROSS JOIN "
        "object_metadata om ON om.parent_key = h.object_key CROSS JOIN object_download od ON "
        "od.object_key = om.object_key WHERE" +
        std::string(kPendingFileFilter);
    const auto count = guard(
        [&]() -> std::optional<std::int64_t> {
            auto rows = DesktopDB::get_instance()->select_query(waiting);
            return rows.empty() || rows[0].empty() ? 0 : rows[0][0].as_int();
        },
        std::optional<std::int64_t>{}, [](const std::string&) {});
    return size_query(count && *count <= kWalkUpLimit ? up : down, parent_key);
}

std::optional<SyncSize> get_root_sync_file_size(const std::string& root_folder_key) {
    static const std::string sql =
        "SELECT SUM(om.size_in_bytes) AS total_size, COUNT(*) FROM object_metadata om JOIN "
        "object_download od ON od.object_key = om.object_key WHERE om.parent_key = ? AND" +
        std::string(kPendingFileFilter);
    return size_query(sql, root_folder_key);
}

}  // namespace orvacloud::local_store
