/*
 * Wraps the service's sign-in calls so that the sign-in screen gets plain values instead of
 * exceptions. The three requests run through one helper, which turns a raw HTTP result into a
 * ServiceAnswer and logs whatever the call throws. The provider functions pick configuration keys
 * by Provider and build the browser address from them. The same uuid goes into the address first
 * and is then polled for, which ties the two steps together.
 */
#include "client/entrywin.h"

#include <exception>

#include "base/logger.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "utils/sign_in.h"

namespace orvacloud::client {

namespace {

// Starts from an unanswered result and fills it only once a response exists, so a missing response
// and a thrown exception look alike to the caller. An HTTP error status still counts as answered.
ServiceAnswer answer_of(const char* what, const std::function<login::RawResult()>& call) {
    ServiceAnswer a;
    try {
        const login::RawResult r = call();
        if (!r.has_response()) return a;
        a.answered = true;
        a.status = r.response().status_code;
        a.body = parse_json(r.response().body);
        // A body that fails to parse becomes null, so later reads meet an ordinary JSON value and
        // the status stays usable.
        if (a.body.is_discarded()) a.body = nullptr;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred in ") + what + ": " + e.what());
        // The exception may come after some fields were set; starting over keeps a half-filled
        // answer from passing as answered.
        a = ServiceAnswer{};
    }
    return a;
}

// Strings come back without quotes and other values as their JSON text: a code of "E1" gives E1,
// the number 412 gives 412, and null gives an empty text.
std::string body_text(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> non_empty(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

std::string ServiceAnswer::code() const { return body_text(body, "code"); }
std::string ServiceAnswer::error() const { return body_text(body, "error"); }

ServiceAnswer send_login_otp(const std::string& email, const std::string& mobile, bool enterprise) {
    return answer_of("the one-time password request", [&] {
        return login::send_otp_for_login(non_empty(email), non_empty(mobile), enterprise);
    });
}

ServiceAnswer request_qr_id() {
    return answer_of("the QR id request", [] { return login::create_qr_mark(); });
}

ServiceAnswer poll_browser_sign_in(const Json& provider, const std::string& uuid) {
    return answer_of("the browser sign-in poll",
                     [&] { return login::orvacloud_social_login(provider, uuid); });
}

Json provider_id(Provider provider) {
    const char* key = provider == Provider::google     ? "googleAuthProviderId"
                      : provider == Provider::facebook ? "fbAuthProviderId"
                                                       : "appleAuthProviderId";
    auto v = initialize::config_value(key);
    return v ? *v : Json();
}

std::optional<std::string> browser_sign_in_url(Provider provider, const std::string& uuid) {
    const char* client_key = provider == Provider::google     ? "googleClientId"
                             : provider == Provider::facebook ? "fbClientId"
                                                              : "appleClientId";
    const auto client_id = initialize::config_text(client_key);
    const auto redirect = initialize::config_text("redirectURL");
    // Both values are needed; when both are missing, the log names the client id's key.
    if (!client_id || !redirect) {
        logger::logger().error(std::string("The browser sign-in lacks ") +
                               (client_id ? "redirectURL" : client_key));
        return std::nullopt;
    }
    try {
        const char* type = provider == Provider::google     ? "g"
                           : provider == Provider::facebook ? "f"
                                                            : "a";
        const Json state = utils::browser_sign_in_state(uuid, type);
        switch (provider) {
            case Provider::google:
                return utils::open_google_oauth2_login(*client_id, *redirect, state);
            case Provider::facebook:
                return utils::open_facebook_sign_in(*client_id, *redirect, state);
            case Provider::apple:
                return utils::open_apple_oauth2_login(*client_id, *redirect, state);
        }
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("The browser sign-in address failed: ") + e.what());
    }
    return std::nullopt;
}

std::optional<double> config_number_value(const std::string& key) {
    return initialize::config_number(key);
}

std::string masked_login_id(const std::string& login_id) {
    const auto at = login_id.find('@');
    if (at != std::string::npos) {
        return (at > 0 ? login_id.substr(0, 1) : std::string()) +
               std::string(at > 1 ? at - 1 : 0, '*') + login_id.substr(at);
    }
    // With two characters or fewer, the visible tail would be the whole id, so all of it is
    // starred.
    if (login_id.size() <= 2) return std::string(login_id.size(), '*');
    return std::string(login_id.size() - 2, '*') + login_id.substr(login_id.size() - 2);
}

}  // namespace orvacloud::client
