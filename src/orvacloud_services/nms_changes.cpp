/*
 * Turns a folder creation or a metadata operation into one JSON body and sends it with
 * post_signed, which also deals with an expired token. Both calls sort the outcome alike: no
 * answer, a refusal that keeps the service's answer for the caller, or success. A std::exception
 * on the way is logged and becomes a failure without an answer, so callers read the outcome from
 * the returned pair.
 */
#include "orvacloud_services/nms_changes.h"

#include "base/logger.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/nms_internal.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::nms {

using detail::nms_address;
using detail::post_signed;

Answer orvacloud_create_folder(const std::string& user_id, const std::string& folder_name,
                               const std::string& parent_key, const std::string& source) {
    auto& log = logger::logger();
    try {
        const Json body = {
            {"folderName", folder_name}, {"parentKey", parent_key}, {"type", source}};
        // nms_address throws when the address is not configured; inside the try, that too ends as
        // a logged failure.
        auto answer = post_signed(user_id, nms_address("nmsCreateFolderAPI"), dump_compact(body));
        if (!answer) return {ReturnCode::failure, std::nullopt};
        // The refusal is logged before `answer` is moved into the result, where the caller can
        // still read its error code.
        if (answer->status_code != 200 && answer->status_code != 201) {
            log.error("Folder creation refused: " + answer->text(), &log_params);
            return {ReturnCode::failure, std::move(answer)};
        }
        return {ReturnCode::success, std::move(answer)};
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred while creating a folder: ") + e.what(),
                      &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

Answer orvacloud_metadata_operation(const std::string& user_id, const std::string& operation,
                                    const Json& record) {
    auto& log = logger::logger();
    try {
        // The body's `objects` is a list, so the single record travels as a list of one.
        const Json body = {{"operation", operation}, {"objects", Json::array({record})}};
        auto answer =
            post_signed(user_id, nms_address("nmsMetadataOperationAPI"), dump_compact(body));
        if (!answer) return {ReturnCode::failure, std::nullopt};
        if (answer->status_code != 200) {
            log.error(operation + " refused: " + answer->text(), &log_params);
            return {ReturnCode::failure, std::move(answer)};
        }
        return {ReturnCode::success, std::move(answer)};
    } catch (const std::exception& e) {
        log.exception("Exception occurred during the " + operation + " operation: " + e.what(),
                      &log_params);
        return {ReturnCode::failure, std::nullopt};
    }
}

}  // namespace orvacloud::nms
