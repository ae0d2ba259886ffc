// Helpers private to the store's source files.
#pragma once

#include <algorithm>
#include <array>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/database.h"
#include "base/json.h"
#include "base/logger.h"
#include "local_store/records.h"

namespace orvacloud::local_store::detail {

enum class LogKind { info_plain, info, error, exception };

// Writes one failure record of the given kind; `exception` must be called
// inside a catch block so the trace is attached.
void log_as(LogKind kind, const std::string& message);

// Runs `body`; when it throws, calls `on_error(error text)` inside the
// handler and returns `fallback`.
template <typename R, typename Body, typename OnError>
R guard(Body&& body, R fallback, OnError&& on_error) {
    try {
        return body();
    } catch (const std::exception& e) {
        on_error(std::string(e.what()));
    } catch (...) {
        on_error(std::string("unknown error"));
    }
    return fallback;
}

// An error handler for guard(): logs `pattern` (its "{}" taking the error's
// text) as `kind`.
inline auto log_error(LogKind kind, std::string_view pattern) {
    return [kind, pattern](const std::string& err) { log_as(kind, fill(pattern, {err})); };
}

// The value of `key` in `object` as a statement parameter: null when missing
// or null, numbers and text as they are, true/false as 1/0, objects and
// arrays as their JSON text.
database::Value json_param(const Json& object, const char* key);
database::Value json_to_value(const Json& value);
Json value_to_json(const database::Value& value);
// A service id (text or number) as text.
std::string json_id_text(const Json& value);

// WITH clause that gathers `object_key` of `table`'s subtree rooted at the
// rows matching `anchor` (a condition on `table`'s columns), as CTE `name`.
// UNION over the key alone makes each key come once, so a cycle in the
// service's `parent_key` links cannot make the walk endless.
std::string subtree_cte(std::string_view table, std::string_view name, std::string_view anchor);

// SQL expression: `column` with its leading folder `?` (old) replaced by `?`
// (new) when the column equals it or starts with it followed by the
// separator; else unchanged.  append_prefix_rewrite_params adds its
// parameters in the expression's order.
std::string prefix_rewrite_sql(std::string_view column);
void append_prefix_rewrite_params(database::Params& params, const std::string& old_path,
                                  const std::string& new_path);

// The columns of an object's record, and the record read from a row that
// holds them from index `first` on; throws when the row is too short.
inline constexpr const char* kRecordColumns =
    "object_name, parent_key, status, path, size_in_bytes, file_hash, is_sync_enable, "
    "object_type";
CachedObject record_at(const database::Row& row, std::size_t first);

// A statement over a list of keys, `head` followed by "(?, ?, ...)", in a
// few list lengths: a list is taken in the fewest statements of the
// longest length, and its last part in the shortest that holds it, its
// last key repeated (which IN reads once).  A short list costs no bound
// parameters and no IN entries beyond a few.
class KeyListQuery {
public:
    static constexpr std::array<std::size_t, 4> kLengths = {8, 32, 128, 500};
    explicit KeyListQuery(const std::string& head) {
        for (std::size_t i = 0; i < kLengths.size(); ++i) {
            std::string& text = texts_[i];
            text = head + "(?";
            for (std::size_t k = 1; k < kLengths[i]; ++k) text += ", ?";
            text += ")";
        }
    }
    // Calls `take(sql, params)` for each part of `keys`.
    template <typename Take>
    void each_part(const std::vector<std::string>& keys, Take&& take) const {
        database::Params params;
        for (std::size_t first = 0; first < keys.size();) {
            const std::size_t left = keys.size() - first;
            std::size_t i = 0;
            while (i + 1 < kLengths.size() && kLengths[i] < left) ++i;
            const std::size_t end = first + std::min(left, kLengths[i]);
            params.clear();
            params.reserve(kLengths[i]);
            for (std::size_t k = first; k < end; ++k) params.emplace_back(keys[k]);
            while (params.size() < kLengths[i]) params.emplace_back(keys[end - 1]);
            take(texts_[i], params);
            first = end;
        }
    }

private:
    std::array<std::string, kLengths.size()> texts_;
};

}  // namespace orvacloud::local_store::detail
