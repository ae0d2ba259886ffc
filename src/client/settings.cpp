/*
 * Prepares what the settings window shows: names cut to fit, storage figures, account details with
 * a picture, and links to the web portal. The name and storage methods compute from their
 * arguments alone. settings_account asks the service first and fills in from the local user row,
 * and portal_page asks for a one-time link. A failed users call fails the account as a whole,
 * while a missing picture or link only leads to a lesser result.
 */
#include "client/settings.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "utils/files.h"

namespace orvacloud::client {

namespace fs = std::filesystem;

namespace {

// First character upper case, the rest lower case (ASCII letters).
std::string capitalised(std::string text) {
    // Goes byte by byte through unsigned char, because toupper and tolower are undefined for
    // negative values, which bytes of non-ASCII letters can be in a plain char. "mcDONALD" becomes
    // "Mcdonald".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        text[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// An empty string counts as absent, so the name and contact choices below treat both alike.
bool has(const std::optional<std::string>& s) { return s && !s->empty(); }

// A missing key and a null both give no value; an empty string is still a value. Other types come
// back as their JSON text, so the number 42 gives "42".
std::optional<std::string> text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return dump_compact(*it);
}

// A missing, non-numeric or negative figure counts as 0, which keeps the sums and ratios below
// from going negative.
double bytes_of(const Json& quota, const char* key) {
    auto it = quota.find(key);
    if (it == quota.end() || !it->is_number()) return 0;
    return std::max(0.0, it->get<double>());
}

// The service's public web site, where a one-time link is not available.
std::string public_site() {
    if (auto site = initialize::config_text("publicWebURL")) return *site;
    return initialize::config_text("webPortalURL").value_or("");
}

}  // namespace

// Both names appear only while their lengths add up to less than 19: "maria" and "lopez" make 10
// and give "Maria Lopez". "Alexandrina" and "Hutchinson" make 21 and give "Alexandrina...". A
// first name on its own gets the dots however short it is.
std::string header_name(const std::optional<std::string>& first,
                        const std::optional<std::string>& last) {
    if (!has(first)) return {};
    if (has(last) && utils::char_length(*first) + utils::char_length(*last) < 19) {
        return capitalised(utils::char_prefix(*first, 15)) + " " +
               capitalised(utils::char_prefix(*last, 15));
    }
    return capitalised(utils::char_prefix(*first, 15)) + "...";
}

// Unlike header_name, a lone first name under 19 characters is shown whole, so "maria" gives
// "Maria" and not "Maria...". Shortened names keep 17 characters here instead of 15.
std::string storage_name(const std::optional<std::string>& first,
                         const std::optional<std::string>& last) {
    if (!has(first)) return {};
    if (has(last)) {
        if (utils::char_length(*first) + utils::char_length(*last) < 19) {
            return capitalised(utils::char_prefix(*first, 15)) + " " +
                   capitalised(utils::char_prefix(*last, 15));
        }
        return capitalised(utils::char_prefix(*first, 17)) + "...";
    }
    if (utils::char_length(*first) < 19) return capitalised(*first);
    return capitalised(utils::char_prefix(*first, 17)) + "...";
}

// Falls back on the first two letters when there is no last name: "maria" and "lopez" give "ML",
// "maria" alone gives "MA".
std::string initials(const std::optional<std::string>& first,
                     const std::optional<std::string>& last) {
    if (!has(first)) return {};
    if (has(last)) return upper(utils::char_prefix(*first, 1) + utils::char_prefix(*last, 1));
    return upper(utils::char_prefix(*first, 2));
}

StorageBreakdown storage_breakdown(const Json& quota_in) {
    // Anything but an object is treated as an empty one, so every figure reads 0 instead of the
    // lookups failing.
    const Json quota = quota_in.is_object() ? quota_in : Json::object();
    StorageBreakdown out;
    out.has_family = quota.contains("familyMembersUsedQuota");
    // The order is fixed: photos, videos, audio, documents, family. Whoever reads `used` by
    // position depends on it.
    out.used = {bytes_of(quota, "photoUsage"), bytes_of(quota, "videoUsage"),
                bytes_of(quota, "audioUsage"), bytes_of(quota, "documentUsage"),
                bytes_of(quota, "familyMembersUsedQuota")};
    const double alloc = bytes_of(quota, "totalAllocatedQuota");
    const double used = bytes_of(quota, "totalUsedQuota");
    // Also taken when nothing is allocated but something is used. The branch after it requires
    // `alloc` above 0, which keeps the division defined.
    if (alloc < used) {
        out.over_quota = true;
        out.remaining = 0;
    } else if (alloc > 0) {
        out.remaining = alloc - used;
        const double ratio = out.remaining / alloc;
        // Most of the space free: the free part is drawn smaller, so the
        // used parts stay visible.
        if (ratio > 0.95) {
            // With 100 GB allocated and 2 GB used, the ratio is 0.98 and the 98 GB free are drawn
            // as 1.96. From here `remaining` is a drawing size, not a byte count; the texts below
            // use the unscaled figures.
            out.remaining /= 50;
        } else if (ratio > 0.9 && ratio < 0.95) {
            // With 8 GB of 100 used, the ratio is 0.92 and 92 GB are drawn as 9.2.
            out.remaining /= 10;
        }
    }
    out.free_quota = "Free Storage (" +
                     utils::get_file_size_string(bytes_of(quota, "defaultStorageSpace")) + ")";
    out.total_size = utils::get_file_size_string(used) + " used out of " +
                     utils::get_file_size_string(alloc) + " storage";
    return out;
}

Result<SettingsAccount> settings_account() {
    auto& log = logger::logger();
    try {
        const std::string uid = user_id();
        auto [code, answer] = login::orvacloud_users(uid);
        if (code != ReturnCode::success || !answer) {
            log.info("Returning Back to OC Tray profile details None-:the users call failed");
            return Result<SettingsAccount>::failed(kTryAgain);
        }
        SettingsAccount account;
        account.profile = answer->json();
        // Caught at the end of this method, so an answer of the wrong shape ends in the same
        // kTryAgain as a failed call.
        if (!account.profile.is_object()) throw std::runtime_error("the users answer is no object");
        auto row = local_store::fetch_user_data(uid);
        std::optional<std::string> row_email, row_mobile, picture_url;
        // A failed or empty lookup is tolerated: the names stay unset and the contact details come
        // from the service's answer alone.
        if (row && row->has_value()) {
            const auto& u = **row;
            account.first_name = u.first_name;
            account.last_name = u.last_name;
            row_email = u.email_id;
            row_mobile = u.mobile_number;
            picture_url = u.profile_pic_path;
        }
        if (!has(account.first_name)) log.info("Error:: first name is none", &log_params);
        // The presence of the key decides, not its value: an "emailId" of null means no address
        // and does not bring back the one in the local row.
        const auto email =
            account.profile.contains("emailId") ? text_of(account.profile, "emailId") : row_email;
        const auto mobile = account.profile.contains("mobileNumber")
                                ? text_of(account.profile, "mobileNumber")
                                : row_mobile;
        if (has(email)) {
            account.email = ascii_lower(*email);
            account.mobile = mobile.value_or("");
        } else if (has(mobile)) {
            // Without an e-mail address the mobile number takes its place in `email`, and `mobile`
            // is left as it was.
            account.email = *mobile;
        }
        account.premium = text_of(account.profile, "userType").value_or("") == "PA";
        const std::string purchase = text_of(account.profile, "allowStoragePurchase").value_or("");
        const auto provider = text_of(account.profile, "authProviderId");
        const auto orva_id = initialize::config_text("orvaIdAuthProviderId");
        account.may_buy = !(purchase == "D" || purchase == "d" || provider == orva_id);

        // The picture lives in the application folder, never in the sync
        // folder, and a file there that is no image is fetched again.
        if (has(picture_url) && utils::is_safe_component(uid)) {
            const fs::path folder = platform::app_folder() / "profile_pics";
            const fs::path file = folder / (uid + ".png");
            std::error_code ec;
            const bool usable =
                fs::exists(file, ec) && fs::file_size(file, ec) > 0 && utils::is_valid_image(file);
            if (!usable) {
                fs::create_directories(folder, ec);
                // The unusable file goes before the download, so a failed fetch cannot leave it
                // behind.
                fs::remove(file, ec);
                download::download_profile_pic(uid, *picture_url, file);
            }
            // The file itself is examined rather than the download's outcome, so one test covers a
            // kept picture and a new one. If it fails, the account is returned without a picture.
            if (fs::exists(file, ec) && fs::file_size(file, ec) > 0 &&
                utils::is_valid_image(file)) {
                account.picture = file.string();
            }
        }
        return account;
    } catch (const std::exception& e) {
        log.info(std::string("Returning Back to OC Tray profile details None-:") + e.what());
        return Result<SettingsAccount>::failed(kTryAgain);
    }
}

// Never returns a failure: a refused call, an unexpected status, an unknown host and an exception
// all end at public_site().
Result<std::string> portal_page(const std::string& view_type) {
    try {
        const auto answer = login::orvacloud_nonce(user_id(), view_type);
        if (answer && answer->status_code == 201) {
            const Json body = answer->json();
            const std::string url = body.value("url", "");
            const std::string host = url_host(url);
            bool known = false;
            for (const char* key : {"webPortalURL", "securityURL", "baseURL", "nmsURL", "faqURL"}) {
                if (auto configured = initialize::config_text(key)) {
                    // The empty-host test matters because an address without a host would
                    // otherwise equal a configured entry that has none either.
                    known = known || (!host.empty() && url_host(*configured) == host);
                }
            }
            // Both conditions must hold before the link is handed out, because the address comes
            // from the service's answer and not from the configuration.
            if (url.rfind("https://", 0) == 0 && known) return url;
            logger::logger().warning("The portal link is not an https address of a known host");
        }
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred fetching a portal link: ") +
                                   e.what());
    }
    return public_site();
}

}  // namespace orvacloud::client
