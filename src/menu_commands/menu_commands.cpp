/*
 * Turns one parsed command message into a share screen or a move into the sync folder. Both
 * commands first split the message into paths. The share path then passes a chain of checks, each
 * of which returns or throws, so the screen hook runs last, after the click is recorded. The move
 * path resolves each item, compares it with the sync folder and renames or copies it in. The
 * screen hooks are the state shared between threads; they sit behind a mutex and are copied out
 * before use.
 */
#include "menu_commands/menu_commands.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "local_store/records.h"
#include "local_store/tree.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "utils/files.h"

namespace orvacloud::share {

namespace fs = std::filesystem;

namespace {

// Guards the object in hooks_slot(), which must be touched only while this is held.
std::mutex g_hooks_mutex;
ScreenHooks& hooks_slot() {
    static ScreenHooks hooks;
    return hooks;
}
// Returns a copy, so the callbacks run with the mutex released. A hook that waits for the UI
// thread therefore cannot block set_screen_hooks().
ScreenHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return hooks_slot();
}

// Without a bridge the message is dropped, so a command also runs when no interface is installed.
// The 4 is the timeout argument.
void notify(const std::string& title, const std::string& text, int icon_code) {
    if (auto b = ui_bridge::bridge()) b->notify(title, text, 4, icon_code);
}

// Null, arrays and objects count as false. A string counts by length alone, so "0" and "false" are
// true.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return false;
}

// Throws instead of returning an empty id when the phase has no text under "userId", so callers
// need no check of their own for a missing user.
std::string current_user_id() {
    const auto phase = app_phase::get_app_phase();
    auto it = phase.find("userId");
    if (it == phase.end() || !it->is_string()) throw std::runtime_error("no signed-in user");
    return it->get<std::string>();
}

// `path` with its folder resolved, the item itself (maybe a link) not.
fs::path resolved(const fs::path& path) {
    // Normalising keeps a trailing separator: "/a/b/" has an empty filename and the parent "/a/b",
    // so the name "b" is taken from the parent, which then becomes "/a". Only the parent is
    // canonicalised; resolving the whole path would make a selected link stand for its target, and
    // the target would be moved.
    const fs::path p = path.lexically_normal();
    fs::path name = p.filename();
    fs::path parent = p.parent_path();
    if (name.empty()) {  // a trailing separator
        name = parent.filename();
        parent = parent.parent_path();
    }
    return fs::weakly_canonical(parent) / name;
}

// Twelve hex digits from six random bytes, high half first: 0x3f gives "3f". This keeps temporary
// names of separate moves apart.
std::string random_suffix() {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Copies `from` to `to` (a tree with its links as links) with the
// modification times of the files.
void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Links are skipped because last_write_time follows them and would change the target. A time
    // that cannot be set is ignored, while one that cannot be read throws.
    auto keep_time = [](const fs::path& src, const fs::path& dst) {
        if (fs::is_symlink(fs::symlink_status(src))) return;
        std::error_code ec;
        fs::last_write_time(dst, fs::last_write_time(src), ec);
    };
    // Times are set after the whole copy, since creating entries in a folder renews that folder's
    // own time. The iterator does not descend into linked folders.
    if (fs::is_directory(fs::symlink_status(from))) {
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            keep_time(entry.path(), to / fs::relative(entry.path(), from));
        }
    }
    keep_time(from, to);
}

}  // namespace

const std::map<std::string, std::string>& supported_cmds() {
    static const std::map<std::string, std::string> table{{"0xA1", "peershare"},
                                                          {"0xA2", "openlink"}};
    return table;
}

void set_screen_hooks(ScreenHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    hooks_slot() = std::move(h);
}

fs::path user_sync_folder() {
    const std::string user_id = current_user_id();
    auto holder = local_store::get_root_folder_path(user_id);
    // Both levels must hold a value: the lookup itself and the folder it found. Either one missing
    // ends in the same error.
    if (!holder || !holder->has_value()) {
        throw std::runtime_error("the folder that holds the sync folder is not known");
    }
    const std::string name = local_store::sync_folder_name(user_id);
    // Checked before the join, because joining an absolute name with `/` would discard the holder
    // folder, and ".." would climb out of it.
    if (!utils::is_safe_component(name)) throw std::runtime_error("the sync folder name is unsafe");
    return fs::path(**holder) / name;
}

std::vector<std::string> command_paths(const Json& cmd_dict) {
    const Json& objects = cmd_dict.at("data").at("objects");
    if (!objects.is_array() || objects.empty() || !objects[0].is_string()) {
        throw std::invalid_argument("the command names no objects");
    }
    std::vector<std::string> paths;
    const std::string& joined = objects[0].get_ref<const std::string&>();
    std::size_t start = 0;
    // "a,b" gives "a" up to the comma at 1, then "b" from position 2 to the end. Empty pieces are
    // kept and an empty text gives one empty path, so the result has at least one element and
    // callers may use front().
    while (true) {
        const auto comma = joined.find(',', start);
        paths.push_back(joined.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return paths;
}

void process_orvacloud_share(const Json& cmd_dict) {
    auto& log = logger::logger();
    log.info("Process orvacloud share", &log_params);
    // One snapshot serves the whole command, so hooks replaced meanwhile do not mix with these.
    const auto h = hooks();
    if (!h.current_screen || !h.open_share_screen) {
        throw std::runtime_error("the share screens are not available");
    }
    const std::string current = h.current_screen();
    if (current == "peershare" || current == "openlink") {
        notify(current == "peershare" ? "Private Share" : "Public Share",
               "Share already in progress. Close the current process and try again", 48);
        return;
    }
    const std::string cmd = cmd_dict.at("cmd").get<std::string>();
    const std::string title = cmd == "0xA1" ? "Private Share" : "Public Share";
    const Json& data = cmd_dict.at("data");
    // An absent, null or empty list ends quietly here; command_paths() would throw for it.
    auto objects = data.find("objects");
    if (objects == data.end() || objects->is_null() || objects->empty()) {
        log.info("Empty object list in command data", &log_params);
        return;
    }
    const auto paths = command_paths(cmd_dict);
    if (paths.size() > 1) {
        notify(title, "Multiple selection not allowed for share", 48);
        return;
    }
    const std::string& path = paths.front();
    auto record =
        local_store::fetch_object_details(utils::local_dirname(path), utils::local_basename(path));
    // No record means the lookup failed and goes to the caller as an error. An empty record is a
    // valid answer, an item not known in the cloud, and the user is told.
    if (!record) throw std::runtime_error("the item cannot be looked up");
    if (record->empty()) {
        log.info("Object not in cloud, can't share", &log_params);
        notify(title, "Selected file/folder cannot be shared with OrvaCloud.", 16);
        return;
    }
    const std::string user_id = current_user_id();
    auto row = local_store::fetch_user_data(user_id);
    if (!row || !row->has_value()) throw std::runtime_error("the user's row cannot be read");
    const auto& user = **row;
    Json ent_info;
    // Stays null for a user without enterprise data, which skips the profile request below.
    if (user.oc_ent_info && !user.oc_ent_info->empty()) ent_info = Json::parse(*user.oc_ent_info);
    // With selective sync on, a record lacking "is_sync_enable" falls back to null and is refused
    // like one that has it off.
    if (user.is_selective_sync && !truthy(record->value("is_sync_enable", Json()))) {
        log.info("PeerShare/PublicLink not allowed for non sync file/folder", &log_params);
        notify(title,
               "Selected file/folder cannot be shared. Sync the file/folder to share with "
               "OrvaCloud.",
               48);
        return;
    }
    if (!ent_info.is_null()) {
        // Enterprise users get a fresh profile for both commands, and a failed request ends either
        // one without opening a screen. The stored copy is updated before the public-link check,
        // so a refusal still leaves the new profile saved.
        const auto [code, answer] = login::orvacloud_user_profile(user_id);
        if (code != ReturnCode::success || !answer) {
            log.info("\nuser profile failed", &log_params);
            return;
        }
        const Json profile = answer->json();
        local_store::update_profile_details(user_id, profile);
        if (cmd == "0xA2") {
            // An enterprise allows public links only when it says so; a
            // profile without the enterprise's switches does not.
            std::string allowed;
            auto ent = profile.find("ocEntInfo");
            if (ent != profile.end() && ent->is_object()) {
                auto flag = ent->find("isAllowPublicShare");
                if (flag != ent->end() && flag->is_string()) allowed = flag->get<std::string>();
            }
            if (allowed != "y" && allowed != "Y") {
                notify("Public Share", "Public sharing is restricted for your organization.", 48);
                return;
            }
        }
    }
    const Json event_data = initialize::analytics_event_data();
    // Throws for a code outside the table, before a click is recorded or a screen opened.
    const std::string screen = supported_cmds().at(cmd);
    local_store::insert_analytics_data(
        cmd == "0xA1" ? "User_PeerShare_Clicks" : "User_ShareLink_Clicks", event_data);
    h.open_share_screen(screen, *record, current == "orva_cloud_tray");
}

// "report.txt" becomes "report (1).txt", then "report (2).txt". symlink_status does not follow
// links, so a dangling link still occupies its name. The answer holds only for the moment of the
// check; callers must rename without replacing.
fs::path free_name_in(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path candidate = folder / name;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path n(name);
    // A folder keeps its whole name as the stem ("photos.2024 (1)").
    const bool dir = fs::is_directory(fs::symlink_status(folder / name, ec));
    const std::string stem = dir ? name : n.stem().string();
    const std::string ext = dir ? std::string() : n.extension().string();
    for (int i = 1;; ++i) {
        candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

fs::path move_into_folder(const fs::path& item_path, const fs::path& folder) {
    const fs::path item = resolved(item_path);
    const std::string name = item.filename().string();
    // Catches paths with no movable last element, such as "/", whose name stays empty after
    // resolving.
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("no item to move");
    std::error_code ec;
    fs::path dest = free_name_in(folder, name);
    // The usual case is a single rename. If another process took the name since the check, this
    // fails rather than overwriting it, and only the cross-device error leads on to the copy.
    if (platform::rename_no_replace(item, dest, ec)) return dest;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", item, dest, ec);

    // Another file system: a copy under a temporary name beside the sync
    // folder (outside what the watcher uploads), renamed in once whole.
    const fs::path temp =
        folder.parent_path() / ("." + name + ".oc-move-" + random_suffix() + ".part");
    try {
        copy_with_times(item, temp);
        // The name is picked again because a long copy leaves time for the first choice to be
        // taken.
        dest = free_name_in(folder, name);
        if (!platform::rename_no_replace(temp, dest, ec)) {
            throw fs::filesystem_error("move", temp, dest, ec);
        }
    } catch (...) {
        // Clean-up errors are swallowed so that the original exception is the one rethrown.
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
    // Reached only once the copy has its final name. For a link this removes the link and leaves
    // its target.
    fs::remove_all(item);
    return dest;
}

void process_orvacloud_move(const Json& cmd_dict) {
    auto& log = logger::logger();
    // Set-up: a malformed message or an unknown sync folder goes to the
    // command server.
    const auto paths = command_paths(cmd_dict);
    const std::string selection = cmd_dict.at("data").at("objects")[0].get<std::string>();
    const fs::path user_folder = user_sync_folder();
    try {
        // Canonical like the parents of the items, so a sync folder reached through a link still
        // compares equal.
        const fs::path sync = fs::weakly_canonical(user_folder);
        int count = 0;
        fs::path dest;
        // Items are moved one by one. An exception ends the loop, and those already moved stay in
        // the sync folder.
        for (const auto& p : paths) {
            const fs::path item = resolved(p);
            if (utils::is_within(sync, item)) {
                log.info(fill("{} already exists inside OrvaCloud", {p}));
                continue;
            }
            // Moving an ancestor of the sync folder would put the folder inside itself.
            if (utils::is_within(item, sync)) {
                throw std::runtime_error(
                    "a folder that holds the OrvaCloud folder cannot move into it");
            }
            dest = move_into_folder(item, user_folder);
            // The names differ only when free_name_in() had to number the item.
            if (dest.filename() != item.filename()) {
                notify("OrvaCloud",
                       fill("\"{}\" already exists in the OrvaCloud folder, so it was moved in as "
                            "\"{}\"",
                            {item.filename().string(), dest.filename().string()}),
                       64);
            }
            ++count;
        }
        // Zero means that each item already lay inside, since any other obstacle throws. Otherwise
        // one event is stored for the whole selection, and the log names the destination of the
        // last item.
        if (count > 0) {
            if (auto open = hooks().open_folder) open(user_folder);
            Json move_event = Json::object();
            move_event["evtType"] = "event";
            move_event["evtName"] = "User_RightClick_MoveToOrvaCloud";
            move_event["createdDate"] =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            move_event["evtData"] = initialize::analytics_event_data();
            local_store::insert_analytics_data("User_MovetoOrvaCloud_Clicks", move_event);
            log.info(fill("{} moved to {}", {selection, dest.string()}));
        } else {
            notify("OrvaCloud", "Please select files/folders outside OrvaCloud folder", 48);
        }
    } catch (const std::exception& e) {
        // Errors from here on end in the log and do not reach the command server, unlike those of
        // the set-up above.
        log.exception(fill("Exception occurred during 'Move to OrvaCloud' for {}. \nError::{}",
                           {selection, e.what()}));
    }
}

}  // namespace orvacloud::share
