// Widget ids of the tray panel (orva_cloud_tray) that the core sets.
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::tray_ids {
using namespace screen_ids::tray;
}  // namespace orvacloud::main::tray_ids
