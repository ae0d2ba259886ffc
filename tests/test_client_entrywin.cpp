// What the sign-in screen asks of the service (client/entrywin.h), against
// the service double: the service's own status and code come back.
#include <gtest/gtest.h>

#include "client/entrywin.h"
#include "shared_state/config.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

// The tests call the sign-in functions of the client and compare what they return with what the
// service double was told to answer. Scripted answers are used up one per call, in the order
// given, so the order of the calls in a test matters. The double also keeps the requests it
// received, which lets a test look at the body that was sent. The masking tests at the end are
// plain function calls and need no fixture.
class EntrywinFacade : public testing::AccountClientTest {};

TEST_F(EntrywinFacade, OtpRequestsGiveTheStatusAndTheCode) {
    auto sent = client::send_login_otp("", "9876543210", false);
    EXPECT_TRUE(sent.answered);
    EXPECT_EQ(sent.status, 204);
    auto unknown = client::send_login_otp("", "9000000000", false);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.code(), "SCLN0032");
    const auto requests = double_->requests("otpSendAPI");
    ASSERT_EQ(requests.size(), 2u);
    // Both calls were recorded, the refused one too, so index 0 is the request for 9876543210. The
    // ten digits go out with +91 in front, and the empty e-mail goes out as null, not as "".
    const Json body = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["mobileNumber"], "+919876543210");
    EXPECT_TRUE(body["emailId"].is_null());

    // Passing true as the last argument sends the request to this second endpoint.
    double_->script("entOTPSendAPI",
                    Json::array({{{"status", 412}, {"code", "SCLN0999"}, {"error", "No <b>"}},
                                 {{"status", 412}, {"non_json", true}},
                                 {{"drop", true}}}));
    auto refused = client::send_login_otp("a@corp.example.com", "", true);
    EXPECT_EQ(refused.status, 412);
    EXPECT_EQ(refused.code(), "SCLN0999");
    EXPECT_EQ(refused.error(), "No <b>");
    auto not_json = client::send_login_otp("a@corp.example.com", "", true);
    // An answer that is not JSON still counts as answered, with a null body and an empty code.
    // Only the dropped connection below makes answered false.
    EXPECT_TRUE(not_json.answered);
    EXPECT_TRUE(not_json.body.is_null());
    EXPECT_EQ(not_json.code(), "");
    EXPECT_FALSE(client::send_login_otp("a@corp.example.com", "", true).answered);
}

TEST_F(EntrywinFacade, QrIdAndBrowserPollAnswer) {
    auto qr = client::request_qr_id();
    EXPECT_EQ(qr.status, 200);
    EXPECT_TRUE(qr.body.value("qrUnique", Json()).is_string());
    auto pending = client::poll_browser_sign_in("google", "id-1");
    EXPECT_EQ(pending.status, 202);
    // The poll is matched by its id: id-1 gives 202 until this call completes it with a user, then
    // 200.
    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", "id-1"}, {"userId", "u1001"}}.dump());
    auto done = client::poll_browser_sign_in("google", "id-1");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body.value("userId", ""), "u1001");
}

TEST_F(EntrywinFacade, SignInAddressesCarryTheAttemptAndNoDeviceKey) {
    initialize::set_config_key("googleClientId", "gid");
    const auto url = client::browser_sign_in_url(client::Provider::google, "abc-123");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("https://", 0), 0u);
    EXPECT_NE(url->find("client_id=gid"), std::string::npos);
    EXPECT_NE(url->find("abc-123"), std::string::npos);
    EXPECT_EQ(url->find("dev-1"), std::string::npos);
    // With a null client id no address can be built, so the result is empty.
    initialize::set_config_key("fbClientId", Json());
    EXPECT_FALSE(client::browser_sign_in_url(client::Provider::facebook, "abc-123"));
}

TEST(MaskedLoginId, HidesMostOfTheId) {
    // A number keeps its last two digits: ten characters give eight stars and "10". An e-mail
    // keeps its first letter and its domain, so a one-letter name has nothing left to hide, while
    // "12" is masked whole.
    EXPECT_EQ(client::masked_login_id("9876543210"), "********10");
    EXPECT_EQ(client::masked_login_id("asha@example.com"), "a***@example.com");
    EXPECT_EQ(client::masked_login_id("a@x.in"), "a@x.in");
    EXPECT_EQ(client::masked_login_id("12"), "**");
}

}  // namespace
}  // namespace orvacloud
