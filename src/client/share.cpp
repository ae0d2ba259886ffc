/*
 * Carries the share and link screens' requests to the service and turns the answers into results
 * the screens can show. Most calls take the signed-in user's id, send one request and check both
 * the return code and the shape of the JSON before reading a field; details go to the log and the
 * screen gets a fixed text. Member pictures are downloaded into a configured folder, which
 * remove_share_pictures deletes after a path check. record_event stands apart: it writes to the
 * local store and returns nothing, so its callers go on when it fails.
 */
#include "client/share.h"

#include <exception>
#include <functional>
#include <system_error>

#include "base/logger.h"
#include "client/call.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/nms.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/schedule.h"
#include "utils/files.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;

// The JSON object of a successful answer; nullopt (logged) otherwise.
std::optional<Json> answer_object(const char* what, const nms::Answer& answer) {
    // Both parts are tested because the body is read through answer.second below, and a success
    // code alone does not prove that a response is there.
    if (answer.first != ReturnCode::success || !answer.second) {
        logger::logger().info(std::string(what) + " failed: " + http_calls::text_of(answer.second));
        return std::nullopt;
    }
    Json body = parse_json(answer.second->body);
    if (!body.is_object()) {
        logger::logger().error(std::string(what) + ": the answer is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// A missing key, a null and a value of another type all become "", so callers need one emptiness
// test instead of three checks.
std::string text_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<ShareUser> share_user() {
    return detail::client_call<ShareUser>("share_user", []() -> Result<ShareUser> {
        ShareUser user;
        user.user_id = user_id();
        if (user.user_id.empty()) return Result<ShareUser>::failed(kUserUnreadable);
        auto row = local_store::fetch_user_data(user.user_id);
        // Two layers are tested, the result of the fetch and the row inside it, because **row
        // below needs both to hold a value.
        if (!row || !row->has_value()) {
            logger::logger().error("The signed-in user's row could not be read");
            return Result<ShareUser>::failed(kUserUnreadable);
        }
        const auto& data = **row;
        user.first_name = data.first_name;
        user.last_name = data.last_name;
        user.email = data.email_id;
        // Null stands for a user without enterprise information and must stay distinct from the
        // empty object set below, which stands for information that could not be read.
        user.oc_ent_info = nullptr;
        if (data.oc_ent_info) {
            // The last argument turns parse exceptions off, so broken text comes back as a
            // discarded value that the next test can catch.
            user.oc_ent_info = Json::parse(*data.oc_ent_info, nullptr, false);
            if (user.oc_ent_info.is_discarded()) {
                // Unreadable enterprise information: the strictest reading,
                // an enterprise without outside sharing.
                logger::logger().error("The stored enterprise information is not JSON");
                user.oc_ent_info = Json::object();
            }
        }
        return user;
    });
}

// An unset or empty setting gives an empty path; callers must test for that before creating or
// deleting anything.
fs::path share_pictures_dir() {
    if (auto p = initialize::config_text("peerSharePicsPath"); p && !p->empty()) return *p;
    return {};
}

bool remove_share_pictures() {
    const fs::path pics = share_pictures_dir();
    const auto files = initialize::config_text("appFilesPath");
    // A relative path is refused because it would depend on the current directory, and the
    // recursive delete below could then hit another folder.
    if (pics.empty() || !files || files->empty() || !pics.is_absolute()) return false;
    const fs::path inside = fs::path(utils::normalised_path(pics.string()));
    const fs::path folder = fs::path(utils::normalised_path(*files));
    // Whole components: the pictures folder must be strictly below the
    // application folder.
    auto f = folder.begin();
    auto p = inside.begin();
    // Walks both paths in step. For /data/app and /data/app/pics the folder runs out while "pics"
    // is left, so the delete goes ahead. /data/app2 stops at "app2" against "app", which a plain
    // text prefix test would have let through.
    for (; f != folder.end(); ++f, ++p) {
        if (p == inside.end() || *f != *p) break;
    }
    // The second half refuses the application folder itself: with equal paths both iterators reach
    // the end together, and deleting would wipe all the application's files.
    if (f != folder.end() || p == inside.end()) {
        logger::logger().error(
            "The share pictures folder lies outside the application folder; "
            "it is left alone");
        return false;
    }
    std::error_code ec;
    // The error_code form reports trouble without throwing. A folder that does not exist is no
    // error, so the result is then true.
    fs::remove_all(inside, ec);
    return !ec;
}

Result<std::vector<Json>> share_members(const std::string& share_key) {
    using Members = std::vector<Json>;
    return detail::client_call<Members>("share_members", [&]() -> Result<Members> {
        const std::string uid = user_id();
        auto body = answer_object("The share members request",
                                  nms::orvacloud_shared_member_details(uid, share_key));
        if (!body) return Result<Members>::failed(kTryAgain);
        auto list = body->find("shareRecipients");
        if (list == body->end() || !list->is_array()) {
            logger::logger().error("The share members answer holds no shareRecipients");
            return Result<Members>::failed(kTryAgain);
        }
        const fs::path pics = share_pictures_dir();
        std::error_code ec;
        // The folder is made before the download. A failure to create it is not checked, as the
        // member list can be shown without pictures.
        if (!pics.empty()) fs::create_directories(pics, ec);
        // The code is dropped on purpose: a failed picture download must not fail the whole list,
        // it only leaves pictures null.
        auto [code, paths] = download::orvacloud_download_peershare_profile_pics(uid, *list);
        (void)code;
        Members out;
        for (const auto& entry : *list) {
            // Entries that are not objects are skipped, so the result can be shorter than the
            // service's list and indexes into the two need not match.
            if (!entry.is_object()) continue;
            Json member = entry;
            // Set first, so the key is present in every returned member and the screen can read it
            // without a lookup test.
            member["picture"] = nullptr;
            if (paths.is_object()) {
                auto it = paths.find(text_at(entry, "recipientId"));
                if (it != paths.end() && it->is_string()) member["picture"] = *it;
            }
            out.push_back(std::move(member));
        }
        return out;
    });
}

Result<bool> directory_has(const std::string& address) {
    return detail::client_call<bool>("directory_has", [&]() -> Result<bool> {
        auto body =
            answer_object("The e-mail search", nms::orvacloud_email_search(user_id(), address));
        if (!body) return Result<bool>::failed(kSearchFailed);
        auto objects = body->find("objects");
        if (objects == body->end() || !objects->is_array()) {
            logger::logger().error("The e-mail search answer holds no objects");
            return Result<bool>::failed(kSearchFailed);
        }
        // An empty list is a valid answer meaning "not found", so it gives false and not the
        // search-failed text.
        if (objects->empty() || !(*objects)[0].is_object()) return false;
        return ascii_lower(text_at((*objects)[0], "emailId")) == ascii_lower(address);
    });
}

Result<Done> save_share(const Json& payload) {
    return detail::client_call<Done>("save_share", [&]() -> Result<Done> {
        const std::string uid = user_id();
        // The mere presence of shareKey, whatever its value, turns the request into an update.
        const bool update = payload.contains("shareKey");
        if (nms::orvacloud_colloborative_share(uid, payload, update).first != ReturnCode::success) {
            return Result<Done>::failed(kTryAgain);
        }
        // Runs only after the service accepted the share, and in the same blocking call, so the
        // caller waits for the delta run too.
        sync_engine::manual_delta_sync(uid);
        return Done{};
    });
}

Result<Json> link_profile() {
    return detail::client_call<Json>("link_profile", []() -> Result<Json> {
        auto r = login::orvacloud_users(user_id());
        if (r.first != ReturnCode::success || !r.second) {
            logger::logger().info("The profile request for the link screen failed");
            return Result<Json>::failed(kTryAgain);
        }
        Json body = parse_json(r.second->body);
        if (!body.is_object()) {
            logger::logger().error("The profile answer is not a JSON object");
            return Result<Json>::failed(kTryAgain);
        }
        return body;
    });
}

Result<std::string> create_link(const Json& link_data) {
    return detail::client_call<std::string>("create_link", [&]() -> Result<std::string> {
        // Kept in a variable because the failure branch below logs the raw answer again.
        const auto answer = nms::orvacloud_open_link(user_id(), link_data);
        auto body = answer_object("The link creation", answer);
        // A refused request and an answer without shareURL both end as an empty text and share the
        // one failure branch.
        const std::string url = body ? text_at(*body, "shareURL") : std::string();
        if (url.empty()) {
            logger::logger().info("Error occurred while fetching share key- " +
                                  http_calls::text_of(answer.second));
            return Result<std::string>::failed(kTryAgain);
        }
        // The link is shown, copied and opened: only an https address on
        // the service's own hosts is taken.
        if (!http_calls::is_service_url(url)) {
            logger::logger().error("The link answer holds an address that is not the service's");
            return Result<std::string>::failed(kTryAgain);
        }
        return url;
    });
}

Result<Done> update_link(const std::string& link_key, const Json& update_link_data) {
    return detail::client_call<Done>("update_link", [&]() -> Result<Done> {
        // Uses the same service call as create_link; the third argument, the key, names the
        // existing link. Only the return code counts, as no address is read from the answer.
        if (nms::orvacloud_open_link(user_id(), update_link_data, link_key).first !=
            ReturnCode::success) {
            return Result<Done>::failed(kTryAgain);
        }
        return Done{};
    });
}

void record_event(const std::string& event, const Json& extra, bool os_version) {
    try {
        Json data = initialize::analytics_event_data();
        // Erased before `extra` is merged, so an "OS Version" passed in `extra` would still be
        // stored. On equal names the value from `extra` replaces the common one.
        if (!os_version) data.erase("OS Version");
        for (const auto& [k, v] : extra.items()) data[k] = v;
        local_store::insert_analytics_data(event, data);
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred recording ") + event + ": " +
                                   e.what());
    }
}

}  // namespace orvacloud::client
