/*
 * Runs the sign-in window's requests: checking, sending and resending one-time passwords, and QR
 * code sign-in. The form of the typed id picks the route: ten decimal digits go to a phone call of
 * the login service, anything else is treated as an e-mail address. Each raw answer is reduced to
 * a StepOutcome, whose status and code select the result or the error text. step_guarded wraps the
 * requests so that an exception becomes a failure text, and ids are masked before they are logged.
 */
#include "client/sign_in_steps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>

#include "base/common.h"
#include "base/logger.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::client {

namespace {

// The first code point of every run of ten decimal digits that the ids
// typed by users may hold (Latin, Arabic-Indic, the Indic scripts, Thai,
// Lao, Tibetan, Myanmar, Khmer, Mongolian, fullwidth and a few more).
constexpr std::array<char32_t, 37> kStepDigitZeros = {
    0x30,   0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,  0xA66,  0xAE6,  0xB66,  0xBE6,
    0xC66,  0xCE6,  0xD66,  0xDE6,  0xE50,  0xED0,  0xF20,  0x1040, 0x1090, 0x17E0,
    0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
    0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// The code points of UTF-8 text; a byte that starts no valid sequence
// becomes U+FFFD.
std::u32string step_code_points(const std::string& text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The leading bits give the number of bytes that follow: 0xD9 >> 5 is 6, so one more byte
        // is expected. A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
        // sequence and gives -1.
        const int extra = c < 0x80         ? 0
                          : (c >> 5) == 6  ? 1
                          : (c >> 4) == 14 ? 2
                          : (c >> 3) == 30 ? 3
                                           : -1;
        // The shift trims the length marker off the lead byte: the mask is 0x1F for one following
        // byte, 0x0F for two and 0x07 for three.
        char32_t cp = extra <= 0 ? c : c & (0x3F >> extra);
        bool ok = extra >= 0;
        for (int k = 1; ok && k <= extra; ++k) {
            // Text that ends in the middle of a sequence must stop here, before the index runs
            // past the end.
            if (i + k >= text.size()) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            // Each following byte adds six bits. For the bytes D9 A3 the lead leaves 0x19, which
            // shifts to 0x640, and 0x23 from the second byte makes 0x663, the Arabic-Indic digit
            // three.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Moves on by one byte only, so a valid character right after a broken lead byte is
            // still decoded. The replacement is no digit, so broken text never passes as a phone
            // number.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

bool step_decimal_digit(char32_t cp) {
    for (char32_t zero : kStepDigitZeros) {
        // The upper bound is exclusive: 0x663 lies in the run from 0x660 to 0x669, while 0x66A is
        // already outside.
        if (cp >= zero && cp < zero + 10) return true;
    }
    return false;
}

logger::Logger& steps_log() { return logger::logger(); }

// The status of an answer and its JSON `code` (empty when none).
struct StepOutcome {
    // Stays false when no response came; status is then 0, which matches none of the status tests
    // below.
    bool answered = false;
    long status = 0;
    std::string code;
    Json body;
};

StepOutcome step_outcome_of(const login::RawResult& r) {
    StepOutcome o;
    if (!r.has_response()) return o;
    o.answered = true;
    o.status = r.response().status_code;
    o.body = parse_json(r.response().body);
    // The body may be any JSON value, so `code` is looked up only in an object. A numeric code is
    // left out, and `code` stays empty.
    if (o.body.is_object()) {
        auto it = o.body.find("code");
        if (it != o.body.end() && it->is_string()) o.code = it->get<std::string>();
    }
    return o;
}

// T has to be named at the call, because a lambda does not let the compiler deduce it through
// std::function. Only exceptions derived from std::exception are caught; they are logged with
// `what` and give `failure_text`.
template <typename T>
Result<T> step_guarded(const char* what, const std::function<Result<T>()>& call,
                       const char* failure_text) {
    try {
        return call();
    } catch (const std::exception& e) {
        steps_log().exception(std::string("Exception occurred in ") + what + ": " + e.what(),
                              &log_params);
    }
    return Result<T>::failed(failure_text);
}

}  // namespace

bool is_phone_form(const std::string& login_id) {
    const auto cps = step_code_points(login_id);
    // Counts characters, not bytes: ten Arabic-Indic digits take 20 bytes and still pass. A
    // leading "+", a space or a country code makes the id fail the test, and it is then handled as
    // an e-mail address.
    if (cps.size() != 10) return false;
    for (char32_t cp : cps) {
        if (!step_decimal_digit(cp)) return false;
    }
    return true;
}

std::string masked_id(const std::string& login_id) {
    const auto at = login_id.find('@');
    if (at != std::string::npos) {
        return (at > 0 ? login_id.substr(0, 1) : std::string()) + "***" + login_id.substr(at);
    }
    if (login_id.size() <= 2) return std::string(login_id.size(), '*');
    return std::string(login_id.size() - 2, '*') + login_id.substr(login_id.size() - 2);
}

Result<Json> otp_sign_in(const std::string& otp, const std::string& login_id, bool brand_id,
                         bool enterprise) {
    return step_guarded<Json>(
        "the one-time password sign-in",
        [&]() -> Result<Json> {
            // Checked first, so a lost connection is reported as such and not as a wrong password.
            if (!network_reachable()) return Result<Json>::failed(kConnectivityLost);
            const bool phone = is_phone_form(login_id);
            LoginMode mode = LoginMode::EMAIL;
            login::RawResult answer = login::RawResult::failure();
            // brand_id matters only for a phone number; with an e-mail address it is ignored and
            // the mode stays EMAIL.
            if (phone && brand_id) {
                mode = LoginMode::VIRDESK;
                answer = login::orvaid_otp_login(otp, login_id);
            } else if (phone) {
                mode = LoginMode::OTP;
                answer = login::orvacloud_otp_login(enterprise, otp, std::nullopt, login_id);
            } else {
                // The address goes in the third argument and the number, in the call above, in the
                // fourth; the unused one is nullopt.
                answer = login::orvacloud_otp_login(enterprise, otp, login_id, std::nullopt);
            }
            const StepOutcome o = step_outcome_of(answer);
            // The answer carries the tokens: only its status and code are logged.
            steps_log().info("otp_login_resp for login_id: " + masked_id(login_id) +
                                 " with response code " + std::to_string(o.status) + " " + o.code,
                             &log_params);
            if (o.status == 200 && o.body.is_object()) {
                Json details = o.body;
                // The service's answer is passed on whole with loginMode added, which tells later
                // steps which of the three routes was taken.
                details["loginMode"] = std::string(to_string(mode));
                steps_log().info(
                    "Logged in successfully using OTP for login_id: " + masked_id(login_id) + "  ",
                    &log_params);
                return details;
            }
            // The status alone is not enough: 412 comes with different codes, and each code has
            // its own text. A 412 with another code falls through to the invalid password text.
            if (o.status == 412 && o.code == "SCLN0010")
                return Result<Json>::failed(kAccountMissing);
            if (o.status == 412 && o.code == "SCLN0183") {
                return Result<Json>::failed(kAccountNotRegistered);
            }
            // Tells a request without any response from a refusal by the service; without this
            // line it would be shown as an invalid password.
            if (!o.answered) return Result<Json>::failed(kConnectivityLost);
            steps_log().info("Entered OTP is invalid/expired login_id: " + masked_id(login_id) +
                                 " with response code " + std::to_string(o.status) + " ",
                             &log_params);
            return Result<Json>::failed(kOtpInvalid);
        },
        kOtpInvalid);
}

Result<Done> resend_otp(const std::string& login_id, bool brand_id, bool enterprise) {
    return step_guarded<Done>(
        "the one-time password resend",
        [&]() -> Result<Done> {
            if (!network_reachable()) return Result<Done>::failed(kConnectivityLost);
            const bool phone = is_phone_form(login_id);
            login::RawResult answer = login::RawResult::failure();
            // The same three-way choice as in otp_sign_in. Keep the two in step, or a new password
            // would be requested by one route and checked by another.
            if (phone && brand_id) {
                answer = login::orvaid_send_otp_for_login(login_id);
            } else if (phone) {
                answer = login::send_otp_for_login(std::nullopt, login_id, enterprise);
            } else {
                answer = login::send_otp_for_login(login_id, std::nullopt, enterprise);
            }
            const StepOutcome o = step_outcome_of(answer);
            // Success is 204, an answer without content, so no body is looked at. A missing answer
            // has status 0 and ends in kResendFailed.
            if (o.status == 204) {
                steps_log().info("OTP resent login_id on login_id: " + masked_id(login_id) + " ",
                                 &log_params);
                return Done{};
            }
            steps_log().info("Resending OTP failed for login_id: " + masked_id(login_id) +
                                 " with error code " + std::to_string(o.status) + "  ",
                             &log_params);
            return Result<Done>::failed(kResendFailed);
        },
        kResendFailed);
}

Result<Done> send_brand_id_otp(const std::string& number) {
    return step_guarded<Done>(
        "the brand id password request",
        [&]() -> Result<Done> {
            if (!network_reachable()) return Result<Done>::failed(kConnectivityLost);
            const auto cps = step_code_points(number);
            // The digit test comes before the length test, so "98765abcde" gives
            // kInvalidOrvaNumber although it has ten characters, while "98765" gives
            // kInvalidMobileNumber.
            for (char32_t cp : cps) {
                if (!step_decimal_digit(cp)) return Result<Done>::failed(kInvalidOrvaNumber);
            }
            // The loop above passes an empty number, so it needs its own test to get the same text
            // as a non-digit.
            if (cps.empty()) return Result<Done>::failed(kInvalidOrvaNumber);
            if (cps.size() != 10) return Result<Done>::failed(kInvalidMobileNumber);
            const StepOutcome o = step_outcome_of(login::orvaid_send_otp_for_login(number));
            if (o.status == 204) {
                steps_log().info("OTP sent successfully on mobile: " + masked_id(number) + " ",
                                 &log_params);
                return Done{};
            }
            steps_log().info("Sending OTP failed for login_id: " + masked_id(number) +
                                 " with status code " + std::to_string(o.status) + " ",
                             &log_params);
            if (o.status == 412 && o.code == "SCLN0183") {
                return Result<Done>::failed(kAccountNotRegistered);
            }
            return Result<Done>::failed(kSendFailed);
        },
        kSendFailed);
}

Result<std::string> new_qr_code() {
    return step_guarded<std::string>(
        "the QR code request",
        []() -> Result<std::string> {
            const StepOutcome o = step_outcome_of(login::create_qr_mark());
            if (o.status == 200 && o.body.is_object()) {
                auto it = o.body.find("qrUnique");
                // An empty qrUnique counts as a failure, so a caller that gets a value can always
                // draw it and poll with it.
                if (it != o.body.end() && it->is_string() && !it->get<std::string>().empty()) {
                    steps_log().info("QR Code generated successfully");
                    return it->get<std::string>();
                }
            }
            steps_log().info("QR code generation failed with status code " +
                             std::to_string(o.status));
            return Result<std::string>::failed(kQrFailed);
        },
        kQrFailed);
}

// Makes a single attempt and neither waits nor repeats; the pace and the limit for repeated calls
// come from qr_poll_settings.
Result<Json> qr_sign_in_once(const std::string& qr_unique) {
    return step_guarded<Json>(
        "the QR sign-in",
        [&]() -> Result<Json> {
            const StepOutcome o = step_outcome_of(login::orvacloud_qr_login(qr_unique));
            // An empty object with status 200 is not a sign-in, since it would carry no account
            // details.
            if (o.status == 200 && o.body.is_object() && !o.body.empty()) {
                Json details = o.body;
                details["loginMode"] = std::string(to_string(LoginMode::QR_SCAN));
                // The text "NULL", not a JSON null: readers of these two fields get a string.
                details["socialAccessToken"] = "NULL";
                details["socialUserId"] = "NULL";
                steps_log().info("QR Code login successful");
                return details;
            }
            steps_log().info("QR login failed with status code " + std::to_string(o.status) + " ",
                             &log_params);
            // The status is part of the returned text, and 0 there means that no response came.
            return Result<Json>::failed("QR login failed with status code " +
                                        std::to_string(o.status));
        },
        "QR login failed");
}

QrPollSettings qr_poll_settings() {
    QrPollSettings settings;
    // A missing or non-finite setting keeps the default of QrPollSettings. NaN has to be kept out
    // here because std::max would return it unchanged.
    if (auto interval = initialize::config_number("qrPollingInterval");
        interval && std::isfinite(*interval)) {
        // The floor also catches zero and negative settings, which would otherwise make the
        // polling run without a pause.
        settings.interval_seconds = std::max(*interval, kMinQrInterval);
    }
    if (auto max = initialize::config_number("maxQRPollingCount"); max && std::isfinite(*max)) {
        // The cast cuts off the fraction, so 5.9 allows 5 failures.
        settings.max_failures = static_cast<int>(*max);
    }
    return settings;
}

}  // namespace orvacloud::client
