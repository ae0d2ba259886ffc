// The browser sign-in requests and their state.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "utils/sign_in.h"

namespace orvacloud::testing {
namespace {

// Compares whole addresses and state texts as strings, so a reordered parameter, a different
// escape or an extra field fails the test. The state is JSON text that is then form-encoded: the
// space after a colon becomes a plus and the colon itself %3A. The tests share no state and can
// run in any order.
TEST(BrowserSignIn, RequestsCarryTheParametersInOrderFormEncoded) {
    Json params = Json::object();
    params["device_id"] = "id-1";
    params["login_type"] = "g";
    EXPECT_EQ(utils::open_google_oauth2_login("cid", "https://x.test/cb?a=1", params),
              "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid&redirect_uri="
              "https%3A%2F%2Fx.test%2Fcb%3Fa%3D1&response_type=code&scope=email+profile&state="
              "%7B%22device_id%22%3A+%22id-1%22%2C+%22login_type%22%3A+%22g%22%7D");
    // An empty scope is still sent as a bare name, and an empty state as {}, encoded %7B%7D.
    EXPECT_EQ(utils::open_apple_oauth2_login("a.b", "https://r", Json::object()),
              "https://appleid.apple.com/auth/authorize?client_id=a.b&redirect_uri=https%3A%2F%2Fr"
              "&response_type=code+id_token&scope=&response_mode=fragment&state=%7B%7D");
    EXPECT_EQ(utils::open_facebook_sign_in("f~1", "https://r", Json::object()),
              "https://www.facebook.com/v12.0/dialog/oauth?client_id=f~1&redirect_uri=https%3A%2F%"
              "2Fr&response_type=code&scope=email&state=%7B%7D");
}

TEST(BrowserSignIn, StateIsSpacedAsciiJson) {
    Json params = Json::object();
    params["name"] = "\xC3\x89mile \xF0\x9F\x98\x80";  // U+00C9 and U+1F600
    // Sorted keys would put n before name; the expected text keeps the order of insertion.
    params["n"] = 1;
    params["list"] = Json::array({true, nullptr});
    // U+1F600 does not fit four hex digits, so it becomes a surrogate pair: 0x1F600 - 0x10000 =
    // 0xF600 splits into d83d and de00.
    EXPECT_EQ(utils::spaced_json(params),
              "{\"name\": \"\\u00c9mile \\ud83d\\ude00\", \"n\": 1, \"list\": [true, null]}");
}

TEST(BrowserSignIn, TheIdIsRandomAndTheStateHoldsNoDeviceSecret) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = utils::new_sign_in_id();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    const Json state = utils::browser_sign_in_state("abc", "a");
    EXPECT_EQ(utils::spaced_json(state), "{\"device_id\": \"abc\", \"login_type\": \"a\"}");
}

}  // namespace
}  // namespace orvacloud::testing
