#include "app_session.h"

namespace orvacloud {

bool AppSession::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void AppSession::set_running(bool on) {
    std::lock_guard lock(mutex_);
    running_ = on;
}

std::optional<std::string> AppSession::access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
}

std::optional<std::string> AppSession::refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_token_;
}

std::string AppSession::user_dc_code() const {
    std::lock_guard lock(mutex_);
    return user_dc_code_;
}

void AppSession::set_access_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    access_token_ = std::move(token);
}

void AppSession::set_refresh_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    refresh_token_ = std::move(token);
}

void AppSession::set_user_dc_code(std::string code) {
    std::lock_guard lock(mutex_);
    user_dc_code_ = std::move(code);
}

void AppSession::set_tokens(std::optional<std::string> access, std::optional<std::string> refresh) {
    std::lock_guard lock(mutex_);
    access_token_ = std::move(access);
    refresh_token_ = std::move(refresh);
}

void AppSession::clear_tokens() { set_tokens(std::nullopt, std::nullopt); }

void AppSession::reset() {
    std::lock_guard lock(mutex_);
    running_ = false;
    access_token_.reset();
    refresh_token_.reset();
    user_dc_code_.clear();
}

AppSession& app_session() {
    static AppSession s;
    return s;
}

}  // namespace orvacloud
