// Starting the client when the user signs in to the system: the per-user
// Run value on Windows (the registry stand-in where ORVACLOUD_PLATFORM=win32
// asks for it off Windows), the login item of the launcher on macOS (a
// stand-in file off macOS, with ORVACLOUD_PLATFORM=darwin), and an XDG
// autostart entry on the other systems.  Each registration can be read back.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvacloud::platform::startup {

// A registration that could not be written, read or removed, or a program
// path that cannot be written as a command line.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nothing was registered to remove (a missing Run value or entry).
class NotRegistered : public StartupError {
public:
    using StartupError::StartupError;
};

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "orvacloud_desktop";
// The launcher application that macOS starts at login.
inline constexpr const char* kLauncherBundleId = "com.orvacloud.desktop.launcher";

enum class Mechanism { run_value, login_item, xdg_autostart };
Mechanism mechanism();

// The Run value's data for `program`: the path in double quotes, so a path
// with blanks is one program and never a command with arguments.
std::string run_command(const std::filesystem::path& program);
// The desktop entry's Exec value for `program`: one quoted argument with
// the characters the entry format reserves escaped.
std::string desktop_exec(const std::filesystem::path& program);

// Registers `program` to start at login, replacing an earlier registration.
// Throws StartupError.
void register_program(const std::filesystem::path& program);
// Removes the registration.  Throws NotRegistered when there is none, and
// StartupError when it cannot be removed.
void unregister_program();
// What is registered: the Run value's data, the entry's Exec value, or the
// launcher's bundle id while the login item is on; nullopt when nothing is.
std::optional<std::string> registered();

// The login item of the launcher (macOS): switched on or off; true when the
// system accepted the switch.  Off macOS a file in the application folder
// holds the switch.
bool set_login_item(bool enabled);
bool login_item_enabled();

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path autostart_dir();
std::filesystem::path autostart_entry();

}  // namespace orvacloud::platform::startup
