// The per-user state files logged_detail.json and ct_events.json, and the
// user's database file names.
#include "shared_state/files.h"
#include "base/common.h"
#include "base/logger.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "shared_state/config.h"

namespace orvacloud::initialize {

namespace {

// Guards the file's contents across read, change and write; it is not recursive.
std::mutex g_logged_detail_mutex;

// The configured folder wins, and a missing or non-text appFilesPath falls back to the platform's
// folder. insert_analytics_json and user_db_files have no such fallback.
std::filesystem::path app_files_folder() {
    if (auto p = config_text("appFilesPath")) return *p;
    return platform::app_folder();
}

}  // namespace

std::mutex& ct_events_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path logged_detail_path() { return app_files_folder() / "logged_detail.json"; }

namespace {

// The file's object; nullopt when absent or damaged (logged).  The caller
// holds g_logged_detail_mutex.
std::optional<Json> read_logged_detail_locked(const std::filesystem::path& path) {
    std::error_code ec;
    // Absence is an ordinary case and returns without logging; only a file that exists but cannot
    // be read as an object is reported.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    try {
        Json j = Json::parse(platform::read_whole_file(path));
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        return j;
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("logged_detail.json is damaged and is ignored: {}", {e.what()}));
        return std::nullopt;
    }
}

}  // namespace

std::optional<Json> read_logged_detail() {
    // Resolved before locking, so the configuration map's lock is not taken while the file's lock
    // is held.
    const auto path = logged_detail_path();
    std::lock_guard lock(g_logged_detail_mutex);
    return read_logged_detail_locked(path);
}

void write_logged_detail(const Json& record) {
    const auto path = logged_detail_path();
    std::lock_guard lock(g_logged_detail_mutex);
    platform::write_file_atomically(path, dump_compact(record));
}

// The callback runs under the file's lock, so calling read_logged_detail, write_logged_detail or
// update_logged_detail from it would deadlock. If it throws, nothing is written. After a damaged
// file, the new contents are only what the callback sets.
void update_logged_detail(const std::function<void(Json&)>& change) {
    const auto path = logged_detail_path();
    std::lock_guard lock(g_logged_detail_mutex);
    Json record = read_logged_detail_locked(path).value_or(Json::object());
    change(record);
    platform::write_file_atomically(path, dump_compact(record));
}

void insert_analytics_json(const Json& event_data) {
    try {
        std::lock_guard lock(ct_events_mutex());
        auto folder = config_value("appFilesPath");
        if (!folder || !folder->is_string()) throw std::runtime_error("appFilesPath is not set");
        const std::filesystem::path path =
            std::filesystem::path(folder->get<std::string>()) / "ct_events.json";
        std::error_code ec;
        if (!std::filesystem::is_directory(path.parent_path(), ec)) {
            throw std::runtime_error("no such folder: " + path.parent_path().string());
        }
        Json events = Json::array();
        if (std::filesystem::exists(path, ec)) {
            const std::string text = platform::read_whole_file(path);
            // An empty file counts as an empty list, since parsing empty text would throw and the
            // event would be lost.
            if (!text.empty()) {
                events = Json::parse(text);
                // Throwing here leaves the existing file as it was; only the new event is dropped.
                if (!events.is_array()) throw std::runtime_error("ct_events.json is not a list");
            }
        }
        events.push_back(event_data);
        platform::write_file_atomically(path, dump_indented(events));
    } catch (const std::exception&) {
        logger::logger().exception("Error occurred while inserting events to json file.");
    }
}

bool is_valid_user_id(const std::string& user_id) {
    // The length is counted in bytes: 128 pass, 129 fail. Refusing a leading dot rules out "." and
    // "..".
    if (user_id.empty() || user_id.size() > 128 || user_id.front() == '.') return false;
    // Only ASCII passes, whatever the locale, and path separators are not in the set: "u-7@x" is
    // accepted, "a/b" fails at the slash.
    for (unsigned char c : user_id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> user_db_files(
    const std::string& user_id) {
    if (!is_valid_user_id(user_id)) return std::nullopt;
    auto data = config_text("appFilesPath");
    auto backup = config_text("appFilesBackUpPath");
    // nullopt therefore also means that either folder is not configured, not just that the id was
    // refused.
    if (!data || !backup) return std::nullopt;
    // For the id "u-7" the names are orvacloud_u-7.db and orvacloud_u-7.bkp. Neither file is
    // checked for existence.
    return std::make_pair(std::filesystem::path(*data) / ("orvacloud_" + user_id + ".db"),
                          std::filesystem::path(*backup) / ("orvacloud_" + user_id + ".bkp"));
}

}  // namespace orvacloud::initialize
