/*
 * Plays the cloud service over HTTP: it registers routes, keeps accounts and tokens, and lets a
 * test steer the answers through `/__control`. A request to a route goes through one wrapper in
 * route_on: it is recorded, then answered by the next scripted answer or by the route's handler,
 * and last its body may be slowed or cut. The members shared between requests are guarded by
 * mutex_, and methods that take it are called with it free; save_locked is the one that expects it
 * held. Accounts and tokens are written to the state folder at each change and read back at
 * construction, while passwords, QR ids, scripts and the request record live in memory only.
 */
#include "double.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "md5.h"

namespace orvacloud::service_double {

namespace {

// Wall-clock seconds, not a steady clock: expiry times are saved in state.json and must still mean
// the same after a restart.
long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The storage side asks for accounts through a callback, and account() takes mutex_, so code here
// must not call into storage_ for something that needs an account while it holds that lock.
Double::Double(std::filesystem::path state_dir, bool https)
    : state_dir_(std::move(state_dir)),
      https_(https),
      storage_(state_dir_ / "storage", [this](const std::string& user) { return account(user); }) {
    std::filesystem::create_directories(state_dir_);
    // Loading comes before the check for accounts: the built-in users are added only when the
    // state folder gave none. A folder with a single account of its own therefore stays at that
    // one account.
    load();
    if (accounts_.empty()) {
        // The accounts a fresh double knows.
        put_account(Json{{"userId", "u1001"},
                         {"firstName", "Asha"},
                         {"lastName", "Rao"},
                         {"emailId", "asha@example.com"},
                         {"mobileNumber", "+919876543210"},
                         {"dcGroupCode", "DC1"},
                         {"rootFolderKey", "root-u1001"},
                         {"authProviderId", "otp"},
                         {"allocatedSpace", 5368709120LL},
                         {"status", "A"},
                         {"brandId", "+919000000001"},
                         {"isFamilyMember", "Y"},
                         {"familyMemberType", "M"}});
        put_account(Json{{"userId", "u2002"},
                         {"firstName", "Ravi"},
                         {"lastName", "Iyer"},
                         {"emailId", "ravi@corp.example.com"},
                         {"mobileNumber", nullptr},
                         {"dcGroupCode", "DC2"},
                         {"rootFolderKey", "root-u2002"},
                         {"authProviderId", "ent"},
                         {"allocatedSpace", 10737418240LL},
                         {"status", "A"},
                         {"enterprise", true},
                         {"ocEntInfo", Json{{"enterpriseId", "corp"},
                                            {"isAllowExtPeerShare", "N"},
                                            {"isAllowPublicShare", "Y"}}}});
        put_account(Json{{"userId", "u2004"},
                         {"firstName", "Neha"},
                         {"lastName", "Das"},
                         {"emailId", "neha@corp.example.com"},
                         {"mobileNumber", nullptr},
                         {"dcGroupCode", "DC2"},
                         {"rootFolderKey", "root-u2004"},
                         {"authProviderId", "ent"},
                         {"allocatedSpace", 10737418240LL},
                         {"status", "A"},
                         {"enterprise", true},
                         {"ocEntInfo", Json{{"enterpriseId", "corp"},
                                            {"isAllowExtPeerShare", "N"},
                                            {"isAllowPublicShare", "Y"}}}});
        put_account(Json{{"userId", "u3003"},
                         {"firstName", "Gita"},
                         {"lastName", "Sen"},
                         {"emailId", "gita@example.com"},
                         {"mobileNumber", nullptr},
                         {"dcGroupCode", "DC1"},
                         {"rootFolderKey", "root-u3003"},
                         {"authProviderId", "google"},
                         {"allocatedSpace", 5368709120LL},
                         {"status", "A"},
                         {"socialProvider", "google"}});
    }
}

// ---- routes, scripts and the record ----

const char* Double::base_path(Base base) {
    // Each literal path here starts and ends with a slash. route_on appends a route's path
    // straight to it, so route paths are given without a leading slash, and config_for strips the
    // first slash.
    switch (base) {
        case Base::security:
            return kSecurityBase;
        case Base::nms:
            return "/nms/";
        case Base::storage:
            return "/storage/";
        case Base::upload:
            return "/upload/";
        case Base::download:
            return "/download/";
        case Base::share:
            return "/share/";
        case Base::root:
            return "/";
    }
    return "/";
}

// Shorthand for a route under the security base; in_config is left at its default.
void Double::route(httplib::Server& server, const std::string& method,
                   const std::string& config_key, const std::string& path, Handler handler,
                   const std::string& config_path) {
    route_on(Base::security, server, method, config_key, path, std::move(handler), config_path);
}

void Double::route_on(Base base, httplib::Server& server, const std::string& method,
                      const std::string& config_key, const std::string& path, Handler handler,
                      const std::string& config_path, bool in_config) {
    // The client learns the path from the configuration under config_key. A separate config_path
    // is for a route whose pattern on the server differs from the path the client should be told;
    // when it is empty, both are the same.
    if (in_config) {
        std::lock_guard lock(mutex_);
        config_paths_.emplace_back(config_key, config_path.empty() ? path : config_path);
    }
    std::string pattern = std::string(base_path(base)) + path;
    // The wrapper outlives this call, so it holds its own copies of the key and the handler. It
    // also holds `this`, so the Double has to live as long as the server answers requests.
    auto wrapped = [this, config_key, handler](const httplib::Request& req,
                                               httplib::Response& res) {
        // Recorded before anything can answer, so a request that is scripted, dropped or refused
        // still shows up in `/__control/requests`.
        record(config_key, req);
        // scripted() can fill the fault and still return false. The fault then applies to what the
        // real handler answers, which is why apply_body_fault runs after both branches.
        BodyFault fault;
        // A scripted answer goes out as scripted: httplib must not cut it by
        // the request's Range (the download route reads Range itself).
        if (scripted(config_key, req, res, fault)) {
            const_cast<httplib::Request&>(req).ranges.clear();
        } else {
            try {
                handler(req, res);
            } catch (const Refusal& r) {
                Json body{{"code", r.code}, {"error", r.what()}};
                // Extra fields are written after the two standard ones, so an extra named `code`
                // or `error` would replace the standard value.
                for (const auto& [k, v] : r.extra.items()) body[k] = v;
                json_answer(res, r.status, body);
            } catch (const std::exception& e) {
                // A handler that throws anything but a Refusal, for instance on a JSON field of
                // the wrong type, gives a 500 with a code of its own, so a test can tell it from a
                // refusal the route meant.
                code_answer(res, 500, "DBL0500", e.what());
            }
        }
        apply_body_fault(fault, res);
    };
    // Only these four methods are registered; for another method string nothing is added to the
    // server, though the configuration entry above is.
    if (method == "GET")
        server.Get(pattern, wrapped);
    else if (method == "POST")
        server.Post(pattern, wrapped);
    else if (method == "PUT")
        server.Put(pattern, wrapped);
    else if (method == "DELETE")
        server.Delete(pattern, wrapped);
}

Json Double::config_for(const std::string& base_url) const {
    std::lock_guard lock(mutex_);
    Json c = Json::object();
    c["securityURL"] = base_url + (std::string(kSecurityBase).substr(1));
    c["baseURL"] = base_url + std::string(base_path(Base::storage)).substr(1);
    c["nmsURL"] = base_url + std::string(base_path(Base::nms)).substr(1);
    c["uploadURL"] = base_url + std::string(base_path(Base::upload)).substr(1);
    c["downloadURL"] = base_url + std::string(base_path(Base::download)).substr(1);
    c["shareURL"] = base_url + std::string(base_path(Base::share)).substr(1);
    c["appDownloadURL"] = base_url + "download/installer";
    // Route paths go in last: a key used by two routes ends with the path registered later, and a
    // route key equal to one of the URL names above would replace that URL.
    for (const auto& [key, path] : config_paths_) c[key] = path;
    return c;
}

void Double::set_base_url(const std::string& base_url) {
    {
        std::lock_guard lock(mutex_);
        base_url_ = base_url;
        // The default answer needs the base URL for its download link, so it is made here and not
        // in the constructor. An answer set earlier is kept, even when the base URL changes.
        if (version_answer_.is_null()) {
            version_answer_ = Json{{"latestAppVersion", "1.2.0"},
                                   {"lowestSupportedVersion", "1.0.0"},
                                   {"downloadURL", base_url + "download/installer"}};
        }
    }
    // Called after the lock is released, since storage_ holds a callback that takes mutex_ itself.
    storage_.set_base_url(base_url);
}

std::string Double::base_url() const {
    std::lock_guard lock(mutex_);
    return base_url_;
}

// ---- signed requests ----

Session Double::require_signed_in(const httplib::Request& req, bool check_keys) {
    // The checks run in a fixed order, and the first that fails decides the answer: wrong
    // application keys give 403, then a bad token 401, then a foreign user id 403. A request with
    // both wrong keys and an expired token is thus answered about the keys.
    if (check_keys) {
        std::string key, secret;
        {
            std::lock_guard lock(mutex_);
            key = api_key_;
            secret = app_secret_;
        }
        if (req.get_header_value("X-API-Key") != key ||
            req.get_header_value("X-App-Secret") != secret) {
            throw Refusal(403, "VEKGA0405", "Invalid API key or app secret");
        }
    }
    auto session = session_of(req.get_header_value("Authorization"));
    // session_of gives nothing for a missing or malformed header as well as for an unknown or
    // expired token, so those cases share this one 401.
    if (!session) throw Refusal(401, "VEKGA0401", "Access token expired");
    // A missing `X-User-Id` reads as an empty string and is refused like a wrong one.
    if (req.get_header_value("X-User-Id") != session->user_id) {
        throw Refusal(403, "VEKGA0403", "User does not match the token");
    }
    return *session;
}

// The same check for handlers that do not want the exception: when it returns nothing, `res`
// already holds the refusal and the caller has only to return.
std::optional<Session> Double::signed_in(const httplib::Request& req, httplib::Response& res,
                                         bool check_keys) {
    try {
        return require_signed_in(req, check_keys);
    } catch (const Refusal& r) {
        code_answer(res, r.status, r.code, r.what());
        return std::nullopt;
    }
}

void Double::set_app_keys(const std::string& api_key, const std::string& app_secret) {
    std::lock_guard lock(mutex_);
    api_key_ = api_key;
    app_secret_ = app_secret;
}

// ---- what the other routes keep ----

Json Double::version_answer() const {
    std::lock_guard lock(mutex_);
    return version_answer_;
}

// Kept in memory only. The answer is taken whole, without merging, so a field left out here is
// missing from what version_answer() gives.
void Double::set_version_answer(const Json& answer) {
    std::lock_guard lock(mutex_);
    version_answer_ = answer;
}

std::string Double::installer() const {
    std::lock_guard lock(mutex_);
    return installer_;
}

void Double::set_installer(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    installer_ = bytes;
}

void Double::add_analytics(const std::string& user_id, const Json& events) {
    std::lock_guard lock(mutex_);
    Json& list = analytics_[user_id];
    // Indexing creates a null entry for a user seen for the first time; it becomes an array before
    // events are appended to it.
    if (!list.is_array()) list = Json::array();
    for (const auto& e : events) list.push_back(e);
}

Json Double::analytics(const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    auto it = analytics_.find(user_id);
    return it == analytics_.end() ? Json::array() : it->second;
}

void Double::record(const std::string& key, const httplib::Request& req) {
    Received r;
    r.method = req.method;
    r.path = req.target;
    r.route = key;
    // Upload chunks are large: the record keeps their size and digest.
    r.body_size = req.body.size();
    // The digest is taken before mutex_ is locked, so hashing a large upload does not hold up
    // other requests.
    r.body_md5 = md5_of(req.body);
    // A body over the limit is left empty in the record, not shortened. bodySize and bodyMd5 still
    // describe the whole of it, so a test should compare those for large uploads.
    if (req.body.size() <= Received::kKeptBody) r.body = req.body;
    // httplib's header map does not keep the order in which headers arrived. When the ordered list
    // is there it is used and marked as such; otherwise the map's content is taken and
    // headers_ordered is not set.
    if (auto ordered = take_ordered_headers(req.remote_port, req.method, req.target)) {
        r.headers = std::move(*ordered);
        r.headers_ordered = true;
    } else {
        for (const auto& [k, v] : req.headers) {
            // httplib adds these four entries to the map itself; the client did not send them.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
                continue;
            r.headers.emplace_back(k, v);
        }
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
}

// Returns true when `res` holds the final answer and the handler must not run, false when the
// handler should answer. With the answers `{"stall_ms": 500}` and `{"status": 503}`, the first
// call waits half a second and is then handled normally, the second gets 503, and the third finds
// no script.
bool Double::scripted(const std::string& key, const httplib::Request& req, httplib::Response& res,
                      BodyFault& fault) {
    Json answer;
    {
        std::lock_guard lock(mutex_);
        auto it = scripts_.find(key);
        if (it == scripts_.end() || it->second.answers.empty()) return false;
        answer = it->second.answers.front();
        // The answer is used up as soon as it is taken, even if it only stalls. Taking it under
        // the lock gives two simultaneous calls different answers, and releasing the lock before
        // the sleep below lets other requests go on meanwhile.
        it->second.answers.pop_front();
    }
    if (answer.contains("drop_after")) {
        fault.drop_after = answer["drop_after"].get<std::size_t>();
    }
    if (answer.contains("slow")) {
        // {"bytes": N, "interval_ms": M}: the answer's own body, N bytes
        // every M ms.
        fault.piece = std::max<std::size_t>(1, answer["slow"].value("bytes", std::size_t{1024}));
        fault.interval_ms = answer["slow"].value("interval_ms", 100L);
    }
    // The wait comes before the drop, so an answer with both keeps the client waiting and then
    // cuts the connection.
    if (answer.contains("stall_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer["stall_ms"].get<long>()));
    }
    if (answer.value("drop", false)) {
        // The handler is skipped, so a dropped request has no effect on the service's state. The
        // status only completes the response object for httplib.
        drop_connection(req.remote_port);
        res.status = 500;
        return true;
    }
    if (!answer.contains("status")) return false;  // only a stall: answer normally
    res.status = answer["status"].get<int>();
    if (answer.contains("trickle")) {
        // {"chunks": N, "interval_ms": M}: N kilobytes, one every M ms.
        int chunks = answer["trickle"].value("chunks", 1);
        long interval = answer["trickle"].value("interval_ms", 100L);
        res.set_chunked_content_provider(
            "application/octet-stream", [chunks, interval](size_t offset, httplib::DataSink& sink) {
                // `offset` is the count of bytes sent so far. With 3 chunks and 200 ms, blocks go
                // out at offsets 0, 1024 and 2048, each after a wait, and the call at 3072 ends
                // the body. The length is not announced, as the answer is chunked.
                if (offset >= static_cast<size_t>(chunks) * 1024) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
                std::string block(1024, 'x');
                return sink.write(block.data(), block.size());
            });
        return true;
    }
    // The first of non_json, raw, body and code that is present wins. With none of them the answer
    // is the bare status with an empty body.
    if (answer.value("non_json", false)) {
        res.set_content("<html><body>Service unavailable</body></html>", "text/html");
    } else if (answer.contains("raw")) {
        res.set_content(answer["raw"].get<std::string>(), "text/plain");
    } else if (answer.contains("body")) {
        res.set_content(answer["body"].dump(), "application/json");
    } else if (answer.contains("code")) {
        res.set_content(Json{{"code", answer["code"]}, {"error", answer.value("error", "")}}.dump(),
                        "application/json");
    }
    return true;
}

// Turns a finished body into one sent in pieces, cut short, or both. A trickled answer already has
// a provider and is left as it is.
void Double::apply_body_fault(const BodyFault& fault, httplib::Response& res) {
    if (!fault.active() || res.content_provider_ || (res.body.empty() && !fault.drop_after)) {
        return;
    }
    // A cut at or past the end of the body leaves nothing to cut: the
    // answer goes whole (an empty body as a provider would go out without
    // its length, and the connection would stay silent).
    if (fault.drop_after && *fault.drop_after >= res.body.size() &&
        (fault.piece == 0 || res.body.empty())) {
        return;
    }
    // httplib calls the provider after this function has returned, so the body moves into shared
    // ownership that the lambda keeps alive.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider sets the type again, and the headers are a multimap, so the old entry
    // is taken out first.
    res.headers.erase("Content-Type");
    // The full size is still announced as the length, and a cut shows to the client as a body that
    // ends early. For 1000 bytes with a cut at 300 and pieces of 128, the writes are 128, 128 and
    // 44 bytes; the next call, at offset 300, returns false.
    const std::size_t limit = fault.drop_after.value_or(body->size());
    const std::size_t piece = fault.piece > 0 ? fault.piece : 65536;
    const long interval = fault.interval_ms;
    res.set_content_provider(
        body->size(), type.empty() ? "application/octet-stream" : type,
        [body, limit, piece, interval](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
            if (offset >= limit) return false;  // the connection closes mid-body
            if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            std::size_t n = std::min({length, piece, limit - offset});
            return sink.write(body->data() + offset, n);
        });
}

void Double::json_answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Bodies of recorded requests may hold bytes that are not UTF-8.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Double::code_answer(httplib::Response& res, int status, const std::string& code,
                         const std::string& error) {
    json_answer(res, status, Json{{"code", code}, {"error", error}});
}

// ---- accounts and tokens ----

std::optional<Json> Double::account(const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(user_id);
    if (it == accounts_.end()) return std::nullopt;
    return *it;
}

// Compares exactly and only against string fields, so an account whose mobileNumber is null is
// passed over and does not raise a type error.
std::optional<Json> Double::account_by(const std::string& field, const std::string& value) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, a] : accounts_.items()) {
        auto f = a.find(field);
        if (f != a.end() && f->is_string() && f->get<std::string>() == value) return a;
    }
    return std::nullopt;
}

// Replaces the whole account, so a caller changing one field must first read the account and hand
// all of it back. An account without a string `userId` throws before anything is changed.
void Double::put_account(const Json& account) {
    std::lock_guard lock(mutex_);
    accounts_[account.at("userId").get<std::string>()] = account;
    save_locked();
}

// Adds a pair and leaves earlier ones valid, so a user can be signed in on several devices. The 0
// in the refresh token is no expiry: refresh() does not look at that field.
Json Double::issue_tokens(const std::string& user_id, const std::string& device_key) {
    std::lock_guard lock(mutex_);
    std::string access = "at-" + random_hex(16);
    std::string refresh = "rt-" + random_hex(16);
    access_[access] = Token{user_id, device_key, now_s() + access_ttl_};
    refresh_[refresh] = Token{user_id, device_key, 0};
    save_locked();
    std::string dc = "DC1";
    if (auto it = accounts_.find(user_id); it != accounts_.end()) {
        dc = it->value("dcGroupCode", "DC1");
    }
    return Json{{"accessToken", access},
                {"refreshToken", refresh},
                {"expiresIn", access_ttl_},
                {"dcGroupCode", dc}};
}

// No lock is held here because account() and issue_tokens() each take it. Fields the account lacks
// come out as null, so the client finds each key present.
Json Double::sign_in_record(const std::string& user_id, const std::string& device_key) {
    Json a = account(user_id).value_or(Json::object());
    Json tokens = issue_tokens(user_id, device_key);
    Json r = Json::object();
    for (const char* k : {"userId", "firstName", "lastName", "emailId", "mobileNumber"}) {
        r[k] = a.value(k, Json());
    }
    r["deviceKey"] = device_key;
    for (const char* k :
         {"dcGroupCode", "rootFolderKey", "authProviderId", "allocatedSpace", "status"}) {
        r[k] = a.value(k, Json());
    }
    r["profilePhotoPath"] = nullptr;
    r["profileIconPhotoPath"] = nullptr;
    r["isMobileNumVerified"] = "Y";
    r["isEmailIdVerified"] = "Y";
    r["authToken"] = Json{{"accessToken", tokens["accessToken"]},
                          {"refreshToken", tokens["refreshToken"]},
                          {"expiresIn", tokens["expiresIn"]}};
    return r;
}

std::optional<Session> Double::session_of(const std::string& authorization) {
    // After `Basic ` comes the base64 of the access token alone, not of a name and password pair.
    const std::string prefix = "Basic ";
    if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
    std::string token = base64_decode(authorization.substr(prefix.size()));
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    // A token is already expired in the second its time is reached: issued at 1000 with a lifetime
    // of 60, it works through 1059 and is refused from 1060. An expires_at of 0 is therefore
    // always in the past.
    if (it == access_.end() || it->second.expires_at <= now_s()) return std::nullopt;
    return Session{it->second.user_id, it->second.device_key};
}

std::optional<Json> Double::refresh(const std::string& refresh_token) {
    Token t;
    {
        std::lock_guard lock(mutex_);
        auto it = refresh_.find(refresh_token);
        if (it == refresh_.end()) return std::nullopt;
        t = it->second;
        // Looked up and removed under one lock, so of two simultaneous calls with the same token
        // only one gets a new pair. The removal is saved by issue_tokens, in the same write as the
        // new pair.
        refresh_.erase(it);  // refresh tokens are used once
    }
    return issue_tokens(t.user_id, t.device_key);
}

// Leaves refresh tokens alone, so the client can still get a new pair; revoke_tokens takes both
// kinds. An empty user id means every user.
void Double::expire_access_tokens(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    for (auto& [tok, t] : access_) {
        if (user_id.empty() || t.user_id == user_id) t.expires_at = 0;
    }
    save_locked();
}

void Double::revoke_tokens(const std::string& user_id, const std::string& device_key) {
    std::lock_guard lock(mutex_);
    for (auto* m : {&access_, &refresh_}) {
        for (auto it = m->begin(); it != m->end();) {
            // An empty argument matches anything, and both must match: a user with no device key
            // loses the tokens of all devices, and two empty arguments clear both maps.
            bool match = (user_id.empty() || it->second.user_id == user_id) &&
                         (device_key.empty() || it->second.device_key == device_key);
            // erase() gives the next iterator; stepping on from an erased one would be undefined.
            it = match ? m->erase(it) : std::next(it);
        }
    }
    save_locked();
}

// Applies to tokens issued from now on; those already given out keep their expiry time.
void Double::set_access_ttl(long seconds) {
    std::lock_guard lock(mutex_);
    access_ttl_ = seconds;
}

// A new password replaces the one before it for the same target, so only the latest is accepted.
// It is padded to six digits, and the zeros count because check_otp compares text: 4711 is sent as
// `004711`.
std::string Double::new_otp(const std::string& target) {
    unsigned char b[4];
    RAND_bytes(b, sizeof(b));
    unsigned v = (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) % 1000000u;
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%06u", v);
    {
        std::lock_guard lock(mutex_);
        otps_[target] = buf;
    }
    std::cout << "OTP for " << target << ": " << buf << std::endl;
    return buf;
}

// A wrong guess leaves the password usable and is not counted here; the caller does that with
// count_attempt. A right one uses up the password and clears the count.
bool Double::check_otp(const std::string& target, const std::string& otp) {
    std::lock_guard lock(mutex_);
    auto it = otps_.find(target);
    if (it == otps_.end() || it->second != otp) return false;
    otps_.erase(it);
    attempts_.erase(target);
    return true;
}

std::optional<std::string> Double::last_otp(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = otps_.find(target);
    if (it == otps_.end()) return std::nullopt;
    return it->second;
}

int Double::count_attempt(const std::string& target) {
    std::lock_guard lock(mutex_);
    // A target not seen before starts at 0, so its first attempt returns 1.
    return ++attempts_[target];
}

std::string Double::new_qr() {
    std::string id = random_hex(16);
    {
        std::lock_guard lock(mutex_);
        // An empty user id marks a code that is waiting for approval. qr_user gives nothing for a
        // waiting code and for an unknown one alike; qr_known tells the two apart.
        qrs_[id] = "";
    }
    std::cout << "QR id: " << id << std::endl;
    return id;
}

bool Double::qr_known(const std::string& qr) const {
    std::lock_guard lock(mutex_);
    return qrs_.count(qr) != 0;
}

void Double::approve_qr(const std::string& qr, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    qrs_[qr] = user_id;
}

std::optional<std::string> Double::qr_user(const std::string& qr) const {
    std::lock_guard lock(mutex_);
    auto it = qrs_.find(qr);
    if (it == qrs_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

void Double::complete_social(const std::string& unique_id, const Json& outcome) {
    std::lock_guard lock(mutex_);
    social_[unique_id] = outcome;
}

// Reading does not remove the outcome, so a client that asks repeatedly gets the same one until
// complete_social replaces it.
std::optional<Json> Double::social_outcome(const std::string& unique_id) const {
    std::lock_guard lock(mutex_);
    auto it = social_.find(unique_id);
    if (it == social_.end()) return std::nullopt;
    return it->second;
}

// ---- state folder ----

void Double::save_locked() const {
    Json s = Json::object();
    s["accounts"] = accounts_;
    Json access = Json::object();
    for (const auto& [k, t] : access_) {
        access[k] =
            Json{{"userId", t.user_id}, {"deviceKey", t.device_key}, {"expiresAt", t.expires_at}};
    }
    Json refresh = Json::object();
    for (const auto& [k, t] : refresh_) {
        refresh[k] = Json{{"userId", t.user_id}, {"deviceKey", t.device_key}};
    }
    s["accessTokens"] = access;
    s["refreshTokens"] = refresh;
    auto file = state_dir_ / "state.json";
    auto tmp = state_dir_ / "state.json.tmp";
    {
        // The stream's own block closes, and so flushes, the temporary file before it is renamed.
        // The rename puts the finished text in place in one step, so state.json is not seen half
        // written.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << s.dump(2);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
}

// Takes no lock, as it runs in the constructor before any request can arrive. A missing or
// unreadable state file leaves the maps empty, and the constructor then adds its built-in
// accounts.
void Double::load() {
    std::ifstream in(state_dir_ / "state.json", std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    Json s = Json::parse(ss.str(), nullptr, false);
    if (s.is_discarded() || !s.is_object()) return;
    accounts_ = s.value("accounts", Json::object());
    // Held in a named variable because items() only refers to the object; looping over the items
    // of a temporary would read it after it is destroyed.
    const Json access = s.value("accessTokens", Json::object());
    for (const auto& [k, v] : access.items()) {
        // A saved token without `expiresAt` gets 0 and so counts as expired.
        access_[k] =
            Token{v.value("userId", ""), v.value("deviceKey", ""), v.value("expiresAt", 0LL)};
    }
    const Json refresh = s.value("refreshTokens", Json::object());
    for (const auto& [k, v] : refresh.items()) {
        refresh_[k] = Token{v.value("userId", ""), v.value("deviceKey", ""), 0};
    }
}

// ---- control interface ----

void Double::add_control_routes(httplib::Server& server, const std::string& base_url) {
    // A body that is empty, unparsable or not an object becomes `{}`, and each handler then works
    // with its defaults.
    auto body_of = [](const httplib::Request& req) {
        Json j = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
        return j.is_object() ? j : Json::object();
    };
    server.Get("/__control/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    server.Get("/__control/config",
               [this, base_url](const httplib::Request&, httplib::Response& res) {
                   // Built at each request, so routes registered after this one are in the answer
                   // too.
                   json_answer(res, 200, config_for(base_url));
               });
    // {"route": key, "answers": [{status, code, body, raw, non_json, stall_ms, drop}, ...]}
    // Each answer serves one following call of the route, in order; an
    // answer without `status` (and without `drop`) lets the route answer.
    server.Post("/__control/script",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    std::string key = b.value("route", "");
                    std::lock_guard lock(mutex_);
                    auto& s = scripts_[key];
                    // Scripts replace what is still queued unless `replace` is false. Posting a
                    // route without answers therefore puts it back to normal.
                    if (b.value("replace", true)) s.answers.clear();
                    for (const auto& a : b.value("answers", Json::array())) s.answers.push_back(a);
                    res.status = 204;
                });
    server.Get("/__control/requests", [this](const httplib::Request& req, httplib::Response& res) {
        std::string route = req.has_param("route") ? req.get_param_value("route") : "";
        Json out = Json::array();
        std::lock_guard lock(mutex_);
        for (const auto& r : received_) {
            // The filter is the configuration key given to route_on, not the URL path.
            if (!route.empty() && r.route != route) continue;
            Json headers = Json::array();
            // Pairs in an array, not an object: this keeps the order and lets a header occur
            // twice.
            for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
            out.push_back(Json{{"method", r.method},
                               {"path", r.path},
                               {"route", r.route},
                               {"headers", headers},
                               {"headersOrdered", r.headers_ordered},
                               {"body", r.body},
                               {"bodySize", r.body_size},
                               {"bodyMd5", r.body_md5}});
        }
        json_answer(res, 200, out);
    });
    server.Delete("/__control/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        received_.clear();
        res.status = 204;
    });
    server.Post("/__control/accounts",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    if (!b.contains("userId"))
                        return code_answer(res, 400, "CTRL0001", "userId missing");
                    put_account(b);
                    res.status = 204;
                });
    // {"userId", "deviceKey"} -> a fresh token pair, as if the user signed in.
    server.Post("/__control/session",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    std::string user = b.value("userId", "u1001");
                    // issue_tokens does not check that the user exists, so it is checked here.
                    if (!account(user)) return code_answer(res, 404, "CTRL0002", "no such user");
                    json_answer(res, 200, issue_tokens(user, b.value("deviceKey", "")));
                });
    server.Post("/__control/expire",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    // Without a `userId` the access tokens of every user expire.
                    expire_access_tokens(body_of(req).value("userId", ""));
                    res.status = 204;
                });
    server.Post("/__control/revoke",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    // An empty request revokes every token, since both arguments are then empty.
                    revoke_tokens(b.value("userId", ""), b.value("deviceKey", ""));
                    res.status = 204;
                });
    server.Post("/__control/settings",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    if (b.contains("accessTtl")) set_access_ttl(b["accessTtl"].get<long>());
                    if (b.contains("apiKey") || b.contains("appSecret")) {
                        // The lock covers just the two keys: set_access_ttl above takes mutex_
                        // itself. A key left out of the request keeps its current value.
                        std::lock_guard lock(mutex_);
                        api_key_ = b.value("apiKey", api_key_);
                        app_secret_ = b.value("appSecret", app_secret_);
                    }
                    if (b.contains("pageSize"))
                        storage_.set_page_size(b["pageSize"].get<std::size_t>());
                    if (b.contains("ignoreRange")) set_ignore_ranges(b["ignoreRange"].get<bool>());
                    if (b.contains("keepState"))
                        storage_.set_keep_state(b["keepState"].get<bool>());
                    res.status = 204;
                });
    server.Get("/__control/otp", [this](const httplib::Request& req, httplib::Response& res) {
        // Reads the password without using it up, so the client can still sign in with it
        // afterwards.
        auto otp = last_otp(req.get_param_value("target"));
        if (!otp) return code_answer(res, 404, "CTRL0003", "no password sent");
        json_answer(res, 200, Json{{"otp", *otp}});
    });
    server.Post("/__control/qr/approve",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    approve_qr(b.value("qrUnique", ""), b.value("userId", "u1001"));
                    res.status = 204;
                });
    // {"uniqueId", "userId"} completes a browser sign-in; {"uniqueId", "code"}
    // refuses it with 412 and that code.
    server.Post("/__control/social/complete",
                [this, body_of](const httplib::Request& req, httplib::Response& res) {
                    Json b = body_of(req);
                    // The whole request is stored as the outcome, and what reads it decides by its
                    // fields whether the sign-in succeeded or was refused.
                    complete_social(b.value("uniqueId", ""), b);
                    res.status = 204;
                });
}

// ---- helpers ----

Json body_json(const httplib::Request& req) {
    Json j = Json::parse(req.body, nullptr, false);
    return j.is_object() ? j : Json::object();
}

// An absent key, a null and a value of another type all read as empty, so callers need not check
// the type first.
std::string text_or_empty(const Json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string lowercase(std::string text) {
    // The cast to unsigned matters: std::tolower is undefined for the negative values a plain char
    // can have.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte on unsigned values, so the shift below gives an index from 0 to 15. In
    // the C locale a space becomes `%20`, a slash `%2F`, and the two UTF-8 bytes C3 A9 become
    // `%C3%A9`.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Double::base64_encode(const std::string& bytes) {
    // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. Five bytes need 4 * 2 + 1 = 9, and the resize below drops the NUL to leave 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Returns an empty string both for empty input and for text that is not valid base64, so a caller
// cannot tell the two apart.
std::string Double::base64_decode(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return "";
    std::string out(3 * text.size() / 4 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return "";
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. `YWI=` gives 3, and one `=` takes it
    // down to the 2 bytes of `ab`; with two of them a single byte is left.
    if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// The text is twice as long as the count asked for: the tokens' 16 bytes become 32 characters.
std::string Double::random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace orvacloud::service_double
