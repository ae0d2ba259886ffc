/*
 * Starts the service double as a child process, learns its port from its console output and then
 * drives it over HTTP with libcurl. Most control methods build a JSON request, pass it through
 * control() and throw when the status is not the expected one, while request() plays an ordinary
 * client and reports whatever came back. The fixture builds on this: it starts a double, points
 * the client's configuration at it, installs hooks and signs a user in, and TearDown() takes these
 * off again. Free functions at the end compare trees, read recorded headers and switch the trusted
 * certificate.
 */
#include "support/service_double.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/database.h"
#include "http_calls/http_calls.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "platform/secret_store.h"
#include "service/md5.h"
#include "shared_state/state.h"

// POSIX leaves this declaration to the program; passing it on gives the child the environment of
// the test.
extern char** environ;

namespace orvacloud::testing {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// size would make it abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

}  // namespace

void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
}

ServiceDouble::ServiceDouble(Options options) : https_(options.https), host_(options.host) {
#ifndef ORVACLOUD_SERVICE_DOUBLE
    throw std::runtime_error("built without the service double");
#else
    std::filesystem::path console = dir_ / "console.txt";
    // Port 0 lets the double choose a free port itself; the loop below finds out which one it got.
    std::vector<std::string> args = {ORVACLOUD_SERVICE_DOUBLE,  "--port", "0",  "--state",
                                     (dir_ / "state").string(), "--host", host_};
    if (options.client_settings) args.push_back("--client-settings");
    if (https_) {
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        make_test_certificate(cert_, key_);
        args.insert(args.end(), {"--https", "--cert", cert_.string(), "--key", key_.string()});
    }
    // Output goes to the console file, which is both the source of the port number and the text
    // shown in errors. Descriptor 1 must be opened first, because 2 is then made a copy of it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These pointers lead into the strings of `args`, so `args` must not change between here and
    // the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the service double");

    // Wait for "listening on PORT", then for the health route.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The file may be read while the double is still writing, so the line counts only once its
    // newline is there; otherwise "listening on 80" could be taken from "listening on 8080". The
    // number starts 13 characters after the match, the length of "listening on ".
    while (port_ == 0) {
        std::string text = read_file(console);
        auto at = text.find("listening on ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = std::stoi(text.substr(at + 13));
            break;
        }
        // WNOHANG makes this a quick look: a double that died early is reported at once with its
        // output instead of after the full wait.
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
    // control() gives status 0 when the transfer fails, so a connection refused this early only
    // leads to another try. The deadline is the one set before the port wait, not a new one.
    while (control("GET", "/__control/health").first != 200) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("service double does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
}

ServiceDouble::~ServiceDouble() {
    // The guard matters because kill() with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child, and it is gone before `dir_` is destroyed, since members
    // go after the destructor body.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ServiceDouble::base_url() const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return std::string(https_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
           "/";
}

std::pair<long, std::string> ServiceDouble::control(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& body) {
    CURL* h = curl_easy_init();
    std::string out;
    // base_url() already ends in a slash, so a leading one in `path` is dropped to avoid a double
    // slash.
    std::string url = base_url() + (path.empty() || path[0] != '/' ? path : path.substr(1));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    // The certificate is self-signed, so it serves as its own trust anchor.
    if (https_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Setting POSTFIELDS alone would make this a POST; the custom request above keeps the given
    // method. libcurl does not copy the body, which therefore has to outlive the transfer, and the
    // explicit size lets it contain null bytes.
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    // Stays 0 when the transfer fails, even if a status line had arrived. Callers read 0 as "no
    // answer", which is what silent_detail() looks for.
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return {status, out};
}

namespace {

size_t collect_header(char* p, size_t s, size_t n, void* out) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<ServiceDouble::Answer*>(out)->headers.emplace_back(lower(line.substr(0, colon)),
                                                                       value);
    }
    return s * n;
}

}  // namespace

// Stored names are already lower case, so only `name` is converted. The first match wins, and an
// absent header looks the same as an empty one.
std::string ServiceDouble::Answer::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k == lower(name)) return v;
    }
    return "";
}

ServiceDouble::Answer ServiceDouble::request(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& headers,
    const std::string& body) {
    Answer answer;
    // Anything that starts with "http" is taken as a full URL, so a relative path beginning with
    // those letters needs a leading slash.
    std::string url =
        target.rfind("http", 0) == 0
            ? target
            : base_url() + (!target.empty() && target[0] == '/' ? target.substr(1) : target);
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    if (https_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
    // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
    // it could send "Expect: 100-continue" with a larger body and wait for the reply.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [k, v] : headers) {
        // A header without a value is not sent at all. curl_slist_append copies the text, so the
        // temporary string is fine.
        if (v) list = curl_slist_append(list, (k + ": " + *v).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // A POST or PUT without a body still sets the fields, so that it goes out with a content
    // length of 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    // Unlike in control(), the status is read even after a failure, so a body cut short still
    // shows the status that came before it. It is 0 when no response arrived.
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.transfer_error = rc != CURLE_OK;
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return answer;
}

Json ServiceDouble::service_config() {
    auto [status, body] = control("GET", "/__control/config");
    if (status != 200) throw std::runtime_error("no configuration from the service double");
    return Json::parse(body);
}

Json ServiceDouble::apply_config(const Json& extra) {
    Json config = Json::parse(
        read_file(std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" / "config.json"));
    const Json service = service_config();
    // Later loops win: `extra` overrides the double, which overrides the shipped file. Only
    // top-level keys are replaced, so a nested object is swapped whole and not merged.
    for (const auto& [k, v] : service.items()) config[k] = v;
    for (const auto& [k, v] : extra.items()) config[k] = v;
    initialize::set_orvacloud_config(config);
    return config;
}

void ServiceDouble::script(const std::string& route, const Json& answers) {
    auto r =
        control("POST", "/__control/script", Json{{"route", route}, {"answers", answers}}.dump());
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
    // silent_detail() adds text only for status 0; for other statuses the body has to explain the
    // refusal.
    if (status != 200) throw std::runtime_error("no session: " + body + silent_detail(status));
    return Json::parse(body);
}

void ServiceDouble::expire_tokens(const std::string& user_id) {
    control("POST", "/__control/expire", Json{{"userId", user_id}}.dump());
}

// The target is escaped because characters such as "+" or "&" would change the meaning of the
// query. An empty result covers both a refused request and an answer without an "otp" key.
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

namespace {

// Makes text fit for a query value, slashes included: "Docs/a b.txt" becomes "Docs%2Fa%20b.txt".
// Gives an empty string when libcurl cannot escape it.
std::string escaped(const std::string& text) {
    CURL* h = curl_easy_init();
    char* e = curl_easy_escape(h, text.c_str(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    curl_easy_cleanup(h);
    return out;
}

}  // namespace

std::string ServiceDouble::silent_detail(long status) const {
    if (status != 0) return "";
    const std::string text = console();
    // Only the last 4000 bytes are kept, so a console of 5000 bytes is shown from offset 1000.
    return "; the double answered nothing, its console ends:\n" +
           text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

Json ServiceDouble::expect(const std::pair<long, std::string>& answer, long expected,
                           const std::string& what) const {
    if (answer.first != expected) {
        throw std::runtime_error(what + " refused (" + std::to_string(answer.first) +
                                 "): " + answer.second + silent_detail(answer.first));
    }
    // An answer without a body, as with status 204, becomes a null value, since parsing empty text
    // would throw.
    return answer.second.empty() ? Json() : Json::parse(answer.second);
}

Json ServiceDouble::seed(const std::string& user_id, const Json& items, bool replace) {
    return expect(control("POST", "/__control/tree/seed",
                          Json{{"userId", user_id}, {"items", items}, {"replace", replace}}.dump()),
                  200, "seed");
}

// `request` is a copy, so the caller's object stays as it was; a "userId" already in it is
// overwritten.
Json ServiceDouble::change(const std::string& user_id, Json request) {
    request["userId"] = user_id;
    return expect(control("POST", "/__control/tree/change", request.dump()), 200, "change");
}

Json ServiceDouble::tree(const std::string& user_id, const std::string& area, bool all_statuses) {
    return expect(control("GET", "/__control/tree?userId=" + escaped(user_id) +
                                     "&area=" + escaped(area) + (all_statuses ? "&all=1" : "")),
                  200, "tree");
}

Json ServiceDouble::object_at(const std::string& user_id, const std::string& path) {
    // Looks in every area and status and then drops only objects with status "D", so one with
    // another status can be returned even where a default tree() would leave it out.
    const Json all = tree(user_id, "all", true);
    for (const auto& o : all["objects"]) {
        if (o["path"] == path && o["status"] != "D") return o;
    }
    return nullptr;
}

// The body is the file's raw bytes and not JSON, which is why this does not go through expect().
std::string ServiceDouble::content(const std::string& user_id, const std::string& path) {
    auto [status, body] = control(
        "GET", "/__control/tree/content?userId=" + escaped(user_id) + "&path=" + escaped(path));
    if (status != 200) throw std::runtime_error("no content at " + path + ": " + body);
    return body;
}

void ServiceDouble::set_quota(const std::string& user_id, long long allocated_space) {
    expect(control("POST", "/__control/quota",
                   Json{{"userId", user_id}, {"allocatedSpace", allocated_space}}.dump()),
           204, "quota");
}

void ServiceDouble::settings(const Json& values) {
    expect(control("POST", "/__control/settings", values.dump()), 204, "settings");
}

std::string ServiceDouble::put_picture(const Json& picture) {
    return expect(control("POST", "/__control/picture", picture.dump()), 200, "picture")
        .value("url", "");
}

std::vector<std::pair<std::string, std::optional<std::string>>> signed_headers(
    const Json& tokens, const std::string& user_id) {
    const std::string token = tokens.at("accessToken").get<std::string>();
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // null byte. A token of 10 bytes needs 4 * 4 + 1 = 17; the call returns 16, and the resize
    // below cuts the null byte off.
    std::string b64(4 * ((token.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(token.data()),
                            static_cast<int>(token.size()));
    b64.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // The key and secret are read from the shipped file, so values changed through apply_config()
    // do not appear here.
    Json config = Json::parse(
        read_file(std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" / "config.json"));
    return {{"Content-Type", "application/json"},
            {"X-User-Id", user_id},
            {"X-API-Key", config.value("apiKey", "")},
            {"X-App-Secret", config.value("appSecret", "")},
            {"Authorization", "Basic " + b64},
            {"X-Device-Key", "dev-1"},
            {"X-Device-Type", "D"}};
}

// Builds one map per side, keyed by relative path, and compares them. The maps are sorted, so the
// result has a stable order: first the paths of the tree, then those found only locally.
std::vector<std::string> tree_differences(const std::filesystem::path& folder, const Json& tree,
                                          const std::vector<std::string>& ignore) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    // Holds pointers into `tree`, which must stay alive and unchanged while they are used.
    std::map<std::string, const Json*> remote;
    for (const auto& o : tree.at("objects")) {
        const std::string type = o.value("objectType", "");
        // Objects skipped here are unknown to the comparison, so a local entry at the same path is
        // reported as "only local".
        if (o.value("path", "").empty() || type == "FU" || type == "BR" || type == "BE") continue;
        remote[o["path"].get<std::string>()] = &o;
    }
    std::map<std::string, fs::path> local;
    // With an error code the walk does not throw. A folder that does not exist gives an empty map,
    // and every remote path is then reported as missing locally.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (std::find(ignore.begin(), ignore.end(), name) != ignore.end()) {
            // Leaving out a folder has to stop the descent as well, or its contents would still be
            // listed.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // generic_string() uses forward slashes on every platform, which the keys need to match
        // the paths of the tree.
        local[fs::relative(it->path(), folder).generic_string()] = it->path();
    }
    for (const auto& [path, o] : remote) {
        auto l = local.find(path);
        // The checks run from cheap to costly and stop at the first difference, so a path gives at
        // most one line and a file is hashed only when its size matches. A missing "sizeInBytes"
        // counts as -1, which no file has, and so shows as a size difference.
        const bool folder_type = o->value("objectType", "") == "FR";
        if (l == local.end()) {
            out.push_back("missing locally: " + path);
        } else if (folder_type != fs::is_directory(l->second)) {
            out.push_back("kind differs: " + path);
        } else if (!folder_type) {
            const auto size = static_cast<long long>(fs::file_size(l->second));
            if (size != o->value("sizeInBytes", -1LL)) {
                out.push_back("size differs: " + path);
            } else if (service_double::md5_of_file(l->second) != o->value("hash", "")) {
                out.push_back("content differs: " + path);
            }
        }
    }
    for (const auto& [path, file] : local) {
        if (!remote.count(path)) out.push_back("only local: " + path);
    }
    return out;
}

// The order matters: the double has to run before apply_config() can ask it for its routes, and
// sign_in() needs the double to issue tokens.
void AccountClientTest::SetUp() {
    FreshEnvironment::SetUp();
    platform::use_file_secret_store(true);
    log_ = std::make_shared<logger::MemoryHandler>();
    // Added before the double starts, so the log also holds what the rest of the setup writes.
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
    // This hook and the sign-out hooks below capture `this`, so TearDown() must remove them before
    // the fixture is destroyed.
    http_calls::set_network_check([this] {
        ++network_checks_;
        return true;
    });
    // The first hook tells whether a sign-out is under way; the second counts one and sets that
    // flag. The flag then stays set until a test clears it.
    login::set_sign_out_hooks({[this] { return logout_in_progress_.load(); },
                               [this] {
                                   ++sign_outs_;
                                   logout_in_progress_ = true;
                               }});
    initialize::app().set_running(true);
    sign_in(user_);
    // Comes last, so that a test's request record starts empty.
    double_->clear_requests();
}

// The hooks go first, so nothing can call into the fixture while the rest is taken down. The
// double is stopped before the base class cleans up.
void AccountClientTest::TearDown() {
    login::set_sign_out_hooks({});
    http_calls::set_network_check(nullptr);
    http_calls::set_timeouts({});
    initialize::app().reset();
    logger::logger().remove_handler(log_);
    double_.reset();
    FreshEnvironment::TearDown();
}

Json AccountClientTest::sign_in(const std::string& user_id) {
    // The device key is the one SetUp() put into the device details and signed_headers() sends, so
    // the session and later requests name the same device. A second sign-in replaces `tokens_`.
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
    initialize::app().set_userDCCode("dc1");
    write_file(app_files() / "logged_detail.json", Json{{"last_logged_user", user_id}}.dump());
    return tokens_;
}

std::vector<std::string> AccountClientTest::log_lines() const { return log_->lines(); }

bool AccountClientTest::logged(const std::string& text) const {
    // Searches line by line, so a text that runs over two log lines is not found.
    auto lines = log_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::optional<std::string> header_of(const Json& request, const std::string& name) {
    // Recorded headers are pairs of name and value; names are compared without regard to case.
    for (const auto& h : request.at("headers")) {
        if (lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
    }
    return std::nullopt;
}

// Returns the spelling given in `names`, not the one received, so a test can compare directly: a
// recorded "x-user-id" comes back as "X-User-Id". A header sent twice is listed twice.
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

void trust_bundle(const std::filesystem::path& install_dir, const std::filesystem::path& bundle) {
    // The name in the setting must match the file copied below, and both are in place before the
    // setting is loaded. Overwriting lets a test call this again with another bundle for the same
    // folder.
    write_file(install_dir / "resource" / "config.json",
               Json{{"sslEnabled", true}, {"sslCertName", "bundle.pem"}}.dump());
    std::filesystem::create_directories(install_dir / "resource" / "cert");
    std::filesystem::copy_file(bundle, install_dir / "resource" / "cert" / "bundle.pem",
                               std::filesystem::copy_options::overwrite_existing);
    if (!http_calls::load_ssl_setting((install_dir / "resource" / "config.json").string(),
                                      install_dir.string())) {
        throw std::runtime_error("the certificate setting did not load");
    }
}

// Loads the setting from the installation folder again, which replaces the one trust_bundle()
// loaded.
void restore_tls_setting() {
    http_calls::load_ssl_setting(
        (std::filesystem::path(http_calls::install_dir()) / "resource" / "config.json").string(),
        http_calls::install_dir());
}

}  // namespace orvacloud::testing
