/*
 * Decides which platform's branches run and where the client keeps its data, from the build target
 * and environment variables. The variables are read afresh on each call, so a change takes effect
 * at the next one. name() feeds the is_ functions and through them app_folder, while separator and
 * paths_ignore_case go by the build target.
 */
#include "platform/platform.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace orvacloud::platform {

std::optional<std::string> env(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string name() {
    auto forced = env("ORVACLOUD_PLATFORM");
    // Other values are ignored and the build target decides.
    if (forced && (*forced == "darwin" || *forced == "win32" || *forced == "linux")) return *forced;
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

bool is_win32() { return name() == "win32"; }
bool is_darwin() { return name() == "darwin"; }
bool is_linux() { return name() == "linux"; }

bool is_64bit_system() {
    if (auto forced = env("ORVACLOUD_SYSTEM_BITS"); forced && *forced == "32") return false;
#if defined(_WIN32)
    auto x86 = env("PROGRAMFILES(X86)");
    return x86 && !x86->empty();
#else
    struct utsname u {};
    // Without a machine name, this program's own pointer size decides.
    if (::uname(&u) != 0) return sizeof(void*) == 8;
    // Matches names such as "x86_64" and "aarch64".
    return std::string(u.machine).find("64") != std::string::npos;
#endif
}

bool paths_ignore_case() {
#if defined(_WIN32)
    return true;
#else
    auto forced = env("ORVACLOUD_PATHS_IGNORE_CASE");
    return forced && *forced == "1";
#endif
}

char separator() {
#if defined(_WIN32)
    return '\\';
#else
    return '/';
#endif
}

std::filesystem::path local_app_data() {
    // Here and for XDG_DATA_HOME an empty value counts as unset.
    if (auto v = env("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path(*v);
    auto home = env("HOME");
    // Without HOME the path is relative to the working directory.
    return std::filesystem::path(home ? *home : std::string(".")) / ".local" / "share";
}

std::filesystem::path app_folder() {
    if (is_darwin()) {
        auto home = env("HOME");
        return std::filesystem::path(home ? *home : std::string(".")) / "Library" /
               "Application Support" / "OrvaCloud";
    }
    return local_app_data() / "OrvaCloud";
}

}  // namespace orvacloud::platform
