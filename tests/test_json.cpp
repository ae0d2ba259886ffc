// The JSON helpers of the base: parse_json gives what Json::parse gives.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

using namespace orvacloud;

namespace {

// The value and its text, members in their order: equal values of
// ordered_json may still differ in the order of their members.
// Whether every value of `a` has the type of its place in `b` (a signed
// and an unsigned integer compare equal but are written apart).
bool same_types(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        auto i = a.begin();
        for (auto j = b.begin(); j != b.end(); ++i, ++j)
            if (i.key() != j.key() || !same_types(*i, *j)) return false;
    } else if (a.is_array()) {
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same_types(a[k], b[k])) return false;
    }
    return true;
}

void expect_same_parse(const std::string& text) {
    const Json want = Json::parse(text, nullptr, false);
    const Json got = parse_json(text);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << text;
    if (want.is_discarded()) return;
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_TRUE(same_types(got, want)) << text;
}

// A random JSON text of the kinds the service and the state files hold,
// with the numbers, escapes and bytes where a reader may go wrong.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    std::string value(int depth) {
        switch (pick(depth > 4 ? 4 : 7)) {
            case 0:
                return pick_of(kNumbers);
            case 1:
                return string();
            case 2:
                return pick_of({"true", "false", "null"});
            case 3:
                return string();
            case 4: {
                std::string out = "[" + space();
                const int n = pick(4);
                for (int i = 0; i < n; ++i)
                    out += (i ? "," + space() : "") + value(depth + 1) + space();
                return out + "]";
            }
            default: {
                std::string out = "{" + space();
                const int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    out += (i ? "," + space() : "") + pick_of({"\"a\"", "\"b\"", "\"objectKey\""}) +
                           space() + ":" + space() + value(depth + 1) + space();
                }
                return out + "}";
            }
        }
    }

    // `text` with a few bytes taken out, put in or changed.
    std::string damaged(std::string text) {
        const int edits = 1 + pick(3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
            const char byte = kBytes[static_cast<std::size_t>(pick(sizeof kBytes - 1))];
            switch (pick(3)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, byte);
                    break;
                default:
                    text[at] = byte;
            }
        }
        return text;
    }

    int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<unsigned>(n)); }

private:
    static constexpr const char* kNumbers[] = {"0",
                                               "-0",
                                               "17",
                                               "-17",
                                               "123456789012345678",
                                               "-123456789012345678",
                                               "1234567890123456789",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "-9223372036854775808",
                                               "-9223372036854775809",
                                               "1.5",
                                               "-0.0",
                                               "1e5",
                                               "1E+5",
                                               "2.5e-3",
                                               "1e400",
                                               "-1e400",
                                               "4.9e-324",
                                               "1e-400",
                                               "0.1",
                                               "123456789012345678901234567890.5"};
    static constexpr const char* kPieces[] = {"a",
                                              "photo 1.jpg",
                                              " ",
                                              "\\\"",
                                              "\\\\",
                                              "\\/",
                                              "\\b\\f\\n\\r\\t",
                                              "\\u00e9",
                                              "\\u0000",
                                              "\\ud83d\\ude00",
                                              "\\uD834\\uDD1E",
                                              "\xc3\xa9",
                                              "\xf0\x9f\x98\x80",
                                              "\x7f",
                                              "\xe2\x82\xac"};
    static constexpr char kBytes[] = "\"\\,:{}[]0-.eEu1 \x01\x1f\x80\xbf\xc0\xc3\xed\xf4\xff";

    template <std::size_t N>
    std::string pick_of(const char* const (&from)[N]) {
        return from[static_cast<std::size_t>(pick(static_cast<int>(N)))];
    }
    std::string pick_of(std::initializer_list<const char*> from) {
        return *(from.begin() + pick(static_cast<int>(from.size())));
    }
    std::string string() {
        std::string out = "\"";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += pick_of(kPieces);
        return out + "\"";
    }
    std::string space() { return pick_of({"", "", " ", "\n  ", "\t\r"}); }

    std::mt19937 rng_;
};

}  // namespace

TEST(JsonParse, GivesWhatTheLibraryParseGives) {
    const std::vector<std::string> texts = {
        // Scalars at the top and of every kind.
        "null", "true", "false", "0", "-12", "18446744073709551615", "1.5e3", "-0.0", R"("text")",
        R"("\u00e9\ud83d\ude00 \"quoted\" \\ \/ \n")", "  [ ]  ", "{}",
        // Members keep the service's order, nested at any depth.
        R"({"z": 1, "a": [1, {"y": null, "b": [true, false]}], "m": {"k": {"j": {"i": []}}}})",
        // A repeated key keeps its first place and takes its last value.
        R"({"a": 1, "b": 2, "a": {"x": 3}, "c": 4, "b": [5]})", R"([{"a": 1, "a": 2}, {"a": 3}])",
        // A listing page: an object with a large array before other members.
        R"({"objects": [{"objectKey": "k1", "sizeInBytes": 5, "status": "A"},)"
        R"( {"objectKey": "k2", "hash": "h"}], "nextLink": "/p?page=2", "lastSyncDate": 2,)"
        R"( "usedSpace": 1.25, "allocatedSpace": 2})",
        // Not JSON: discarded, as the library's parse without exceptions.
        "", "   ", "{", R"({"a": })", R"({"a" 1})", "[1, 2,]", "{} {}", "[1] x", "nul",
        R"({"a": "unterminated)", R"("bad \x escape")", "01", "[1,]", "\xff",
        // Numbers at the edges of each kind, and the ones that are not numbers.
        "123456789012345678", "-123456789012345678", "1234567890123456789", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "4.9e-324", "1e-400",
        "0.1", "1E+5", "[-0, 0, 1.0, -5]", "1.", ".5", "-", "1e", "1e+", "--1", "+1", "1.5e3x",
        "[1 2]", R"({"a":1,})", "[,1]", "- 1",
        // Strings: escapes, surrogates, and bytes that are not UTF-8.
        R"("\u0000")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")",
        R"("\uZZZZ")", "\"\t\"", "\"\x7f\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\xf0\x9f\x98\x80\"", "\xef\xbb\xbf[1]",
        "[\"a\"\"b\"]", "tru", "nulll"};
    for (const auto& text : texts) expect_same_parse(text);
}

TEST(JsonParse, ReadsManyMembersAndElements) {
    std::string text = "{";
    for (int i = 0; i < 300; ++i) {
        text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [" + std::to_string(i) + ", " +
                "{\"n\": \"v" + std::to_string(i) + "\"}]";
    }
    text += ", \"k7\": \"again\"}";
    expect_same_parse(text);
    const Json page = parse_json(text);
    ASSERT_EQ(page.size(), 300u);
    EXPECT_EQ(page.begin().key(), "k0");
    EXPECT_EQ(page["k7"], "again");
    EXPECT_EQ(page["k299"][1]["n"], "v299");
}

// Random texts, whole and damaged, read as the library reads them.
TEST(JsonParse, RandomTextsGiveWhatTheLibraryGives) {
    TextMaker maker(20261215);
    int valid = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.value(0);
        const std::string read = i % 2 ? maker.damaged(text) : text;
        if (!Json::parse(read, nullptr, false).is_discarded()) ++valid;
        expect_same_parse(read);
        if (::testing::Test::HasFailure()) break;
    }
    // Both kinds were met: texts that are JSON and texts that are not.
    EXPECT_GT(valid, 10000);
    EXPECT_LT(valid, 20000);
}

// Nesting past the limit is refused before a value is built, by the reader
// of our own and by the library's (which reads what ours gives up on: here
// a number of more than 18 digits), and by the throwing form; a value at the
// limit is read.  Brackets inside strings do not count.
TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
    const auto nested = [](std::size_t depth, const std::string& inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += inner;
        for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
        return text;
    };
    for (const std::string inner : {"1", "1234567890123456789012"}) {
        SCOPED_TRACE(inner);
        EXPECT_FALSE(parse_json(nested(kMaxJsonDepth, inner)).is_discarded());
        EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1, inner)).is_discarded());
        EXPECT_TRUE(parse_json(nested(100000, inner)).is_discarded());
        EXPECT_NO_THROW(parse_json_or_throw(nested(kMaxJsonDepth, inner)));
        EXPECT_THROW(parse_json_or_throw(nested(100000, inner)), Json::parse_error);
    }
    const std::string brackets_in_a_string = "[\"" + std::string(1000, '[') + "\\\"\"]";
    EXPECT_TRUE(nesting_within(brackets_in_a_string));
    EXPECT_EQ(parse_json(brackets_in_a_string)[0].get<std::string>().size(), 1001u);
}

// A NUL byte ends the text for the library's reader, which then gives the
// value before it; ours refuses the whole text, however it goes on.
TEST(JsonParse, RefusesATextHoldingANulByte) {
    using namespace std::string_literals;
    for (const std::string& text :
         {"9\0"s, "{\"a\": 1}\0 junk"s, "9\0"s + std::string(300, '['), "[\"a\0b\"]"s, "\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_TRUE(parse_json(text).is_discarded());
        EXPECT_THROW(parse_json_or_throw(text), Json::parse_error);
    }
}

// A repeated key keeps its first place and takes its last value in objects
// of every size, with keys that share their beginnings, an empty key and
// keys repeated many times; read by our reader and by the library's (an
// integer of more than 18 digits hands the text over to it).
TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
    for (int members : {3, 17, 5000}) {
        for (const std::string last : {"0", "1234567890123456789012"}) {
            SCOPED_TRACE(std::to_string(members) + " members, then " + last);
            std::mt19937 rng(static_cast<unsigned>(members));
            std::string text = "{";
            std::vector<std::string> order;
            std::map<std::string, int> value;
            for (int i = 0; i < members; ++i) {
                std::string key = "k" + std::to_string(rng() % (members / 3 + 1));
                if (i % 7 == 3) key = "";
                text += (i ? ", \"" : "\"") + key + "\": " + std::to_string(i);
                if (!value.count(key)) order.push_back(key);
                value[key] = i;
            }
            text += ", \"last\": " + last + "}";
            for (const Json& read : {parse_json(text), parse_json_or_throw(text)}) {
                ASSERT_TRUE(read.is_object());
                ASSERT_EQ(read.size(), order.size() + 1);
                auto it = read.begin();
                for (const auto& key : order) {
                    EXPECT_EQ(it.key(), key);
                    EXPECT_EQ(*it, value[key]) << key;
                    ++it;
                }
                EXPECT_EQ(it.key(), "last");
            }
        }
    }
}

// The throwing form throws what the library's parse throws, of the same
// kind and with the same message, for text that is not JSON.
TEST(JsonParse, ThrowsTheLibrarysOwnFailure) {
    std::string many = "{";
    for (int i = 0; i < 2000; ++i) many += "\"k" + std::to_string(i) + "\": 1, ";
    for (const std::string& text :
         {std::string("{\"a\": }"), std::string("[1, 2,]"), std::string("1e400"),
          std::string("\xef\xbb\xbf[1"), std::string("[12345678901234567890123, x]"), many + "x"}) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string want;
        try {
            const Json read = Json::parse(text);
            ADD_FAILURE() << "the library read " << read.dump();
        } catch (const Json::exception& e) {
            want = e.what();
        }
        ASSERT_FALSE(want.empty());
        try {
            (void)parse_json_or_throw(text);
            ADD_FAILURE() << "no exception";
        } catch (const Json::exception& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

// ---- what a parsed value takes ----

// GCC names its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorMeasurable = false;
#elif defined(__has_feature)
constexpr bool kAllocatorMeasurable =
    !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kAllocatorMeasurable = true;
#endif

// A text of about `bytes`: `[` item(0), item(1), ... `]`.
template <typename Item>
std::string array_of(std::size_t bytes, Item item) {
    std::string text = "[";
    for (int i = 0; text.size() < bytes; ++i) text += (i ? "," : "") + item(i);
    return text + "]";
}

// Texts of many short strings and short keys take many times their size
// once parsed (each string is a block of its own, each member a key and a
// value): past the bound they are refused.  Whatever is read takes, as the
// allocator counts its blocks, no more than the bound.
TEST(JsonBudget, ValuesOfManyShortStringsOrKeysAreRefusedPastTheBound) {
    constexpr std::size_t kBytes = 2u << 20;
    const std::string name(8, 'n');
    const std::string long_name(64, 'n');
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"strings of 8 characters", array_of(kBytes, [&](int) { return "\"" + name + "\""; }),
         true},
        {"strings of 1 character", array_of(kBytes, [](int) { return std::string("\"a\""); }),
         true},
        {"objects of short keys and values",
         array_of(kBytes, [](int) { return std::string(R"({"a":"b","c":"d","e":"f"})"); }), true},
        {"one object of short keys",
         "{" +
             array_of(kBytes, [](int i) { return "\"" + std::to_string(i) + "\":0"; })
                 .substr(1, std::string::npos) +
             "}",
         true},
        {"strings of 64 characters", array_of(kBytes, [&](int) { return "\"" + long_name + "\""; }),
         false},
        // A listing page's objects, with short names.
        {"listing objects",
         array_of(kBytes,
                  [](int i) {
                      const std::string key =
                          "folder-" + std::to_string(i / 100) + "-file-" + std::to_string(i);
                      return R"({"objectKey": ")" + key + R"(", "objectName": "photo )" +
                             std::to_string(i) +
                             R"(.jpg", "objectType": "FE", "parentObjectKey": "folder-1", )"
                             R"("status": "A", "mimeType": "image", "sizeInBytes": 1048576, )"
                             R"("hash": "0123456789abcdef0123456789abcdef", )"
                             R"("url": "http://127.0.0.1/download/files/)" +
                             key + "\"}";
                  }),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = ::mallinfo2().uordblks;
        const Json value = parse_json(c.text);
        const std::size_t after = ::mallinfo2().uordblks;
        EXPECT_EQ(value.is_discarded(), c.refused);
        if (c.refused) {
            EXPECT_THROW(parse_json_or_throw(c.text), Json::parse_error);
        } else if (kAllocatorMeasurable) {
            const double ratio =
                static_cast<double>(after > before ? after - before : 0) / c.text.size();
            EXPECT_LE(ratio, static_cast<double>(kJsonBytesPerTextByte));
            std::printf("%s: %.2f bytes for each byte of text\n", c.name, ratio);
        }
    }
}

namespace {

// What the library writes for `text`, or its failure's message.
std::string library_dump(const std::string& text) {
    try {
        return Json(text).dump();
    } catch (const nlohmann::json::type_error& e) {
        return std::string("type_error: ") + e.what();
    }
}

std::string our_dump(const std::string& text) {
    try {
        return dump_string(text);
    } catch (const nlohmann::json::type_error& e) {
        return std::string("type_error: ") + e.what();
    }
}

}  // namespace

// A string written as the library writes it: every control character, the
// quote and the backslash escaped, UTF-8 of one to four bytes kept, and
// text that is not UTF-8 (a stray continuation, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short, at the end
// or not) failing with the library's own message.
TEST(JsonDumpString, WritesWhatTheLibraryWrites) {
    std::vector<std::string> texts = {"",
                                      "plain/path/with spaces",
                                      "quote \" and \\ backslash",
                                      "/a/b\\c",
                                      "del \x7f kept",
                                      "\xc3\xa9t\xc3\xa9",
                                      "\xe5\x90\x8d",
                                      "\xf0\x9f\x98\x80 emoji",
                                      "\xef\xbf\xbf",
                                      "\xf4\x8f\xbf\xbf",
                                      "stray \x80",
                                      "overlong \xc0\xaf",
                                      "overlong \xe0\x80\xaf",
                                      "surrogate \xed\xa0\x80",
                                      "past \xf4\x90\x80\x80",
                                      "cut \xe5\x90",
                                      "cut \xe5\x90 mid",
                                      "\xf5\x80\x80\x80",
                                      "\xff"};
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("ctl ") + char(c) + " end");
    for (const auto& text : texts) EXPECT_EQ(our_dump(text), library_dump(text)) << text;

    // Random bytes, mostly plain with some of every kind above.
    std::mt19937 rng(20261220);
    const std::string pieces[] = {"a",
                                  "/",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\x01",
                                  "\xc3\xa9",
                                  "\xe5\x90\x8d",
                                  "\xf0\x9f\x98\x80",
                                  "\x80",
                                  "\xc3",
                                  "\xed\xa0\x80"};
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            const auto r = rng() % 100;
            text += r < 60 ? pieces[0] : pieces[1 + r % (std::size(pieces) - 1)];
        }
        ASSERT_EQ(our_dump(text), library_dump(text)) << i;
    }
}
