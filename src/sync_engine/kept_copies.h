// Conflict copies the client keeps of a local edit (see conflict_path in
// disk_ops.h): whether an edit is kept already.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvacloud::sync_engine {

// A conflict copy beside `path`, under a name conflict_path gives one,
// that holds this size and MD5 (hex): the edit it holds is kept already.
std::optional<std::filesystem::path> kept_copy_of(const std::filesystem::path& path,
                                                  std::uintmax_t size, const std::string& hash);

// Whether this size and MD5 (hex) are what the file `object_key` held as
// last synced, when a run recorded a newer version of it that is still to
// be placed here: a local file that holds them holds no edit.
bool holds_synced_before(const std::string& object_key, std::uintmax_t size,
                         const std::string& hash);

}  // namespace orvacloud::sync_engine
