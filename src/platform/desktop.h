// The Linux desktop's hooks for the client: the file managers' right-click
// actions, each starting the context-menu program with the selected items
// (Nautilus scripts, Nemo actions and a KDE service menu per command), and
// the sync folder's entry in the side pane of GTK file managers (a line of
// the GTK bookmarks file).  Every file is written to a temporary file and
// renamed into place; nothing here logs (callers do) and failures throw.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvacloud::platform::desktop {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path config_home();

// One command of the right-click menu.
struct MenuCommand {
    std::string code;   // the program's last argument ("0xA0")
    std::string id;     // file-name stem, letters, digits and '-' only
    std::string title;  // menu caption
    bool multiselect = false;
};

// What each command starts: `handler` ITEM... `trailing`... CODE.
struct MenuTarget {
    std::filesystem::path handler;
    std::vector<std::string> trailing;
    // Where the launchers that Nemo and KDE start are kept.
    std::filesystem::path launcher_folder;
};

// Where each file manager looks for the command's file.
std::filesystem::path launcher_path(const MenuTarget& target, const MenuCommand& command);
std::filesystem::path nautilus_script_path(const MenuCommand& command);
std::filesystem::path nemo_action_path(const MenuCommand& command);
std::filesystem::path kde_service_menu_path(const MenuCommand& command);

// The texts written for a command.  The launcher (and the Nautilus script,
// which is the same program) is a POSIX shell script that passes the items
// as arguments, never as shell text.  Nemo and KDE name the launcher in
// their Exec line; a launcher path that such a line cannot hold literally
// (quotes, '$', '`', '\\', '%' or control characters) throws.
std::string launcher_script(const MenuTarget& target, const MenuCommand& command);
std::string nemo_action(const MenuTarget& target, const MenuCommand& command);
std::string kde_service_menu(const MenuTarget& target, const MenuCommand& command);

// Writes every file of each command (the executable bit on the scripts and
// on the KDE service menu, which KDE requires).  Throws on the first
// failure.
void install_menu_actions(const std::vector<MenuCommand>& commands, const MenuTarget& target);
// True when every file of each command exists with what would be written.
bool menu_actions_current(const std::vector<MenuCommand>& commands, const MenuTarget& target);
// Removes the files of each command; a missing file is no failure.
void remove_menu_actions(const std::vector<MenuCommand>& commands,
                         const std::filesystem::path& launcher_folder);

// The GTK bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks).
std::filesystem::path bookmarks_file();
// "file://" and the path, each byte outside the unreserved set and '/'
// percent-encoded.
std::string file_uri(const std::filesystem::path& folder);
// True when a line of the file names `folder`, however it is encoded.
bool has_bookmark(const std::filesystem::path& folder);
// Adds the line "URI label" at the end, first dropping lines with the same
// label (an earlier place of the folder).  A folder the file names already
// is left as it is.  The other lines keep their text and order.  True when
// the file changed.
bool add_bookmark(const std::filesystem::path& folder, const std::string& label);
// Drops the lines with `label`; true when the file changed.
bool remove_bookmarks(const std::string& label);

// After the uninstall step took the client's files away: a bookmarks file
// left with no line at all, and the folders that held the actions, the
// bookmarks and the start-at-login entry, each while it is empty (up to
// $XDG_DATA_HOME and $XDG_CONFIG_HOME, which stay).  Nothing that holds a
// file goes; failures are logged by the caller through the exception.
void remove_empty_leftovers();

}  // namespace orvacloud::platform::desktop
