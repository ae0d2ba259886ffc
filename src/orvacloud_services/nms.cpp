#include "orvacloud_services/nms.h"

#include "base/logger.h"
#include "initialize/initialize.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::nms {

namespace {

const std::vector<login::Header> kSigned = {
    login::Header::api_key,       login::Header::app_secret,   login::Header::user_id,
    login::Header::device_key,    login::Header::device_type,  login::Header::client_details,
    login::Header::authorization, login::Header::content_type, login::Header::accept_language,
    login::Header::user_agent};

bool expired_token(const http_calls::HttpResponse& r) {
    if (r.status_code != 401) return false;
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() && body.value("code", "") == "VEKGA0401";
}

std::optional<http_calls::HttpResponse> post_signed(const std::string& url,
                                                    const std::string& user_id,
                                                    const std::optional<std::string>& token,
                                                    const std::string& body) {
    http_calls::RequestOptions options;
    options.headers = login::build_headers(kSigned, user_id, login::authorization_for(token));
    return http_calls::post(url, body, options);
}

}  // namespace

Answer orvacloud_ulinks_email_share(const std::string& user_id, const Json& recipient_data) {
    auto& log = logger::logger();
    try {
        const std::string url = initialize::config_text("nmsURL").value_or("") +
                                initialize::config_text("linkEmailShareAPI").value_or("");
        const std::string body = dump_compact(recipient_data);
        auto token = initialize::app().access_token();
        auto answer = post_signed(url, user_id, token, body);
        if (answer && expired_token(*answer)) {
            if (login::refresh_token_flow(user_id, token).code != ReturnCode::success) {
                return {ReturnCode::failure, std::nullopt};
            }
            answer = post_signed(url, user_id, initialize::app().access_token(), body);
        }
        if (!answer) return {ReturnCode::failure, std::nullopt};
        log.info("Link e-mail share response: " + answer->text(), &log_params);
        if (answer->status_code != 200) return {ReturnCode::failure, std::move(answer)};
        return {ReturnCode::success, std::move(answer)};
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred while e-mailing a link: ") + e.what(),
                      &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

}  // namespace orvacloud::nms
