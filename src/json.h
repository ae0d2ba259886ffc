#pragma once

#include <nlohmann/json.hpp>

namespace orvacloud {
using Json = nlohmann::ordered_json;
}
