/*
 * Turns the service's JSON answers into the strings and rows the storage tab draws. storage_family
 * asks for members and pictures only when the profile marks a family share, then hands all it has
 * to family_view, which makes no request itself; promotion_view does the same kind of work for the
 * quota. Fields are read through text_value and number_value, so an absent one ends as an empty
 * text or a zero. Names, addresses and the price pass through escape_markup before they join the
 * tab's own label markup.
 */
#include "client/storage_tab.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>

#include "base/logger.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoPromotions =
    "You have not availed any promotions so far.\nYou can earn 50 GB with Refer & Earn";
// Holds markup itself, so it is appended after escape_markup has run on the name; escaping the
// joined text would show the tags as words.
constexpr const char* kOwnerSuffix = "  -  [color=#0C5273]Owner[/color]";

// The text of a value: a string as it is, a number or flag in its JSON
// form, "" when absent or null.
std::string text_value(const Json& object, const char* key) {
    // Anything but an object reads like a missing key, so callers can pass a null Json or an odd
    // list entry without testing it first.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

// Unlike text_value this converts nothing: a number sent as a string counts as absent, and the
// caller's value_or decides what stands in for it.
std::optional<double> number_value(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string size_of(double bytes) { return utils::get_file_size_string(bytes); }

std::int64_t current_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "%d %b %Y" in local time with English month names, whatever the locale.
std::string day_text(std::int64_t epoch_ms) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Whole seconds are enough for a date: 1700000000000 becomes 1700000000, which prints as "14
    // Nov 2023" in UTC and as 15 Nov in zones two or more hours ahead.
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm local{};
    // A time the calendar cannot express gives an empty text. The _r form fills the caller's own
    // struct, so calls from several threads do not share a buffer.
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char day[8];
    std::snprintf(day, sizeof day, "%02d", local.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900, so 10 and 123 give "Nov" and "2023".
    return std::string(day) + " " + kMonths[local.tm_mon % 12] + " " +
           std::to_string(local.tm_year + 1900);
}

// The plan texts of an account that may buy a plan.
std::array<std::string, 3> subscription_texts() {
    const std::string price = initialize::config_text("paidPlansPricing").value_or("");
    return {"Manage Subscription", "Start with as low as " + escape_markup(price) + "/month",
            "Subscriptions can be upgraded, downgraded or \ncancelled anytime."};
}

bool may_purchase(const Json& profile) {
    const std::string p = text_value(profile, "allowStoragePurchase");
    return p == "Y" || p == "y" || p == "N" || p == "n";
}

}  // namespace

FamilyView family_view(const Json& profile, const Json& members_answer, const Json& pictures,
                       const fs::path& default_picture, std::int64_t now_ms) {
    FamilyView view;
    const std::string family = text_value(profile, "isFamilyMember");
    // Without a family share the role stays none and at most the plan texts are set; a "PA"
    // account gets none here.
    if (family != "Y" && family != "y") {
        const std::string type = text_value(profile, "userType");
        if (type != "PA" && type != "pa" && may_purchase(profile)) view.plan = subscription_texts();
        return view;
    }
    // The key is tested before it is read because a const Json cannot add a missing one. A quota
    // that is no object becomes null, and each figure taken from it is then 0.
    const Json quota =
        profile.contains("quota") && profile["quota"].is_object() ? profile["quota"] : Json();
    // A missing or wrongly typed list becomes an empty array, so both loops below run zero times
    // and the count reads "0 Member(s)".
    const Json details = members_answer.is_object() && members_answer.contains("familyDetails") &&
                                 members_answer["familyDetails"].is_array()
                             ? members_answer["familyDetails"]
                             : Json::array();
    int members = 0;
    // Optional rather than 0, so that an owner entry without a usable usedSpace still counts as
    // found and a second owner entry cannot replace it.
    std::optional<double> owner_used;
    for (const auto& entry : details) {
        const std::string type = text_value(entry, "memberType");
        if (type == "M") ++members;
        // The owner's own use, found by its type, not by its place.
        if (type == "O" && !owner_used) owner_used = number_value(entry, "usedSpace").value_or(0);
    }
    const double plan = number_value(quota, "familyPlanQuota").value_or(0);
    view.members_number = std::to_string(members) + " Member(s)";
    // The quota's figure covers the members and the owner's use is added to it: 30 used by members
    // and 20 by the owner show as the size of 50 against the plan.
    view.family_quota = "( " +
                        size_of(number_value(quota, "familyMembersUsedQuota").value_or(0) +
                                owner_used.value_or(0)) +
                        " / " + size_of(plan) + " )";

    // This is the viewer's own role, taken from the profile; memberType in the list describes each
    // entry instead.
    const std::string role = text_value(profile, "familyMemberType");
    if (role == "O" || role == "o") {
        view.role = FamilyView::Role::owner;
        for (const auto& entry : details) {
            if (!entry.is_object()) continue;
            const std::string type = text_value(entry, "memberType");
            const std::string owner = type == "O" || type == "o" ? kOwnerSuffix : "";
            const std::string email = text_value(entry, "emailId");
            Json row = Json::object();
            if (type == "O" || type == "M") {
                std::string full_name =
                    text_value(entry, "firstName") + " " + text_value(entry, "lastName");
                // A name of 20 characters stays whole, one of 21 becomes its first 12 plus "...".
                // The cut comes before escape_markup, so it cannot split an escape sequence.
                if (utils::char_length(full_name) > 20) {
                    full_name = utils::char_prefix(full_name, 12) + "...";
                }
                std::string picture = default_picture.string();
                if (pictures.is_object()) {
                    auto it = pictures.find(email);
                    if (it != pictures.end() && it->is_string()) picture = it->get<std::string>();
                }
                row["member_pic_path"] = picture;
                row["member_name"] = escape_markup(full_name) + owner;
                row["data_used"] = size_of(number_value(entry, "usedSpace").value_or(0));
            } else {
                // An entry that is neither "O" nor "M" is shown as an invitation. Its address
                // keeps up to 30 characters; a longer one gets the dots added after the 30th.
                std::string shown = email;
                if (utils::char_length(shown) > 30) shown = utils::char_prefix(shown, 30) + "...";
                const auto invited = number_value(entry, "inviteDate");
                row["member_pic_path"] = default_picture.string();
                row["member_name"] = escape_markup(shown) + owner;
                row["data_used"] =
                    "[color=#0C5273]Invited on " +
                    (invited ? day_text(static_cast<std::int64_t>(*invited)) : std::string()) +
                    "[/color]";
            }
            view.rows.push_back(std::move(row));
        }
        std::string label;
        // Without a paid plan, or with one that has no numeric endDate, the label stays empty.
        const Json paid = profile.contains("paidPlan") ? profile["paidPlan"] : Json();
        if (const auto end = number_value(paid, "endDate")) {
            // At the exact end time the plan still reads as expiring; payment is due from the next
            // millisecond. Epoch milliseconds fit a double exactly, so the comparison loses
            // nothing.
            label = static_cast<double>(now_ms) > *end
                        ? "[color=#FF0000]Payment due[/color]"
                        : "Expiring on " + day_text(static_cast<std::int64_t>(*end));
        }
        // The third text keeps the layout's own.
        view.plan = std::array<std::string, 3>{"Manage Subscription (" + size_of(plan) + ")", label,
                                               std::string()};
    } else if (role == "M" || role == "m") {
        view.role = FamilyView::Role::member;
        view.family_details_title = "Family Share (" + size_of(plan) + ")";
        if (may_purchase(profile)) view.plan = subscription_texts();
    } else {
        // A family account with an unknown role still carries the member count and the quota set
        // above, but no rows and no plan texts.
        view.role = FamilyView::Role::other;
    }
    return view;
}

Result<FamilyView> storage_family(const Json& profile) {
    auto& log = logger::logger();
    try {
        const std::string family = text_value(profile, "isFamilyMember");
        const fs::path default_picture =
            initialize::ui_ux_path() / "uix" / "member_default_pic.png";
        if (family != "Y" && family != "y") {
            return family_view(profile, Json(), Json(), default_picture, current_ms());
        }
        // Made ahead of the picture download. The error_code form keeps a failure from throwing,
        // so the member rows can still load.
        if (auto folder = initialize::config_text("membersPicsPath"); folder && !folder->empty()) {
            std::error_code ec;
            fs::create_directories(*folder, ec);
        }
        const std::string uid = user_id();
        auto [code, answer] = login::orvacloud_member_details(uid);
        if (code != ReturnCode::success || !answer) {
            log.info("The family members request failed");
            return Result<FamilyView>::failed(kTryAgain);
        }
        const Json body = parse_json(answer->body);
        if (!body.is_object()) {
            log.error("The family members answer is not a JSON object");
            return Result<FamilyView>::failed(kTryAgain);
        }
        // The default covers only a missing key; a null or other type comes through as it is,
        // which is why is_array is tested before the download.
        const Json details = body.value("familyDetails", Json::array());
        if (details.is_array() &&
            download::orvacloud_download_family_profile_pics(uid, details) != ReturnCode::success) {
            log.error("Error occurred while downloading family pics: use default image");
        }
        // The snapshot is taken after the download call, so pictures recorded by then can appear
        // in the rows; an address without one keeps the default picture.
        return family_view(profile, body, initialize::state().family_members_pics.snapshot(),
                           default_picture, current_ms());
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred while loading Settings screen data ") +
                      e.what());
        return Result<FamilyView>::failed(kTryAgain);
    }
}

PromotionView promotion_view(const Json& quota) {
    PromotionView view;
    // A negative figure is handled like 0, so size_of gets only positive sizes here.
    const double promo = number_value(quota, "totalPromotionalQuota").value_or(0);
    if (promo <= 0) {
        view.title = "[b]Promotional Storage (0 GB)[/b]";
        view.hint = kNoPromotions;
        return view;
    }
    view.any = true;
    view.title = "[b]Promotional Storage (" + size_of(promo) + ")[/b]";
    return view;
}

}  // namespace orvacloud::client
