// The storage tab of the settings window: the family storage share (the
// members' rows, the share's size, the plan texts) and the promotional
// storage, derived from the users answer and the family members answer.
// Blocking where they call the service (run them through run_with_loader),
// never throwing, Qt-free.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace orvacloud::client {

// What the tab shows of the family storage share.
struct FamilyView {
    enum class Role { none, owner, member, other };
    Role role = Role::none;  // none: not in a family share
    // Owner and member: "{} Member(s)" (joined members, the owner not
    // counted) and "( used / plan )", the owner's and the members' use
    // together against the plan.
    std::string members_number;
    std::string family_quota;
    // Owner: one row per entry of the answer, in its order: joined members
    // (memberType "O" or "M") by name, the owner marked, invitations by
    // e-mail address with their date.  Keys member_pic_path, member_name
    // (label markup, names escaped), data_used (label markup).
    std::vector<Json> rows;
    // Member: "Family Share (plan size)".
    std::string family_details_title;
    // The plan texts: storage_details_title, storage_details_label,
    // storage_details_content (label markup); unset where the account
    // keeps the layout's own.
    std::optional<std::array<std::string, 3>> plan;
};

// The family part from a users answer (`profile`) and, for a family share,
// the members answer; `pictures` maps e-mail addresses to downloaded
// pictures, `now_ms` is the current time in epoch milliseconds.  Missing
// or odd values count as absent: an empty list, a missing plan end date
// or size never break the tab.
FamilyView family_view(const Json& profile, const Json& members_answer, const Json& pictures,
                       const std::filesystem::path& default_picture, std::int64_t now_ms);

// The same, asking the service for the members of a family share (and
// their pictures; a failed picture download keeps the default picture).
// Fails when the members request fails.
Result<FamilyView> storage_family(const Json& profile);

// The promotional storage of a `quota`: none (0, missing or not a number)
// or its size.
struct PromotionView {
    bool any = false;
    std::string title;  // "[b]Promotional Storage (...)[/b]"
    std::string hint;   // the hint without promotions; "" otherwise
};
PromotionView promotion_view(const Json& quota);

}  // namespace orvacloud::client
