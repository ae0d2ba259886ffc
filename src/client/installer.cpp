/*
 * Turns a download address into a checked installer file on disk, or into a failure text with the
 * disk cleared again. The address and the published digest are settled before a private folder is
 * made; then one blocking libcurl transfer runs. During it libcurl calls write_chunk and
 * on_progress, which share one Transfer with download_installer: the first stores and hashes the
 * bytes, the second handles cancelling, the time limit and progress. The file path is returned
 * only once the finished hash equals the digest, and that path is what start_installer and
 * discard_installer take.
 */
#include "client/installer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "http_calls/http_calls.h"
#include "orvacloud_services/login.h"
#include "platform/installer.h"
#include "shared_state/config.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;

// The installer's name on disk is ours, never the address's.
constexpr const char* kInstallerName = "OrvaCloudSetup.exe";
constexpr long kChunkBytes = 8388608;
// The most an installer may take; a longer answer fails the download.  The
// transfer's total time limit is fitted to it until the answer announces
// its length, and from then on to that length, as for every other call.
constexpr std::int64_t kMaxInstallerBytes = 512LL * 1024 * 1024;

// Atomic, because set_installer_timeouts may run on another thread than a download. A download
// reads each value once while it sets up, so a change does not reach a transfer already running.
std::atomic<long> g_connect_seconds{60};
std::atomic<long> g_idle_seconds{60};

// https, on the host of the configured download page.
bool on_update_host(const std::string& url) {
    // An address shorter than eight characters yields a shorter substring, which cannot match, so
    // it needs no length check.
    if (ascii_lower(url.substr(0, 8)) != "https://") return false;
    const std::string host = url_host(url);
    const auto page = initialize::config_text("appDownloadURL");
    return !host.empty() && page && url_host(*page) == host;
}

// SHA-256 gives 32 bytes, hence exactly 64 hex characters; either letter case is accepted here.
bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The digest the service publishes for `url` in its version answer.
std::optional<std::string> published_digest(const std::string& url) {
    const auto [code, answer] = login::orvacloud_app_version();
    if (code != ReturnCode::success || !answer) return std::nullopt;
    const Json body = parse_json(answer->body);
    if (!body.is_object()) return std::nullopt;
    // The digest counts only for the address named beside it. Without this comparison, a digest
    // meant for another installer could be paired with `url`.
    if (body.value("downloadURL", Json()) != Json(url)) return std::nullopt;
    const Json digest = body.value("installerSha256", Json());
    if (!digest.is_string() || !is_digest(digest.get<std::string>())) return std::nullopt;
    // Lower case because hex() writes lower-case digits and the final check compares the two
    // strings exactly.
    return ascii_lower(digest.get<std::string>());
}

// The state the two libcurl callbacks share with download_installer. It lives on that method's
// stack for the length of the transfer, and its pointers are borrowed, so what they point to must
// outlive curl_easy_perform.
struct Transfer {
    int fd = -1;
    EVP_MD_CTX* sha = nullptr;
    bool write_failed = false;
    std::int64_t written = 0;
    const std::function<void(std::int64_t, std::int64_t)>* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // The bound of the length the answer announced: an installer trickled
    // just fast enough for the low-speed check would otherwise hold the
    // download for as long as the largest installer takes at the floor rate.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    long wait_seconds = 0;
    curl_off_t announced = 0;
    long announced_limit = 0;
    bool too_slow = false;
};

// libcurl takes any return value other than the size it handed over as a failure and ends the
// transfer, so 0 stops it at once.
size_t write_chunk(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before anything is written, so the file never grows past the cap. With 536870000
    // bytes written, a chunk of 16384 would make 536886384, above the cap of 536870912, and is
    // refused whole.
    if (t->written + static_cast<std::int64_t>(n) > kMaxInstallerBytes) {
        t->write_failed = true;
        return 0;
    }
    t->written += static_cast<std::int64_t>(n);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done` until the chunk is
    // stored.
    while (done < n) {
        const ssize_t w = ::write(t->fd, data + done, n - done);
        if (w <= 0) {
            t->write_failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    // Hashed only after the whole chunk is on disk, and in arrival order, so the digest covers the
    // same bytes as the file.
    EVP_DigestUpdate(t->sha, data, n);
    return n;
}

// A non-zero return makes libcurl abort. libcurl also calls this while no data arrives, so
// cancelling and the time limit work on a stalled transfer too.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel != nullptr && t->cancel->load()) return 1;
    // `total` stays 0 until a length is announced. The limit is worked out again only when that
    // length changes, not on every call.
    if (total > 0 && total != t->announced) {
        t->announced = total;
        t->announced_limit = *http_calls::announced_time_limit(
            total, static_cast<std::uint64_t>(kMaxInstallerBytes), 0, t->wait_seconds);
    }
    if (t->announced > 0 &&
        std::chrono::steady_clock::now() - t->start >= std::chrono::seconds(t->announced_limit)) {
        // Cancelling and running out of time end in the same libcurl error; this flag lets the log
        // tell them apart.
        t->too_slow = true;
        return 1;
    }
    if (t->progress != nullptr && *t->progress && now > 0) (*t->progress)(now, total);
    return 0;
}

// Two digits for each byte, high half first: 0x3c becomes "3c".
std::string hex(const unsigned char* bytes, unsigned n) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// One figure of the progress text: 2 places, trailing zeros dropped but
// one kept.
std::string figure(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
    // "2.00" loses one zero and stops at "2.0", since the next zero follows the point; "1.50"
    // becomes "1.5" and "3.14" stays.
    std::string out = text;
    while (out.size() > 1 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
    return out;
}

}  // namespace

// The total alone picks the unit, so both figures share it: 524288 of 2097152 bytes reads
// "Downloading 0.5 MB out of 2.0 MB".
std::string download_progress_text(std::int64_t received, std::int64_t total) {
    if (total <= 0) return "Downloading Update";
    const bool mb = total >= 1048576;
    const double unit = mb ? 1048576.0 : 1024.0;
    const char* name = mb ? " MB" : " KB";
    return "Downloading " + figure(static_cast<double>(received) / unit) + name + " out of " +
           figure(static_cast<double>(total) / unit) + name;
}

// The file goes first because fs::remove deletes a folder only when it is empty. An empty path is
// accepted, so a failure before the file has a name can end here too. Errors are swallowed.
void discard_installer(const fs::path& installer) {
    if (installer.empty()) return;
    std::error_code ec;
    fs::remove(installer, ec);
    fs::remove(installer.parent_path(), ec);
}

Result<fs::path> download_installer(const std::string& url,
                                    const std::function<void(std::int64_t, std::int64_t)>& progress,
                                    const std::atomic<bool>* cancel) {
    auto& log = logger::logger();
    const auto failed = [](const char* text) { return Result<fs::path>::failed(text); };
    // Declared outside the try so that the handler can remove whatever was made before the
    // exception.
    fs::path file;
    try {
        if (!on_update_host(url)) {
            log.error("The installer address is not https on the update host: " + url);
            return failed(kDownloadFailed);
        }
        const auto digest = published_digest(url);
        if (!digest) {
            log.error("The service published no digest for the installer " + url);
            return failed(kInstallerRefused);
        }
        const fs::path base = initialize::config_text("downloadPath").value_or("");
        if (base.empty()) {
            log.error("No download folder is configured");
            return failed(kDownloadFailed);
        }
        fs::create_directories(base);
        std::string pattern = (base / "orvacloud-update-XXXXXX").string();
        // mkdtemp writes the folder's final name over the X characters, so it needs a writable
        // buffer ending in a null character.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {  // mode 0700
            log.error("The private download folder could not be made in " + base.string());
            return failed(kDownloadFailed);
        }
        file = fs::path(name.data()) / kInstallerName;

        Transfer t;
        // O_EXCL insists on a new file and O_NOFOLLOW refuses a link in its place; mode 0600
        // leaves it to the user alone.
        t.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            discard_installer(file);
            log.error("The installer file could not be made");
            return failed(kDownloadFailed);
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
        t.sha = sha.get();
        t.progress = &progress;
        t.cancel = cancel;
        t.wait_seconds = g_idle_seconds.load();

        log.info("Download updated executable request");
        CURL* h = curl_easy_init();
        const auto setting = http_calls::ssl_setting();
        http_calls::apply_tls(h, setting);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are not followed, so the host checked above is the one that answers. A 3xx
        // answer then fails the status check below.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, std::min(kChunkBytes, long{CURL_MAX_READ_SIZE}));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, g_connect_seconds.load());
        // This stops an answer whose announced length is above the cap; one that announces none is
        // stopped by the count in write_chunk.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxInstallerBytes));
        http_calls::apply_transfer_bounds(h, static_cast<std::uint64_t>(kMaxInstallerBytes),
                                          t.wait_seconds);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_chunk);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        // libcurl leaves the progress callback uncalled unless NOPROGRESS is turned off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        t.start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        // Closed before the outcome is judged, so the descriptor is released on failure as well,
        // and an error reported only at closing still fails the download.
        const bool closed = ::close(t.fd) == 0;
        // The status is tested separately because libcurl by default reports success for an answer
        // such as 404.
        if (rc != CURLE_OK || status < 200 || status >= 300 || t.write_failed || !closed) {
            const std::string why = t.too_slow ? "the answer of " + std::to_string(t.announced) +
                                                     " bytes did not come within " +
                                                     std::to_string(t.announced_limit) + " seconds"
                                               : std::string(curl_easy_strerror(rc));
            log.error("Downloading latest executable failed " + url + " (" + why + ", status " +
                      std::to_string(status) + ")");
            discard_installer(file);
            return failed(kDownloadFailed);
        }
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(sha.get(), bytes, &n);
        // A mismatch gives kInstallerRefused rather than kDownloadFailed: the transfer itself went
        // well, but the content is not what was published.
        if (hex(bytes, n) != *digest) {
            log.error("The downloaded installer does not match its published digest; removed");
            discard_installer(file);
            return failed(kInstallerRefused);
        }
        return file;
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred while downloading new executable ") +
                      e.what());
        discard_installer(file);
        return failed(kDownloadFailed);
    }
}

bool installers_run_here() { return platform::installers_run_here(); }

// The digest is not checked again here, so pass a path that download_installer returned. The
// platform's error text goes to the log, while the window gets the fixed text.
Result<Done> start_installer(const fs::path& installer) {
    logger::logger().info("Installing latest executable");
    std::string error;
    if (!platform::start_installer(installer, {"/SILENT", "/SUPPRESSMSGBOXES"}, error)) {
        logger::logger().error("Exception occurred while installing new executable " + error);
        return Result<Done>::failed(kInstallerNotStarted);
    }
    return Done{};
}

void set_installer_timeouts(long connect_seconds, long idle_seconds) {
    g_connect_seconds = connect_seconds;
    g_idle_seconds = idle_seconds;
}

}  // namespace orvacloud::client
