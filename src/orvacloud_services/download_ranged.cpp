// A file above 10485760 bytes in ranged parts of chunk_size bytes, each
// appended to the file; a later call resumes from the file's length.
#include <cerrno>
#include <fstream>
#include <vector>

#include "base/logger.h"
#include "orvacloud_services/download_internal.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::download::detail {

namespace {

using login::Header;

// Range is not listed because it differs for each part; request_part adds it.
const std::vector<Header> kRangedHeaders = {
    Header::content_type, Header::accept_language, Header::user_id,
    Header::device_key,   Header::device_type,     Header::client_details,
    Header::api_key,      Header::app_secret,      Header::authorization};

// Fetches one object as a chain of requests, one in flight at a time. start() finds how much is on
// disk, request_part() asks for the next range, on_answer() opens the file, on_body() appends and
// digests, and step() either asks for the next part or finishes. The rule that holds it together:
// between parts the file holds exactly start_ bytes and md5_ has been fed those same bytes.
class RangedDownload : public Download {
public:
    RangedDownload(Loop& loop, std::size_t idx, const DownloadItem& item,
                   std::filesystem::path file_path, ObjectStatusIdxs& status, std::string user_id,
                   std::int64_t file_size)
        : Download(loop, idx, item, std::move(file_path), status, std::move(user_id)),
          file_size_(file_size) {}

    void start() override {
        guarded([&] {
            read_token();
            if (!url_allowed()) return;
            logger::logger().info(
                "Async download file of " + std::to_string(file_size_) + " in parts using Range",
                &log_params);
            start_ = resume_point();
            // The file already has every byte, so no valid range is left to ask for and the digest
            // alone decides, without a request.
            if (start_ == file_size_) {
                if (verify(start_, md5_.hex())) {
                    succeed();
                    end();
                    return;
                }
                remove_file();
                start_ = 0;
            }
            request_part();
        });
    }

    // Called once the headers are in and before any body. Statuses other than 200 and 206 leave
    // the file untouched, so an error text never ends up in it.
    bool on_answer(Exchange& ex) override {
        error_body_.clear();
        if (ex.status != 200 && ex.status != 206) return true;
        // A part asked for again after a token refresh skips this check; on_body still looks at
        // the flags after each piece.
        if (!after_refresh_ && flag_set()) {
            stopped_for_flags_ = true;
            return false;
        }
        if (ex.status == 200) {
            // The whole object, whatever part was asked for: it is written
            // from its first byte, never behind what the file holds.
            if (start_ > 0) {
                logger::logger().info("Whole object answered to a ranged request for index " +
                                          std::to_string(idx_) + "; writing it from the start",
                                      &log_params);
            }
            // Takes the file, digest and offset back to zero together. For example, with
            // file_size_ 20971520 and start_ 10485760, a 200 sets start_ to 0; the body brings
            // 20971520 bytes, and step() finds the file complete.
            file_.open(file_path_, false);
            md5_.reset();
            start_ = 0;
        } else {
            // Appending continues both the file and the running digest, which is why neither is
            // reset here.
            file_.open(file_path_, true);
        }
        return true;
    }

    bool on_body(Exchange& ex, std::string_view piece) override {
        if (ex.status != 200 && ex.status != 206) return keep_error_piece(piece);
        // The write comes first: if it throws, the piece is neither digested nor counted. The
        // flags are looked at last, so a stop leaves file, digest and count in agreement.
        file_.write(piece);
        md5_.update(piece);
        recv_chunk_size_ += static_cast<std::int64_t>(piece.size());
        if (flag_set()) {
            stopped_for_flags_ = true;
            return false;
        }
        return true;
    }

protected:
    // Decides what follows a finished transfer: the next part, the end of the file, the same part
    // with a new token, or failure.
    void step(Exchange& ex, CURLcode code) override {
        if (ex.answered && (ex.status == 200 || ex.status == 206)) {
            // Thrown as its own type because on_error keeps the partial file for it and removes
            // the file for other errors.
            if (code != CURLE_OK) throw TransferError(code, ex.error_text(code));
            file_.close();
            // A part that arrived clears the mark, so a token that expires during a later part can
            // be refreshed again.
            after_refresh_ = false;
            // A difference is only logged. A short part is made up by the next request, and a
            // whole-object answer naturally exceeds the part.
            if (recv_chunk_size_ != requested_) {
                logger::logger().error("Recv chunk size " + std::to_string(recv_chunk_size_) +
                                           " is different from the requested " +
                                           std::to_string(requested_),
                                       &log_params);
            }
            if (recv_chunk_size_ == 0) {
                // Asking for the same part again would bring nothing again.
                logger::logger().error("Empty part for index " + std::to_string(idx_) +
                                           " at byte " + std::to_string(start_),
                                       &log_params);
                fail();
                end();
                return;
            }
            // Advances by what arrived, not by what was asked for. If 1000 bytes were requested
            // from 0 and 600 came, the next range starts at 600, right behind the file's end.
            start_ += recv_chunk_size_;
            if (start_ >= file_size_) {
                finish_file(start_);
                return;
            }
            request_part();
            return;
        }
        // A refusal: only the first piece of its body was wanted.
        check_refusal_transfer(ex, code);
        // One refresh per part: a refusal that follows a refresh skips this block and fails at
        // once, so a rejected token cannot cause endless requests.
        if (!after_refresh_) {
            // The result is dropped on purpose; the flag check just below decides whether to stop.
            if (!initialize::thread_state().network_pause) (void)http_calls::check_network();
            if (flag_set()) {
                end_for_flags();
                return;
            }
            (void)parse_error_body(error_body_);
            if (token_expired(ex, error_body_)) {
                logger::logger().info("Access token expired during chunk download call",
                                      &log_params);
                if (!refresh_token()) {
                    fail();
                    logger::logger().error("Refresh token failed ", &log_params);
                    end();
                    return;
                }
                after_refresh_ = true;
                // start_ has not moved, so this asks for the same range, with headers built anew.
                request_part();
                return;
            }
        }
        fail();
        logger::logger().error("Error downloading file:" + file_path_.filename().string() +
                                   ", status = " + std::to_string(ex.status) +
                                   ", reason = " + ex.reason,
                               &log_params);
        end();
    }

    // Sorts errors by what becomes of the partial file. File errors get the first look; a broken
    // transfer keeps the bytes for resuming; after anything else the content is not relied on and
    // the file is removed.
    void on_error(std::exception_ptr error) override {
        if (ended_by_file_error(error)) return;
        close_file_quietly();
        try {
            std::rethrow_exception(error);
        } catch (const TransferError& e) {
            // What arrived so far stays in the file for the next call.
            logger::logger().error("Transfer of index " + std::to_string(idx_) + " ended at byte " +
                                       std::to_string(start_ + recv_chunk_size_) + ": " + e.what(),
                                   &log_params);
            bool network_up = http_calls::check_network();
            fail();
            // With the network down the item ends with pause_thread; otherwise no code is passed.
            end(network_up ? std::nullopt : std::optional<ReturnCode>(ReturnCode::pause_thread));
            return;
        } catch (...) {
            logger::logger().exception(
                "Exception occurred while downloading: " + logger::current_exception_text(),
                &log_params);
        }
        bool network_up = http_calls::check_network();
        fail();
        remove_file();
        if (!network_up) {
            (void)http_calls::check_network();
            end(ReturnCode::pause_thread);
            return;
        }
        end();
    }

private:
    // The length of the file already on disk, fed to the digest; a file
    // longer than the object is not this object's and is dropped.
    std::int64_t resume_point() {
        std::error_code ec;
        auto size = std::filesystem::file_size(file_path_, ec);
        md5_.reset();
        // A missing file, or one whose size cannot be read, means starting at byte 0 with an empty
        // digest.
        if (ec) return 0;
        auto have = static_cast<std::int64_t>(size);
        if (have > file_size_) {
            logger::logger().info("Partial file of index " + std::to_string(idx_) +
                                      " is longer than the object; starting over",
                                  &log_params);
            remove_file();
            return 0;
        }
        std::ifstream in(file_path_, std::ios::binary);
        if (!in)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot read " + file_path_.string());
        // Reads in blocks of 1048576 bytes, so memory use does not grow with the file. A file of
        // 2500000 bytes is read as 1048576, 1048576 and 402848.
        std::vector<char> block(1 << 20);
        std::int64_t left = have;
        while (left > 0) {
            auto want = static_cast<std::streamsize>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
            in.read(block.data(), want);
            // want never reaches past the length taken above, so a short read means a read error
            // or a file that shrank meanwhile.
            if (in.gcount() != want) {
                throw std::system_error(EIO, std::generic_category(),
                                        "cannot read " + file_path_.string());
            }
            md5_.update(std::string_view(block.data(), static_cast<std::size_t>(want)));
            left -= want;
        }
        return have;
    }

    void request_part() {
        // Both ends of an HTTP range are inclusive. With file_size_ 2500 and chunk_size 1000 the
        // parts are 0-999, 1000-1999 and 2000-2499, the last with requested_ 500.
        end_ = start_ + chunk_size > file_size_ ? file_size_ - 1 : start_ + chunk_size - 1;
        requested_ = end_ - start_ + 1;
        recv_chunk_size_ = 0;
        const auto timeouts = transfer_timeouts();
        RequestPlan plan;
        plan.url = item_.url;
        plan.headers = login::build_headers(kRangedHeaders, user_id_, "Basic " + authorization_);
        plan.headers.emplace_back("Range",
                                  "bytes=" + std::to_string(start_) + "-" + std::to_string(end_));
        plan.connect_timeout = timeouts.ranged_connect;
        plan.idle_timeout = timeouts.ranged_idle;
        // The clamp keeps a negative count from turning into a huge unsigned one; the transfer's
        // time limit is fitted to this number.
        plan.expected_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(requested_, 0));
        loop_.start(*this, plan);
    }

    std::int64_t file_size_;
    // First byte of the current part, and the file's length before that part arrives.
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    std::int64_t requested_ = 0;
    // Bytes received for the current part; request_part zeroes it.
    std::int64_t recv_chunk_size_ = 0;
    // True from a token refresh until a part arrives in full.
    bool after_refresh_ = false;
};

}  // namespace

// Only builds the object; nothing is sent until start(). The loop must outlive it, and it must
// stay alive while a transfer runs, since the loop calls back into it.
std::unique_ptr<Download> chunk_file_download(Loop& loop, std::size_t idx, const DownloadItem& item,
                                              ObjectStatusIdxs& object_status_idxs,
                                              const std::string& user_id,
                                              const std::filesystem::path& file_path,
                                              std::int64_t file_size) {
    return std::make_unique<RangedDownload>(loop, idx, item, file_path, object_status_idxs, user_id,
                                            file_size);
}

}  // namespace orvacloud::download::detail
