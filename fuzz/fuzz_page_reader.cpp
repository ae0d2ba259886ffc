// libFuzzer target: the page reader of our own gives what the library's
// reader gives (the same value, or both fail), and refuses whatever nests
// deeper than the limit or holds a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvacloud::Json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json ours = orvacloud::parse_json(text);
    // The library stops at a NUL byte; ours refuses the text.
    if (!orvacloud::nesting_within(text) || text.find('\0') != std::string_view::npos) {
        if (!ours.is_discarded()) std::abort();
        return 0;
    }
    const Json library = Json::parse(text, nullptr, false);
    if (ours.is_discarded() != library.is_discarded()) std::abort();
    if (!ours.is_discarded() && ours != library) std::abort();
    return 0;
}
