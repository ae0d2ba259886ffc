// Seams to the client's lifecycle, sign-in and sync work that later parts of
// the client fill in: process exit, sign-out, the command server, the
// launcher's splash and the re-sync comparison.  Each has a working default.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::root {
class Root;
}

namespace orvacloud::main {

// Ends the client: the installed handler, else lifecycle::exit_client (the
// shutdown clean-up when a user is recorded or a logout runs, and only
// while the clean-up is on; then the end of the process).  UI thread.
void exit_app();
void set_exit_handler(std::function<void()> handler);
// Whether the exit runs the shutdown clean-up (off by default: before the
// application object exists, and after a start that stopped on an unusable
// database).
void set_clean_up_on_exit(bool clean_up);

// Ends the process with `code` (tests replace it).
void end_process(int code);
void set_end_process(std::function<void(int)> fn);

// The sign-out after a refused token refresh.  Must not wait: the default
// hands it to the UI thread, which shows the sign-in screen.
void request_logout();
void set_logout_handler(std::function<void()> handler);

// Closes the launcher's splash (nothing by default).
void splash_close();
void set_splash_close(std::function<void()> fn);

// Starts the context-menu command server on its thread with the screen
// manager (nothing until the command server is built).
void start_context_menu_server(root::Root* root);
void set_context_menu_server(std::function<void(root::Root*)> fn);

// Differences between the sync folder and the object tree: files to
// download, files to upload, folders to download, folders to upload.
struct ResyncDelta {
    Json dwn_data = Json::object();
    Json upl_data = Json::object();
    Json dwn_folders = Json::array();
    Json upl_folders = Json::array();
    // The comparison failed (logged): nothing is known to be equal.
    bool failed = false;
    bool empty() const {
        return dwn_data.empty() && upl_data.empty() && dwn_folders.empty() && upl_folders.empty();
    }
};
// Runs the sync engine's comparison unless a replacement is installed.
ResyncDelta get_delta_for_resync(const std::string& user_id, const std::string& root_folder);
void set_delta_for_resync(std::function<ResyncDelta(const std::string&, const std::string&)> fn);

// Back to the defaults (tests).
void reset_lifecycle_seams();

}  // namespace orvacloud::main
