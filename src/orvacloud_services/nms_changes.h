// Changes of the user's drive made by this client: folder creation and the
// metadata operations ("TRASH", "MOVE") of the change processor.  Each call
// is a signed POST to `nmsURL`, runs on its caller's thread and refreshes an
// expired token once.
#pragma once

#include <string>

#include "base/json.h"
#include "orvacloud_services/nms.h"

namespace orvacloud::nms {

// Creates `folder_name` in the service folder `parent_key` (POST to
// `nmsCreateFolderAPI`: {"folderName", "parentKey", "type"}).  success with
// the answer, whose JSON body is the new folder's ServerObject; failure
// with the refusal (400 "NMSOM0064": the name is taken; 400 "VEKVF0001": the
// name is invalid) or with none when no answer came.
Answer orvacloud_create_folder(const std::string& user_id, const std::string& folder_name,
                               const std::string& parent_key, const std::string& source = "DRIVE");

// One metadata operation on one stored object (POST to
// `nmsMetadataOperationAPI`: {"operation", "objects": [record]}): "TRASH"
// with the record's status "T", "MOVE" with the new `objectName`,
// `parentKey` and `path`.  success exactly when the service answers 200;
// every answer's JSON carries `objects` and `unprocessed` (a refused name
// shows as `unprocessed[0].object.errorCode`).
Answer orvacloud_metadata_operation(const std::string& user_id, const std::string& operation,
                                    const Json& record);

}  // namespace orvacloud::nms
