// The sign-in step screens' calls against the service double: the one-time
// password by the form of the id, the service's refusals as the screens'
// messages, the brand id, the QR poll and what stays out of the log.
#include <gtest/gtest.h>

#include "base/common.h"
#include "client/sign_in_steps.h"
#include "shared_state/config.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

// Runs the sign-in calls against the service double and compares their results with the message
// constants the screens use. The fixture points the network check at the double itself, because
// the calls look for a connection before they send anything; moving that port away is how a test
// goes offline. A one-time password has to be requested first and is then read from the double
// under the full number or address. Other tests script single answers to reach refusals the double
// would not give by itself, or look through the log for what must not be there.
class SignInSteps : public testing::AccountClientTest {
protected:
    // The base set-up must run first, since the probe port is taken from the running double. Host
    // and port together make the connectivity check succeed without any outside network.
    void SetUp() override {
        AccountClientTest::SetUp();
        initialize::set_config_key("testNetworkHost3", "127.0.0.1");
        initialize::set_config_key("testNetworkHost4", "127.0.0.1");
        initialize::set_config_key("testNetworkPort", double_->port());
        initialize::set_config_key("testNetworkTimeout", 2);
    }
    // A missing loginMode gives an empty string, so the comparison fails plainly; details must be
    // a JSON object, otherwise value() throws.
    std::string mode(const Json& details) const { return details.value("loginMode", ""); }
};

TEST(SignInIdForm, PhoneFormIsTenDecimalDigitsOfAnyScript) {
    // Digits are counted as characters, not bytes: the Devanagari number takes 30 bytes and the
    // Arabic-Indic one 20, yet both are ten digits. "+919876543" has ten characters but only nine
    // digits. The literal with the invalid byte is split because the 4 after \xFF would otherwise
    // be read as part of the escape.
    struct Case {
        const char* id;
        bool phone;
    } cases[] = {
        {"9876543210", true},
        // Devanagari and Arabic-Indic digits count as digits.
        {"\xE0\xA5\xAF\xE0\xA5\xAE\xE0\xA5\xAD\xE0\xA5\xAC\xE0\xA5\xAB\xE0\xA5\xAA\xE0\xA5\xA9"
         "\xE0\xA5\xA8\xE0\xA5\xA7\xE0\xA5\xA6",
         true},
        {"\xD9\xA9\xD9\xA8\xD9\xA7\xD9\xA6\xD9\xA5\xD9\xA4\xD9\xA3\xD9\xA2\xD9\xA1\xD9\xA0", true},
        {"987654321", false},
        {"98765432101", false},
        {"9876543210 ", false},
        {"+919876543", false},
        {"asha@example.com", false},
        {"", false},
        {"98765\xFF"
         "4321",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(client::is_phone_form(c.id), c.phone) << c.id;
}

TEST(SignInIdForm, LoggedIdsAreMasked) {
    // A number keeps its last two digits, here 8 stars and "10". The single "7" is hidden
    // entirely, since keeping two characters would show all of it.
    EXPECT_EQ(client::masked_id("9876543210"), "********10");
    EXPECT_EQ(client::masked_id("asha@example.com"), "a***@example.com");
    EXPECT_EQ(client::masked_id("7"), "*");
}

TEST_F(SignInSteps, OneTimePasswordSignsInByTheFormOfTheId) {
    // A number typed on the sign-in screen: the personal call, mode OTP.
    ASSERT_TRUE(client::request_otp("", "9876543210"));
    // The client is given the bare ten digits, while the double files the code under the number
    // with +91 in front. The third argument says whether the id came from the brand-id screen.
    auto phone = client::otp_sign_in(double_->otp("+919876543210"), "9876543210", false, false);
    ASSERT_TRUE(phone) << phone.error();
    EXPECT_EQ(phone->value("userId", ""), "u1001");
    EXPECT_EQ(mode(*phone), "OTP");
    EXPECT_TRUE(phone->contains("authToken"));

    // The same form sent from the brand-id screen: the brand-id call.
    ASSERT_TRUE(client::send_brand_id_otp("9000000001"));
    auto brand = client::otp_sign_in(double_->otp("+919000000001"), "9000000001", true, false);
    ASSERT_TRUE(brand) << brand.error();
    EXPECT_EQ(mode(*brand), "VIRDESK");
    // Exactly one request means that the plain number above, with the flag off, did not go to the
    // brand-id call.
    EXPECT_EQ(double_->requests("orvaIdOTPLoginAPI").size(), 1u);

    // An address, from either screen: the e-mail call.
    ASSERT_TRUE(client::request_otp("asha@example.com", ""));
    // The brand-id flag is on here as well, but an address still takes the e-mail call: the form
    // of the id is decided before the screen counts.
    auto email =
        client::otp_sign_in(double_->otp("asha@example.com"), "asha@example.com", true, false);
    ASSERT_TRUE(email) << email.error();
    EXPECT_EQ(mode(*email), "EMAIL");
}

TEST_F(SignInSteps, RefusalsAndBrokenAnswersBecomeTheScreensMessages) {
    // Only two codes under status 412 have messages of their own; an unknown code falls back to
    // kOtpInvalid. A 201 with a user id is refused too, so success depends on the exact status.
    // Only the dropped connection is reported as lost connectivity.
    struct Case {
        Json answer;
        const char* message;
    } cases[] = {
        {{{"status", 412}, {"code", "SCLN0010"}}, client::kAccountMissing},
        {{{"status", 412}, {"code", "SCLN0183"}}, client::kAccountNotRegistered},
        {{{"status", 412}, {"code", "SCLN0999"}}, client::kOtpInvalid},
        {{{"status", 400}, {"code", "SCLN0004"}}, client::kOtpInvalid},
        {{{"status", 201}, {"body", {{"userId", "u1001"}}}}, client::kOtpInvalid},
        {{{"status", 200}, {"raw", "not json"}}, client::kOtpInvalid},
        {{{"drop", true}}, client::kConnectivityLost},
    };
    for (const auto& c : cases) {
        double_->script("otpLoginAPI", Json::array({c.answer}));
        auto r = client::otp_sign_in("123456", "asha@example.com", false, false);
        EXPECT_FALSE(r) << c.answer.dump();
        EXPECT_EQ(r.error(), c.message) << c.answer.dump();
    }
}

TEST_F(SignInSteps, WithoutNetworkNothingIsSent) {
    // Moves the connectivity probe off the double's port. The double itself keeps running and can
    // prove that no request arrived.
    initialize::set_config_key("testNetworkPort", 1);
    EXPECT_EQ(client::otp_sign_in("123456", "9876543210", false, false).error(),
              client::kConnectivityLost);
    EXPECT_EQ(client::resend_otp("9876543210", false, false).error(), client::kConnectivityLost);
    // "abc" would be refused as a number, yet the answer is the lost connection: the network is
    // checked before the input.
    EXPECT_EQ(client::send_brand_id_otp("abc").error(), client::kConnectivityLost);
    EXPECT_TRUE(double_->requests().empty());
}

TEST_F(SignInSteps, ResendAndBrandIdRequestsAcceptOnlyNoContent) {
    EXPECT_TRUE(client::resend_otp("9876543210", false, false));
    EXPECT_TRUE(client::resend_otp("9000000001", true, false));
    EXPECT_EQ(double_->requests("orvaIdOTPSendAPI").size(), 1u);
    // A 200 with a body counts as a failed resend, although the status itself reports success.
    double_->script("otpSendAPI", Json::array({{{"status", 200}, {"body", Json::object()}}}));
    EXPECT_EQ(client::resend_otp("asha@example.com", false, false).error(), client::kResendFailed);

    // Characters are judged before length: "90000 0001" and "+900000001" both have ten characters
    // but not ten digits. Pure digits of length 9 or 11 get the mobile-number message. The last
    // number is well formed, so its refusal comes from the service.
    struct Case {
        const char* number;
        const char* message;
    } cases[] = {
        {"", client::kInvalidOrvaNumber},
        {"90000 0001", client::kInvalidOrvaNumber},
        {"+900000001", client::kInvalidOrvaNumber},
        {"900000000", client::kInvalidMobileNumber},
        {"90000000011", client::kInvalidMobileNumber},
        {"9000000009", client::kAccountNotRegistered},
    };
    // The resend with the brand-id flag has already used orvaIdOTPSendAPI once; without clearing,
    // the count after the loop would be 2.
    double_->clear_requests();
    for (const auto& c : cases) {
        EXPECT_EQ(client::send_brand_id_otp(c.number).error(), c.message) << c.number;
    }
    // Only the well-formed number reached the service.
    EXPECT_EQ(double_->requests("orvaIdOTPSendAPI").size(), 1u);
    double_->script("orvaIdOTPSendAPI", Json::array({{{"status", 500}}}));
    EXPECT_EQ(client::send_brand_id_otp("9000000001").error(), client::kSendFailed);
}

TEST_F(SignInSteps, QrSignInWaitsForTheScanThenHandsOverTheAnswer) {
    auto code = client::new_qr_code();
    ASSERT_TRUE(code) << code.error();
    // Nobody has approved the code yet, so a single poll fails. The same code stays usable and
    // succeeds after the approval below.
    EXPECT_FALSE(client::qr_sign_in_once(*code));
    double_->control("POST", "/__control/qr/approve",
                     Json{{"qrUnique", *code}, {"userId", "u1001"}}.dump());
    auto details = client::qr_sign_in_once(*code);
    ASSERT_TRUE(details) << details.error();
    EXPECT_EQ(mode(*details), "QR_SCAN");
    // The social fields carry the four-letter text "NULL", not a JSON null or an empty string.
    EXPECT_EQ(details->value("socialAccessToken", ""), "NULL");
    EXPECT_EQ(details->value("socialUserId", ""), "NULL");
    EXPECT_EQ(details->value("userId", ""), "u1001");

    // An empty or broken 200 is a failed poll, not a sign-in.
    double_->script("qrLoginAPI", Json::array({{{"status", 200}, {"body", Json::object()}},
                                               {{"status", 200}, {"raw", "<html>"}}}));
    EXPECT_FALSE(client::qr_sign_in_once(*code));
    EXPECT_FALSE(client::qr_sign_in_once(*code));
    double_->script("qrGenerateAPI", Json::array({{{"status", 200}, {"body", Json::object()}}}));
    EXPECT_EQ(client::new_qr_code().error(), client::kQrFailed);
}

TEST_F(SignInSteps, AnswersTokensAndIdsStayOutOfTheLog) {
    ASSERT_TRUE(client::request_otp("asha@example.com", ""));
    auto r =
        client::otp_sign_in(double_->otp("asha@example.com"), "asha@example.com", false, false);
    ASSERT_TRUE(r);
    const std::string token = (*r)["authToken"].value("accessToken", "");
    // An empty token would be found at position 0 of every line, and the loop would report leaks
    // that are not there.
    ASSERT_FALSE(token.empty());
    for (const auto& line : log_lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("asha@example.com"), std::string::npos) << line;
    }
    // The masked address must appear, which proves that the sign-in was logged and the loop above
    // did not pass on an empty log.
    EXPECT_TRUE(logged("a***@example.com"));
}

TEST_F(SignInSteps, QrPollSettingsHaveADefaultAndAFloor) {
    // A missing or non-numeric interval takes the default, while 0 and -4 are raised to the
    // minimum and 2 is kept. For the failure limit, null means that no limit is set, whereas 0 is
    // a limit and must stay 0.
    struct Case {
        Json interval;
        Json max;
        double seconds;
        std::optional<int> failures;
    } cases[] = {
        {nullptr, nullptr, client::kDefaultQrInterval, std::nullopt},
        {"soon", 3, client::kDefaultQrInterval, 3},
        {0, 0, client::kMinQrInterval, 0},
        {-4, nullptr, client::kMinQrInterval, std::nullopt},
        {2, 60, 2.0, 60},
    };
    for (const auto& c : cases) {
        initialize::set_config_key("qrPollingInterval", c.interval);
        initialize::set_config_key("maxQRPollingCount", c.max);
        const auto s = client::qr_poll_settings();
        EXPECT_EQ(s.interval_seconds, c.seconds) << c.interval.dump();
        EXPECT_EQ(s.max_failures, c.failures) << c.max.dump();
    }
}

}  // namespace
}  // namespace orvacloud
