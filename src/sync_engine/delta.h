// The delta run: one batch of the changes made on the service since the
// stored cursor, brought into the mirror and the sync folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "local_store/records.h"

namespace orvacloud::sync_engine {

// Performs one delta run on the caller's thread and returns when it is
// done.  `user_data` is the user's row as fetch_user_data gives it (a
// missing row fails the run); `last_synced_time` the stored cursor date; `orvacloud_tray` whether
// the tray panel is loaded (its header and activity list are then kept up
// to date through ui_bridge).
//
// The run pages the delta listing from the cursor, applies every change
// (removals, additions, content changes, moves, renames) to the mirror and
// the sync folder, and at its end queues the downloads and stores the new
// cursor.  After each page whose changes were all applied it stores that
// page's link, so a run cut short (logout, a failed request, an error)
// resumes at the page where it stopped; the cursor date moves only when a
// run completes.  Errors it does not handle itself leave it as exceptions
// (the schedulers catch and log them).
void fetch_delta_objects(const std::string& user_id,
                         const std::optional<local_store::UserData>& user_data,
                         const std::optional<std::string>& last_synced_time,
                         bool orvacloud_tray = false);

// The end-of-run passes over a restart.  At the end of a session
// (keep_passes_for_next_start, once no run is left to start) the store
// keeps a record that the last run's passes completed, with the rows
// changed since; any later write to the tree or the queue removes it.  A
// start takes it (take_kept_passes, before the tree is read into memory;
// the first delta run takes it too, once per database object): its first
// run then skips the passes when nothing changed, or narrows them to the
// changed rows, as a later run of the same process would.
void take_kept_passes();
void keep_passes_for_next_start();
// The same record kept while the session runs, for a start after a kill:
// once the last run's passes completed, and again whenever a write to the
// tree or the queue (an upload, a download, a run) has removed it, while no
// run is under way.  It names the rows changed since those passes, so the
// first run after the kill narrows its passes to them; the tree caches are
// not kept with it (that start reads the tree whole).  The folders the
// session's writes went to are marked again first, as they are on disk, so
// that start finds them as the record says.  Cheap when the record stands:
// a look at the store's change stamp.
void keep_passes_while_running();

// The end-of-run passes once as the client starts, before its first delta
// run: what the last session left un-passed (a session killed before its
// passes, or one that kept no record of them) is passed here, so that the
// first run passes only what it lists, as any later run does.  Nothing is
// passed while the client is logged out or the disk is too full for a run
// (the first run's end then passes it all); an error is logged and left to
// the first run as well.  The caller holds the runs' guard.
void run_start_passes(const std::string& user_id, bool orvacloud_tray = false);

// Free bytes of the sync folder's file system below which a delta run does
// not start (100 MiB; exactly this much refuses too).
inline constexpr std::uint64_t kDeltaMinFreeBytes = 104857600;

// Completed runs through which a new object may wait for its parent folder
// before it is dropped (logged): a parent that no run lists in that time is
// outside what this client is shown.
inline constexpr int kMaxPendingRuns = 20;

// Seams for tests and for the application side.
struct DeltaHooks {
    // Free bytes of the volume of a folder; default: the platform's.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> free_space;
    // Called once per delta entry before it is applied (tests stop a run
    // half-way with it).
    std::function<void(std::size_t entry_index)> before_entry;
};
void set_delta_hooks(DeltaHooks hooks);

}  // namespace orvacloud::sync_engine
