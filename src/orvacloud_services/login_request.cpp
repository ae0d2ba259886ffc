// Request headers, bodies and addresses of the account service, and the
// sign-in requests (one-time password, brand ID, QR code, social provider).
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "base/logger.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/login_deps.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::login {

namespace {

std::optional<std::string> config_text(const std::string& key) {
    return initialize::config_text(key);
}

// Headers for calls made before there is a signed-in user: no user ID and no authorization.
// build_headers emits them in this order.
const std::vector<Header> kUnsigned = {
    Header::api_key,        Header::app_secret,   Header::device_key, Header::device_type,
    Header::client_details, Header::content_type, Header::user_agent};

// The number rule: "+91" before a non-empty number, null otherwise.
Json mobile_number(const std::optional<std::string>& number) {
    // Json() is null, so the body keeps its "mobileNumber" key even without a number. Callers pass
    // the number without the country prefix: "98765" becomes "+9198765".
    if (!number || number->empty()) return Json();
    return "+91" + *number;
}

// Only an absent value becomes null; an empty string stays an empty string, unlike in
// mobile_number.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Sends one unsigned POST with a JSON body.
std::optional<HttpResponse> post_unsigned(const std::string& url, const Json& body) {
    // Nothing is caught here: an exception from build_headers, such as a missing platform value,
    // goes up to the handler of the calling sign-in function.
    http_calls::RequestOptions options;
    options.headers = build_headers(kUnsigned, std::nullopt, std::nullopt);
    options.max_answer_bytes = http_calls::kMaxAccountAnswerBytes;
    return http_calls::post(url, dump_compact(body), options);
}

// Runs a sign-in request: `send` builds and posts, `answer_line` gives the
// info line for what came back.  Errors give ReturnCode::failure after the
// call's error line.
template <typename Send, typename Line>
RawResult sign_in_request(Send send, Line answer_line, const std::string& error_text) {
    // An empty optional from `send` is passed on as "no response" and not as a failure, so
    // `answer_line` has to accept an empty optional too. An answer with an error status is also
    // returned as a response; the caller has to look at the status code.
    try {
        std::optional<HttpResponse> response = send();
        // The line is built before the return because the next statement moves the response away.
        logger::logger().info(answer_line(response), &log_params);
        return RawResult(std::move(response));
    } catch (const std::exception& e) {
        logger::logger().exception(error_text + e.what(), &log_params);
        return RawResult::failure();
    }
}

}  // namespace

// ---- headers ----

std::string authorization_for(const std::optional<std::string>& token) {
    // Encodes the given token as the complete header value, "Basic " plus its base64 text. Throws
    // without a running application or a token, so a signed request is not sent without
    // authorization.
    if (!initialize::app().running()) throw std::runtime_error("no running application");
    if (!token) throw std::runtime_error("the application holds no access token");
    return "Basic " + deps::base64_encode_message(*token);
}

// Reads the token at the moment of the call. A caller that must later name the token it sent, as
// send_signed does for the refresh, takes the token first and uses authorization_for.
std::string current_authorization() { return authorization_for(initialize::app().access_token()); }

// Appends one entry for each member of `order`, in that order. `user_id` and `authorization`
// matter only when their members are listed. An absent API key, app secret, user ID or device
// value still gives an entry with an empty optional, while missing client details or authorization
// throw. The switch has no default, so a new Header member adds nothing until it gets a case.
http_calls::Headers build_headers(const std::vector<Header>& order,
                                  const std::optional<std::string>& user_id,
                                  const std::optional<std::string>& authorization) {
    http_calls::Headers h;
    for (Header member : order) {
        switch (member) {
            case Header::api_key:
                h.emplace_back("X-API-Key", config_text("apiKey"));
                break;
            case Header::app_secret:
                h.emplace_back("X-App-Secret", config_text("appSecret"));
                break;
            case Header::user_id:
                h.emplace_back("X-User-Id", user_id);
                break;
            case Header::device_key:
                h.emplace_back("X-Device-Key", deps::device_value("deviceKey"));
                break;
            case Header::device_type:
                h.emplace_back("X-Device-Type", "D");
                break;
            // The braces give the two locals their own scope; without them the later case labels
            // would jump over their initialization and the code would not compile. Platform "win"
            // and version "1.2" give "clientType:win;appVersion:1.2".
            case Header::client_details: {
                auto platform = config_text("platform");
                auto version = deps::app_version();
                if (!platform)
                    throw std::runtime_error("configuration value 'platform' is missing");
                if (!version) throw std::runtime_error("version value 'app_version' is missing");
                h.emplace_back("X-Client-Details",
                               "clientType:" + *platform + ";appVersion:" + *version);
                break;
            }
            case Header::authorization:
                // The value goes out unchanged, so it must already hold the "Basic " prefix, as
                // authorization_for returns it.
                if (!authorization) throw std::runtime_error("no authorization value");
                h.emplace_back("Authorization", authorization);
                break;
            case Header::content_type:
                h.emplace_back("Content-Type", "application/json");
                break;
            case Header::accept_language:
                h.emplace_back("Accept-Language", "en");
                break;
            case Header::user_agent:
                h.emplace_back("User-Agent", deps::device_value("user_agent"));
                break;
        }
    }
    return h;
}

// `path_key` names a configuration entry and is not a path itself. A missing entry is passed to
// resolve_url as empty text, whereas nms_address in nms.cpp throws.
std::string service_address(const std::string& path_key) {
    return http_calls::resolve_url(config_text("securityURL").value_or(""),
                                   config_text(path_key).value_or(""));
}

// The full and brand_id forms hold the same seven keys and differ only in the order in which they
// are added; the qr form holds three. A device value that is not available is sent as null, so the
// set of keys depends on the form alone.
Json device_info(DeviceInfoForm form) {
    auto v = [](const char* key) { return optional_text(deps::device_value(key)); };
    Json d = Json::object();
    switch (form) {
        case DeviceInfoForm::full:
            d["model"] = v("model");
            d["deviceName"] = v("deviceName");
            d["deviceKey"] = v("deviceKey");
            d["platformType"] = v("platformType");
            d["platformVersion"] = v("platformVersion");
            d["type"] = "desktop";
            d["hardwareUUID"] = v("hardwareUUID");
            break;
        case DeviceInfoForm::brand_id:
            d["model"] = v("model");
            d["deviceName"] = v("deviceName");
            d["deviceKey"] = v("deviceKey");
            d["type"] = "desktop";
            d["platformType"] = v("platformType");
            d["platformVersion"] = v("platformVersion");
            d["hardwareUUID"] = v("hardwareUUID");
            break;
        case DeviceInfoForm::qr:
            d["deviceKey"] = v("deviceKey");
            d["platformType"] = v("platformType");
            d["platformVersion"] = v("platformVersion");
            break;
    }
    return d;
}

// Makes a random version 4 UUID in lower-case hexadecimal and throws when OpenSSL cannot supply
// the random bytes.
std::string new_sign_in_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) throw std::runtime_error("no random bytes available");
    // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x0b | 0x40 = 0x4b, so the
    // third group of the text starts with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0x3f | 0x80 = 0xbf,
    // so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 hexadecimal digits, 4 hyphens and the terminating null make 37.
    char out[37];
    std::snprintf(out, sizeof(out),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// ---- one-time password ----

RawResult send_otp_for_login(const std::optional<std::string>& emailId,
                             const std::optional<std::string>& mobileNumber, bool enterpriseMode) {
    // Does not go through sign_in_request because a missing response counts as a failure here: the
    // throw below ends in the same catch as a network error. Both contact keys are in the body,
    // with null for the one not given.
    try {
        Json body = Json::object();
        body["mobileNumber"] = mobile_number(mobileNumber);
        body["emailId"] = optional_text(emailId);
        auto response =
            post_unsigned(service_address(enterpriseMode ? "entOTPSendAPI" : "otpSendAPI"), body);
        if (!response) throw std::runtime_error("no response to read a status code from");
        logger::logger().info("OTP res-" + std::to_string(response->status_code), &log_params);
        return RawResult(std::move(response));
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while sending otp with error: ") + e.what(),
            &log_params);
        return RawResult::failure();
    }
}

// Sign-in answers carry the user's tokens: their lines show the status only.
RawResult orvacloud_otp_login(bool enterprise_mode, const std::string& otp,
                              const std::optional<std::string>& emailId,
                              const std::optional<std::string>& mobileNumber) {
    // The lambda captures the parameters by reference, which holds because sign_in_request runs it
    // before returning. Enterprise mode changes only the address; the body is the same.
    return sign_in_request(
        [&] {
            Json body = Json::object();
            body["mobileNumber"] = mobile_number(mobileNumber);
            body["emailId"] = optional_text(emailId);
            body["otp"] = otp;
            body["deviceType"] = "D";
            body["deviceInfo"] = device_info(DeviceInfoForm::full);
            return post_unsigned(
                service_address(enterprise_mode ? "entOTPLoginAPI" : "otpLoginAPI"), body);
        },
        [](const auto& r) { return "otp login response: " + http_calls::text_of(r); },
        "Exception occurred while calling otp login with error : ");
}

RawResult orvaid_send_otp_for_login(const std::optional<std::string>& mobileNumber) {
    // The phone number is the only member of this body, without the device details that the
    // matching login request carries. The log line is fixed and does not depend on the answer.
    return sign_in_request(
        [&] {
            Json body = Json::object();
            body["mobileNumber"] = mobile_number(mobileNumber);
            return post_unsigned(service_address("orvaIdOTPSendAPI"), body);
        },
        [](const auto&) { return std::string("OrvaId OTP send res"); },
        "Exception occurred while sending otp with error: ");
}

RawResult orvaid_otp_login(const std::string& otp, const std::optional<std::string>& mobileNumber) {
    return sign_in_request(
        [&] {
            Json body = Json::object();
            // config_value hands the provider ID over as configured, so a number stays a number in
            // the body; a missing entry is sent as null.
            auto provider = initialize::config_value("orvaIdAuthProviderId");
            body["authProviderId"] = provider ? *provider : Json();
            body["mobileNumber"] = mobile_number(mobileNumber);
            body["otp"] = otp;
            body["deviceType"] = "D";
            body["deviceInfo"] = device_info(DeviceInfoForm::brand_id);
            return post_unsigned(service_address("orvaIdOTPLoginAPI"), body);
        },
        [](const auto& r) { return "OrvaID OTP login response: " + http_calls::text_of(r); },
        "Exception occurred while sending otp with error: ");
}

// ---- QR and social ----

RawResult orvacloud_social_login(const Json& authProviderId, const std::string& uuid) {
    return sign_in_request(
        [&] {
            auto base = config_text("securityURL");
            auto path = config_text("thirdPartyLogin");
            // Both parts are checked because they are dereferenced and simply joined below,
            // without resolve_url. The configured pair must therefore form a complete address by
            // itself, including the slash between them. The throw ends in sign_in_request and
            // gives a failure result.
            if (!base || !path) {
                throw std::runtime_error("securityURL or thirdPartyLogin missing in configuration");
            }
            Json body = Json::object();
            body["authProviderId"] = authProviderId;
            body["uniqueId"] = uuid;
            body["deviceType"] = "D";
            body["deviceInfo"] = device_info(DeviceInfoForm::full);
            // The device key is sent twice, here at the top level and again inside deviceInfo.
            body["deviceKey"] = optional_text(deps::device_value("deviceKey"));
            return post_unsigned(*base + *path, body);
        },
        [](const auto& r) { return "thirdparty/social login resp: " + http_calls::text_of(r); },
        "Exception occurred in thirdparty/social login ");
}

RawResult create_qr_mark() {
    // Asks for a new QR code. It needs no input from the caller, so the body holds only the device
    // type and the short qr form of the device details.
    return sign_in_request(
        [] {
            Json body = Json::object();
            body["deviceType"] = "D";
            body["deviceInfo"] = device_info(DeviceInfoForm::qr);
            return post_unsigned(service_address("qrGenerateAPI"), body);
        },
        [](const auto&) { return std::string("QR generate res"); },
        "Exception occurred while sending qr generation with error: ");
}

RawResult orvacloud_qr_login(const std::string& qrUnique) {
    // Sends `qrUnique` back with the same qr form of the device details that create_qr_mark uses.
    // This makes one request and does not wait or repeat; a caller that wants to try again calls
    // it again.
    return sign_in_request(
        [&] {
            Json body = Json::object();
            body["qrUnique"] = qrUnique;
            body["deviceType"] = "D";
            body["deviceInfo"] = device_info(DeviceInfoForm::qr);
            return post_unsigned(service_address("qrLoginAPI"), body);
        },
        [](const auto&) { return std::string("QR Login res"); },
        "Exception occurred while sending qr login with error: ");
}

}  // namespace orvacloud::login
