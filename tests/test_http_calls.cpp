/*
 * Runs the http_calls functions against a local service double and checks how each outcome reaches
 * the caller: as a response, as an empty optional or as an exception. A test scripts a route on
 * the double, makes the call, then compares the result with the requests the double recorded, the
 * lines in the memory log and the count of network checks. The time-outs, network check,
 * certificate setting and address family belong to the process, so whatever a test or fixture
 * changes has to be put back. The tests near the end need no server and compare URL and text
 * helpers with fixed tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/logger.h"
#include "http_calls/http_calls.h"
#include "support/service_double.h"
#include "support/temp_dir.h"

namespace orvacloud {
namespace {

using testing::ServiceDouble;

class HttpCalls : public testing::FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        log_ = std::make_shared<logger::MemoryHandler>();
        logger::logger().add_handler(log_);
        // The callback captures this fixture, so TearDown has to unset it before the object is
        // gone. Returning true reports a working network; the tests only care how often it was
        // asked.
        http_calls::set_network_check([this] {
            ++checks_;
            return true;
        });
        // Two seconds keeps the suite quick, yet is well under the 5000 ms stalls scripted below,
        // so those reliably run into the time-out.
        http_calls::set_timeouts({2, 2, 2});
    }
    // Undoes the settings of this class before the base class takes down its environment, the
    // reverse of the order in SetUp.
    void TearDown() override {
        http_calls::set_network_check(nullptr);
        http_calls::set_timeouts({});
        logger::logger().remove_handler(log_);
        FreshEnvironment::TearDown();
    }
    // Looks for a fragment anywhere in a line, so a test can name the fixed start of a message and
    // ignore the error detail that follows it.
    bool logged(const std::string& text) const {
        auto lines = log_->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string url(ServiceDouble& d, const std::string& path) { return d.base_url() + path; }

    std::shared_ptr<logger::MemoryHandler> log_;
    std::atomic<int> checks_{0};
};

TEST_F(HttpCalls, ErrorStatusesComeBackUnchangedWithoutLogOrRepeat) {
    ServiceDouble d;
    // The entries answer successive requests in order, so the three calls below see 401, 404 and
    // 500. The last one also has a body that is not JSON, which must not disturb the call.
    d.script("appVersionAPI", Json::array({{{"status", 401}, {"code", "VEKGA0401"}},
                                           {{"status", 404}},
                                           {{"status", 500}, {"non_json", true}}}));
    for (long expected : {401L, 404L, 500L}) {
        auto r = http_calls::get(url(d, "security/app/version"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status_code, expected);
    }
    // Three calls and three requests: not even the 500 was tried again. An error status is an
    // answer, so it neither logs nor asks for a network check.
    EXPECT_EQ(d.requests("appVersionAPI").size(), 3u);
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_EQ(checks_, 0);
}

TEST_F(HttpCalls, ResponseCarriesReasonBodyAndShortTextForm) {
    ServiceDouble d;
    d.script("appVersionAPI", Json::array({{{"status", 401}, {"code", "VEKGA0401"}}}));
    auto r = http_calls::get(url(d, "security/app/version"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "Unauthorized");
    EXPECT_EQ(r->json()["code"], "VEKGA0401");
    // The text form holds the status code alone, without reason or body. An absent response has a
    // text form too, so a caller can log either without testing first.
    EXPECT_EQ(r->text(), "<Response [401]>");
    EXPECT_EQ(http_calls::text_of(std::nullopt), "None");
}

TEST_F(HttpCalls, TimeoutSendsTheIdenticalRequestOnceMore) {
    ServiceDouble d;
    // The stall outlasts the 2 s time-out, so the first attempt is given up and the 204 that the
    // caller gets belongs to the second request.
    d.script("otpSendAPI", Json::array({{{"stall_ms", 5000}, {"status", 204}}}));
    http_calls::RequestOptions o;
    o.headers = {{"Content-Type", "application/json"}, {"X-Device-Type", "D"}};
    std::string body = R"({"mobileNumber": "+919876543210", "emailId": null})";
    auto r = http_calls::post(url(d, "security/otp/send"), body, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 204);
    auto sent = d.requests("otpSendAPI");
    ASSERT_EQ(sent.size(), 2u);
    // Both recorded bodies are compared with the original string, so the repeat may not
    // re-serialise the JSON or drop the null member.
    EXPECT_EQ(sent[0]["body"], body);
    EXPECT_EQ(sent[1]["body"], body);
    EXPECT_TRUE(logged("POST Timeout error exception traceback =>"));
    // A time-out is logged but does not run the network check; that is kept for connection errors.
    EXPECT_EQ(checks_, 0);
}

TEST_F(HttpCalls, SlowButSteadyBodyOutlastsTheTimeout) {
    ServiceDouble d;
    // Eight kilobytes over about 3.2 s with a 2 s time-out: every wait is short.
    d.script("appVersionAPI",
             Json::array({{{"status", 200}, {"trickle", {{"chunks", 8}, {"interval_ms", 400}}}}}));
    auto r = http_calls::get(url(d, "security/app/version"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
    // All 8192 bytes arrived on a single request. Were the 2 s a limit on the whole transfer, the
    // call would have been cut off at about the fifth chunk.
    EXPECT_EQ(r->body.size(), 8u * 1024u);
    EXPECT_EQ(d.requests("appVersionAPI").size(), 1u);
    EXPECT_FALSE(logged("Timeout"));
}

TEST_F(HttpCalls, SecondTimeoutReachesTheCallerAsAnError) {
    ServiceDouble d;
    // One stall for the first attempt and one for the repeat. With a single entry the repeat would
    // be answered, as in the POST test above.
    d.script("appVersionAPI", Json::array({{{"stall_ms", 5000}}, {{"stall_ms", 5000}}}));
    // The exception is caught by hand because its kind has to be examined. This differs from a
    // dropped connection, which gives an empty optional and throws nothing.
    try {
        (void)http_calls::get(url(d, "security/app/version"));
        FAIL() << "the failed repeat must reach the caller";
    } catch (const http_calls::HttpError& e) {
        EXPECT_EQ(e.kind(), http_calls::HttpError::Kind::timeout);
    }
    EXPECT_TRUE(logged("GET Timeout error exception traceback =>"));
}

TEST_F(HttpCalls, DroppedConnectionRunsTheNetworkCheckAndGivesNone) {
    ServiceDouble d;
    struct Case {
        const char* route;
        const char* path;
        // One pointer type fits get, put and post, so a single loop covers them. Default arguments
        // do not work through a pointer, which is why the call below passes the body and options
        // explicitly, even for get.
        std::optional<http_calls::HttpResponse> (*call)(const std::string&, http_calls::Body,
                                                        const http_calls::RequestOptions&);
        const char* text;
    };
    const Case cases[] = {
        {"qrGenerateAPI", "security/qr/generate", http_calls::post,
         "POST ConnectionError exception traceback =>"},
        {"tokenRefreshAPI", "security/token/refresh", http_calls::put,
         "PUT ConnectionError exception traceback =>"},
        {"appVersionAPI", "security/app/version", http_calls::get,
         "GET ConnectionError exception traceback =>"},
    };
    // The fixture's counter is not reset between cases, so the expected value climbs 1, 2, 3:
    // exactly one check for each dropped connection.
    int expected_checks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        d.script(c.route, Json::array({{{"drop", true}}}));
        auto r = c.call(url(d, c.path), std::string("{}"), {});
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(checks_, ++expected_checks);
        EXPECT_EQ(d.requests(c.route).size(), 1u) << "a connection error is never repeated";
        EXPECT_TRUE(logged(c.text));
    }
}

TEST_F(HttpCalls, RefusedConnectionRunsTheNetworkCheck) {
    // The double lives only in the inner block. Once it is destroyed nothing listens on its port,
    // so the connection is refused outright instead of being dropped after it was accepted.
    int port;
    {
        ServiceDouble d;
        port = d.port();
    }
    auto r = http_calls::get("http://127.0.0.1:" + std::to_string(port) + "/nothing");
    EXPECT_FALSE(r);
    EXPECT_EQ(checks_, 1);
}

TEST_F(HttpCalls, CallerTimeoutIsRefusedAndNothingIsSent) {
    ServiceDouble d;
    http_calls::RequestOptions o;
    // Time-outs are set through set_timeouts; one given in the options makes the call fail. The
    // failure is logged as a generic one, gives an empty result and comes before anything is sent.
    o.timeout = 5;
    EXPECT_FALSE(http_calls::put(url(d, "security/token/refresh"), std::string("{}"), o));
    EXPECT_TRUE(logged("PUT generic exception traceback =>"));
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(HttpCalls, HeadersGoOutInOrderAndHeadersWithoutValueAreLeftOut) {
    ServiceDouble d;
    http_calls::RequestOptions o;
    // A header whose value is nullopt is dropped, while one that holds a string is sent. The order
    // of this list is the order expected on the wire.
    o.headers = {{"X-API-Key", "k"},
                 {"X-App-Secret", std::nullopt},
                 {"X-Device-Key", ""},
                 {"User-Agent", "OrvaCloud/1.0"},
                 {"Content-Type", "application/json"}};
    ASSERT_TRUE(http_calls::post(url(d, "security/qr/generate"), std::string("{}"), o));
    auto sent = d.requests("qrGenerateAPI").at(0);
    // All five names are asked for, and X-App-Secret must be missing from the answer.
    EXPECT_EQ(
        testing::header_names(
            sent, {"X-API-Key", "X-App-Secret", "X-Device-Key", "User-Agent", "Content-Type"}),
        (std::vector<std::string>{"X-API-Key", "X-Device-Key", "User-Agent", "Content-Type"}));
    EXPECT_EQ(testing::header_of(sent, "X-Device-Key"), "");
    EXPECT_EQ(testing::header_of(sent, "User-Agent"), "OrvaCloud/1.0");
}

// ---- certificate setting ----

class HttpsSetting : public HttpCalls {
protected:
    // The base class sets 2 s, so the longer values have to come after it.
    void SetUp() override {
        HttpCalls::SetUp();
        http_calls::set_timeouts({20, 20, 20});  // TLS set-up is slow under sanitizers
    }
    // Installs a certificate setting from a configuration of our own.
    bool install(const Json& config, const std::filesystem::path& bundle = {}) {
        // Builds a small install tree in the temporary directory. The bundle is copied under the
        // fixed name bundle.pem, which the configurations in these tests refer to; without a
        // bundle, no certificate file is put there.
        auto install_dir = tmp().path() / "install";
        testing::write_file(install_dir / "resource" / "config.json", config.dump());
        if (!bundle.empty()) {
            std::filesystem::create_directories(install_dir / "resource" / "cert");
            std::filesystem::copy_file(bundle, install_dir / "resource" / "cert" / "bundle.pem",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return http_calls::load_ssl_setting((install_dir / "resource" / "config.json").string(),
                                            install_dir.string());
    }
    // Loads the setting again from the real install directory. Without this, later tests would go
    // on using a certificate from a temporary directory.
    void TearDown() override {
        http_calls::load_ssl_setting(
            (std::filesystem::path(http_calls::install_dir()) / "resource" / "config.json")
                .string(),
            http_calls::install_dir());
        HttpCalls::TearDown();
    }
};

TEST_F(HttpsSetting, BundledCertificateIsTrustedForItsHost) {
    ServiceDouble d({.https = true});
    // The bundle is the server's own certificate, so verification succeeds through the setting and
    // not through the system's store.
    ASSERT_TRUE(install({{"sslEnabled", true}, {"sslCertName", "bundle.pem"}}, d.cert_file()));
    auto r = http_calls::get(url(d, "security/app/version"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
}

TEST_F(HttpsSetting, WrongCertificateIsRefusedAsAConnectionError) {
    ServiceDouble d({.https = true});
    // A well-formed certificate that does not belong to this server: loading it succeeds, and only
    // the connection fails.
    testing::make_test_certificate(tmp() / "other.pem", tmp() / "other.key");
    ASSERT_TRUE(
        install({{"sslEnabled", true}, {"sslCertName", "bundle.pem"}}, tmp() / "other.pem"));
    // The TLS handshake breaks off before any HTTP is sent, so the double records no request. The
    // failure takes the same path as a dropped connection, with one network check.
    EXPECT_FALSE(http_calls::get(url(d, "security/app/version")));
    EXPECT_TRUE(logged("GET ConnectionError exception traceback =>"));
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(HttpsSetting, DisabledSettingStillVerifiesTheServer) {
    ServiceDouble d({.https = true});
    // With sslEnabled false the bundled certificate is left out, but verification stays on, so the
    // double's test certificate is still refused.
    ASSERT_TRUE(install({{"sslEnabled", false}, {"sslCertName", "bundle.pem"}}));
    EXPECT_FALSE(http_calls::get(url(d, "security/app/version")));
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(HttpsSetting, MissingCertificateNameFailsEveryRequestBeforeSending) {
    // A plain HTTP server, so the failure below cannot come from a TLS handshake; it comes from
    // the setting that did not load.
    ServiceDouble d;
    // The certificate name is required even when sslEnabled is false.
    EXPECT_FALSE(install({{"sslEnabled", false}}));
    EXPECT_TRUE(logged("error found while setting ssl:"));
    EXPECT_FALSE(http_calls::get(url(d, "security/app/version")));
    EXPECT_TRUE(logged("GET generic exception traceback =>"));
    EXPECT_TRUE(d.requests().empty());
    EXPECT_FALSE(http_calls::ssl_setting().loaded);
}

TEST(HttpSslSetting, TruthOfSslEnabledFollowsItsJsonValue) {
    testing::TempDir dir;
    struct Case {
        Json value;
        bool enabled;
    };
    // Values that are not booleans count by their content: 1 and an array with one element are
    // true, 0, null and an empty array are false. The string "no" is true because it is not empty.
    const Case cases[] = {{true, true},    {false, false},         {1, true},
                          {0, false},      {"no", true},           {"", false},
                          {Json(), false}, {Json::array(), false}, {Json::array({1}), true}};
    // The install directory is kept apart from the folder of config.json, which shows that the
    // certificate is looked up under the install directory and not beside the configuration.
    const auto install = dir / "oc";
    std::filesystem::create_directories(install / "resource" / "cert");
    testing::make_test_certificate(install / "resource" / "cert" / "ca.pem", dir / "key.pem");
    for (const auto& c : cases) {
        testing::write_file(dir / "config.json",
                            Json{{"sslEnabled", c.value}, {"sslCertName", "ca.pem"}}.dump());
        ASSERT_TRUE(http_calls::load_ssl_setting((dir / "config.json").string(), install.string()));
        auto s = http_calls::ssl_setting();
        EXPECT_EQ(s.ssl_enabled, c.enabled) << c.value.dump();
        // The path is present exactly when the setting is enabled, so a disabled one cannot pass
        // on a certificate by accident.
        EXPECT_EQ(s.ssl_cert_path.has_value(), c.enabled);
        if (c.enabled) {
            EXPECT_EQ(*s.ssl_cert_path, (install / "resource" / "cert" / "ca.pem").string());
        }
    }
    // A certificate file that cannot be read fails the setting (logged), as
    // it would fail every connection.
    testing::write_file(dir / "config.json",
                        Json{{"sslEnabled", true}, {"sslCertName", "gone.pem"}}.dump());
    EXPECT_FALSE(http_calls::load_ssl_setting((dir / "config.json").string(), install.string()));
    // This test does not use the HttpsSetting fixture, so it has to put the process-wide setting
    // back itself.
    testing::restore_tls_setting();
}

// ---- address family ----

TEST(HttpAddressFamily, ChoiceIsIPv4AtStartAndOnlyFourOrSixAreTaken) {
    // This holds only while each test that switches the family sets it back to 4.
    EXPECT_EQ(http_calls::get_ip_version(), 4);
    EXPECT_FALSE(http_calls::set_ip_version(5));
    EXPECT_EQ(http_calls::get_ip_version(), 4);
    // Without an argument the call picks IPv6 where the machine has it and IPv4 otherwise, and
    // reports success in both cases.
    EXPECT_TRUE(http_calls::set_ip_version());
    EXPECT_EQ(http_calls::get_ip_version(), http_calls::ipv6_supported() ? 6 : 4);
    EXPECT_TRUE(http_calls::set_ip_version(4));
    EXPECT_EQ(http_calls::get_ip_version(), 4);
}

TEST_F(HttpCalls, IPv4ChoiceCannotReachAnIPv6OnlyServer) {
    if (!http_calls::ipv6_supported()) GTEST_SKIP() << "no IPv6 on this machine";
    ServiceDouble d({.https = false, .host = "::1"});
    // The name localhost can stand for both families, so the chosen version decides whether the
    // server, which listens on ::1 alone, is reached.
    std::string u = "http://localhost:" + std::to_string(d.port()) + "/security/app/version";
    ASSERT_TRUE(http_calls::set_ip_version(4));
    EXPECT_FALSE(http_calls::get(u));
    ASSERT_TRUE(http_calls::set_ip_version(6));
    auto r = http_calls::get(u);
    // Set back before the assertion, because a failing ASSERT leaves the test at once and would
    // hand IPv6 on to later tests.
    http_calls::set_ip_version(4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
}

// ---- helpers ----

TEST(HttpHelpers, ResolvesReferencesAsRfc3986Says) {
    const std::string base = "http://a/b/c/d;p?q";
    // A relative reference replaces the last segment, here "d;p", and drops the old query, so "g"
    // gives /b/c/g. Steps above the root are discarded: "../../../g" ends at /g.
    const std::pair<const char*, const char*> rfc[] = {{"g:h", "g:h"},
                                                       {"g", "http://a/b/c/g"},
                                                       {"./g", "http://a/b/c/g"},
                                                       {"g/", "http://a/b/c/g/"},
                                                       {"/g", "http://a/g"},
                                                       {"//g", "http://g"},
                                                       {"?y", "http://a/b/c/d;p?y"},
                                                       {"g?y", "http://a/b/c/g?y"},
                                                       {"#s", "http://a/b/c/d;p?q#s"},
                                                       {".", "http://a/b/c/"},
                                                       {"..", "http://a/b/"},
                                                       {"../g", "http://a/b/g"},
                                                       {"../..", "http://a/"},
                                                       {"../../../g", "http://a/g"},
                                                       {"/./g", "http://a/g"},
                                                       {"g/../h", "http://a/b/c/h"},
                                                       {"g;x=1/./y", "http://a/b/c/g;x=1/y"}};
    for (const auto& [ref, want] : rfc) EXPECT_EQ(http_calls::resolve_url(base, ref), want) << ref;

    // The trailing slash of the base matters: "security/" keeps its segment, while "security/v1"
    // loses "v1". Placeholders such as {view_type} must come through unescaped, and a base with
    // only a host gains the slash before the path.
    const std::tuple<const char*, const char*, const char*> ours[] = {
        {"https://s.test/security/", "users/profile", "https://s.test/security/users/profile"},
        {"https://s.test/security/v1", "users/profile", "https://s.test/security/users/profile"},
        {"https://s.test/security/", "/app/version", "https://s.test/app/version"},
        {"https://s.test/security/", "nonce/{view_type}?x=1",
         "https://s.test/security/nonce/{view_type}?x=1"},
        {"", "users", "users"},
        {"https://s.test/security/", "", "https://s.test/security/"},
        {"https://s.test", "users", "https://s.test/users"}};
    for (const auto& [b, ref, want] : ours) EXPECT_EQ(http_calls::resolve_url(b, ref), want) << ref;
}

TEST(HttpHelpers, BodyTextUsesSpacedSeparatorsAndLowerCaseEscapes) {
    Json body = Json::object();
    body["deviceName"] = "Café 😀";
    body["mobileNumber"] = nullptr;
    body["devices"] = Json::array({Json{{"deviceKey", "k"}}, 2});
    EXPECT_EQ(dump_compact(body),
              R"({"deviceName": "Caf\u00e9 \ud83d\ude00", "mobileNumber": null, )"
              R"("devices": [{"deviceKey": "k"}, 2]})");
}

TEST(HttpHelpers, PercentEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(http_calls::percent_encode("all-files_1.~"), "all-files_1.~");
    // Separators are escaped as well and a space becomes %20, not a plus sign. The function is
    // therefore meant for a single path or query component; a whole URL would lose its structure.
    EXPECT_EQ(http_calls::percent_encode("a/b?c=d&e f"), "a%2Fb%3Fc%3Dd%26e%20f");
}

}  // namespace
}  // namespace orvacloud
