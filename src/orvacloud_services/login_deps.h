// What the account client needs of modules that are still being written
// (device identity and versions of the start-up, the application-state row,
// analytics records, the database version record, Base64 of the system
// utilities).  Each function here is a small stand-in with the interface
// the account client expects; it is replaced by the real call once that
// module exists.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "json.h"

namespace orvacloud::login::deps {

// A text value of the device identity map (`deviceKey`, `user_agent`,
// `model`, `deviceName`, `platformType`, `platformVersion`,
// `hardwareUUID`); nullopt when absent.
std::optional<std::string> device_value(const std::string& key);
// Replaces the device identity map (start-up and tests).
void set_device_details(const Json& details);

// `app_version` of the installed versions; nullopt when absent.
std::optional<std::string> app_version();
void set_app_version(std::optional<std::string> version);

// Writes the user id and the tokens into the application-state record.
void update_token_state(const std::string& user_id, const std::optional<std::string>& access_token,
                        const std::optional<std::string>& refresh_token);

// Adds one analytics row; errors are logged, never raised.
void insert_analytics_data(const std::string& event_name, const Json& event_data);

// (application version, database version) of row 0 of `version_control`;
// (null, null) after an error, which is logged.
std::pair<Json, Json> get_versions_info();

// Standard Base64 (with padding) of the message's ASCII bytes; throws
// std::invalid_argument for a character outside ASCII.
std::string base64_encode_message(const std::string& message);

}  // namespace orvacloud::login::deps
