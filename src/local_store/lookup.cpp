// Single-record reads of the mirror by object key (primary key), for
// callers that walk a list of changes and must not read the whole table
// per change.
#include "local_store/detail.h"
#include "local_store/records.h"

namespace orvacloud::local_store {

using database::DesktopDB;
using detail::guard;
using detail::log_error;
using detail::LogKind;

Result<std::optional<CachedObject>> cached_db_object(const std::string& object_key) {
    return guard(
        [&]() -> Result<std::optional<CachedObject>> {
            auto rows = DesktopDB::get_instance()->select_query(
                "SELECT object_name, parent_key, status, path, size_in_bytes, file_hash, "
                "is_sync_enable, object_type FROM object_metadata WHERE object_key=?",
                {object_key});
            if (rows.empty()) return std::optional<CachedObject>();
            const auto& r = rows.front();
            if (r.size() != 8) throw std::runtime_error("unexpected row width");
            return std::optional<CachedObject>(
                CachedObject{r[0].opt_text(), r[1].opt_text(), r[2].opt_text(), r[3].opt_text(),
                             r[4].opt_int(), r[5].opt_text(), r[6].opt_int(), r[7].opt_text()});
        },
        Result<std::optional<CachedObject>>(ReturnCode::exception),
        log_error(LogKind::exception, "Exception occurred while reading an object record: {}"));
}

}  // namespace orvacloud::local_store
