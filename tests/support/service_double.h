// Starts the local service double (orvacloud-service-double) as a child
// process on a free loopback port, talks to its control routes and points
// the client's configuration at it.  Stops it when destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/logger.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {

class ServiceDouble {
public:
    struct Options {
        bool https = false;
        std::string host = "127.0.0.1";  // "::1" for an IPv6-only double
        bool client_settings = false;    // complete device settings
    };
    ServiceDouble() : ServiceDouble(Options{}) {}
    explicit ServiceDouble(Options options);
    ~ServiceDouble();
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" (or https).
    std::string base_url() const;
    // The service keys of the double: securityURL and every route path.
    Json service_config();
    // The shipped resource/config.json with the double's keys over it,
    // then `extra` over that, installed as the client's configuration.
    Json apply_config(const Json& extra = Json::object());

    // A request as a client sends it, with nothing added (no repeat, no
    // network check): `target` is a full URL or a path under base_url().
    // A body cut short by the double shows as `transfer_error` with what
    // arrived in `body`.
    struct Answer {
        long status = 0;
        std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
        std::string body;
        bool transfer_error = false;
        std::string header(const std::string& name) const;
        Json json() const { return Json::parse(body); }
    };
    Answer request(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& headers,
                   const std::string& body = "");

    // ---- control ----
    // Sends a control request; returns (status, body text).
    std::pair<long, std::string> control(const std::string& method, const std::string& path,
                                         const std::string& body = "");
    // Scripts the next answers of a route (named by its configuration key).
    void script(const std::string& route, const Json& answers);
    // Requests received so far (of one route when given).
    Json requests(const std::string& route = "");
    void clear_requests();
    // A fresh token pair for a known user, as if signed in on `device_key`.
    Json session(const std::string& user_id, const std::string& device_key = "");
    void expire_tokens(const std::string& user_id = "");
    std::string otp(const std::string& target);
    // What the double printed.
    std::string console() const;

    // ---- the storage side ----
    // Adds folders and files to a user's tree, as items {"path": "Docs/a.txt",
    // "type": "folder" | "file", "content" | "contentBase64" | "size"} (a
    // `size` gives pattern bytes), and returns the tree (see tree()).
    Json seed(const std::string& user_id, const Json& items, bool replace = false);
    // A change made on the service by another device: `request` holds "op"
    // ("add", "modify", "rename", "move", "trash", "delete"), the object by
    // "path" or "objectKey", and "content"/"size", "name", "to" as the op
    // needs.  Returns the object as changed.
    Json change(const std::string& user_id, Json request);
    // The user's tree: {"rootKey", "usedSpace", "allocatedSpace",
    // "lastSyncDate", "objects": [{"path", "objectKey", ...}]}.  `area`
    // "drive", "backup" or "all"; trashed and deleted objects only with
    // `all_statuses`.
    Json tree(const std::string& user_id, const std::string& area = "drive",
              bool all_statuses = false);
    // The object at `path` in tree(), or null.
    Json object_at(const std::string& user_id, const std::string& path);
    // The bytes of the service's file at `path`.
    std::string content(const std::string& user_id, const std::string& path);
    void set_quota(const std::string& user_id, long long allocated_space);
    // Settings of the double: "pageSize", "ignoreRange", "accessTtl",
    // "apiKey", "appSecret".
    void settings(const Json& values);
    // Stores a picture ({"name" | "userId", "content", "public"}); its URL.
    std::string put_picture(const Json& picture);

    // PEM files of the HTTPS mode.
    const std::filesystem::path& cert_file() const { return cert_; }
    const std::filesystem::path& key_file() const { return key_; }

private:
    // The answer's JSON when its status is `expected`; else throws, with the
    // double's console when it answered nothing.
    Json expect(const std::pair<long, std::string>& answer, long expected,
                const std::string& what) const;
    std::string silent_detail(long status) const;

    TempDir dir_;
    bool https_ = false;
    std::string host_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path cert_, key_;
};

// A signed-in client against a fresh service double: configuration pointed
// at the double, device identity, a database with the user's row, tokens in
// the (file) secret store and the running session, the sign-in record, a
// captured log, a counting network check and recording sign-out hooks.
class AccountClientTest : public FreshEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    // Signs `user_id` in: row, stored tokens, session tokens, sign-in record.
    Json sign_in(const std::string& user_id);
    bool logged(const std::string& text) const;
    std::vector<std::string> log_lines() const;
    std::filesystem::path app_files() const { return tmp() / "appfiles"; }

    std::unique_ptr<ServiceDouble> double_;
    std::shared_ptr<logger::MemoryHandler> log_;
    std::string user_ = "u1001";
    Json tokens_;  // the tokens of the sign-in
    std::atomic<int> network_checks_{0};
    std::atomic<int> sign_outs_{0};
    std::atomic<bool> logout_in_progress_{false};
};

// Writes a self-signed certificate for 127.0.0.1/localhost and its key
// (openssl command); throws on failure.
void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

// Makes `bundle` (a PEM file, such as ServiceDouble::cert_file of an https
// double) an extra trust anchor of the request layer, through a
// certificate setting under `install_dir`; restore_tls_setting goes back
// to the installation's own.
void trust_bundle(const std::filesystem::path& install_dir, const std::filesystem::path& bundle);
void restore_tls_setting();

// The signed-in request headers for `tokens` (from ServiceDouble::session)
// with the shipped API key and secret.
std::vector<std::pair<std::string, std::optional<std::string>>> signed_headers(
    const Json& tokens, const std::string& user_id);

// Differences between a local folder and the files and folders of a tree
// from ServiceDouble::tree(): one line per path that is missing on either
// side or whose kind, size or MD5 differs.  Empty when they match.  Names
// in `ignore` (at any depth) are left out on the local side.
std::vector<std::string> tree_differences(const std::filesystem::path& folder, const Json& tree,
                                          const std::vector<std::string>& ignore = {});

// Values of header `name` in a recorded request (first match; nullopt when
// absent).
std::optional<std::string> header_of(const Json& request, const std::string& name);
// Header names of a recorded request, in order, keeping only `names`.
std::vector<std::string> header_names(const Json& request, const std::vector<std::string>& names);

}  // namespace orvacloud::testing
