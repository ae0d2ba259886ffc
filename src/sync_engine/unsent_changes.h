// The user's changes of folders here that the service has not been told
// of yet.  A change listed there for an item inside such a folder, or a
// download into it, waits until the user's change is sent: applied now, it
// would make the folder again at its old place (or follow a record the
// user's change is about to move).
#pragma once

#include <set>
#include <string>

#include "sync_engine/disk_ops.h"

namespace orvacloud::sync_engine {

// Source paths of the queued local removals and of the queued local moves
// and renames, and of those that are of folders.
struct QueuedLocalChanges {
    std::set<std::string> removed;
    std::set<std::string> moved;
    std::set<std::string> folders_removed;
    std::set<std::string> folders_moved;
};
QueuedLocalChanges read_queued_local_changes();

// Folders the client makes, and files it sends up from a place the watcher
// had not seen, are noted until the watcher has seen them
// (watcher/own_moves.h).  One the user removes or renames before the
// watcher's next look was never seen by it, so its removal would never be
// reported: such an item, gone while its record still names it there at
// two looks in a row, the watcher having taken in everything that changed
// before the first (a folder renamed is then reported at its new place and
// taken up as its move), has its removal queued as the watcher would have
// queued it.  `note_folders_made` has the folder passes note the
// folders they make; `queue_removals_of_unseen_items` looks at the notes
// (done at the start of each delta run).
void note_folders_made();
// Whether the folder at `path` is one the client made and noted, its
// record still naming it there (so a folder pass that finds it missing
// leaves it so: the user removed or renamed it, as for a folder the
// watcher saw).
bool made_here_once(const std::string& path);
void queue_removals_of_unseen_items(const SyncFolder& sync, const std::string& user_id);
// Whether an item found gone at the last such look waits for a later one
// (its removal is not queued yet).
bool removals_of_unseen_items_waiting();

// What the user did here to `folder` (or to a folder above it) that is not
// sent yet: `removed`, its removal queued; `not_sent`, it is gone from disk
// and its move or rename is queued, or the watcher of `user_id` saw it at
// its last look, or the client made it and the watcher never saw it (the
// report is still to come, or the removal is queued at the next run).  `no` where the folder
// stands, and where it was never here (one a run adds, say).
enum class FolderChangedHere { no, removed, not_sent };
FolderChangedHere folder_changed_here(const SyncFolder& sync, const std::string& user_id,
                                      const std::string& folder, const QueuedLocalChanges& queued);

}  // namespace orvacloud::sync_engine
