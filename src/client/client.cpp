/*
 * Implements the facade through which the user interface reaches sign-in, the account, cloud
 * folders, sync and updates. Most operations run inside client_call, which turns an exception into
 * a failed Result; the answers of the service then pass through one of two body readers that
 * reduce them to JSON or to a text for the user. The client in use is one shared pointer behind a
 * mutex: current returns the installed client, or a default one when none is installed. Account
 * requests take the user id from the stored app phase at the time of the call.
 */
#include "client/client.h"

#include <exception>
#include <functional>
#include <mutex>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "client/call.h"
#include "initialize/initialize.h"
#include "lifecycle/app_update.h"
#include "lifecycle/logout.h"
#include "local_store/local_store.h"
#include "local_store/tree.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/nms.h"
#include "platform/desktop_notice.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::client {

namespace {

using detail::client_call;

// The JSON body of an answer that came with a success status; the general
// text (logged) when there is none or it is not JSON.
Result<Json> answer_body(const char* what, const std::optional<http_calls::HttpResponse>& answer,
                         bool succeeded) {
    if (!succeeded || !answer) {
        logger::logger().info(std::string(what) + " failed");
        return Result<Json>::failed(kTryAgain);
    }
    // Bad JSON shows up here as a discarded value, not as an exception, so it has to be tested
    // before the body is handed on.
    Json body = parse_json(answer->body);
    if (body.is_discarded()) {
        logger::logger().error(std::string(what) + ": the answer is not JSON");
        return Result<Json>::failed(kTryAgain);
    }
    return body;
}

Result<Json> pair_answer_body(const char* what, const login::PairResult& r) {
    return answer_body(what, r.second, r.first == ReturnCode::success);
}

// A sign-in answer: the body of a 200 answer; for any other status the
// service's own message where it sends one.
Result<Json> sign_in_answer_body(const char* what, const login::RawResult& r) {
    // No response at all gives the no-network text, unlike answer_body, which gives the general
    // text for a missing answer.
    if (!r.has_response()) {
        logger::logger().info(std::string(what) + " got no answer");
        return Result<Json>::failed(kNoNetwork);
    }
    const auto& answer = r.response();
    Json body = parse_json(answer.body);
    // Has to come before the JSON test: an empty body does not parse and would otherwise count as
    // a failure. The caller gets an empty object, so it can look up keys without a special case.
    if (answer.status_code == 204 || (answer.status_code == 200 && answer.body.empty())) {
        return Json::object();
    }
    if (answer.status_code == 200 && !body.is_discarded()) return body;
    logger::logger().info(std::string(what) + " answered " + answer.text());
    if (body.is_object()) {
        // "message" wins over "errorMessage", and an empty or non-text value is passed over:
        // {"message": "", "errorMessage": "Wrong code"} gives "Wrong code". With neither usable,
        // the general text follows.
        for (const char* key : {"message", "errorMessage"}) {
            auto it = body.find(key);
            if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
                return Result<Json>::failed(it->get<std::string>());
            }
        }
    }
    return Result<Json>::failed(kTryAgain);
}

// A stored value as JSON (null, number or text; a blob as null).
Json stored_value_json(const database::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return nullptr;
}

// Strict Base64 (padding required, no other characters); nullopt otherwise.
std::optional<std::string> decode_base64_strict(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty text passes this test, skips the loop and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            unsigned digit = 0;
            if (c == '=') {
                // Padding may stand only in the last group and there only at its third or fourth
                // place, so "A===" is rejected, as is a '=' followed by further groups.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++pad;
            } else {
                const auto pos = alphabet.find(c);
                // The second condition rejects a letter after padding within the group, as in
                // "TQ=A".
                if (pos == std::string::npos || pad > 0) return std::nullopt;
                digit = static_cast<unsigned>(pos);
            }
            // Each character adds six bits, four of them 24, which is three bytes. Padding adds
            // zero bits, so the bytes keep their places in the value.
            value = value << 6 | digit;
        }
        // A group yields three bytes less one for each '='. "TQ==" has the digits 19 and 16,
        // giving 0x4D0000, and writes the single byte 0x4D, "M"; "TWE=" writes "Ma".
        out.push_back(static_cast<char>(value >> 16 & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>(value >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(value & 0xFF));
    }
    return out;
}

// Turns empty text into nullopt, for sign-in calls that take the mobile number as an optional.
std::optional<std::string> non_empty_text(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// ---- the client in use ----

namespace {

// Guards the pointer held by installed_client; current and install both take it.
std::mutex g_client_mutex;
std::shared_ptr<Client>& installed_client() {
    static std::shared_ptr<Client> client;
    return client;
}

}  // namespace

// The default client is created once, on the first call, and kept for the rest of the process. The
// pointer is returned by value, so a caller keeps its client alive even if install replaces it
// meanwhile.
std::shared_ptr<Client> current() {
    static const auto service = std::make_shared<Client>();
    std::lock_guard lock(g_client_mutex);
    return installed_client() ? installed_client() : service;
}

// Installing a null pointer brings the default client back. The replaced client is released while
// the lock is held, so if this was its last owner, its destructor must not call current or
// install: the mutex is not recursive.
void install(std::shared_ptr<Client> client) {
    std::lock_guard lock(g_client_mutex);
    installed_client() = std::move(client);
}

// ---- the session and the installation ----

std::string user_id() {
    try {
        const Json record = app_phase::get_app_phase();
        // find returns end for a missing key and also for a record that is not an object, so both
        // cases give empty text, like a user id that is not text.
        auto it = record.find("userId");
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred reading the user id: ") +
                                   e.what());
        return {};
    }
}

std::filesystem::path resource_dir() { return initialize::ui_ux_path(); }
bool is_darwin() { return platform::is_darwin(); }
bool is_win32() { return platform::is_win32(); }
bool is_linux() { return platform::is_linux(); }
char path_separator() { return platform::separator(); }

bool desktop_notification(const std::string& title, const std::string& text, int timeout_seconds,
                          bool urgent) {
    // False tells the caller that no notice was shown here and that it has to show the text
    // another way; outside Linux that is the result for each call.
    if (!platform::is_linux()) return false;
    platform::DesktopNotice notice;
    notice.app_name = "OrvaCloud";
    // A PNG: the desktop's notification services read no icon of the
    // Windows .ico format with PNG images inside.
    notice.icon_path = (resource_dir() / "uix" / "orvacloud.png").string();
    notice.title = title;
    notice.body = text;
    // Seconds become milliseconds, 5 giving 5000; zero and negative values are both passed as -1.
    notice.timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : -1;
    notice.urgent = urgent;
    std::string error;
    if (platform::send_desktop_notice(notice, error)) return true;
    logger::logger().info("The desktop's notification service is not used (" + error +
                          "); the tray icon shows the notification");
    return false;
}
std::optional<std::string> config_text(const std::string& key) {
    return initialize::config_text(key);
}

std::string size_text(const Json& bytes) {
    try {
        return utils::get_file_size_string(bytes);
    } catch (const std::exception&) {
        // A value that cannot be formatted becomes empty text, so one bad size does not reach the
        // caller as an exception.
        return {};
    }
}

std::pair<double, double> scaling_from_dpi(double dpi) { return utils::scaling_from_dpi(dpi); }

std::string escape_markup(std::string_view text) { return utils::escape_markup(text); }

bool network_reachable() {
    return initialize::monitor_network_connectivity(
        initialize::config_text("testNetworkHost3"), initialize::config_text("testNetworkHost4"),
        initialize::config_number("testNetworkTimeout"));
}

// ---- sign-in ----

Result<Json> Client::request_otp(const std::string& email, const std::string& mobile,
                                 bool enterprise) {
    // T is named explicitly because a lambda is not a std::function and T could not be deduced
    // from it. Capturing by reference is enough: client_call runs the lambda before it returns,
    // while the arguments still exist.
    return client_call<Json>("request_otp", [&] {
        return sign_in_answer_body("The one-time password request",
                                   login::send_otp_for_login(email, mobile, enterprise));
    });
}

Result<Json> Client::verify_otp(const std::string& otp, const std::string& email,
                                const std::string& mobile, bool enterprise) {
    return client_call<Json>("verify_otp", [&] {
        return sign_in_answer_body("The one-time password sign-in",
                                   login::orvacloud_otp_login(enterprise, otp, email, mobile));
    });
}

Result<Json> Client::request_brand_id_otp(const std::string& mobile) {
    return client_call<Json>("request_brand_id_otp", [&] {
        // An empty mobile number is passed as nullopt, not as empty text; verify_brand_id_otp does
        // the same.
        return sign_in_answer_body("The brand id password request",
                                   login::orvaid_send_otp_for_login(non_empty_text(mobile)));
    });
}

Result<Json> Client::verify_brand_id_otp(const std::string& otp, const std::string& mobile) {
    return client_call<Json>("verify_brand_id_otp", [&] {
        return sign_in_answer_body("The brand id sign-in",
                                   login::orvaid_otp_login(otp, non_empty_text(mobile)));
    });
}

Result<Json> Client::create_qr() {
    return client_call<Json>(
        "create_qr", [] { return sign_in_answer_body("The QR mark", login::create_qr_mark()); });
}

Result<Json> Client::qr_sign_in(const std::string& qr_unique) {
    return client_call<Json>("qr_sign_in", [&] {
        return sign_in_answer_body("The QR sign-in", login::orvacloud_qr_login(qr_unique));
    });
}

Result<Json> Client::browser_sign_in(const Json& provider, const std::string& uuid) {
    return client_call<Json>("browser_sign_in", [&] {
        return sign_in_answer_body("The browser sign-in",
                                   login::orvacloud_social_login(provider, uuid));
    });
}

std::string new_sign_in_id() { return login::new_sign_in_id(); }

// ---- the account ----

Result<Json> Client::profile() {
    return client_call<Json>("profile", [] {
        return pair_answer_body("The profile request", login::orvacloud_user_profile(user_id()));
    });
}

Result<Json> Client::quota() {
    return client_call<Json>("quota", [] {
        return pair_answer_body("The quota request", login::orvacloud_users(user_id()));
    });
}

// Works from its arguments alone, without asking the service or reading shared state. An answer
// without a familyDetails array gives no rows rather than an error, and the rows keep the order of
// the answer.
std::vector<Json> family_rows(const Json& answer, const Json& pictures,
                              const std::filesystem::path& default_picture) {
    std::vector<Json> rows;
    // contains has to be tested before the lookup: on a const Json, operator[] with a missing key
    // is undefined behaviour.
    if (!answer.is_object() || !answer.contains("familyDetails") ||
        !answer["familyDetails"].is_array()) {
        return rows;
    }
    for (const auto& entry : answer["familyDetails"]) {
        if (!entry.is_object()) continue;
        // Reads a text field of the entry; a missing or non-text one counts as empty, so an entry
        // without memberType is skipped below.
        auto text = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string type = text("memberType");
        // Other member types get no row, so there can be fewer rows than entries in the answer.
        if (type != "O" && type != "M") continue;
        const std::string email = text("emailId");
        std::string picture = default_picture.string();
        // Pictures are keyed by email; the default stays when the email has no entry or the entry
        // is not text.
        if (pictures.is_object()) {
            auto it = pictures.find(email);
            if (it != pictures.end() && it->is_string()) picture = it->get<std::string>();
        }
        Json row = Json::object();
        row["member_pic_path"] = picture;
        row["member_name"] = text("firstName") + " " + text("lastName");
        // A missing usedSpace is passed on as null. An exception from the formatting is not caught
        // here, unlike in size_text: it ends the whole list, and family_members then reports a
        // failure.
        row["data_used"] = utils::get_file_size_string(entry.value("usedSpace", Json(nullptr)));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<Json>> Client::family_members() {
    return client_call<std::vector<Json>>("family_members", []() -> Result<std::vector<Json>> {
        auto body = pair_answer_body("The family members request",
                                     login::orvacloud_member_details(user_id()));
        // A Result<Json> cannot be returned as this type, so its error text is carried over into a
        // new failure and the user sees the same message.
        if (!body) return Result<std::vector<Json>>::failed(body.error());
        return family_rows(*body, initialize::state().family_members_pics.snapshot(),
                           initialize::ui_ux_path() / "uix" / "member_default_pic.png");
    });
}

Result<Json> Client::promotions() {
    return client_call<Json>("promotions", [] {
        return pair_answer_body("The promotions request",
                                login::orvacloud_user_promotions(user_id()));
    });
}

Result<Done> Client::leave_family_plan() {
    return client_call<Done>("leave_family_plan", []() -> Result<Done> {
        // Only the return code decides; what the service sends along with it is not looked at.
        if (login::leave_family_share(user_id()).first != ReturnCode::success) {
            return Result<Done>::failed(kTryAgain);
        }
        return Done{};
    });
}

Result<std::string> Client::self_care_page() {
    return client_call<std::string>("self_care_page", []() -> Result<std::string> {
        auto body = pair_answer_body("The self-care redirection",
                                     login::orvacloud_self_care_redirection(user_id()));
        if (!body) return Result<std::string>::failed(body.error());
        // On a body that is not an object, find returns end and does not throw, so calling it
        // before the is_object test does no harm. The iterator is dereferenced only after both
        // tests have passed.
        auto it = body->find("scHtmlEncPage");
        if (!body->is_object() || it == body->end() || !it->is_string()) {
            logger::logger().error("The self-care answer holds no page");
            return Result<std::string>::failed(kTryAgain);
        }
        // The page arrives as Base64 text and is returned decoded. Text that breaks the strict
        // rules is refused as a whole, so no half-decoded page is handed out.
        auto page = decode_base64_strict(it->get<std::string>());
        if (!page) {
            logger::logger().error("The self-care page is not Base64 text");
            return Result<std::string>::failed(kTryAgain);
        }
        return *page;
    });
}

Result<Done> Client::email_public_link(const std::string& share_key,
                                       const std::vector<std::string>& addresses) {
    return client_call<Done>("email_public_link", [&]() -> Result<Done> {
        // Builds one object per address, so two addresses give {"recipients": [{"emailId": ...},
        // {"emailId": ...}], "shareKey": ...}.
        Json recipients = Json::array();
        for (const auto& a : addresses) recipients.push_back(Json{{"emailId", a}});
        const Json data{{"recipients", recipients}, {"shareKey", share_key}};
        if (nms::orvacloud_ulinks_email_share(user_id(), data).first != ReturnCode::success) {
            return Result<Done>::failed(kTryAgain);
        }
        // Reached after the service accepted the request, so refused attempts are not recorded as
        // emailed links.
        local_store::insert_analytics_data("User_ShareLink_Emailed",
                                           initialize::analytics_event_data());
        return Done{};
    });
}

// ---- folders ----

Result<std::vector<Json>> Client::cloud_folders(const std::string& parent_key) {
    return client_call<std::vector<Json>>("cloud_folders", [&]() -> Result<std::vector<Json>> {
        // An unreadable store is a failure, while a folder without sub-folders is a success with
        // an empty list.
        auto rows = local_store::get_sub_folders_details(parent_key);
        if (!rows) return Result<std::vector<Json>>::failed(kTryAgain);
        std::vector<Json> out;
        for (const auto& row : *rows) {
            // Each row becomes an array in column order, without names, so callers pick values by
            // position and depend on the column order of the query.
            Json j = Json::array();
            for (const auto& v : row) j.push_back(stored_value_json(v));
            out.push_back(std::move(j));
        }
        return out;
    });
}

Result<std::vector<std::string>> Client::selected_folders(const std::string& parent_key) {
    return client_call<std::vector<std::string>>(
        "selected_folders", [&]() -> Result<std::vector<std::string>> {
            auto rows = local_store::get_selected_root_folders(parent_key);
            if (!rows) return Result<std::vector<std::string>>::failed(kTryAgain);
            std::vector<std::string> keys;
            for (const auto& row : *rows) {
                // The first column is taken as the folder key; the test for an empty row keeps
                // row[0] within bounds.
                if (!row.empty()) keys.push_back(row[0].as_text());
            }
            return keys;
        });
}

// ---- sync, logout and updates ----

void Client::pause_sync() { initialize::thread_state().manual_pause = true; }
// Pausing and resuming only set a shared flag and return at once, without waiting for work already
// under way.
void Client::resume_sync() { initialize::thread_state().manual_pause = false; }
bool Client::sync_paused() { return initialize::thread_state().manual_pause; }

Result<Done> Client::logout() {
    return client_call<Done>("logout", []() -> Result<Done> {
        // Nothing is checked after the call: returning normally counts as success, and an
        // exception becomes a failure in client_call.
        lifecycle::logout(false);
        return Done{};
    });
}

// Has three outcomes: a failure when the answer is unusable, a success holding nullopt when there
// is nothing newer, and a success holding the version text when there is. Callers have to test the
// Result first and then the optional.
Result<std::optional<std::string>> Client::update_check() {
    using Answer = std::optional<std::string>;
    return client_call<Answer>("update_check", []() -> Result<Answer> {
        auto body = pair_answer_body("The app version request", login::orvacloud_app_version());
        if (!body) return Result<Answer>::failed(body.error());
        auto it = body->find("latestAppVersion");
        if (!body->is_object() || it == body->end() || !it->is_string()) {
            return Result<Answer>::failed(kTryAgain);
        }
        const std::string latest = it->get<std::string>();
        const std::string pair = initialize::installed_versions();
        // Cuts at the first '~' so that the app version alone is compared.
        const std::string installed = pair.substr(0, pair.find('~'));
        // An equal version counts as current, and so does an installed version later than the one
        // the service names; neither offers an update.
        if (lifecycle::compare_versions(installed, latest) >= 0) return Answer{};
        return Answer{latest};
    });
}

}  // namespace orvacloud::client
