// Widget ids of the message screen (popup).
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::message_ids {
using namespace screen_ids::popup;
}  // namespace orvacloud::main::message_ids
