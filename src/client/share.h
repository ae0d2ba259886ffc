// The use cases of the private share and public link screens: the owner's
// row, the members of a share, the directory search, saving a share,
// creating and updating a link and the analytics events of both screens.
// Like the rest of client/, every call blocks and never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/client.h"

namespace orvacloud::client {

// The texts these calls show on failure.
inline constexpr const char* kUserUnreadable = "Could not read your account, Please try again.";
inline constexpr const char* kSearchFailed = "Email search failed, pls try again";

// The signed-in user as the share screens need it: the names and address
// of the `users` row and its enterprise information (null when none).
struct ShareUser {
    std::string user_id;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email;
    Json oc_ent_info;
};
// Fails when nobody is signed in or the row cannot be read.
Result<ShareUser> share_user();

// The entries of the share `share_key` (`shareRecipients` of the service,
// owner included), each with "picture": the downloaded picture's path, or
// null where none came.  The pictures go to the share pictures folder.
Result<std::vector<Json>> share_members(const std::string& share_key);
// The folder of the members' pictures (`peerSharePicsPath`).
std::filesystem::path share_pictures_dir();
// Removes that folder, but only when it lies inside the application
// folder (`appFilesPath`); false when it was left alone.
bool remove_share_pictures();

// Whether the user's enterprise directory holds `address` (its first
// answer, letters in any case); fails with kSearchFailed.
Result<bool> directory_has(const std::string& address);

// Sends a private share (`payload` as the screen built it; an update when
// it names the share); after a save, one delta run brings the share's
// changes in.
Result<Done> save_share(const Json& payload);

// The users answer of the profile (`familyMemberType`,
// `allowStoragePurchase`, `authProviderId`, ...); fails on any refusal.
Result<Json> link_profile();
// Creates a public link; the link's address (`shareURL`), never empty.
Result<std::string> create_link(const Json& link_data);
// Updates the link `link_key` (password and expiry fields).
Result<Done> update_link(const std::string& link_key, const Json& update_link_data);

// Stores the analytics event `event` with the common fields ("App
// Version", "DB Version", "Platform", "OS Version"), `extra` after them;
// `os_version` false leaves "OS Version" out.  Logged, never raised.
void record_event(const std::string& event, const Json& extra = Json::object(),
                  bool os_version = true);

}  // namespace orvacloud::client
