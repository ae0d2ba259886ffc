// Widget ids of the update window (updatewin): those the core sets, and
// the screen's own.
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::updatewin_ids {
using namespace screen_ids::updatewin;
inline constexpr const char* updatewin_msg3 = "updatewin_msg3";
inline constexpr const char* noti_layout1 = "noti_layout1";
inline constexpr const char* noti_layout2 = "noti_layout2";
}  // namespace orvacloud::main::updatewin_ids
