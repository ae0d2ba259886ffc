// Helpers shared by the store's files: log formatting and parameter
// conversion.
#include <cstdio>

#include "local_store/detail.h"
#include "local_store/records.h"
#include "platform/platform.h"

namespace orvacloud::local_store {

namespace detail {

// Converts values between JSON and database parameters, builds SQL text for subtree walks and path
// renames, and routes log messages by kind. json_param looks up a key and hands its value to
// json_to_value; value_to_json goes the other way, but booleans come back as 1 or 0 and nested
// JSON as a string. The two prefix-rewrite functions form a pair, one writing placeholders and the
// other their values, so change them together.
void log_as(LogKind kind, const std::string& message) {
    auto& log = logger::logger();
    switch (kind) {
        case LogKind::info_plain:
            log.info(message);
            break;
        case LogKind::info:
            log.info(message, &log_params);
            break;
        case LogKind::error:
            log.error(message, &log_params);
            break;
        case LogKind::exception:
            log.exception(message, &log_params);
            break;
    }
}

database::Value json_to_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return nullptr;
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned:
            return static_cast<std::int64_t>(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return v.get<double>();
        case Json::value_t::string:
            return v.get<std::string>();
        default:
            return dump_compact(v);
    }
}

database::Value json_param(const Json& object, const char* key) {
    // An array or scalar has no keys to find, so without this check it would pass for a record
    // whose fields are all null.
    if (!object.is_object()) throw std::runtime_error("record is not a JSON object");
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return json_to_value(*it);
}

Json value_to_json(const database::Value& value) {
    const auto& st = value.storage();
    if (std::holds_alternative<std::nullptr_t>(st)) return nullptr;
    if (auto p = std::get_if<std::int64_t>(&st)) return *p;
    if (auto p = std::get_if<double>(&st)) return *p;
    if (auto p = std::get_if<std::string>(&st)) return *p;
    return value.as_text();
}

std::string json_id_text(const Json& value) {
    // Text is returned directly because dump() would wrap it in quotes; the number 42 becomes
    // "42".
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

std::string subtree_cte(std::string_view table, std::string_view name, std::string_view anchor) {
    // The arguments are pasted in as SQL, so values belong in `?` marks inside `anchor`. The
    // anchor rows are part of the result, and the caller appends the main statement.
    std::string t(table), n(name);
    return "WITH RECURSIVE " + n + "(object_key) AS ( SELECT object_key FROM " + t + " WHERE " +
           std::string(anchor) + " UNION SELECT c.object_key FROM " + t + " c JOIN " + n +
           " p ON (p.object_key = c.parent_key) ) ";
}

std::string prefix_rewrite_sql(std::string_view column) {
    std::string c(column);
    return "CASE WHEN " + c + " = ? THEN ? WHEN substr(" + c +
           ", 1, length(?)) = ? THEN ? || substr(" + c + ", length(?) + 1) ELSE " + c + " END";
}

void append_prefix_rewrite_params(database::Params& params, const std::string& old_path,
                                  const std::string& new_path) {
    std::string old_sep = old_path + platform::separator();
    // With "/" as separator, old "/a/b" and new "/x", "/a/b/c" keeps its text from position 5 and
    // becomes "/x/c", while "/a/bc" fails the separator test and stays.
    params.insert(params.end(), {old_path, new_path, old_sep, old_sep, new_path, old_path});
}

}  // namespace detail

}  // namespace orvacloud::local_store
