// Browser sign-in with Google, Apple and Facebook: the OAuth 2.0
// authorization requests the client opens in the user's web browser, and
// the random id that ties the browser's sign-in to the client's poll.
#pragma once

#include <string>

#include "base/json.h"

namespace orvacloud::utils {

// A fresh random 128-bit id (a version-4 UUID, lower-case text) from the
// system's secure random source.  Throws std::runtime_error when it fails.
std::string new_sign_in_id();

// The `state` map of a browser sign-in: the poll's id and the sign-in type
// ("g", "f", "a").  It holds nothing of the device: whoever sees the
// browser's address learns no device secret.
Json browser_sign_in_state(const std::string& sign_in_id, const std::string& login_type);

// `params` as JSON text with ", " between members and ": " after keys,
// characters outside ASCII as \u escapes.
std::string spaced_json(const Json& params);

// Form encoding of one text: letters, digits and "_.-~" stay, a blank
// becomes "+", every other byte "%XX".
std::string form_encode(const std::string& text);

// The authorization requests the sign-in opens in the web browser, as the
// address to open: client_id, redirect_uri, response_type, scope,
// [response_mode], state, in this order.
std::string open_google_oauth2_login(const std::string& client_id, const std::string& redirect_uri,
                                     const Json& configurable_params);
std::string open_apple_oauth2_login(const std::string& client_id, const std::string& redirect_uri,
                                    const Json& configurable_params);
std::string open_facebook_sign_in(const std::string& client_id, const std::string& redirect_uri,
                                  const Json& configurable_params);

}  // namespace orvacloud::utils
