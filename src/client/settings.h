// The settings window's use cases: the header's account data, the storage
// breakdown, the portal links, and the texts the window derives from them.
// Blocking where they call the service (run them through run_with_loader),
// never throwing, Qt-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace orvacloud::client {

// The header's data: the users answer and the user's row.
struct SettingsAccount {
    Json profile = Json::object();          // the users answer
    std::optional<std::string> first_name;  // from the user's row
    std::optional<std::string> last_name;
    std::string email;     // lower case; the mobile number when there is no e-mail
    std::string mobile;    // "" when it moved into `email`
    std::string picture;   // a valid picture file, or ""
    bool may_buy = true;   // the plan button is offered
    bool premium = false;  // userType "PA"
};
// The users call failed: the error text; the picture lives in the
// application folder (fetched again when the file there is not an image).
Result<SettingsAccount> settings_account();

// The header's name: both names under 19 characters together as "First
// Last" (15 characters of each), else the first name's 15 and "...".
std::string header_name(const std::optional<std::string>& first,
                        const std::optional<std::string>& last);
// The storage tab's name: as the header's below 19 characters; above, 17
// characters and "..."; a first name alone whole below 19.
std::string storage_name(const std::optional<std::string>& first,
                         const std::optional<std::string>& last);
// Two upper-case initials ("" without a first name).
std::string initials(const std::optional<std::string>& first,
                     const std::optional<std::string>& last);

// The storage breakdown of a users answer's `quota`; missing or odd values
// count as 0, and a zero quota draws an empty bar instead of dividing.
struct StorageBreakdown {
    // Photo, Video, Audio, Others, Family: bytes (never below 0).
    std::vector<double> used;
    double remaining = 0;  // as drawn (scaled down when most is free)
    bool over_quota = false;
    std::string free_quota;  // "Free Storage (5 GB)"
    std::string total_size;  // "1 GB used out of 5 GB storage"
    bool has_family = false;
};
StorageBreakdown storage_breakdown(const Json& quota);

// The portal page of a one-time link ("trash", "addmember"): the service's
// address when it is https on a configured host, else the public site.
Result<std::string> portal_page(const std::string& view_type);

}  // namespace orvacloud::client
