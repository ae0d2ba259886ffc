// Helpers shared by the store's files: path joining, the JSON text writer,
// log formatting and parameter conversion.
#include <cstdio>

#include "local_store_detail.h"
#include "local_store_records.h"
#include "platform/platform.h"

namespace orvacloud::local_store {

namespace {

// Where the platform separator is a backslash, a forward slash counts as well, so "a/b\c" splits
// in both places. Elsewhere a backslash is an ordinary character of a name.
bool is_separator(char c) {
    char sep = platform::separator();
    return c == sep || (sep == '\\' && c == '/');
}

}  // namespace

std::string join_local_path(const std::string& folder, const std::string& name) {
    // A folder that already ends in a separator gets no second one: "/" and "x" give "/x". An
    // empty folder gives the bare name, not a path from the root.
    if (folder.empty() || is_separator(folder.back())) return folder + name;
    return folder + platform::separator() + name;
}

std::string local_dirname(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    if (i == 0) return {};
    // Drop the separators before the last component, but keep a root.
    std::size_t end = i - 1;
    while (end > 0 && is_separator(path[end - 1])) --end;
    // Nothing but separators came before the last component. For "/a", i is 1 and end is 0, so the
    // root "/" is returned; for "/a//b", i is 4, end drops to 2 and the result is "/a".
    if (end == 0) return path.substr(0, 1);
    return path.substr(0, end);
}

std::string local_basename(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    // A path ending in a separator has an empty last component, so "/a/" gives "".
    return path.substr(i);
}

std::string json_text(const Json& value) { return dump_compact(value); }

namespace detail {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        auto at = pattern.find("{}", pos);
        // When the arguments run out, the rest is copied with its "{}" left in: "{} of {}" with
        // the single argument "a" gives "a of {}". Surplus arguments are ignored, and inserted
        // text is not searched for further "{}".
        if (at == std::string_view::npos || arg == args.end()) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, at - pos));
        out.append(*arg++);
        pos = at + 2;
    }
    return out;
}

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
            // Arrays and objects have no column type of their own and are stored as compact JSON
            // text.
            return json_text(v);
    }
}

database::Value json_param(const Json& object, const char* key) {
    // Without this check, find() on an array or a number would report the key as missing and the
    // column would silently become NULL.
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
    // Taken directly because dump() would put quotes around a string. The text "42" and the number
    // 42 both give 42.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

std::string subtree_cte(std::string_view table, std::string_view name, std::string_view anchor) {
    std::string t(table), n(name);
    // UNION does not end a parent cycle, since the growing depth makes each repeated row new; the
    // depth limit does. Anchor rows have depth 0, and the deepest rows have depth kMaxTreeDepth.
    return "WITH RECURSIVE " + n + "(object_key, depth) AS ( SELECT object_key, 0 FROM " + t +
           " WHERE " + std::string(anchor) + " UNION SELECT c.object_key, p.depth + 1 FROM " + t +
           " c JOIN " + n + " p ON (p.object_key = c.parent_key) WHERE p.depth < " +
           std::to_string(kMaxTreeDepth) + " ) ";
}

std::string prefix_rewrite_sql(std::string_view column) {
    std::string c(column);
    // The prefix is compared with substr instead of LIKE, so % and _ in file names stay literal.
    // The six placeholders are filled by append_prefix_rewrite_params.
    return "CASE WHEN " + c + " = ? THEN ? WHEN substr(" + c +
           ", 1, length(?)) = ? THEN ? || substr(" + c + ", length(?) + 1) ELSE " + c + " END";
}

void append_prefix_rewrite_params(database::Params& params, const std::string& old_path,
                                  const std::string& new_path) {
    std::string old_sep = old_path + platform::separator();
    // The order must match the placeholders above. From "/a" to "/b", "/a/x" matches the prefix
    // "/a/" and keeps its tail from character 3, "/x", giving "/b/x"; "/ab" matches neither test
    // and stays.
    params.insert(params.end(), {old_path, new_path, old_sep, old_sep, new_path, old_path});
}

}  // namespace detail

}  // namespace orvacloud::local_store
