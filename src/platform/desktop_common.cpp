/*
 * Adds commands to the context menus of Nautilus, Nemo and KDE's file manager, and keeps entries
 * in GTK's bookmarks file. A menu command becomes four files: a launcher script, the same script
 * again for Nautilus, and a Nemo action and a KDE service menu that both run the launcher by its
 * path. The functions that generate this text touch no file, so installing writes their result and
 * the currency check compares it with the disk. Bookmark changes read the whole list, edit it in
 * memory and write it back. Folders are worked out from the environment on each call, not stored.
 */
#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace orvacloud::platform::desktop {

namespace fs = std::filesystem;

namespace {

// A variable that is unset, empty or relative is ignored: with XDG_DATA_HOME=data the result is
// $HOME/.local/share. Without a usable HOME the path becomes relative to the current folder.
fs::path home_subfolder(const char* variable, const char* fallback) {
    if (auto v = env(variable); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
    auto home = env("HOME");
    return fs::path(home && !home->empty() ? *home : std::string(".")) / fallback;
}

// One word for a POSIX shell: single quotes, each quote inside closed,
// escaped and reopened.  Nothing between single quotes is expanded.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close,
            // escaped quote, reopen.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The launcher as one Exec argument of a desktop file: in double quotes,
// with nothing in it that the Exec rules or a shell would read.
std::string exec_program(const fs::path& launcher) {
    const std::string text = launcher.string();
    // Unsigned, so that the bytes of UTF-8 names (0x80 and up) are not negative and caught by the
    // test for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\' ||
            c == '%') {
            throw std::runtime_error("the launcher path cannot be named in an Exec line: " + text);
        }
    }
    return "\"" + text + "\"";
}

// The id becomes a file name in several folders, and the title is both a file name and one line of
// the generated files. A slash would lead into another folder, and a line break would start a new
// line in a key file or script.
void check_command(const MenuCommand& command) {
    if (command.id.empty() ||
        !std::all_of(command.id.begin(), command.id.end(), [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        })) {
        throw std::invalid_argument("not a command file name: " + command.id);
    }
    if (command.title.empty() || command.title.find_first_of("/\n\r") != std::string::npos) {
        throw std::invalid_argument("not a menu caption: " + command.title);
    }
}

void write_file(const fs::path& target, const std::string& content, bool executable) {
    fs::create_directories(target.parent_path());
    AtomicFile file(target, FileAccess::owner_only);
    file.write(content);
    if (executable) {
        // The mode is set on the temporary file before the commit, so the target needs no second
        // step. Replacing the permissions gives the owner read, write and execute and clears the
        // bits of group and others.
        fs::permissions(file.temp_path(), fs::perms::owner_all, fs::perm_options::replace);
    }
    file.commit();
}

// A file that is missing, not regular or unreadable counts as different, so the caller sees a
// reason to write it again and no exception.
bool file_holds(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    try {
        return read_whole_file(path) == content;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_executable(const fs::path& path) {
    std::error_code ec;
    const auto perms = fs::status(path, ec).permissions();
    // The error must be tested too: a failed status reports perms::unknown, which has the execute
    // bit set.
    return !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path a bookmark line's URI names; empty for anything but file URIs.
std::string uri_path(const std::string& uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.rfind(scheme, 0) != 0) return {};
    std::string out;
    for (std::size_t i = scheme.size(); i < uri.size(); ++i) {
        // An escape needs two hex digits after the percent sign; otherwise the sign is kept as it
        // stands. In a%20b the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and the index skips
        // both digits.
        if (uri[i] == '%' && i + 2 < uri.size()) {
            const int hi = hex_value(uri[i + 1]);
            const int lo = hex_value(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += uri[i];
    }
    // GTK writes folders without a closing slash; compare them alike.
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The text is what gets written back; uri and label are parsed from it for matching only. Lines in
// a form this code does not know therefore survive a rewrite unchanged.
struct BookmarkLine {
    std::string text;
    std::string uri;
    std::string label;
};

std::vector<BookmarkLine> read_bookmarks() {
    std::vector<BookmarkLine> lines;
    std::error_code ec;
    // No file simply means no bookmarks. An exception from the read below goes to the caller,
    // before any write could replace the list with a shorter one.
    if (!fs::exists(bookmarks_file(), ec)) return lines;
    const std::string content = read_whole_file(bookmarks_file());
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        // A last line without a line break still counts, while a closing line break adds no empty
        // entry.
        if (end == std::string::npos) end = content.size();
        BookmarkLine line;
        line.text = content.substr(start, end - start);
        const auto space = line.text.find(' ');
        line.uri = line.text.substr(0, space);
        if (space != std::string::npos) line.label = line.text.substr(space + 1);
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void write_bookmarks(const std::vector<BookmarkLine>& lines) {
    std::string content;
    // Every line gets a line break, also a last one that had none. An empty list leaves an empty
    // file, which remove_empty_leftovers deletes.
    for (const auto& line : lines) content += line.text + "\n";
    fs::create_directories(bookmarks_file().parent_path());
    write_file_atomically(bookmarks_file(), content, FileAccess::keep);
}

// The form in which folders are compared with uri_path's result: /a/./b/../c/ becomes /a/c, and /
// stays. This works on the text alone, so symbolic links are not resolved.
std::string folder_key(const fs::path& folder) {
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

fs::path data_home() { return home_subfolder("XDG_DATA_HOME", ".local/share"); }
fs::path config_home() { return home_subfolder("XDG_CONFIG_HOME", ".config"); }

// remove_menu_actions builds this same path from its own folder argument, so a change here must be
// made there too.
fs::path launcher_path(const MenuTarget& target, const MenuCommand& command) {
    return target.launcher_folder / command.id;
}
// Nautilus shows a script under its file name and a folder as a submenu, hence the title as the
// name. Removing the script later needs the same title again.
fs::path nautilus_script_path(const MenuCommand& command) {
    return data_home() / "nautilus" / "scripts" / "OrvaCloud" / command.title;
}
fs::path nemo_action_path(const MenuCommand& command) {
    return data_home() / "nemo" / "actions" / (command.id + ".nemo_action");
}
fs::path kde_service_menu_path(const MenuCommand& command) {
    return data_home() / "kio" / "servicemenus" / (command.id + ".desktop");
}

std::string launcher_script(const MenuTarget& target, const MenuCommand& command) {
    check_command(command);
    std::string trailing;
    // Each fixed argument is quoted as one word, and the command's code comes last, after the
    // selected items.
    for (const auto& arg : target.trailing) trailing += " " + shell_word(arg);
    trailing += " " + shell_word(command.code);
    std::string out =
        "#!/bin/sh\n"
        "# OrvaCloud: \"" +
        command.title +
        "\" of the file manager's menu.  Written by OrvaCloud and\n"
        "# removed again when you sign out: changes made here are lost.\n"
        "# The selected items come as arguments: whole paths (Nemo, KDE), or the\n"
        "# names in the current folder (Nautilus).  Without any, Nautilus's list\n"
        "# of selected paths, one a line, stands in.\n"
        "for item do\n"
        "    shift\n"
        "    case $item in\n"
        "        /*) ;;\n"
        "        *://*) continue ;;\n"
        "        *) item=$PWD/$item ;;\n"
        "    esac\n"
        "    set -- \"$@\" \"$item\"\n"
        "done\n"
        "if [ $# -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
        "    # Split at line ends only, with no file-name expansion.\n"
        "    set -f\n"
        "    old_ifs=$IFS\n"
        "    IFS='\n"
        "'\n"
        "    # shellcheck disable=SC2086\n"
        "    set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
        "    IFS=$old_ifs\n"
        "    set +f\n"
        "fi\n"
        "[ $# -gt 0 ] || exit 0\n";
    // Nemo and KDE are told the limit in their own files, but a Nautilus script has no such
    // setting, so the script itself keeps only the first item. The count test before it makes sure
    // that there is a first one.
    if (!command.multiselect) out += "set -- \"$1\"\n";
    out += "exec " + shell_word(target.handler.string()) + " \"$@\"" + trailing + "\n";
    return out;
}

// The launcher's path is checked by exec_program, which throws rather than escapes. Nemo puts the
// selected paths in place of %F, and the Quote key has it quote them, so names with spaces stay
// whole.
std::string nemo_action(const MenuTarget& target, const MenuCommand& command) {
    check_command(command);
    return "[Nemo Action]\n"
           "Name=" +
           command.title +
           "\n"
           "Comment=OrvaCloud: " +
           command.title +
           "\n"
           "Exec=" +
           exec_program(launcher_path(target, command)) +
           " %F\n"
           "Icon-Name=folder-remote\n"
           "Selection=" +
           (command.multiselect ? "notnone" : "s") +
           "\n"
           "Extensions=any;\n"
           "Quote=single\n";
}

std::string kde_service_menu(const MenuTarget& target, const MenuCommand& command) {
    check_command(command);
    std::string out =
        "[Desktop Entry]\n"
        "Type=Service\n"
        "MimeType=all/all;\n"
        "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
        "X-KDE-Submenu=OrvaCloud\n"
        "Actions=run;\n";
    // This key belongs to the first group, so it has to come before the action's group header.
    if (!command.multiselect) out += "X-KDE-MaxNumberOfUrls=1\n";
    out +=
        "\n"
        "[Desktop Action run]\n"
        "Name=" +
        command.title +
        "\n"
        "Icon=folder-remote\n"
        "Exec=" +
        exec_program(launcher_path(target, command)) + " %F\n";
    return out;
}

void install_menu_actions(const std::vector<MenuCommand>& commands, const MenuTarget& target) {
    for (const auto& command : commands) {
        // All three texts are built before the first write, so a command that fails a check leaves
        // none of its files behind. Files of earlier commands in the list stay.
        const std::string script = launcher_script(target, command);
        const std::string nemo = nemo_action(target, command);
        const std::string kde = kde_service_menu(target, command);
        // The launcher goes first because the Nemo and KDE files point to it.
        write_file(launcher_path(target, command), script, true);
        write_file(nautilus_script_path(command), script, true);
        write_file(nemo_action_path(command), nemo, false);
        // Executable although it is no script: KDE does not accept a service menu from the user's
        // own folder without that bit.
        write_file(kde_service_menu_path(command), kde, true);
    }
}

// Generates the texts again and compares them byte for byte, so a new handler path, title or
// argument also counts as out of date. Only the listed commands are looked at; files left by
// others go unnoticed, and an empty list is current. A command that fails its check gives false
// here and throws in install_menu_actions.
bool menu_actions_current(const std::vector<MenuCommand>& commands, const MenuTarget& target) {
    try {
        for (const auto& command : commands) {
            const std::string script = launcher_script(target, command);
            if (!file_holds(launcher_path(target, command), script) ||
                !is_executable(launcher_path(target, command)) ||
                !file_holds(nautilus_script_path(command), script) ||
                !is_executable(nautilus_script_path(command)) ||
                !file_holds(nemo_action_path(command), nemo_action(target, command)) ||
                !file_holds(kde_service_menu_path(command), kde_service_menu(target, command)) ||
                !is_executable(kde_service_menu_path(command))) {
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void remove_menu_actions(const std::vector<MenuCommand>& commands,
                         const fs::path& launcher_folder) {
    std::error_code first;
    // A failure does not stop the loop: the other files still go, and the first error is thrown at
    // the end. A file that is already gone is no error, so a second call does no harm.
    auto remove = [&](const fs::path& path) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && !first) first = ec;
    };
    for (const auto& command : commands) {
        // Checked before any path is built: an empty id would name the launcher folder itself.
        check_command(command);
        remove(nautilus_script_path(command));
        remove(nemo_action_path(command));
        remove(kde_service_menu_path(command));
        remove(launcher_folder / command.id);
    }
    // The Nautilus submenu goes with its last script.
    std::error_code ec;
    const fs::path submenu = data_home() / "nautilus" / "scripts" / "OrvaCloud";
    if (fs::is_directory(submenu, ec) && fs::is_empty(submenu, ec)) fs::remove(submenu, ec);
    if (first) throw std::system_error(first, "cannot remove a file-manager action");
}

fs::path bookmarks_file() { return config_home() / "gtk-3.0" / "bookmarks"; }

std::string file_uri(const fs::path& folder) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : folder_key(folder)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: 0xC3 gives C and 3. With a signed char the index
            // could be negative.
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

bool has_bookmark(const fs::path& folder) {
    const std::string key = folder_key(folder);
    for (const auto& line : read_bookmarks()) {
        // Decoded paths are compared, so a URI that another program escaped differently still
        // matches. The label plays no part.
        if (uri_path(line.uri) == key) return true;
    }
    return false;
}

bool add_bookmark(const fs::path& folder, const std::string& label) {
    // A line break would split the entry in two. An empty label would match every bookmark without
    // a label, here and in remove_bookmarks.
    if (label.empty() || label.find_first_of("\n\r") != std::string::npos) {
        throw std::invalid_argument("not a bookmark label: " + label);
    }
    const std::string key = folder_key(folder);
    auto lines = read_bookmarks();
    bool present = false;
    bool changed = false;
    std::vector<BookmarkLine> kept;
    // The folder is tested before the label, so an entry for this folder stays, even under a label
    // the user changed. Entries with our label for another folder are dropped. Adding /b as X to
    // "/a X" and "/c Y" leaves "/c Y" and "/b X".
    for (auto& line : lines) {
        if (uri_path(line.uri) == key) {
            present = true;
        } else if (line.label == label && !line.uri.empty()) {
            changed = true;
            continue;
        }
        kept.push_back(std::move(line));
    }
    if (!present) {
        BookmarkLine line;
        line.uri = file_uri(folder);
        line.label = label;
        line.text = line.uri + " " + label;
        kept.push_back(std::move(line));
        changed = true;
    }
    // Nothing is written when the folder was present and no other entry had its label.
    if (changed) write_bookmarks(kept);
    return changed;
}

bool remove_bookmarks(const std::string& label) {
    auto lines = read_bookmarks();
    const auto before = lines.size();
    // Matching goes by label, so the folder need not be known; an entry that the user relabelled
    // stays.
    std::erase_if(
        lines, [&](const BookmarkLine& line) { return !line.uri.empty() && line.label == label; });
    if (lines.size() == before) return false;
    write_bookmarks(lines);
    return true;
}

void remove_empty_leftovers() {
    std::error_code ec;
    // Done before the folders, since this file would keep gtk-3.0 from being empty. A failed size
    // query returns the largest value, not 0, so the file stays.
    if (fs::is_regular_file(bookmarks_file(), ec) && fs::file_size(bookmarks_file(), ec) == 0 &&
        !ec) {
        fs::remove(bookmarks_file(), ec);
    }
    // Innermost first: a folder goes only once everything in it went.
    const fs::path data = data_home();
    const fs::path config = config_home();
    const fs::path folders[] = {data / "nautilus" / "scripts" / "OrvaCloud",
                                data / "nautilus" / "scripts",
                                data / "nautilus",
                                data / "nemo" / "actions",
                                data / "nemo",
                                data / "kio" / "servicemenus",
                                data / "kio",
                                config / "gtk-3.0",
                                config / "autostart"};
    for (const auto& folder : folders) {
        std::error_code folder_ec;
        // The link itself is examined, so a folder that is a symbolic link is left alone. Errors
        // are dropped, and the loop goes on with the next folder.
        if (fs::is_directory(fs::symlink_status(folder, folder_ec)) &&
            fs::is_empty(folder, folder_ec) && !folder_ec) {
            fs::remove(folder, folder_ec);
        }
    }
}

}  // namespace orvacloud::platform::desktop
