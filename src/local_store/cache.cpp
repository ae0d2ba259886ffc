// Refills of the in-memory metadata caches and the by-key maps of the tree.
#include "local_store/detail.h"
#include "local_store/records.h"
#include "utils.h"

namespace orvacloud::local_store {

using namespace detail;

namespace {

void check_width(const database::Rows& rows, std::size_t width) {
    for (const auto& row : rows) {
        if (row.size() != width) throw std::runtime_error("unexpected row width");
    }
}

constexpr std::string_view kCacheError =
    "Exception occurred while caching object metadata. Error: {}";

}  // namespace

ReturnCode cache_object_metadata() {
    return guard(
        [] {
            auto rows = DesktopDB::get_instance()->select_query(
                "SELECT object_name, path, size_in_bytes, file_hash, is_sync_enable, object_type "
                "from object_metadata WHERE status='A'");
            check_width(rows, 6);
            PathMap paths;
            SizeHashMap size_hash;
            paths.reserve(rows.size());
            for (const auto& r : rows) {
                std::string name = r[0].as_text();
                std::string folder = r[1].as_text();
                paths[utils::join_path(folder, name)] = PathRecord{r[2].opt_int(), r[3].opt_text()};
                if (r[5].is_text() && r[5].as_text() == "FE") {
                    size_hash[SizeHashKey{r[2].as_int(), r[3].as_text(), r[4].as_int()}].push_back(
                        NamePath{std::move(name), std::move(folder)});
                }
            }
            State& s = state();
            {
                std::lock_guard lock(s.cached_mutex);
                s.caches.swap_tree(paths, size_hash);
            }
            // `paths` and `size_hash` now hold the old content, freed here.
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kCacheError));
}

Result<DbObjects> cached_db_objects() {
    return guard(
        []() -> Result<DbObjects> {
            auto rows = DesktopDB::get_instance()->select_query(std::string("SELECT object_key, ") +
                                                                detail::kRecordColumns +
                                                                " FROM object_metadata");
            check_width(rows, 9);
            DbObjects out;
            out.all.reserve(rows.size());
            for (const auto& r : rows) {
                auto obj = std::make_shared<const CachedObject>(detail::record_at(r, 1));
                std::string key = r[0].as_text();
                if (obj->status && *obj->status == "A") out.active[key] = obj;
                out.all[key] = std::move(obj);
            }
            return out;
        },
        Result<DbObjects>(ReturnCode::exception),
        log_error(LogKind::exception,
                  "Exception occurred while caching db object metadata. Error: {}"));
}

ReturnCode cache_backup_objects() {
    return guard(
        [] {
            auto db = DesktopDB::get_instance();
            auto folder_rows = db->select_query(
                "SELECT backup_id, object_key, folder_name, folder_path from backup_details "
                "WHERE status='A'");
            auto object_rows = db->select_query(
                "SELECT backup_id, object_name, object_key, path, size_in_bytes, file_hash, "
                "object_type from backup_objects WHERE status='A'");
            check_width(folder_rows, 4);
            check_width(object_rows, 7);
            BackupFolderMap folders;
            for (const auto& r : folder_rows) {
                folders[r[3].as_text()] =
                    BackupFolderRecord{r[0].as_int(), r[1].as_text(), r[2].opt_text()};
            }
            BackupPathMap paths;
            paths.reserve(object_rows.size());
            for (const auto& r : object_rows) {
                paths[utils::join_path(r[3].as_text(), r[1].as_text())] = BackupPathRecord{
                    r[0].as_int(), r[4].opt_int(), r[5].opt_text(), r[2].as_text()};
            }
            State& s = state();
            {
                std::lock_guard lock(s.cached_mutex);
                s.caches.swap_backup(paths, folders);
            }
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kCacheError));
}

}  // namespace orvacloud::local_store
