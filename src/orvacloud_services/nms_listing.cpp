/*
 * Fetches listing pages with signed GET requests and builds or checks the addresses they come
 * from. listing_url gives the address of a first page, request_page fetches a page and checks its
 * form, and next_page_url turns the link found in a page into the next address. The two sync calls
 * share request_page and differ in their log label and in the lastSyncDate parameter that the
 * delta call adds. Nothing is remembered between calls, so the caller carries the position in the
 * listing.
 */
#include "orvacloud_services/nms_listing.h"

#include <charconv>

#include "base/logger.h"
#include "http_calls/http_calls.h"
#include "initialize/initialize.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::nms {

namespace {

const std::vector<login::Header> kSignedGet = {
    login::Header::api_key,       login::Header::app_secret,      login::Header::user_id,
    login::Header::device_key,    login::Header::device_type,     login::Header::client_details,
    login::Header::authorization, login::Header::accept_language, login::Header::user_agent};

// The token is a parameter rather than read here, so that request_page knows exactly which token
// was refused and can hand that one to the refresh. The answer size is capped with the limit meant
// for listing pages.
std::optional<http_calls::HttpResponse> get_signed(const std::string& url,
                                                   const std::string& user_id,
                                                   const std::optional<std::string>& token) {
    http_calls::RequestOptions options;
    options.headers = login::build_headers(kSignedGet, user_id, login::authorization_for(token));
    options.max_answer_bytes = http_calls::kMaxListingPageBytes;
    return http_calls::get(url, std::nullopt, options);
}

// An error while examining the answer counts as "not expired", so request_page goes on to its
// status check instead of starting a refresh.
bool is_expired(const http_calls::HttpResponse& r) {
    try {
        return login::expired_token(r);
    } catch (const std::exception&) {
        return false;
    }
}

// The query part of a URL (without '?' and fragment), or "".
std::string query_of(const std::string& url) {
    // "/p?a=1#x" has '?' at 2 and '#' at 6, so 6 - 2 - 1 = 3 characters are taken: "a=1".
    const auto q = url.find('?');
    if (q == std::string::npos) return "";
    const auto f = url.find('#', q);
    return url.substr(q + 1, f == std::string::npos ? std::string::npos : f - q - 1);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; form_decode relies on the -1 to leave
// malformed escapes alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes '+' to a space and "%2F" to 2 * 16 + 15 = 47, the slash. A '%' without two hex digits
// after it, as in "%zz" or a trailing "%4", is kept as it stands.
std::string form_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

PageAnswer request_page(const std::string& user_id, const std::string& url, const char* what) {
    auto& log = logger::logger();
    try {
        // Checked before a token is fetched, because the request would carry the user's signed
        // headers to whatever host the URL names.
        if (!http_calls::is_service_url(url)) {
            log.error(std::string("Refusing a listing request to an address that is not the "
                                  "service's: ") +
                          url,
                      &log_params);
            return {ReturnCode::failure, nullptr};
        }
        auto token = initialize::app().access_token();
        auto answer = get_signed(url, user_id, token);
        // One refresh at most: the second answer is not tested for expiry again, so a repeated
        // refusal ends in the status check below.
        if (answer && is_expired(*answer)) {
            if (login::refresh_token_flow(user_id, token).code != ReturnCode::success) {
                return {ReturnCode::failure, nullptr};
            }
            answer = get_signed(url, user_id, initialize::app().access_token());
        }
        if (!answer) return {ReturnCode::failure, nullptr};
        if (answer->status_code != 200) {
            log.info(std::string(what) + " answered " + answer->text(), &log_params);
            return {ReturnCode::failure, nullptr};
        }
        Json page = parse_json(answer->body);
        // Callers may index `objects` as a list without checking, since a page of another form is
        // turned into a failure here.
        if (!page.is_object() || !page.contains("objects") || !page["objects"].is_array()) {
            log.error(std::string(what) + " answered a page that is not a listing", &log_params);
            return {ReturnCode::failure, nullptr};
        }
        return {ReturnCode::success, std::move(page)};
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred during ") + what + ": " + e.what(),
                      &log_params);
        return {ReturnCode::failure, nullptr};
    }
}

}  // namespace

std::vector<std::string> query_values(const std::string& url, const std::string& name) {
    std::vector<std::string> out;
    const std::string query = query_of(url);
    std::size_t start = 0;
    // "page=2&page=3" has 13 characters: `start` goes 0, 7, 14 and the loop ends. Keys are decoded
    // before the comparison, a key without '=' gives an empty value, and empty pairs such as those
    // in "a&&b" are skipped.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        if (!pair.empty() && key == name) {
            out.push_back(eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::int64_t> page_of_link(const std::string& link) {
    auto values = query_values(link, "page");
    if (values.empty()) return std::nullopt;
    const std::string& v = values.front();
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value: "2x" stops early and is refused, as is one too large
    // for 64 bits. A minus sign is accepted, so "-1" gives -1.
    if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

std::optional<std::string> listing_url(
    const std::string& path_key, const std::vector<std::pair<std::string, std::string>>& query) {
    auto base = initialize::config_text("nmsURL");
    auto path = initialize::config_text(path_key);
    if (!base || !path) return std::nullopt;
    std::string url = http_calls::resolve_url(*base, *path);
    // The configured path may already have a query; then the first parameter is joined with '&'
    // instead of '?'.
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : query) {
        url += sep + http_calls::percent_encode(k) + "=" + http_calls::percent_encode(v);
        sep = '&';
    }
    return url;
}

// Refuses by the form of the link first and by the resolved address last. The final origin
// comparison also catches a link that passes the checks on its text but still resolves to another
// scheme, host or port.
std::optional<std::string> next_page_url(const std::string& next_link) {
    auto& log = logger::logger();
    auto base = initialize::config_text("baseURL");
    const auto refuse = [&](const char* why) -> std::optional<std::string> {
        log.error(
            std::string("Refusing the next page link of a listing (") + why + "): " + next_link,
            &log_params);
        return std::nullopt;
    };
    if (!base) return refuse("no baseURL");
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : next_link) {
        if (c < 0x20 || c == 0x7f || c == '\\') return refuse("control character or backslash");
    }
    if (next_link.empty()) return refuse("empty");
    // A relative reference only: no scheme, no authority.
    if (next_link.rfind("//", 0) == 0) return refuse("names another host");
    // A colon ahead of the first '/', '?' or '#' marks a scheme: "x:y/z" is refused, while
    // "list?t=1:2" passes because its colon comes after the '?'.
    const auto colon = next_link.find(':');
    const auto slash = next_link.find_first_of("/?#");
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        return refuse("absolute address");
    }
    std::string url = http_calls::resolve_url(*base, next_link);
    auto want = http_calls::url_origin(*base);
    auto got = http_calls::url_origin(url);
    if (!want || !got || *want != *got) return refuse("leaves the service's address");
    return url;
}

PageAnswer orvacloud_initial_sync(const std::string& user_id, const std::string& url) {
    return request_page(user_id, url, "nms initial sync");
}

PageAnswer orvacloud_delta_sync(const std::string& user_id,
                                const std::optional<std::string>& last_synced_time,
                                const std::string& url) {
    std::string full = url;
    // A later page's link already names its starting time, and adding a second value would make
    // the query ambiguous. Without a time the parameter is still sent, with an empty value.
    if (query_values(url, "lastSyncDate").empty()) {
        full += (url.find('?') == std::string::npos ? "?" : "&");
        full += "lastSyncDate=" + http_calls::percent_encode(last_synced_time.value_or(""));
    }
    return request_page(user_id, full, "nms delta sync");
}

}  // namespace orvacloud::nms
