#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/logger.h"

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
    // `budget`: the most bytes the value may take in memory, as estimated
    // while it is built; past it the parse stops (too_large()).
    explicit DomBuilder(std::size_t budget) : budget_(budget) {}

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
    bool string(string_t& v) { return charge(string_bytes(v)) && add(Json(v)); }
    bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& k) {
        frames_[depth_ - 1].key = k;
        return charge(text_bytes(k));
    }
    bool end_object() {
        Frame& f = frames_[--depth_];
        Json value(Json::value_t::object);
        auto& members = value.get_ref<Json::object_t&>();
        members.reserve(f.members.size());
        if (f.members.size() <= kFewMembers) {
            for (auto& [k, v] : f.members) {
                auto it = members.find(k);
                if (it != members.end()) {
                    it->second = std::move(v);
                } else {
                    members.emplace_back(std::move(k), std::move(v));
                }
            }
        } else {
            gather_unique(f.members, members);
        }
        f.members.clear();
        return add(std::move(value));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        Frame& f = frames_[--depth_];
        Json value(Json::value_t::array);
        value.get_ref<Json::array_t&>() = std::move(f.elements);
        f.elements = {};
        return add(std::move(value));
    }
    // Keeps the library's own failure, to be thrown as Json::parse would.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (const auto* p = dynamic_cast<const Json::parse_error*>(&e)) {
            error_ = std::make_exception_ptr(*p);
        } else if (const auto* o = dynamic_cast<const Json::out_of_range*>(&e)) {
            error_ = std::make_exception_ptr(*o);
        } else {
            error_ = std::make_exception_ptr(Json::parse_error::create(101, 0, e.what(), nullptr));
        }
        return false;
    }
    // The failure the library met, if it read the text and failed.
    std::exception_ptr error() const { return error_; }

    Json take() { return std::move(root_); }
    bool too_deep() const { return too_deep_; }
    bool too_large() const { return too_large_; }

private:
    struct Frame {
        bool object = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members;
        std::vector<Json> elements;
    };

    // False (the parse stops) past the deepest nesting allowed.
    bool open(bool object) {
        if (depth_ >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        // The container's own block (a vector of members or elements).
        if (!charge(block(sizeof(Json::array_t)))) return false;
        if (depth_ == frames_.size()) frames_.emplace_back();
        frames_[depth_++].object = object;
        return true;
    }

    // What the allocator takes for a block of `n` bytes: the size and its
    // 8-byte header in steps of 16, 32 at the least (glibc on 64 bits).
    static constexpr std::size_t block(std::size_t n) {
        return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
    }

    // A text longer than the string's own room takes a block of its own.
    static std::size_t text_bytes(const std::string& text) {
        return text.size() > kInlineText ? block(text.size() + 1) : 0;
    }

    // A string value is a block holding the string, however short, and
    // its text when that does not fit in the string itself.
    static std::size_t string_bytes(const std::string& text) {
        return block(sizeof(Json::string_t)) + text_bytes(text);
    }

    // Moves the members of `from` into `to` in their order, a repeated key
    // keeping its first place and taking its last value.  The members are
    // sorted by key (then place) to find the repeats: a search of the
    // members gathered so far for each one would cost the square of their
    // number, and a hash table can be flooded with keys of one hash.
    void gather_unique(std::vector<std::pair<std::string, Json>>& from, Json::object_t& to) {
        const std::size_t n = from.size();
        order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            const int c = from[a].first.compare(from[b].first);
            return c < 0 || (c == 0 && a < b);
        });
        // last_[i]: for the first member of each key, the place of its last
        // value; for a later repeat, n (left out).
        last_.assign(n, n);
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i + 1;
            while (j < n && from[order_[j]].first == from[order_[i]].first) ++j;
            last_[order_[i]] = order_[j - 1];
            i = j;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (last_[i] == n) continue;
            to.emplace_back(std::move(from[i].first), std::move(from[last_[i]].second));
        }
    }

    // The bytes a vector takes more when one more item is added to it.
    template <typename T>
    static std::size_t growth(const std::vector<T>& v, std::size_t each) {
        if (v.size() < v.capacity()) return 0;
        return (std::max<std::size_t>(1, 2 * v.capacity()) - v.capacity()) * each;
    }

    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= budget_) return true;
        too_large_ = true;
        return false;
    }

    bool add(Json&& value) {
        if (depth_ == 0) {
            root_ = std::move(value);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        // What the value adds for good: its place in the finished object
        // (whose members are reserved exactly) or the growth of the array's
        // vector; and the growth of the frame's list of members, which is
        // kept for the next object at this depth.
        if (f.object) {
            if (!charge(sizeof(Json::object_t::value_type) +
                        growth(f.members, sizeof(std::pair<std::string, Json>)))) {
                return false;
            }
        } else if (!charge(growth(f.elements, sizeof(Json)))) {
            return false;
        }
        if (f.object) {
            f.members.emplace_back(std::move(f.key), std::move(value));
            f.key.clear();
        } else {
            f.elements.push_back(std::move(value));
        }
        return true;
    }

    static constexpr std::size_t kInlineText = 15;
    // Objects of up to this many members find a repeated key by searching
    // the members gathered so far.
    static constexpr std::size_t kFewMembers = 16;

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::size_t budget_;
    std::size_t cost_ = 0;
    bool too_deep_ = false;
    bool too_large_ = false;
    Json root_;
    std::exception_ptr error_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> last_;
};

// Reads the usual shape of the service's answers (objects, arrays, strings
// with any escape, numbers, literals) straight into the builder, several
// times faster than the library's lexer, which goes through the text a
// character at a time.  It gives up on the rest (an integer of more than 18
// digits, a number beyond a double, a byte-order mark, text that is not JSON
// or not UTF-8), and the text is then read again by the library, which gives
// the value or the failure as before.
class FastReader {
public:
    FastReader(std::string_view text, DomBuilder& builder)
        : p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

    // Whether the whole text was read.
    bool read() {
        std::vector<char> open;  // '{' or '[' for each container read into
        for (;;) {
            // A value.
            space();
            if (p_ == end_) return false;
            if (*p_ == '{' || *p_ == '[') {
                const bool object = *p_++ == '{';
                if (!(object ? b_.start_object(kUnknownSize) : b_.start_array(kUnknownSize))) {
                    return false;
                }
                space();
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    if (!end(object)) return false;
                } else {
                    open.push_back(object ? '{' : '[');
                    if (object && !member_name()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: the containers it ends, then the next value.
            for (;;) {
                space();
                if (open.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const char c = *p_++;
                const bool in_object = open.back() == '{';
                if (c == ',') {
                    if (in_object && !member_name()) return false;
                    break;
                }
                if (c != (in_object ? '}' : ']')) return false;
                if (!end(in_object)) return false;
                open.pop_back();
            }
        }
    }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    bool end(bool object) { return object ? b_.end_object() : b_.end_array(); }

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // A member's name and its colon.
    bool member_name() {
        space();
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        if (!b_.key(text_)) return false;
        space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool scalar() {
        switch (*p_) {
            case '"':
                return string() && b_.string(text_);
            case 't':
                return word("true") && b_.boolean(true);
            case 'f':
                return word("false") && b_.boolean(false);
            case 'n':
                return word("null") && b_.null();
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    // A number as the library reads it: an integer unsigned without a sign
    // and signed with one (up to 18 digits, which always fit either), any
    // other number as the nearest double.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        std::uint64_t value = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') value = value * 10 + (*p_++ - '0');
        const auto n = p_ - digits;
        if (n == 0 || (*digits == '0' && n > 1)) return false;
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!more_digits()) return false;
            integer = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!more_digits()) return false;
            integer = false;
        }
        if (integer) {
            if (n > 18) return false;
            if (negative) return b_.number_integer(-static_cast<std::int64_t>(value));
            return b_.number_unsigned(value);
        }
        double d = 0;
        const auto [end, error] = std::from_chars(start, p_, d);
        if (error != std::errc() || end != p_) return false;
        return b_.number_float(d, text_);
    }

    // One digit or more.
    bool more_digits() {
        const char* from = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != from;
    }

    // A string, from its opening quote, into text_.
    bool string() {
        ++p_;
        text_.clear();
        const char* run = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                text_.append(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                text_.append(run, p_);
                if (!escape()) return false;
                run = p_;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++p_;
            } else {
                const std::size_t n = utf8_length();
                if (n == 0) return false;
                p_ += n;
            }
        }
        return false;
    }

    // The length of the well-formed UTF-8 sequence at p_, or 0.
    std::size_t utf8_length() const {
        const auto at = [&](std::size_t i) -> unsigned {
            return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0;
        };
        const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            return at(i) >= lo && at(i) <= hi;
        };
        const unsigned c = at(0);
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // An escape, from its backslash, appended to text_.
    bool escape() {
        if (end_ - p_ < 2) return false;
        const char c = p_[1];
        p_ += 2;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                text_ += c;
                return true;
            case 'b':
                text_ += '\b';
                return true;
            case 'f':
                text_ += '\f';
                return true;
            case 'n':
                text_ += '\n';
                return true;
            case 'r':
                text_ += '\r';
                return true;
            case 't':
                text_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        auto unit = hex4();
        if (!unit) return false;
        std::uint32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (code < 0x80) {
            text_ += static_cast<char>(code);
        } else if (code < 0x800) {
            text_ += static_cast<char>(0xC0 | (code >> 6));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text_ += static_cast<char>(0xE0 | (code >> 12));
            text_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text_ += static_cast<char>(0xF0 | (code >> 18));
            text_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return v;
    }

    const char* p_;
    const char* end_;
    DomBuilder& b_;
    std::string text_;
};

}  // namespace

bool nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

namespace {

void log_too_large(std::string_view text) {
    logger::logger().error("Refused a JSON text of " + std::to_string(text.size()) +
                           " bytes that would take more than " + std::to_string(json_budget(text)) +
                           " bytes as a value");
}

void log_too_deep() {
    logger::logger().error("Refused a JSON text nested deeper than " +
                           std::to_string(kMaxJsonDepth) + " levels");
}

// A raw NUL byte is never part of JSON text.  The library's reader takes one
// outside a string as the end of the text and gives the value before it, so a
// damaged answer ("9\0" followed by anything) would read as whole.
bool holds_nul(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return false;
    logger::logger().error("Refused a JSON text holding a NUL byte");
    return true;
}

}  // namespace

std::size_t json_budget(std::string_view text) {
    return std::max(kJsonBudgetFloor, kJsonBytesPerTextByte * text.size());
}

Json parse_json(std::string_view text) {
    if (holds_nul(text)) return Json(Json::value_t::discarded);
    const std::size_t budget = json_budget(text);
    {
        DomBuilder builder(budget);
        if (FastReader(text, builder).read()) return builder.take();
        if (builder.too_deep()) {
            log_too_deep();
            return Json(Json::value_t::discarded);
        }
        if (builder.too_large()) {
            log_too_large(text);
            return Json(Json::value_t::discarded);
        }
    }
    DomBuilder builder(budget);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        if (builder.too_deep()) log_too_deep();
        if (builder.too_large()) log_too_large(text);
        return Json(Json::value_t::discarded);
    }
    return builder.take();
}

Json parse_json_or_throw(std::string_view text) {
    if (holds_nul(text)) {
        throw Json::parse_error::create(101, 0, "the text holds a NUL byte", nullptr);
    }
    if (!nesting_within(text)) {
        log_too_deep();
        throw Json::parse_error::create(
            101, 0, "the text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels",
            nullptr);
    }
    DomBuilder builder(json_budget(text));
    if (FastReader(text, builder).read()) return builder.take();
    if (!builder.too_large()) {
        // The library reads the rest, within the same bound; a text that is
        // not JSON fails there with the library's own message.
        builder = DomBuilder(json_budget(text));
        if (Json::sax_parse(text.begin(), text.end(), &builder)) return builder.take();
        if (!builder.too_large() && builder.error()) std::rethrow_exception(builder.error());
    }
    log_too_large(text);
    throw Json::parse_error::create(101, 0,
                                    "the text of " + std::to_string(text.size()) +
                                        " bytes would take more than " +
                                        std::to_string(json_budget(text)) + " bytes as a value",
                                    nullptr);
}

void clear_json_list(std::vector<Json>& list) {
    for (Json& value : list) {
        if (value.is_object()) value.get_ref<Json::object_t&>().clear();
    }
    list.clear();
}

std::string dump_compact(const Json& value) {
    std::string out;
    dump_compact_to(value, out);
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `i` (its
// first byte 0x80 or above), or 0 when none does.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

}  // namespace

std::string dump_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_at(text, i);
            // Not UTF-8: the library's own failure, word for word.
            if (n == 0) return Json(std::string(text)).dump();
            i += n;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
                break;
        }
        run = ++i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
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
