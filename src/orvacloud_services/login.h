// The account and security service client: request headers and bodies,
// sign-in by one-time password, brand ID, QR code and social provider, the
// process-wide token refresh, profile, quota, family and promotion queries,
// self-care page, one-time web links, app version, logout and leaving a
// family plan.  Every call runs on its caller's thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/json.h"
#include "http_calls/http_calls.h"

namespace orvacloud::login {

using http_calls::HttpResponse;

// Raw-response result: the response as it came (any status), no response
// (the HTTP layer gave none), or ReturnCode::failure after an error inside
// the call.
class RawResult {
public:
    RawResult(std::optional<HttpResponse> r) : response_(std::move(r)) {}  // NOLINT
    static RawResult failure() {
        RawResult r(std::nullopt);
        r.failed_ = true;
        return r;
    }
    bool is_failure() const { return failed_; }
    bool is_none() const { return !failed_ && !response_; }
    bool has_response() const { return response_.has_value(); }
    const HttpResponse& response() const { return *response_; }
    const std::optional<HttpResponse>& optional_response() const { return response_; }

private:
    std::optional<HttpResponse> response_;
    bool failed_ = false;
};

// Pair result: (success, response) or (failure, none).
using PairResult = std::pair<ReturnCode, std::optional<HttpResponse>>;

// Result of refresh_token_flow: (success, Base64 access token),
// (failure, refused status) or (failure, none).
struct RefreshResult {
    ReturnCode code = ReturnCode::failure;
    std::optional<std::string> token;
    std::optional<long> status;
};

// ---- headers, bodies and addresses ----

// Members of the request-header catalogue, numbered as the service
// documents them.
enum class Header : int {
    api_key = 1,
    app_secret,
    user_id,
    device_key,
    device_type,
    client_details,
    authorization,
    content_type,
    accept_language,
    user_agent
};
// Builds the header map in `order`.  `authorization` is the full value
// ("Basic ..."), needed only when the order holds it.  Throws when
// `X-Client-Details` cannot be built (no platform or app version).
http_calls::Headers build_headers(const std::vector<Header>& order,
                                  const std::optional<std::string>& user_id,
                                  const std::optional<std::string>& authorization);
// "Basic " + Base64 of the running application's access token; throws when
// no application runs, it holds no token, or the token is not ASCII.
std::string current_authorization();
// The same for a token read before (the one a request goes out with).
std::string authorization_for(const std::optional<std::string>& token);

// `securityURL` joined with the configuration value of `path_key`.
std::string service_address(const std::string& path_key);

enum class DeviceInfoForm { full, brand_id, qr };
Json device_info(DeviceInfoForm form);

// A random id (UUID version 4) for tying a browser or QR sign-in to this
// client.
std::string new_sign_in_id();

// ---- token refresh ----

RawResult orvacloud_idamtoken_refresh(const std::string& user_id, const std::string& refresh_token);
// Writes the tokens of a refresh answer: both tokens to the secret store,
// `expires_in` to the user's row (whose token columns are cleared).  Throws
// on failure.
void update_user_token(const std::string& user_id, const Json& token_details);
// `refused_access_token` is the token the caller's request was refused
// with, when it knows it: if another thread replaced that token while this
// one waited for the lock, the current token is returned without a second
// refresh, so callers refused at the same moment refresh once.
RefreshResult refresh_token_flow(
    const std::string& user_id,
    const std::optional<std::string>& refused_access_token = std::nullopt);
// The refresh token stored for the user: the secret store's, else the one a
// row written by an older client still holds.  Throws when the user has no
// row or it cannot be read.
std::string stored_refresh_token(const std::string& user_id);

// Whether a refused answer says the access token expired: 401 with the
// JSON `code` "VEKGA0401".  Throws for a 401 whose body is not a JSON object.
bool expired_token(const HttpResponse& response);

// The lock that runs one refresh at a time in the whole process.  A caller
// waits for it no longer than one refresh may last (refresh_wait_seconds),
// then fails as a refresh that got no answer.
std::timed_mutex& refresh_mutex();
long refresh_wait_seconds();
// The most a token refresh answer may bring: two tokens and a few fields.
inline constexpr std::size_t kMaxTokenAnswerBytes = 64 * 1024;

// How a refused refresh signs the user out.  `request_sign_out` must not
// wait for the sign-out: the client lifecycle starts it on its own thread
// (its UI steps go through ui_bridge) and returns.  `logout_in_progress`
// says whether a sign-out is already under way.
struct SignOutHooks {
    std::function<bool()> logout_in_progress;
    std::function<void()> request_sign_out;
};
void set_sign_out_hooks(SignOutHooks hooks);

// ---- signed queries ----

PairResult orvacloud_user_profile(const std::string& user_id);
PairResult orvacloud_users(const std::string& user_id);
PairResult orvacloud_user_promotions(const std::string& user_id);
PairResult orvacloud_member_details(const std::string& user_id);
PairResult orvacloud_self_care_redirection(const std::string& user_id);
// The answer as it came, or none (also after an error).
std::optional<HttpResponse> orvacloud_nonce(const std::string& user_id,
                                            const std::string& view_type);
PairResult orvacloud_app_version();
PairResult orvacloud_logout(const std::string& user_id);
PairResult leave_family_share(const std::string& user_id);

// ---- sign-in ----

RawResult send_otp_for_login(const std::optional<std::string>& emailId = std::string(),
                             const std::optional<std::string>& mobileNumber = std::string(),
                             bool enterpriseMode = false);
RawResult orvacloud_otp_login(bool enterprise_mode, const std::string& otp,
                              const std::optional<std::string>& emailId = std::string(),
                              const std::optional<std::string>& mobileNumber = std::string());
RawResult orvaid_send_otp_for_login(const std::optional<std::string>& mobileNumber);
RawResult orvaid_otp_login(const std::string& otp, const std::optional<std::string>& mobileNumber);
RawResult orvacloud_social_login(const Json& authProviderId, const std::string& uuid);
RawResult create_qr_mark();
RawResult orvacloud_qr_login(const std::string& qrUnique);

}  // namespace orvacloud::login
