/*
 * Sends GET, POST and PUT requests through libcurl with bounds on time and size, and compares,
 * resolves and encodes URLs. A request needs a loaded certificate setting; perform() then
 * configures one handle, whose callbacks fill the response and stop a transfer that is too large,
 * silent or slow. The result code is sorted into a kind that decides between no response, a
 * network check, one repeat and a thrown HttpError. The setting, the time limits and the installed
 * network check are shared between threads, under a mutex for each group. The URL helpers work on
 * text alone, apart from the service check, which reads the configuration.
 */
#include "http_calls/http_calls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/common.h"
#include "base/logger.h"
#include "platform/atomic_file.h"
#include "platform/net_probe.h"
#include "shared_state/config.h"

namespace orvacloud::http_calls {

namespace {

// ---- module state ----

struct SslState {
    std::mutex mutex;
    // True after the first load, whether it worked or not: a failed load is kept and not tried
    // again by later requests. Only load_ssl_setting() replaces the result.
    bool attempted = false;
    SslSetting setting;
};

SslState& ssl_state() {
    static SslState s;
    return s;
}

// Guards both g_timeouts and g_bounds. It is not recursive, so code that holds it must not call
// timeouts(), transfer_bounds() or the limit functions built on them.
std::mutex g_timeouts_mutex;
Timeouts g_timeouts;
TransferBounds g_bounds;

std::mutex g_check_mutex;
// Hands out a reference to the shared function object, so callers hold g_check_mutex for as long
// as they use it.
std::function<bool()>& network_check() {
    static std::function<bool()> check;
    return check;
}

// 4 or 6: the installed form of the address-family choice.
std::atomic<int> g_ip_form{4};

// Must run before the first use of libcurl; call_once makes threads that arrive together wait
// until the one initialisation is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loads the setting; logs and leaves it unloaded on any error.
SslSetting read_ssl_setting(const std::string& config_file, const std::string& install_directory) {
    SslSetting s;
    try {
        Json config = Json::parse(platform::read_whole_file(config_file));
        // at() throws on a missing key, so both keys must be present even when the certificate is
        // switched off.
        const Json& enabled = config.at("sslEnabled");
        const Json& name = config.at("sslCertName");
        s.ssl_enabled = truthy(enabled);
        // A name that is not a string is taken as its JSON text: the number 5 becomes "5".
        s.ssl_cert_name = name.is_string() ? name.get<std::string>() : name.dump();
        if (s.ssl_enabled) {
            s.ssl_cert_path =
                (std::filesystem::path(install_directory) / "resource" / "cert" / s.ssl_cert_name)
                    .string();
            // A bundle that cannot be read would fail every connection as if
            // the network were down.
            X509_STORE* store = X509_STORE_new();
            // The store serves only to try the file out; connections load it again in
            // add_trust_anchor().
            const bool readable =
                store != nullptr && X509_STORE_load_file(store, s.ssl_cert_path->c_str()) == 1;
            // Freed before the throw below, so the failing path does not leak it. A null store is
            // accepted here.
            X509_STORE_free(store);
            if (!readable) {
                throw std::runtime_error("the certificate file " + *s.ssl_cert_path +
                                         " cannot be read");
            }
        }
        // Set last, so `loaded` means that every step above succeeded.
        s.loaded = true;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("error found while setting ssl:") + e.what());
        logger::logger().error(
            "The certificate setting cannot be loaded: no request can reach the service until "
            "it is mended and the client restarted");
        // Drops half-filled fields, so that a failed load does not leave a certificate path
        // behind.
        s = SslSetting{};
    }
    return s;
}

// Reads the installed configuration on first use. The lock is held during the read, so threads
// arriving together wait for one result. Callers get a copy, which stays unchanged through their
// transfer even if load_ssl_setting() replaces the shared one.
SslSetting current_setting() {
    auto& st = ssl_state();
    std::lock_guard lock(st.mutex);
    if (!st.attempted) {
        st.attempted = true;
        st.setting = read_ssl_setting(
            (std::filesystem::path(install_dir()) / "resource" / "config.json").string(),
            install_dir());
    }
    return st.setting;
}

// ---- one request through libcurl ----

enum class Method { get, post, put };

const char* method_name(Method m) {
    switch (m) {
        case Method::get:
            return "GET";
        case Method::post:
            return "POST";
        case Method::put:
            return "PUT";
    }
    return "GET";
}

// The lock lasts only for this lookup; a request keeps the value it got here for both of its
// attempts.
long method_timeout(Method m) {
    std::lock_guard lock(g_timeouts_mutex);
    switch (m) {
        case Method::get:
            return g_timeouts.get;
        case Method::post:
            return g_timeouts.post;
        case Method::put:
            return g_timeouts.put;
    }
    return 45;
}

// Where an answer's body goes, within its cap.
struct BodySink {
    HttpResponse* response = nullptr;
    CURL* handle = nullptr;
    // The cap for a normal answer; write_body() lowers it for error statuses.
    std::size_t max_bytes = kMaxAnswerBytes;
    std::size_t limit = 0;  // the cap that was passed (0: none)
};

// Called by libcurl for each piece of the body. The size is tested before the append, so the
// stored body stays within the cap. Returning fewer bytes than were offered makes libcurl stop
// with CURLE_WRITE_ERROR, and `limit` then tells perform() that the cap was the reason.
size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // An answer with status 400 or above gets the smaller of the two caps. The status is already
    // known, because the status line comes before the body.
    const std::size_t cap =
        status >= 400 ? std::min(sink->max_bytes, kMaxErrorBodyBytes) : sink->max_bytes;
    if (sink->response->body.size() + size * nmemb > cap) {
        sink->limit = cap;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->response->body.append(ptr, size * nmemb);
    return size * nmemb;
}

// Strips white space at both ends, including the CR and LF that libcurl leaves on header lines.
// The casts matter: isspace() is undefined for negative char values.
std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Where an answer's header lines go.  libcurl bounds the header block it
// reads, but hands every trailer of a chunked answer to the same callback
// with no total: the lines and bytes kept are bounded here.
struct HeaderSink {
    HttpResponse* response = nullptr;
    std::size_t lines = 0;
    std::size_t bytes = 0;
    // Tells perform() that the write error came from the header bound and not from the body cap.
    bool too_many = false;
};

// Called by libcurl once for each complete header line, with its line ending. It keeps the headers
// of the latest block only, while the counters run on across blocks.
size_t write_header(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<HeaderSink*>(userdata);
    HttpResponse* r = sink->response;
    const std::size_t n = size * nmemb;
    std::string line(ptr, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue, for instance): start over.
        r->headers.clear();
        r->reason.clear();
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" has spaces at 8
        // and 12 and yields "Not Found". Without a second space it stays empty.
        auto sp1 = line.find(' ');
        if (sp1 != std::string::npos) {
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string::npos) r->reason = trim(line.substr(sp2 + 1));
        }
    }
    // Every block of headers counts towards the same bound: interim answers
    // (100 Continue) could otherwise be repeated without end.
    sink->lines += 1;
    sink->bytes += n;
    if (sink->lines > kMaxHeaderLines || sink->bytes > kMaxHeaderBytes) {
        sink->too_many = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    // The status line has been counted but is not a header; it must not reach the split at the
    // colon.
    if (line.rfind("HTTP/", 0) == 0) return n;
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        // Split at the first colon, so a value may contain more of them. Repeated names stay
        // separate entries in the order they arrived; the blank line that ends the block has no
        // colon and is skipped.
        r->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

// Runs while libcurl prepares a TLS connection and adds the configured certificates to that
// connection's store, beside what it already holds. Any result but CURLE_OK ends the connection
// attempt; the code returned here is counted as a TLS failure by is_tls_failure().
CURLcode add_trust_anchor(CURL*, void* ssl_ctx, void* param) {
    const auto* path = static_cast<const std::string*>(param);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// Aborts a transfer when no byte has moved for the time-out: the wait for
// the first answer byte after a small upload is bounded as tightly as any
// other wait (libcurl's low-speed check averages over several seconds).
// Aborts it too once it has lasted longer than the length its answer
// announced allows.
struct IdleWatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Relies on `start` being declared first: members are initialised in that order.
    std::chrono::steady_clock::time_point last = start;
    curl_off_t down = 0;
    curl_off_t up = 0;
    long timeout = 0;
    bool fired = false;
    // For the bound of an announced length.
    std::uint64_t sent_bytes = 0;
    std::uint64_t max_answer_bytes = 0;
    curl_off_t announced = 0;
    long announced_limit = 0;
    bool over_announced = false;
};

// libcurl calls this regularly during a transfer, also while nothing moves. A non-zero result ends
// the transfer with CURLE_ABORTED_BY_CALLBACK; `fired` and `over_announced` tell perform() which
// of the two limits was hit.
int idle_check(void* param, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<IdleWatch*>(param);
    auto now = std::chrono::steady_clock::now();
    // The limit is worked out again only when the announced length changes. The dereference below
    // relies on the length being positive, since announced_time_limit() gives no value otherwise.
    if (dltotal > 0 && dltotal != w->announced) {
        w->announced = dltotal;
        w->announced_limit =
            *announced_time_limit(dltotal, w->max_answer_bytes, w->sent_bytes, w->timeout);
    }
    // Tested before the movement check, which returns early: an answer that keeps trickling would
    // otherwise never reach this limit.
    if (w->announced > 0 && now - w->start >= std::chrono::seconds(w->announced_limit)) {
        w->over_announced = true;
        return 1;
    }
    // Movement in either direction restarts the silence clock, so a long upload does not count as
    // waiting.
    if (dlnow != w->down || ulnow != w->up) {
        w->down = dlnow;
        w->up = ulnow;
        w->last = now;
        return 0;
    }
    if (now - w->last >= std::chrono::seconds(w->timeout)) {
        w->fired = true;
        return 1;
    }
    return 0;
}

// The outcome of one transfer. `response` is filled only when `code` is CURLE_OK; otherwise
// `error` holds the text to log or throw.
struct Attempt {
    CURLcode code = CURLE_OK;
    // A time-out of an answer that came, but too slowly for its size: sent
    // again, it would trickle again.
    bool slow = false;
    std::string error;
    std::optional<HttpResponse> response;
};

// Owns the libcurl objects of one transfer, so that each early return in perform() releases them.
// The handle goes last because it still refers to the header list and the form.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~CurlHandle() {
        if (mime) curl_mime_free(mime);
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// Asked anew for each transfer: a choice of 6 falls back to IPv4 as long as IPv6 cannot be used,
// without changing the stored choice.
long resolve_choice() {
    if (g_ip_form.load() == 6 && ipv6_supported()) return CURL_IPRESOLVE_V6;
    return CURL_IPRESOLVE_V4;
}

// The body's bytes for libcurl; never null, which would make libcurl read
// the body from a callback instead.
const char* body_bytes(const Body& data) {
    return data && data->data() != nullptr ? data->data() : "";
}

// Makes one transfer and reports how it ended; logging, repeating and throwing are left to the
// caller. An answer with an error status such as 404 is still a success here. `timeout` is in
// seconds, and `setting` must outlive the call because libcurl gets a pointer into it.
Attempt perform(Method method, const std::string& url, Body data, const RequestOptions& options,
                const SslSetting& setting, long timeout) {
    Attempt a;
    CurlHandle c;
    if (c.h == nullptr) {
        a.code = CURLE_FAILED_INIT;
        a.error = "curl_easy_init failed";
        return a;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpResponse resp;
    CURL* h = c.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The time-out bounds connecting and each wait for data; the whole
    // call is bounded by the low-speed check and by a total limit fitted to
    // the most bytes the call may move.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    std::uint64_t sent_bytes = data ? data->size() : 0;
    // Each file counts with its content, its name and 512 bytes more: 1000 bytes named "a.txt" add
    // 1000 + 5 + 512 = 1517.
    for (const auto& f : options.files) sent_bytes += f.content.size() + f.filename.size() + 512;
    apply_transfer_bounds(h, options.max_answer_bytes + sent_bytes, timeout);
    // Must follow apply_transfer_bounds(), which sets the same option: the later value counts, and
    // this one is tighter for small calls.
    curl_easy_setopt(h, CURLOPT_TIMEOUT,
                     call_time_limit(options.max_answer_bytes, sent_bytes, timeout));
    // Lives on this stack frame; libcurl keeps its address until the transfer has ended. The same
    // holds for the two sinks below.
    IdleWatch idle;
    idle.timeout = timeout;
    idle.sent_bytes = sent_bytes;
    idle.max_answer_bytes = options.max_answer_bytes;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, idle_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
    // libcurl calls the progress function only when this option is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, resolve_choice());
    apply_tls(h, setting);
    BodySink sink{&resp, h, options.max_answer_bytes};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // A declared length past the cap ends the call before any body byte.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    HeaderSink header_sink{&resp};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &header_sink);

    for (const auto& [name, value] : options.headers) {
        // A header without a value is left out altogether, unlike one whose value is the empty
        // string.
        if (!value) continue;
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = value->empty() ? name + ";" : name + ": " + *value;
        // libcurl copies the text, so `line` may go out of scope. The list itself has to last
        // until the transfer is over.
        c.headers = curl_slist_append(c.headers, line.c_str());
    }
    // A name with nothing after the colon removes the header libcurl would add itself. Without
    // "Expect: 100-continue" a larger body is sent at once instead of after a wait for the
    // server's consent.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);

    switch (method) {
        case Method::get:
            if (data) {
                // POSTFIELDS below turns the request into a POST; the custom verb keeps it a GET
                // on the wire.
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
                // The explicit size lets a body contain zero bytes; without it libcurl would
                // measure the text with strlen().
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(data->size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_bytes(data));
            } else {
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            }
            break;
        case Method::post:
            // With files the request is a multipart form built from them alone; `data` is not part
            // of it.
            if (!options.files.empty()) {
                c.mime = curl_mime_init(h);
                for (const auto& f : options.files) {
                    curl_mimepart* part = curl_mime_addpart(c.mime);
                    curl_mime_name(part, f.name.c_str());
                    // libcurl copies the content into the part, so it need not outlive this loop.
                    curl_mime_data(part, f.content.data(), f.content.size());
                    if (!f.filename.empty()) curl_mime_filename(part, f.filename.c_str());
                    curl_mime_type(part, f.content_type.empty() ? "application/octet-stream"
                                                                : f.content_type.c_str());
                }
                curl_easy_setopt(h, CURLOPT_MIMEPOST, c.mime);
            } else {
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(data ? data->size() : 0));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_bytes(data));
            }
            break;
        case Method::put:
            // The body travels by libcurl's POST path and only the verb is changed, so no read
            // callback or upload mode is needed.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(data ? data->size() : 0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_bytes(data));
            break;
    }

    a.code = curl_easy_perform(h);
    // Silence is reported as a time-out and not as an abort, so that request() sends the call once
    // more.
    if (a.code == CURLE_ABORTED_BY_CALLBACK && idle.fired) {
        a.code = CURLE_OPERATION_TIMEDOUT;
        a.error = "no data for " + std::to_string(timeout) + " seconds";
        return a;
    }
    // Also a time-out, but marked slow: request() throws at once instead of repeating it.
    if (a.code == CURLE_ABORTED_BY_CALLBACK && idle.over_announced) {
        a.code = CURLE_OPERATION_TIMEDOUT;
        a.slow = true;
        a.error = "the answer of " + std::to_string(idle.announced) +
                  " bytes did not come within " + std::to_string(idle.announced_limit) + " seconds";
        return a;
    }
    // `down` holds the body bytes seen at the last progress call. Above zero the answer had begun;
    // at zero nothing had come, and a repeat is still worthwhile.
    if (a.code == CURLE_OPERATION_TIMEDOUT && idle.down > 0) {
        // The whole call's limit or the low-speed check ended an answer
        // that was coming.
        a.slow = true;
    }
    // Tested before the body cap because both end in CURLE_WRITE_ERROR. The code stays as it is
    // and is classified as `other`.
    if (a.code == CURLE_WRITE_ERROR && header_sink.too_many) {
        a.error = "the answer's headers and trailers are longer than " +
                  std::to_string(kMaxHeaderLines) + " lines or " + std::to_string(kMaxHeaderBytes) +
                  " bytes";
        return a;
    }
    // Joins two cases under one code: write_body() hit its cap, or the declared length was already
    // too large. In the second case `limit` is still 0, so the message names max_bytes.
    if ((a.code == CURLE_WRITE_ERROR && sink.limit > 0) || a.code == CURLE_FILESIZE_EXCEEDED) {
        const std::size_t cap = sink.limit > 0 ? sink.limit : sink.max_bytes;
        a.code = CURLE_FILESIZE_EXCEEDED;
        a.error = "the answer is larger than " + std::to_string(cap) + " bytes";
        return a;
    }
    if (a.code != CURLE_OK) {
        a.error = std::string(curl_easy_strerror(a.code));
        // The buffer holds details of this failure, when libcurl has any, beyond the general text
        // for the code.
        if (errbuf[0] != '\0') a.error += ": " + std::string(errbuf);
        return a;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status_code);
    a.response = std::move(resp);
    return a;
}

// Certificate verification and handshake failures.
bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// The kind decides what request() does next: `connection` runs the network check and gives no
// response, `timeout` allows a repeat, `other` just gives no response.
HttpError::Kind classify(CURLcode code) {
    // TLS failures are connection failures.
    if (is_tls_failure(code)) return HttpError::Kind::connection;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        // The connection closed before the declared length had arrived.
        case CURLE_PARTIAL_FILE:
            return HttpError::Kind::connection;
        default:
            // Answers that were too large or had too many headers end here, so they cause neither
            // a network check nor a repeat.
            return HttpError::Kind::other;
    }
}

void log_failure(Method method, HttpError::Kind kind, const std::string& text) {
    std::string m = method_name(method);
    std::string what;
    switch (kind) {
        case HttpError::Kind::timeout:
            what = " Timeout error exception traceback =>";
            break;
        case HttpError::Kind::connection:
            what = " ConnectionError exception traceback =>";
            break;
        case HttpError::Kind::other:
            what = " generic exception traceback =>";
            break;
    }
    try {
        // Thrown and caught on the spot, so that the exception() record is written while an
        // exception is being handled.
        throw HttpError(kind, text);
    } catch (const HttpError&) {
        logger::logger().exception(m + what + text);
    }
}

// The answer is dropped because request() gives no response either way; the check runs for what it
// does itself.
void run_network_check() { (void)check_network(); }

// Carries out a call with its error policy. An empty result means the failure was logged; a thrown
// HttpError means a time-out that was not repeated, or a repeat that failed. Callers must handle
// both. The three early refusals below happen before anything is sent.
std::optional<HttpResponse> request(Method method, const std::string& url, Body data,
                                    const RequestOptions& options) {
    global_init();
    SslSetting setting = current_setting();
    if (!setting.loaded) {
        log_failure(method, HttpError::Kind::other, "ssl_cert_path is not defined");
        return std::nullopt;
    }
    // The time limit comes from the shared time-outs for the method, so a caller's own value is
    // refused rather than ignored.
    if (options.timeout) {
        log_failure(method, HttpError::Kind::other,
                    "got multiple values for keyword argument 'timeout'");
        return std::nullopt;
    }
    // Only the POST branch of perform() sends files; for another method they would be dropped
    // silently.
    if (method != Method::post && !options.files.empty()) {
        log_failure(method, HttpError::Kind::other, "unexpected keyword argument 'files'");
        return std::nullopt;
    }
    long timeout = method_timeout(method);
    // `data` is passed on as a copy of the parameter and not moved, because the repeat below needs
    // it again.
    Attempt first = perform(method, url, data, options, setting, timeout);
    if (first.code == CURLE_OK) return std::move(first.response);

    HttpError::Kind kind = classify(first.code);
    log_failure(method, kind, first.error);
    // Covers TLS failures too, as classify() counts them as connection failures.
    if (kind == HttpError::Kind::connection) {
        run_network_check();
        return std::nullopt;
    }
    if (kind == HttpError::Kind::other) return std::nullopt;
    // An answer trickled too slowly for its size is not asked for again:
    // the call fails as a repeat that timed out would.
    if (first.slow) throw HttpError(HttpError::Kind::timeout, first.error);

    // Time-out: the identical request once more, unguarded.
    Attempt again = perform(method, url, data, options, setting, timeout);
    if (again.code == CURLE_OK) return std::move(again.response);
    // Any failure of the repeat is thrown, whatever its kind, and neither logged nor followed by a
    // network check here.
    throw HttpError(classify(again.code), again.error);
}

// ---- RFC 3986 ----

struct UriParts {
    // An absent part differs from an empty one: a URL ending in "?" has an empty query and keeps
    // its "?" when put together again.
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

UriParts parse_uri(const std::string& s) {
    // Appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    UriParts u;
    std::size_t i = 0;
    std::size_t n = s.size();
    // The first of these four characters decides: only a colon that comes before any of the
    // others, and not at the very start, ends a scheme. "a/b:c" therefore has no scheme and is all
    // path.
    std::size_t colon = s.find_first_of(":/?#");
    if (colon != std::string::npos && colon > 0 && s[colon] == ':') {
        u.scheme = s.substr(0, colon);
        i = colon + 1;
    }
    // `i` may equal the length here, which compare() accepts; it then finds no match.
    if (s.compare(i, 2, "//") == 0) {
        std::size_t end = s.find_first_of("/?#", i + 2);
        if (end == std::string::npos) end = n;
        u.authority = s.substr(i + 2, end - i - 2);
        i = end;
    }
    std::size_t pend = s.find_first_of("?#", i);
    if (pend == std::string::npos) pend = n;
    u.path = s.substr(i, pend - i);
    i = pend;
    if (i < n && s[i] == '?') {
        // The query runs to the first '#', so a later '?' belongs to the query or the fragment as
        // plain text.
        std::size_t qend = s.find('#', i);
        if (qend == std::string::npos) qend = n;
        u.query = s.substr(i + 1, qend - i - 1);
        i = qend;
    }
    if (i < n && s[i] == '#') u.fragment = s.substr(i + 1);
    return u;
}

// Moves segments from `input` to `output` and resolves the dots on the way. "/a/b/../c" first
// gives the output "/a/b"; "/../c" then becomes "/c" and takes "/b" back, which ends in "/a/c".
// Each pass shortens the input, so the loop ends.
std::string remove_dot_segments(std::string input) {
    std::string output;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0) {
            input.erase(0, 2);
        } else if (input.rfind("/./", 0) == 0) {
            // Removes only "/." and leaves the second slash as the start of the next segment.
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0 || input == "/..") {
            input = input == "/.." ? "/" : input.substr(3);
            auto last = output.rfind('/');
            // Takes back the last segment with its slash. With an empty output nothing is left to
            // remove, so "/../x" becomes "/x" and does not climb above the root.
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // Skips the leading slash, so that the search finds the end of this segment and not
            // its beginning.
            std::size_t start = input[0] == '/' ? 1 : 0;
            std::size_t next = input.find('/', start);
            if (next == std::string::npos) next = input.size();
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

// Replaces everything after the last slash of the base path: "/a/b" and "c" give "/a/c". A base
// with an authority but no path counts as the root.
std::string merge_paths(const UriParts& base, const std::string& ref_path) {
    if (base.authority && base.path.empty()) return "/" + ref_path;
    auto last = base.path.rfind('/');
    if (last == std::string::npos) return ref_path;
    return base.path.substr(0, last + 1) + ref_path;
}

std::string recompose(const UriParts& t) {
    std::string out;
    if (t.scheme) out += *t.scheme + ":";
    if (t.authority) out += "//" + *t.authority;
    out += t.path;
    if (t.query) out += "?" + *t.query;
    if (t.fragment) out += "#" + *t.fragment;
    return out;
}

}  // namespace

// ---- response ----

Json HttpResponse::json() const { return parse_json_or_throw(body); }

// Names the status only, not the body, for instance "<Response [404]>".
std::string HttpResponse::text() const {
    return "<Response [" + std::to_string(status_code) + "]>";
}

std::string text_of(const std::optional<HttpResponse>& response) {
    return response ? response->text() : "None";
}

// ---- operations ----

std::optional<HttpResponse> post(const std::string& url, Body data, const RequestOptions& options) {
    return request(Method::post, url, data, options);
}

std::optional<HttpResponse> put(const std::string& url, Body data, const RequestOptions& options) {
    return request(Method::put, url, data, options);
}

std::optional<HttpResponse> get(const std::string& url, Body data, const RequestOptions& options) {
    return request(Method::get, url, data, options);
}

// A GET with the caller's own time limit and headers, and without the policy of request(): no
// repeat, no network check, no log entry for a failed transfer. Failures are returned in the
// result, with TLS failures kept apart from other ones.
SingleAttempt get_once(const std::string& url, const Headers& headers, long timeout_seconds) {
    global_init();
    SingleAttempt out;
    SslSetting setting = current_setting();
    if (!setting.loaded) {
        out.failure = SingleAttempt::Failure::other;
        out.error = "ssl_cert_path is not defined";
        return out;
    }
    // The other options keep their defaults, including the cap on the answer's size.
    RequestOptions options;
    options.headers = headers;
    Attempt a = perform(Method::get, url, std::nullopt, options, setting, timeout_seconds);
    if (a.code == CURLE_OK) {
        out.response = std::move(a.response);
        return out;
    }
    out.error = a.error;
    if (is_tls_failure(a.code)) {
        out.failure = SingleAttempt::Failure::tls;
    } else if (a.code == CURLE_OPERATION_TIMEDOUT) {
        out.failure = SingleAttempt::Failure::timeout;
    } else {
        out.failure = SingleAttempt::Failure::other;
    }
    return out;
}

// ---- settings ----

SslSetting ssl_setting() { return current_setting(); }

std::string install_dir() { return initialize::installation_folder().string(); }

// Loads from the given places and replaces the shared setting, also when loading fails; requests
// are then refused until a later call succeeds. The files are read before the lock is taken, so
// other threads are not held up.
bool load_ssl_setting(const std::string& config_file, const std::string& install_directory) {
    SslSetting s = read_ssl_setting(config_file, install_directory);
    auto& st = ssl_state();
    std::lock_guard lock(st.mutex);
    // Keeps current_setting() from reading the installed configuration over this one.
    st.attempted = true;
    st.setting = s;
    return s.loaded;
}

Timeouts timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

void set_timeouts(Timeouts t) {
    std::lock_guard lock(g_timeouts_mutex);
    g_timeouts = t;
}

TransferBounds transfer_bounds() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_bounds;
}

// May also affect a running transfer, because idle_check() reads the bounds when it learns the
// announced length.
void set_transfer_bounds(TransferBounds bounds) {
    std::lock_guard lock(g_timeouts_mutex);
    g_bounds = bounds;
}

// Adds two waits, the low-speed period and the time the bytes take at the floor rate, rounded up.
// With a wait of 45, a period of 30, a floor of 1000 and 10001 bytes this is 90 + 30 + 11 = 131
// seconds.
long total_time_limit(std::uint64_t bytes, long wait_seconds) {
    const TransferBounds b = transfer_bounds();
    // At least 1, because the rate is a divisor below.
    const std::uint64_t floor_rate =
        static_cast<std::uint64_t>(std::max(1L, b.floor_bytes_per_second));
    const std::uint64_t seconds = 2 * static_cast<std::uint64_t>(std::max(0L, wait_seconds)) +
                                  static_cast<std::uint64_t>(std::max(0L, b.low_speed_seconds)) +
                                  (bytes + floor_rate - 1) / floor_rate;
    constexpr std::uint64_t kMost = 365ULL * 24 * 3600;  // a year: as good as no limit
    // At least 1, because libcurl reads a time limit of 0 as no limit.
    return static_cast<long>(std::clamp<std::uint64_t>(seconds, 1, kMost));
}

long call_time_limit(std::uint64_t max_answer_bytes, std::uint64_t sent_bytes, long wait_seconds) {
    const long limit = total_time_limit(max_answer_bytes + sent_bytes, wait_seconds);
    // Both directions must be small for the shorter limit; one large side keeps the limit fitted
    // to the bytes.
    if (max_answer_bytes > kSmallCallBytes || sent_bytes > kSmallCallBytes) return limit;
    // The shorter limit can only tighten the call: with 131 from above and a small-call value of
    // 60, the result is 60.
    return std::min(limit, std::max(1L, transfer_bounds().small_call_seconds));
}

std::optional<long> announced_time_limit(std::int64_t announced, std::uint64_t max_answer_bytes,
                                         std::uint64_t sent_bytes, long wait_seconds) {
    if (announced <= 0) return std::nullopt;
    // An announced length beyond the cap earns no extra time, as the body is cut off at the cap
    // anyway.
    const std::uint64_t length =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), max_answer_bytes);
    return total_time_limit(sent_bytes + length, wait_seconds);
}

void apply_transfer_bounds(void* curl_easy, std::uint64_t bytes, long wait_seconds) {
    CURL* h = curl_easy;
    const TransferBounds b = transfer_bounds();
    // At least 1, because 0 would switch the low-speed check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, b.low_speed_bytes));
    // Over the wait's own time-out, so that silence ends a transfer as soon
    // as it did when only silence was checked.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, wait_seconds > 0 ? wait_seconds : b.low_speed_seconds));
    // A caller that wants another total limit has to set it after this call, as perform() does.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, total_time_limit(bytes, wait_seconds));
}

void set_network_check(std::function<bool()> check) {
    std::lock_guard lock(g_check_mutex);
    network_check() = std::move(check);
}

// Copies the function under the lock and calls it without. A slow check therefore does not block
// set_network_check(), and a check may install another one without a deadlock.
bool check_network() {
    std::function<bool()> check;
    {
        std::lock_guard lock(g_check_mutex);
        check = network_check();
    }
    // An empty function tests false; calling it would throw.
    if (check) return check();
    logger::logger().error("Connection lost; no network check is installed", &log_params);
    return false;
}

// Verification of the certificate chain and of the host name is on in every case; the setting only
// decides whether an additional certificate file is loaded.
void apply_tls(void* curl_easy, const SslSetting& setting) {
    CURL* h = curl_easy;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (setting.ssl_cert_path) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trust_anchor);
        // libcurl stores the pointer, not the text, so `setting` must stay alive and unchanged
        // until the transfer has ended.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*setting.ssl_cert_path);
    }
    // A URL with another scheme, such as file, fails inside libcurl before anything is fetched.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
}

// Stores the choice without testing whether IPv6 works; resolve_choice() does that for each
// transfer. Any other number leaves the choice as it was.
bool set_ip_version(int ip_version) {
    if (ip_version != 4 && ip_version != 6) return false;
    g_ip_form = ip_version;
    return true;
}

// Reports the form transfers would use now, not the stored choice: after set_ip_version(6) on a
// machine without IPv6 it gives 4.
std::optional<int> get_ip_version() {
    long choice = resolve_choice();
    if (choice == CURL_IPRESOLVE_V6) return 6;
    if (choice == CURL_IPRESOLVE_V4) return 4;
    return std::nullopt;
}

bool ipv6_supported() {
    global_init();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // Both are needed: a libcurl built with IPv6, and a system that offers IPv6 sockets.
    if (info == nullptr || (info->features & CURL_VERSION_IPV6) == 0) return false;
    return platform::ipv6_sockets_available();
}

// ---- helpers ----

std::string resolve_url(const std::string& base_text, const std::string& ref_text) {
    // With one text empty, the other is returned as it stands, without removing dot segments.
    if (base_text.empty()) return ref_text;
    if (ref_text.empty()) return base_text;
    UriParts base = parse_uri(base_text);
    UriParts ref = parse_uri(ref_text);
    UriParts t;
    // A reference with its own scheme is complete, so nothing is taken from the base.
    if (ref.scheme) {
        t = ref;
        t.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            t.authority = ref.authority;
            t.path = remove_dot_segments(ref.path);
            t.query = ref.query;
        } else {
            if (ref.path.empty()) {
                t.path = base.path;
                // "?x" replaces the query of the base, whereas "#f" alone keeps it.
                t.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path[0] == '/') {
                    t.path = remove_dot_segments(ref.path);
                } else {
                    // Base path "/a/b" and reference "../c" merge to "/a/../c", which becomes
                    // "/c".
                    t.path = remove_dot_segments(merge_paths(base, ref.path));
                }
                t.query = ref.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    // The fragment comes from the reference only; that of the base is dropped.
    t.fragment = ref.fragment;
    return recompose(t);
}

std::optional<std::string> url_origin(const std::string& url) {
    UriParts u = parse_uri(url);
    if (!u.scheme || !u.authority) return std::nullopt;
    const std::string scheme = ascii_lower(*u.scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string authority = ascii_lower(*u.authority);
    // User information before an '@' is refused, so the text before it cannot pass for the host.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority;
    std::string port;
    // An IPv6 host contains colons itself, so the port is looked for after the bracket:
    // "[::1]:8080" splits into "[::1]" and "8080".
    std::size_t host_end = authority.front() == '[' ? authority.find(']') : std::string::npos;
    if (authority.front() == '[') {
        if (host_end == std::string::npos) return std::nullopt;
        host = authority.substr(0, host_end + 1);
        std::string rest = authority.substr(host_end + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return std::nullopt;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return std::nullopt;
    }
    // Also covers a colon with no digits after it.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    // At most five digits, so stoi() below can neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // The trip through a number drops leading zeros, so "0443" and "443" compare equal.
    return scheme + "://" + host + ":" + std::to_string(std::stoi(port));
}

// Accepts a URL only when its origin equals that of one of the configured services; the path plays
// no part. Plain http is accepted for the local machine alone, even if the configuration names
// another http host.
bool is_service_url(const std::string& url) {
    auto origin = url_origin(url);
    if (!origin) return false;
    if (origin->rfind("http://", 0) == 0) {
        std::string host = origin->substr(7, origin->rfind(':') - 7);
        if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
    }
    for (const char* key :
         {"baseURL", "securityURL", "nmsURL", "shareURL", "uploadURL", "downloadURL", "trashURL"}) {
        auto value = initialize::config_text(key);
        // A configured value without a valid origin gives an empty optional, which cannot equal
        // `origin`, known to be set here.
        if (value && url_origin(*value) == origin) return true;
    }
    return false;
}

// Encodes byte by byte and keeps only letters, digits and four marks, so "a b/c" becomes
// "a%20b%2Fc". As the slash is encoded too, it suits a single part of a URL and not a whole one.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative value would be undefined for isalnum() and would give a wrong
    // index into `hex`.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace orvacloud::http_calls
