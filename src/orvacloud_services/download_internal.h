// Inside the download module: the batch's event loop (a libcurl multi
// handle driven on the calling thread), one HTTP exchange on it, and the
// two kinds of file download that run on the loop.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http_calls/http_calls.h"
#include "orvacloud_services/download.h"
#include "utils/files.h"

namespace orvacloud::download::detail {

class Exchange;

// What a download sees of one of its requests.  `on_answer` and `on_body`
// run inside libcurl: returning false stops the transfer, and an exception
// is kept in the exchange and stops it too.  `on_done` runs outside libcurl
// once the transfer has ended, whatever the reason, and may start the next
// request.
class ExchangeOwner {
public:
    virtual ~ExchangeOwner() = default;
    virtual bool on_answer(Exchange& exchange) = 0;
    virtual bool on_body(Exchange& exchange, std::string_view piece) = 0;
    virtual void on_done(Exchange& exchange, CURLcode code) = 0;
};

struct RequestPlan {
    std::string url;
    http_calls::Headers headers;
    long connect_timeout = 30;
    long idle_timeout = 90;  // seconds without a byte
    // The most bytes the answer should bring, which fits the transfer's
    // total time limit.
    std::uint64_t expected_bytes = 0;
};

// One GET on the loop.
class Exchange {
public:
    Exchange(ExchangeOwner& owner, const RequestPlan& plan, const http_calls::SslSetting& ssl);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* handle() const { return easy_; }
    ExchangeOwner& owner() const { return owner_; }

    // The final answer's head, once `answered`.
    bool answered = false;
    long status = 0;
    std::string reason;
    std::optional<std::int64_t> content_length;

    // Set when the owner stopped the transfer on purpose (false returned).
    bool stopped_by_owner = false;
    // An exception raised by the owner inside libcurl.
    std::exception_ptr error;
    // libcurl's description of a failed transfer.
    std::string error_text(CURLcode code) const;

private:
    static size_t on_header_line(char* data, size_t size, size_t count, void* self);
    static size_t on_body_piece(char* data, size_t size, size_t count, void* self);
    // Runs an owner's call inside libcurl: `n` to go on, 0 to stop.
    template <typename Ask>
    size_t ask_owner(size_t n, Ask ask);

    ExchangeOwner& owner_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {0};
};

// The batch's event loop.  Every transfer runs on the thread that calls
// `run`; the destructor cancels what is still in flight.
class Loop {
public:
    explicit Loop(http_calls::SslSetting ssl);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void start(ExchangeOwner& owner, const RequestPlan& plan);
    // Runs until no transfer is left.  An exception thrown by an owner's
    // `on_done` ends the run and reaches the caller.
    void run();
    std::size_t active() const { return exchanges_.size(); }

private:
    void finish_done_transfers();

    http_calls::SslSetting ssl_;
    CURLM* multi_ = nullptr;
    std::map<CURL*, std::unique_ptr<Exchange>> exchanges_;
};

// A transfer that failed in libcurl (no connection, connection lost,
// time-out).
class TransferError : public std::runtime_error {
public:
    TransferError(CURLcode code, const std::string& text) : std::runtime_error(text), code_(code) {}
    CURLcode code() const { return code_; }

private:
    CURLcode code_;
};

// A file opened for writing bytes, unbuffered, so that a write error (a
// full disk) surfaces at the write that meets it.  Errors are
// std::system_error with the errno.
class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // Truncates (or creates) the file, or appends to it.
    void open(const std::filesystem::path& path, bool append);
    void write(std::string_view piece);
    void close();
    bool is_open() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
};

// What every download of a batch shares: its place in the batch, the
// outcome lists, the pause and stop flags, the signed headers and the
// handling of errors.
class Download : public ExchangeOwner {
public:
    Download(Loop& loop, std::size_t idx, const DownloadItem& item, std::filesystem::path file_path,
             ObjectStatusIdxs& object_status_idxs, std::string user_id);

    // Sends the first request (or ends at once).  Catches its own errors.
    virtual void start() = 0;
    bool finished() const { return finished_; }
    // pause_thread or abort_thread after an interruption; nothing otherwise.
    std::optional<ReturnCode> result() const { return result_; }

    void on_done(Exchange& exchange, CURLcode code) final;

protected:
    // The download's own reaction to an ended transfer; may throw.
    virtual void step(Exchange& exchange, CURLcode code) = 0;
    // The end after an error (see the two kinds' handlers).
    virtual void on_error(std::exception_ptr error) = 0;
    // Runs `fn` and hands any error to on_error.
    template <typename Fn>
    void guarded(Fn&& fn) {
        try {
            fn();
        } catch (...) {
            on_error(std::current_exception());
        }
    }

    // Reads the access token the requests go out with.  Throws when no
    // application runs or it holds no token.
    void read_token();
    // Whether the URL may get the credentials; logs the refusal and fails
    // the download when not.
    bool url_allowed();
    // A pause or stop flag of the workers is set.
    static bool flag_set();
    // Ends for a flag: logs the three flags and ends with pause_thread
    // (network or manual pause) or abort_thread (stop).
    void end_for_flags();
    // The JSON of an error body, or nullopt (after the decoding line on the
    // standard output) when it is not JSON.
    static std::optional<Json> parse_error_body(const std::string& body);
    // Whether a refused answer says the access token expired; throws for a
    // 401 whose body is not a JSON object.
    static bool token_expired(const Exchange& exchange, const std::string& body);
    // Refreshes the token; true with `authorization_` replaced.
    bool refresh_token();
    // Keeps the first piece of an error body (at most chunk_size bytes);
    // false once the piece is complete.
    bool keep_error_piece(std::string_view piece);
    // Checks the completed file against the item; true when it is the
    // object.  Logs what differs.
    bool verify(std::int64_t received, const std::string& digest);
    // Ends with the file complete: success when it is the object, else
    // failed and the file removed.
    void finish_file(std::int64_t received);
    // Throws the transfer error of a refused answer, unless the transfer
    // only stopped because the first piece of the body was complete.
    static void check_refusal_transfer(const Exchange& exchange, CURLcode code);
    void remove_file();
    void close_file_quietly();
    // The end after a file error: a full disk pauses, any other is logged
    // and ends the download in neither list.  False for other errors.
    // Call inside a catch.
    bool ended_by_file_error(std::exception_ptr error);

    void succeed();
    void fail();
    void end(std::optional<ReturnCode> result = std::nullopt);

    Loop& loop_;
    std::size_t idx_;
    DownloadItem item_;
    std::filesystem::path file_path_;
    ObjectStatusIdxs& status_;
    std::string user_id_;
    std::optional<std::string> used_token_;  // the raw token of the requests
    std::string authorization_;              // Base64 of the token
    std::string error_body_;
    bool stopped_for_flags_ = false;
    OutFile file_;
    utils::Md5 md5_;

private:
    bool finished_ = false;
    std::optional<ReturnCode> result_;
};

// A file of at most kWholeFileLimit bytes in one GET.
std::unique_ptr<Download> single_file_download(Loop& loop, std::size_t idx,
                                               const DownloadItem& item,
                                               ObjectStatusIdxs& object_status_idxs,
                                               const std::string& user_id,
                                               const std::filesystem::path& file_path);
// A larger file in ranged parts of chunk_size bytes, resumed from the file.
std::unique_ptr<Download> chunk_file_download(Loop& loop, std::size_t idx, const DownloadItem& item,
                                              ObjectStatusIdxs& object_status_idxs,
                                              const std::string& user_id,
                                              const std::filesystem::path& file_path,
                                              std::int64_t file_size);

// Whether an error is the operating system's (a file operation), and its
// errno.
std::optional<int> os_errno(std::exception_ptr error);

}  // namespace orvacloud::download::detail
