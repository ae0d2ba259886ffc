// Profile pictures of the user, of family members and of share recipients,
// fetched one at a time on the caller's thread.  A picture address that
// contains "download" and lies on a service host gets the signed headers;
// every other address gets none, and an expired-token answer leads to a
// refresh only for a service host.
#include <cerrno>
#include <stdexcept>

#include "base/logger.h"
#include "orvacloud_services/download_internal.h"
#include "orvacloud_services/login.h"
#include "platform/atomic_file.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::download {

namespace {

using http_calls::HttpResponse;
using login::Header;

const std::vector<Header> kFullHeaders = {
    Header::content_type, Header::accept_language, Header::user_id,       Header::device_key,
    Header::api_key,      Header::app_secret,      Header::authorization, Header::user_agent,
    Header::device_type,  Header::client_details};
const std::vector<Header> kShortHeaders = {Header::content_type, Header::accept_language};

constexpr long kPictureTimeout = 45;

bool signed_picture(const std::string& url) {
    return url.find("download") != std::string::npos && http_calls::is_service_url(url);
}

// A text member; nullopt when absent or null; throws for another kind.
std::optional<std::string> text_member(const Json& record, const char* key) {
    if (!record.is_object()) throw std::invalid_argument("a member record is not an object");
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' is not text");
    return it->get<std::string>();
}

// One GET with the headers and nothing else, under the certificate setting.
HttpResponse plain_get(const std::string& url, const http_calls::Headers& headers) {
    if (!http_calls::url_origin(url)) throw std::invalid_argument("not an http(s) address");
    auto attempt = http_calls::get_once(url, headers, kPictureTimeout);
    if (!attempt.response) throw std::runtime_error(attempt.error);
    return std::move(*attempt.response);
}

// A GET through the request layer (its time-out, one repeat after one).
HttpResponse layer_get(const std::string& url, const http_calls::Headers& headers) {
    http_calls::RequestOptions options;
    options.headers = headers;
    auto response = http_calls::get(url, std::nullopt, options);
    if (!response) throw std::runtime_error("'NoneType' object has no attribute 'status_code'");
    return std::move(*response);
}

// The picture file of `id` in the folder named by `folder_key`.
std::filesystem::path picture_path(const char* folder_key, const std::string& id) {
    auto folder = initialize::config_text(folder_key);
    if (!folder || folder->empty()) {
        throw std::runtime_error(std::string("'") + folder_key + "' is not configured");
    }
    std::filesystem::path base(*folder);
    std::filesystem::path path = base / file_name_for_id(id);
    if (!utils::is_within(base, path)) {
        throw std::invalid_argument("a picture file would leave its folder");
    }
    return path;
}

// The end of an operation after an error: a full disk runs the disk-full
// flow; other file errors and the rest are logged.  Call inside a catch.
void picture_error(const std::string& exception_text) {
    if (auto err = detail::os_errno(std::current_exception())) {
        if (*err == ENOSPC) {
            utils::disk_full_alert();
            return;
        }
        logger::logger().error(
            "File error while saving a profile picture: " + logger::current_exception_text(),
            &log_params);
        return;
    }
    logger::logger().exception(exception_text, &log_params);
}

std::string what_of_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The token of one member download call: read once, replaced by a refresh.
class CallToken {
public:
    CallToken()
        : token_(initialize::app().access_token()),
          authorization_(login::authorization_for(token_)) {}

    const std::string& authorization() const { return authorization_; }

    // Refreshes after an expired-token answer; false when refused.
    bool refresh(const std::string& user_id) {
        login::RefreshResult r = login::refresh_token_flow(user_id, token_);
        if (r.code != ReturnCode::success || !r.token) return false;
        authorization_ = "Basic " + *r.token;
        token_ = initialize::app().access_token();
        return true;
    }

private:
    std::optional<std::string> token_;
    std::string authorization_;
};

struct RefreshRefused {};

// At most two attempts of a member's picture, each a plain GET; the body of
// a 200 answer, or nullopt.  Throws RefreshRefused when an expired token
// cannot be refreshed.
std::optional<std::string> member_picture(const std::string& user_id, const std::string& url,
                                          CallToken& token) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        http_calls::Headers headers =
            signed_picture(url) ? login::build_headers(kFullHeaders, user_id, token.authorization())
                                : login::build_headers(kShortHeaders, std::nullopt, std::nullopt);
        HttpResponse r = plain_get(url, headers);
        if (r.status_code == 200) return std::move(r.body);
        if (http_calls::is_service_url(url) && login::expired_token(r)) {
            if (!token.refresh(user_id)) {
                logger::logger().error(
                    "Token refresh failed during family profile pic download: " + user_id,
                    &log_params);
                throw RefreshRefused{};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

ReturnCode download_profile_pic(const std::string& user_id, const std::string& profile_url,
                                const std::filesystem::path& profile_pic_path) {
    try {
        auto token = initialize::app().access_token();
        std::string authorization = login::authorization_for(token);
        HttpResponse r =
            signed_picture(profile_url)
                ? layer_get(profile_url, login::build_headers(kFullHeaders, user_id, authorization))
                : plain_get(profile_url,
                            login::build_headers(kShortHeaders, std::nullopt, std::nullopt));
        if (r.status_code != 200) {
            // Only a service host is asked again with the credentials.
            if (!http_calls::is_service_url(profile_url) || !login::expired_token(r)) {
                return ReturnCode::failure;
            }
            login::RefreshResult refreshed = login::refresh_token_flow(user_id, token);
            if (refreshed.code != ReturnCode::success || !refreshed.token) {
                logger::logger().error(
                    "Token refresh failed while profile pic download: " + user_id, &log_params);
                return ReturnCode::failure;
            }
            auto headers = login::build_headers(kFullHeaders, user_id, "Basic " + *refreshed.token);
            const Json type = initialize::state().last_logged_type();
            const bool by_password =
                type.is_string() && (type.get<std::string>() == to_string(LoginMode::OTP) ||
                                     type.get<std::string>() == to_string(LoginMode::EMAIL));
            r = by_password ? layer_get(profile_url, headers) : plain_get(profile_url, headers);
            if (r.status_code != 200) return ReturnCode::failure;
        }
        platform::write_file_atomically(profile_pic_path, r.body);
        logger::logger().info("Profile downloaded successfully: " + profile_pic_path.string(),
                              &log_params);
        return ReturnCode::success;
    } catch (...) {
        picture_error("Exception occurred while downloading profile pic with error: " +
                      what_of_current());
        return ReturnCode::failure;
    }
}

ReturnCode orvacloud_download_family_profile_pics(const std::string& user_id,
                                                  const Json& family_members_list) {
    auto& pics = initialize::state().family_members_pics;
    try {
        CallToken token;
        for (const Json& member : family_members_list) {
            auto url = text_member(member, "profilePhotoPath");
            auto email = text_member(member, "emailId");
            if (!url) {
                if (email) pics.set(*email, nullptr);
                continue;
            }
            auto body = member_picture(user_id, *url, token);
            if (!body || !email) continue;
            auto path = picture_path("membersPicsPath", *email);
            platform::write_file_atomically(path, *body);
            pics.set(*email, path.string());
        }
        return ReturnCode::success;
    } catch (const RefreshRefused&) {
        return ReturnCode::failure;
    } catch (...) {
        picture_error("Exception occurred while downloading profile pics of family users - " +
                      what_of_current());
        return ReturnCode::failure;
    }
}

std::pair<ReturnCode, Json> orvacloud_download_peershare_profile_pics(
    const std::string& user_id, const Json& share_members_list) {
    try {
        Json map = Json::object();
        CallToken token;
        for (const Json& recipient : share_members_list) {
            auto url = text_member(recipient, "recipientProfilePic");
            auto id = text_member(recipient, "recipientId");
            if (url) {
                auto role = text_member(recipient, "recipientRole");
                if (!role) throw std::invalid_argument("a recipient with a picture has no role");
                // The owner ("O") and a recipient without a role get no picture.
                if (*role == "O" || role->empty()) url.reset();
            }
            if (!url) {
                if (id) map[*id] = nullptr;
                continue;
            }
            auto body = member_picture(user_id, *url, token);
            if (!body) continue;
            if (!id) throw std::invalid_argument("a recipient has no recipientId");
            auto path = picture_path("peerSharePicsPath", *id);
            platform::write_file_atomically(path, *body);
            map[*id] = path.string();
        }
        return {ReturnCode::success, map};
    } catch (const RefreshRefused&) {
        return {ReturnCode::failure, Json::object()};
    } catch (...) {
        picture_error("Exception occurred while downloading profile pics of private share - " +
                      what_of_current());
        return {ReturnCode::failure, Json::object()};
    }
}

}  // namespace orvacloud::download
