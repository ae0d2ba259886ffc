#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The member functions of the JSON type are compiled once, in json.cpp,
// instead of again in every file that uses them (the largest share of the
// build's time).
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace orvacloud {
using Json = nlohmann::ordered_json;

// One-line JSON text with ", " between elements, ": " between a key and its
// value and characters outside ASCII written as \u escapes: the form the
// service, the state files and the database records share.
std::string dump_compact(const Json& value);

// JSON as the client writes its files: indent 4, ", " / ": " separators,
// non-ASCII as \u escapes, no final newline.
std::string dump_indented(const Json& value);

// Truth as a dynamic language reads it: null, false, 0, 0.0, "" and empty
// arrays and objects are false.
bool truthy(const Json& value);

// Text of a JSON value for a message: a string without quotes, anything
// else as compact JSON.
std::string json_text(const Json& value);
}  // namespace orvacloud
