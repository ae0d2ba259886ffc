// The synchronous HTTP request layer: GET, POST and PUT with fixed per-wait
// time-outs, one repeat after a time-out in which no answer came, the
// process-wide certificate setting, the network check after a lost
// connection and the process-wide address-family choice.  Every request of
// the account, download and upload clients leaves through here (libcurl
// easy interface, one handle per call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace orvacloud::http_calls {

// An answer of the server, whatever its status.
struct HttpResponse {
    long status_code = 0;
    std::string reason;  // reason phrase of the status line ("Unauthorized")
    std::string body;    // raw body bytes
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // The body parsed as JSON; throws nlohmann::json::parse_error when it is
    // not JSON.
    Json json() const;
    // Short text form for log lines: "<Response [401]>".  Never the body.
    std::string text() const;
};

// Text form of an optional answer: the response's text or "None".
std::string text_of(const std::optional<HttpResponse>& response);

// Ordered request headers.  A header without value is left out.
using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One part of a multipart form upload.
struct FilePart {
    std::string name;          // form field name
    std::string filename;      // file name sent with the part (empty: none)
    std::string content;       // the bytes
    std::string content_type;  // empty: application/octet-stream
};

// The most a call takes of an answer's body: any answer (a listing page, a
// profile, a picture) and, much less, an answer with an error status,
// whose body is only read for its code and message.
inline constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 256 * 1024;
// Caps fitted to what an answer can hold.  An account answer (a profile, a
// user's details, the members of a family plan) is a few kilobytes.  A page
// of a listing holds at most 5,000 objects of a few dozen short fields each
// (a kilobyte or so, three at the most).
inline constexpr std::size_t kMaxAccountAnswerBytes = 1024 * 1024;
inline constexpr std::size_t kMaxListingPageBytes = 16 * 1024 * 1024;
// The most header lines (status lines, headers and the trailers of a
// chunked answer together) and bytes of them an answer may bring; past
// either the call fails (logged).  The service sends a dozen or two.
inline constexpr std::size_t kMaxHeaderLines = 256;
inline constexpr std::size_t kMaxHeaderBytes = 128 * 1024;

// Further options of a request, passed on unchanged.
struct RequestOptions {
    Headers headers;
    std::vector<FilePart> files;  // POST only: multipart body
    // A caller may not set its own time-out: the layer's fixed time-out
    // applies.  A value here is refused as an error (nothing is sent).
    std::optional<long> timeout;
    // The most body bytes a successful answer may bring; a longer answer
    // fails the call (logged) instead of being held whole in memory.
    std::size_t max_answer_bytes = kMaxAnswerBytes;
};

// Raised by the unguarded repeat after a time-out, and by a call whose
// answer came too slowly for its size (which is not repeated); callers
// catch it.
class HttpError : public std::runtime_error {
public:
    enum class Kind { timeout, connection, other };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The three operations.  Each returns the response (any status) or nullopt
// after a handled failure; the one repeat after a time-out, or an answer
// that came too slowly, may throw HttpError.  `data` is the request body
// (also sent with GET when given); it is sent from where it lies, never
// copied, and must outlive the call.
using Body = std::optional<std::string_view>;
std::optional<HttpResponse> post(const std::string& url, Body data = std::nullopt,
                                 const RequestOptions& options = {});
std::optional<HttpResponse> put(const std::string& url, Body data = std::nullopt,
                                const RequestOptions& options = {});
std::optional<HttpResponse> get(const std::string& url, Body data = std::nullopt,
                                const RequestOptions& options = {});

// ---- Certificate setting ----
// Read once, on first use, from <install dir>/resource/config.json
// (`sslEnabled`, `sslCertName`).  The bundle <install dir>/resource/cert/
// <sslCertName> is an extra trust anchor next to the system's store when
// `sslEnabled` is true.  Certificate and host checks are always on.
struct SslSetting {
    bool loaded = false;  // false: the setting failed; every call fails
    bool ssl_enabled = false;
    std::string ssl_cert_name;
    std::optional<std::string> ssl_cert_path;  // the extra bundle, when enabled
};
SslSetting ssl_setting();
// The installation directory (the start-up's installation folder).
std::string install_dir();
// Loads the setting again from `config_file`, with `install_directory` as
// the base of resource/cert (start-up and tests).  Returns whether it loaded.
bool load_ssl_setting(const std::string& config_file, const std::string& install_directory);

// Applies the certificate setting to a libcurl easy handle of another
// client of the service (the batch downloads): peer and host checks on, the
// bundle as an extra trust anchor, http and https only.  `setting` must
// outlive the handle's transfers.
void apply_tls(void* curl_easy, const SslSetting& setting);

// ---- Time-outs ----
// Seconds for connecting and for each wait for data; the whole transfer is
// bounded by the transfer bounds below.
struct Timeouts {
    long post = 30;
    long put = 45;
    long get = 45;
};
Timeouts timeouts();
void set_timeouts(Timeouts t);  // tests use short values

// ---- Bounds of a whole transfer ----
// Besides the per-wait time-out, every transfer (these calls, the batch
// downloads, the installer's download) fails when it moves fewer than
// `low_speed_bytes` a second over the wait's time-out (`low_speed_seconds`
// where it has none), so that an answer trickled a few bytes at a time
// cannot hold a call, and when it lasts longer than its total limit (see
// total_time_limit).  Tests use small figures.
struct TransferBounds {
    long low_speed_bytes = 1024;
    long low_speed_seconds = 30;
    // The slowest average rate at which a transfer's most bytes still fit
    // in its total limit.
    long floor_bytes_per_second = 4096;
    // The most a call of small answers (see call_time_limit) may last in
    // all: an account answer or a token refresh never takes minutes.
    long small_call_seconds = 60;
};
TransferBounds transfer_bounds();
void set_transfer_bounds(TransferBounds bounds);
// Seconds a transfer of at most `bytes` (sent and received) may last when
// each wait is bounded by `wait_seconds`: the connection and the first
// answer byte, the low-speed window, and the bytes at the floor rate.
long total_time_limit(std::uint64_t bytes, long wait_seconds);
// Sets the low-speed check and the total limit on a libcurl easy handle.
void apply_transfer_bounds(void* curl_easy, std::uint64_t bytes, long wait_seconds);
// Calls whose answer may bring at most this much, and whose request sends
// at most this much, are small calls.
inline constexpr std::size_t kSmallCallBytes = kMaxAccountAnswerBytes;
// Seconds one call of these operations may last: total_time_limit of what
// it sends and the most its answer may bring, and at most
// small_call_seconds for a small call.  Once the answer announces its
// length, the call may last only total_time_limit of what it sends and
// that length.
long call_time_limit(std::uint64_t max_answer_bytes, std::uint64_t sent_bytes, long wait_seconds);
// The seconds a transfer whose answer announced `announced` bytes may last:
// total_time_limit of what it sends and that length (at most
// `max_answer_bytes`).  nullopt while no length is announced (0 or less).
std::optional<long> announced_time_limit(std::int64_t announced, std::uint64_t max_answer_bytes,
                                         std::uint64_t sent_bytes, long wait_seconds);

// ---- Network check ----
// Runs on the caller's thread after a connection error; its result is not
// used here.  The start-up installs its network check; until then a lost
// connection is only logged.  Tests install a stand-in.
void set_network_check(std::function<bool()> check);
// Runs the network check now, on the calling thread; true when the network
// answers.
bool check_network();

// ---- Address family ----
// 4: IPv4 only; 6: IPv6 where the system supports it at the time of each
// new connection, else IPv4.  False for any other value (choice unchanged).
bool set_ip_version(int ip_version = 6);
// 6, 4, or nullopt: what the choice yields now.
std::optional<int> get_ip_version();
// Whether the system can open IPv6 sockets and libcurl was built with IPv6.
bool ipv6_supported();

// ---- One attempt with its own time-out ----
// A single GET under the certificate setting, with `timeout_seconds` for
// connecting and each wait for data; no repeat, no log line, no network
// check.  For callers that handle time-outs and TLS failures themselves
// (the device-settings job).
struct SingleAttempt {
    enum class Failure { none, timeout, tls, other };
    Failure failure = Failure::none;
    std::string error;
    std::optional<HttpResponse> response;  // set when failure is none
};
SingleAttempt get_once(const std::string& url, const Headers& headers, long timeout_seconds);

// ---- Helpers shared by the service clients ----
// RFC 3986 section 5.2 reference resolution of `reference` against `base`.
// An empty base yields the reference; an empty reference the base.
std::string resolve_url(const std::string& base, const std::string& reference);
// "scheme://host:port" of an absolute http or https URL, scheme and host in
// lower case, the default port filled in; nullopt for anything else (no
// host, user information, another scheme).
std::optional<std::string> url_origin(const std::string& url);
// Whether a request to `url` may carry the user's credentials: https (http
// only to this computer, where the local service double runs) to the origin
// of one of the configured service addresses (baseURL, securityURL, nmsURL,
// shareURL, uploadURL, downloadURL, trashURL).
bool is_service_url(const std::string& url);
// Percent-encodes everything but the unreserved characters.
std::string percent_encode(const std::string& text);

}  // namespace orvacloud::http_calls
