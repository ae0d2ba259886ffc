// libFuzzer target: the context-menu command message parser must take any
// bytes without crashing, and accept only a JSON object carrying the secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command_server/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kSecret = "0123456789abcdef";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parsed = orvacloud::command_server::parse_command_message(bytes, kSecret);
    if (parsed.cmd_dict) {
        // Served only as an object, and the secret never travels on.
        if (!parsed.cmd_dict->is_object() || parsed.cmd_dict->contains("secret")) std::abort();
        if (bytes.find(kSecret) == std::string_view::npos) std::abort();
    }
    return 0;
}
