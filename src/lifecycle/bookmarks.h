// macOS folder access through security-scoped bookmarks: at every start
// with a signed-in user and at every sign-in, access to the active backup
// folders and to the folder that holds the sync folder is started again
// from their stored bookmarks; when the sync folder's bookmark cannot be
// used the user is asked for the home folder in a folder panel.
#pragma once

#include <functional>
#include <string>

namespace orvacloud::lifecycle {

// Resolves the bookmark of every active backup folder and starts access to
// it.  A folder whose bookmark cannot be resolved is skipped with a log
// line; the others are still tried.
void resolve_backup_security_bookmark();

// The backup folders, then the sync folder's parent: its stored bookmark,
// else a new one made from the stored parent, else the folder panel until
// the user picks the home folder.  Cancel ends the client when the stored
// parent exists and signs the user out otherwise.  Every error is logged
// ("Error occurred while accessing security scope:- ...") and the window
// brought to the front.  Bookmark data is logged by its length only.
void fetch_n_use_saved_bookmark(const std::string& user_id);

// What Cancel calls (tests replace them; nullptr restores exit_client and
// logout).
void set_bookmark_exits(std::function<void()> exit_fn, std::function<void()> logout_fn);

}  // namespace orvacloud::lifecycle
