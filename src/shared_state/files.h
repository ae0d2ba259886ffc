// The per-user state files of the application folder: logged_detail.json,
// ct_events.json, and the names of the user's database files.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace orvacloud::initialize {

std::filesystem::path logged_detail_path();
// The parsed logged_detail.json when it exists and holds a JSON object;
// nullopt otherwise (a damaged file is logged and counts as absent).
std::optional<Json> read_logged_detail();
// Writes logged_detail.json whole, compactly, through a temporary file.
void write_logged_detail(const Json& record);
// Reads the file (an empty object when absent or damaged), lets `change`
// set keys and writes it back, all under the one lock of the file, so no
// other writer's update is lost.
void update_logged_detail(const std::function<void(Json&)>& change);
// Appends one event record to ct_events.json; logs and drops it on failure.
void insert_analytics_json(const Json& event_data);
// Held while ct_events.json is read and rewritten; the analytics upload takes
// it to read and delete the file.
std::mutex& ct_events_mutex();

// A user id that may become part of a file name: 1 to 128 characters of
// letters, digits, "_", "-", "." and "@", not starting with ".".
bool is_valid_user_id(const std::string& user_id);
// "orvacloud_<id>.db" in appFilesPath and "orvacloud_<id>.bkp" in
// appFilesBackUpPath; nullopt for an id that fails is_valid_user_id.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> user_db_files(
    const std::string& user_id);

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
