// The preferences of the settings window and the first run: starting the
// client when the user signs in to the system, and Select & Sync (a fresh
// choice of the synced folders).  Blocking, never throwing, Qt-free.
#pragma once

#include <optional>
#include <string>

#include "client/client.h"

namespace orvacloud::client {

// Log texts of a failed registration ("{}" takes the error).
inline constexpr const char* kStartupAddFailure = "exception while adding app during startup : {}";
inline constexpr const char* kStartupDeleteFailure =
    "exception while deleting app from startup : {}";

// Registers the program (the executable's folder joined with the configured
// `appName`) to start when the user signs in; on macOS switches the
// launcher's login item on.  A failure is logged with `failure_log` and
// gives false.
bool add_app_to_startup(const std::string& failure_log = kStartupAddFailure);
// Removes that registration (the login item off on macOS).  Nothing
// registered is logged with `failure_log` and counts as removed; false
// when the registration is still there.
bool delete_app_from_startup(const std::string& failure_log = kStartupAddFailure);
// What is registered now, read back from the system; nullopt when nothing.
std::optional<std::string> start_at_login_registration();

// The preferences toggle: registers or removes start at login, and only
// then stores the choice and records "User_Launch_SystemStartup_Enabled" or
// "..._Disabled".  One change at a time.  Fails, with nothing stored, when
// the registration failed.  The stored choice afterwards.
Result<bool> set_start_at_login(bool on);

// The last onboarding page's Continue: registers start at login when the
// stored choice says so on Windows, else removes it.  Logged, never fails.
void apply_stored_start_choice();

// Select & Sync: behind a network check (failing with kNoNetwork, nothing
// touched), pauses syncing, drops the downloads still queued, runs one
// delta run of the service's changes and records the screen view.  The
// pause and disk-guard flags and the first-sync mark are as before when it
// returns, on every path.
Result<Done> select_and_sync();

}  // namespace orvacloud::client
