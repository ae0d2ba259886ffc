// Answers of a hostile or broken service against the request layer: a body
// trickled a few bytes a second or headers a byte at a time end the call
// within its bounds, and answers built to cost many times their size (an
// array of millions of zeros beside a profile's fields, a listing page of
// the same) fail the call without the memory they were built to take.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/logger.h"
#include "http_calls/http_calls.h"
#include "initialize/initialize.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/nms.h"
#include "orvacloud_services/nms_listing.h"
#include "shared_state/config.h"
#include "support/hostile_server.h"
#include "support/service_double.h"
#include "support/temp_dir.h"

namespace orvacloud {
namespace {

using namespace std::chrono_literals;
using testing::HostileServer;

// GCC names its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
constexpr bool kMemoryMeasurable =
    !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kMemoryMeasurable = true;
#endif

// The kilobytes of a line of /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// The growth of the process's peak resident memory while `work` runs, in
// bytes; nullopt where the peak cannot be reset (or a sanitizer's own
// memory would hide it).
template <typename Work>
std::optional<long> peak_growth(Work work) {
    if (!kMemoryMeasurable) {
        work();
        return std::nullopt;
    }
    malloc_trim(0);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        if (!reset) {
            work();
            return std::nullopt;
        }
    }
    const long before = status_kb("VmRSS");
    work();
    return (status_kb("VmHWM") - before) * 1024;
}

class HttpBounds : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        http_calls::set_timeouts({2, 2, 2});
        http_calls::set_transfer_bounds({1024, 2, 16384});
    }
    void TearDown() override {
        http_calls::set_timeouts({});
        http_calls::set_transfer_bounds({});
        AccountClientTest::TearDown();
    }
    std::string lines() const {
        std::string all;
        for (const auto& l : log_lines()) all += l + "\n";
        return all;
    }
    // Points every service address at `server`.
    void use_server(const HostileServer& server) {
        Json urls = Json::object();
        for (const char* key : {"securityURL", "baseURL", "nmsURL", "uploadURL", "shareURL",
                                "downloadURL", "trashURL"}) {
            urls[key] = server.base_url();
        }
        urls["appFilesPath"] = app_files().string();
        double_->apply_config(urls);
    }
};

// Whether `call` ended within `bound` (it is left to end, and the server
// to be stopped, by the caller either way).
template <typename Future>
bool ends_within(Future& call, std::chrono::seconds bound) {
    return call.wait_for(bound) == std::future_status::ready;
}

// ---- calls held by a trickle ----

TEST_F(HttpBounds, TrickleOrSlowHeadersEndTheCallWithALoggedTimeout) {
    struct Case {
        const char* name;
        HostileServer::Answer answer;
        std::size_t cap;
    };
    auto big = std::make_shared<std::string>(10'000'000, ' ');
    // A trickle of three bytes a second under a declared length of 10 MB.
    HostileServer::Answer trickle;
    trickle.content_length = big->size();
    trickle.body = big;
    trickle.trickle_bytes = 3;
    trickle.trickle_pause = 1000ms;
    // Headers a byte every 300 ms: each wait is short, the whole is not.
    HostileServer::Answer slow_headers;
    slow_headers.header_pause = 300ms;
    slow_headers.body = std::make_shared<std::string>("{}");
    slow_headers.content_length = 2;
    // Fast enough for the low-speed check (2 KiB a second), too slow for
    // the call's 64 KiB at the floor rate: its total limit ends it.
    HostileServer::Answer steady;
    steady.body = big;
    steady.trickle_bytes = 1024;
    steady.trickle_pause = 500ms;
    const Case cases[] = {{"trickled body", trickle, http_calls::kMaxAnswerBytes},
                          {"slow headers", slow_headers, http_calls::kMaxAnswerBytes},
                          {"steady but slow for its size", steady, 64 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        auto server = std::make_unique<HostileServer>(c.answer);
        const std::string url = server->base_url() + "x";
        http_calls::RequestOptions options;
        options.max_answer_bytes = c.cap;
        auto call = std::async(std::launch::async, [&] {
            try {
                return http_calls::get(url, std::nullopt, options).has_value();
            } catch (const http_calls::HttpError&) {
                return false;
            }
        });
        const bool ended = ends_within(call, 90s);
        server.reset();  // ends a call still held, so that the test goes on
        EXPECT_TRUE(ended) << "the call was still held";
        EXPECT_FALSE(call.get());
        EXPECT_TRUE(logged("GET Timeout error exception traceback =>"));
    }
}

TEST(TransferBounds, TotalLimitGrowsWithTheBytesAtTheFloorRate) {
    http_calls::set_transfer_bounds({1024, 30, 4096});
    EXPECT_EQ(http_calls::total_time_limit(0, 45), 2 * 45 + 30);
    EXPECT_EQ(http_calls::total_time_limit(4096 * 100, 45), 2 * 45 + 30 + 100);
    EXPECT_EQ(http_calls::total_time_limit(4096 * 100 + 1, 45), 2 * 45 + 30 + 101);
    // A transfer of any size has a limit, which never overflows.
    EXPECT_GT(http_calls::total_time_limit(~std::uint64_t{0} / 2, 45), 0);
    http_calls::set_transfer_bounds({});
}

// An answer trickled just fast enough for the low-speed check ends within
// the bound of what it needs: a call of small answers within its short
// total, a call of a large cap within the time its announced length takes
// at the floor rate.  Neither is asked for again.
TEST_F(HttpBounds, TrickleEndsWithinWhatTheAnswerNeeds) {
    http_calls::set_transfer_bounds({1024, 2, 16384, 4});
    auto body = std::make_shared<std::string>(1u << 20, ' ');
    struct Case {
        const char* name;
        std::optional<std::size_t> announced;
        std::size_t cap;
    };
    const Case cases[] = {
        // 1 MiB at 16 KiB/s: 64 s and more, but the call's answers are small.
        {"small call without a length", std::nullopt, http_calls::kMaxAccountAnswerBytes},
        // 32 MiB at 16 KiB/s: half an hour; 24 KiB announced: a second and a half.
        {"large cap, short length announced", 24 * 1024, http_calls::kMaxAnswerBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        HostileServer::Answer a;
        a.body = body;
        a.content_length = c.announced;
        a.trickle_bytes = 1100;
        a.trickle_pause = 1000ms;
        auto server = std::make_unique<HostileServer>(a);
        http_calls::RequestOptions options;
        options.max_answer_bytes = c.cap;
        const std::string url = server->base_url() + "x";
        auto call = std::async(std::launch::async, [&] {
            try {
                return http_calls::get(url, std::nullopt, options).has_value();
            } catch (const http_calls::HttpError&) {
                return false;
            }
        });
        const bool ended = ends_within(call, 20s);
        const int requests = server->requests();
        server.reset();
        EXPECT_TRUE(ended) << "the call was still held";
        EXPECT_FALSE(call.get());
        EXPECT_EQ(requests, 1) << "a trickled answer was asked for again";
        EXPECT_TRUE(logged("GET Timeout error exception traceback =>")) << lines();
    }
}

// A caller waits for another's token refresh no longer than one refresh may
// last, then fails as a refresh that got no answer.
TEST_F(HttpBounds, RefreshWaitsForAnotherRefreshNoLongerThanOneRefresh) {
    http_calls::set_transfer_bounds({1024, 2, 16384, 3});
    EXPECT_EQ(login::refresh_wait_seconds(), 3);
    std::unique_lock held(login::refresh_mutex());
    auto second = std::async(std::launch::async, [&] { return login::refresh_token_flow(user_); });
    const bool ended = ends_within(second, 15s);
    held.unlock();
    EXPECT_TRUE(ended) << "the second caller waited on";
    const auto result = second.get();
    EXPECT_EQ(result.code, ReturnCode::failure);
    EXPECT_FALSE(result.status);
    EXPECT_TRUE(logged("Gave up waiting 3 seconds for another token refresh to end")) << lines();
}

// ---- headers and trailers ----

// libcurl bounds the header block it reads, but hands each trailer of a
// chunked answer to the header callback with no total: lines past the
// bound (in count or in bytes) end the call with a logged error.
TEST_F(HttpBounds, AnswerOfTooManyHeadersOrTrailersFails) {
    struct Case {
        const char* name;
        std::size_t header_lines;
        std::size_t trailer_lines;
        std::size_t line_bytes;
        bool fails;
    };
    const Case cases[] = {{"a few of each", 10, 10, 64, false},
                          {"many short header lines", 1000, 0, 16, true},
                          {"many trailers", 0, 200000, 64, true},
                          {"few but long trailers", 0, 100, 4000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        HostileServer::Answer a;
        a.body = std::make_shared<std::string>(R"({"ok": 1})");
        a.chunked = true;
        a.header_lines = c.header_lines;
        a.trailer_lines = c.trailer_lines;
        a.pad_line_bytes = c.line_bytes;
        HostileServer server(a);
        const auto answer = http_calls::get(server.base_url() + "x");
        if (c.fails) {
            EXPECT_FALSE(answer) << answer->headers.size() << " header lines kept";
            EXPECT_TRUE(logged("headers and trailers are longer than")) << lines();
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->body, R"({"ok": 1})");
            const auto pads =
                std::count_if(answer->headers.begin(), answer->headers.end(),
                              [](const auto& h) { return h.first.rfind("X-Pad-", 0) == 0; });
            EXPECT_EQ(pads, 20);
        }
    }
}

// ---- answers that cost many times their size ----

// `{"userId": ..., <fields>, "padding": [0, 0, ...]}` of about `bytes`.
std::shared_ptr<std::string> zeros_answer(const std::string& fields, std::size_t bytes) {
    auto text = std::make_shared<std::string>();
    text->reserve(bytes + 64);
    *text = "{" + fields + ", \"padding\": [0";
    while (text->size() + 3 < bytes) *text += ",0";
    *text += "]}";
    return text;
}

TEST_F(HttpBounds, ProfileOfMillionsOfZerosFailsWithoutTheMemoryItAsksFor) {
    const std::string fields = R"("userId": "u1", "firstName": "Ann", "emailId": "a@b.c")";
    struct Case {
        const char* name;
        std::size_t bytes;
        bool declared;
    } cases[] = {{"30 MiB with its length", 30u << 20, true},
                 {"30 MiB without a length", 30u << 20, false},
                 {"just under the account cap", http_calls::kMaxAccountAnswerBytes - 16, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        HostileServer::Answer a;
        a.body = zeros_answer(fields, c.bytes);
        if (c.declared) a.content_length = a.body->size();
        HostileServer server(a);
        use_server(server);
        login::PairResult result;
        auto growth = peak_growth([&] {
            result = login::orvacloud_user_profile(user_);
            // What the callers do with a profile that came back.
            if (result.second) {
                EXPECT_TRUE(parse_json(result.second->body).is_discarded());
                EXPECT_THROW((void)result.second->json(), Json::parse_error);
            }
        });
        if (!result.second) {
            EXPECT_EQ(result.first, ReturnCode::failure);
        }
        EXPECT_TRUE(logged("larger than") || logged("would take more than")) << lines();
        if (growth) {
            EXPECT_LT(*growth, 100L * 1000 * 1000);
        }
    }
}

TEST_F(HttpBounds, ListingPageOfMillionsOfZerosFailsWithoutTheMemoryItAsksFor) {
    const std::string fields = R"("nextLink": null, "lastSyncDate": 1, "objects": [])";
    for (std::size_t bytes : {std::size_t{30} << 20, http_calls::kMaxListingPageBytes - 16}) {
        SCOPED_TRACE(bytes);
        log_->clear();
        HostileServer::Answer a;
        a.body = zeros_answer(fields, bytes);
        a.content_length = a.body->size();
        HostileServer server(a);
        use_server(server);
        nms::PageAnswer page;
        auto growth = peak_growth([&] {
            page = nms::orvacloud_delta_sync(user_, std::string("1"),
                                             server.base_url() + "sync/delta");
        });
        EXPECT_EQ(page.first, ReturnCode::failure);
        EXPECT_TRUE(logged("larger than") || logged("would take more than")) << lines();
        if (growth) {
            EXPECT_LT(*growth, 100L * 1000 * 1000);
        }
    }
}

// The calls whose answers are a few fields (a token refresh, the sign-in
// with a code, the app's version, a share call, the one-time link) take no
// more than an account answer: 2 MiB fails them before it is parsed.
TEST_F(HttpBounds, CallsOfSmallAnswersRefuseLargeAnswers) {
    const auto answered = [](const login::RawResult& r) { return !r.is_none() && !r.is_failure(); };
    HostileServer::Answer a;
    a.body = zeros_answer(R"("accessToken": "t", "code": "c")", 2u << 20);
    a.content_length = a.body->size();
    HostileServer server(a);
    use_server(server);
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"token refresh", [&] { return answered(login::orvacloud_idamtoken_refresh(user_, "r")); }},
        {"sign-in with a code",
         [&] { return answered(login::orvacloud_otp_login(false, "123456", "a@b.c")); }},
        {"app version", [] { return login::orvacloud_app_version().second.has_value(); }},
        {"e-mail search",
         [&] { return nms::orvacloud_email_search(user_, "a@b.c").second.has_value(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        log_->clear();
        EXPECT_FALSE(call());
        EXPECT_TRUE(logged("larger than")) << lines();
    }
}

// A full page of the listing as the service sends it (5,000 objects with
// every field and long names) fits its cap and reads whole.
TEST(JsonBound, FullListingPageStaysWithinItsCapAndParses) {
    Json objects = Json::array();
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "k" + std::to_string(100000000 + i);
        objects.push_back({{"objectKey", key},
                           {"objectName", std::string(200, 'n') + std::to_string(i) + ".jpeg"},
                           {"objectType", "FI"},
                           {"parentObjectKey", "k0000000001"},
                           {"status", "A"},
                           {"mimeType", "image"},
                           {"mimeSubType", "jpeg"},
                           {"sourceName", "desktop"},
                           {"storageId", "s-0001"},
                           {"isReadonly", false},
                           {"isHidden", false},
                           {"isLocked", false},
                           {"createdDate", 1700000000000LL},
                           {"lastModifiedDate", 1700000000000LL},
                           {"lastUpdatedDate", 1700000000000LL},
                           {"fileCreatedDate", 1700000000000LL},
                           {"version", 3},
                           {"isBoardFile", false},
                           {"url", "https://download.orvacloud.test/download/files/" + key},
                           {"sizeInBytes", 123456789},
                           {"hash", "0123456789abcdef0123456789abcdef"},
                           {"imageTranscodeUrl", "https://media.orvacloud.test/transcode/" + key},
                           {"playbackUrl", nullptr},
                           {"latitude", 12.5},
                           {"longitude", 77.25},
                           {"shareKey", nullptr}});
    }
    const Json page = {{"objects", objects},
                       {"nextLink", "sync/delta?page=2"},
                       {"lastSyncDate", 1700000000000LL},
                       {"usedSpace", 1},
                       {"allocatedSpace", 2}};
    // Short values too: the tree of many short fields costs the most.
    Json short_objects = Json::array();
    for (int i = 0; i < 5000; ++i) {
        Json o = Json::object();
        for (const auto& [k, v] : objects[0].items()) o[k] = v.is_string() ? Json("x") : v;
        short_objects.push_back(o);
    }
    for (const Json& p : {page, Json{{"objects", short_objects}, {"nextLink", nullptr}}}) {
        const std::string text = dump_compact(p);
        EXPECT_LT(text.size(), http_calls::kMaxListingPageBytes);
        EXPECT_EQ(parse_json(text), p);
        EXPECT_EQ(parse_json_or_throw(text), p);
    }
}

}  // namespace
}  // namespace orvacloud
