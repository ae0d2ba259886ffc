// What the calls of the change-notification client share: the signed
// request headers, the addresses under `nmsURL` and the signed POST that
// refreshes an expired token once.
#pragma once

#include <optional>
#include <string>

#include "http_calls/http_calls.h"

namespace orvacloud::nms::detail {

// The configuration value `path_key` resolved against `nmsURL`; throws when
// either is missing.
std::string nms_address(const std::string& path_key);

// One signed POST of `body`; an expired token is refreshed once and the
// request sent again with the new one.  Throws when the request cannot be
// built (no token, no configuration).
std::optional<http_calls::HttpResponse> post_signed(const std::string& user_id,
                                                    const std::string& url,
                                                    const std::string& body);
// The same for "GET", "POST" or "PUT"; a GET without a body sends none.
std::optional<http_calls::HttpResponse> send_signed(const std::string& method,
                                                    const std::string& user_id,
                                                    const std::string& url,
                                                    const std::optional<std::string>& body);

}  // namespace orvacloud::nms::detail
