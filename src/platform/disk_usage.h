// Space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvacloud::platform {

struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;  // available to this user
};

// nullopt when the volume cannot be queried.
std::optional<DiskUsage> disk_usage(const std::filesystem::path& path);

}  // namespace orvacloud::platform
