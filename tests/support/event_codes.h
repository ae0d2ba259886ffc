// The codes of the change events as the queue tables store them.
#pragma once

#include <cstdint>

#include "base/common.h"

namespace orvacloud::testing {

inline constexpr std::int64_t kCreate = static_cast<std::int64_t>(EventEnum::evt_create);
inline constexpr std::int64_t kDelete = static_cast<std::int64_t>(EventEnum::evt_delete);
inline constexpr std::int64_t kMove = static_cast<std::int64_t>(EventEnum::evt_moved);
inline constexpr std::int64_t kModify = static_cast<std::int64_t>(EventEnum::evt_modify);

}  // namespace orvacloud::testing
