/*
 * Turns the raw bytes of a command message into a JSON command or a refusal text. Blanks and
 * leading control texts are cut on a view of the input; what is left is parsed, checked for the
 * secret and handed over without it.
 */
#include "command_server/message.h"

namespace orvacloud::command_server {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Gathers the differences of all bytes before answering, so the time taken does not tell where the
// first mismatch lies.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

std::string trim_blanks(std::string_view s) { return std::string(trim_view(s)); }

ParsedMessage parse_command_message(std::string_view bytes, std::string_view secret) {
    ParsedMessage out;
    std::string_view rest = trim_view(bytes);
    static constexpr std::string_view kDisconnect = "disconnect";
    // substr() shortens its count to what is left, so input shorter than the word simply ends the
    // loop.
    while (rest.substr(0, kDisconnect.size()) == kDisconnect) {
        rest = trim_view(rest.substr(kDisconnect.size()));
    }
    if (rest.empty()) return out;
    Json message;
    try {
        message = Json::parse(rest);
    } catch (const std::exception&) {
        out.error = "the message is not JSON";
        return out;
    }
    if (!message.is_object()) {
        out.error = "the message is not a JSON object";
        return out;
    }
    auto it = message.find("secret");
    if (secret.empty() || it == message.end() || !it->is_string() ||
        !same_secret(it->get_ref<const std::string&>(), secret)) {
        out.error = "the message does not carry the client's secret";
        return out;
    }
    // Erased only after the comparison, since `it` points into this object.
    message.erase("secret");
    out.cmd_dict = std::move(message);
    return out;
}

}  // namespace orvacloud::command_server
