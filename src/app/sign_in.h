// What follows a successful sign-in: the user's data centre, the last
// sign-in record, the check of a returning user's sync folder, recording
// the sign-in and the set-up that leads to the folder picker or the
// sync-folder location screen.  UI thread.
#pragma once

#include <string>

#include "base/json.h"

namespace orvacloud::root {
class Root;
}

namespace orvacloud::main {

// The nine service addresses a data-centre entry gives the configuration.
extern const char* const kDataCentreKeys[9];

// Copies the addresses of the first entry of the application's data-centre
// list whose group code (any letter case) is `dc_code` into the
// configuration file and the configuration, through the one writer of the
// file.  A key the entry lacks keeps its working value; an address that is
// not https (http only to this machine) is refused with a log line.  False
// when no entry matched.
bool apply_data_centre(const std::string& dc_code);

// Records the sign-in: the user row and tokens, then the sign-in state
// (initial_logged_in after uninitialized, else logged_in), then the last
// sign-in record naming the user.  Throws when the row or the tokens could
// not be stored (the record then still names no new user).
void record_sign_in(const Json& user_details, const std::string& dc_code);

// The whole sign-in completion.  A failure is logged and shown to the user
// ("Sign-in could not be completed"); what was done before it stays.
void on_login_success(root::Root* root, const Json& user_details);

// The sync folder was lost while the client ran (deleted, renamed or
// unmounted): stops the signed-in work (`suspend`, timers, workers, the
// watcher; the database stays open for the re-sync), then shows the
// `faultwin` screen with nothing compared yet and brings the window to the
// front.  Called on the UI thread; the stopping runs on a pool thread.
void popup_faultwin(root::Root* root);

}  // namespace orvacloud::main
