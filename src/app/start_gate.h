// The start gate of every screen that begins signed-in work: the device
// details, the network gate for the screen's work and, on Windows, the
// navigation-pane entry registered again when it went missing.  UI thread.
#pragma once

#include <functional>
#include <string>

namespace orvacloud::main {

// Starts `callback` behind the network gate of `work` (its failure count
// reset to 0) on a later turn of the event loop; never within this call.
void orvacloud_init(const std::string& work, std::function<void()> callback);

// The sign-in screen's work once the network answers: the device-settings
// job and the app update check.
void orvacloud_init_login();
// The folder picker's work when it is the first screen: the same and the
// analytics upload.
void orvacloud_init_folder_picker();
// The sync-folder location screen's, when it is the first screen: the
// device-settings job, the app update check, then the analytics upload.
void orvacloud_init_home_loc();
// The missing-sync-folder screen's, when it is the first screen: the
// device-settings job, the first app update check armed to run after
// appUpdateScheduleTime seconds (so its window does not cover this screen
// at once), then the analytics upload.
void orvacloud_init_fault_win();

// The signed-in user's sync folder ("" when no user or parent is stored).
std::string current_sync_folder();

}  // namespace orvacloud::main
