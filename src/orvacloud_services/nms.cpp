/*
 * Sends signed requests to the service at the configured nmsURL and turns each outcome into an
 * Answer. The public functions build a JSON body and go through post_signed to send_signed, which
 * signs with the application's current access token. When the answer reports an expired token,
 * send_signed runs the shared refresh procedure and repeats the request once. Exceptions,
 * including those for missing configuration, end in the public call or in call_nms as a logged
 * failure without an answer.
 */
#include "orvacloud_services/nms.h"

#include <initializer_list>
#include <string_view>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/nms_internal.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::nms {

namespace detail {

namespace {
// Includes the authorization member, so build_headers throws unless it is given an authorization
// value.
const std::vector<login::Header> kSigned = {
    login::Header::api_key,       login::Header::app_secret,   login::Header::user_id,
    login::Header::device_key,    login::Header::device_type,  login::Header::client_details,
    login::Header::authorization, login::Header::content_type, login::Header::accept_language,
    login::Header::user_agent};
}  // namespace

// Throws when either entry is missing. Callers evaluate it inside their try block, so that becomes
// a failure result and no request is sent.
std::string nms_address(const std::string& path_key) {
    const auto base = initialize::config_text("nmsURL");
    const auto path = initialize::config_text(path_key);
    if (!base || !path) {
        throw std::runtime_error("configuration value 'nmsURL' or '" + path_key + "' is missing");
    }
    return http_calls::resolve_url(*base, *path);
}

// Returns nullopt when no response came. Any `method` other than "GET" or "PUT" is sent as a POST,
// and a `body` of nullopt sends a default Body.
std::optional<http_calls::HttpResponse> send_signed(const std::string& method,
                                                    const std::string& user_id,
                                                    const std::string& url,
                                                    const std::optional<std::string>& body) {
    // Taken once and kept, so that the refresh below is told exactly which token was refused.
    // Reading it again later could yield a newer token and cause a needless refresh.
    const auto token = initialize::app().access_token();
    http_calls::RequestOptions options;
    options.headers = login::build_headers(kSigned, user_id, login::authorization_for(token));
    // The answers of these calls (a share's members, a link, a folder made,
    // an object moved to the trash) are account-sized.
    options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
    // Captures `options` by reference, so the second call picks up the headers replaced after the
    // refresh.
    auto send = [&] {
        const http_calls::Body data =
            body ? http_calls::Body(std::string_view(*body)) : http_calls::Body();
        if (method == "GET") return http_calls::get(url, data, options);
        if (method == "PUT") return http_calls::put(url, data, options);
        return http_calls::post(url, data, options);
    };
    auto answer = send();
    if (!answer || !login::expired_token(*answer)) return answer;
    auto refreshed = login::refresh_token_flow(user_id, token);
    // When the refresh yields no token, the caller gets the original refusal with its status and
    // body.
    if (refreshed.code != ReturnCode::success || !refreshed.token) return answer;
    // The refreshed token is already base64 text, so only the prefix is added; authorization_for
    // would encode it a second time.
    options.headers = login::build_headers(kSigned, user_id, "Basic " + *refreshed.token);
    // The second answer is returned as it is, even if it reports an expired token again, so there
    // is no refresh loop.
    return send();
}

std::optional<http_calls::HttpResponse> post_signed(const std::string& user_id,
                                                    const std::string& url,
                                                    const std::string& body) {
    return send_signed("POST", user_id, url, body);
}

}  // namespace detail

Answer orvacloud_ulinks_email_share(const std::string& user_id, const Json& recipient_data) {
    auto& log = logger::logger();
    try {
        auto answer = detail::post_signed(user_id, detail::nms_address("linkEmailShareAPI"),
                                          dump_compact(recipient_data));
        if (!answer) return {ReturnCode::failure, std::nullopt};
        log.info("Link e-mail share response: " + answer->text(), &log_params);
        // Only 200 counts as success. Any other status is a failure that still carries the answer,
        // so the caller can tell a refusal from a missing response.
        if (answer->status_code != 200) return {ReturnCode::failure, std::move(answer)};
        return {ReturnCode::success, std::move(answer)};
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred while e-mailing a link: ") + e.what(),
                      &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

namespace {

// A signed POST whose accepted statuses are `ok`; logs an unexpected error
// as `what`.
Answer call_nms(const char* path_key, const std::string& user_id, const Json& body,
                std::initializer_list<long> ok, const char* what) {
    try {
        auto answer =
            detail::post_signed(user_id, detail::nms_address(path_key), dump_compact(body));
        if (!answer) return {ReturnCode::failure, std::nullopt};
        // With {200, 201}, a 201 gives success and a 404 falls through to the failure below, which
        // keeps the answer for the caller.
        for (long status : ok) {
            if (answer->status_code == status) return {ReturnCode::success, std::move(answer)};
        }
        return {ReturnCode::failure, std::move(answer)};
    } catch (const std::exception& e) {
        logger::logger().exception(std::string(what) + e.what(), &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

}  // namespace

// Names the parent by key, whereas the system folder call below names it by path. Both accept 201
// as well as 200. The braces make a JSON object because each element is a pair that starts with a
// string.
Answer orvacloud_create_backup_folder(const std::string& user_id, const std::string& folder_name,
                                      const std::string& parent_key) {
    return call_nms("nmsCreateBackupFolderAPI", user_id,
                    Json{{"folderName", folder_name}, {"parentKey", parent_key}}, {200, 201},
                    "Exception occurred while creating a backup folder: ");
}

Answer orvacloud_create_backup_system_folder(const std::string& user_id,
                                             const std::string& folder_name,
                                             const std::string& parent_path) {
    return call_nms("nmsCreateBackupSystemFolderAPI", user_id,
                    Json{{"folderName", folder_name}, {"parentPath", parent_path}}, {200, 201},
                    "Exception occurred while creating a backup system folder: ");
}

Answer orvacloud_backup_metadata_operation(const std::string& user_id, const std::string& operation,
                                           const Json& record) {
    Json body = Json::object();
    body["operation"] = operation;
    // The service call takes a list, so the single record is wrapped: a record {"a":1} is sent as
    // [{"a":1}].
    body["objects"] = Json::array({record});
    return call_nms("nmsBackupMetadataOperationAPI", user_id, body, {200},
                    "Exception occurred during a backup metadata operation: ");
}

// `events` is the whole body and is not wrapped, so the caller supplies the complete JSON
// structure.
Answer orvacloud_send_analytics_data(const std::string& user_id, const Json& events) {
    return call_nms("nmsAnalyticsAPI", user_id, events, {200, 201},
                    "Exception occurred while sending analytics data: ");
}

}  // namespace orvacloud::nms
