// The plain records of the two tree caches, as their lookups give them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace orvacloud::local_store {

// Record of `cached_metadata_path`: an active tree object's stored size and hash.
struct PathRecord {
    std::optional<std::int64_t> sizeInBytes;
    std::optional<std::string> hash;
    bool operator==(const PathRecord&) const = default;
};

// One entry of a `cached_metadata_size_hash` list: a file's name and folder.
struct NamePath {
    std::string objectName;
    std::string path;
    bool operator==(const NamePath&) const = default;
};

// Key of cached_metadata_size_hash: (size_in_bytes, file_hash, is_sync_enable).
using SizeHashKey = std::tuple<std::int64_t, std::string, std::int64_t>;

using PathMap = std::unordered_map<std::string, PathRecord>;
using SizeHashMap = std::map<SizeHashKey, std::vector<NamePath>>;

}  // namespace orvacloud::local_store
