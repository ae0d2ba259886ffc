// The service double's core: accounts and tokens (kept in a state folder),
// scripted answers per route, the record of received requests and the
// helpers every route file uses.
#pragma once

#include <httplib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvacloud::service_double {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One received request.
struct Received {
    std::string method;
    std::string path;    // path and query as sent
    std::string route;   // the configuration key of the route ("" for unknown paths)
    HeaderList headers;  // in the order the client sent them
    bool headers_ordered = false;  // false over HTTPS (order not observable)
    std::string body;
};

// The signed-in session a valid access token belongs to.
struct Session {
    std::string user_id;
    std::string device_key;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Double {
public:
    Double(std::filesystem::path state_dir, bool https);

    // The base every account route hangs under, e.g. "/security/".
    static constexpr const char* kSecurityBase = "/security/";

    // Registers a route: `config_key` names it in scripts and records and is
    // the configuration key of its path; `path` is relative to the security
    // base (a regex as httplib takes it); `config_path` is the value the
    // configuration gets (defaults to `path`).
    void route(httplib::Server& server, const std::string& method, const std::string& config_key,
               const std::string& path, Handler handler, const std::string& config_path = "");

    // Configuration keys of every route, plus securityURL for `base_url`.
    Json config_for(const std::string& base_url) const;

    // ---- answers ----
    static void json_answer(httplib::Response& res, int status, const Json& body);
    static void code_answer(httplib::Response& res, int status, const std::string& code,
                            const std::string& error = "");

    // ---- accounts and tokens ----
    // Account by user id / by mobile number ("+91...") / by e-mail.
    std::optional<Json> account(const std::string& user_id) const;
    std::optional<Json> account_by(const std::string& field, const std::string& value) const;
    void put_account(const Json& account);
    // Issues a fresh token pair for the user on `device_key`.
    Json issue_tokens(const std::string& user_id, const std::string& device_key);
    // The user's record as the sign-in answers carry it, with fresh tokens.
    Json sign_in_record(const std::string& user_id, const std::string& device_key);
    // Session of a "Basic <base64(token)>" header; nullopt when unknown or
    // expired.
    std::optional<Session> session_of(const std::string& authorization);
    // Swaps a refresh token for a new pair; nullopt when it is not valid.
    std::optional<Json> refresh(const std::string& refresh_token);
    void expire_access_tokens(const std::string& user_id);  // "" = everybody
    void revoke_tokens(const std::string& user_id, const std::string& device_key);
    void set_access_ttl(long seconds);

    // One-time passwords and sign-in ids.
    std::string new_otp(const std::string& target);
    bool check_otp(const std::string& target, const std::string& otp);
    std::optional<std::string> last_otp(const std::string& target) const;
    int count_attempt(const std::string& target);  // consecutive sends
    std::string new_qr();
    bool qr_known(const std::string& qr) const;
    void approve_qr(const std::string& qr, const std::string& user_id);
    std::optional<std::string> qr_user(const std::string& qr) const;
    // Social sign-in: a completed id maps to a user id or a refusal code.
    void complete_social(const std::string& unique_id, const Json& outcome);
    std::optional<Json> social_outcome(const std::string& unique_id) const;

    // ---- control ----
    void add_control_routes(httplib::Server& server, const std::string& base_url);

    static std::string base64_encode(const std::string& bytes);
    static std::string base64_decode(const std::string& text);
    static std::string random_hex(std::size_t bytes);

private:
    struct Token {
        std::string user_id;
        std::string device_key;
        long long expires_at = 0;  // seconds since the epoch
    };
    struct Script {
        std::deque<Json> answers;
    };

    // Applies the next scripted answer of `key`; true when it answered.
    bool scripted(const std::string& key, const httplib::Request& req, httplib::Response& res);
    void record(const std::string& key, const httplib::Request& req);
    void save_locked() const;
    void load();

    std::filesystem::path state_dir_;
    bool https_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> config_paths_;  // key -> path
    std::map<std::string, Script> scripts_;
    std::vector<Received> received_;
    Json accounts_ = Json::object();  // user id -> account
    std::map<std::string, Token> access_;
    std::map<std::string, Token> refresh_;
    std::map<std::string, std::string> otps_;
    std::map<std::string, int> attempts_;
    std::map<std::string, std::string> qrs_;  // qr id -> user id ("" pending)
    std::map<std::string, Json> social_;
    long access_ttl_ = 3600;
};

// Routes of the account and security service (routes_account.cpp).
void add_account_routes(Double& d, httplib::Server& server);

// Ordered header list of the request being handled, when the socket tap saw
// it (plain HTTP); nullopt otherwise.
std::optional<HeaderList> take_ordered_headers(int remote_port);
// Closes the connection of the request being handled without an answer.
void drop_connection(int remote_port);
void enable_header_tap(bool on);

}  // namespace orvacloud::service_double
