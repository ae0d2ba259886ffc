// Signing the user out: the confirmation on the update window, the
// logging-out popup, stopping the client's work, the service sign-out and
// the local reset, and the return to the sign-in screen.
#pragma once

#include <chrono>

namespace orvacloud::lifecycle {

// True while a logout is under way (`is_Logout_init`).
bool logout_in_progress();

// Turns the update window into the logout confirmation: "Yes" runs the
// screen's action "logout", "No" its "cancel_app_update" (see app_update.h
// for how the window is reached).  UI thread.
void logout_win();

// Starts a logout on its own thread "log_out" and returns at once, also
// after a refused token refresh (`refresh_token_flow`): a worker that needs
// a logout never runs it, so nothing ever waits for its own thread.
void logout(bool refresh_token_flow = false);

// The logout sequence on the calling thread (the "log_out" thread).
// Already-logged-out and network exits leave the user signed in; an
// unexpected failure marks the user signed out, backs up and closes the
// database and ends the process.  Every exit closes the popup.
void orvacloud_logout_sequence(bool refresh_token_flow);

// Waits until no logout thread runs any more (tests, shutdown); false on
// time-out.
bool wait_for_logout(std::chrono::milliseconds limit);
// Whether a logout thread runs, and whether the caller is one.
bool logout_thread_running();
bool on_logout_thread();

}  // namespace orvacloud::lifecycle
