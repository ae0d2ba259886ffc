// The running application's session values that the core reads and the
// token refresh replaces: access token, refresh token and the user's
// data-centre code.  Qt-free; every read and write is whole (one mutex).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace orvacloud {

class AppSession {
public:
    // Whether an application object is running (set by the application at
    // start and cleared at exit).  Signed requests need one.
    bool running() const;
    void set_running(bool on);

    std::optional<std::string> access_token() const;
    std::optional<std::string> refresh_token() const;
    std::string user_dc_code() const;  // lower case

    void set_access_token(std::optional<std::string> token);
    void set_refresh_token(std::optional<std::string> token);
    void set_user_dc_code(std::string code);
    // Replaces both tokens at once (readers see both old or both new).
    void set_tokens(std::optional<std::string> access, std::optional<std::string> refresh);
    // Forgets the tokens (logout); keeps `running`.
    void clear_tokens();
    // Back to a fresh, not running session (tests).
    void reset();

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    std::optional<std::string> access_token_;
    std::optional<std::string> refresh_token_;
    std::string user_dc_code_;
};

// The process-wide session.
AppSession& app_session();

}  // namespace orvacloud
