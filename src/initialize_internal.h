// Helpers shared by the files of the initialize module.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "initialize.h"
#include "logger.h"

namespace orvacloud::initialize::detail {

// Replaces each "{}" of `pattern` with the next argument.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Text of a JSON value for a message ("null", a string without quotes).
std::string json_text(const Json& value);

// Resets the parts of the module state held in its files.
void reset_config_state();
void reset_startup_state();
void reset_settings_state();

}  // namespace orvacloud::initialize::detail
