/*
 * Exercises how signed account calls recover from an expired access token, and how the refresh
 * flow ends when the service refuses it. Scripted answers from a service double drive a call into
 * a refusal, the flow then offers the stored refresh token, and the tests count requests per route
 * and compare stored tokens, log lines and sign-out requests. The tests share process-wide state
 * with the code they check: the application's current tokens, the user's stored pair, the refresh
 * mutex and the sign-out hooks. Loops therefore reset the recorded requests or counters before
 * each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/database.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "platform/secret_store.h"
#include "shared_state/state.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

using login::PairResult;

// Both helpers ask again on each use, so a test that compares before and after must copy the
// earlier value first. The refresh token comes from the login code's store, not from the
// application's in-memory state.
class LoginRefresh : public testing::AccountClientTest {
protected:
    std::string stored_refresh() { return login::stored_refresh_token(user_); }
    std::size_t refresh_requests() { return double_->requests("tokenRefreshAPI").size(); }
};

// One row per call under test. The route both scripts the double and selects the recorded
// requests, so it has to be the route that the function really uses.
struct SignedCall {
    const char* name;
    const char* route;
    PairResult (*call)(const std::string&);
    // Searched for in the log with its braces still in place; no value is expected where they
    // stand.
    const char* refused_refresh_text;
};

// Four tests run over this table, so a call added here is held to the same rules: one refresh, one
// repeat, and neither for other refusals.
const SignedCall kSignedCalls[] = {
    {"profile", "userProfileAPI", login::orvacloud_user_profile,
     "Token refresh failed during user profile api: {}"},
    {"users", "usersAPI", login::orvacloud_users, "Token refresh failed during users api: {}"},
    {"promotions", "usersPromotionAPI", login::orvacloud_user_promotions,
     "Token refresh failed during users promotion api: {}"},
    {"members", "familyStorageMembers", login::orvacloud_member_details,
     "Token refresh failed during storage members details api: {}"},
    {"self-care", "selfCareRedirectionAPI", login::orvacloud_self_care_redirection,
     "Token refresh failed during self care redirection api: {}"},
};

TEST_F(LoginRefresh, ExpiredTokenIsRefreshedOnceAndTheCallRepeatedWithTheNewToken) {
    for (const auto& c : kSignedCalls) {
        SCOPED_TRACE(c.name);
        // The double keeps recording across rows. Without this, the second row would see two
        // refresh requests where one is expected.
        double_->clear_requests();
        // Copied before the call, because the refresh replaces both tokens and the old ones could
        // not be read afterwards.
        std::string old_access = *initialize::app().access_token();
        std::string old_refresh = stored_refresh();
        double_->expire_tokens(user_);

        auto [code, response] = c.call(user_);
        EXPECT_EQ(code, ReturnCode::success);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_code, 200);

        auto sent = double_->requests(c.route);
        // The first request is the refused one and the second is the repeat. This must stop the
        // test on failure, since both entries are indexed below.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(refresh_requests(), 1u);
        std::string new_access = *initialize::app().access_token();
        EXPECT_NE(new_access, old_access);
        // The header value is the word Basic followed by the encoded access token; the repeat must
        // build it anew rather than resend the header that was refused.
        EXPECT_EQ(testing::header_of(sent[1], "Authorization"),
                  "Basic " + login::deps::base64_encode_message(new_access));
        EXPECT_EQ(sent[1]["path"], sent[0]["path"]);
        EXPECT_EQ(sent[1]["method"], sent[0]["method"]);
        // The refresh offered the stored token and stored the new pair.
        auto refresh_body =
            Json::parse(double_->requests("tokenRefreshAPI")[0]["body"].get<std::string>());
        EXPECT_EQ(refresh_body["refreshToken"], old_refresh);
        EXPECT_NE(stored_refresh(), old_refresh);
        // The secret store has to hold the same token as memory, otherwise a later read from the
        // store would bring back the expired one.
        EXPECT_EQ(platform::load_tokens(user_)->access_token, new_access);
    }
    // No token rests in the clear in the user's row.
    auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT access_token, refresh_token FROM users WHERE user_id = ?", {user_});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0][0].truthy());
    EXPECT_FALSE(rows[0][1].truthy());
}

// The first scripted 401 starts a refresh, which the double grants, and the second meets the
// repeated request. The call must then give up: two requests and one refresh show that the repeat
// does not enter the recovery again, which could otherwise go on without end.
TEST_F(LoginRefresh, RepeatRefusedAgainFailsWithoutASecondRefresh) {
    for (const auto& c : kSignedCalls) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        double_->script(c.route, Json::array({{{"status", 401}, {"code", "VEKGA0401"}},
                                              {{"status", 401}, {"code", "VEKGA0401"}}}));
        auto [code, response] = c.call(user_);
        EXPECT_EQ(code, ReturnCode::failure);
        EXPECT_FALSE(response);
        EXPECT_EQ(double_->requests(c.route).size(), 2u);
        EXPECT_EQ(refresh_requests(), 1u);
    }
}

// Here the refresh itself gets a 500, so there is no new token to repeat the call with. The route
// therefore sees one request only, and the caller gets a failure with no response.
TEST_F(LoginRefresh, RefusedRefreshEndsTheCallWithItsLiteralLineAndNoRepeat) {
    for (const auto& c : kSignedCalls) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        double_->script(c.route, Json::array({{{"status", 401}, {"code", "VEKGA0401"}}}));
        double_->script("tokenRefreshAPI", Json::array({{{"status", 500}, {"code", "SRV500"}}}));
        auto [code, response] = c.call(user_);
        EXPECT_EQ(code, ReturnCode::failure);
        EXPECT_FALSE(response);
        EXPECT_EQ(double_->requests(c.route).size(), 1u);
        EXPECT_TRUE(logged(c.refused_refresh_text));
    }
    // Checked after all rows: a refresh refused with 500 says nothing final about the session, so
    // none of them may ask for a sign-out.
    EXPECT_EQ(sign_outs_, 0);
}

// Status 401 alone does not start a refresh; the code in the body must match too. A 401 with
// another code, a 403 and a 500 without a code all have to come back as plain failures.
TEST_F(LoginRefresh, OtherRefusalsAreNotRefreshed) {
    for (const auto& c : kSignedCalls) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        double_->script(c.route, Json::array({{{"status", 401}, {"code", "VEKGA0999"}},
                                              {{"status", 403}, {"code", "X"}},
                                              {{"status", 500}, {"body", Json::object()}}}));
        // One call for each scripted answer, taken in order.
        for (int i = 0; i < 3; ++i) {
            auto [code, response] = c.call(user_);
            EXPECT_EQ(code, ReturnCode::failure);
            EXPECT_FALSE(response) << "a failure never carries the answer";
        }
        EXPECT_EQ(refresh_requests(), 0u);
    }
}

TEST_F(LoginRefresh, CallsRefusedAtTheSameMomentRefreshOnce) {
    double_->expire_tokens(user_);
    // Hold the first refresh back so that every caller is refused before it
    // ends.
    double_->script("tokenRefreshAPI", Json::array({{{"stall_ms", 300}}}));
    constexpr int kThreads = 6;
    std::vector<std::future<PairResult>> results;
    for (int i = 0; i < kThreads; ++i) {
        // The async policy gives each call its own thread. A deferred call would run only inside
        // get(), one after the other, and no two would be refused together. Odd numbers ask for
        // the profile and even ones for the users, three of each.
        results.push_back(std::async(std::launch::async, [this, i] {
            return i % 2 ? login::orvacloud_user_profile(user_) : login::orvacloud_users(user_);
        }));
    }
    for (auto& r : results) EXPECT_EQ(r.get().first, ReturnCode::success);
    // The five callers that did not refresh must notice that the token has already been replaced
    // and use it, instead of spending the new refresh token.
    EXPECT_EQ(refresh_requests(), 1u);
    std::string auth =
        "Basic " + login::deps::base64_encode_message(*initialize::app().access_token());
    for (const char* route : {"userProfileAPI", "usersAPI"}) {
        auto sent = double_->requests(route);
        // Only the last request on each route is compared, because the earlier ones may be those
        // sent with the expired token.
        EXPECT_EQ(testing::header_of(sent.back(), "Authorization"), auth);
    }
}

// The data centre code is optional in a refresh answer. Without it the current "dc1" stays; with
// "DC2" the application holds "dc2", so the code is lowered on the way in.
TEST_F(LoginRefresh, AnswerWithoutDataCentreCodeKeepsTheCurrentOneAndSucceeds) {
    double_->script(
        "tokenRefreshAPI",
        Json::array(
            {{{"status", 200},
              {"body",
               {{"accessToken", "at-new"}, {"refreshToken", "rt-new"}, {"expiresIn", 3600}}}}}));
    auto r = login::refresh_token_flow(user_);
    EXPECT_EQ(r.code, ReturnCode::success);
    // The flow returns the token already encoded for the header, while memory and the store keep
    // the plain "at-new" and "rt-new".
    EXPECT_EQ(r.token, login::deps::base64_encode_message("at-new"));
    EXPECT_EQ(initialize::app().userDCCode(), "dc1");
    EXPECT_EQ(initialize::app().refresh_token(), "rt-new");
    EXPECT_EQ(stored_refresh(), "rt-new");
    auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT expires_in FROM users WHERE user_id = ?", {user_});
    EXPECT_EQ(rows.at(0).at(0).as_int(), 3600);

    double_->script("tokenRefreshAPI", Json::array({{{"status", 200},
                                                     {"body",
                                                      {{"accessToken", "at-2"},
                                                       {"refreshToken", "rt-2"},
                                                       {"expiresIn", 60},
                                                       {"dcGroupCode", "DC2"}}}}}));
    EXPECT_EQ(login::refresh_token_flow(user_).code, ReturnCode::success);
    EXPECT_EQ(initialize::app().userDCCode(), "dc2");
}

// A refusal asks for a sign-out only when the answer is a readable 401, the record still names the
// user, and the stored token is the one that was offered. In every case the stored token must stay
// as it was and the mutex must be free.
TEST_F(LoginRefresh, RefusedRefreshOutcomes) {
    struct Case {
        const char* name;
        Json answers;
        bool signed_in;  // a sign-in record names the user
        // Left empty when the connection drops, when a 401 cannot be parsed, and when a 401 finds
        // the user already signed out. The last two did receive a status, yet the flow does not
        // report it.
        std::optional<long> status;
        int sign_outs;
        const char* line;
    };
    const Case cases[] = {
        {"500", Json::array({{{"status", 500}, {"code", "E"}}}), true, 500, 0,
         "Refresh token failed with status code: 500"},
        {"400", Json::array({{{"status", 400}, {"code", "E"}}}), true, 400, 0,
         "Refresh token failed with status code: 400"},
        {"401 signed out", Json::array({{{"status", 401}, {"code", "E"}}}), false, std::nullopt, 0,
         "User is already logged out, skipping logout"},
        {"401 same token", Json::array({{{"status", 401}, {"code", "E"}}}), true, 401, 1,
         "Logging out user"},
        {"401 not JSON", Json::array({{{"status", 401}, {"non_json", true}}}), true, std::nullopt,
         0, "Error while refreshing token "},
        {"dropped", Json::array({{{"drop", true}}}), true, std::nullopt, 0,
         "Error while refreshing token "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_outs_ = 0;
        logout_in_progress_ = false;
        // Two rows expect the same error line, so a line left from the earlier one would let the
        // later one pass.
        log_->clear();
        // The flow decides whether the user is still signed in from this record, so it is written
        // before each refresh; a null user stands for signed out.
        if (c.signed_in) {
            testing::write_file(app_files() / "logged_detail.json",
                                Json{{"last_logged_user", user_}}.dump());
        } else {
            testing::write_file(app_files() / "logged_detail.json",
                                Json{{"last_logged_user", nullptr}}.dump());
        }
        std::string before = stored_refresh();
        double_->script("tokenRefreshAPI", c.answers);
        auto r = login::refresh_token_flow(user_);
        EXPECT_EQ(r.code, ReturnCode::failure);
        EXPECT_FALSE(r.token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(sign_outs_, c.sign_outs);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(stored_refresh(), before);
        for (const auto& line : log_lines()) {
            EXPECT_EQ(line.find(before), std::string::npos) << "a token reached the log: " << line;
        }
        // The lock is free for the next caller.
        std::unique_lock lock(login::refresh_mutex(), std::try_to_lock);
        // The guard lets go at the end of the loop body, so the next case can refresh.
        EXPECT_TRUE(lock.owns_lock());
    }
}

// The sign-out runs once the refresh lock is free: it stops workers that
// may be waiting for that lock.
TEST_F(LoginRefresh, SignOutRunsAfterTheRefreshLockIsReleased) {
    std::atomic<int> held_at_sign_out{0};
    // The first hook answers whether a sign-out is under way and the second starts one.
    login::set_sign_out_hooks({[this] { return logout_in_progress_.load(); },
                               [&] {
                                   ++sign_outs_;
                                   // Asked from another thread: the refreshing
                                   // thread may not hold the lock now.
                                   auto free = std::async(std::launch::async, [] {
                                       // Only tries the lock. Waiting for it would hang the test
                                       // if the refreshing thread still held it, instead of
                                       // counting the mistake.
                                       std::unique_lock lock(login::refresh_mutex(),
                                                             std::try_to_lock);
                                       return lock.owns_lock();
                                   });
                                   if (!free.get()) ++held_at_sign_out;
                               }});
    double_->script("tokenRefreshAPI", Json::array({{{"status", 401}, {"code", "E"}}}));
    EXPECT_EQ(login::refresh_token_flow(user_).status, 401);
    EXPECT_EQ(sign_outs_, 1);
    EXPECT_EQ(held_at_sign_out, 0) << "the sign-out ran while the refresh lock was held";
}

// The refusal is still reported to the caller with its 401, but the hook that starts a sign-out
// must not run again.
TEST_F(LoginRefresh, SignOutIsNotRequestedTwiceWhileOneIsUnderWay) {
    logout_in_progress_ = true;
    double_->script("tokenRefreshAPI", Json::array({{{"status", 401}, {"code", "E"}}}));
    EXPECT_EQ(login::refresh_token_flow(user_).status, 401);
    EXPECT_EQ(sign_outs_, 0);
}

// After a 401 the flow compares the token it offered with the stored one. If another writer has
// changed it, the 401 concerns an old token, so the flow tries once more with the new one. Only a
// refusal of that second attempt signs the user out.
TEST_F(LoginRefresh, TokenReplacedMeanwhileIsOfferedInASecondRefresh) {
    for (bool second_accepted : {true, false}) {
        SCOPED_TRACE(second_accepted);
        sign_outs_ = 0;
        logout_in_progress_ = false;
        double_->clear_requests();
        // The first answer is held back while another writer stores a new
        // pair, then refused.
        double_->script("tokenRefreshAPI",
                        Json::array({{{"stall_ms", 1500}, {"status", 401}, {"code", "E"}}}));
        if (!second_accepted) {
            // This list has to take the place of the one above. Were it appended, the second
            // refresh would meet another 401 and the expected 403 would never be seen.
            double_->script("tokenRefreshAPI",
                            Json::array({{{"stall_ms", 1500}, {"status", 401}, {"code", "E"}},
                                         {{"status", 403}, {"code", "E2"}}}));
        }
        Json replaced = double_->session(user_, "dev-1");
        auto flow =
            std::async(std::launch::async, [this] { return login::refresh_token_flow(user_); });
        // The offered token is read before the request goes out.
        while (double_->requests("tokenRefreshAPI").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // This has to land within the 1500 ms stall. Stored any later, the flow would find its own
        // token unchanged and sign the user out without a second attempt.
        ASSERT_TRUE(
            platform::store_tokens(user_, {replaced["accessToken"], replaced["refreshToken"]}));
        auto r = flow.get();

        auto sent = double_->requests("tokenRefreshAPI");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(Json::parse(sent[1]["body"].get<std::string>())["refreshToken"],
                  replaced["refreshToken"]);
        if (second_accepted) {
            EXPECT_EQ(r.code, ReturnCode::success);
            EXPECT_EQ(sign_outs_, 0);
        } else {
            EXPECT_EQ(r.code, ReturnCode::failure);
            EXPECT_EQ(r.status, 403);
            // A 403 on the second attempt signs the user out, although a 400 or 500 on a first
            // attempt does not.
            EXPECT_EQ(sign_outs_, 1);
            EXPECT_TRUE(logged("Refresh token failed again with status code: 403"));
        }
    }
}

// The sign-out that follows a rejected refresh token stops every worker,
// including the ones that are refreshing.  It must be able to wait for all
// of them: none may still hold the refresh lock or wait for the sign-out.
TEST_F(LoginRefresh, RejectedRefreshTokenSignsOutWithoutDeadlock) {
    double_->expire_tokens(user_);
    // Expiry alone would let the refresh succeed; revoking makes the refresh token useless as
    // well.
    double_->control("POST", "/__control/revoke", Json{{"userId", user_}}.dump());
    std::vector<std::thread> workers;
    std::mutex workers_mutex;
    std::promise<void> signed_out;
    std::thread log_out;
    std::mutex log_out_mutex;
    login::set_sign_out_hooks({[this] { return logout_in_progress_.load(); },
                               [&] {
                                   ++sign_outs_;
                                   // Makes the first hook report a sign-out under way to the other
                                   // workers. A second run would assign to a thread that is still
                                   // joinable, which ends the program.
                                   logout_in_progress_ = true;
                                   // The lifecycle's own thread: joins every worker.
                                   std::lock_guard hold(log_out_mutex);
                                   // The hook runs on one of the workers, and a thread cannot join
                                   // itself, so the joining needs a thread of its own.
                                   log_out = std::thread([&] {
                                       std::lock_guard lock(workers_mutex);
                                       for (auto& w : workers) w.join();
                                       // Reached once every worker has ended. If one had left the
                                       // mutex locked, this would block and the promise would stay
                                       // unset until the wait below times out.
                                       std::lock_guard refresh(login::refresh_mutex());
                                       signed_out.set_value();
                                   });
                               }});
    std::atomic<int> failures{0};
    {
        // Held until all four workers are in the vector. The sign-out may start while it is still
        // being filled, and it must neither walk a growing vector nor miss a worker.
        std::lock_guard lock(workers_mutex);
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back([&] {
                if (login::orvacloud_member_details(user_).first == ReturnCode::failure) ++failures;
            });
        }
    }
    auto done = signed_out.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the sign-out could not stop the workers";
    { std::lock_guard hold(log_out_mutex); }
    // Passing through the mutex just before this makes the handle written by the hook visible to
    // this thread.
    log_out.join();
    EXPECT_EQ(failures, 4);
    EXPECT_EQ(sign_outs_, 1);
}

}  // namespace
}  // namespace orvacloud
