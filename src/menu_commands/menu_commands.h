// The context-menu commands: "Private Share" and "Share as Link" open the
// share screen for one synced item; "Move to OrvaCloud" moves the selected
// items into the sync folder.  Both run on the command server's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::share {

// Command code to the share screen it opens.
const std::map<std::string, std::string>& supported_cmds();

// What the commands need of the user interface, filled by the application.
struct ScreenHooks {
    // The name of the current screen (may block until the UI thread answers).
    std::function<std::string()> current_screen;
    // Pushes the share screen `screen` with the args {"obj_details": record};
    // `from_tray` says the window was hidden behind the tray and must be
    // shown.  Returns at once; the switch runs on the UI thread.
    std::function<void(const std::string& screen, const Json& obj_details, bool from_tray)>
        open_share_screen;
    // Opens a folder in the file manager (never through a shell).
    std::function<void(const std::filesystem::path& folder)> open_folder;
};
void set_screen_hooks(ScreenHooks hooks);

// The selected paths of a command: `data.objects[0]` split at ",".
// Throws when the message has no `data.objects` (std::out_of_range) or its
// first element is no text (std::invalid_argument).
std::vector<std::string> command_paths(const Json& cmd_dict);

// The signed-in user's sync folder.  Throws std::runtime_error when it is
// not known.
std::filesystem::path user_sync_folder();

// "0xA1"/"0xA2": checks the selection and opens `peershare` or `openlink`
// for it, or tells the user why not.  Errors it does not handle pass to the
// command server.
void process_orvacloud_share(const Json& cmd_dict);

// "0xA0": moves every selected item that lies outside the sync folder into
// it.  An item never replaces or goes inside an existing one: it takes a
// free name ("name (1).ext") and the user is told.  Across file systems the
// item is copied under a temporary name beside the sync folder and renamed
// in at the end, the source removed only then; a failed copy leaves the
// source whole and no trace in the sync folder.
void process_orvacloud_move(const Json& cmd_dict);

// The move of one item into `folder` as described above; the path it took.
// Throws std::filesystem::filesystem_error or std::runtime_error.
std::filesystem::path move_into_folder(const std::filesystem::path& item,
                                       const std::filesystem::path& folder);
// `name` in `folder` when free, else the first free "stem (n)ext".
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::string& name);

}  // namespace orvacloud::share
