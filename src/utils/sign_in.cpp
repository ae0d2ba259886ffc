/*
 * Builds the addresses at which a browser starts an OAuth sign-in with Google, Apple or Facebook.
 * A caller makes a random id with new_sign_in_id, wraps it with the login type in
 * browser_sign_in_state and passes the result to one of the three open_ functions. Each of these
 * turns the object into text with spaced_json, puts it in the `state` parameter and returns the
 * finished URL; none of them opens a browser. The text is escaped twice on the way: first as JSON
 * limited to ASCII, then as form data.
 */
#include "utils/sign_in.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvacloud::utils {

namespace {

// Keeps the parameters in the order given and encodes both names and values. The question mark is
// added without a check, so the endpoint must not carry a query of its own.
std::string with_query(const std::string& endpoint,
                       const std::vector<std::pair<std::string, std::string>>& params) {
    std::string url = endpoint + "?";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) url += "&";
        first = false;
        url += form_encode(key) + "=" + form_encode(value);
    }
    return url;
}

void append_escaped_string(std::string& out, const std::string& text) {
    // JSON string with every character outside ASCII as \u escapes (UTF-16
    // surrogate pairs above U+FFFF).
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The longest text written here is a surrogate pair, twelve characters and the closing
        // null.
        char buf[16];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20) {
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The lead byte gives the length of the UTF-8 sequence. A continuation byte in lead
        // position gets length 1 and is written as U+FFFD.
        int len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        if (i + static_cast<std::size_t>(len) > text.size()) len = 1;
        unsigned cp = len == 1 ? 0xFFFD
                               : (len == 2   ? (c & 0x1F)
                                  : len == 3 ? (c & 0x0F)
                                             : (c & 0x07));
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            // Splits the value into two halves of ten bits. U+1F600 leaves 0xF600, whose upper
            // part 0x3D gives d83d and whose lower part 0x200 gives de00.
            cp -= 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10),
                          0xDC00 + (cp & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
        i += static_cast<std::size_t>(len);
    }
    out += '"';
}

// Walks the value recursively and puts a space after each comma and colon, which a plain dump()
// does not do: {"a": 1, "b": [2, 3]}. Strings and keys go through append_escaped_string; numbers,
// booleans and null have no inner separators and are dumped as they are.
void append_spaced(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            append_escaped_string(out, it.key());
            out += ": ";
            append_spaced(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& v : value) {
            if (!first) out += ", ";
            first = false;
            append_spaced(out, v);
        }
        out += ']';
    } else if (value.is_string()) {
        append_escaped_string(out, value.get<std::string>());
    } else {
        out += value.dump();
    }
}

}  // namespace

// Makes a random UUID in its usual text form. It throws when the random source fails, so no id is
// ever built from unfilled bytes.
std::string new_sign_in_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes");
    // Only the upper four bits are replaced, so 0xAB becomes 0x4B; the line below likewise fixes
    // the top two bits, turning 0xFF into 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Thirty-two hex digits, four hyphens and the closing null.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

Json browser_sign_in_state(const std::string& sign_in_id, const std::string& login_type) {
    Json state = Json::object();
    state["device_id"] = sign_in_id;
    state["login_type"] = login_type;
    return state;
}

std::string spaced_json(const Json& params) {
    std::string out;
    append_spaced(out, params);
    return out;
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes: é gives %C3%A9. A space
// becomes a plus sign, and a real plus becomes %2B, which keeps the two apart when decoded.
std::string form_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would give a negative index into the hex table
    // below.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string open_google_oauth2_login(const std::string& client_id, const std::string& redirect_uri,
                                     const Json& configurable_params) {
    return with_query("https://accounts.google.com/o/oauth2/v2/auth",
                      {{"client_id", client_id},
                       {"redirect_uri", redirect_uri},
                       {"response_type", "code"},
                       {"scope", "email profile"},
                       {"state", spaced_json(configurable_params)}});
}

// Asks for both a code and an id token. With response mode "fragment" the answer comes back after
// the # of the redirect address, a part the browser does not send to the server.
std::string open_apple_oauth2_login(const std::string& client_id, const std::string& redirect_uri,
                                    const Json& configurable_params) {
    return with_query("https://appleid.apple.com/auth/authorize",
                      {{"client_id", client_id},
                       {"redirect_uri", redirect_uri},
                       {"response_type", "code id_token"},
                       {"scope", ""},
                       {"response_mode", "fragment"},
                       {"state", spaced_json(configurable_params)}});
}

// The API version is part of the path, so moving to another one means changing this address.
std::string open_facebook_sign_in(const std::string& client_id, const std::string& redirect_uri,
                                  const Json& configurable_params) {
    return with_query("https://www.facebook.com/v12.0/dialog/oauth",
                      {{"client_id", client_id},
                       {"redirect_uri", redirect_uri},
                       {"response_type", "code"},
                       {"scope", "email"},
                       {"state", spaced_json(configurable_params)}});
}

}  // namespace orvacloud::utils
