/*
 * Registers a program to start at login, removes that registration and reads it back. mechanism()
 * chooses between the Run value, the login item and the XDG autostart entry, and register_program,
 * unregister_program and registered each branch on its answer, so they agree only while the
 * environment stays the same. The Run value goes through the registry functions, the login item is
 * a switch in a small JSON file, and the autostart entry is a desktop file. Registry and file
 * errors are turned into StartupError, except in the login item functions, which answer with a
 * bool.
 */
#include "platform/startup.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace orvacloud::platform::startup {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "orvacloud.desktop";
constexpr const char* kExecKey = "Exec=";

fs::path login_item_file() { return app_folder() / "login_item.json"; }

// Both command builders call this first. A newline in the path would otherwise end the Exec line
// and let the rest of the path be read as further lines of the entry.
void refuse_control_characters(const std::string& path) {
    // unsigned char matters: with a signed char the bytes of UTF-8 letters would be negative and
    // fall below 0x20.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            throw StartupError("the program path holds a control character: " + path);
        }
    }
}

// Returns the Exec value as it stands in the file, with the escapes of desktop_exec still in
// place. A missing file, or one without an Exec line in its main group, gives nullopt.
std::optional<std::string> entry_exec() {
    std::error_code ec;
    const fs::path entry = autostart_entry();
    if (!fs::exists(entry, ec)) return std::nullopt;
    std::string text;
    try {
        text = read_whole_file(entry);
    } catch (const std::exception& e) {
        throw StartupError("cannot read " + entry.string() + ": " + e.what());
    }
    std::istringstream lines(text);
    std::string line;
    bool in_entry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            // Each group header switches the flag, so an Exec line of another group, such as a
            // desktop action, is passed over.
            in_entry = line == "[Desktop Entry]";
        } else if (in_entry && line.rfind(kExecKey, 0) == 0) {
            return line.substr(std::char_traits<char>::length(kExecKey));
        }
    }
    return std::nullopt;
}

}  // namespace

Mechanism mechanism() {
#if defined(_WIN32)
    return Mechanism::run_value;
#elif defined(__APPLE__)
    return Mechanism::login_item;
#else
    // Read on each call, not cached. Values other than these two fall through to the XDG entry.
    const auto forced = env("ORVACLOUD_PLATFORM");
    if (forced && *forced == "darwin") return Mechanism::login_item;
    if (forced && *forced == "win32") return Mechanism::run_value;
    return Mechanism::xdg_autostart;
#endif
}

std::string run_command(const fs::path& program) {
    const std::string path = program.string();
    refuse_control_characters(path);
    // Windows paths cannot hold a double quote; anywhere else it would end
    // the quoted program early.
    if (path.find('"') != std::string::npos) {
        throw StartupError("the program path holds a double quote: " + path);
    }
    return "\"" + path + "\"";
}

std::string desktop_exec(const fs::path& program) {
    const std::string path = program.string();
    refuse_control_characters(path);
    // Inside the quotes the entry format reserves " ` $ and \ (each behind a
    // backslash); then the string value's own escape doubles every
    // backslash, and % is written %% so no field code is read.
    std::string quoted = "\"";
    // First pass, the quoting: /opt/a$b becomes "/opt/a\$b", quotes included.
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    // Second pass, over the quoted text, so that it also doubles the backslashes just added:
    // "/opt/a\$b" becomes "/opt/a\\$b". One backslash in the path ends up as four, and 50% as
    // 50%%. Merging or swapping the passes would break this.
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out;
}

fs::path autostart_dir() {
    // An empty or relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
    if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty() && fs::path(*v).is_absolute()) {
        return fs::path(*v) / "autostart";
    }
    auto home = env("HOME");
    // Without HOME the folder is relative to the current directory.
    return fs::path(home ? *home : std::string(".")) / ".config" / "autostart";
}

fs::path autostart_entry() { return autostart_dir() / kEntryName; }

void register_program(const fs::path& program) {
    switch (mechanism()) {
        case Mechanism::run_value:
            try {
                // set_value does not create the key, so a missing Run key is an error. A path
                // refused by run_command throws StartupError, which passes the handler below
                // unchanged.
                registry::set_value(kRunKey, kRunValue, run_command(program), "REG_SZ");
            } catch (const registry::RegistryError& e) {
                throw StartupError(e.what());
            }
            return;
        case Mechanism::login_item:
            // `program` is not used here: the login item stands for the launcher's bundle id.
            if (!set_login_item(true)) throw StartupError("the login item was not switched on");
            return;
        case Mechanism::xdg_autostart: {
            // Built outside the try, so a path refused by desktop_exec keeps its own message and
            // is not reported as a failed write.
            const std::string entry = "[Desktop Entry]\nType=Application\nName=OrvaCloud\n" +
                                      std::string(kExecKey) + desktop_exec(program) +
                                      "\nX-GNOME-Autostart-enabled=true\n";
            try {
                fs::create_directories(autostart_dir());
                write_file_atomically(autostart_entry(), entry);
            } catch (const std::exception& e) {
                throw StartupError("cannot write " + autostart_entry().string() + ": " + e.what());
            }
            return;
        }
    }
}

void unregister_program() {
    switch (mechanism()) {
        case Mechanism::run_value:
            // Checked first because delete_value reports a missing value and other failures with
            // the same exception type. When the key itself is missing, delete_value throws and the
            // result is a plain StartupError.
            if (registry::key_exists(kRunKey) && !registry::value_exists(kRunKey, kRunValue)) {
                throw NotRegistered(std::string("the value ") + kRunValue + " does not exist");
            }
            try {
                registry::delete_value(kRunKey, kRunValue);
            } catch (const registry::RegistryError& e) {
                throw StartupError(e.what());
            }
            return;
        case Mechanism::login_item:
            if (!set_login_item(false)) throw StartupError("the login item was not switched off");
            return;
        case Mechanism::xdg_autostart: {
            std::error_code ec;
            const fs::path entry = autostart_entry();
            // symlink_status does not follow links, so a dangling link counts as an entry and is
            // removed, not its target.
            if (!fs::exists(fs::symlink_status(entry, ec))) {
                throw NotRegistered(entry.string() + " does not exist");
            }
            if (!fs::remove(entry, ec) || ec) {
                throw StartupError("cannot remove " + entry.string() + ": " + ec.message());
            }
            return;
        }
    }
}

std::optional<std::string> registered() {
    switch (mechanism()) {
        case Mechanism::run_value:
            try {
                return registry::try_read(kRunKey, kRunValue);
            } catch (const registry::RegistryError& e) {
                throw StartupError(e.what());
            }
        case Mechanism::login_item:
            if (login_item_enabled()) return std::string(kLauncherBundleId);
            return std::nullopt;
        case Mechanism::xdg_autostart:
            return entry_exec();
    }
    return std::nullopt;
}

// The state is written whole for both on and off; switching off keeps the file with "enabled"
// false.
bool set_login_item(bool enabled) {
    nlohmann::json state{{"bundle", kLauncherBundleId}, {"enabled", enabled}};
    try {
        fs::create_directories(login_item_file().parent_path());
        write_file_atomically(login_item_file(), state.dump());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool login_item_enabled() {
    try {
        const auto state = nlohmann::json::parse(read_whole_file(login_item_file()));
        // A missing "enabled" reads as off. One that is not a boolean, or a state that is not an
        // object, makes value() throw, which also ends as off.
        return state.value("enabled", false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvacloud::platform::startup
