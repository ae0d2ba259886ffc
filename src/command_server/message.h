// The command message of the context-menu handler program, taken apart.
// Depends on nothing but the JSON library, so the fuzzer builds it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvacloud::command_server {

// A command message taken apart: the `cmd_dict` without the secret, or why
// it was refused.
struct ParsedMessage {
    std::optional<Json> cmd_dict;
    // Empty when the message was only the control text "disconnect" (or
    // nothing): no command and nothing wrong.
    std::string error;
};
// Reads what one connection sent.  Leading "disconnect" control texts are
// skipped; the rest must be one JSON object whose "secret" equals `secret`
// (compared in constant time; an empty `secret` accepts nothing).
ParsedMessage parse_command_message(std::string_view bytes, std::string_view secret);

// `s` without the blanks (space, tab, CR, LF) around it.
std::string trim_blanks(std::string_view s);

}  // namespace orvacloud::command_server
