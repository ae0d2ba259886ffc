// Tokens at rest: the platform's secret store (Windows Credential Manager,
// macOS Keychain, the Secret Service on Linux).  Where no store answers, a
// file readable by the user alone in the application folder stands in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvacloud::platform {

struct Tokens {
    std::string access_token;
    std::string refresh_token;
};

// What the store has to report beyond its result (which store is in use, a
// damaged file kept aside, a failed call of the Secret Service); the caller
// logs it.  No note holds a token.
using Notes = std::vector<std::string>;

// Stores both tokens of `user_id`, replacing what was there; false on failure.
bool store_tokens(const std::string& user_id, const Tokens& tokens, Notes* notes = nullptr);
// The stored tokens of `user_id`, or nullopt when none are stored.
std::optional<Tokens> load_tokens(const std::string& user_id, Notes* notes = nullptr);
// Removes the tokens of `user_id`; true when nothing is left stored.
bool clear_tokens(const std::string& user_id, Notes* notes = nullptr);
// Forces the file stand-in even where a Secret Service answers (tests).
void use_file_secret_store(bool on);

}  // namespace orvacloud::platform
