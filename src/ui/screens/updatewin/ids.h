// Widget ids of the update window (updatewin) that the core sets.
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::updatewin_ids {
using namespace screen_ids::updatewin;
}  // namespace orvacloud::main::updatewin_ids
