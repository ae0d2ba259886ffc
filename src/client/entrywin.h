// What the sign-in screen asks of the service: the one-time password request
// and the QR id with the service's own status and code (the screen words its
// messages by them), one poll of a browser sign-in, the providers'
// authorization addresses.  Blocking; never throws.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "client/client.h"

namespace orvacloud::client {

// An answer of the service as the sign-in screen reads it.
struct ServiceAnswer {
    // False when no HTTP answer came (no connection, a failed request).
    bool answered = false;
    long status = 0;
    // The JSON body; null when the body is not JSON.
    Json body;
    // The body's "code" and "error" as text; empty when absent.
    std::string code() const;
    std::string error() const;
};

// Asks for a one-time password for an e-mail address or a 10-digit mobile
// number (one of the two is empty); `enterprise` uses the enterprise
// endpoint.
ServiceAnswer send_login_otp(const std::string& email, const std::string& mobile, bool enterprise);
// Asks for the id of a new QR sign-in code.
ServiceAnswer request_qr_id();
// One poll of the browser sign-in `uuid` with the provider id.
ServiceAnswer poll_browser_sign_in(const Json& provider_id, const std::string& uuid);

// The browser sign-in providers, by the letter of the sign-in state.
enum class Provider { google, facebook, apple };
// The authorization address that starts a browser sign-in `uuid`; nullopt
// (logged) when the configuration lacks the client id or the redirect.
std::optional<std::string> browser_sign_in_url(Provider provider, const std::string& uuid);
// The provider id the service knows the provider by (configuration).
Json provider_id(Provider provider);

// A number of the configuration (the poll's count and interval).
std::optional<double> config_number_value(const std::string& key);

// A sign-in id for a log line, with most of it hidden.
std::string masked_login_id(const std::string& login_id);

}  // namespace orvacloud::client
