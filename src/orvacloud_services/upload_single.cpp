// The single-request upload: one multipart POST with the file's metadata and
// its whole content, one token refresh and resend on an expired token.
#include "base/logger.h"
#include "orvacloud_services/upload.h"
#include "orvacloud_services/upload_internal.h"
#include "shared_state/state.h"

namespace orvacloud::upload {

namespace fs = std::filesystem;
using login::Header;

namespace {

// Both the first request and the resend build their headers from this list, so they carry the same
// set in the same order.
const std::vector<Header> kSingleHeaders = {
    Header::user_id,    Header::api_key,    Header::app_secret,  Header::authorization,
    Header::device_key, Header::user_agent, Header::device_type, Header::client_details};

UploadResult success(const http_calls::HttpResponse& answer) {
    UploadResult r;
    r.code = ReturnCode::success;
    r.record = answer.json();
    return r;
}

}  // namespace

UploadResult orvacloud_single_file_upload(const std::string& user_id, const std::string& file_name,
                                          const fs::path& file_path,
                                          const std::optional<std::string>& file_hash,
                                          const std::string& parent_key) {
    // Giving only the path leaves fd at -1, so the file is opened by its path and not through a
    // descriptor.
    return detail::single_file_upload(user_id, file_name, detail::Source{file_path}, file_hash,
                                      parent_key);
}

// Runs every step inside guarded, so whatever one throws (no token, an unreadable file, a refusal
// body that is not a JSON object) ends in end_after_error, where the network check decides between
// failure and abort_thread.
UploadResult detail::single_file_upload(const std::string& user_id, const std::string& file_name,
                                        const Source& source,
                                        const std::optional<std::string>& file_hash,
                                        const std::string& parent_key) {
    auto& log = logger::logger();
    const fs::path& file_path = source.path;
    return detail::guarded(file_path, [&]() -> UploadResult {
        // Kept for the whole call, because the refresh below is handed the same token the refused
        // request was sent with.
        const auto token = initialize::app().access_token();
        const std::string authorization = detail::authorization(token);
        const std::int64_t size = detail::file_size(source);
        // Tested before the content is read, so a paused upload loads nothing into memory and
        // sends nothing.
        if (detail::paused()) return {ReturnCode::abort_thread, Json(), std::nullopt};

        Json file_metadata = Json::object();
        file_metadata["name"] = file_name;
        file_metadata["size"] = size;
        // The key is present even without a hash; it then holds an empty Json value.
        file_metadata["hash"] = file_hash ? Json(*file_hash) : Json();
        file_metadata["folderKey"] = parent_key;

        http_calls::RequestOptions options;
        options.headers = detail::headers(kSingleHeaders, user_id, authorization);
        {
            // The block closes the file before the request starts. Its content stays in options,
            // so it occupies memory until the call ends and the resend needs no second read.
            detail::InputFile file(source);
            options.files.push_back(
                {"fileMetadata", "", dump_compact(file_metadata), "application/json"});
            options.files.push_back({"file", file_path.filename().string(), file.read_all(),
                                     "application/octet-stream"});
        }
        const std::string url = detail::upload_address("singleUploadAPI");

        auto answer = http_calls::post(url, std::nullopt, options);
        if (!answer) return {};
        if (answer->status_code == 201) {
            log.info("Single file uploaded sucessfully", &log_params);
            return success(*answer);
        }
        log.error(fill("Single file upload failed {} ", {std::to_string(answer->status_code)}),
                  &log_params);
        // The status is compared first, so this test parses the body only for a 401. A 401 with
        // another code falls through to the last return.
        if (answer->status_code == 401 && detail::refusal_code(*answer) == "VEKGA0401") {
            log.info("Access token expired", &log_params);
            auto refreshed = login::refresh_token_flow(user_id, token);
            if (refreshed.code != ReturnCode::success || !refreshed.token) {
                log.error("Refresh token failed for single file upload", &log_params);
                return {};
            }
            // Only the headers are replaced; the parts built above go out again. The prefix is
            // added here because detail::headers takes the full authorization value.
            options.headers = detail::headers(kSingleHeaders, user_id, "Basic " + *refreshed.token);
            auto again = http_calls::post(url, std::nullopt, options);
            if (!again) throw std::runtime_error("no answer to the upload after the token refresh");
            // There is no second refresh: another 401 ends the upload like any other refusal.
            if (again->status_code != 201) return {};
            log.info("Single file uploaded sucessfully in retry", &log_params);
            return success(*again);
        }
        if (answer->status_code == 412 && detail::refusal_code(*answer) == "VEKQU1009") {
            log.info("User quota exhausted. Operation not allowed.", &log_params);
            // Of the refusals handled here, only this one hands the service's answer back to the
            // caller.
            return {ReturnCode::failure, Json(), std::move(answer)};
        }
        return {};
    });
}

}  // namespace orvacloud::upload
