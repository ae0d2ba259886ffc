// The service double's core: accounts and tokens (kept in a state folder),
// the storage side (storage.h), scripted answers and faults per route, the
// record of received requests and the helpers every route file uses.
#pragma once

#include <httplib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage.h"

namespace orvacloud::service_double {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One received request.
struct Received {
    std::string method;
    std::string path;              // path and query as sent
    std::string route;             // the configuration key of the route ("" for unknown paths)
    HeaderList headers;            // in the order the client sent them
    bool headers_ordered = false;  // false over HTTPS (order not observable)
    std::string body;              // kept up to kKeptBody bytes
    std::size_t body_size = 0;
    std::string body_md5;
    static constexpr std::size_t kKeptBody = 1 << 20;
};

// The signed-in session a valid access token belongs to.
struct Session {
    std::string user_id;
    std::string device_key;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The URL bases the routes hang under; each is a configuration key of the
// client ("securityURL", "nmsURL", ...) except `root`.
enum class Base { security, nms, storage, upload, download, share, root };

class Double {
public:
    Double(std::filesystem::path state_dir, bool https);

    // The device settings carry a complete windowsConfig (else an empty
    // one, and the client keeps its configured values).
    void set_client_settings(bool on) { client_settings_ = on; }
    bool client_settings() const { return client_settings_; }

    // The base every account route hangs under, e.g. "/security/".
    static constexpr const char* kSecurityBase = "/security/";
    // "/security/", "/nms/", "/storage/", "/upload/", "/download/", "/share/", "/".
    static const char* base_path(Base base);

    // Registers a route: `config_key` names it in scripts and records and is
    // the configuration key of its path; `path` is relative to the security
    // base (a regex as httplib takes it); `config_path` is the value the
    // configuration gets (defaults to `path`).
    void route(httplib::Server& server, const std::string& method, const std::string& config_key,
               const std::string& path, Handler handler, const std::string& config_path = "");
    // The same under another base.  `in_config` false keeps the key out of
    // the configuration (routes reached by URLs the service hands out).
    void route_on(Base base, httplib::Server& server, const std::string& method,
                  const std::string& config_key, const std::string& path, Handler handler,
                  const std::string& config_path = "", bool in_config = true);

    // Configuration keys of every route, plus the base URLs for `base_url`.
    Json config_for(const std::string& base_url) const;

    // The double's own address ("http://127.0.0.1:PORT/"), known once it
    // listens.
    void set_base_url(const std::string& base_url);
    std::string base_url() const;

    // ---- signed requests ----
    // Checks the signed-in headers: X-API-Key and X-App-Secret (403
    // "VEKGA0405"), the Authorization token (401 "VEKGA0401" when unknown or
    // expired), X-User-Id of the token's user (403 "VEKGA0403").  Writes the
    // refusal and returns nullopt when one fails.
    std::optional<Session> signed_in(const httplib::Request& req, httplib::Response& res,
                                     bool check_keys = true);
    // The same without writing: throws the refusal.
    Session require_signed_in(const httplib::Request& req, bool check_keys = true);
    void set_app_keys(const std::string& api_key, const std::string& app_secret);

    Storage& storage() { return storage_; }
    // Downloads answer a Range request with the whole file (200) while set.
    bool ignore_ranges() const { return ignore_ranges_; }
    void set_ignore_ranges(bool on) { ignore_ranges_ = on; }

    // ---- what the other routes keep ----
    // The app-version answer (replaced by the control route).
    Json version_answer() const;
    void set_version_answer(const Json& answer);
    // The installer bytes served at /download/installer.
    std::string installer() const;
    void set_installer(const std::string& bytes);
    // Analytics events received, per user id.
    void add_analytics(const std::string& user_id, const Json& events);
    Json analytics(const std::string& user_id) const;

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
    // How the body of an answer reaches the client: cut off after
    // `drop_after` bytes, and/or in pieces of `piece` bytes every
    // `interval_ms`.
    struct BodyFault {
        std::optional<std::size_t> drop_after;
        std::size_t piece = 0;
        long interval_ms = 0;
        bool active() const { return drop_after.has_value() || piece > 0; }
    };

    // Applies the next scripted answer of `key`; true when it answered.
    // Body faults of the answer land in `fault`.
    bool scripted(const std::string& key, const httplib::Request& req, httplib::Response& res,
                  BodyFault& fault);
    static void apply_body_fault(const BodyFault& fault, httplib::Response& res);
    void record(const std::string& key, const httplib::Request& req);
    void save_locked() const;
    void load();

    std::filesystem::path state_dir_;
    bool https_;
    bool client_settings_ = false;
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
    std::string base_url_;
    std::string api_key_ = "local-double-api-key";
    std::string app_secret_ = "local-double-app-secret";
    Json version_answer_;
    std::string installer_;
    std::map<std::string, Json> analytics_;
    std::atomic<bool> ignore_ranges_{false};
    Storage storage_;
};

// Routes of the account and security service (routes_account.cpp).
void add_account_routes(Double& d, httplib::Server& server);
// Listings, delta, downloads and pictures (routes_storage.cpp).
void add_storage_routes(Double& d, httplib::Server& server);
// Folder and metadata operations, backup folders, analytics, shares
// (routes_nms.cpp).
void add_nms_routes(Double& d, httplib::Server& server);
// Single and chunked uploads (routes_upload.cpp).
void add_upload_routes(Double& d, httplib::Server& server);
// E-mailing a public link (routes_share.cpp).
void add_share_routes(Double& d, httplib::Server& server);
// Control routes of the storage side (control_storage.cpp).
void add_storage_control_routes(Double& d, httplib::Server& server);
// Download routes for edge cases of the client (routes_download_extra.cpp).
void add_download_extra_routes(Double& d, httplib::Server& server);

// Request helpers shared by the route files.
Json body_json(const httplib::Request& req);
std::string text_or_empty(const Json& j, const char* key);
std::string lowercase(std::string text);
// Percent-encodes everything but the unreserved characters.
std::string url_encode(const std::string& text);
// The URL of the picture stored under `name` (null when there is none):
// "<base>download/pictures/<name>" (signed) or "<base>pics/<name>" (public).
Json picture_url(Double& d, const std::string& name);

// Ordered header list of the request being handled (`method` `target` from
// `remote_port`), when the socket tap saw it (plain HTTP); nullopt
// otherwise.  Heads the tap saw before it on that port and nobody took (the
// control routes' own, or those of an earlier connection from the same
// port, which loopback hands out again at once) are dropped.
std::optional<HeaderList> take_ordered_headers(int remote_port, const std::string& method,
                                               const std::string& target);
// Closes the connection of the request being handled without an answer.
void drop_connection(int remote_port);
void enable_header_tap(bool on);

}  // namespace orvacloud::service_double
