// The use cases of the first-run screens: the parent folder of the sync
// folder, creating the sync folder with its shell integration, and the
// start-at-login choice.  Like the rest of client/, every call blocks and
// never throws.
#pragma once

#include <string>

#include "client/client.h"

namespace orvacloud::client {

// The folder the sync folder is made in: the one stored for the user, else
// the configured default (the user's home folder).
Result<std::string> sync_parent_folder();

// Makes the sync folder in `parent`, then stores `parent` for the user and
// registers the shell integration for the new folder (the Explorer verbs
// and navigation pane on Windows; `logged_detail.json` on macOS).  Fails,
// with a text that says why, when `parent` is not a folder, when the sync
// folder is there already or cannot be made; nothing is stored then.
// The new sync folder's path.
Result<std::string> create_sync_folder(const std::string& parent);

// The sync folder the user's records expect: the stored (or default)
// parent joined with the sync folder's name.
Result<std::string> expected_sync_folder();
// The re-sync after the sync folder went missing or changed: `delta` holds
// the differences found at start ("delta_dwn_data", "delta_upl_data",
// "delta_dwn_folders", "delta_upl_folders"; empty ones are worked out
// afresh).  On success the next screen is shown; a failure's text to show.
Result<Done> resync(const Json& delta);
// Shows the logout confirmation (the update window, filled).
void confirm_logout();

// The stored start-at-login choice, and storing a new one.
bool open_at_start();
void set_open_at_start(bool on);

}  // namespace orvacloud::client
