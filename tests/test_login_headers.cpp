/*
 * Checks which HTTP headers and body text the login calls send, by running them against a service
 * double and reading the requests it recorded. every_call() lists calls with their routes and says
 * which are signed; two tests walk through that list, so a call added there is checked both for
 * its headers and for its behaviour without a token. The other tests change the shared
 * configuration, version or device details first and then watch what is sent, left out or stopped.
 */
#include <gtest/gtest.h>

#include "initialize/initialize.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "shared_state/state.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

// Serves both as the set of header names to look for and as the order expected from a signed call,
// so moving an entry here changes what the tests demand.
const std::vector<std::string> kCatalogue = {
    "X-API-Key",        "X-App-Secret",  "X-User-Id",    "X-Device-Key",    "X-Device-Type",
    "X-Client-Details", "Authorization", "Content-Type", "Accept-Language", "User-Agent"};

// Inside namespace orvacloud, testing means orvacloud::testing, not GoogleTest's namespace of the
// same name.
class LoginHeaders : public testing::AccountClientTest {
protected:
    // Every call of the module once, each with the route it reaches.
    struct Call {
        const char* route;
        std::function<void()> run;
        bool is_signed;
    };
    // The functions run after every_call() has returned, so they hold copies of the user id; a
    // reference to the local u would be dangling by then.
    std::vector<Call> every_call() {
        const std::string u = user_;
        return {
            {"otpSendAPI", [] { login::send_otp_for_login("asha@example.com"); }, false},
            {"otpLoginAPI", [] { login::orvacloud_otp_login(false, "1", "asha@example.com"); },
             false},
            {"orvaIdOTPSendAPI", [] { login::orvaid_send_otp_for_login("9000000001"); }, false},
            {"orvaIdOTPLoginAPI", [] { login::orvaid_otp_login("1", "9000000001"); }, false},
            {"qrGenerateAPI", [] { login::create_qr_mark(); }, false},
            {"qrLoginAPI", [] { login::orvacloud_qr_login("q"); }, false},
            {"thirdPartyLogin", [] { login::orvacloud_social_login("google", "id"); }, false},
            {"tokenRefreshAPI", [u] { login::orvacloud_idamtoken_refresh(u, "rt"); }, false},
            {"appVersionAPI", [] { login::orvacloud_app_version(); }, false},
            {"userProfileAPI", [u] { login::orvacloud_user_profile(u); }, true},
            {"usersAPI", [u] { login::orvacloud_users(u); }, true},
            {"usersPromotionAPI", [u] { login::orvacloud_user_promotions(u); }, true},
            {"familyStorageMembers", [u] { login::orvacloud_member_details(u); }, true},
            {"selfCareRedirectionAPI", [u] { login::orvacloud_self_care_redirection(u); }, true},
            {"nonceAPI", [u] { login::orvacloud_nonce(u, "trash"); }, true},
            {"userLogoutAPI", [u] { login::orvacloud_logout(u); }, true},
            {"leaveFamily", [u] { login::leave_family_share(u); }, true},
        };
    }
};

TEST_F(LoginHeaders, EachCallSendsItsHeaderSetInItsOrder) {
    const std::vector<std::string> unsigned_set = {
        "X-API-Key",        "X-App-Secret", "X-Device-Key", "X-Device-Type",
        "X-Client-Details", "Content-Type", "User-Agent"};
    std::vector<std::string> with_user = unsigned_set;
    // Index 2 puts the user id behind X-App-Secret, and end() - 1 below puts the language before
    // User-Agent, as in the catalogue. The two swaps exchange device type with client details for
    // usersAPI, and device key with device type for logout.
    with_user.insert(with_user.begin() + 2, "X-User-Id");
    std::vector<std::string> with_language = unsigned_set;
    with_language.insert(with_language.end() - 1, "Accept-Language");
    std::vector<std::string> users_first = kCatalogue;
    std::swap(users_first[4], users_first[5]);
    std::vector<std::string> logout_first = kCatalogue;
    std::swap(logout_first[3], logout_first[4]);
    std::map<std::string, std::vector<std::string>> expected = {
        {"tokenRefreshAPI", with_user},
        {"appVersionAPI", with_language},
        {"usersAPI", users_first},
        {"userLogoutAPI", logout_first},
    };
    // Read once before the loop, so the signed calls must send the token the app holds now, even
    // though a refresh call runs before them.
    std::string auth =
        "Basic " + login::deps::base64_encode_message(*initialize::app().access_token());
    for (const auto& call : every_call()) {
        SCOPED_TRACE(call.route);
        call.run();
        auto sent = double_->requests(call.route);
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(sent[0]["headersOrdered"].get<bool>());
        // A route without an entry of its own falls back to the full catalogue if signed and to
        // the unsigned set otherwise.
        auto want = expected.count(call.route) ? expected[call.route]
                                               : (call.is_signed ? kCatalogue : unsigned_set);
        EXPECT_EQ(testing::header_names(sent[0], kCatalogue), want);
        EXPECT_EQ(testing::header_of(sent[0], "X-Client-Details"),
                  "clientType:windows;appVersion:2.00.21");
        EXPECT_EQ(testing::header_of(sent[0], "X-API-Key"), initialize::config_text("apiKey"));
        EXPECT_EQ(testing::header_of(sent[0], "User-Agent"), "OrvaCloud/2.00.21 (Windows 10)");
        EXPECT_EQ(testing::header_of(sent[0], "Content-Type"), "application/json");
        if (call.is_signed) {
            EXPECT_EQ(testing::header_of(sent[0], "Authorization"), auth);
            EXPECT_EQ(testing::header_of(sent[0], "X-User-Id"), user_);
        }
    }
}

TEST_F(LoginHeaders, MissingApiKeyIsLeftOutWithoutComplaint) {
    Json config = initialize::orvacloud_config();
    config.erase("apiKey");
    initialize::set_orvacloud_config(config);
    // Cleared so that the count at the end covers this one call: its response line and no
    // complaint about the key.
    log_->clear();
    EXPECT_EQ(login::orvacloud_user_profile(user_).first, ReturnCode::success);
    auto sent = double_->requests("userProfileAPI").at(0);
    EXPECT_FALSE(testing::header_of(sent, "X-API-Key"));
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(LoginHeaders, MissingPlatformOrVersionStopsEveryCallBeforeSending) {
    Json config = initialize::orvacloud_config();
    // The second pass puts the full configuration back before it removes the app version, so each
    // pass lacks exactly one value. The calls chosen cover different result types: one with
    // is_failure(), one that is simply empty, and a pair.
    for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(missing ? "app version" : "platform");
        if (missing == 0) {
            Json without = config;
            without.erase("platform");
            initialize::set_orvacloud_config(without);
        } else {
            initialize::set_orvacloud_config(config);
            initialize::version_details().erase("app_version");
        }
        EXPECT_TRUE(login::send_otp_for_login("asha@example.com").is_failure());
        EXPECT_TRUE(login::orvacloud_idamtoken_refresh(user_, "rt").is_failure());
        EXPECT_FALSE(login::orvacloud_nonce(user_, "trash"));
        auto users = login::orvacloud_users(user_);
        EXPECT_EQ(users.first, ReturnCode::failure);
        EXPECT_FALSE(users.second);
        EXPECT_EQ(login::orvacloud_logout(user_).first, ReturnCode::failure);
        EXPECT_EQ(login::orvacloud_app_version().first, ReturnCode::failure);
        EXPECT_TRUE(double_->requests().empty());
    }
}

TEST_F(LoginHeaders, WithoutAnAccessTokenOnlyUnsignedCallsGoOut) {
    // Variant 0 stops the app without clearing its tokens, variant 1 runs it without tokens, and
    // variant 2 gives it a token with a non-ASCII character. In each, a signed call must leave no
    // request on its route and an unsigned one must.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        double_->clear_requests();
        initialize::app().set_running(variant != 0);
        if (variant == 1) initialize::app().clear_tokens();
        if (variant == 2) initialize::app().set_tokens("t\xc3\xa9", "r");  // not ASCII
        for (const auto& call : every_call()) {
            call.run();
            EXPECT_EQ(double_->requests(call.route).empty(), call.is_signed) << call.route;
        }
    }
}

TEST_F(LoginHeaders, BodyTextIsAsciiWithLowerCaseEscapes) {
    initialize::device_details().set("deviceName", "Büro-PC");
    login::create_qr_mark();
    login::orvacloud_idamtoken_refresh(user_, "rt");
    std::string body = double_->requests("tokenRefreshAPI").at(0)["body"];
    EXPECT_NE(body.find(R"("deviceName": "B\u00fcro-PC")"), std::string::npos) << body;
    // rfind with position 0 tests for a prefix. It pins the order of the members and the space
    // after each comma and colon.
    EXPECT_EQ(body.rfind(R"({"refreshToken": "rt", "deviceType": "D", "deviceInfo": {"model")", 0),
              0u);
    // unsigned char is needed: where char is signed, bytes from 0x80 up would be negative and
    // would pass the check.
    for (unsigned char c : body) EXPECT_LT(c, 0x80);
}

}  // namespace
}  // namespace orvacloud
