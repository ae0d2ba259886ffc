#include "platform/platform.h"

#include <cstdlib>

namespace orvacloud::platform {

std::optional<std::string> env(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string name() {
    auto forced = env("ORVACLOUD_PLATFORM");
    if (forced && *forced == "darwin") return "darwin";
#if defined(__APPLE__)
    return "darwin";
#else
    return "win32";
#endif
}

bool is_win32() { return name() == "win32"; }
bool is_darwin() { return name() == "darwin"; }

char separator() {
#if defined(_WIN32)
    return '\\';
#else
    return '/';
#endif
}

std::filesystem::path local_app_data() {
    if (auto v = env("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path(*v);
    auto home = env("HOME");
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
