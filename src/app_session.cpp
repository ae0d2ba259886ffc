#include "app_session.h"

#include "initialize.h"
#include "local_store_state.h"

namespace orvacloud {

// The tokens are the store's running-session tokens and the data-centre code
// is the application context's, so sign-in, start-up, refresh and logout
// all see one copy.

bool AppSession::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void AppSession::set_running(bool on) {
    std::lock_guard lock(mutex_);
    running_ = on;
}

std::optional<std::string> AppSession::access_token() const {
    return local_store::app_tokens().access_token();
}

std::optional<std::string> AppSession::refresh_token() const {
    return local_store::app_tokens().refresh_token();
}

std::string AppSession::user_dc_code() const { return initialize::app().userDCCode(); }

void AppSession::set_user_dc_code(std::string code) {
    initialize::app().set_userDCCode(std::move(code));
}

void AppSession::set_tokens(std::optional<std::string> access, std::optional<std::string> refresh) {
    local_store::app_tokens().set(std::move(access), std::move(refresh));
}

void AppSession::clear_tokens() { local_store::app_tokens().clear(); }

void AppSession::reset() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    clear_tokens();
}

AppSession& app_session() {
    static AppSession s;
    return s;
}

}  // namespace orvacloud
