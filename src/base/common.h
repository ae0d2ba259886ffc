// Shared enumerations and small helpers of the client.
//
// How errors travel in the core:
// - The base (database, logger, json) and the platform layer throw: a
//   database error is a `database::DbError` carrying SQLite's result code, a
//   file or system error a `std::system_error` / `std::runtime_error`.  The
//   platform layer never logs: where it has more to say than a thrown error,
//   it hands the text back to its caller.
// - Feature modules (store, start-up, service clients, workers) catch at
//   their public functions, log once there, and return a `ReturnCode`, a
//   `Result<T>` (a value or the code that says why there is none), a
//   three-valued `Presence`, or the neutral value the function documents.
//   A caller that gets a code does not log the same failure again; it logs
//   only what it adds (what it was doing when the step failed).
// - Service calls return a pair (`ReturnCode`, payload).
// - Functions documented "throws" (configuration rewrite, backup and
//   restore, upgrade steps) leave their files unchanged when they throw;
//   their callers catch and log.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvacloud::common {

// The version of this build of the client and of its database schema.
inline constexpr const char* kAppVersion = "2.00.21";
inline constexpr const char* kDbVersion = "1.8";

// Result of a step or of a service call.
enum class ReturnCode { success, failure, exception, abort_thread, pause_thread };

// How the user signed in.
enum class LoginMode { OTP, EMAIL, VIRDESK, GOOGLE, FB, APPLE, QR_SCAN };

// Kinds of change events as stored in the queue tables (`event_id`).
enum class EventEnum : int {
    evt_create = 800,
    evt_delete = 801,
    evt_moved = 802,
    evt_modify = 803
};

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
// Throws std::runtime_error(what) unless `code` is success: for steps that
// must all succeed inside one transaction.
void expect_success(ReturnCode code, const char* what);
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

// `pattern` with each "{}" replaced by the next of `args`, in order (the form
// of the client's log messages).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// `text` with the ASCII letters in lower case (bytes outside ASCII stay).
std::string ascii_lower(std::string_view text);

// The host of an absolute address ("https://Host:443/path"), in lower case;
// "" when there is none or the address carries a user name ("a@host"), so
// that a look-alike cannot pass for a known host.
std::string url_host(std::string_view url);

using common::EventEnum;
using common::expect_success;
using common::kAppVersion;
using common::kDbVersion;
using common::LoginMode;
using common::ObjectStatus;
using common::Presence;
using common::Result;
using common::ReturnCode;
}  // namespace orvacloud
