// Listing calls of the change-notification service: the pages of the
// initial listing (whole tree, selected folders, root files) and of the
// delta listing, and the addresses of their pages.  Every call runs on its
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/json.h"

namespace orvacloud::nms {

// (success, page) where page is the answer's JSON object, or
// (failure, null) after a refused request, a dropped connection or an
// answer that is not a JSON object with an `objects` list (logged here).
using PageAnswer = std::pair<ReturnCode, Json>;

// One page of an initial listing at the absolute `url`: a signed GET.  An
// expired access token is refreshed once (the refused token is handed to
// the refresh, so simultaneous refusals refresh once) and the call repeated.
PageAnswer orvacloud_initial_sync(const std::string& user_id, const std::string& url);

// One page of the delta listing at the absolute `url`, for the changes
// since `last_synced_time` (milliseconds as text; none or empty: from the
// start), sent as the query parameter `lastSyncDate` unless the URL (a
// next page's link) carries it already.
PageAnswer orvacloud_delta_sync(const std::string& user_id,
                                const std::optional<std::string>& last_synced_time,
                                const std::string& url);

// The address of a listing's first page: `nmsURL` joined with the
// configuration value of `path_key` (reference resolution), then the query
// parameters form-encoded in order.  nullopt when the keys are missing.
std::optional<std::string> listing_url(
    const std::string& path_key, const std::vector<std::pair<std::string, std::string>>& query);

// The address of the page that a page's `nextLink` names: the link resolved
// against `baseURL`.  nullopt (logged) when the link is not a relative
// reference or the result leaves the scheme, host or port of `baseURL`, so
// the signed headers never go elsewhere.
std::optional<std::string> next_page_url(const std::string& next_link);

// The integer `page` parameter of a link's query (the first when it
// repeats); nullopt when missing or not a whole number.
std::optional<std::int64_t> page_of_link(const std::string& link);

// The values of query parameter `name` in `url`, decoded, in order.
std::vector<std::string> query_values(const std::string& url, const std::string& name);

}  // namespace orvacloud::nms
