#include "base/json.h"

#include <utility>
#include <vector>

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace orvacloud {

namespace {

void dump_compact_to(const Json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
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

// Builds the value of a JSON text from the parser's events.  The members
// of an object are gathered in a vector of their own and moved into the
// object once it ends; one vector per depth is reused across objects.
class DomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
    // Copied: the parser reads the next text into the same buffer, which
    // keeps its size instead of growing again from nothing.
    bool string(string_t& v) { return add(Json(v)); }
    bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(true);
        return true;
    }
    bool key(string_t& k) {
        frames_[depth_ - 1].key = k;
        return true;
    }
    bool end_object() {
        Frame& f = frames_[--depth_];
        Json value(Json::value_t::object);
        auto& members = value.get_ref<Json::object_t&>();
        members.reserve(f.members.size());
        for (auto& [k, v] : f.members) {
            auto it = members.find(k);
            if (it != members.end()) {
                it->second = std::move(v);
            } else {
                members.emplace_back(std::move(k), std::move(v));
            }
        }
        f.members.clear();
        return add(std::move(value));
    }
    bool start_array(std::size_t) {
        open(false);
        return true;
    }
    bool end_array() {
        Frame& f = frames_[--depth_];
        Json value(Json::value_t::array);
        value.get_ref<Json::array_t&>() = std::move(f.elements);
        f.elements = {};
        return add(std::move(value));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    Json take() { return std::move(root_); }

private:
    struct Frame {
        bool object = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members;
        std::vector<Json> elements;
    };

    void open(bool object) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        frames_[depth_++].object = object;
    }

    bool add(Json&& value) {
        if (depth_ == 0) {
            root_ = std::move(value);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.object) {
            f.members.emplace_back(std::move(f.key), std::move(value));
            f.key.clear();
        } else {
            f.elements.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    Json root_;
};

}  // namespace

Json parse_json(std::string_view text) {
    DomBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return builder.take();
}

std::string dump_compact(const Json& value) {
    std::string out;
    dump_compact_to(value, out);
    return out;
}

std::string dump_indented(const Json& value) { return value.dump(4, ' ', true); }

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

}  // namespace orvacloud
