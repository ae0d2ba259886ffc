// Start-up, configuration and the shared process state.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "json.h"

namespace orvacloud::initialize {

// Pause flags that every worker reads before each request, chunk and pass.
struct ThreadState {
    std::atomic<bool> network_pause{false};
    std::atomic<bool> manual_pause{false};
    std::atomic<bool> suspend{false};
    std::atomic<bool> suspend_upload{false};
};
ThreadState& thread_state();

// A consistent snapshot of the configuration map.
Json orvacloud_config();
// One key of the configuration, or nullopt when missing.
std::optional<Json> config_value(const std::string& key);
// A text key, or nullopt when missing or not a string.
std::optional<std::string> config_text(const std::string& key);
// Replaces the whole in-memory configuration (start-up and tests).
void set_orvacloud_config(Json config);

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
