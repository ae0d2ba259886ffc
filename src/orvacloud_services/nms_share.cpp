/*
 * Makes the signed calls for private shares and public links. Each public function picks a method,
 * a body and a configuration key, and leaves the rest to share_call, which builds the address,
 * sends the request through send_signed and turns the outcome into an Answer. Addresses are passed
 * as functions instead of strings, so that a missing configuration value is thrown inside
 * share_call's try block and reported like any other failed call.
 */
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/logger.h"
#include "orvacloud_services/nms.h"
#include "orvacloud_services/nms_internal.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::nms {

namespace {

// `path_key` of the configuration resolved against `shareURL`, with
// "{name}" replaced by the percent-encoded `value`.
std::string share_address(const std::string& path_key, const std::string& name = "",
                          const std::string& value = "") {
    const auto base = initialize::config_text("shareURL");
    auto path = initialize::config_text(path_key);
    if (!base || !path) {
        throw std::runtime_error("configuration value 'shareURL' or '" + path_key + "' is missing");
    }
    // With "/links/{link_key}" configured and the key "k1", the path becomes "/links/k1". Only the
    // first occurrence of the mark is replaced. A path without the mark throws, since the request
    // would otherwise go out without saying which share or link it means.
    if (!name.empty()) {
        const std::string mark = "{" + name + "}";
        const auto at = path->find(mark);
        if (at == std::string::npos) {
            throw std::runtime_error("configuration value '" + path_key + "' lacks " + mark);
        }
        path->replace(at, mark.size(), http_calls::percent_encode(value));
    }
    return http_calls::resolve_url(*base, *path);
}

// One signed call; `address` builds the URL (it throws when the
// configuration lacks it, which is logged as a failed call).
Answer share_call(const char* what, const std::string& method, const std::string& user_id,
                  const std::function<std::string()>& address,
                  const std::optional<std::string>& body) {
    auto& log = logger::logger();
    try {
        // `address` is called here, before share_call returns, so the lambdas may safely capture
        // their caller's arguments by reference.
        auto answer = detail::send_signed(method, user_id, address(), body);
        if (!answer) return {ReturnCode::failure, std::nullopt};
        log.info(std::string(what) + " response: " + answer->text(), &log_params);
        if (answer->status_code != 200) return {ReturnCode::failure, std::move(answer)};
        return {ReturnCode::success, std::move(answer)};
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred in ") + what + ": " + e.what(), &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

}  // namespace

Answer orvacloud_shared_member_details(const std::string& user_id, const std::string& share_key) {
    // An empty key would leave a hole in the address, so the call fails before anything is sent.
    if (share_key.empty()) return {ReturnCode::failure, std::nullopt};
    return share_call(
        "share members", "GET", user_id,
        [&] { return share_address("shareMembersAPI", "share_key", share_key); }, std::nullopt);
}

Answer orvacloud_email_search(const std::string& user_id, const std::string& text) {
    return share_call(
        "e-mail search", "GET", user_id,
        [&] {
            // The '?' is added unconditionally, so the configured path must not have a query of
            // its own.
            return share_address("emailSearchAPI") + "?emailId=" + http_calls::percent_encode(text);
        },
        std::nullopt);
}

Answer orvacloud_colloborative_share(const std::string& user_id, const Json& payload,
                                     bool is_update) {
    return share_call(
        "private share", is_update ? "PUT" : "POST", user_id,
        [] { return share_address("collabShareAPI"); }, dump_compact(payload));
}

Answer orvacloud_open_link(const std::string& user_id, const Json& link_data) {
    return share_call(
        "link creation", "POST", user_id, [] { return share_address("openLinkAPI"); },
        dump_compact(link_data));
}

Answer orvacloud_open_link(const std::string& user_id, const Json& update_link_data,
                           const std::string& link_key) {
    // As for the share members, an empty key fails without a request.
    if (link_key.empty()) return {ReturnCode::failure, std::nullopt};
    return share_call(
        "link update", "PUT", user_id,
        [&] { return share_address("openLinkUpdateAPI", "link_key", link_key); },
        dump_compact(update_link_data));
}

}  // namespace orvacloud::nms
