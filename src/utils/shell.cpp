/*
 * Puts the client's actions into the desktop's file manager and takes them out again. The public
 * functions that change something first ask whether the platform is Linux: there they go through
 * the desktop helpers, otherwise they write registry keys with create, set and delete calls. A
 * caller builds a ShellValues with shell_values, then hands it with the sync folder to
 * register_shell_integration, and remove_shell_integration later undoes that in part or in full.
 * Both branches draw on the one table in context_option_list, so verbs and Linux actions stay in
 * step. No state is kept between calls beyond the constant tables; what is installed is read back
 * from the registry or the desktop files.
 */
#include "utils/shell.h"

#include <functional>
#include <stdexcept>
#include <system_error>

#include "base/logger.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::utils {

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

constexpr const char* kClasses = "Software\\Classes";
constexpr const char* kClsidRoot = "Software\\Classes\\CLSID";
constexpr const char* kDesktop = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop";
constexpr const char* kNewStartPanel =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
// Written as the CLSID of the entry's Instance key, which tells the shell which existing class to
// create for our entry; our own class id comes from clsid_text.
constexpr const char* kFolderShortcutClsid = "{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";

logger::Logger& lg() { return logger::logger(); }

// Joins two parts of a key path with one backslash. It does not look for separators, so neither
// part should bring one at the joint.
std::string sub(const std::string& key, const std::string& name) { return key + "\\" + name; }

// An unset variable throws instead of yielding an empty string. Both users call it inside a try
// block, so the registration stops there and no value is written with a piece of its path lacking.
std::string required_env(const char* name) {
    auto v = platform::env(name);
    if (!v) throw std::runtime_error(std::string("environment variable ") + name + " is not set");
    return *v;
}

// Runs one undo step; a failure is logged and the next step still runs.
void undo(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception&) {
        // Catching here matters because undo runs inside catch handlers: an exception leaving a
        // step would skip the remaining steps and reach the caller.
        lg().exception("Exception occurred while undoing a registry change");
    }
}

// --- Linux: the file managers' actions and the GTK side-pane bookmark ------

namespace desktop = platform::desktop;

// The label also serves as the key for removal: remove_bookmark passes only this text and no
// folder. With a changed label, bookmarks written under the old one would no longer be matched by
// it.
constexpr const char* kBookmarkLabel = "OrvaCloud";

// Maps a command code to the identifier of its Linux action. Any code other than "0xA0" and "0xA1"
// falls through to the share-link id, so a fourth option needs its own case here or two actions
// would share one id.
std::string action_id(const ContextOption& option) {
    if (option.cmd_type == "0xA0") return "orvacloud-move";
    if (option.cmd_type == "0xA1") return "orvacloud-private-share";
    return "orvacloud-share-link";
}

// Turns the option table into the form the desktop helpers take. With `all` false the move action
// "0xA0" is left out, which gives the two share actions; remove_menu_actions uses that to leave
// the move action installed.
std::vector<desktop::MenuCommand> menu_commands(bool all) {
    std::vector<desktop::MenuCommand> out;
    for (const auto& option : context_option_list()) {
        if (!all && option.cmd_type == "0xA0") continue;
        out.push_back({option.cmd_type, action_id(option), option.title, option.multiselect});
    }
    return out;
}

// Installing and removing must name the same folder, so both get it from here.
fs::path launcher_folder() { return platform::app_folder() / "file-manager"; }

// Bundles the handler, its fixed arguments and the launcher folder. The arguments keep the order
// move_command uses after the item path: sync folder, version text, platform type, platform
// version. Installing and the check in shell_integration_current both build their target here, so
// they compare like with like.
desktop::MenuTarget menu_target(const std::string& sync_folder, const ShellValues& values) {
    return {values.handler_path,
            {sync_folder, values.version_text, values.platform_type, values.platform_version},
            launcher_folder()};
}

void add_bookmark(const std::string& folder) {
    // An empty path means no sync folder is known, as when add_navigation_pane is called with its
    // default argument; there is nothing to bookmark then.
    if (folder.empty()) return;
    try {
        // The result only decides whether a line is logged, so a call that reports no addition
        // passes silently. Failures come as exceptions and end in the log.
        if (desktop::add_bookmark(folder, kBookmarkLabel)) {
            lg().info("Added the sync folder to the file manager's side pane");
        }
    } catch (const std::exception& e) {
        lg().error(std::string("The sync folder could not be added to the file manager's side "
                               "pane: ") +
                   e.what());
    }
}

void remove_bookmark() {
    try {
        if (desktop::remove_bookmarks(kBookmarkLabel)) {
            lg().info("Removed the sync folder from the file manager's side pane");
        }
    } catch (const std::exception& e) {
        lg().error(std::string(
                       "The sync folder could not be removed from the file manager's side pane: ") +
                   e.what());
    }
}

// Installs the full set, including the move action, whatever was there before. An exception is
// logged and not passed on, so register_shell_integration still goes on to the bookmark.
void install_menu_actions(const std::string& sync_folder, const ShellValues& values) {
    try {
        desktop::install_menu_actions(menu_commands(true), menu_target(sync_folder, values));
        lg().info("Added the OrvaCloud actions to the file managers' right-click menu");
    } catch (const std::exception& e) {
        lg().error(
            std::string("The OrvaCloud actions could not be added to the file managers' menu: ") +
            e.what());
    }
}

// The `all` flag is handed to menu_commands, so false removes the two share actions and true all
// three. A failure is logged and the caller carries on.
void remove_menu_actions(bool all) {
    try {
        desktop::remove_menu_actions(menu_commands(all), launcher_folder());
    } catch (const std::exception& e) {
        lg().error(std::string("An OrvaCloud action could not be removed from the file "
                               "managers' menu: ") +
                   e.what());
    }
}

// These three keys depend on the configured appId through clsid_text, which throws without one.
// They must therefore be called inside a try block, as their callers here do.
std::string entry_key() { return sub(kClsidRoot, clsid_text()); }
std::string property_bag_key() { return sub(sub(entry_key(), "Instance"), "InitPropertyBag"); }
std::string namespace_entry_key() { return sub(sub(kDesktop, "NameSpace"), clsid_text()); }

}  // namespace

// Built on the first call and returned by reference for the life of the program. The codes are
// compared as text in action_id, menu_commands and remove_shell_integration, so a code changed
// here must be changed there too.
const std::vector<ContextOption>& context_option_list() {
    static const std::vector<ContextOption> list{
        {"0xA0", "OrvaMove", "Move to OrvaCloud", true},
        {"0xA1", "OrvaPeerShare", "Private Share", false},
        {"0xA2", "OrvaPublicShare", "Share as Link", false},
    };
    return list;
}

// "Directory" is the registry class for folders and "*" the one for files of every type, so each
// verb shows on both.
const std::vector<std::string>& context_file_types() {
    static const std::vector<std::string> types{"Directory", "*"};
    return types;
}

std::string quote_argument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Twice the run keeps those backslashes literal, and the one extra escapes the quote
            // itself.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so they do not escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

// Checks the handler before any value is filled in, because its path ends up in a command line the
// shell runs. The icon comes from the running program even when `program_folder` points elsewhere.
// Platform details that are not set become empty strings; they do not make the call fail.
std::optional<ShellValues> shell_values(const std::string& version_text,
                                        std::optional<fs::path> program_folder) {
    const fs::path exe = platform::executable_path();
    const fs::path folder = program_folder ? *program_folder : exe.parent_path();
    const auto handler = initialize::config_text("contextMenuExeName");
    // The handler must be a single path component, so the configured name cannot lead out of the
    // program folder. The second test also turns down characters that Windows does not allow in
    // file names, such as the colon of a drive or stream.
    if (!handler || !is_safe_component(*handler) ||
        handler->find_first_of(":*?\"<>|") != std::string::npos) {
        lg().error("The configured context-menu handler is not a bare file name: " +
                   handler.value_or("(none)"));
        return std::nullopt;
    }
    std::error_code ec;
    // The overload with an error code does not throw for a file system error; a path that cannot
    // be examined counts as no regular file and is refused like a missing one.
    if (!fs::is_regular_file(folder / *handler, ec)) {
        lg().error("The context-menu handler " + *handler + " is not in the program folder " +
                   folder.string());
        return std::nullopt;
    }
    ShellValues v;
    v.icon_path = exe.string();
    v.handler_path = (folder / *handler).string();
    v.version_text = version_text;
    auto& device = initialize::device_details();
    v.platform_type = device.text("platformType").value_or("");
    v.platform_version = device.text("platformVersion").value_or("");
    return v;
}

// The argument order is what the handler receives, so it must change on both sides together. "%1"
// is the placeholder the shell replaces with the selected item; it is quoted so that a path with
// spaces stays one argument.
std::string move_command(const ShellValues& values, const std::string& sync_folder,
                         const std::string& cmd_type) {
    return quote_argument(values.handler_path) + " " + quote_argument("%1") + " " +
           quote_argument(sync_folder) + " " + quote_argument(values.version_text) + " " +
           quote_argument(values.platform_type) + " " + quote_argument(values.platform_version) +
           " " + quote_argument(cmd_type);
}

std::string applies_to_condition(const std::string& root_path) {
    const std::string profile = required_env("USERPROFILE");
    // The parent of the profile is cut off at the last separator: C:\Users\sam gives C:\Users,
    // which keeps the verb off the folder that holds the profiles as well. A profile path without
    // a separator gives an empty string.
    const auto cut = profile.find_last_of("\\/");
    const std::string system_root = required_env("SYSTEMROOT");
    const std::string paths[9] = {
        cut == std::string::npos ? std::string() : profile.substr(0, cut),
        profile,
        root_path,
        system_root,
        system_root + "\\System32",
        required_env("PROGRAMW6432"),
        required_env("PROGRAMFILES(x86)"),
        required_env("LOCALAPPDATA"),
        required_env("PROGRAMDATA"),
    };
    // Produces one negated group, NOT (a OR b OR ... ), with nine path comparisons. The first two
    // entries are written out and the loop adds entries 2 to 8, so a longer array needs a new loop
    // bound as well.
    std::string out = "NOT (System.ItemPathDisplay:=\"" + paths[0] + "\"";
    out += " OR System.ItemPathDisplay := \"" + paths[1] + "\"";
    for (int i = 2; i < 9; ++i) out += " OR System.ItemPathDisplay:=\"" + paths[i] + "\"";
    out += " )";
    return out;
}

// Creates the keys from the outside in, then sets the values. A missing sync folder is an error,
// because the AppliesTo condition cannot be built without one.
void add_context_menu(const std::string& filetype, const std::string& registry_title,
                      const std::string& command, const std::optional<std::string>& title,
                      const std::optional<std::string>& icon_path,
                      const std::optional<std::string>& root_path, bool multi_select) {
    const std::string verb = sub(sub(sub(kClasses, filetype), "shell"), registry_title);
    const std::string command_key = sub(verb, "command");
    bool classes_open = false;
    bool verb_created = false;
    bool command_created = false;
    try {
        if (!root_path) throw std::runtime_error("no sync folder given");
        // Built before the first registry call, so an unset environment variable ends the attempt
        // with nothing written.
        const std::string applies_to = applies_to_condition(*root_path);
        reg::open_key(kClasses);
        classes_open = true;
        reg::create_key(sub(kClasses, filetype));
        reg::create_key(sub(sub(kClasses, filetype), "shell"));
        // The result tells whether the key is new. Only then may the handler below delete it; a
        // verb that was already registered has to survive a failed refresh.
        verb_created = reg::create_key(verb);
        command_created = reg::create_key(command_key);
        // An empty value name addresses the key's default value, which Explorer shows as the
        // caption of the verb.
        if (title) reg::set_value(verb, "", *title);
        if (icon_path) reg::set_value(verb, "Icon", *icon_path);
        reg::set_value(verb, "AppliesTo", applies_to);
        // "Player" lets Explorer offer the verb for a selection of several items, while "Single"
        // limits it to one.
        reg::set_value(verb, "MultiSelectModel", multi_select ? "Player" : "Single");
        reg::set_value(command_key, "", command);
        // Everything is written at this point. Clearing the flag makes the handler return early,
        // so an exception from the log line does not take a finished verb away.
        classes_open = false;
        lg().info("Added context menu to the right click");
    } catch (const std::exception& e) {
        lg().exception("Exception occurred while adding " + command +
                       " option to 'RightClick' = " + e.what());
        if (!classes_open) return;
        // Only what this call created goes: an earlier registration stays.
        if (command_created) undo([&] { reg::delete_key(command_key); });
        if (verb_created) undo([&] { reg::delete_key(verb); });
    }
}

// Works from the inner key outwards. Any exception, also from opening a verb that is not there,
// ends the removal and is only logged, so the loop in remove_shell_integration goes on with the
// next verb.
void delete_context_menu(const std::string& filetype, const std::string& registry_title) {
    const std::string verb = sub(sub(sub(kClasses, filetype), "shell"), registry_title);
    try {
        reg::open_key(verb);
        reg::delete_key(sub(verb, "command"));
        reg::delete_key(verb);
    } catch (const std::exception& e) {
        lg().exception(std::string("Exception occurred while removing Move option to "
                                   "'RightClick' = ") +
                       e.what());
    }
}

std::string clsid_text() {
    auto id = initialize::config_text("appId");
    if (!id || id->empty()) throw std::runtime_error("the configuration has no appId");
    return "{" + *id + "}";
}

// Writes the entry in three stages: the class under CLSID, its listing under the desktop's
// NameSpace, and the value that keeps its icon off the desktop. On Linux a bookmark takes the
// place of all this.
void add_navigation_pane(const std::string& folder_path) {
    if (platform::is_linux()) return add_bookmark(folder_path);
    std::string clsid;
    try {
        clsid = clsid_text();
    } catch (const std::exception&) {
        lg().exception("Exception occurred while adding Navigation pane: no application id");
        return;
    }
    const std::string icon = platform::executable_path().string();
    const std::string entry = sub(kClsidRoot, clsid);
    const std::string default_icon = sub(entry, "DefaultIcon");
    const std::string server = sub(entry, "InProcServer32");
    const std::string instance = sub(entry, "Instance");
    const std::string bag = sub(instance, "InitPropertyBag");
    const std::string shell_folder = sub(entry, "ShellFolder");
    const std::string name_space = sub(kDesktop, "NameSpace");
    const std::string name_space_entry = sub(name_space, clsid);

    // Which keys (and the one value) this call created, so that a failure
    // removes exactly those, children before parents.
    struct Created {
        bool entry = false, default_icon = false, server = false, instance = false, bag = false,
             shell_folder = false, name_space = false, name_space_entry = false,
             start_panel = false, start_panel_value = false;
    } made;
    // Names the stage being written and so selects the group of undo steps in the handler. It
    // advances only after the parent key of the first two stages has opened, so a failure to open
    // CLSID undoes nothing.
    enum class Phase { none, clsid, desktop, start_panel } phase = Phase::none;
    try {
        reg::open_key(kClsidRoot);
        phase = Phase::clsid;
        made.entry = reg::create_key(entry);
        reg::set_value(entry, "", "OrvaCloud");
        reg::set_dword(entry, "SortOrderIndex", 66);
        // Pins the entry, which is what makes it show in Explorer's navigation pane.
        reg::set_dword(entry, "System.IsPinnedToNameSpaceTree", 1);
        made.default_icon = reg::create_key(default_icon);
        if (!icon.empty()) reg::set_value(default_icon, "", icon, "REG_EXPAND_SZ");
        made.server = reg::create_key(server);
        reg::set_value(server, "", required_env("SYSTEMROOT") + "\\system32\\shell32.dll",
                       "REG_EXPAND_SZ");
        made.instance = reg::create_key(instance);
        reg::set_value(instance, "", "", "REG_EXPAND_SZ");
        reg::set_value(instance, "CLSID", kFolderShortcutClsid, "REG_EXPAND_SZ");
        made.bag = reg::create_key(bag);
        reg::set_value(bag, "", "");
        reg::set_dword(bag, "Attributes", 17);
        // The folder the entry shows. update_navigation_path and reset_navigation_path later
        // rewrite this same value, without touching the rest of the class.
        reg::set_value(bag, "TargetFolderPath", folder_path);
        made.shell_folder = reg::create_key(shell_folder);
        reg::set_value(shell_folder, "", "");
        reg::set_dword(shell_folder, "Attributes", 4034920525u);
        reg::set_dword(shell_folder, "FolderValueFlags", 40);

        reg::open_key(kDesktop);
        phase = Phase::desktop;
        made.name_space = reg::create_key(name_space);
        made.name_space_entry = reg::create_key(name_space_entry);
        reg::set_value(name_space_entry, "", "OrvaCloud");

        phase = Phase::start_panel;
        made.start_panel = reg::create_key(kNewStartPanel);
        // Has to be asked before the value is set; afterwards it would exist in any case, and the
        // undo could not tell an earlier value from ours.
        made.start_panel_value = !reg::value_exists(kNewStartPanel, clsid);
        // Under HideDesktopIcons a value of 1 hides the icon of that class, so the entry stays in
        // the navigation pane without a second icon on the desktop.
        reg::set_dword(kNewStartPanel, clsid, 1);
        // With no stage active, an exception from the log line below matches no undo branch and
        // the finished entry stays.
        phase = Phase::none;
        lg().info("Navigation Pane created");
    } catch (const std::exception& e) {
        lg().exception(std::string("Exception occurred while adding Navigation pane: ") + e.what());
        if (phase == Phase::clsid) {
            if (made.shell_folder) undo([&] { reg::delete_key(shell_folder); });
            if (made.bag) undo([&] { reg::delete_key(bag); });
            if (made.instance) undo([&] { reg::delete_key(instance); });
            if (made.server) undo([&] { reg::delete_key(server); });
            if (made.default_icon) undo([&] { reg::delete_key(default_icon); });
            if (made.entry) undo([&] { reg::delete_key(entry); });
        } else if (phase == Phase::desktop) {
            if (made.name_space_entry) undo([&] { reg::delete_key(name_space_entry); });
            if (made.name_space) undo([&] { reg::delete_key(name_space); });
        } else if (phase == Phase::start_panel) {
            if (made.start_panel_value && reg::value_exists(kNewStartPanel, clsid)) {
                undo([&] { reg::delete_value(kNewStartPanel, clsid); });
            }
            if (made.start_panel) undo([&] { reg::delete_key(kNewStartPanel); });
        }
    }
}

// A missing property bag is taken as a missing entry, and the whole entry is registered first.
// Control then falls through, so the path is written once more, this time as REG_EXPAND_SZ.
void update_navigation_path(const std::string& path) {
    if (platform::is_linux()) return add_bookmark(path);
    try {
        const std::string bag = property_bag_key();
        if (!reg::key_exists(bag)) {
            lg().info("The navigation pane entry is missing; it is registered again");
            add_navigation_pane(path);
        }
        reg::open_key(bag);
        reg::set_value(bag, "TargetFolderPath", path, "REG_EXPAND_SZ");
    } catch (const std::exception&) {
        lg().exception("error while update navigation path");
    }
}

void update_navigation_icon() {
    if (platform::is_linux()) return;  // a bookmark has no icon of its own
    try {
        const std::string key = sub(entry_key(), "DefaultIcon");
        reg::open_key(key);
        reg::set_value(key, "", platform::executable_path().string(), "REG_EXPAND_SZ");
    } catch (const std::exception&) {
        lg().exception("error while update navigation path");
    }
}

// On Windows only the target is emptied and the entry's keys stay, ready for the next
// update_navigation_path. On Linux the bookmark itself is removed.
void reset_navigation_path() {
    if (platform::is_linux()) return remove_bookmark();
    try {
        const std::string bag = property_bag_key();
        reg::open_key(bag);
        reg::set_value(bag, "TargetFolderPath", "", "REG_EXPAND_SZ");
    } catch (const std::exception&) {
        lg().exception("error while resetting navigation pane folder path to none");
    }
}

void ensure_navigation_pane(const std::string& sync_folder) {
    if (platform::is_linux()) {
        // Reading the file costs less than a write: only a missing line is
        // written again.
        try {
            if (!sync_folder.empty() && !desktop::has_bookmark(sync_folder)) {
                add_bookmark(sync_folder);
            }
        } catch (const std::exception& e) {
            lg().error(std::string("The file manager's side pane could not be read: ") + e.what());
        }
        return;
    }
    std::string clsid;
    try {
        clsid = clsid_text();
    } catch (const std::exception&) {
        lg().exception("Exception occurred during NameSpace key: no application id");
        return;
    }
    std::optional<reg::RegValue> value;
    try {
        // An absent value and a failed read both leave `value` empty, and both lead to a new
        // registration below.
        value = reg::read_value(namespace_entry_key(), "");
    } catch (const std::exception& e) {
        lg().exception("Exception occurred during NameSpace key for appid " + clsid +
                       ". Error:: " + e.what());
    }
    lg().info("value for NameSpace key for appid " + clsid + " = " +
              (value ? "('" + value->data + "', " + value->type + ")" : std::string("None")));
    if (!value) add_navigation_pane(sync_folder);
}

// On the registry side this makes three options times two file types, six verbs. Each
// add_context_menu call handles its own failure, so one verb that cannot be written does not stop
// the others or the navigation path.
void register_shell_integration(const std::string& sync_folder, const ShellValues& values) {
    if (platform::is_linux()) {
        install_menu_actions(sync_folder, values);
        add_bookmark(sync_folder);
        return;
    }
    for (const auto& option : context_option_list()) {
        const std::string command = move_command(values, sync_folder, option.cmd_type);
        for (const auto& type : context_file_types()) {
            add_context_menu(type, option.name, command, option.title, values.icon_path,
                             sync_folder, option.multiselect);
        }
    }
    update_navigation_path(sync_folder);
}

bool shell_integration_current(const std::string& sync_folder, const ShellValues& values) {
    // Uses the same command list and target as install_menu_actions, so a moved handler, another
    // sync folder or a new version text shows up as a difference.
    return desktop::menu_actions_current(menu_commands(true), menu_target(sync_folder, values));
}

void remove_shell_integration(bool all) {
    if (platform::is_linux()) {
        remove_menu_actions(all);
        if (all) remove_bookmark();
        return;
    }
    for (const auto& option : context_option_list()) {
        // On a partial removal the move verb is passed over for both file types, which leaves two
        // options times two types, four verbs to delete.
        if (!all && option.cmd_type == "0xA0") continue;
        for (const auto& type : context_file_types()) delete_context_menu(type, option.name);
    }
    if (all) reset_navigation_path();
}

}  // namespace orvacloud::utils
