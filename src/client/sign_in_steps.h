// The sign-in step screens' calls: the one-time password typed for a phone
// number, an e-mail address or a brand id, sending a new one, and the QR
// sign-in poll.  Each answers with the sign-in answer (its `loginMode`
// added) or the message the screen shows.  Blocking; never throws.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "client/client.h"

namespace orvacloud::client {

// The messages of the sign-in step screens.
inline constexpr const char* kConnectivityLost = "Internet connectivity lost";
inline constexpr const char* kAccountMissing = "Account doesn't exists on OrvaCloud PC";
inline constexpr const char* kAccountNotRegistered = "Account is not registered on OrvaCloud PC";
inline constexpr const char* kOtpInvalid = "OTP entered is Invalid / Expired";
inline constexpr const char* kOtpResent = "OTP sent successfully";
inline constexpr const char* kResendFailed = "Resending OTP Failed";
inline constexpr const char* kSendFailed = "Sending OTP Failed";
inline constexpr const char* kQrFailed = "QR code generation failed";
inline constexpr const char* kInvalidOrvaNumber = "Invalid  Orva Number";
inline constexpr const char* kInvalidMobileNumber = "Invalid mobile number";

// A sign-in id in phone form: exactly 10 characters, each a decimal digit
// (of any script).  Every other id is an e-mail address.
bool is_phone_form(const std::string& login_id);

// The id for a log line: all but the last two characters of a number, and
// all but the first character of an address's local part, hidden.
std::string masked_id(const std::string& login_id);

// Signs in with the one-time password sent to `login_id`; `brand_id` when
// the brand-id screen sent it.  The answer carries `loginMode` (OTP,
// VIRDESK or EMAIL).  Failure texts: kConnectivityLost, kAccountMissing,
// kAccountNotRegistered, kOtpInvalid.
Result<Json> otp_sign_in(const std::string& otp, const std::string& login_id, bool brand_id,
                         bool enterprise);
// Sends a new password to `login_id`.  Failure texts: kConnectivityLost,
// kResendFailed.
Result<Done> resend_otp(const std::string& login_id, bool brand_id, bool enterprise);
// Sends a password to the brand id `number` once the network answers and
// the number is 10 decimal digits.  Failure texts: kConnectivityLost,
// kInvalidOrvaNumber (empty, or not only digits), kInvalidMobileNumber (not
// 10 digits), kAccountNotRegistered, kSendFailed.
Result<Done> send_brand_id_otp(const std::string& number);

// A new QR code to show: its id.  Failure text: kQrFailed.
Result<std::string> new_qr_code();
// One QR sign-in call: the answer (loginMode QR_SCAN, socialAccessToken and
// socialUserId "NULL") once the code was scanned and approved.  Anything
// else, an empty or malformed answer included, is a failed poll whose text
// holds the status.
Result<Json> qr_sign_in_once(const std::string& qr_unique);

// How the QR screen polls: the seconds before each call
// (`qrPollingInterval`; kDefaultQrInterval when missing or not a number,
// never below kMinQrInterval) and the failed calls after which the code is
// given up (`maxQRPollingCount`; none: only the time limit applies).
inline constexpr double kDefaultQrInterval = 3.0;
inline constexpr double kMinQrInterval = 0.5;
struct QrPollSettings {
    double interval_seconds = kDefaultQrInterval;
    std::optional<int> max_failures;
};
QrPollSettings qr_poll_settings();

}  // namespace orvacloud::client
