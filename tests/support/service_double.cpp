#include "support/service_double.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app_session.h"
#include "database.h"
#include "http_calls.h"
#include "initialize.h"
#include "local_store.h"
#include "orvacloud_services/login.h"
#include "platform/secret_store.h"

extern char** environ;

namespace orvacloud::testing {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

}  // namespace

void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

ServiceDouble::ServiceDouble(Options options) : https_(options.https), host_(options.host) {
#ifndef ORVACLOUD_SERVICE_DOUBLE
    throw std::runtime_error("built without the service double");
#else
    std::filesystem::path console = dir_ / "console.txt";
    std::vector<std::string> args = {ORVACLOUD_SERVICE_DOUBLE, "--port", "0", "--state",
                                     (dir_ / "state").string(), "--host", host_};
    if (https_) {
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        make_test_certificate(cert_, key_);
        args.insert(args.end(), {"--https", "--cert", cert_.string(), "--key", key_.string()});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the service double");

    // Wait for "listening on PORT", then for the health route.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
        std::string text = read_file(console);
        auto at = text.find("listening on ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = std::stoi(text.substr(at + 13));
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("service double ended at start: " + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("service double did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (control("GET", "/__control/health").first != 200) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("service double does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
}

ServiceDouble::~ServiceDouble() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ServiceDouble::base_url() const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return std::string(https_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/";
}

std::pair<long, std::string> ServiceDouble::control(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& body) {
    CURL* h = curl_easy_init();
    std::string out;
    std::string url = base_url() + (path.empty() || path[0] != '/' ? path : path.substr(1));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    if (https_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return {status, out};
}

Json ServiceDouble::service_config() {
    auto [status, body] = control("GET", "/__control/config");
    if (status != 200) throw std::runtime_error("no configuration from the service double");
    return Json::parse(body);
}

Json ServiceDouble::apply_config(const Json& extra) {
    Json config = Json::parse(read_file(std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" /
                                        "config.json"));
    const Json service = service_config();
    for (const auto& [k, v] : service.items()) config[k] = v;
    for (const auto& [k, v] : extra.items()) config[k] = v;
    initialize::set_orvacloud_config(config);
    return config;
}

void ServiceDouble::script(const std::string& route, const Json& answers) {
    auto r = control("POST", "/__control/script",
                     Json{{"route", route}, {"answers", answers}}.dump());
    if (r.first != 204) throw std::runtime_error("script refused: " + r.second);
}

Json ServiceDouble::requests(const std::string& route) {
    auto [status, body] =
        control("GET", "/__control/requests" + (route.empty() ? "" : "?route=" + route));
    if (status != 200) throw std::runtime_error("no request record");
    return Json::parse(body);
}

void ServiceDouble::clear_requests() { control("DELETE", "/__control/requests"); }

Json ServiceDouble::session(const std::string& user_id, const std::string& device_key) {
    auto [status, body] = control("POST", "/__control/session",
                                  Json{{"userId", user_id}, {"deviceKey", device_key}}.dump());
    if (status != 200) throw std::runtime_error("no session: " + body);
    return Json::parse(body);
}

void ServiceDouble::expire_tokens(const std::string& user_id) {
    control("POST", "/__control/expire", Json{{"userId", user_id}}.dump());
}

std::string ServiceDouble::otp(const std::string& target) {
    CURL* h = curl_easy_init();
    char* escaped = curl_easy_escape(h, target.c_str(), static_cast<int>(target.size()));
    std::string path = std::string("/__control/otp?target=") + escaped;
    curl_free(escaped);
    curl_easy_cleanup(h);
    auto [status, body] = control("GET", path);
    if (status != 200) return "";
    return Json::parse(body).value("otp", "");
}

std::string ServiceDouble::console() const { return read_file(dir_ / "console.txt"); }

void AccountClientTest::SetUp() {
    FreshEnvironment::SetUp();
    platform::use_file_secret_store(true);
    log_ = std::make_shared<logger::MemoryHandler>();
    logger::logger().add_handler(log_);
    double_ = std::make_unique<ServiceDouble>();
    double_->apply_config({{"appFilesPath", app_files().string()}});
    initialize::device_details().replace(Json{{"deviceKey", "dev-1"},
                                              {"user_agent", "OrvaCloud/2.00.21 (Windows 10)"},
                                              {"model", "XPS 13"},
                                              {"deviceName", "Desk"},
                                              {"platformType", "windows"},
                                              {"platformVersion", "10.0.19045"},
                                              {"hardwareUUID", "HW-0001"}});
    initialize::version_details().set("app_version", "2.00.21");
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    http_calls::set_network_check([this] {
        ++network_checks_;
        return true;
    });
    login::set_sign_out_hooks({[this] { return logout_in_progress_.load(); },
                               [this] {
                                   ++sign_outs_;
                                   logout_in_progress_ = true;
                               }});
    app_session().set_running(true);
    sign_in(user_);
    double_->clear_requests();
}

void AccountClientTest::TearDown() {
    login::set_sign_out_hooks({});
    http_calls::set_network_check(nullptr);
    http_calls::set_timeouts({});
    app_session().reset();
    logger::logger().remove_handler(log_);
    double_.reset();
    FreshEnvironment::TearDown();
}

Json AccountClientTest::sign_in(const std::string& user_id) {
    tokens_ = double_->session(user_id, "dev-1");
    Json record = Json::object();
    record["userId"] = user_id;
    record["firstName"] = "Test";
    record["lastName"] = "User";
    record["emailId"] = user_id + "@example.com";
    record["authToken"] = Json{{"accessToken", tokens_["accessToken"]},
                               {"refreshToken", tokens_["refreshToken"]},
                               {"expiresIn", tokens_["expiresIn"]}};
    if (local_store::store_login_details(record) != ReturnCode::success) {
        throw std::runtime_error("could not store the sign-in");
    }
    app_session().set_user_dc_code("dc1");
    write_file(app_files() / "logged_detail.json", Json{{"last_logged_user", user_id}}.dump());
    return tokens_;
}

std::vector<std::string> AccountClientTest::log_lines() const { return log_->lines(); }

bool AccountClientTest::logged(const std::string& text) const {
    auto lines = log_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::optional<std::string> header_of(const Json& request, const std::string& name) {
    for (const auto& h : request.at("headers")) {
        if (lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
    }
    return std::nullopt;
}

std::vector<std::string> header_names(const Json& request, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& h : request.at("headers")) {
        std::string n = h[0].get<std::string>();
        for (const auto& want : names) {
            if (lower(want) == lower(n)) out.push_back(want);
        }
    }
    return out;
}

}  // namespace orvacloud::testing
