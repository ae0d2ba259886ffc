/*
 * Checks the service double itself: what it records, how scripted answers are used up, and how it
 * handles one-time passwords, tokens and accounts. Each test starts its own double, sends it HTTP
 * requests through http_calls, raw curl or the double's own request(), and then compares the
 * answers or reads the double's records. Scripts, expiry and new accounts have to be set up before
 * the request they are meant to affect.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_calls/http_calls.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

using testing::ServiceDouble;

TEST(ServiceDoubleFixture, RecordsHeadersInSentOrderAndScriptsTheNthAnswer) {
    ServiceDouble d;
    // One entry is used per call. The empty object leaves the first answer as usual (200), the
    // second call gets 503 with X1, and the third finds no entry left and gets 200 again.
    d.script("appVersionAPI", Json::array({Json::object(), {{"status", 503}, {"code", "X1"}}}));
    http_calls::RequestOptions o;
    // Zeta, Alpha, Mid is neither sorted nor reverse sorted, so a record that kept headers in a
    // sorted map would fail the order check below.
    o.headers = {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"X-Mid", "3"}};
    std::string u = d.base_url() + "security/app/version";
    EXPECT_EQ(http_calls::get(u, std::nullopt, o)->status_code, 200);
    auto second = http_calls::get(u, std::nullopt, o);
    EXPECT_EQ(second->status_code, 503);
    EXPECT_EQ(second->json()["code"], "X1");
    EXPECT_EQ(http_calls::get(u, std::nullopt, o)->status_code, 200) << "script used up";

    auto sent = d.requests("appVersionAPI");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0]["headersOrdered"].get<bool>());
    // The list only picks which headers to report; they come back in the order they were sent, not
    // in the order of the list.
    EXPECT_EQ(testing::header_names(sent[0], {"X-Alpha", "X-Mid", "X-Zeta"}),
              (std::vector<std::string>{"X-Zeta", "X-Alpha", "X-Mid"}));
    d.clear_requests();
    EXPECT_TRUE(d.requests().empty());
}

// A port carries requests the record never takes (the control routes'),
// on one connection kept open or on an earlier connection from the same
// port, which loopback gives out again at once: a recorded request still
// gets its own head.
TEST(ServiceDoubleFixture, ARecordGetsItsOwnHeadAfterUnrecordedRequestsOnItsPort) {
    ServiceDouble d;
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning s * n tells curl that all bytes were taken; a smaller
    // number would end the transfer with a write error.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const std::string control = d.base_url() + "__control/requests";
    curl_easy_setopt(h, CURLOPT_URL, control.c_str());
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_slist* headers = curl_slist_append(nullptr, "X-Zeta: 1");
    headers = curl_slist_append(headers, "Range: bytes=5-9");
    // Curl keeps the pointer and does not copy the list, so the list must stay alive until the
    // transfer is done.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const std::string version = d.base_url() + "security/app/version";
    curl_easy_setopt(h, CURLOPT_URL, version.c_str());
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long connects = -1;
    // Counts the new connections made for the last transfer, so 0 means the control request's
    // connection was used again. It has to be read before the handle is cleaned up.
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Checked after the list and the handle are freed, so a failure here leaks neither.
    ASSERT_EQ(connects, 0) << "the second request did not go over the first one's connection";

    auto sent = d.requests("appVersionAPI");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["headersOrdered"].get<bool>());
    // The control request carried neither of these headers, so finding them shows that the record
    // did not take the earlier head.
    EXPECT_EQ(testing::header_of(sent[0], "X-Zeta"), std::optional<std::string>("1"));
    EXPECT_EQ(testing::header_of(sent[0], "Range"), std::optional<std::string>("bytes=5-9"));
}

TEST(ServiceDoubleFixture, PrintsOneTimePasswordsAndAnswersNonJsonOnRequest) {
    ServiceDouble d;
    std::string u = d.base_url() + "security/otp/send";
    http_calls::RequestOptions o;
    o.headers = {{"Content-Type", "application/json"}};
    auto r = http_calls::post(u, std::string(R"({"mobileNumber": "+919876543210"})"), o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 204);
    // A 204 answer has no body, so the password can only be learned from the double, through otp()
    // or its console text.
    std::string otp = d.otp("+919876543210");
    EXPECT_EQ(otp.size(), 6u);
    EXPECT_NE(d.console().find("OTP for +919876543210: " + otp), std::string::npos);

    d.script("otpSendAPI", Json::array({{{"status", 502}, {"non_json", true}}}));
    r = http_calls::post(u, std::string("{}"), o);
    // The body is parsed in json(), not in post(), so the request itself returns normally and only
    // this call throws.
    EXPECT_THROW((void)r->json(), nlohmann::json::parse_error);
}

TEST(ServiceDoubleFixture, AccessTokensExpireAndRefreshTokensAreUsedOnce) {
    ServiceDouble d;
    Json tokens = d.session("u1001", "dev-1");
    // Expiry leaves the refresh token usable: the first refresh below still answers 200.
    d.expire_tokens("u1001");
    http_calls::RequestOptions o;
    o.headers = {{"Content-Type", "application/json"}, {"X-User-Id", "u1001"}};
    // The raw string ends with the quote that opens the token value, and the last piece closes
    // both the quote and the object.
    std::string body = R"({"refreshToken": ")" + tokens["refreshToken"].get<std::string>() + "\"}";
    auto first = http_calls::put(d.base_url() + "security/token/refresh", body, o);
    EXPECT_EQ(first->status_code, 200);
    EXPECT_NE(first->json()["accessToken"], tokens["accessToken"]);
    // Sends the very same body again; the first refresh has used up its token, so this one gets
    // 401.
    auto again = http_calls::put(d.base_url() + "security/token/refresh", body, o);
    EXPECT_EQ(again->status_code, 401);
}

// The sample accounts are what their answers say they are: a free account
// has its free storage and no plan, so the client shows one plan, not a
// paid plan beside a free allocation.
TEST(ServiceDoubleFixture, SampleAccountsAnswerTheirOwnPlan) {
    ServiceDouble d;
    const Json config = d.service_config();
    const std::string url =
        config["securityURL"].get<std::string>() + config["usersAPI"].get<std::string>();
    // Opens a session for the given user and signs the request with it. The status check is
    // EXPECT_EQ because the fatal ASSERT form does not compile in a lambda that returns a value.
    auto users = [&](const std::string& user) {
        const auto answer =
            d.request("GET", url, testing::signed_headers(d.session(user, "dev-1"), user));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return Json::parse(answer.body);
    };
    const Json asha = users("u1001");
    EXPECT_EQ(asha["userType"], "FR");
    EXPECT_EQ(asha["quota"]["defaultStorageSpace"], asha["quota"]["totalAllocatedQuota"]);
    // 5 GiB, that is 5 * 1024 * 1024 * 1024 bytes.
    EXPECT_EQ(asha["quota"]["defaultStorageSpace"], 5368709120LL);
    EXPECT_TRUE(asha["paidPlan"].is_null());

    // An account the double is told is paid: its plan adds to the free part.
    ASSERT_EQ(d.control("POST", "/__control/accounts",
                        Json{{"userId", "u3003"},
                             {"firstName", "Paid"},
                             {"rootFolderKey", "root-u3003"},
                             {"status", "A"},
                             {"userType", "PA"},
                             {"allocatedSpace", 107374182400LL}}
                            .dump())
                  .first,
              204);
    const Json paid = users("u3003");
    EXPECT_EQ(paid["userType"], "PA");
    EXPECT_EQ(paid["quota"]["defaultStorageSpace"], 5368709120LL);
    // Asks only that the total is above the 5 GiB free part, not for an exact sum with the 100 GiB
    // (107374182400 bytes) given above.
    EXPECT_GT(paid["quota"]["totalAllocatedQuota"], paid["quota"]["defaultStorageSpace"]);
    EXPECT_TRUE(paid["paidPlan"].contains("endDate"));
}

}  // namespace
}  // namespace orvacloud
