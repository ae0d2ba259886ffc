// The token refresh: one refresh request, the writing of new tokens, and
// the process-wide refresh procedure with its sign-out on a rejected
// refresh token.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/common.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "platform/atomic_file.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::login {

namespace {

std::mutex g_hooks_mutex;
SignOutHooks& hooks() {
    static SignOutHooks h;
    return h;
}

// An absent key or a null gives nullopt; a value that is not a string gives its JSON text, so the
// number 42 comes back as "42".
std::optional<std::string> text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// `last_logged_user` of the sign-in record, or nullopt when nobody is
// signed in (no file, not JSON, no or null key).  Throws when the file
// cannot be read or is not a JSON object.
std::optional<std::string> last_logged_user() {
    auto folder = initialize::config_text("appFilesPath").value_or("");
    std::filesystem::path file = std::filesystem::path(folder) / "logged_detail.json";
    if (!std::filesystem::exists(file)) return std::nullopt;
    // The last argument turns parse exceptions off, so broken JSON comes back as a discarded value
    // and counts as nobody signed in, while valid JSON such as an array reaches the throw below.
    Json j = Json::parse(platform::read_whole_file(file), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    if (!j.is_object()) throw std::runtime_error("sign-in record is not a JSON object");
    return text_member(j, "last_logged_user");
}

// Turns the two outcomes without an answer into exceptions, which refresh_token_flow catches. The
// result is a reference, so the caller keeps the RawResult alive while using it.
const HttpResponse& require_response(const RawResult& r) {
    if (r.is_failure()) throw std::runtime_error("the refresh request failed");
    if (r.is_none()) throw std::runtime_error("no response to the refresh request");
    return r.response();
}

// Copies the hooks under the mutex and calls them after releasing it, so a hook that itself calls
// set_sign_out_hooks does not deadlock on the non-recursive mutex.
void request_sign_out() {
    SignOutHooks h;
    {
        std::lock_guard lock(g_hooks_mutex);
        h = hooks();
    }
    if (h.logout_in_progress && h.logout_in_progress()) return;
    if (h.request_sign_out) {
        h.request_sign_out();
    } else {
        logger::logger().error(
            "Sign-out after a refused token refresh: no client lifecycle installed", &log_params);
    }
}

}  // namespace

// The outer optional is empty when the row cannot be read, the inner one when there is no row;
// both throw. A non-empty token from stored_tokens wins over the one in the row, and the result is
// an empty string when neither place holds one.
std::string stored_refresh_token(const std::string& user_id) {
    auto user = local_store::fetch_user_data(user_id);
    if (!user) throw std::runtime_error("cannot read the user's row");
    if (!*user) throw std::runtime_error("no row for the user");
    if (auto tokens = local_store::stored_tokens(user_id);
        tokens && !tokens->refresh_token.empty()) {
        return tokens->refresh_token;
    }
    return (*user)->refresh_token.value_or("");
}

// One mutex for the whole process, so refreshes run one at a time. It is timed so that
// refresh_token_flow can give up after refresh_wait_seconds.
std::timed_mutex& refresh_mutex() {
    static std::timed_mutex m;
    return m;
}

// The wait is the time limit of one PUT with the largest accepted token answer and a request of 16
// * 1024 = 16384 bytes.
long refresh_wait_seconds() {
    // The request: the refresh token, the device's details and the headers.
    constexpr std::uint64_t kRequestBytes = 16 * 1024;
    return http_calls::call_time_limit(kMaxTokenAnswerBytes, kRequestBytes,
                                       http_calls::timeouts().put);
}

void set_sign_out_hooks(SignOutHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    hooks() = std::move(h);
}

// Returns whatever status comes back; judging it is left to refresh_token_flow. Exceptions from
// building or sending become a failure result, which is distinct from no response.
RawResult orvacloud_idamtoken_refresh(const std::string& user_id,
                                      const std::string& refresh_token) {
    try {
        http_calls::RequestOptions options;
        options.headers = build_headers(
            {Header::api_key, Header::app_secret, Header::user_id, Header::device_key,
             Header::device_type, Header::client_details, Header::content_type, Header::user_agent},
            user_id, std::nullopt);
        options.max_answer_bytes = kMaxTokenAnswerBytes;
        Json body = Json::object();
        body["refreshToken"] = refresh_token;
        body["deviceType"] = "D";
        body["deviceInfo"] = device_info(DeviceInfoForm::full);
        auto response =
            http_calls::put(service_address("tokenRefreshAPI"), dump_compact(body), options);
        logger::logger().info("Token refresh response: " + http_calls::text_of(response),
                              &log_params);
        return RawResult(std::move(response));
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred in token refresh ") + e.what(),
                                   &log_params);
        return RawResult::failure();
    }
}

// Throws when storing fails, so refresh_token_flow returns a default result rather than a token
// that was not stored.
void update_user_token(const std::string& user_id, const Json& token_details) {
    if (local_store::store_refreshed_tokens(user_id, token_details) != ReturnCode::success) {
        throw std::runtime_error("the refreshed tokens could not be stored");
    }
    logger::logger().info("User details updated successfully {}", &log_params);
}

// Holds the refresh mutex through the check, the requests and the storing. A token comes with
// ReturnCode::success, a refusal carries its status code unless nobody is signed in any more, and
// a timeout or exception gives a default RefreshResult. `refused_access_token` is the token a call
// was just rejected with; nullopt skips the check and goes straight to a request.
RefreshResult refresh_token_flow(const std::string& user_id,
                                 const std::optional<std::string>& refused_access_token) {
    std::unique_lock lock(refresh_mutex(), std::defer_lock);
    const long wait = refresh_wait_seconds();
    if (!lock.try_lock_for(std::chrono::seconds(wait))) {
        logger::logger().error(
            "Gave up waiting " + std::to_string(wait) + " seconds for another token refresh to end",
            &log_params);
        return RefreshResult{};
    }
    RefreshResult result;
    bool sign_out = false;
    try {
        // The token may have been replaced while this thread waited for the lock. If the call was
        // refused with A and the application now holds B, B is returned encoded and no request is
        // sent.
        if (refused_access_token) {
            auto current = initialize::app().access_token();
            if (current && *current != *refused_access_token) {
                result.token = deps::base64_encode_message(*current);
                result.code = ReturnCode::success;
                return result;
            }
        }
        std::string offered = stored_refresh_token(user_id);
        RawResult first = orvacloud_idamtoken_refresh(user_id, offered);
        // A pointer, because it is cleared on a refusal and may later point at the answer to the
        // second request.
        const HttpResponse* accepted = &require_response(first);
        // Declared out here so that the second answer outlives the branch that fetches it:
        // `accepted` may still point to it when the tokens are stored.
        RawResult second = RawResult(std::nullopt);
        if (accepted->status_code != 200) {
            const HttpResponse& refused = *accepted;
            accepted = nullptr;
            Json body = refused.json();
            logger::logger().error(
                "Refresh token failed with status code: " + std::to_string(refused.status_code) +
                    ", json_resp: " + body.dump(),
                &log_params);
            // Only 401 is taken as a refusal of the refresh token. A 500, for example, is returned
            // as the status and leaves the user signed in.
            if (refused.status_code != 401) {
                result.status = refused.status_code;
                return result;
            }
            if (!last_logged_user()) {
                logger::logger().info("User is already logged out, skipping logout");
                return result;
            }
            // Read again because the stored token may have changed during the request. Offered A
            // and still stored A means the current token is refused, so the user is signed out;
            // offered A but stored B means B gets one try.
            std::string stored = stored_refresh_token(user_id);
            // Tokens never reach the log: only whether they are the same.
            logger::logger().info("Refresh token called with = [" + std::to_string(offered.size()) +
                                  " characters], refresh token now present in DB = " +
                                  (stored == offered ? "the same token" : "a different token"));
            if (stored == offered) {
                logger::logger().info("Logging out user", &log_params);
                sign_out = true;
                result.status = 401;
            } else {
                second = orvacloud_idamtoken_refresh(user_id, stored);
                // A failed or missing second answer throws to the catch below, which returns
                // without a sign-out.
                const HttpResponse& again = require_response(second);
                if (again.status_code != 200) {
                    Json again_body = again.json();
                    logger::logger().error("Refresh token failed again with status code: " +
                                               std::to_string(again.status_code) +
                                               ", json_resp: " + again_body.dump(),
                                           &log_params);
                    sign_out = true;
                    result.status = again.status_code;
                } else {
                    accepted = &again;
                }
            }
        }
        if (accepted != nullptr) {
            Json details = accepted->json();
            auto access = text_member(details, "accessToken");
            update_user_token(user_id, details);
            // An answer without a data-centre code keeps the current one.
            if (auto dc = text_member(details, "dcGroupCode")) {
                initialize::app().set_userDCCode(ascii_lower(*dc));
            }
            if (!access) throw std::runtime_error("the refresh answer holds no access token");
            // Base64 only, without the "Basic " prefix, which send_signed in nms.cpp adds itself.
            result.token = deps::base64_encode_message(*access);
            result.code = ReturnCode::success;
        }
    } catch (const std::exception& e) {
        if (lock.owns_lock()) lock.unlock();
        logger::logger().exception(std::string("Error while refreshing token ") + e.what(),
                                   &log_params);
        return RefreshResult{};
    }
    // The sign-out is handed to the client lifecycle after the lock is
    // free: it stops workers that may wait for this lock, and it may have
    // to stop the thread that runs this refresh.
    lock.unlock();
    if (sign_out) request_sign_out();
    return result;
}

}  // namespace orvacloud::login
