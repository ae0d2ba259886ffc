/*
 * Exercises the ways to sign in: one-time passwords for ordinary, enterprise and brand ID
 * accounts, QR codes and social providers. Each call goes to a service double, and the tests
 * compare the body it received, the answer handed back and the log. Password sign-ins first
 * request a password and then read it from the double, while QR and social sign-ins poll with an
 * identifier until a control request completes them. A result holds a response, a failure or none,
 * and refusals from the service arrive as responses.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "orvacloud_services/login.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

class LoginSignIn : public testing::AccountClientTest {
protected:
    // The last body the double received on `route`.
    std::string last_body(const std::string& route) {
        auto sent = double_->requests(route);
        // An empty list must not reach back(), which needs at least one element. A route that was
        // never called gives an empty text instead, and the comparison with the expected body then
        // fails plainly.
        return sent.empty() ? "" : sent.back()["body"].get<std::string>();
    }
    static std::string code_of(const login::RawResult& r) {
        return r.response().json().value("code", "");
    }
    // Takes the body of a successful sign-in, which must carry both tokens under "authToken". It
    // searches everything logged so far, so it belongs after the last call of interest.
    void expect_no_token_logged(const Json& record) {
        for (const auto& line : log_lines()) {
            for (const char* key : {"accessToken", "refreshToken"}) {
                EXPECT_EQ(line.find(record["authToken"][key].get<std::string>()), std::string::npos)
                    << line;
            }
        }
    }
};

// The number is given without a country code and goes out with "+91" in front: "9876543210"
// becomes "+919876543210". Bodies are compared as text, so key order, the spaces after colons and
// commas, and an explicit null for the unused address all count.
TEST_F(LoginSignIn, PhoneNumberSignInWithThePrintedPassword) {
    auto sent = login::send_otp_for_login(std::nullopt, "9876543210", false);
    ASSERT_TRUE(sent.has_response());
    EXPECT_EQ(sent.response().status_code, 204);
    EXPECT_TRUE(logged("OTP res-204"));
    EXPECT_EQ(last_body("otpSendAPI"), R"({"mobileNumber": "+919876543210", "emailId": null})");

    // The double files the password under the number it received, prefix included.
    std::string otp = double_->otp("+919876543210");
    ASSERT_EQ(otp.size(), 6u);
    auto signed_in = login::orvacloud_otp_login(false, otp, std::nullopt, "9876543210");
    ASSERT_TRUE(signed_in.has_response());
    EXPECT_EQ(signed_in.response().status_code, 200);
    Json record = signed_in.response().json();
    EXPECT_EQ(record["userId"], "u1001");
    EXPECT_EQ(record["deviceKey"], "dev-1");
    // The log shows the answer by its status only; printing the body would put the tokens in the
    // log.
    EXPECT_TRUE(logged("otp login response: <Response [200]>"));
    expect_no_token_logged(record);
    EXPECT_EQ(
        last_body("otpLoginAPI"),
        R"({"mobileNumber": "+919876543210", "emailId": null, "otp": ")" + otp +
            R"(", "deviceType": "D", "deviceInfo": {"model": "XPS 13", "deviceName": "Desk", )"
            R"("deviceKey": "dev-1", "platformType": "windows", "platformVersion": )"
            R"("10.0.19045", "type": "desktop", "hardwareUUID": "HW-0001"}})");
}

// The flag is the last argument when requesting a password and the first when signing in. It
// changes the route, not the shape of the body.
TEST_F(LoginSignIn, EnterpriseModeUsesTheEnterprisePathsWithTheSameBodies) {
    auto sent = login::send_otp_for_login("ravi@corp.example.com", std::nullopt, true);
    ASSERT_TRUE(sent.has_response());
    EXPECT_EQ(sent.response().status_code, 204);
    EXPECT_EQ(double_->requests("otpSendAPI").size(), 0u);
    EXPECT_EQ(last_body("entOTPSendAPI"),
              R"({"mobileNumber": null, "emailId": "ravi@corp.example.com"})");
    auto signed_in = login::orvacloud_otp_login(true, double_->otp("ravi@corp.example.com"),
                                                "ravi@corp.example.com");
    ASSERT_TRUE(signed_in.has_response());
    EXPECT_EQ(signed_in.response().status_code, 200);
    EXPECT_EQ(signed_in.response().json()["userId"], "u2002");
    // The ordinary route stayed unused, so the successful answer above came by the enterprise one.
    EXPECT_EQ(double_->requests("otpLoginAPI").size(), 0u);
}

// This body differs from the ordinary one in three ways: the provider comes first, there is no
// "emailId" key, and "type" stands fourth in the device details, ahead of the platform fields.
TEST_F(LoginSignIn, BrandIdSignInPutsTheProviderFirstAndTypeFourth) {
    auto sent = login::orvaid_send_otp_for_login("9000000001");
    ASSERT_TRUE(sent.has_response());
    EXPECT_EQ(sent.response().status_code, 204);
    EXPECT_TRUE(logged("OrvaId OTP send res"));
    std::string otp = double_->otp("+919000000001");
    auto signed_in = login::orvaid_otp_login(otp, "9000000001");
    ASSERT_TRUE(signed_in.has_response());
    EXPECT_EQ(signed_in.response().status_code, 200);
    EXPECT_TRUE(logged("OrvaID OTP login response: <Response [200]>"));
    EXPECT_EQ(
        last_body("orvaIdOTPLoginAPI"),
        R"({"authProviderId": "orvaid", "mobileNumber": "+919000000001", "otp": ")" + otp +
            R"(", "deviceType": "D", "deviceInfo": {"model": "XPS 13", "deviceName": "Desk", )"
            R"("deviceKey": "dev-1", "type": "desktop", "platformType": "windows", )"
            R"("platformVersion": "10.0.19045", "hardwareUUID": "HW-0001"}})");
}

// The status is not enough to tell refusals apart: four of these cases answer 412, with three
// different codes between them. Both the status and the body must therefore reach the caller
// untouched.
TEST_F(LoginSignIn, RefusalsComeBackUnchangedForTheScreenToRead) {
    struct Case {
        const char* name;
        // Wrapped because the cases call different functions with different arguments. Nothing is
        // sent until the loop invokes it.
        std::function<login::RawResult()> call;
        long status;
        const char* code;
    };
    // The double issues a password even for an address without an account. The "no account" case
    // needs that valid password, or it would be refused for a wrong one and never reach the
    // account check.
    login::send_otp_for_login("nobody@example.com");  // a password for an unknown address
    std::string unknown_otp = double_->otp("nobody@example.com");
    const Case cases[] = {
        {"unregistered phone", [] { return login::send_otp_for_login(std::nullopt, "9111111111"); },
         400, "SCLN0032"},
        {"address used by a social sign-in",
         [] { return login::send_otp_for_login("gita@example.com"); }, 412, "SCLN0192"},
        {"not an enterprise account",
         [] { return login::send_otp_for_login("asha@example.com", std::nullopt, true); }, 412,
         "SCLN0183"},
        {"wrong password",
         [] { return login::orvacloud_otp_login(false, "000000", std::nullopt, "9876543210"); },
         400, "SCLN0004"},
        {"no account",
         [&] { return login::orvacloud_otp_login(false, unknown_otp, "nobody@example.com"); }, 412,
         "SCLN0010"},
        {"unregistered brand ID", [] { return login::orvaid_send_otp_for_login("9222222222"); },
         412, "SCLN0183"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.call();
        ASSERT_TRUE(r.has_response());
        EXPECT_EQ(r.response().status_code, c.status);
        EXPECT_EQ(code_of(r), c.code);
    }
}

// The same status and code make a signed account call refresh its token. During a sign-in the
// answer has to pass straight through, and the refresh route must stay untouched.
TEST_F(LoginSignIn, ExpiredTokenCodeOnASignInIsNotRefreshed) {
    double_->script("otpLoginAPI", Json::array({{{"status", 401}, {"code", "VEKGA0401"}}}));
    auto r = login::orvacloud_otp_login(false, "123456", std::nullopt, "9876543210");
    ASSERT_TRUE(r.has_response());
    EXPECT_EQ(r.response().status_code, 401);
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());
}

TEST_F(LoginSignIn, NumberRuleAndDefaults) {
    login::send_otp_for_login();
    EXPECT_EQ(last_body("otpSendAPI"), R"({"mobileNumber": null, "emailId": ""})");
    // The prefix is added without looking for one already there, so a number that starts with
    // "+91" goes out with it twice. Callers pass the bare number.
    login::send_otp_for_login(std::nullopt, "+919876543210");
    EXPECT_EQ(last_body("otpSendAPI"), R"({"mobileNumber": "+91+919876543210", "emailId": null})");
    login::orvaid_send_otp_for_login("");
    EXPECT_EQ(last_body("orvaIdOTPSendAPI"), R"({"mobileNumber": null})");
}

// A dropped connection is reported in two ways. The ordinary password request turns it into a
// failure, while both sign-in polls and the brand ID request give none, so callers must test for
// the right one.
TEST_F(LoginSignIn, NoAnswerGivesFailureForThePasswordRequestAndNoneForTheOthers) {
    double_->script("otpSendAPI", Json::array({{{"drop", true}}}));
    EXPECT_TRUE(login::send_otp_for_login("asha@example.com").is_failure());
    EXPECT_TRUE(logged("Exception occurred while sending otp with error: "));

    double_->script("otpLoginAPI", Json::array({{{"drop", true}}}));
    auto login_result = login::orvacloud_otp_login(false, "1", "asha@example.com");
    EXPECT_TRUE(login_result.is_none());
    // A missing answer is logged as "None" in the place where a response would show its status.
    EXPECT_TRUE(logged("otp login response: None"));

    double_->script("orvaIdOTPSendAPI", Json::array({{{"drop", true}}}));
    EXPECT_TRUE(login::orvaid_send_otp_for_login("9000000001").is_none());
    double_->script("qrLoginAPI", Json::array({{{"drop", true}}}));
    EXPECT_TRUE(login::orvacloud_qr_login("x").is_none());
    // Each of the four dropped requests leads to one network check, the failure as well as the
    // three that gave none.
    EXPECT_EQ(network_checks_, 4);
}

// The code is created first, then polled. Until it is approved the poll still returns a response,
// only not a 200, so waiting looks different from a lost connection.
TEST_F(LoginSignIn, QrSignInFromCodeToApproval) {
    auto code = login::create_qr_mark();
    ASSERT_TRUE(code.has_response());
    EXPECT_EQ(code.response().status_code, 200);
    std::string qr = code.response().json()["qrUnique"];
    EXPECT_TRUE(logged("QR generate res"));
    // Creating a code sends a shorter device description than a password sign-in: the key and the
    // platform fields, without model, name or hardware identifier.
    EXPECT_EQ(last_body("qrGenerateAPI"),
              R"({"deviceType": "D", "deviceInfo": {"deviceKey": "dev-1", "platformType": )"
              R"("windows", "platformVersion": "10.0.19045"}})");

    auto pending = login::orvacloud_qr_login(qr);
    ASSERT_TRUE(pending.has_response());
    EXPECT_NE(pending.response().status_code, 200);

    // Plays the part of the phone that approves the code, and decides which user the next poll
    // signs in.
    double_->control("POST", "/__control/qr/approve",
                     Json{{"qrUnique", qr}, {"userId", "u1001"}}.dump());
    auto done = login::orvacloud_qr_login(qr);
    ASSERT_TRUE(done.has_response());
    EXPECT_EQ(done.response().status_code, 200);
    EXPECT_EQ(done.response().json()["userId"], "u1001");
    EXPECT_EQ(Json::parse(last_body("qrLoginAPI"))["qrUnique"], qr);
    // The code itself must stay out of the log too, along with the tokens checked next.
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(qr), std::string::npos) << line;
    expect_no_token_logged(done.response().json());
}

// The caller makes the identifier and sends it with every poll; the double uses it to match the
// browser sign-in to this device. Ending it with a code gives a refusal, ending it with a user
// gives a sign-in.
TEST_F(LoginSignIn, SocialSignInPollsUntilTheBrowserSignInEnds) {
    std::string id = login::new_sign_in_id();
    Json provider = "google";
    auto pending = login::orvacloud_social_login(provider, id);
    ASSERT_TRUE(pending.has_response());
    EXPECT_NE(pending.response().status_code, 200);
    Json body = Json::parse(last_body("thirdPartyLogin"));
    EXPECT_EQ(body["uniqueId"], id);
    // The device key is sent twice, at the top level and inside the device details.
    EXPECT_EQ(body["deviceKey"], "dev-1");
    EXPECT_EQ(body["deviceInfo"]["deviceKey"], "dev-1");
    EXPECT_EQ(body.begin().key(), "authProviderId");

    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", id}, {"code", "SCLN0193"}}.dump());
    auto refused = login::orvacloud_social_login(provider, id);
    EXPECT_EQ(refused.response().status_code, 412);
    EXPECT_EQ(code_of(refused), "SCLN0193");

    // The first identifier has already ended in a refusal, so the successful run starts with a new
    // one.
    std::string other = login::new_sign_in_id();
    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", other}, {"userId", "u3003"}}.dump());
    auto done = login::orvacloud_social_login(provider, other);
    EXPECT_EQ(done.response().status_code, 200);
    EXPECT_EQ(done.response().json()["userId"], "u3003");
    EXPECT_TRUE(logged("thirdparty/social login resp: <Response [200]>"));
    expect_no_token_logged(done.response().json());
}

TEST_F(LoginSignIn, SignInIdsAreRandomVersionFourUuids) {
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Capital letters do not match.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = login::new_sign_in_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated identifier would leave 99.
    EXPECT_EQ(seen.size(), 100u);
}

// With the base ending in "/security", joining "/social/login" as text keeps that segment, where
// resolving it would drop it. Resolving "security/qr/generate" replaces the last segment and gives
// "/security/qr/generate", where plain joining would give "/securitysecurity/qr/generate".
TEST_F(LoginSignIn, SocialAddressIsJoinedAsTextAndQrAddressesAreResolved) {
    Json config = double_->service_config();
    std::string base = config["securityURL"];  // ".../security/"
    std::string no_slash = base.substr(0, base.size() - 1);
    double_->apply_config({{"appFilesPath", app_files().string()},
                           {"securityURL", no_slash},
                           {"thirdPartyLogin", "/social/login"},
                           {"qrGenerateAPI", "security/qr/generate"}});
    auto social = login::orvacloud_social_login("google", login::new_sign_in_id());
    ASSERT_TRUE(social.has_response());
    EXPECT_EQ(double_->requests("thirdPartyLogin").back()["path"], "/security/social/login");
    auto qr = login::create_qr_mark();
    ASSERT_TRUE(qr.has_response());
    EXPECT_EQ(qr.response().status_code, 200);

    // A null address must end in a failure before anything is sent, so the recorded requests are
    // cleared here and checked across all routes at the end.
    double_->apply_config({{"appFilesPath", app_files().string()}, {"thirdPartyLogin", nullptr}});
    double_->clear_requests();
    EXPECT_TRUE(login::orvacloud_social_login("google", "id").is_failure());
    EXPECT_TRUE(logged("Exception occurred in thirdparty/social login "));
    EXPECT_TRUE(double_->requests().empty());
}

}  // namespace
}  // namespace orvacloud
