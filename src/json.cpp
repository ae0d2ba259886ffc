/*
 * Walks a JSON value recursively, appending to one shared string: it writes the brackets and
 * separators itself and leaves scalars to the library.
 */
#include "json.h"

namespace orvacloud {

namespace {

void dump_compact_to(const Json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key in a Json string gets it quoted and escaped like a value.
            out += Json(it.key()).dump(-1, ' ', true);
            out += ": ";
            dump_compact_to(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            dump_compact_to(e, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true);
    }
}

}  // namespace

std::string dump_compact(const Json& value) {
    std::string out;
    dump_compact_to(value, out);
    return out;
}

}  // namespace orvacloud
