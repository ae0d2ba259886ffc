// The change-notification service client: calls of the storage side that
// return (ReturnCode, answer).  Every call runs on its caller's thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/common.h"
#include "base/json.h"
#include "http_calls/http_calls.h"

namespace orvacloud::nms {

using Answer = std::pair<ReturnCode, std::optional<http_calls::HttpResponse>>;

// E-mails the public link named by `shareKey` to every address of
// `recipients` (`recipient_data` = {"recipients": [{"emailId": ...}],
// "shareKey": ...}): a signed POST to `nmsURL` + `linkEmailShareAPI`.
// success exactly when the service answers 200; an expired token is
// refreshed once and the call repeated.
Answer orvacloud_ulinks_email_share(const std::string& user_id, const Json& recipient_data);

// Creates the backup folder `folder_name` in the backup folder `parent_key`:
// a signed POST to `nmsURL` + `nmsCreateBackupFolderAPI`; success (200 or
// 201) answers {"objects": [the folder]}.
Answer orvacloud_create_backup_folder(const std::string& user_id, const std::string& folder_name,
                                      const std::string& parent_key);
// Creates (or finds) the backup folder of the local folder `folder_name`
// in `parent_path` under this device's backup area: a signed POST to
// `nmsURL` + `nmsCreateBackupSystemFolderAPI`; success (200 or 201) answers
// {"objects": [..., the folder]}.
Answer orvacloud_create_backup_system_folder(const std::string& user_id,
                                             const std::string& folder_name,
                                             const std::string& parent_path);
// Renames or moves a backed-up object: `operation` "RENAME" or "MOVE",
// `record` the object's record with the new `objectName` and `parentKey`;
// a signed POST to `nmsURL` + `nmsBackupMetadataOperationAPI`, success 200.
Answer orvacloud_backup_metadata_operation(const std::string& user_id, const std::string& operation,
                                           const Json& record);

// Sends analytics events (a JSON list) as a signed POST to `nmsURL` +
// `nmsAnalyticsAPI`: success when the service accepts them (200 or 201);
// otherwise the answer, when one came, says why.
Answer orvacloud_send_analytics_data(const std::string& user_id, const Json& events);

// ---- shares and public links: signed calls under `shareURL` ----
// Each answers success exactly when the service answered 200; an expired
// token is refreshed once and the call repeated.  Nothing of a request or
// an answer body is logged (link passwords travel in them).

// The members of the private share `share_key`: GET `shareMembersAPI`
// ({"shareRecipients": [{"recipientId", "recipientKey", "recipientRole",
// "firstName", "lastName", "recipientProfilePic"}]}).
Answer orvacloud_shared_member_details(const std::string& user_id, const std::string& share_key);
// Looks an address up in the user's enterprise directory: GET
// `emailSearchAPI`?emailId=<text> ({"objects": [{"emailId", ...}]}).
Answer orvacloud_email_search(const std::string& user_id, const std::string& text);
// Creates (POST) or, with `is_update`, updates (PUT) a private share from
// the share payload: `collabShareAPI`.
Answer orvacloud_colloborative_share(const std::string& user_id, const Json& payload,
                                     bool is_update);
// Creates a public link: POST `openLinkAPI` ({"shareURL": the link}).
Answer orvacloud_open_link(const std::string& user_id, const Json& link_data);
// Updates the password or expiry of the link `link_key`: PUT
// `openLinkUpdateAPI`.
Answer orvacloud_open_link(const std::string& user_id, const Json& update_link_data,
                           const std::string& link_key);

}  // namespace orvacloud::nms
