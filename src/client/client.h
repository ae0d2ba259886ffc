// The one way from the screens into the core: the use cases the user
// interface needs, Qt-free.  Every call blocks (run it off the UI thread,
// through run_with_loader), is safe from any thread, never throws, and
// answers with a Result: the value, or a text fit to show the user (the
// details go to the log).  Screens include this, base/ and ui/ only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace orvacloud::client {

// What a call of the facade gives back.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static Result failed(std::string text) { return Result(Error{std::move(text)}); }

    bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(v_); }
    T& value() { return std::get<T>(v_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    // The text for the user; empty when the call succeeded.
    std::string error() const { return ok() ? std::string() : std::get<Error>(v_).text; }

private:
    struct Error {
        std::string text;
    };
    explicit Result(Error e) : v_(std::move(e)) {}
    std::variant<T, Error> v_;
};

// The value of a call that has nothing to give back.
struct Done {};

// The texts a failed call shows.
inline constexpr const char* kTryAgain = "Something went wrong. Please try again.";
inline constexpr const char* kNoNetwork = "No internet available. Please try again.";

// ---- the session and the installation ----

// The signed-in user's id; empty when nobody is signed in.
std::string user_id();
// The resource folder (images, fonts, screens tables).
std::filesystem::path resource_dir();
// The platform branch the client runs ("win32", "darwin" or "linux").
bool is_darwin();
bool is_win32();
bool is_linux();
// The separator of paths on this system, where paths shown to the user split.
char path_separator();
// Shows a notification through the desktop's notification service, with the
// application's name and icon, on Linux; false (and logged) where none runs
// or on another system, and the caller then shows it in its own way.
bool desktop_notification(const std::string& title, const std::string& text, int timeout_seconds,
                          bool urgent);
// A text value of the configuration file.
std::optional<std::string> config_text(const std::string& key);
// A byte count as the client shows sizes ("2 GB", "500 MB"); "" for a
// value that is not a size.
std::string size_text(const Json& bytes);
// (dpi, dpi / 96) of a display; a DPI the system could not tell gives
// (96, 1.0), so the factor is never 0.
std::pair<double, double> scaling_from_dpi(double dpi);
// `text` with the label markup's own characters escaped.
std::string escape_markup(std::string_view text);
// Whether the service's hosts answer (blocking, bounded by the
// configured timeout).
bool network_reachable();

// ---- the use cases ----
// Each is a virtual member of Client, whose own body calls the service, so
// a screen test can install a fake that answers some of them (install).
// The free functions below call the client in use.
class Client {
public:
    virtual ~Client() = default;

    // Sign-in; each returns the service's answer on success.  A one-time
    // password goes to an e-mail address or a mobile number.
    virtual Result<Json> request_otp(const std::string& email, const std::string& mobile,
                                     bool enterprise);
    virtual Result<Json> verify_otp(const std::string& otp, const std::string& email,
                                    const std::string& mobile, bool enterprise);
    // The same for the brand id (a mobile number).
    virtual Result<Json> request_brand_id_otp(const std::string& mobile);
    virtual Result<Json> verify_brand_id_otp(const std::string& otp, const std::string& mobile);
    // A QR mark to scan ({"qrUnique": ...}) and the sign-in once scanned.
    virtual Result<Json> create_qr();
    virtual Result<Json> qr_sign_in(const std::string& qr_unique);
    // The sign-in the browser finished for a provider under `uuid`.
    virtual Result<Json> browser_sign_in(const Json& provider, const std::string& uuid);

    // The account of the signed-in user: the profile ({"firstName",
    // "emailId", ...}), quota and usage (the users answer), the members of
    // the family storage share (owner and members only, in the service's
    // order: member_pic_path, the default picture where none was
    // downloaded, member_name, data_used), the promotions answer.
    virtual Result<Json> profile();
    virtual Result<Json> quota();
    virtual Result<std::vector<Json>> family_members();
    virtual Result<Json> promotions();
    // Leaves the family plan; the self-care page (HTML) the service hands
    // over after a leave.
    virtual Result<Done> leave_family_plan();
    virtual Result<std::string> self_care_page();
    // E-mails the public link `share_key` to every address; records the
    // analytics event of a sent link.
    virtual Result<Done> email_public_link(const std::string& share_key,
                                           const std::vector<std::string>& addresses);

    // (object_key, object_name, file_size, ...) of the cloud folders
    // directly below `parent_key`, largest first; the keys of the folders
    // chosen for sync below it.
    virtual Result<std::vector<Json>> cloud_folders(const std::string& parent_key);
    virtual Result<std::vector<std::string>> selected_folders(const std::string& parent_key);

    // Pauses or resumes syncing at the user's request.
    virtual void pause_sync();
    virtual void resume_sync();
    virtual bool sync_paused();
    // Signs the user out (returns once the sign-out is under way).
    virtual Result<Done> logout();
    // The version the service offers when it is later than this build's;
    // nullopt when this build is current.
    virtual Result<std::optional<std::string>> update_check();
};

// The client in use (held by the caller for the call, so an install from
// another thread never pulls it away); `install(nullptr)` goes back to the
// service.
std::shared_ptr<Client> current();
void install(std::shared_ptr<Client> client);

inline Result<Json> request_otp(const std::string& email, const std::string& mobile,
                                bool enterprise = false) {
    return current()->request_otp(email, mobile, enterprise);
}
inline Result<Json> verify_otp(const std::string& otp, const std::string& email,
                               const std::string& mobile, bool enterprise = false) {
    return current()->verify_otp(otp, email, mobile, enterprise);
}
inline Result<Json> request_brand_id_otp(const std::string& mobile) {
    return current()->request_brand_id_otp(mobile);
}
inline Result<Json> verify_brand_id_otp(const std::string& otp, const std::string& mobile) {
    return current()->verify_brand_id_otp(otp, mobile);
}
inline Result<Json> create_qr() { return current()->create_qr(); }
inline Result<Json> qr_sign_in(const std::string& qr_unique) {
    return current()->qr_sign_in(qr_unique);
}
inline Result<Json> browser_sign_in(const Json& provider, const std::string& uuid) {
    return current()->browser_sign_in(provider, uuid);
}
// A fresh id for a browser sign-in.
std::string new_sign_in_id();
inline Result<Json> profile() { return current()->profile(); }
inline Result<Json> quota() { return current()->quota(); }
inline Result<std::vector<Json>> family_members() { return current()->family_members(); }
inline Result<Json> promotions() { return current()->promotions(); }
inline Result<Done> leave_family_plan() { return current()->leave_family_plan(); }
inline Result<std::string> self_care_page() { return current()->self_care_page(); }
inline Result<Done> email_public_link(const std::string& share_key,
                                      const std::vector<std::string>& addresses) {
    return current()->email_public_link(share_key, addresses);
}
inline Result<std::vector<Json>> cloud_folders(const std::string& parent_key) {
    return current()->cloud_folders(parent_key);
}
inline Result<std::vector<std::string>> selected_folders(const std::string& parent_key) {
    return current()->selected_folders(parent_key);
}
inline void pause_sync() { current()->pause_sync(); }
inline void resume_sync() { current()->resume_sync(); }
inline bool sync_paused() { return current()->sync_paused(); }
inline Result<Done> logout() { return current()->logout(); }
inline Result<std::optional<std::string>> update_check() { return current()->update_check(); }

// The pieces of the family members answer (tests).
std::vector<Json> family_rows(const Json& answer, const Json& pictures,
                              const std::filesystem::path& default_picture);

}  // namespace orvacloud::client
