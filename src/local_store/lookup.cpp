// Record reads of the mirror by object key (primary key), one or a list at
// a time, for callers that walk a list of changes and must not read the
// whole table per change.
#include <algorithm>

#include "local_store/detail.h"
#include "local_store/records.h"

namespace orvacloud::local_store {

using database::DesktopDB;
using detail::guard;
using detail::log_error;
using detail::LogKind;

namespace detail {

// Reads eight neighbouring columns by position, beginning at `first`, so the select list must
// deliver them in the order of CachedObject's fields. The single read passes 0; the list read
// passes 1, because its column 0 holds the key for the map.
CachedObject record_at(const database::Row& r, std::size_t first) {
    // With `first` = 1 a row needs nine values. A shorter row throws here, before any indexing,
    // and the caller's guard turns that into its exception result.
    if (r.size() < first + 8) throw std::runtime_error("unexpected row width");
    return CachedObject{r[first].opt_text(),     r[first + 1].opt_text(), r[first + 2].opt_text(),
                        r[first + 3].opt_text(), r[first + 4].opt_int(),  r[first + 5].opt_text(),
                        r[first + 6].opt_int(),  r[first + 7].opt_text()};
}

}  // namespace detail

// Keeps two outcomes apart that look alike: a key without a row is a successful result holding an
// empty optional, while a failed read is ReturnCode::exception.
Result<std::optional<CachedObject>> cached_db_object(const std::string& object_key) {
    return guard(
        [&]() -> Result<std::optional<CachedObject>> {
            static const std::string sql = std::string("SELECT ") + detail::kRecordColumns +
                                           " FROM object_metadata WHERE object_key=?";
            auto rows = DesktopDB::get_instance()->select_query(sql, {object_key});
            if (rows.empty()) return std::optional<CachedObject>();
            return std::optional<CachedObject>(detail::record_at(rows.front(), 0));
        },
        Result<std::optional<CachedObject>>(ReturnCode::exception),
        log_error(LogKind::exception, "Exception occurred while reading an object record: {}"));
}

namespace {

// A stored version as a whole number, or none.
std::optional<std::int64_t> version_value(const database::Value& v) {
    // A stored integer is taken as it is, negative ones included; the digit test below applies to
    // text values.
    if (v.is_int()) return v.as_int();
    const auto text = v.opt_text();
    // At most 18 digits are let through because 999999999999999999 still fits a signed 64-bit
    // integer, while some 19-digit numbers do not. "12" passes; "", "-3" and "1.0" give none.
    if (!text || text->empty() || text->size() > 18 ||
        !std::all_of(text->begin(), text->end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return v.as_int();
}

}  // namespace

// No row, a version that is no whole number and a failed read all come back as none. A caller that
// must notice a failed read can use recorded_file_states_of, which reports it as a return code.
std::optional<std::int64_t> recorded_version(const std::string& object_key) {
    return guard(
        [&]() -> std::optional<std::int64_t> {
            auto rows = DesktopDB::get_instance()->select_query(
                "SELECT version FROM object_metadata WHERE object_key=?", {object_key});
            if (rows.empty() || rows.front().empty()) return std::nullopt;
            return version_value(rows.front()[0]);
        },
        std::optional<std::int64_t>(),
        log_error(LogKind::exception, "Exception occurred while reading a recorded version: {}"));
}

// Keys without a metadata row are missing from the map. A row with both flags at 0 and priority 5
// sets both booleans; with priority 0 it sets just the first; a downloaded one sets just the
// second.
Result<std::unordered_map<std::string, RecordedFileState>> recorded_file_states_of(
    const std::vector<std::string>& object_keys) {
    using States = std::unordered_map<std::string, RecordedFileState>;
    return guard(
        [&]() -> Result<States> {
            // The download row's tests are those of the single reads, so a
            // row reads the same here as there (both keys are unique).
            static const detail::KeyListQuery query(
                "SELECT m.object_key, m.version, d.is_downloaded=0 AND d.is_uploaded=0, "
                "d.is_downloaded=1 OR d.is_uploaded=1 OR d.download_priority >= 5 "
                "FROM object_metadata m LEFT JOIN object_download d ON d.object_key = "
                "m.object_key WHERE m.object_key IN ");
            States out;
            if (object_keys.empty()) return out;
            auto db = DesktopDB::get_instance();
            // SQLite's comparisons give 1, 0 or NULL. A key without a download row has NULL in
            // both tests through the LEFT JOIN, and so reads as false twice.
            const auto is_true = [](const database::Value& v) {
                return v.is_int() && v.as_int() != 0;
            };
            // The callback may run for several parts of the key list, so the rows gather in `out`.
            // If one part throws, the whole map is given up and the caller sees an error, not a
            // partial answer.
            query.each_part(
                object_keys, [&](const std::string& sql, const database::Params& params) {
                    for (const auto& r : db->select_query(sql, params)) {
                        if (r.size() < 4) throw std::runtime_error("unexpected row width");
                        out.insert_or_assign(
                            r[0].as_text(),
                            RecordedFileState{version_value(r[1]), is_true(r[2]), is_true(r[3])});
                    }
                });
            return out;
        },
        Result<States>(ReturnCode::exception),
        log_error(LogKind::exception, "Exception occurred while reading recorded files: {}"));
}

// Same shape as recorded_file_states_of, but with whole records: unknown keys are left out, an
// empty key list answers an empty map without a query, and one bad row fails the call.
Result<std::unordered_map<std::string, CachedObject>> cached_db_objects_of(
    const std::vector<std::string>& object_keys) {
    using Records = std::unordered_map<std::string, CachedObject>;
    return guard(
        [&]() -> Result<Records> {
            static const detail::KeyListQuery query(std::string("SELECT object_key, ") +
                                                    detail::kRecordColumns +
                                                    " FROM object_metadata WHERE object_key IN ");
            Records out;
            if (object_keys.empty()) return out;
            auto db = DesktopDB::get_instance();
            query.each_part(object_keys,
                            [&](const std::string& sql, const database::Params& params) {
                                for (const auto& r : db->select_query(sql, params)) {
                                    // Guards the read of column 0; record_at checks the width of
                                    // the rest.
                                    if (r.empty()) throw std::runtime_error("unexpected row width");
                                    out.insert_or_assign(r[0].as_text(), detail::record_at(r, 1));
                                }
                            });
            return out;
        },
        Result<Records>(ReturnCode::exception),
        log_error(LogKind::exception, "Exception occurred while reading object records: {}"));
}

}  // namespace orvacloud::local_store
