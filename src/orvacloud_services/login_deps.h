// What the account client reads of its neighbours, in the form it needs:
// device identity and app version of the start-up, and Base64 of a token.
#pragma once

#include <optional>
#include <string>

namespace orvacloud::login::deps {

// A text value of the device identity map (`deviceKey`, `user_agent`,
// `model`, `deviceName`, `platformType`, `platformVersion`,
// `hardwareUUID`); nullopt when absent or not text.
std::optional<std::string> device_value(const std::string& key);

// `app_version` of the installed versions; nullopt when absent.
std::optional<std::string> app_version();

// Standard Base64 (with padding) of the message's ASCII bytes; throws
// std::invalid_argument for a character outside ASCII.  (Belongs with the
// system utilities; kept here until they offer it.)
std::string base64_encode_message(const std::string& message);

}  // namespace orvacloud::login::deps
