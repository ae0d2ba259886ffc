// Shell integration of the client: the three verbs of the file manager's
// right-click menu and the sync folder's entry in its navigation pane.  On
// Windows these are Explorer verbs and a navigation-pane entry written under
// HKEY_CURRENT_USER through the platform's registry (the file-backed
// stand-in elsewhere); on Linux the actions of Nautilus, Nemo and KDE and a
// GTK bookmark.  None of these report failures to the caller: every failure
// is logged, and what a failed call wrote is undone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvacloud::utils {

// One verb of the right-click menu.
struct ContextOption {
    std::string cmd_type;  // command code handed to the command server
    std::string name;      // key name of the verb
    std::string title;     // menu caption
    bool multiselect = false;
};
// OrvaMove ("0xA0"), OrvaPeerShare ("0xA1"), OrvaPublicShare ("0xA2").
const std::vector<ContextOption>& context_option_list();
// The file types every verb is registered for, in order: "Directory", "*".
const std::vector<std::string>& context_file_types();

// One argument of a Windows command line, quoted so that the program
// receives it unchanged as one argument whatever it holds (quotes and
// backslashes before them are escaped).
std::string quote_argument(std::string_view arg);

// What every registering caller computes once.
struct ShellValues {
    std::string icon_path;     // the running program
    std::string handler_path;  // the context-menu handler program
    std::string version_text;  // "<app version>~<db version>"
    std::string platform_type;
    std::string platform_version;
};
// The values for the version text given.  nullopt (logged) when the
// configured handler (`contextMenuExeName`) is not a bare file name of a
// file in `program_folder` (by default the running program's folder).
std::optional<ShellValues> shell_values(const std::string& version_text,
                                        std::optional<std::filesystem::path> program_folder = {});

// The verb's command line: the handler, "%1", the sync folder, the version
// text, the platform type and version and the command code, each quoted.
std::string move_command(const ShellValues& values, const std::string& sync_folder,
                         const std::string& cmd_type);

// Writes one verb under Software\Classes\<filetype>\shell\<registry_title>
// (caption, icon, the folders it is kept off, single or multiple selection,
// and its command line).  On a failure only the keys this call created are
// removed again.
void add_context_menu(const std::string& filetype, const std::string& registry_title,
                      const std::string& command, const std::optional<std::string>& title = {},
                      const std::optional<std::string>& icon_path = {},
                      const std::optional<std::string>& root_path = {}, bool multi_select = false);
// Removes one verb (its command key, then the verb key).
void delete_context_menu(const std::string& filetype, const std::string& registry_title);
// The AppliesTo condition that keeps a verb off the profile, system,
// program and application-data folders and off the sync folder itself.
// Throws std::runtime_error when an environment variable it needs is unset.
std::string applies_to_condition(const std::string& root_path);

// "{" + appId + "}"; throws std::runtime_error when appId is not set.
std::string clsid_text();
// Registers the navigation-pane entry showing `folder_path`.  On a failure
// the keys and the value this call created are removed again.
void add_navigation_pane(const std::string& folder_path = "");
// Points the entry at `path` (registering it first when it is missing).
void update_navigation_path(const std::string& path);
// Rewrites the entry's icon with the running program.
void update_navigation_icon();
// Empties the entry's target (logout).
void reset_navigation_path();
// The start check: when the entry's NameSpace key cannot be read, registers
// the entry again, pointing at `sync_folder` (empty when none is known).
void ensure_navigation_pane(const std::string& sync_folder);

// The six verbs for `sync_folder`, then the navigation-pane target.
void register_shell_integration(const std::string& sync_folder, const ShellValues& values);
// Linux: whether every file-manager action is installed as `register_shell_integration`
// would write it now (same handler, sync folder and versions).
bool shell_integration_current(const std::string& sync_folder, const ShellValues& values);
// Logout (`all`): the six verbs and the navigation-pane target; exit: the
// four share verbs.
void remove_shell_integration(bool all);

}  // namespace orvacloud::utils
