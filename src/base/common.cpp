/*
 * Holds stateless helpers for return codes, enum names and text. The login mode lookup goes
 * through to_string, so both directions share one spelling, and url_host builds on ascii_lower.
 */
#include "base/common.h"

#include <stdexcept>

namespace orvacloud::common {

// Throwing lets a step inside a callback abandon the steps after it, as the backup worker does
// when it queues rows.
void expect_success(ReturnCode code, const char* what) {
    if (code != ReturnCode::success) throw std::runtime_error(what);
}

std::string_view to_string(ReturnCode code) {
    switch (code) {
        case ReturnCode::success:
            return "success";
        case ReturnCode::failure:
            return "failure";
        case ReturnCode::exception:
            return "exception";
        case ReturnCode::abort_thread:
            return "abort_thread";
        case ReturnCode::pause_thread:
            return "pause_thread";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

std::string_view to_string(LoginMode mode) {
    switch (mode) {
        case LoginMode::OTP:
            return "OTP";
        case LoginMode::EMAIL:
            return "EMAIL";
        case LoginMode::VIRDESK:
            return "VIRDESK";
        case LoginMode::GOOGLE:
            return "GOOGLE";
        case LoginMode::FB:
            return "FB";
        case LoginMode::APPLE:
            return "APPLE";
        case LoginMode::QR_SCAN:
            return "QR_SCAN";
    }
    return "";
}

std::optional<LoginMode> login_mode_from_string(std::string_view text) {
    // A mode left out of this list still has a name but cannot be read back. The match is exact,
    // so "otp" gives nullopt.
    for (LoginMode m : {LoginMode::OTP, LoginMode::EMAIL, LoginMode::VIRDESK, LoginMode::GOOGLE,
                        LoginMode::FB, LoginMode::APPLE, LoginMode::QR_SCAN}) {
        if (to_string(m) == text) return m;
    }
    return std::nullopt;
}

std::string_view to_string(ObjectStatus status) {
    switch (status) {
        case ObjectStatus::dwn_success:
            return "dwn_success";
        case ObjectStatus::dwn_failed:
            return "dwn_failed";
        case ObjectStatus::dwn_abort:
            return "dwn_abort";
        case ObjectStatus::upl_success:
            return "upl_success";
        case ObjectStatus::upl_failed:
            return "upl_failed";
        case ObjectStatus::upl_abort:
            return "upl_abort";
        case ObjectStatus::quota_exhausted:
            return "quota_exhausted";
    }
    return "";
}

}  // namespace orvacloud::common

namespace orvacloud {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string url_host(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return {};
    // A bracketed IPv6 host contains colons, so it ends at the bracket: "[::1]:80" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (!rest.empty() && rest[0] == '[') return ascii_lower(rest.substr(0, rest.find(']') + 1));
    return ascii_lower(rest.substr(0, rest.find(':')));
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto it = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Once the arguments run out, further {} stay as written: "{} is {}" with only "a" gives
        // "a is {}". Surplus arguments are ignored, and inserted text is not scanned again, so
        // braces in a path stay literal.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            it != args.end()) {
            out += *it++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace orvacloud
