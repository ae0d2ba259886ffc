/*
 * Reports how full the volume holding a path is from a single query, with any error turned into
 * nullopt.
 */
#include "platform/disk_usage.h"

namespace orvacloud::platform {

std::optional<DiskUsage> disk_usage(const std::filesystem::path& path) {
    std::error_code ec;
    auto info = std::filesystem::space(path, ec);
    if (ec) return std::nullopt;
    DiskUsage u;
    u.total = info.capacity;
    u.free = info.available;
    // Counts against all free space, so blocks reserved for root are not "used": capacity 100,
    // free 20, available 15 give 80.
    u.used = info.capacity >= info.free ? info.capacity - info.free : 0;
    return u;
}

}  // namespace orvacloud::platform
