// Paths of the installation and the configuration file: location, format,
// the rewrite protocol and the in-memory configuration map.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvacloud::initialize {

// Folder of the program's modules (the executable's folder).
std::filesystem::path app_path();
// Folder that holds `resource/`: the parent of app_path; a build tree that
// has no resource folder beside it uses the source tree's.
std::filesystem::path installation_folder();
// installation_folder / "resource"
std::filesystem::path ui_ux_path();
// The same folder as app_path (logged by the start-up).
std::filesystem::path application_path();
// Overrides the installation folder (tests, tools); empty restores it.
void set_installation_folder(const std::filesystem::path& folder);

// The configuration file in use: win32 the installed resource/config.json,
// darwin the per-user copy.  An override (tests) wins.
std::filesystem::path config_file_path();
void set_config_file_path(const std::filesystem::path& path);
// The installed configuration file (resource/config.json).
std::filesystem::path installed_config_path();

// A consistent snapshot of the configuration map.
Json orvacloud_config();
// One key of the configuration, or nullopt when missing.
std::optional<Json> config_value(const std::string& key);
// A text key, or nullopt when missing or not a string.
std::optional<std::string> config_text(const std::string& key);
// A numeric key (a number, or a text holding one), or nullopt.
std::optional<double> config_number(const std::string& key);
// Replaces the whole in-memory configuration (start-up and tests).
void set_orvacloud_config(Json config);
// Merges an object into the configuration: its keys replace equal keys,
// keys only the configuration holds stay.  Readers see the map before or
// after the merge, never half of it.
void merge_orvacloud_config(const Json& object);
// Sets one key in memory only.
void set_config_key(const std::string& key, Json value);

// The rewrite protocol: under the configuration writers' lock, reads the
// file, lets `set_keys` change it, writes it to a temporary file renamed
// over the original, and merges it into the configuration.  Throws on any
// failure; the file and the configuration are then unchanged.  `set_keys`
// may throw to abandon the rewrite.
Json rewrite_config_file(const std::function<void(Json&)>& set_keys);
// Writes the whole configuration over the configuration file (which must
// exist).  Logs and swallows failures.
void update_config_file();
// app_path / "client_secrets.json"
std::filesystem::path get_client_secret_file_path();

namespace detail {
// For the start-up, which rewrites the file itself at every start.
// The configuration file parsed; a damaged file is replaced by the last good
// copy when there is one (logged).  Throws when neither is usable.
Json read_config_with_recovery(const std::filesystem::path& path);
// Held by every writer of the configuration file.
std::mutex& config_writer_mutex();
// Writes the file (and its last good copy) with the writers' lock held.
void write_config_file_locked(const std::filesystem::path& path, const Json& object);
// Forgets the overrides and empties the configuration map (tests).
void reset_config_state();
}  // namespace detail

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
