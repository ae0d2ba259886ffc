#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvacloud {
using Json = nlohmann::ordered_json;

// One-line JSON text with ", " between elements, ": " between a key and its
// value and characters outside ASCII written as \u escapes: the form the
// service, the state files and the database records share.
std::string dump_compact(const Json& value);
}  // namespace orvacloud
