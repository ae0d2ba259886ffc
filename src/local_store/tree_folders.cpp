// The folder map, the fixed sync folder name, and the passes that create the
// map's missing folders on disk.
#include <system_error>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/records.h"
#include "local_store/tree_detail.h"
#include "platform/platform.h"
#include "utils.h"

namespace orvacloud::local_store {

namespace fs = std::filesystem;

Json DirectoryEntry::to_json() const {
    Json j = Json::object();
    j["objectKey"] = objectKey;
    j["parentKey"] = parentKey.is_null() ? Json(nullptr) : Json(parentKey.as_text());
    j["folderPath"] = folderPath ? Json(*folderPath) : Json(nullptr);
    j["folderName"] = folderName;
    if (is_sync_enable.is_null()) {
        j["is_sync_enable"] = nullptr;
    } else {
        j["is_sync_enable"] = is_sync_enable.as_int();
    }
    return j;
}

void DirectoryMap::put(DirectoryEntry entry) {
    auto it = index_.find(entry.objectKey);
    if (it != index_.end()) {
        entries_[it->second] = std::move(entry);
        return;
    }
    index_.emplace(entry.objectKey, entries_.size());
    entries_.push_back(std::move(entry));
}

const DirectoryEntry* DirectoryMap::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::string make_sync_folder_name(const std::optional<std::string>& first_name,
                                  const std::string& user_id) {
    return utils::sync_folder_name(first_name, user_id);
}

std::string sync_folder_name(const std::string& user_id) {
    auto db = DesktopDB::get_instance();
    auto rows = db->select_query("SELECT sync_folder_name, first_name from users WHERE user_id = ?",
                                 {user_id});
    if (rows.empty()) throw StoreError("no user row for the signed-in user");
    if (!rows[0][0].is_null()) {
        std::string stored = rows[0][0].as_text();
        if (utils::is_safe_component(stored)) return stored;
        logger::logger().error("Stored sync folder name " + detail::quoted(stored) +
                                   " is not a usable folder name; it is set up again",
                               &log_params);
    }
    std::string name = make_sync_folder_name(rows[0][1].opt_text(), user_id);
    if (!utils::is_safe_component(name)) {
        logger::logger().error("First name cannot be part of the sync folder name; it is left out",
                               &log_params);
        name = make_sync_folder_name(std::nullopt, user_id);
        if (!utils::is_safe_component(name))
            throw StoreError("the user id cannot be part of the sync folder name");
    }
    // Fixed from now on: a later profile change must not move the sync folder.
    db->update_query(
        "UPDATE users SET sync_folder_name = ? WHERE user_id = ? AND (sync_folder_name IS NULL "
        "OR sync_folder_name = ?)",
        {name, user_id, rows[0][0]});
    auto again =
        db->select_query("SELECT sync_folder_name from users WHERE user_id = ?", {user_id});
    if (!again.empty() && !again[0][0].is_null() && utils::is_safe_component(again[0][0].as_text()))
        return again[0][0].as_text();
    return name;
}

Result<DirectoryMap> load_directory_data(const std::string& user_id) {
    try {
        auto db = DesktopDB::get_instance();
        auto user = db->select_query(
            "SELECT root_folder_key, first_name from users WHERE user_id = ?", {user_id});
        if (user.empty()) throw StoreError("no user row for " + user_id);
        DirectoryMap map;
        DirectoryEntry root;
        root.objectKey = user[0][0].as_text();
        auto folder = get_root_folder_path(user_id);
        if (folder.ok()) root.folderPath = *folder;
        root.folderName = sync_folder_name(user_id);
        root.is_sync_enable = Value(0);
        map.put(std::move(root));
        auto rows = db->select_query(
            "SELECT object_key, parent_key, path, object_name, is_sync_enable from "
            "object_metadata WHERE object_type = 'FR' and status in ('A', 'I')");
        for (auto& r : rows) {
            DirectoryEntry e;
            e.objectKey = r[0].as_text();
            e.parentKey = r[1];
            e.folderPath = r[2].opt_text();
            e.folderName = r[3].as_text();
            e.is_sync_enable = r[4];
            map.put(std::move(e));
        }
        return map;
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while while loading directory data  with error: ") +
                e.what(),
            &log_params);
        return ReturnCode::exception;
    }
}

namespace detail {

std::string quoted(std::string_view text) { return Json(std::string(text)).dump(); }

std::optional<fs::path> sync_root_path(const DirectoryMap& map,
                                       const std::string& root_folder_key) {
    const DirectoryEntry* root = map.find(root_folder_key);
    if (root == nullptr || !root->folderPath) return std::nullopt;
    return fs::path(utils::join_path(*root->folderPath, root->folderName));
}

void add_folder_activity_row(const DirectoryEntry& entry, std::mutex* mutex) {
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    try {
        std::string name = utils::last_component(entry.folderPath.value_or(""));
        if (utils::char_length(name) > 15) name = utils::char_prefix(name, 15) + "...";
        auto [glyph, color] = utils::get_file_icon(name, "folder");
        Json row = Json::object();
        row["object_key"] = entry.objectKey;
        row["file_icon"] = glyph;
        row["file_text"] = "[b]" + entry.folderName + "[/b]";
        row["file_path"] = entry.folderPath ? Json(*entry.folderPath) : Json(nullptr);
        row["status_opacity"] = 1;
        row["status_disabled"] = false;
        row["file_status"] =
            "Folder Created [b][color=#2D65CC][ref=<str>]" + name + "[/ref][/color][/b]";
        row["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
        ui_bridge::prepend_activity_row(row, 50);
    } catch (...) {
        // The activity list is cosmetic: a failed update never stops the pass.
    }
}

std::size_t run_folder_pass(const DirectoryMap& map, const FolderPass& pass) {
    std::vector<const DirectoryEntry*> entries;
    entries.reserve(map.size());
    for (const DirectoryEntry& entry : map) entries.push_back(&entry);
    return run_folder_pass(entries, pass, nullptr);
}

std::size_t run_folder_pass(const std::vector<const DirectoryEntry*>& entries,
                            const FolderPass& pass, std::vector<std::string>* left) {
    std::size_t created = 0;
    // Nothing is created before the first sync completes: no need to look.
    if (!pass.first_init) return created;
    for (const DirectoryEntry* e : entries) {
        const DirectoryEntry& entry = *e;
        if (!entry.folderPath) continue;
        const std::string path = utils::join_path(*entry.folderPath, entry.folderName);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        if (utils::char_length(path) > kMaxLocalPathChars) continue;
        if (pass.selective && !entry.is_sync_enable.truthy()) continue;
        if (!utils::is_safe_component(entry.folderName) || !pass.sync_root ||
            !utils::is_within(*pass.sync_root, path)) {
            logger::logger().error("Refusing to create folder " + detail::quoted(path) +
                                   ": it does not lie inside the sync folder");
            continue;
        }
        if (pass.console_line) logger::logger().debug("Making dir " + path);
        if (!pass.skip_below.empty() && utils::find_parent_exists(path, pass.skip_below)) {
            if (pass.log_skips)
                logger::logger().info("Ignoring this folder creation " + path +
                                      ", as delete event exists in nms queue");
            if (left) left->push_back(entry.objectKey);
            continue;
        }
        fs::create_directories(path, ec);
        if (ec) {
            if (pass.throw_on_failure)
                throw StoreError("cannot create folder " + path + ": " + ec.message());
            logger::logger().error("error occurred while creating directory " + ec.message());
            if (left) left->push_back(entry.objectKey);
            continue;  // no "Folder Created" row for a folder that was not created
        }
        ++created;
        if (pass.tray) add_folder_activity_row(entry, pass.mutex);
    }
    return created;
}

}  // namespace detail

void create_folders(const std::string& user_id, bool orvacloud_tray, std::mutex* mutex) {
    detail::UserSettings user = detail::read_user_settings(user_id);
    detail::FolderPass pass;
    pass.first_init = detail::first_init_complete();
    auto map = load_directory_data(user_id);
    if (!map) throw StoreError("the folder map could not be loaded");
    for (const auto& src : get_dirs_moved_or_deleted())
        if (!src.empty()) pass.skip_below.insert(utils::normalised_path(src));
    pass.selective = user.is_selective_sync.truthy();
    pass.sync_root = detail::sync_root_path(*map, user.root_folder_key);
    pass.throw_on_failure = true;
    pass.tray = orvacloud_tray;
    pass.mutex = mutex;
    detail::run_folder_pass(*map, pass);
}

}  // namespace orvacloud::local_store
