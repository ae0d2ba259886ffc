// Routes of the account and security service: sign-in by one-time
// password, brand ID, QR code and social provider, token refresh, profile,
// quota, family, promotions, self-care, one-time links, app version, device
// settings, logout and leaving a family plan.
#include <openssl/evp.h>

#include <algorithm>

#include "double.h"

namespace orvacloud::service_double {

namespace {

// The storage every account has without a paid plan: 5 GB.
constexpr long long kFreeStorage = 5368709120LL;

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes) {
    // The buffer has room for the largest digest OpenSSL offers; n comes back as 32 for SHA-256,
    // which makes 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A key inside "deviceInfo" wins over one at the top level of the body. The sign-in handlers pass
// the result to sign_in_record, which ties the new session to that device.
std::string device_key_of(const Json& body) {
    std::string k = text_or_empty(body.value("deviceInfo", Json::object()), "deviceKey");
    return k.empty() ? text_or_empty(body, "deviceKey") : k;
}

// The signed-in session of a request, or an answer already written.  The
// account routes do not check the API key and secret.
std::optional<Session> signed_in(Double& d, const httplib::Request& req, httplib::Response& res) {
    return d.signed_in(req, res, false);
}

// Password request of the ordinary and the enterprise sign-in.
void otp_send(Double& d, bool enterprise, const httplib::Request& req, httplib::Response& res) {
    // The e-mail address decides when both it and a mobile number are given; otp_login picks its
    // target in the same order. Success is an empty 204, as the password itself is never part of
    // the answer.
    Json b = body_json(req);
    std::string email = text_or_empty(b, "emailId");
    std::string mobile = text_or_empty(b, "mobileNumber");
    if (!email.empty()) {
        auto acc = d.account_by("emailId", email);
        if (acc) {
            // An account that belongs to a social provider gets no password. Each provider has its
            // own code, so the client can tell which sign-in to offer.
            std::string social = text_or_empty(*acc, "socialProvider");
            if (social == "google") return Double::code_answer(res, 412, "SCLN0192");
            if (social == "facebook") return Double::code_answer(res, 412, "SCLN0193");
            if (social == "apple") return Double::code_answer(res, 412, "SCLN0194");
        }
        // Only the enterprise sign-in refuses an unknown address here. The ordinary one still
        // issues a password for it, and otp_login then answers SCLN0010 once that password has
        // been checked.
        if (enterprise && (!acc || !acc->value("enterprise", false))) {
            return Double::code_answer(res, 412, "SCLN0183", "Account is not registered");
        }
        // A count of 5 still passes and 6 is refused. The check stands after the account checks,
        // so requests refused there are not counted, and before new_otp, so a refused request
        // issues no new password.
        if (d.count_attempt(email) > 5) {
            return Double::code_answer(res, 412, "SCLN0321", "Too many attempts");
        }
        d.new_otp(email);
        res.status = 204;
        return;
    }
    if (!mobile.empty()) {
        // Unlike an e-mail address, an unregistered number is refused at once, before the attempt
        // is counted.
        if (!d.account_by("mobileNumber", mobile)) {
            return Double::code_answer(res, 400, "SCLN0032", "Mobile number is not registered");
        }
        if (d.count_attempt(mobile) > 5) {
            return Double::code_answer(res, 412, "SCLN0321", "Too many attempts, try later");
        }
        d.new_otp(mobile);
        res.status = 204;
        return;
    }
    Double::code_answer(res, 400, "SCLN0001", "Mobile number or e-mail address required");
}

void otp_login(Double& d, bool enterprise, const httplib::Request& req, httplib::Response& res) {
    Json b = body_json(req);
    std::string email = text_or_empty(b, "emailId");
    std::string mobile = text_or_empty(b, "mobileNumber");
    // Has to be the same text that otp_send gave to new_otp, because passwords are looked up by
    // it.
    std::string target = email.empty() ? mobile : email;
    // The empty test comes first, so check_otp is not asked about a request that names neither
    // address nor number.
    if (target.empty() || !d.check_otp(target, text_or_empty(b, "otp"))) {
        return Double::code_answer(res, 400, "SCLN0004", "Invalid or expired OTP");
    }
    // The account is looked up only after the password has matched. It can still be absent, since
    // otp_send issues passwords for unknown e-mail addresses in the ordinary sign-in.
    auto acc =
        email.empty() ? d.account_by("mobileNumber", mobile) : d.account_by("emailId", email);
    if (!acc) return Double::code_answer(res, 412, "SCLN0010", "Account does not exist");
    // Repeats the enterprise test of otp_send, because a password does not record which of the two
    // routes asked for it.
    if (enterprise && !acc->value("enterprise", false)) {
        return Double::code_answer(res, 412, "SCLN0183", "Account is not registered");
    }
    // at() throws when the key is absent, so every account that can sign in must have a "userId".
    Double::json_answer(res, 200, d.sign_in_record(acc->at("userId"), device_key_of(b)));
}

}  // namespace

// The handlers keep a reference to d, which must therefore outlive the time in which the server
// handles requests. The ordinary and the enterprise password routes share one function each and
// differ only in the flag they pass.
void add_account_routes(Double& d, httplib::Server& server) {
    // ---- one-time password ----
    d.route(server, "POST", "otpSendAPI", "otp/send",
            [&d](const auto& req, auto& res) { otp_send(d, false, req, res); });
    d.route(server, "POST", "entOTPSendAPI", "otp/enterprise/send",
            [&d](const auto& req, auto& res) { otp_send(d, true, req, res); });
    d.route(server, "POST", "otpLoginAPI", "otp/login",
            [&d](const auto& req, auto& res) { otp_login(d, false, req, res); });
    d.route(server, "POST", "entOTPLoginAPI", "otp/enterprise/login",
            [&d](const auto& req, auto& res) { otp_login(d, true, req, res); });

    // ---- brand ID ----
    d.route(server, "POST", "orvaIdOTPSendAPI", "orvaid/otp/send",
            [&d](const httplib::Request& req, httplib::Response& res) {
                std::string number = text_or_empty(body_json(req), "mobileNumber");
                // The request calls the number "mobileNumber", but it is matched against the
                // account's "brandId". The login route below uses the same field, and the two must
                // stay alike.
                if (number.empty() || !d.account_by("brandId", number)) {
                    return Double::code_answer(res, 412, "SCLN0183", "Account is not registered");
                }
                d.new_otp(number);
                res.status = 204;
            });
    d.route(server, "POST", "orvaIdOTPLoginAPI", "orvaid/login",
            [&d](const httplib::Request& req, httplib::Response& res) {
                Json b = body_json(req);
                std::string number = text_or_empty(b, "mobileNumber");
                if (number.empty() || !d.check_otp(number, text_or_empty(b, "otp"))) {
                    return Double::code_answer(res, 400, "SCLN0004", "Invalid or expired OTP");
                }
                // Looked up again although the send route did so already: the requests are
                // independent, and the account may have changed between them.
                auto acc = d.account_by("brandId", number);
                if (!acc)
                    return Double::code_answer(res, 412, "SCLN0010", "Account does not exist");
                Double::json_answer(res, 200,
                                    d.sign_in_record(acc->at("userId"), device_key_of(b)));
            });

    // ---- QR and social ----
    d.route(server, "POST", "qrGenerateAPI", "qr/generate",
            [&d](const httplib::Request&, httplib::Response& res) {
                Double::json_answer(res, 200, Json{{"qrUnique", d.new_qr()}});
            });
    d.route(server, "POST", "qrLoginAPI", "qr/login",
            [&d](const httplib::Request& req, httplib::Response& res) {
                Json b = body_json(req);
                std::string qr = text_or_empty(b, "qrUnique");
                // A QR id is in one of three states: unknown gives 404, issued but not yet claimed
                // by a user gives 202, and claimed signs that user in. The first two must be told
                // apart, because a client goes on polling after 202 but has no reason to after
                // 404.
                if (!d.qr_known(qr)) return Double::code_answer(res, 404, "SCLN0404", "Unknown QR");
                auto user = d.qr_user(qr);
                if (!user) return Double::code_answer(res, 202, "SCLN0202", "Waiting for scan");
                Double::json_answer(res, 200, d.sign_in_record(*user, device_key_of(b)));
            });
    d.route(server, "POST", "thirdPartyLogin", "social/login",
            [&d](const httplib::Request& req, httplib::Response& res) {
                Json b = body_json(req);
                // No outcome yet means 202, and the client asks again. An outcome with "code" is a
                // failure and is passed on as 412 with that code; any other outcome names the
                // account in "userId".
                auto outcome = d.social_outcome(text_or_empty(b, "uniqueId"));
                if (!outcome) return Double::code_answer(res, 202, "SCLN0202", "Sign-in pending");
                if (outcome->contains("code")) {
                    return Double::code_answer(res, 412, outcome->value("code", ""));
                }
                Double::json_answer(
                    res, 200, d.sign_in_record(outcome->value("userId", ""), device_key_of(b)));
            });

    // ---- tokens ----
    d.route(server, "PUT", "tokenRefreshAPI", "token/refresh",
            [&d](const httplib::Request& req, httplib::Response& res) {
                Json b = body_json(req);
                // Needs no signed-in session, since the access token may have run out by the time
                // a client calls this; the refresh token in the body is what counts.
                auto tokens = d.refresh(text_or_empty(b, "refreshToken"));
                if (!tokens)
                    return Double::code_answer(res, 401, "VEKGA0402", "Invalid refresh token");
                Double::json_answer(res, 200, *tokens);
            });

    // ---- signed queries ----
    d.route(server, "GET", "userProfileAPI", "user/profile",
            [&d](const httplib::Request& req, httplib::Response& res) {
                auto s = signed_in(d, req, res);
                // signed_in has already written the refusal into res, so the handler must leave
                // without touching it. The other signed routes below rely on the same rule.
                if (!s) return;
                // With no account record the empty object stands in, and every field read from it
                // becomes null instead of raising an error.
                Json a = d.account(s->user_id).value_or(Json::object());
                Double::json_answer(
                    res, 200,
                    Json{{"profileIconPhotoPath", a.value("profilePhotoPath", Json())},
                         {"profilePhotoPath", a.value("profilePhotoPath", Json())},
                         {"firstName", a.value("firstName", Json())},
                         {"lastName", a.value("lastName", Json())},
                         {"emailId", a.value("emailId", Json())},
                         {"mobileNumber", a.value("mobileNumber", Json())},
                         {"paidPlan", Json::object()},
                         {"ocEntInfo", a.value("ocEntInfo", Json())}});
            });
    d.route(
        server, "GET", "usersAPI", "users",
        [&d](const httplib::Request& req, httplib::Response& res) {
            auto s = signed_in(d, req, res);
            if (!s) return;
            Json a = d.account(s->user_id).value_or(Json::object());
            const auto space = d.storage().space(s->user_id);
            const long long total = space.allocated;
            // The free storage every account has; a paid plan ("PA")
            // adds to it.  An account is paid only when it says so.
            const long long free_space = std::min(total, kFreeStorage);
            // An account without a "userType" counts as "FR". Only "PA" gets a paid plan with an
            // end date below; for any other type "paidPlan" is null.
            const std::string user_type = a.value("userType", "FR");
            Json quota{{"totalAllocatedQuota", total},      {"totalUsedQuota", space.used},
                       {"defaultStorageSpace", free_space}, {"totalPromotionalQuota", 0},
                       {"photoUsage", space.photo},         {"videoUsage", space.video},
                       {"audioUsage", space.audio},         {"documentUsage", space.document},
                       {"familyMembersUsedQuota", 0},       {"familyPlanQuota", 0}};
            Double::json_answer(
                res, 200,
                Json{{"firstName", a.value("firstName", Json())},
                     {"lastName", a.value("lastName", Json())},
                     {"emailId", a.value("emailId", Json())},
                     {"mobileNumber", a.value("mobileNumber", Json())},
                     {"ocUID", s->user_id},
                     {"userType", user_type},
                     {"allowStoragePurchase", "Y"},
                     {"authProviderId", a.value("authProviderId", Json())},
                     {"isFamilyMember", a.value("isFamilyMember", "N")},
                     {"familyMemberType", a.value("familyMemberType", Json())},
                     {"paidPlan", user_type == "PA" ? Json{{"endDate", 1893456000000LL}} : Json()},
                     {"quota", quota}});
        });
    d.route(server, "GET", "usersPromotionAPI", "users/promotions",
            [&d](const httplib::Request& req, httplib::Response& res) {
                // The session serves only as a gate here, as the answer is the same for every
                // user.
                if (!signed_in(d, req, res)) return;
                // The summary total below repeats the bonus of this single active promotion, so a
                // change to one needs the same change to the other.
                Json promo{{"promotionName", "Welcome bonus"},
                           {"bonusQuota", 1073741824LL},
                           {"endDate", 1893456000000LL}};
                Double::json_answer(res, 200,
                                    Json{{"summary", Json{{"totalPromotionQuota", 1073741824LL}}},
                                         {"activePromotions", Json::array({promo})},
                                         {"expiredPromotions", Json::array()}});
            });
    d.route(server, "GET", "familyStorageMembers", "family/members",
            [&d](const httplib::Request& req, httplib::Response& res) {
                if (!signed_in(d, req, res)) return;
                // A fixed family of one owner ("O") and one member ("M"), whoever asks. It does
                // not reflect the accounts in d, so leaving a family through family/leave does not
                // change this list.
                Json owner{{"memberType", "O"},
                           {"firstName", "Meera"},
                           {"lastName", "Rao"},
                           {"emailId", "meera@example.com"},
                           {"inviteDate", 1700000000000LL},
                           {"usedSpace", 2147483648LL}};
                Json member{{"memberType", "M"},
                            {"firstName", "Asha"},
                            {"lastName", "Rao"},
                            {"emailId", "asha@example.com"},
                            {"inviteDate", 1700000000000LL},
                            {"usedSpace", 1073741824LL}};
                Json family = Json::array({owner, member});
                // The loop variable must be a reference, because the picture address is written
                // into the array's own elements; a copy would lose it.
                for (auto& m : family) m["profilePhotoPath"] = picture_url(d, m["emailId"]);
                Double::json_answer(res, 200, Json{{"familyDetails", family}});
            });
    d.route(server, "POST", "selfCareRedirectionAPI", "selfcare/redirect",
            [&d](const httplib::Request& req, httplib::Response& res) {
                if (!signed_in(d, req, res)) return;
                std::string page = "<html><body><h1>Manage storage</h1></body></html>";
                // The page travels as base64 text inside the JSON answer, so the client has to
                // decode it before showing it.
                Double::json_answer(res, 200, Json{{"scHtmlEncPage", Double::base64_encode(page)}});
            });
    d.route(
        server, "GET", "nonceAPI", "nonce/(.+)",
        [&d](const httplib::Request& req, httplib::Response& res) {
            if (!signed_in(d, req, res)) return;
            // Group 1 is what follows "nonce/". The pattern takes slashes too, so
            // "nonce/plans/upgrade" gives the view "plans/upgrade".
            std::string view = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
            Double::json_answer(res, 201,
                                Json{{"url", "https://web.orvacloud.test/" + view +
                                                 "?nonce=" + Double::random_hex(8)}});
        },
        "nonce/{view_type}");
    d.route(
        server, "GET", "appVersionAPI", "app/version",
        [&d](const httplib::Request&, httplib::Response& res) {
            // The digest of the double's own installer is published
            // with it, unless the answer was set with one of its own.
            Json answer = d.version_answer();
            const std::string installer = d.installer();
            // The object test guards the assignment: a string key cannot be set on a list or a
            // plain value, so an answer of that kind goes out unchanged. Without an installer no
            // digest is added.
            if (answer.is_object() && !answer.contains("installerSha256") && !installer.empty()) {
                answer["installerSha256"] = sha256_hex(installer);
            }
            Double::json_answer(res, 200, answer);
        });
    d.route(server, "GET", "deviceSettingAPI", "device/settings",
            [&d](const httplib::Request& req, httplib::Response& res) {
                // Taken from the request, so the addresses handed out use the same host name and
                // port by which the client has just reached this server.
                std::string base = "http://" + req.get_header_value("Host");
                Json dc{{"dcGroupCode", "DC1"},
                        {"baseURL", base + "/storage/"},
                        {"securityURL", base + Double::kSecurityBase},
                        {"nmsURL", base + "/nms/"},
                        {"shareURL", base + "/share/"},
                        {"uploadURL", base + "/upload/"},
                        {"downloadURL", base + "/download/"},
                        {"trashURL", base + "/trash/"},
                        {"privacyPolicyURL", "https://web.orvacloud.test/privacy"},
                        {"faqURL", base + "/pages/faq"},
                        {"termofServiceURL", "https://web.orvacloud.test/terms"}};
                // The client's settings as the service gives them, with the
                // network probes on this computer.
                const std::string host = req.get_header_value("Host");
                const std::string probe_host = host.substr(0, host.rfind(':'));
                // Stays an empty object unless the program was started with --client-settings, so
                // "windowsConfig" is present in either case.
                Json windows = Json::object();
                if (d.client_settings())
                    windows =
                        Json{{"appSettingScheduleTime", 3600}, {"selfDiagnoseScheduleTime", 3600},
                             {"networkScheduleTime", 30},      {"deltaSyncSchedulerTime", 60},
                             {"qrPollingInterval", 5},         {"maxQRPollingCount", 60},
                             {"maxSocialPollingCount", 60},    {"socialPollingInterval", 5},
                             {"testNetworkTimeout", 3},        {"regexIgnoreEvents", ""},
                             {"testNetworkHost", probe_host},  {"testNetworkHost2", probe_host},
                             {"testNetworkHost3", probe_host}, {"testNetworkHost4", probe_host}};
                Double::json_answer(
                    res, 200, Json{{"dcUrls", Json::array({dc})}, {"windowsConfig", windows}});
            });

    // ---- ending things ----
    d.route(server, "PUT", "userLogoutAPI", "logout",
            [&d](const httplib::Request& req, httplib::Response& res) {
                auto s = signed_in(d, req, res);
                if (!s) return;
                Json b = body_json(req);
                std::string device;
                for (const auto& dev : b.value("devices", Json::array())) {
                    device = text_or_empty(dev, "deviceKey");
                }
                // A request that names no device ends the session it was sent with, by falling
                // back to that session's own device key.
                d.revoke_tokens(s->user_id, device.empty() ? s->device_key : device);
                res.status = 204;
            });
    d.route(
        server, "POST", "leaveFamily", "family/leave",
        [&d](const httplib::Request& req, httplib::Response& res) {
            auto s = signed_in(d, req, res);
            if (!s) return;
            Json a = d.account(s->user_id).value_or(Json::object());
            // The order of the tests matters. After leaving, "familyMemberType" is null, and
            // reading null as text would throw; "isFamilyMember" is then "N", so the first test
            // settles it and the second is not evaluated. An owner, type "O", is refused by the
            // second test.
            if (a.value("isFamilyMember", "N") != "Y" || a.value("familyMemberType", "") != "M") {
                return Double::code_answer(res, 412, "SCLN0600", "Not a member of a family plan");
            }
            a["isFamilyMember"] = "N";
            // Null is also what the users route reports for an account that never had a member
            // type.
            a["familyMemberType"] = nullptr;
            // a is a copy of the record, so the two changes take effect only once it is stored.
            d.put_account(a);
            res.status = 204;
        });
}

}  // namespace orvacloud::service_double
