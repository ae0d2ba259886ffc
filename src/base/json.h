#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Json(std::string(text)).dump() without its cost on long texts: the same
// JSON string (quoted; '"', '\\' and control characters escaped as the
// library escapes them, the rest as it is), and the library's own
// type_error for text that is not UTF-8.  The library writes a string a
// character at a time through its UTF-8 decoder, about 120 MB/s; a kept
// record that holds a long text as a string paid that on each write.
std::string dump_string(std::string_view text);

// JSON as the client writes its files: indent 4, ", " / ": " separators,
// non-ASCII as \u escapes, no final newline.
std::string dump_indented(const Json& value);

// The deepest nesting of arrays and objects a text may have.  Deeper text
// is refused before any value is built: copying, dumping or comparing a
// value recurses once per level, and a few thousand levels from the service
// would run the stack out.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The bound on the memory a parsed text may take (see parse_json).  A page
// of a listing whose objects hold short names and keys takes three and a
// half times its text: each member is a key and a value of 48 bytes, and
// each string value a block of its own however short.
inline constexpr std::size_t kJsonBytesPerTextByte = 4;
inline constexpr std::size_t kJsonBudgetFloor = 1024 * 1024;
// kJsonBytesPerTextByte times the text's size, at least kJsonBudgetFloor.
std::size_t json_budget(std::string_view text);

// Whether the arrays and objects of `text` nest no deeper than `max_depth`
// (brackets inside strings do not count).  Text that is not JSON may pass;
// it fails in the parser instead.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Json::parse(text, nullptr, false) without its cost on large texts: the
// same value (members in their order, a repeated key keeping its first
// place and its last value) or a discarded value for text that is not JSON.
// Json::parse adds each member to its object's vector of members as it
// reads it, and a grown vector copies the members read so far, values and
// all: a page of 5,000 objects was copied whole for each member after it.
// The usual text is read by a reader of our own, the rest by the library's.
// Text nested deeper than kMaxJsonDepth is refused (logged) as not JSON.
// A text's value may take at most kJsonBytesPerTextByte bytes of memory for
// each byte of the text (kJsonBudgetFloor at least), as counted while it is
// built, every block as the allocator takes it: a text of many tiny values
// (an array of millions of zeros or of short strings) is refused (logged)
// as not JSON instead of costing many times its size.
Json parse_json(std::string_view text);

// Json::parse(text) with the same refusals of deep nesting and of a value
// past its bound: throws nlohmann::json::parse_error for text that is not
// JSON, nests too deep or would take too much memory.
Json parse_json_or_throw(std::string_view text);

// Empties `list`.  The library takes every array or object it destroys
// apart through a work list of its own, allocated for that one value; for a
// listing's thousands of small objects those lists cost about what reading
// the objects did.  Each object's members go first here, so that the
// objects themselves are destroyed empty.
void clear_json_list(std::vector<Json>& list);

// Truth as a dynamic language reads it: null, false, 0, 0.0, "" and empty
// arrays and objects are false.
bool truthy(const Json& value);

// Text of a JSON value for a message: a string without quotes, anything
// else as compact JSON.
std::string json_text(const Json& value);
}  // namespace orvacloud
