// Tokens at rest: the platform's secret store (Windows Credential Manager,
// macOS Keychain, the Secret Service on Linux).  Where no store answers, a
// file readable by the user alone in the application folder stands in.
#pragma once

#include <optional>
#include <string>

namespace orvacloud::platform {

struct Tokens {
    std::string access_token;
    std::string refresh_token;
};

// Stores both tokens of `user_id`, replacing what was there; false on failure.
bool store_tokens(const std::string& user_id, const Tokens& tokens);
// The stored tokens of `user_id`, or nullopt when none are stored.
std::optional<Tokens> load_tokens(const std::string& user_id);
// Removes the tokens of `user_id`; true when nothing is left stored.
bool clear_tokens(const std::string& user_id);
// Forces the file stand-in even where a Secret Service answers (tests).
void use_file_secret_store(bool on);

}  // namespace orvacloud::platform
