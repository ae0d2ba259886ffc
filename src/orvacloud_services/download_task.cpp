// What the two kinds of file download share: outcome, flags, token and
// refresh, error bodies and the check of a completed file.
#include <cctype>
#include <cerrno>
#include <system_error>

#include "base/common.h"
#include "base/logger.h"
#include "orvacloud_services/download_internal.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::download::detail {

namespace {

const char* py_bool(bool v) { return v ? "True" : "False"; }

// A hash passes with exactly 32 hex digits of either case. verify skips the comparison for a hash
// in another form, which leaves the byte count as the sole check of that file.
bool is_md5_hex(const std::string& s) {
    if (s.size() != 32) return false;
    // The unsigned type matters: std::isxdigit is undefined for negative values, which a plain
    // char above 0x7f can be.
    for (unsigned char c : s) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

}  // namespace

Download::Download(Loop& loop, std::size_t idx, const DownloadItem& item,
                   std::filesystem::path file_path, ObjectStatusIdxs& object_status_idxs,
                   std::string user_id)
    : loop_(loop),
      idx_(idx),
      item_(item),
      file_path_(std::move(file_path)),
      status_(object_status_idxs),
      user_id_(std::move(user_id)) {}

void Download::on_done(Exchange& exchange, CURLcode code) {
    guarded([&] {
        // A stored exception goes ahead of the curl code, so the download ends with the original
        // error.
        if (exchange.error) std::rethrow_exception(exchange.error);
        // Tested before step, because a transfer cut short for the flags does not end with
        // CURLE_OK and step could take it for a transfer error.
        if (stopped_for_flags_) {
            stopped_for_flags_ = false;
            // The partial file is closed but not removed here, and the index joins neither status
            // list.
            file_.close();
            end_for_flags();
            return;
        }
        step(exchange, code);
    });
}

// Keeps the raw token beside the header value made from it, so that refresh_token can later name
// the exact token the refused request carried.
void Download::read_token() {
    used_token_ = initialize::app().access_token();
    // The prefix is six characters long: "Basic YWJj" is kept as "YWJj". Whoever builds the
    // headers has to put "Basic " back.
    authorization_ = login::authorization_for(used_token_).substr(6);  // after "Basic "
}

// When this returns false the index is already listed as failed and the download has ended, so the
// caller must return without sending.
bool Download::url_allowed() {
    if (http_calls::is_service_url(item_.url)) return true;
    auto origin = http_calls::url_origin(item_.url);
    logger::logger().error("Refusing to download index " + std::to_string(idx_) + " from " +
                               (origin ? *origin : std::string("an address that is not http(s)")) +
                               ": not a service address",
                           &log_params);
    fail();
    end();
    return false;
}

bool Download::flag_set() {
    auto& ts = initialize::thread_state();
    return ts.network_pause || ts.manual_pause || ts.suspend;
}

void Download::end_for_flags() {
    auto& ts = initialize::thread_state();
    logger::logger().info(
        std::string("Abort Download=> network_pause:") + py_bool(ts.network_pause) +
            ", manual_pause: " + py_bool(ts.manual_pause) + ", suspend:" + py_bool(ts.suspend),
        &log_params);
    // Either pause flag outranks suspend: manual_pause together with suspend gives pause_thread,
    // suspend alone gives abort_thread.
    end(ts.network_pause || ts.manual_pause ? ReturnCode::pause_thread : ReturnCode::abort_thread);
}

// Bad JSON yields nullopt and a log line. A body cut short by keep_error_piece can end up here as
// well, since a truncated object no longer parses.
std::optional<Json> Download::parse_error_body(const std::string& body) {
    Json parsed = parse_json(body);
    if (parsed.is_discarded()) {
        logger::logger().error(
            "Error decoding JSON. The input might be empty or incorrectly formatted.");
        return std::nullopt;
    }
    return parsed;
}

// Repacks the streamed answer as an HttpResponse so that the expiry rule of login::expired_token
// applies here too, including its throw for a 401 whose body is not a JSON object.
bool Download::token_expired(const Exchange& exchange, const std::string& body) {
    http_calls::HttpResponse response;
    response.status_code = exchange.status;
    response.reason = exchange.reason;
    response.body = body;
    return login::expired_token(response);
}

// Passing used_token_ lets the shared refresh notice that another thread has already replaced that
// token. On failure both stored forms of the token stay as they were.
bool Download::refresh_token() {
    login::RefreshResult refreshed = login::refresh_token_flow(user_id_, used_token_);
    if (refreshed.code != ReturnCode::success || !refreshed.token) return false;
    authorization_ = *refreshed.token;
    // The refresh result carries just the Base64 form, so the raw token is read back from the
    // application for a later comparison.
    used_token_ = initialize::app().access_token();
    return true;
}

// Collects a refusal body up to chunk_size bytes and returns false once that is reached. With 10
// bytes of room left, a piece of 25 adds its first 10 and ends the collecting. The room cannot
// wrap below zero because nothing is appended beyond it.
bool Download::keep_error_piece(std::string_view piece) {
    const std::size_t room = static_cast<std::size_t>(chunk_size) - error_body_.size();
    error_body_.append(piece.substr(0, room));
    return error_body_.size() < static_cast<std::size_t>(chunk_size);
}

bool Download::verify(std::int64_t received, const std::string& digest) {
    if (received != item_.size_in_bytes) {
        logger::logger().error("Download of index " + std::to_string(idx_) + " ended with " +
                                   std::to_string(received) + " bytes instead of " +
                                   std::to_string(item_.size_in_bytes),
                               &log_params);
        return false;
    }
    // Just the expected hash is lowered, so the digest has to arrive in lower case.
    if (item_.file_hash && is_md5_hex(*item_.file_hash) &&
        ascii_lower(*item_.file_hash) != digest) {
        logger::logger().error(
            "Download of index " + std::to_string(idx_) + " does not match its MD5 hash",
            &log_params);
        return false;
    }
    return true;
}

// The file must be closed before this call, since a failed check deletes it and some platforms
// refuse to delete an open file. A mismatch is not retried here.
void Download::finish_file(std::int64_t received) {
    if (verify(received, md5_.hex())) {
        succeed();
    } else {
        fail();
        remove_file();
    }
    end();
}

void Download::check_refusal_transfer(const Exchange& ex, CURLcode code) {
    // Stopping a refusal body on purpose shows up as CURLE_WRITE_ERROR with stopped_by_owner set,
    // and that pair passes. The same code without the mark is still thrown.
    if (code != CURLE_OK && !(ex.stopped_by_owner && code == CURLE_WRITE_ERROR)) {
        throw TransferError(code, ex.error_text(code));
    }
}

void Download::remove_file() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored, so clean-up
    // cannot replace the outcome being recorded.
    std::filesystem::remove(file_path_, ec);
}

void Download::close_file_quietly() {
    // Closing can fail too, and this runs while another error is being handled, which must stay
    // the one reported.
    try {
        file_.close();
    } catch (const std::exception&) {
    }
}

// Returns false, with nothing closed or ended, when the error carries no errno; the caller must
// then finish the download itself.
bool Download::ended_by_file_error(std::exception_ptr error) {
    auto err = os_errno(error);
    if (!err) return false;
    close_file_quietly();
    if (*err == ENOSPC) {
        // The batch looks at the disk once it is over.
        end(ReturnCode::pause_thread);
        return true;
    }
    logger::logger().error("File error while downloading index " + std::to_string(idx_) + ": " +
                               logger::current_exception_text(),
                           &log_params);
    end();
    return true;
}

void Download::succeed() { status_.success.push_back(idx_); }
void Download::fail() { status_.failed.push_back(idx_); }

// Sets the outcome but touches neither status list, so callers record success or failure
// separately.
void Download::end(std::optional<ReturnCode> result) {
    finished_ = true;
    result_ = result;
}

}  // namespace orvacloud::download::detail
