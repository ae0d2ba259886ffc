// The facade the screens call (client/), against the service double: each
// call gives the value or a text to show, never an exception.
#include <gtest/gtest.h>

#include "app_phase/app_phase.h"
#include "client/client.h"
#include "shared_state/state.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

// Each test starts with the base fixture's user entered in the app phase as signed in, so the
// account calls run against the double without going through the sign-in calls first.
class ClientFacade : public testing::AccountClientTest {
protected:
    void SetUp() override {
        // The base set-up goes first, as the login state below is built from the inherited user_
        // and tokens_.
        AccountClientTest::SetUp();
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens_["accessToken"], tokens_["refreshToken"]);
    }
    void TearDown() override {
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
};

TEST_F(ClientFacade, SignsInWithTheOneTimePasswordTheDoublePrinted) {
    auto sent = client::request_otp("", "9876543210");
    ASSERT_TRUE(sent) << sent.error();
    // The wrong password is tried between the request and the right one, so a failed attempt must
    // not use up the password that is waiting.
    auto wrong = client::verify_otp("000000", "", "9876543210");
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().empty());
    // The double files the password under +919876543210 while the caller gave ten digits, so this
    // lookup also holds the facade to adding the +91.
    auto signed_in = client::verify_otp(double_->otp("+919876543210"), "", "9876543210");
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->value("userId", ""), "u1001");

    auto qr = client::create_qr();
    ASSERT_TRUE(qr) << qr.error();
    EXPECT_TRUE(qr->contains("qrUnique"));
}

TEST_F(ClientFacade, AccountQueriesGiveTheirValues) {
    EXPECT_EQ(client::user_id(), user_);
    auto profile = client::profile();
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_TRUE(profile->is_object());
    ASSERT_TRUE(client::quota());

    auto family = client::family_members();
    ASSERT_TRUE(family) << family.error();
    ASSERT_EQ(family->size(), 2u);
    EXPECT_EQ((*family)[0]["member_name"], "Meera Rao");
    EXPECT_EQ((*family)[0]["data_used"], "2 GB");

    auto promotions = client::promotions();
    ASSERT_TRUE(promotions);
    EXPECT_EQ((*promotions)["activePromotions"].size(), 1u);

    auto page = client::self_care_page();
    ASSERT_TRUE(page) << page.error();
    // The page arrives encoded in the answer, so finding plain text in it shows that the facade
    // has decoded it.
    EXPECT_NE(page->find("Manage storage"), std::string::npos);
    // Leaving the plan comes last, so nothing it changes in the double can reach the member checks
    // above.
    EXPECT_TRUE(client::leave_family_plan());
}

TEST_F(ClientFacade, RefusedOrBrokenAnswersGiveTheTextToShow) {
    // The lambdas reduce calls with different result types to their error text, so that one loop
    // can compare them all.
    struct Case {
        const char* route;
        Json answer;
        std::function<std::string()> call;
    };
    // Two kinds of failure must end in the same text: a status of 500 with a code, and a status of
    // 200 whose content cannot be used, such as "not json" or the undecodable page "@@".
    const std::vector<Case> cases = {
        {"leaveFamily", Json{{"status", 500}, {"code", "X"}},
         [] { return client::leave_family_plan().error(); }},
        {"usersPromotionAPI", Json{{"status", 200}, {"raw", "not json"}},
         [] { return client::promotions().error(); }},
        {"selfCareRedirectionAPI", Json{{"status", 200}, {"body", Json{{"scHtmlEncPage", "@@"}}}},
         [] { return client::self_care_page().error(); }},
        {"linkEmailShareAPI", Json{{"status", 500}, {"code", "NMS500"}},
         [] { return client::email_public_link("KEY", {"a@example.com"}).error(); }},
    };
    for (const auto& c : cases) {
        double_->script(c.route, Json::array({c.answer}));
        EXPECT_EQ(c.call(), client::kTryAgain) << c.route;
    }
}

TEST_F(ClientFacade, EmailedLinkGoesToEveryAddress) {
    ASSERT_TRUE(client::email_public_link("KEY1", {"a@example.com", "b@example.com"}));
    auto sent = double_->requests("linkEmailShareAPI");
    // Two addresses must make one request with both in it, not one request each.
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["shareKey"], "KEY1");
    EXPECT_EQ(body["recipients"].size(), 2u);
}

TEST_F(ClientFacade, UpdateCheckNamesOnlyALaterVersion) {
    initialize::version_details().set("app_version", "2.00.21");
    auto current = client::update_check();
    ASSERT_TRUE(current) << current.error();
    // The outer result says that the check worked, the inner optional whether there is something
    // newer: 1.2.0 is behind 2.00.21, so it is empty.
    EXPECT_FALSE(current->has_value());  // the double offers 1.2.0
    double_->control(
        "POST", "/__control/version",
        Json{{"latestAppVersion", "2.1.0"}, {"lowestSupportedVersion", "1.0.0"}}.dump());
    auto later = client::update_check();
    ASSERT_TRUE(later) << later.error();
    // With value_or a missing version fails the comparison instead of reading an empty optional.
    EXPECT_EQ(later->value_or(""), "2.1.0");
}

TEST_F(ClientFacade, PauseAndResumeAreTheUsersPause) {
    client::pause_sync();
    EXPECT_TRUE(client::sync_paused());
    // The facade's pause has to reach the shared thread state, not just its own answer.
    EXPECT_TRUE(initialize::thread_state().manual_pause);
    client::resume_sync();
    EXPECT_FALSE(client::sync_paused());
}

}  // namespace
}  // namespace orvacloud
