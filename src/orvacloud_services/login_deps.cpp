/*
 * Looks up start-up values for the account client and encodes tokens as Base64 for its
 * authorization headers. The lookups pass a missing value on as nullopt, while the encoder throws
 * on bad input.
 */
#include "orvacloud_services/login_deps.h"

#include <stdexcept>

#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::login::deps {

std::optional<std::string> device_value(const std::string& key) {
    return initialize::device_details().text(key);
}

std::optional<std::string> app_version() {
    return initialize::version_details().text("app_version");
}

std::string base64_encode_message(const std::string& message) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The whole message is checked before encoding begins, so a bad character yields no partial
    // output.
    for (unsigned char c : message) {
        if (c > 0x7f) throw std::invalid_argument("a token holds a character outside ASCII");
    }
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for messages shorter than two
    // bytes. Each round turns three bytes into four characters: "Man" becomes "TWFu".
    while (i + 2 < message.size()) {
        unsigned v = (static_cast<unsigned char>(message[i]) << 16) |
                     (static_cast<unsigned char>(message[i + 1]) << 8) |
                     static_cast<unsigned char>(message[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
        i += 3;
    }
    // Zero, one or two bytes remain, and padding fills the last group: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    std::size_t rest = message.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(message[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(message[i]) << 16) |
                     (static_cast<unsigned char>(message[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace orvacloud::login::deps
