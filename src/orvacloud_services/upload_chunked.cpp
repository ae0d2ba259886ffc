// The chunked upload: the initiation that opens a transaction, the chunks
// sent at the offsets the service asks for, and the driver between them.
#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "orvacloud_services/upload.h"
#include "orvacloud_services/upload_internal.h"
#include "shared_state/state.h"

namespace orvacloud::upload {

namespace fs = std::filesystem;
using http_calls::HttpResponse;
using login::Header;

namespace {

// The initiation sends this list as it stands; the user id and the authorization value are
// supplied by detail::headers when the request is built.
const std::vector<Header> kInitiateHeaders = {
    Header::content_type, Header::accept_language, Header::user_id,    Header::api_key,
    Header::app_secret,   Header::authorization,   Header::device_key, Header::user_agent,
    Header::device_type,  Header::client_details};

// Both statuses count as accepted, but they mean different things to the callers: 200 carries an
// offset to go on from, 201 carries the record of a stored file.
bool accepted(const HttpResponse& r) { return r.status_code == 200 || r.status_code == 201; }

// Status and JSON code must both match. A 401 with another code is therefore not taken for an
// expired token and starts no refresh.
bool refused_with(const HttpResponse& r, long status, const char* code) {
    return r.status_code == status && detail::refusal_code(r) == code;
}

// The headers of one chunk, in the order the service documents.
http_calls::Headers chunk_headers(const std::string& user_id, const std::string& authorization,
                                  std::int64_t offset, const std::string& md5) {
    http_calls::Headers h;
    h.emplace_back("Content-Type", "application/octet-stream");
    // The fixed headers are fetched in two groups so that the offset and the digest land between
    // the device key and the user agent.
    for (auto& entry : detail::headers({Header::user_id, Header::api_key, Header::app_secret,
                                        Header::authorization, Header::device_key},
                                       user_id, authorization)) {
        h.push_back(std::move(entry));
    }
    h.emplace_back("X-Offset", std::to_string(offset));
    h.emplace_back("Content-MD5", md5);
    for (auto& entry :
         detail::headers({Header::user_agent, Header::device_type, Header::client_details}, user_id,
                         authorization)) {
        h.push_back(std::move(entry));
    }
    return h;
}

// The chunk address with the transaction id as one path segment.
std::string chunk_address(const std::string& transaction_id) {
    std::string url = detail::upload_address("chunkUploadAPI");
    const std::string placeholder = "{transaction_id}";
    // A configured address without the placeholder would send every chunk to the same wrong place,
    // so it throws. chunk_upload calls this before it reads a chunk.
    const auto at = url.find(placeholder);
    if (at == std::string::npos) {
        throw std::runtime_error("configuration value 'chunkUploadAPI' has no {transaction_id}");
    }
    return url.replace(at, placeholder.size(), http_calls::percent_encode(transaction_id));
}

// The chunks the service will most likely ask for, read and digested side
// by side while earlier ones are sent: this one, the next (it starts where
// this one ends; as large as the size rule may let it grow, smaller sizes
// are served by the digests of its whole MiB), and while the sizes have
// grown at every step, the one after it, assuming the next grows again.
std::vector<detail::ChunkReader::Span> likely_chunks(std::int64_t offset, std::int64_t chunk_size,
                                                     std::int64_t size, bool growing) {
    // The first span is always the chunk about to be sent, even when it starts at the end of the
    // file. For a 30 MiB file at offset 0 with 4 MiB chunks and `growing` set, the spans are 4 MiB
    // at 0, 8 MiB at 4 MiB and 16 MiB at 12 MiB. A guessed span must start inside the file but may
    // reach past its end.
    std::vector<detail::ChunkReader::Span> spans = {{offset, chunk_size}};
    std::int64_t at = offset + chunk_size;
    std::int64_t current = chunk_size;
    for (int ahead = growing ? 2 : 1; ahead > 0 && at < size; --ahead) {
        // A duration of 0.0 counts as fast, so this yields the largest size the rule allows next.
        // The std::max keeps a guess from being smaller than the chunk before it.
        const std::int64_t grown = std::max(get_chunk_size(0.0, current), current);
        spans.push_back({at, grown});
        at += grown;
        current = grown;
    }
    return spans;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

login::RawResult orvacloud_chunk_initiate(const std::string& user_id, const std::string& file_name,
                                          const fs::path& file_path,
                                          const std::optional<std::string>& file_hash,
                                          const std::string& parent_key) {
    return detail::chunk_initiate(user_id, file_name, detail::Source{file_path}, file_hash,
                                  parent_key);
}

// The status is not judged here; file_upload does that. An exception from any step, from reading
// the size to sending the request, is logged and becomes a failure result instead of leaving the
// function.
login::RawResult detail::chunk_initiate(const std::string& user_id, const std::string& file_name,
                                        const Source& source,
                                        const std::optional<std::string>& file_hash,
                                        const std::string& parent_key) {
    try {
        // The token is read anew on each call, which is how the second initiation in file_upload
        // picks up the refreshed one.
        const std::string authorization = detail::authorization(initialize::app().access_token());
        http_calls::RequestOptions options;
        options.headers = detail::headers(kInitiateHeaders, user_id, authorization);

        Json body = Json::object();
        body["name"] = file_name;
        body["size"] = detail::file_size(source);
        const auto hash = file_hash ? file_hash : detail::hash_of(source);
        // When the digest could not be computed the request still goes out, with a JSON null as
        // the hash.
        body["hash"] = hash ? Json(*hash) : Json();
        body["folderKey"] = parent_key;
        body["isProfilePic"] = false;
        body["isAutoUpload"] = false;
        body["isBoardCoverPic"] = false;

        return login::RawResult(http_calls::post(detail::upload_address("chunkInitiateAPI"),
                                                 dump_compact(body), options));
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Exception occurred during chunk initiate with error: {}", {e.what()}),
            &log_params);
        (void)http_calls::check_network();
        return login::RawResult::failure();
    }
}

UploadResult orvacloud_chunk_upload(const std::string& user_id, const fs::path& file_path,
                                    std::int64_t offset, const std::string& transaction_id) {
    return detail::chunk_upload(user_id, detail::Source{file_path}, offset, transaction_id);
}

// Each round reads a chunk, sends it, and takes the next offset from the answer. The transfer ends
// with a 201, a pause, a refusal or a missing answer; exceptions thrown in the lambda go to
// detail::guarded, which runs it.
UploadResult detail::chunk_upload(const std::string& user_id, const Source& source,
                                  std::int64_t offset, const std::string& transaction_id) {
    auto& log = logger::logger();
    const fs::path& file_path = source.path;
    return detail::guarded(file_path, [&]() -> UploadResult {
        std::int64_t chunk_size = kFirstChunkSize;
        // The raw token is kept beside the header value because refresh_token_flow takes the token
        // that was refused.
        auto token = initialize::app().access_token();
        // Serves every chunk of this call; a refresh replaces it for the rest.
        std::string authorization = detail::authorization(token);
        // Read once: this value bounds the starting offset and those the service asks for later,
        // even if the file changes size during the transfer.
        const std::int64_t size = detail::file_size(source);
        detail::InputFile file(source);
        // An offset equal to the size passes, so an empty file at offset 0 still gets its one
        // request.
        if (offset < 0 || offset > size) {
            throw std::runtime_error(
                fill("the transfer offset {} lies outside the file of {} bytes",
                     {std::to_string(offset), std::to_string(size)}));
        }
        const std::string url = chunk_address(transaction_id);
        detail::ChunkReader chunks(file);
        // Whether the chunk sizes have grown as fast as the rule lets them,
        // as on a fast link, so far.
        bool growing = true;

        while (true) {
            // The clock starts before the chunk is read, so the measured time covers waiting for
            // bytes and digest as well as the request. It stops before any token refresh, which
            // would otherwise make the link look slow.
            const auto start = detail::now();
            if (detail::paused()) return {ReturnCode::abort_thread, Json(), std::nullopt};
            // Must precede take(): the first span queued is exactly the one taken next, and the
            // later ones are read while this chunk is being sent.
            chunks.read_ahead(likely_chunks(offset, chunk_size, size, growing));
            const auto [bytes, digest] = chunks.take(offset, chunk_size);

            http_calls::RequestOptions options;
            options.headers = chunk_headers(user_id, authorization, offset, digest);
            auto answer = http_calls::put(url, bytes, options);
            const double chunk_upload_time = seconds(detail::now() - start);
            if (!answer) return {};

            if (!accepted(*answer)) {
                log.error(
                    fill("upload files chunks failed {} ", {std::to_string(answer->status_code)}),
                    &log_params);
                // An expired token is the one refusal that is retried here; any other ends this
                // transfer as a failure with an empty response.
                if (!refused_with(*answer, 401, "VEKGA0401")) return {};
                log.info("Access token expired", &log_params);
                auto refreshed = login::refresh_token_flow(user_id, token);
                // The token is checked as well as the code because it is dereferenced below.
                if (refreshed.code != ReturnCode::success || !refreshed.token) {
                    log.error("Refresh token failed", &log_params);
                    return {};
                }
                // Reread so that a later expiry in the same transfer hands the current token, not
                // the old one, to refresh_token_flow.
                token = initialize::app().access_token();
                authorization = "Basic " + *refreshed.token;
                // The headers hold the old authorization and must be rebuilt. Offset, digest and
                // bytes stay the same, so the resend is the same chunk.
                options.headers = chunk_headers(user_id, authorization, offset, digest);
                answer = http_calls::put(url, bytes, options);
                if (!answer) throw std::runtime_error("no answer to the chunk after the refresh");
                // A second refusal is final for this chunk, even another 401, which prevents an
                // endless cycle of refreshes. A later chunk may refresh again.
                if (!accepted(*answer)) return {};
            }

            // This status alone completes the transfer, whatever offset has been reached; the
            // answer's JSON becomes the record.
            if (answer->status_code == 201) {
                log.info("last chunk response", &log_params);
                return {ReturnCode::success, answer->json(), std::nullopt};
            }
            const Json body = answer->json();
            // The object test comes first because the lookups after it rely on it. A fractional
            // number such as 4194304.0 is refused too.
            if (!body.is_object() || !body.contains("offset") ||
                !body["offset"].is_number_integer()) {
                throw std::runtime_error("the chunk answer holds no whole-number offset");
            }
            const auto next = body["offset"].get<std::int64_t>();
            if (next > size) {
                log.error(fill("Chunk upload of {} stopped: the service asked for offset {} "
                               "beyond the file of {} bytes",
                               {file_path.string(), std::to_string(next), std::to_string(size)}),
                          &log_params);
                return {};
            }
            // Every further round thus starts at a higher offset, so the loop cannot run forever.
            // The service may still ask for less than was sent: after 4 MiB from 0, an answer of
            // 1048576 makes the next chunk start at 1 MiB.
            if (next <= offset) {
                log.error(fill("Chunk upload of {} stopped: the service's offset {} does not "
                               "move past {}",
                               {file_path.string(), std::to_string(next), std::to_string(offset)}),
                          &log_params);
                return {};
            }
            offset = next;
            // For a 4 MiB chunk, 10 seconds means 12 MiB in 30 seconds, enough for 8 MiB, so the
            // size doubles. At 20 seconds it is 6 MiB, so the size stays at 4 MiB.
            const std::int64_t next_size = get_chunk_size(chunk_upload_time, chunk_size);
            // Compares the new size with what an instant chunk would have earned. At the 20 MiB
            // limit an unchanged size still counts as growing; once false, the flag stays false
            // for this call and one chunk fewer is read ahead.
            growing = growing && next_size == get_chunk_size(0.0, chunk_size);
            chunk_size = next_size;
        }
    });
}

UploadResult orvacloud_file_upload(const std::string& user_id, const std::string& file_name,
                                   const fs::path& file_path,
                                   const std::optional<std::string>& file_hash,
                                   const std::string& parent_key) {
    return detail::file_upload(user_id, file_name, detail::Source{file_path}, file_hash,
                               parent_key);
}

UploadResult detail::file_upload(const std::string& user_id, const std::string& file_name,
                                 const Source& source, const std::optional<std::string>& file_hash,
                                 const std::string& parent_key) {
    auto& log = logger::logger();
    const fs::path& file_path = source.path;
    // Taken before chunk_initiate reads the token for itself; after a 401 this is the one passed
    // to the refresh.
    const auto token = initialize::app().access_token();
    auto initiated = detail::chunk_initiate(user_id, file_name, source, file_hash, parent_key);
    // A failure was already logged in chunk_initiate and returns quietly, while a missing answer
    // throws. Past both checks, response() has something to give.
    if (initiated.is_failure()) return {};
    if (initiated.is_none()) throw std::runtime_error("no answer to the chunk initiation");

    if (!accepted(initiated.response())) {
        // Refers into `initiated`, which the retry below reassigns, so it must not be used after
        // that point.
        const HttpResponse& first = initiated.response();
        log.error("Error occurred during chunk request with resp code " +
                      std::to_string(first.status_code),
                  &log_params);
        if (refused_with(first, 401, "VEKGA0401")) {
            log.info("Access token expired during file upload", &log_params);
            if (login::refresh_token_flow(user_id, token).code != ReturnCode::success) {
                log.info("Access token expired during file upload", &log_params);
                return {};
            }
            initiated = detail::chunk_initiate(user_id, file_name, source, file_hash, parent_key);
            // Covers both a missing answer and a failure, so unlike the first try, a failure here
            // throws as well.
            if (!initiated.has_response()) {
                throw std::runtime_error("no answer to the chunk initiation after the refresh");
            }
            const HttpResponse& again = initiated.response();
            if (!accepted(again)) {
                log.error(fill("File upload failed with status: {}, reason: {}",
                               {std::to_string(again.status_code), again.reason}),
                          &log_params);
                if (refused_with(again, 412, "VEKUM0409")) {
                    log.info("User quota exhausted. Operation not allowed.", &log_params);
                    // The refusal travels with the result so that storage_full() can recognise it
                    // and the entry points can stop their attempts.
                    return {ReturnCode::failure, Json(), again};
                }
                return {};
            }
        } else if (refused_with(first, 412, "VEKUM0409")) {
            log.info("User quota exhausted. Operation not allowed.", &log_params);
            return {ReturnCode::failure, Json(), first};
        } else {
            return {};
        }
    }

    // Either the first answer or the one after the refresh; both have been accepted by now.
    const HttpResponse& answer = initiated.response();
    // The service already has the file, so no chunk is sent and this answer serves as the record.
    if (answer.status_code == 201) {
        log.info(fill("File {} already uploaded", {file_name}), &log_params);
        return {ReturnCode::success, answer.json(), std::nullopt};
    }
    const Json body = answer.json();
    if (!body.is_object() || !body.contains("offset") || !body["offset"].is_number_integer() ||
        !body.contains("transactionId") || !body["transactionId"].is_string()) {
        throw std::runtime_error("the initiation answer holds no offset and transaction id");
    }
    // The service chooses the starting offset, which need not be 0; chunk_upload checks it against
    // the file size.
    UploadResult result = detail::chunk_upload(user_id, source, body["offset"].get<std::int64_t>(),
                                               body["transactionId"].get<std::string>());
    // An abort by a pause is logged here too, and its code is returned unchanged so that the
    // caller can tell it from a failure.
    if (result.code != ReturnCode::success) {
        log.error(fill("Error/Interrupt occurred during chunk request for file path: {}",
                       {file_path.string()}),
                  &log_params);
    }
    return result;
}

}  // namespace orvacloud::upload
