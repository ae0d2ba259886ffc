// Stand-in for the macOS bookmarks: the data is a marker and the path.
#include <filesystem>
#include <mutex>

#include "platform/bookmarks.h"

namespace orvacloud::platform::bookmarks {

namespace {

constexpr const char* kMarker = "bookmark-v1:";
// Guards g_panel, which may be replaced on one thread while another opens the panel.
std::mutex g_mutex;
std::function<std::optional<std::string>(const std::string&, const std::string&)> g_panel;

}  // namespace

std::optional<std::string> create(const std::string& folder, std::string& error) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        error = "no such folder: " + folder;
        return std::nullopt;
    }
    // For "/home/u/Docs" the data is "bookmark-v1:/home/u/Docs".
    return kMarker + folder;
}

Resolution resolve(const std::string& data) {
    Resolution r;
    const std::string marker = kMarker;
    // Searching from position 0 backwards tests only the start, so a marker further inside does
    // not count.
    if (data.rfind(marker, 0) != 0) {
        r.error = "not bookmark data";
        return r;
    }
    const std::string path = data.substr(marker.size());
    std::error_code ec;
    // The folder is checked again because it may have been removed or replaced by a file since the
    // data was made.
    if (!std::filesystem::is_directory(path, ec)) {
        r.error = "the bookmarked folder is gone";
        return r;
    }
    r.path = path;
    return r;
}

bool start_access(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::optional<std::string> choose_folder(const std::string& start, const std::string& message) {
    std::function<std::optional<std::string>(const std::string&, const std::string&)> panel;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock and called after its release, so a hook may itself call
        // set_panel_hook without a deadlock.
        panel = g_panel;
    }
    if (panel) return panel(start, message);
    return std::nullopt;
}

void set_panel_hook(
    std::function<std::optional<std::string>(const std::string&, const std::string&)> hook) {
    std::lock_guard lock(g_mutex);
    // A nullptr arrives as an empty function, which choose_folder treats as Cancel.
    g_panel = std::move(hook);
}

}  // namespace orvacloud::platform::bookmarks
