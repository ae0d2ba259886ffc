// The running application object's session values as the core reads and
// the token refresh replaces them: access token, refresh token and the
// user's data-centre code, plus whether an application runs at all.
// Qt-free; every read and write is whole.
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

    void set_user_dc_code(std::string code);
    // Replaces both tokens at once (readers see both old or both new).
    void set_tokens(std::optional<std::string> access, std::optional<std::string> refresh);
    // Forgets the tokens (logout); keeps `running`.
    void clear_tokens();
    // Not running, no tokens (tests).
    void reset();

private:
    mutable std::mutex mutex_;
    bool running_ = false;
};

// The process-wide session.
AppSession& app_session();

}  // namespace orvacloud
