// The batch's event loop: one libcurl multi handle per batch, driven on the
// calling thread; one easy handle per request.
#include <cctype>
#include <cerrno>
#include <system_error>

#include "orvacloud_services/download_internal.h"

namespace orvacloud::download::detail {

namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return std::string(s);
}

// Compares header names without regard to case. The unsigned char casts matter because
// std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// ---- Exchange ----

Exchange::Exchange(ExchangeOwner& owner, const RequestPlan& plan, const http_calls::SslSetting& ssl)
    : owner_(owner), easy_(curl_easy_init()) {
    if (easy_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    // Keeps libcurl from using signals for its time-outs, which a program with several threads
    // cannot allow.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, plan.connect_timeout);
    // A trickle fails the transfer as silence does, and the whole transfer
    // has a limit fitted to its bytes.
    http_calls::apply_transfer_bounds(h, plan.expected_bytes, plan.idle_timeout);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    http_calls::apply_tls(h, ssl);
    // A header without a value is left out. One with an empty value is written as "Name;",
    // libcurl's form for sending it with nothing after the colon; "Name:" would make libcurl drop
    // the header.
    for (const auto& [name, value] : plan.headers) {
        if (!value) continue;
        std::string line = value->empty() ? name + ";" : name + ": " + *value;
        headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl keeps this pointer rather than a copy of the list, so headers_ must live as long as
    // the easy handle; the destructor therefore frees it after the cleanup.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
}

Exchange::~Exchange() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
}

std::string Exchange::error_text(CURLcode code) const {
    std::string text = curl_easy_strerror(code);
    if (errbuf_[0] != '\0') text += ": " + std::string(errbuf_);
    return text;
}

// Turns the owner's reply into libcurl's convention: n goes on, 0 aborts. An exception must not
// unwind through libcurl's C frames, so it is parked in error; a plain refusal sets
// stopped_by_owner instead, which tells both apart from a network failure.
template <typename Ask>
size_t Exchange::ask_owner(size_t n, Ask ask) {
    try {
        if (ask()) return n;
        stopped_by_owner = true;
    } catch (...) {
        error = std::current_exception();
    }
    return 0;  // stops the transfer
}

// libcurl calls this once per complete header line, and the text is not null-terminated. A status
// line resets what an earlier answer left, a blank line ends the header block, and of the rest
// only Content-Length is kept.
size_t Exchange::on_header_line(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A status line; an interim answer (1xx) is followed by another.
        ex->content_length.reset();
        ex->reason.clear();
        ex->status = 0;
        // For "HTTP/1.1 404 Not Found" the first space is at 8, so code is "404", status becomes
        // 404 and reason "Not Found". Without a space, status stays 0.
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto code = line.substr(sp1 + 1, 3);
            long status = 0;
            for (char c : code) {
                if (c < '0' || c > '9') break;
                status = status * 10 + (c - '0');
            }
            ex->status = status;
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) ex->reason = trimmed(line.substr(sp2 + 1));
        }
        return n;
    }
    if (trimmed(line).empty()) {
        // The blank line after an interim answer such as 100 does not count; the owner is asked
        // once the final status is in.
        if (ex->status < 200) return n;
        ex->answered = true;
        return ex->ask_owner(n, [ex] { return ex->owner_.on_answer(*ex); });
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && same_name(line.substr(0, colon), "content-length")) {
        std::string value = trimmed(line.substr(colon + 1));
        // Text that is no number, or one too large for long long, leaves the length absent instead
        // of throwing into libcurl.
        try {
            ex->content_length = std::stoll(value);
        } catch (const std::exception&) {
            ex->content_length.reset();
        }
    }
    return n;
}

// Body pieces follow the blank line of the final header block, so on_answer has already run. The
// view is valid only during the call.
size_t Exchange::on_body_piece(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t n = size * count;
    return ex->ask_owner(n, [&] { return ex->owner_.on_body(*ex, std::string_view(data, n)); });
}

// ---- Loop ----

Loop::Loop(http_calls::SslSetting ssl) : ssl_(std::move(ssl)), multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
}

Loop::~Loop() {
    // Cancels every transfer still in flight; their owners hear nothing.
    for (auto& [handle, exchange] : exchanges_) curl_multi_remove_handle(multi_, handle);
    // The easy handles are cleaned up here, after leaving the multi handle and before it is
    // cleaned up itself.
    exchanges_.clear();
    curl_multi_cleanup(multi_);
}

// Adds the request to the multi handle; no bytes move until run() performs it. The owner is held
// by reference and must outlive the transfer. If adding fails, the local exchange frees its easy
// handle on the throw.
void Loop::start(ExchangeOwner& owner, const RequestPlan& plan) {
    auto exchange = std::make_unique<Exchange>(owner, plan, ssl_);
    CURL* handle = exchange->handle();
    CURLMcode rc = curl_multi_add_handle(multi_, handle);
    if (rc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(rc));
    exchanges_.emplace(handle, std::move(exchange));
}

// Ends when exchanges_ is empty rather than when running reaches 0, because an owner's on_done may
// start a further request after libcurl has reported none running.
void Loop::run() {
    while (!exchanges_.empty()) {
        int running = 0;
        CURLMcode rc = curl_multi_perform(multi_, &running);
        if (rc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(rc));
        finish_done_transfers();
        // Without this check the poll below would sit out its full second with nothing to wait
        // for.
        if (exchanges_.empty()) break;
        // Sleeps until a socket is ready or a libcurl timer is due, for 1000 ms at most.
        rc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        if (rc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(rc));
    }
}

void Loop::finish_done_transfers() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The handle and result are copied out first, since msg is no longer valid once the handle
        // is removed from the multi handle.
        CURL* handle = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = exchanges_.find(handle);
        if (it == exchanges_.end()) continue;
        // The exchange leaves the map before its owner hears of it, so on_done can call start()
        // freely. The local pointer keeps it alive until on_done returns.
        std::unique_ptr<Exchange> exchange = std::move(it->second);
        exchanges_.erase(it);
        curl_multi_remove_handle(multi_, handle);
        exchange->owner().on_done(*exchange, code);
    }
}

// ---- OutFile ----

OutFile::~OutFile() {
    if (file_) std::fclose(file_);
}

// Reopens the object on a path, closing a file still open. Append keeps the present bytes;
// otherwise the file is emptied at once.
void OutFile::open(const std::filesystem::path& path, bool append) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    path_ = path;
    file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (file_ == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    // Without a buffer, a full disk shows up in the write that hits it, not at some later flush.
    // This must precede any other use of the stream.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

void OutFile::write(std::string_view piece) {
    if (file_ == nullptr) throw std::logic_error("write to a closed download file");
    if (piece.empty()) return;
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
        // fwrite need not set errno, so it is zeroed beforehand and EIO stands in when it stays 0.
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write " + path_.string());
    }
}

void OutFile::close() {
    if (file_ == nullptr) return;
    std::FILE* f = file_;
    // Cleared before fclose because the stream is gone even when fclose fails; the destructor
    // would otherwise close it twice. Unlike the destructor, this method reports the failure.
    file_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot close " + path_.string());
    }
}

// Gives the system error number behind an exception, so that callers can pick out cases such as
// ENOSPC. The pointer must not be null. System errors of other categories give nullopt, as their
// codes are not errno values.
std::optional<int> os_errno(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code().value();
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() ||
            e.code().category() == std::system_category()) {
            return e.code().value();
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace orvacloud::download::detail
