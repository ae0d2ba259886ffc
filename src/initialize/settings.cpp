// The device-settings job: the service's settings for desktop clients are
// copied into the configuration file and the configuration, on a timer.
#include <cmath>
#include <fstream>

#include "base/common.h"
#include "http_calls/http_calls.h"
#include "initialize/internal.h"
#include "platform/platform.h"

namespace orvacloud::initialize {

namespace detail {
// The same mutex that desktop_initialize holds while it writes the configuration file; here it
// guards the job's read of that file.
std::mutex& config_writer_mutex();
}

namespace {

// Stored for testNetworkHost3 and testNetworkHost4 when the answer leaves them out or sends null.
// Those are the two hosts schedule_network_check_thread probes.
constexpr const char* kDefaultProbeHost = "one.one.one.one";
constexpr const char* kDefaultFallbackProbeHost = "dns.google";

// Copied under the same names from the data-centre entry that matches the user. securityURL is
// also the base of this job's own request, so a new value decides where a later run asks.
const char* const kUrlKeys[] = {"baseURL",   "securityURL",     "nmsURL",   "shareURL",
                                "uploadURL", "downloadURL",     "trashURL", "privacyPolicyURL",
                                "faqURL",    "termofServiceURL"};

std::mutex g_run_mutex;  // one run at a time

// Gives a TLS failure its own log message. Like the other request failures, it leaves the
// configuration file unwritten.
class SslError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool has_control_or_blank(const std::string& s) {
    // The loop variable must be unsigned: as a signed char, a byte of 0x80 or above would be
    // negative and count as a control character.
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Absolute https URL; http only to this computer (the local service double).
bool valid_service_url(const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    if (s.empty() || has_control_or_blank(s)) return false;
    std::string rest;
    bool https = false;
    if (ascii_lower(s.substr(0, 8)) == "https://") {
        https = true;
        rest = s.substr(8);
    } else if (ascii_lower(s.substr(0, 7)) == "http://") {
        rest = s.substr(7);
    } else {
        return false;
    }
    // The authority ends at the first slash, question mark or hash. One with '@' is refused
    // because the text before it is not the host: "localhost:1@other" would be cut to "localhost"
    // below and pass as this computer.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    // An IPv6 literal has colons of its own, so it is cut after the bracket and not at the last
    // colon: "[::1]:8080" gives "[::1]". Without a closing bracket, find returns npos, npos + 1
    // wraps to 0, and the empty host is refused below.
    if (host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (https) return true;
    host = ascii_lower(host);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Accepts a bare host, not a URL: a slash, a blank or an underscore fails. The colon is allowed so
// that an IPv6 address can pass.
bool valid_host(const Json& v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 253) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Reads a JSON number, or a string that is a number as a whole: "60" gives 60, while "60s" gives
// nothing because strtod stops at the "s". The empty string needs its own test, since strtod stops
// right at its terminating null. Text such as "inf" or "1e999" fails the isfinite test.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end && *end == '\0' && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

// Both bounds are included. Only the check converts the value; the configuration gets it as sent,
// so an accepted "60" stays a string.
std::function<bool(const Json&)> in_range(double lo, double hi) {
    return [lo, hi](const Json& v) {
        auto n = number_of(v);
        return n && *n >= lo && *n <= hi;
    };
}

bool any_value(const Json&) { return true; }

// One row of the windowsConfig table: the name in the answer, the configuration key it is stored
// under, what happens when it is absent, and the check its value must pass. The two names can
// differ, as orvaIdLoginEnable is stored as orvaIdEnable.
struct Member {
    const char* member;
    const char* key;
    // A missing required member makes the whole answer unusable; default_host stores the fallback
    // instead; when_present leaves the old value. windows_when_present does the same but is also
    // skipped on macOS, so it does apply on Linux.
    enum Rule { required, default_host, when_present, windows_when_present } rule;
    std::function<bool(const Json&)> valid;
    // A default_host row must set this, because it is stored as text without a null check.
    const char* fallback = nullptr;
};

// Built on first use and shared by later calls. To take over another setting, add a row here:
// apply_device_settings has no code for single members. A value outside its row's range, such as
// 30 for appSettingScheduleTime, is refused alone while the others are still copied.
const std::vector<Member>& members() {
    static const std::vector<Member> m = {
        {"appSettingScheduleTime", "appSettingScheduleTime", Member::required,
         in_range(60, 604800)},
        {"selfDiagnoseScheduleTime", "selfDiagnoseScheduleTime", Member::required,
         in_range(60, 604800)},
        {"networkScheduleTime", "networkScheduleTime", Member::required, in_range(1, 86400)},
        {"deltaSyncSchedulerTime", "deltaSyncSchedulerTime", Member::required, in_range(1, 86400)},
        {"qrPollingInterval", "qrPollingInterval", Member::required, in_range(1, 3600)},
        {"maxQRPollingCount", "maxQRPollingCount", Member::required, in_range(1, 10000)},
        {"maxSocialPollingCount", "maxSocialPollingCount", Member::required, in_range(1, 10000)},
        {"socialPollingInterval", "socialPollingInterval", Member::required, in_range(1, 3600)},
        {"testNetworkTimeout", "testNetworkTimeout", Member::required, in_range(0.1, 120)},
        {"regexIgnoreEvents", "regexIgnoreEvents", Member::required, any_value},
        {"testNetworkHost", "testNetworkHost", Member::required, valid_host},
        {"testNetworkHost2", "testNetworkHost2", Member::required, valid_host},
        {"testNetworkHost3", "testNetworkHost3", Member::default_host, valid_host,
         kDefaultProbeHost},
        {"testNetworkHost4", "testNetworkHost4", Member::default_host, valid_host,
         kDefaultFallbackProbeHost},
        {"paidPlanEnable", "paidPlanEnable", Member::when_present, any_value},
        {"orvaIdLoginEnable", "orvaIdEnable", Member::windows_when_present, any_value},
        {"enterpriseLoginEnable", "enterpriseEnable", Member::windows_when_present, any_value},
    };
    return m;
}

// Treats null like a missing key. The check for required members uses contains instead, so a
// required null does not throw there but goes on to the value check.
bool present(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

void log_refused(const std::string& key) {
    logger::logger().error(
        fill("Device settings value of {} is not valid; the old value is kept", {key}),
        &log_params);
}

// The request: one GET with its own time-out, certificate checks always on.
struct Answer {
    // Starts as a failure, so an answer that was never filled in cannot pass for a good one.
    enum class Outcome { ok, timeout, tls_error, other_error } outcome = Outcome::other_error;
    long status = 0;
    std::string body;
    std::string error;
};

// Sorts the HTTP layer's result into the cases the job handles differently: a time-out is tried
// again, a TLS error has its own log message, and other errors end the run. Only the success case
// reads the response.
Answer send_settings_request(const std::string& url, const http_calls::Headers& headers,
                             long timeout) {
    Answer a;
    auto r = http_calls::get_once(url, headers, timeout);
    using F = http_calls::SingleAttempt::Failure;
    switch (r.failure) {
        case F::none:
            a.outcome = Answer::Outcome::ok;
            a.status = r.response->status_code;
            a.body = std::move(r.response->body);
            break;
        case F::timeout:
            a.outcome = Answer::Outcome::timeout;
            break;
        case F::tls:
            a.outcome = Answer::Outcome::tls_error;
            break;
        case F::other:
            a.outcome = Answer::Outcome::other_error;
            break;
    }
    a.error = r.error;
    return a;
}

}  // namespace

// Takes its values from the platform and the environment, not from the service, so they can be
// written even when the service gave no usable settings. It only sets text and creates no folder.
void set_settings_path_keys(Json& d) {
    const auto app_folder = platform::app_folder();
    if (platform::is_darwin()) {
        d["defaultRootFolderPath"] = "/Users/" + platform::env("USER").value_or("");
    } else {
        d["defaultRootFolderPath"] = platform::env("HOME").value_or("");
    }
    d["watcherFilePath"] = app_folder.string();
    d["appFilesPath"] = app_folder.string();
    if (platform::is_darwin()) {
        d["appFilesBackUpPath"] = (std::filesystem::path(platform::env("HOME").value_or("")) /
                                   "Library/Application Support" / "OrvaCloud-BackUp")
                                      .string();
    } else {
        d["appFilesBackUpPath"] = (platform::local_app_data() / "OrvaCloud-BackUp").string();
    }
    // The three picture and download folders hang off the appFilesPath just stored, so this has to
    // come after that assignment.
    const std::filesystem::path files = d["appFilesPath"].get<std::string>();
    d["downloadPath"] = (files / "temp").string();
    d["membersPicsPath"] = (files / "familyPics").string();
    d["peerSharePicsPath"] = (files / "peerSharePics").string();
}

void apply_device_settings(Json& file_dict, const Json& settings_json, AppContext& app_ctx) {
    if (!settings_json.is_object())
        throw std::runtime_error("the settings answer is not a JSON object");
    // All changes go into this copy, which replaces file_dict in the last step; a throw on the way
    // therefore leaves file_dict as it was. The data-centre list in the app context is set
    // directly and is not part of that.
    Json d = file_dict;
    if (present(settings_json, "dcUrls")) {
        if (!settings_json["dcUrls"].is_array()) throw std::runtime_error("dcUrls is not a list");
        app_ctx.set_dcUrl_data(settings_json["dcUrls"]);
    }
    const std::string user_dc = ascii_lower(app_ctx.userDCCode());
    // Walks the list held by the context, so an answer without dcUrls still uses the one stored
    // before. The codes are compared in lower case, and the search ends at the first match; later
    // entries are not looked at. With no match the URLs stay as they are.
    for (const auto& entry : app_ctx.dcUrl_data()) {
        if (!entry.is_object() || !present(entry, "dcGroupCode") ||
            !entry["dcGroupCode"].is_string()) {
            throw std::runtime_error("a data-centre entry has no dcGroupCode");
        }
        if (ascii_lower(entry["dcGroupCode"].get<std::string>()) != user_dc) continue;
        for (const char* key : kUrlKeys) {
            // A key missing from the entry becomes null here, fails the URL check and is logged as
            // refused, which keeps the old URL.
            const Json v = entry.value(key, Json(nullptr));
            if (valid_service_url(v)) {
                d[key] = v;
            } else {
                log_refused(key);
            }
        }
        break;
    }
    if (present(settings_json, "windowsConfig")) {
        const Json& wc = settings_json["windowsConfig"];
        if (!wc.is_object()) throw std::runtime_error("windowsConfig is not an object");
        // A pass of its own, so an incomplete answer is rejected before any windowsConfig value is
        // copied or logged as refused.
        for (const auto& m : members()) {
            if (m.rule == Member::required && !wc.contains(m.member)) {
                throw std::runtime_error(std::string("'") + m.member + "'");
            }
        }
        for (const auto& m : members()) {
            const bool has = present(wc, m.member);
            // Inside this switch, continue moves on to the next member, while break only leaves
            // the switch and lets the value be checked and stored below.
            switch (m.rule) {
                case Member::required:
                    break;
                case Member::default_host:
                    if (!has) {
                        d[m.key] = m.fallback;
                        continue;
                    }
                    break;
                case Member::when_present:
                    if (!has) continue;
                    break;
                case Member::windows_when_present:
                    if (!has || platform::is_darwin()) continue;
                    break;
            }
            const Json& v = wc[m.member];
            if (m.valid(v)) {
                d[m.key] = v;
            } else {
                log_refused(m.key);
            }
        }
    }
    file_dict = std::move(d);
}

// Reads the file, asks the service, then rewrites the file. Standard exceptions from these steps
// are caught and logged, so a failed run still reaches the end and arms the next one.
void schedule_app_settings() {
    auto& log = logger::logger();
    {
        // Held through the request and the rewrite, so a second caller waits for the whole run.
        // The block ends before the timer is armed.
        std::lock_guard run(g_run_mutex);
        log.info("Calling app settings api", &log_params);
        AppContext& app_ctx = app();
        try {
            // What the request needs, from the file as it stands.
            Json file_dict;
            {
                // Locked only for the read: the scope closes before the request, so a slow service
                // does not keep other writers of the file waiting.
                std::lock_guard writer(detail::config_writer_mutex());
                std::ifstream in(config_file_path(), std::ios::binary);
                if (!in) throw std::runtime_error("cannot open " + config_file_path().string());
                file_dict = Json::parse(in);
                if (!file_dict.is_object())
                    throw std::runtime_error("the configuration is not an object");
            }
            std::optional<Json> answer;
            bool failed = false;
            try {
                // This is no SslError, so it passes the inner handler and ends in the outer one:
                // no request is sent and nothing is written.
                if (!file_dict.contains("sslEnabled")) throw std::runtime_error("'sslEnabled'");
                // Certificate checks stay on whatever sslEnabled says; the
                // bundled certificate is one more trust anchor (the request
                // layer reads the same two keys of the installed file).
                if (truthy(file_dict["sslEnabled"]) && !file_dict.contains("sslCertName")) {
                    throw std::runtime_error("'sslCertName'");
                }
                const Json vd = version_details().snapshot();
                const Json dd = device_details().snapshot();
                // A missing entry leaves its header out.
                auto text_of = [](const Json& obj, const char* key) -> std::optional<std::string> {
                    auto it = obj.find(key);
                    if (it == obj.end() || it->is_null()) return std::nullopt;
                    return json_text(*it);
                };
                const http_calls::Headers headers = {
                    {"X-API-Key", config_text("apiKey").value_or("")},
                    {"X-App-Secret", config_text("appSecret").value_or("")},
                    {"X-Client-Details",
                     "clientType:" + config_text("platform").value_or("") + ";" +
                         "appVersion:" + text_of(vd, "app_version").value_or("")},
                    {"X-Device-Key", text_of(dd, "deviceKey")},
                    {"X-Device-Type", "D"},
                    {"Content-Type", "application/json"},
                    {"Accept-Language", "en"},
                    {"User-Agent", text_of(dd, "user_agent")},
                };
                // at() throws when either key is missing, which ends the run before a request is
                // made.
                const std::string settings_url =
                    http_calls::resolve_url(file_dict.at("securityURL").get<std::string>(),
                                            file_dict.at("deviceSettingAPI").get<std::string>());
                // A short first try with a time-out of 1; only when that runs out is the request
                // sent once more, with 10. Other failures are not repeated.
                auto resp = send_settings_request(settings_url, headers, 1);
                if (resp.outcome == Answer::Outcome::timeout) {
                    resp = send_settings_request(settings_url, headers, 10);
                }
                // Must come before the general test below, which would otherwise report a TLS
                // error as an ordinary one.
                if (resp.outcome == Answer::Outcome::tls_error) throw SslError(resp.error);
                if (resp.outcome != Answer::Outcome::ok) throw std::runtime_error(resp.error);
                // Any other status leaves the answer empty without counting as a failure.
                if (resp.status == 200) {
                    answer = parse_json_or_throw(resp.body);
                    if (!answer->is_object())
                        throw std::runtime_error("the settings answer is not a JSON object");
                }
            } catch (const SslError& e) {
                failed = true;
                log.exception(
                    fill("SSL exception occurred during settings url call => {}", {e.what()}),
                    &log_params);
            }
            // Skipped after a TLS error. With an empty answer, for example after a 503, the
            // rewrite still sets the path keys but changes no setting.
            if (!failed) {
                rewrite_config_file([&](Json& d) {
                    set_settings_path_keys(d);
                    if (answer) apply_device_settings(d, *answer, app_ctx);
                });
            }
        } catch (const std::exception& e) {
            log.exception(fill("Exception occurred during settings url call => {}", {e.what()}),
                          &log_params);
        }
    }
    // Read after the run, with a default of 3600 and a floor of 1, so the job always re-arms with
    // a positive interval.
    const double interval = std::max(1.0, config_number("appSettingScheduleTime").value_or(3600.0));
    scheduler_ids().arm("app_settings", interval, [] { schedule_app_settings(); });
}

}  // namespace orvacloud::initialize
