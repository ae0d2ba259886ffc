/*
 * Runs the account queries, the one-time link, logout and leaving a family plan against a service
 * double, and compares the returned code and response with the log, the recorded requests and the
 * analytics table. script() sets the next answers for a route; without one the double answers from
 * its own state, so expiring tokens or logging out affects the calls that follow, and the order of
 * steps inside a test matters. A recurring check is whether a failure led to a token refresh.
 */
#include <gtest/gtest.h>

#include "base/database.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "shared_state/state.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

class LoginQueries : public testing::AccountClientTest {
protected:
    // Returns the matching lines, not just whether there is one, so that tests can demand exactly
    // one or look inside it.
    std::vector<std::string> lines_with(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : log_lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
};

TEST_F(LoginQueries, SuccessfulQueriesHandBackTheAnswerAndLogOneLine) {
    struct Case {
        login::PairResult (*call)(const std::string&);
        const char* line;
        const char* member;
    };
    const Case cases[] = {
        {login::orvacloud_user_profile, "User profile response: <Response [200]>", "ocEntInfo"},
        {login::orvacloud_users, "/security/users api response: <Response [200]>", "quota"},
        {login::orvacloud_user_promotions, "Users promotion api response: <Response [200]>",
         "activePromotions"},
        {login::orvacloud_member_details, "Storage members details response: <Response [200]>",
         "familyDetails"},
        {login::orvacloud_self_care_redirection,
         "Users self care redirection api response: ", "scHtmlEncPage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto [code, response] = c.call(user_);
        EXPECT_EQ(code, ReturnCode::success);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->json().contains(c.member));
        EXPECT_EQ(lines_with(c.line).size(), 1u);
    }
    // The self-care page itself never reaches the log.
    std::string page =
        login::orvacloud_self_care_redirection(user_).second->json()["scHtmlEncPage"];
    for (const auto& l : log_lines()) EXPECT_EQ(l.find(page), std::string::npos);
}

TEST_F(LoginQueries, RefusalLinesOfProfileAndUsersNameTheBodyWithoutTheUser) {
    // Each list holds one answer, which is used up by the single call on that route below.
    double_->script("userProfileAPI", Json::array({{{"status", 403}, {"code", "P403"}}}));
    double_->script("usersAPI", Json::array({{{"status", 500}, {"code", "U500"}}}));
    EXPECT_EQ(login::orvacloud_user_profile(user_).first, ReturnCode::failure);
    EXPECT_EQ(login::orvacloud_users(user_).first, ReturnCode::failure);
    auto profile = lines_with(R"(Users api failed with resp-{"code":"P403")");
    ASSERT_EQ(profile.size(), 1u);
    // The user field of a log record stands between level and message. It must be empty here
    // although the call was made for user_.
    EXPECT_NE(profile[0].find("] [] ["), std::string::npos) << "written without the user id";
    std::string url = double_->service_config()["securityURL"].get<std::string>() + "users";
    auto users = lines_with("Users API " + url + R"( failed with resp- {"code":"U500")");
    EXPECT_EQ(users.size(), 1u);
}

TEST_F(LoginQueries, UnreadableAnswersEndThroughTheErrorGuard) {
    struct Case {
        const char* route;
        login::PairResult (*call)(const std::string&);
        Json answer;
        const char* line;  // nullptr: no line at all
    };
    // With drop the caller gets no response, with non_json one whose body cannot be parsed. Both
    // end as failure with an empty response whatever the status: even the 200 in the last case
    // does not count as success.
    const Case cases[] = {
        {"userProfileAPI", login::orvacloud_user_profile, {{"drop", true}}, nullptr},
        {"usersAPI",
         login::orvacloud_users,
         {{"drop", true}},
         "Exception occurred in /security/users api "},
        {"usersPromotionAPI",
         login::orvacloud_user_promotions,
         {{"drop", true}},
         "Exception occurred in users promotion api "},
        {"familyStorageMembers",
         login::orvacloud_member_details,
         {{"status", 401}, {"non_json", true}},
         "Exception occurred in storage members details refresh "},
        {"userProfileAPI",
         login::orvacloud_user_profile,
         {{"status", 500}, {"non_json", true}},
         "Exception occurred in user profile refresh "},
        {"selfCareRedirectionAPI",
         login::orvacloud_self_care_redirection,
         {{"status", 200}, {"non_json", true}},
         "Exception occurred in self care redirection api "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        log_->clear();
        double_->script(c.route, Json::array({c.answer}));
        auto [code, response] = c.call(user_);
        EXPECT_EQ(code, ReturnCode::failure);
        EXPECT_FALSE(response);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        } else {
            EXPECT_TRUE(lines_with("user profile").empty());
        }
    }
    // One of the cases answers 401, yet with an unreadable body this must not start a refresh.
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());
}

TEST_F(LoginQueries, OneTimeLinkFillsTheViewAndIsNeverRefreshed) {
    auto r = login::orvacloud_nonce(user_, "allfiles");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 201);
    EXPECT_NE(r->json()["url"].get<std::string>().find("/allfiles?nonce="), std::string::npos);
    EXPECT_TRUE(logged("Nonce api response: <Response [201]>"));

    login::orvacloud_nonce(user_, "add member/../x");
    // The view name is escaped as one path segment: the space becomes %20 and each slash %2F, so
    // the two dots stay plain text inside it.
    EXPECT_EQ(double_->requests("nonceAPI").back()["path"],
              "/security/nonce/add%20member%2F..%2Fx");

    double_->expire_tokens(user_);
    auto expired = login::orvacloud_nonce(user_, "trash");
    // The caller gets the 401 itself and not an empty result, so it has to look at the status code
    // as well.
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status_code, 401);
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());

    // The configured path is a template. A placeholder that cannot be filled, here {kind}, ends in
    // an empty result and a log line. A path without a placeholder is used as it is, so asking for
    // allfiles reaches nonce/trash; the 401 comes from the tokens expired above.
    double_->apply_config({{"appFilesPath", app_files().string()}, {"nonceAPI", "nonce/{kind}"}});
    EXPECT_FALSE(login::orvacloud_nonce(user_, "trash"));
    EXPECT_TRUE(logged("Exception occurred in nonce api "));
    double_->apply_config({{"appFilesPath", app_files().string()}, {"nonceAPI", "nonce/trash"}});
    EXPECT_EQ(login::orvacloud_nonce(user_, "allfiles")->status_code, 401);
    EXPECT_EQ(double_->requests("nonceAPI").back()["path"], "/security/nonce/trash");
}

TEST_F(LoginQueries, AppVersionIsUnsignedAndOnlyA200Counts) {
    auto [code, response] = login::orvacloud_app_version();
    EXPECT_EQ(code, ReturnCode::success);
    EXPECT_EQ(response->json()["latestAppVersion"], "1.2.0");
    auto sent = double_->requests("appVersionAPI").back();
    EXPECT_FALSE(testing::header_of(sent, "Authorization"));
    EXPECT_FALSE(testing::header_of(sent, "X-User-Id"));
    EXPECT_EQ(testing::header_of(sent, "Accept-Language"), "en");
    // Neither status is an error in HTTP, but neither brings a version to read, so both count as
    // failure and the response is withheld.
    for (int status : {204, 304}) {
        double_->script("appVersionAPI", Json::array({{{"status", status}}}));
        auto r = login::orvacloud_app_version();
        EXPECT_EQ(r.first, ReturnCode::failure);
        EXPECT_FALSE(r.second);
    }
}

// ---- logout and leaving a family plan ----

class LoginLogout : public LoginQueries {
protected:
    // Rows come back in the order of event_id. Column 0 is the event name and column 1 its data as
    // JSON text.
    database::Rows events() {
        return database::DesktopDB::get_instance()->select_query(
            "SELECT event_name, event_data FROM analytics ORDER BY event_id");
    }
};

TEST_F(LoginLogout, A204EndsTheSessionOnTheServiceWithoutAnEvent) {
    auto [code, response] = login::orvacloud_logout(user_);
    EXPECT_EQ(code, ReturnCode::success);
    EXPECT_EQ(response->status_code, 204);
    EXPECT_TRUE(logged("Successfully logged out"));
    EXPECT_TRUE(events().empty());
    auto sent = double_->requests("userLogoutAPI").at(0);
    EXPECT_EQ(sent["body"],
              R"({"revokeAll": "N", "forceLogout": "N", "devices": [{"deviceKey": "dev-1"}]})");
    // The tokens are no longer valid on the service.
    EXPECT_EQ(login::orvacloud_user_profile(user_).first, ReturnCode::failure);
}

TEST_F(LoginLogout, ExpiredTokenStoresOneEventRefreshesAndRepeats) {
    double_->expire_tokens(user_);
    // Copied into a string, because the refresh during logout replaces the token.
    std::string old_access = *initialize::app().access_token();
    auto [code, response] = login::orvacloud_logout(user_);
    EXPECT_EQ(code, ReturnCode::success);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0][0].as_text(), "User_App_Logout");
    Json data = Json::parse(ev[0][1].as_text());
    EXPECT_EQ(data["Error"], "VEKGA0401");
    EXPECT_EQ(data["Platform"], "windows");
    EXPECT_EQ(data["OS Version"], "10.0.19045");
    EXPECT_TRUE(data.contains("App Version"));
    EXPECT_TRUE(data.contains("DB Version"));

    // The first request is refused with VEKGA0401, which stores the event and starts one refresh;
    // the second must carry the new token. The repeat has the same body but no Accept-Language
    // header.
    auto sent = double_->requests("userLogoutAPI");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(double_->requests("tokenRefreshAPI").size(), 1u);
    EXPECT_NE(*initialize::app().access_token(), old_access);
    EXPECT_EQ(testing::header_of(sent[1], "Authorization"),
              "Basic " + login::deps::base64_encode_message(*initialize::app().access_token()));
    EXPECT_FALSE(testing::header_of(sent[1], "Accept-Language"));
    EXPECT_EQ(sent[1]["body"], sent[0]["body"]);
}

TEST_F(LoginLogout, RefusedLogoutsStoreTheirEventAndFail) {
    struct Case {
        const char* name;
        Json logout_answers;
        Json refresh_answers;
        std::size_t events;
        Json error;
        std::size_t logout_requests;
        // nullptr means that the log is not checked for this case.
        const char* line;
    };
    // VEKGA0401 is the code that leads to a refresh; another code, a missing one or an unreadable
    // body ends after one request. An empty refresh list leaves the answer to the double, so in
    // "repeat refused" the refresh works and a second logout request follows. An event needs a
    // readable body: without a code its Error is null, and the 502 stores none. A refused repeat
    // adds no second event.
    const Case cases[] = {
        {"other code", Json::array({{{"status", 401}, {"code", "VEKGA0999"}}}), Json::array(), 1,
         "VEKGA0999", 1, "Error while logging out, reason: Unauthorized"},
        {"500 without code", Json::array({{{"status", 500}, {"body", Json::object()}}}),
         Json::array(), 1, Json(), 1, "Error while logging out, reason: Internal Server Error"},
        {"not JSON", Json::array({{{"status", 502}, {"non_json", true}}}), Json::array(), 0, Json(),
         1, "Error while logging out "},
        {"refresh refused", Json::array({{{"status", 401}, {"code", "VEKGA0401"}}}),
         Json::array({{{"status", 401}, {"code", "E"}}}), 1, "VEKGA0401", 1, nullptr},
        {"repeat refused",
         Json::array(
             {{{"status", 401}, {"code", "VEKGA0401"}}, {{"status", 401}, {"code", "VEKGA0401"}}}),
         Json::array(), 1, "VEKGA0401", 2,
         "Error while logging out with status code: 401, reason: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table, the recorded requests and the log would otherwise keep growing over the loop,
        // and the counts of a case would include those before it.
        database::DesktopDB::get_instance()->delete_query("DELETE FROM analytics");
        double_->clear_requests();
        log_->clear();
        double_->script("userLogoutAPI", c.logout_answers);
        double_->script("tokenRefreshAPI", c.refresh_answers);
        auto [code, response] = login::orvacloud_logout(user_);
        EXPECT_EQ(code, ReturnCode::failure);
        EXPECT_FALSE(response);
        auto ev = events();
        ASSERT_EQ(ev.size(), c.events);
        if (c.events) {
            EXPECT_EQ(Json::parse(ev[0][1].as_text())["Error"], c.error);
        }
        EXPECT_EQ(double_->requests("userLogoutAPI").size(), c.logout_requests);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
    }
    // Counted over the whole loop, including the cases where the refresh or the repeated logout
    // was refused.
    EXPECT_EQ(sign_outs_, 0) << "the logout's own refresh never signs out";
}

TEST_F(LoginLogout, LeavingAFamilyPlanNeedsA204) {
    auto [code, response] = login::leave_family_share(user_);
    EXPECT_EQ(code, ReturnCode::success);
    EXPECT_TRUE(logged("Leave share response: <Response [204]>"));

    // Success is 204 alone, so a 200 fails too. The 401 carries the code that makes logout
    // refresh, but here it must fail at once, without a refresh.
    for (Json answer : {Json{{"status", 200}, {"body", Json::object()}},
                        Json{{"status", 401}, {"code", "VEKGA0401"}}}) {
        double_->script("leaveFamily", Json::array({answer}));
        auto r = login::leave_family_share(user_);
        EXPECT_EQ(r.first, ReturnCode::failure);
        EXPECT_FALSE(r.second);
    }
    EXPECT_TRUE(logged("API resp failed due to <Response [401]>"));
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());
    // Not a member any more: the service refuses.
    EXPECT_EQ(login::leave_family_share(user_).first, ReturnCode::failure);

    // Without a response two lines are expected: the response line, which then reads None, and the
    // one for the exception.
    double_->script("leaveFamily", Json::array({{{"drop", true}}}));
    EXPECT_EQ(login::leave_family_share(user_).first, ReturnCode::failure);
    EXPECT_TRUE(logged("Leave share response: None"));
    EXPECT_TRUE(logged("Exception occurred while leaving family share with error: "));
}

}  // namespace
}  // namespace orvacloud
