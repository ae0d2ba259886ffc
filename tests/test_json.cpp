// The JSON helpers of the base: parse_json gives what Json::parse gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

using namespace orvacloud;

namespace {

// The value and its text, members in their order: equal values of
// ordered_json may still differ in the order of their members.
void expect_same_parse(const std::string& text) {
    const Json want = Json::parse(text, nullptr, false);
    const Json got = parse_json(text);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << text;
    if (want.is_discarded()) return;
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_EQ(got.type(), want.type()) << text;
}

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
        R"({"a": "unterminated)", R"("bad \x escape")", "01", "[1,]", "\xff"};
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
