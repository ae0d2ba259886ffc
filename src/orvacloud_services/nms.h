// The change-notification service client: calls of the storage side that
// return (ReturnCode, answer).  Every call runs on its caller's thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/common.h"
#include "base/json.h"
#include "http_calls.h"

namespace orvacloud::nms {

using Answer = std::pair<ReturnCode, std::optional<http_calls::HttpResponse>>;

// E-mails the public link named by `shareKey` to every address of
// `recipients` (`recipient_data` = {"recipients": [{"emailId": ...}],
// "shareKey": ...}): a signed POST to `nmsURL` + `linkEmailShareAPI`.
// success exactly when the service answers 200; an expired token is
// refreshed once and the call repeated.
Answer orvacloud_ulinks_email_share(const std::string& user_id, const Json& recipient_data);

}  // namespace orvacloud::nms
