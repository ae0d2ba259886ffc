// libFuzzer target: any bytes as a service answer (a listing page, a
// profile) through what the client does with one: read it, check its shape,
// then copy, dump and take apart its objects.  Nothing may crash, run the
// stack out or throw past the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvacloud::Json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json page = orvacloud::parse_json(text);
    if (page.is_discarded() || !page.is_object()) return 0;
    const Json copy = page;  // the answer is handed on by value
    if (copy != page) std::abort();
    try {
        // Texts that are not UTF-8 cannot be dumped; the client catches that.
        (void)orvacloud::dump_compact(page);
        (void)orvacloud::dump_indented(page);
    } catch (const Json::type_error&) {
    }
    auto objects = page.find("objects");
    if (objects == page.end() || !objects->is_array()) return 0;
    for (const auto& object : *objects) {
        if (!object.is_object()) continue;
        for (const char* key : {"objectKey", "objectName", "parentKey", "size", "isFolder"}) {
            auto it = object.find(key);
            if (it == object.end()) continue;
            (void)orvacloud::truthy(*it);
            try {
                (void)orvacloud::json_text(*it);
            } catch (const Json::type_error&) {
            }
        }
    }
    return 0;
}
