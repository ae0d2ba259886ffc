/*
 * Connects the sync engine's slot for a failed initialization to the client's exit path, holding
 * the display time by value until cleared.
 */
#include "lifecycle/seams.h"

#include "lifecycle/shutdown.h"
#include "sync_engine/initial.h"

namespace orvacloud::lifecycle {

void install_core_seams(std::chrono::milliseconds init_error_shown) {
    sync_engine::set_after_init_failed([init_error_shown] { after_init_failed(init_error_shown); });
}

void clear_core_seams() { sync_engine::set_after_init_failed(nullptr); }

}  // namespace orvacloud::lifecycle
