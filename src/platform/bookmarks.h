// Security-scoped folder bookmarks of macOS: opaque data that, resolved,
// lets the process reach a folder the user chose once, and the folder panel
// that asks the user for one.  Elsewhere a stand-in with the same rules:
// the data names the folder, resolving fails when the folder is gone, and
// access starts on an existing folder.  The panel answers Cancel unless a
// test installs an answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvacloud::platform::bookmarks {

struct Resolution {
    std::optional<std::string> path;  // the folder, when resolved
    bool stale = false;
    std::optional<std::string> error;  // why it could not be resolved
};

// Bookmark data for a folder; nullopt (and `error` set) when none can be made.
std::optional<std::string> create(const std::string& folder, std::string& error);
Resolution resolve(const std::string& data);
// Starts access to a resolved folder; false when refused.
bool start_access(const std::string& path);

// The folder panel: folders only, one at a time, starting in `start`, with
// `message`.  The chosen folder, or nullopt for Cancel.
std::optional<std::string> choose_folder(const std::string& start, const std::string& message);
// Tests answer the panel (nullptr restores Cancel).
void set_panel_hook(
    std::function<std::optional<std::string>(const std::string& start, const std::string& message)>
        hook);

}  // namespace orvacloud::platform::bookmarks
