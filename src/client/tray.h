// What the tray panel asks of the core: the profile header, the start of a
// signed-in client's work, the supervisor, a sync on request, the pause
// switch's checks, the web portal link and the sync folder.  Every call
// blocks unless said otherwise; none throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"

namespace orvacloud::client {

// The header of the tray panel.  Names come from the stored user row, the
// e-mail address and the plan ring from the service (the stored address
// when the service cannot tell).
struct TrayHeader {
    std::string user_id;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email;
    // Red, green, blue, alpha of the ring around the avatar: blue for a
    // premium plan, grey otherwise, invisible when the service failed.
    std::array<double, 4> ring{0, 0, 0, 0};
    // The profile picture when a readable, non-empty one is stored.
    std::string picture;
};
// Fails (logged) when the stored user row cannot be read or has no first
// name to build the sync folder from.
Result<TrayHeader> tray_header();

// The start of the signed-in work, in order: the Explorer verbs and the
// navigation pane when missing or written by another program path, the
// device-settings, app-update and analytics jobs, the fetch of the cloud
// tree (skipped while one runs), the supervisor.  Fails (logged) when the
// user row cannot be read; the jobs armed before stay armed.
Result<Done> start_tray_work();

// The Explorer verbs and the navigation-pane entry, registered again when
// missing or written for another program path (win32); the sync folder in
// the state file (darwin).  Never throws.
void add_context_n_navigation_pane();

// Whether the user has saved backup folders.
bool backup_enabled();

// Starts the supervisor unless a live one runs; true when one was started.
bool start_supervisor();

// The network probe of the client: false pauses the workers and shows the
// offline texts on the tray.
bool network_check();

// A delta run now on the thread "manual_delta_sync": refused with a text
// when the network is down or the previous run on request still runs.
Result<Done> start_manual_delta_sync();
// Whether the tray panel exists: the automatic delta runs then refresh its
// header and show their alerts on it.  UI thread.
void set_tray_loaded(bool loaded);
bool tray_loaded();

// Free bytes of the drive of the sync folder; nullopt when unknown.
std::optional<std::uint64_t> sync_drive_free_bytes();

// Records the analytics event "User_Option_Clicked" for `option`.
void record_option_clicked(const std::string& option);

// The one-time address of the user's files on the web portal, or the
// service's public web site when the service gives none.  Only https.
std::string web_portal_link();
// The public web site (configuration `publicWebURL`).
std::string public_web_site();

// The user's sync folder and the folder that holds it; nullopt when the
// user row or the parent folder cannot be read.
std::optional<std::string> sync_folder();
std::optional<std::string> sync_folder_parent();

}  // namespace orvacloud::client
