// Signed queries of the account service (profile, users, promotions, family
// members, self-care page) with the refresh-and-repeat rule, the one-time
// web link, the app version, logout and leaving a family plan.
#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "shared_state/state.h"

namespace orvacloud::login {

namespace {

// The header order of signed requests. run_query also uses it for the repeat after a refresh,
// whatever order the first request had.
const std::vector<Header> kSigned = {
    Header::api_key,         Header::app_secret,     Header::user_id,       Header::device_key,
    Header::device_type,     Header::client_details, Header::authorization, Header::content_type,
    Header::accept_language, Header::user_agent};

enum class Verb { get, post };

// How one signed query logs and treats a missing answer.
struct Query {
    Verb verb;
    const char* path_key;
    // Applies to the first request alone; the repeat goes out in the order of kSigned.
    std::vector<Header> first_order;
    const char* refresh_failed_text;
    const char* exception_text;
    // Text of the 200 line for this answer.
    std::string (*success_line)(const HttpResponse&);
    // Line of a refusal (nullptr: none); `logs_params` whether it carries
    // the user id; `on_repeat` whether a refused repeat writes it too.
    std::string (*refusal_line)(const std::string& url, const HttpResponse&);
    bool refusal_with_params;
    bool refusal_on_repeat;
    // When false, a missing answer makes answer_of throw, and run_query then logs it under
    // exception_text.
    bool none_is_plain_failure;  // no answer: failure without a line
};

// Sends without a body and with the account answer limit. Returns nullopt when the HTTP layer gave
// no answer, which callers treat separately from a refusal.
std::optional<HttpResponse> send(Verb verb, const std::string& url, const http_calls::Headers& h) {
    http_calls::RequestOptions options;
    options.headers = h;
    options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
    return verb == Verb::get ? http_calls::get(url, std::nullopt, options)
                             : http_calls::post(url, std::nullopt, options);
}

// Turns a missing answer into an exception for the caller's catch block. The reference points into
// the optional passed in, so that optional must outlive it and must not be moved from while the
// reference is in use.
const HttpResponse& answer_of(const std::optional<HttpResponse>& r) {
    if (!r) throw std::runtime_error("the service gave no answer");
    return *r;
}

// Sends at most two requests. A 200 succeeds, a 401 with the expiry code leads to one refresh and
// one repeat, and other refusals fail at once. Standard exceptions end here as a logged failure,
// so callers need to check just the returned code.
PairResult run_query(const std::string& user_id, const Query& q) {
    const PairResult failure{ReturnCode::failure, std::nullopt};
    try {
        std::string url = service_address(q.path_key);
        // Read once and used twice: for the header and as the refused token given to the refresh.
        // Reading it again later could pick up a token another thread has just stored, and the
        // refresh would then take that new token for the refused one.
        auto used_token = initialize::app().access_token();
        auto first =
            send(q.verb, url, build_headers(q.first_order, user_id, authorization_for(used_token)));
        if (!first && q.none_is_plain_failure) return failure;
        const HttpResponse& answer = answer_of(first);
        if (answer.status_code == 200) {
            // The line is built before the answer is moved into the result, because answer refers
            // to the contents of first. A success_line that throws turns this 200 into a failure.
            logger::logger().info(q.success_line(answer), &log_params);
            return {ReturnCode::success, std::move(first)};
        }
        // A 401 whose body is not a JSON object throws here, so it is logged under exception_text
        // and not as a refusal.
        if (!expired_token(answer)) {
            if (q.refusal_line) {
                logger::logger().info(q.refusal_line(url, answer),
                                      q.refusal_with_params ? &log_params : nullptr);
            }
            return failure;
        }
        RefreshResult refreshed = refresh_token_flow(user_id, used_token);
        // Both conditions are tested because the token is dereferenced for the repeat below.
        if (refreshed.code != ReturnCode::success || !refreshed.token) {
            logger::logger().error(q.refresh_failed_text, &log_params);
            return failure;
        }
        std::string again_url = service_address(q.path_key);
        // The refreshed token is already Base64, so it needs just the prefix.
        auto again =
            send(q.verb, again_url, build_headers(kSigned, user_id, "Basic " + *refreshed.token));
        if (!again && q.none_is_plain_failure) return failure;
        const HttpResponse& second = answer_of(again);
        // A second refusal is final, even if it again reports an expired token, so one call cannot
        // loop through refreshes.
        if (second.status_code != 200) {
            if (q.refusal_line && q.refusal_on_repeat) {
                logger::logger().info(q.refusal_line(again_url, second),
                                      q.refusal_with_params ? &log_params : nullptr);
            }
            return failure;
        }
        logger::logger().info(q.success_line(second), &log_params);
        return {ReturnCode::success, std::move(again)};
    } catch (const std::exception& e) {
        logger::logger().exception(q.exception_text + std::string(e.what()), &log_params);
        return failure;
    }
}

// Works on its own copy, so kSigned stays unchanged. With device_type as a and client_details as
// b, "device_key, device_type, client_details, authorization" becomes "device_key, client_details,
// device_type, authorization".
std::vector<Header> reorder(std::vector<Header> order, Header a, Header b) {
    // Puts `b` immediately before `a` (both present).
    std::erase(order, b);
    // b was erased first, so it appears once in the result. The position of a is searched after
    // that erase, which could have shifted it.
    order.insert(std::find(order.begin(), order.end(), a), b);
    return order;
}

// The self-care page may carry session data: its lines show the status and
// the size of the answer, never its content.  The body must still be JSON.
std::string self_care_line(const HttpResponse& r) {
    (void)r.json();
    return "Users self care redirection api response: " + r.text() + ", " +
           std::to_string(r.body.size()) + " bytes";
}

}  // namespace

// The status is tested before the body is parsed, so refusals other than 401 need not carry JSON.
// A 401 with {"code":"VEKGA0401"} gives true; the same body with 403 gives false, as does a 401
// with another code or none.
bool expired_token(const HttpResponse& r) {
    if (r.status_code != 401) return false;
    Json body = r.json();
    if (!body.is_object()) throw std::runtime_error("401 answer is not a JSON object");
    auto it = body.find("code");
    // The type is tested before the value is read, since get<std::string>() throws on a number or
    // null.
    return it != body.end() && it->is_string() && it->get<std::string>() == "VEKGA0401";
}

PairResult orvacloud_user_profile(const std::string& user_id) {
    // Built once, on the first call, and then shared by later calls. The lambdas capture nothing,
    // which is what lets them be stored as plain function pointers. A missing answer to this query
    // is a failure without a log line.
    static const Query q{Verb::get,
                         "userProfileAPI",
                         kSigned,
                         "Token refresh failed during user profile api: {}",
                         "Exception occurred in user profile refresh ",
                         [](const HttpResponse& r) { return "User profile response: " + r.text(); },
                         [](const std::string&, const HttpResponse& r) {
                             return "Users api failed with resp-" + r.json().dump();
                         },
                         false,
                         false,
                         true};
    return run_query(user_id, q);
}

PairResult orvacloud_users(const std::string& user_id) {
    // The first request puts client_details ahead of device_type, while a repeat returns to the
    // order of kSigned. A refused repeat is logged here too, with the address it went to.
    static const Query q{
        Verb::get,
        "usersAPI",
        reorder(kSigned, Header::device_type, Header::client_details),
        "Token refresh failed during users api: {}",
        "Exception occurred in /security/users api ",
        [](const HttpResponse& r) { return "/security/users api response: " + r.text(); },
        [](const std::string& url, const HttpResponse& r) {
            return "Users API " + url + " failed with resp- " + r.json().dump();
        },
        false,
        true,
        false};
    return run_query(user_id, q);
}

PairResult orvacloud_user_promotions(const std::string& user_id) {
    // There is no refusal line, so a refusal without the expiry code returns failure silently, and
    // refusal_with_params has no effect.
    static const Query q{
        Verb::get,
        "usersPromotionAPI",
        kSigned,
        "Token refresh failed during users promotion api: {}",
        "Exception occurred in users promotion api ",
        [](const HttpResponse& r) { return "Users promotion api response: " + r.text(); },
        nullptr,
        true,
        false,
        false};
    return run_query(user_id, q);
}

PairResult orvacloud_member_details(const std::string& user_id) {
    // Refusals are silent here as well, but a missing answer is still logged, through the
    // exception that answer_of throws.
    static const Query q{
        Verb::get,
        "familyStorageMembers",
        kSigned,
        "Token refresh failed during storage members details api: {}",
        "Exception occurred in storage members details refresh ",
        [](const HttpResponse& r) { return "Storage members details response: " + r.text(); },
        nullptr,
        true,
        false,
        false};
    return run_query(user_id, q);
}

PairResult orvacloud_self_care_redirection(const std::string& user_id) {
    // Sent as a POST without a body. self_care_line serves success and refusal alike, and it
    // parses the body, so a 200 whose body is not JSON ends as a failure in run_query.
    static const Query q{
        Verb::post,
        "selfCareRedirectionAPI",
        kSigned,
        "Token refresh failed during self care redirection api: {}",
        "Exception occurred in self care redirection api ",
        self_care_line,
        [](const std::string&, const HttpResponse& r) { return self_care_line(r); },
        true,
        false,
        false};
    return run_query(user_id, q);
}

// Sends one request, with no refresh when the token has expired. The answer comes back with
// whatever status it has, so the caller must check both for nullopt and for the status.
std::optional<HttpResponse> orvacloud_nonce(const std::string& user_id,
                                            const std::string& view_type) {
    try {
        auto headers = build_headers(kSigned, user_id, current_authorization());
        std::string tmpl = service_address("nonceAPI");
        // Fills "{view_type}"; "{{" and "}}" stand for one brace.
        std::string url;
        // With view_type "home", the template "/w/{view_type}/{{x}}" becomes "/w/home/{x}". A
        // malformed template throws before anything is sent, and the caller gets nullopt.
        for (std::size_t i = 0; i < tmpl.size(); ++i) {
            char c = tmpl[i];
            // Doubled braces are tested before single ones; otherwise the first half of "{{" would
            // be read as the start of a placeholder.
            if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
                url += '{';
                // Skips the second brace of the pair, which would otherwise be looked at again on
                // its own.
                ++i;
            } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                url += '}';
                ++i;
            } else if (c == '{') {
                auto end = tmpl.find('}', i);
                if (end == std::string::npos) throw std::runtime_error("unmatched '{' in nonceAPI");
                std::string name = tmpl.substr(i + 1, end - i - 1);
                if (name != "view_type")
                    throw std::runtime_error("unknown placeholder '" + name + "'");
                // Encoded so that reserved characters in the value cannot change the structure of
                // the address.
                url += http_calls::percent_encode(view_type);
                // Moves to the closing brace; the loop's own increment then steps past it.
                i = end;
            } else if (c == '}') {
                throw std::runtime_error("single '}' in nonceAPI");
            } else {
                url += c;
            }
        }
        http_calls::RequestOptions options;
        options.headers = headers;
        options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
        auto response = http_calls::get(url, std::nullopt, options);
        logger::logger().info("Nonce api response: " + http_calls::text_of(response), &log_params);
        return response;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred in nonce api ") + e.what(),
                                   &log_params);
        return std::nullopt;
    }
}

// Needs neither a user nor a token: the header order leaves out user_id and authorization, so both
// are passed as nullopt. A status other than 200 is a failure without a log line, while a missing
// answer is logged through the exception.
PairResult orvacloud_app_version() {
    try {
        http_calls::RequestOptions options;
        options.headers =
            build_headers({Header::api_key, Header::app_secret, Header::device_key,
                           Header::device_type, Header::client_details, Header::content_type,
                           Header::accept_language, Header::user_agent},
                          std::nullopt, std::nullopt);
        options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
        auto response = http_calls::get(service_address("appVersionAPI"), std::nullopt, options);
        if (answer_of(response).status_code == 200) return {ReturnCode::success, response};
        return {ReturnCode::failure, std::nullopt};
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while calling /app/version API, error: ") + e.what(),
            &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

// Asks the service to end the session and counts 204 as success, not 200. An expired token is
// refreshed here directly and the request repeated once. The other failures, exceptions included,
// return failure with no response attached.
PairResult orvacloud_logout(const std::string& user_id) {
    const PairResult failure{ReturnCode::failure, std::nullopt};
    try {
        std::string authorization = current_authorization();
        // Places device_type immediately before device_key for the first request.
        auto headers = build_headers(reorder(kSigned, Header::device_key, Header::device_type),
                                     user_id, authorization);
        // Built by a function because the first request and the repeat both send it. A missing
        // device key is sent as JSON null, so the field is present either way.
        auto body = [] {
            Json b = Json::object();
            b["revokeAll"] = "N";
            b["forceLogout"] = "N";
            Json device = Json::object();
            auto key = deps::device_value("deviceKey");
            device["deviceKey"] = key ? Json(*key) : Json();
            b["devices"] = Json::array({device});
            return dump_compact(b);
        };
        std::string url = service_address("userLogoutAPI");
        http_calls::RequestOptions options;
        options.headers = headers;
        options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
        auto first = http_calls::put(url, body(), options);
        const HttpResponse& answer = answer_of(first);
        if (answer.status_code == 204) {
            logger::logger().info("Successfully logged out", &log_params);
            return {ReturnCode::success, std::move(first)};
        }
        // Whatever is not 204 must carry a JSON object. If it does not, the call fails through the
        // catch block before an analytics event is written.
        Json refused = answer.json();
        if (!refused.is_object()) throw std::runtime_error("logout answer is not a JSON object");
        Json event = initialize::analytics_event_data();
        // contains is asked first because operator[] on a non-const object would insert a null
        // "code" into the answer.
        event["Error"] = refused.contains("code") ? refused["code"] : Json();
        // Written before the expiry test, so a first request refused for an expired token is
        // recorded too, even if the repeat then succeeds.
        local_store::insert_analytics_data("User_App_Logout", event);

        // Applies the same rule as expired_token, but to the body already parsed above.
        bool expired = answer.status_code == 401 && refused.contains("code") &&
                       refused["code"].is_string() && refused["code"] == "VEKGA0401";
        if (!expired) {
            logger::logger().error("Error while logging out, reason: " + answer.reason,
                                   &log_params);
            return failure;
        }
        // Its own refresh: no refresh lock, no comparison of tokens.
        RawResult refreshed = orvacloud_idamtoken_refresh(user_id, stored_refresh_token(user_id));
        // Both cases have to be ruled out before response() is called, since it dereferences an
        // optional that is empty in either of them.
        if (refreshed.is_failure() || refreshed.is_none()) {
            throw std::runtime_error("no answer to the token refresh");
        }
        if (refreshed.response().status_code != 200) return failure;
        Json details = refreshed.response().json();
        // Gives nullopt for a field that is absent or not text, so the caller can report it
        // without a JSON type error.
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = details.find(key);
            if (it == details.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // The new tokens are stored before the repeat, so they are kept even if the second logout
        // request is refused.
        update_user_token(user_id, details);
        auto new_token = text("accessToken");
        if (!new_token) throw std::runtime_error("the refresh answer holds no access token");
        // The repeat follows kSigned without accept_language, so device_key comes before
        // device_type this time.
        std::vector<Header> repeat_order = kSigned;
        std::erase(repeat_order, Header::accept_language);
        // This token comes straight from the refresh answer and is still raw, unlike the one
        // refresh_token_flow returns, so it has to be encoded here.
        options.headers = build_headers(repeat_order, user_id,
                                        "Basic " + deps::base64_encode_message(*new_token));
        // Reuses the options of the first request, with its answer limit; just the headers have
        // changed.
        auto again = http_calls::put(url, body(), options);
        const HttpResponse& second = answer_of(again);
        if (second.status_code != 204) {
            logger::logger().error(
                "Error while logging out with status code: " + std::to_string(second.status_code) +
                    ", reason: " + second.reason,
                &log_params);
            return failure;
        }
        logger::logger().info("Successfully logged out", &log_params);
        return {ReturnCode::success, std::move(again)};
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Error while logging out ") + e.what(), &log_params);
        return failure;
    }
}

// Sends one POST without a body and counts 204 alone as success. Nothing is refreshed or repeated,
// so an expired token is a plain failure for the caller.
PairResult leave_family_share(const std::string& user_id) {
    try {
        auto headers = build_headers(kSigned, user_id, current_authorization());
        http_calls::RequestOptions options;
        options.headers = headers;
        options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
        auto response = http_calls::post(service_address("leaveFamily"), std::nullopt, options);
        // Logged from the optional itself, before answer_of can throw, so a missing answer leaves
        // this line as well as the exception line.
        logger::logger().info("Leave share response: " + http_calls::text_of(response),
                              &log_params);
        if (answer_of(response).status_code == 204) return {ReturnCode::success, response};
        logger::logger().info("API resp failed due to " + http_calls::text_of(response));
        return {ReturnCode::failure, std::nullopt};
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while leaving family share with error: ") + e.what(),
            &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

}  // namespace orvacloud::login
