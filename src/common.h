// Shared enumerations of the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvacloud::common {

// Result of a step or of a service call.
enum class ReturnCode { success, failure, exception, abort_thread, pause_thread };

// How the user signed in.
enum class LoginMode { OTP, EMAIL, VIRDESK, GOOGLE, FB, APPLE, QR_SCAN };

// Kinds of change events as stored in the queue tables (`event_id`).
enum class EventEnum : int { evt_create = 800, evt_delete = 801, evt_moved = 802, evt_modify = 803 };

// Status of one activity row.
enum class ObjectStatus {
    dwn_success,
    dwn_failed,
    dwn_abort,
    upl_success,
    upl_failed,
    upl_abort,
    quota_exhausted
};

std::string_view to_string(ReturnCode code);
std::string_view to_string(LoginMode mode);
std::optional<LoginMode> login_mode_from_string(std::string_view text);
std::string_view to_string(ObjectStatus status);

// A value or the ReturnCode that says why there is none.  Readers that the
// store documents as "the result, or ReturnCode.exception" return this, so a
// caller can tell "nothing found" from "could not tell".
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(ReturnCode code) : v_(code) {}      // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    ReturnCode code() const { return ok() ? ReturnCode::success : std::get<ReturnCode>(v_); }
    T& value() { return std::get<T>(v_); }
    const T& value() const { return std::get<T>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, ReturnCode> v_;
};

// A three-valued answer for existence tests: a database error is never read
// as "yes" or "no".
enum class Presence { no, yes, unknown };

}  // namespace orvacloud::common

namespace orvacloud {
using common::EventEnum;
using common::LoginMode;
using common::ObjectStatus;
using common::Presence;
using common::Result;
using common::ReturnCode;
}  // namespace orvacloud
