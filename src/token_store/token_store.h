// The signed-in user's tokens at rest, in the platform's secret store, with
// what the store reports written to the application log.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace orvacloud::token_store {

using platform::Tokens;

// Stores both tokens of `user_id`, replacing what was there; false on failure.
bool store(const std::string& user_id, const Tokens& tokens);
// The stored tokens of `user_id`, or nullopt when none are stored.
std::optional<Tokens> load(const std::string& user_id);
// Removes the tokens of `user_id`; true when nothing is left stored.
bool clear(const std::string& user_id);

}  // namespace orvacloud::token_store
