// A file of at most 10485760 bytes in one GET: an expired token is
// refreshed once and the request repeated with the new token; any other
// refusal is asked once more with the same headers.
#include "base/logger.h"
#include "orvacloud_services/download_internal.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::download::detail {

namespace {

using login::Header;

const std::vector<Header> kWholeFileHeaders = {
    Header::content_type, Header::accept_language, Header::user_id,       Header::device_key,
    Header::api_key,      Header::app_secret,      Header::authorization, Header::user_agent,
    Header::device_type,  Header::client_details};

// Makes at most two requests. The first leads to plain_repeat or refreshed_repeat when refused,
// and a refused repeat is final. For each request on_answer prepares the file, on_body fills it or
// keeps the refusal text, and step decides what follows.
class WholeFileDownload : public Download {
public:
    using Download::Download;

    void start() override {
        guarded([&] {
            read_token();
            // Checked before send, which attaches the authorization header, so the token does not
            // go out to an address that is not the service's. The download has already ended when
            // this returns.
            if (!url_allowed()) return;
            logger::logger().info("Single file download: " + file_path_.string(), &log_params);
            send(Stage::first);
        });
    }

    bool on_answer(Exchange& ex) override {
        // The same object handles the repeat, so text left from the first refusal would use up the
        // room in keep_error_piece and mix two bodies.
        error_body_.clear();
        if (ex.status != 200) return true;
        if (stage_ != Stage::first) {
            logger::logger().info("Download successful while retry", &log_params);
        }
        // The first request is checked before every piece, the plain
        // repeat before its first piece only, the refreshed repeat never.
        file_.open(file_path_, false);
        // Digest and count restart together with the file, so both describe the bytes of this
        // answer alone.
        md5_.reset();
        received_ = 0;
        if (stage_ != Stage::refreshed_repeat && flag_set()) {
            // The mark tells on_done that the stop was deliberate. The file is already open by
            // now, and on_done closes it.
            stopped_for_flags_ = true;
            return false;
        }
        return true;
    }

    bool on_body(Exchange& ex, std::string_view piece) override {
        // A refusal body goes to memory, not to the target file.
        if (ex.status != 200) return keep_error_piece(piece);
        // The count is still zero at the first piece, which on_answer has just covered with its
        // own look at the flags.
        if (stage_ == Stage::first && received_ > 0 && flag_set()) {
            stopped_for_flags_ = true;
            return false;
        }
        // The write comes first: if it throws, neither the digest nor the count includes the
        // piece.
        file_.write(piece);
        md5_.update(piece);
        received_ += static_cast<std::int64_t>(piece.size());
        return true;
    }

protected:
    void step(Exchange& ex, CURLcode code) override {
        // Without an answer the code falls through to check_refusal_transfer, which throws for a
        // failed connection.
        if (ex.answered && ex.status == 200) {
            if (code != CURLE_OK) throw TransferError(code, ex.error_text(code));
            // Closing comes before the check, so an error while closing is thrown before the index
            // can be listed as successful, and finish_file can delete a file that fails.
            file_.close();
            finish_file(received_);
            return;
        }
        // A refusal: only the first piece of its body was wanted.
        check_refusal_transfer(ex, code);
        auto& ts = initialize::thread_state();
        if (stage_ != Stage::refreshed_repeat && !ts.network_pause)
            (void)http_calls::check_network();
        switch (stage_) {
            case Stage::first: {
                (void)parse_error_body(error_body_);
                if (token_expired(ex, error_body_)) {
                    logger::logger().info("Access token expired during single file download call",
                                          &log_params);
                    // A failed refresh ends the download at once; asking again with the refused
                    // token would gain nothing.
                    if (!refresh_token()) {
                        logger::logger().error("Refresh token failed ", &log_params);
                        fail();
                        end();
                        return;
                    }
                    send(Stage::refreshed_repeat);
                } else {
                    // The token is unchanged, so this request carries the same headers as the
                    // first.
                    send(Stage::plain_repeat);
                }
                return;
            }
            case Stage::plain_repeat:
                logger::logger().error("Error occurred while retrying download images for index: " +
                                           std::to_string(idx_) +
                                           " with status: " + std::to_string(ex.status) + " ",
                                       &log_params);
                break;
            case Stage::refreshed_repeat:
                logger::logger().info(
                    "Error while retrying download images for index: " + std::to_string(idx_),
                    &log_params);
                break;
        }
        fail();
        end();
    }

    // File errors are settled first because they have their own results. For the rest the partial
    // file is closed and then removed, and the index is listed as failed even when the result is
    // pause_thread for a network that is down.
    void on_error(std::exception_ptr error) override {
        if (ended_by_file_error(error)) return;
        close_file_quietly();
        logger::logger().exception(
            "Exception occurred while downloading images for index: " + std::to_string(idx_) +
                " with error : " + logger::current_exception_text(),
            &log_params);
        bool network_up = http_calls::check_network();
        fail();
        remove_file();
        end(network_up ? std::nullopt : std::optional<ReturnCode>(ReturnCode::pause_thread));
    }

private:
    enum class Stage { first, plain_repeat, refreshed_repeat };

    void send(Stage stage) {
        // Set before the transfer starts, because on_answer, on_body and step read the stage to
        // choose their behaviour.
        stage_ = stage;
        const auto timeouts = transfer_timeouts();
        RequestPlan plan;
        plan.url = item_.url;
        // authorization_ is stored without its prefix, in both read_token and refresh_token, so it
        // is added here.
        plan.headers = login::build_headers(kWholeFileHeaders, user_id_, "Basic " + authorization_);
        plan.connect_timeout = timeouts.whole_connect;
        plan.idle_timeout = timeouts.whole_idle;
        // A negative size becomes 0. Cast directly, -1 would turn into 18446744073709551615
        // expected bytes.
        plan.expected_bytes =
            static_cast<std::uint64_t>(std::max<std::int64_t>(item_.size_in_bytes, 0));
        loop_.start(*this, plan);
    }

    Stage stage_ = Stage::first;
    std::int64_t received_ = 0;
};

}  // namespace

// The concrete class is private to this file. The caller owns the returned object, and nothing is
// sent until start is called on it.
std::unique_ptr<Download> single_file_download(Loop& loop, std::size_t idx,
                                               const DownloadItem& item,
                                               ObjectStatusIdxs& object_status_idxs,
                                               const std::string& user_id,
                                               const std::filesystem::path& file_path) {
    return std::make_unique<WholeFileDownload>(loop, idx, item, file_path, object_status_idxs,
                                               user_id);
}

}  // namespace orvacloud::download::detail
