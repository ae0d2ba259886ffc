// The initial listing and the metadata fetch thread: the whole cloud tree
// (or the selected folders) listed into the database, then the delta chain
// started.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/common.h"

namespace orvacloud::sync_engine {

// Lists the user's tree into the database page by page, folders first and
// files second (the whole tree, or in selective sync what the selective
// listing gives for each start key; the files directly in the root have a
// listing of their own, named by the root-files key "root_file_" + the last
// 4 characters of the user id).  A whole-tree listing resumes at the stored
// link of the page it had not finished.  At the end it stores the cursor
// the delta runs continue from and marks the first initialisation
// complete, then marks `selected_new_recs` for syncing and replays the
// local change events parked for them.
//
// success when complete, and when stopped by `suspend`; failure when a
// listing request fails or selective sync has no start keys.  Other errors
// (a malformed page, a refused next-page link, a store failure) are thrown.
ReturnCode fetch_initial_objects(const std::string& user_id, bool is_selective_sync,
                                 const std::optional<std::vector<std::string>>& selected_objects,
                                 const std::vector<std::string>& selected_new_recs);

// Makes sure the sync folder exists and starts the thread `metadata`
// (fetch_metadata).  False (logged) when a metadata fetch still runs: a
// second one is refused.  Throws when the user's row cannot be read or the
// sync folder cannot be made.
bool start_fetch_metadata(bool is_selective_sync,
                          const std::optional<std::vector<std::string>>& selected_objects,
                          const std::vector<std::string>& selected_new_recs);

// The body of the thread `metadata`: caches refilled, the watcher started
// when this process has none, the listing tried up to three times (an
// error counts as a failed try), then the delta chain started (unless one
// runs already) and the tray list refreshed.  After three failed tries the
// first initialisation is marked incomplete and the installed failure
// handler runs 0.5 s later.
void fetch_metadata(const std::string& user_id, bool is_selective_sync,
                    const std::optional<std::vector<std::string>>& selected_objects,
                    const std::vector<std::string>& selected_new_recs);

// What happens when the first listing cannot be made (the application
// shows the initialisation error and ends).  Default: a log line.
void set_after_init_failed(std::function<void()> handler);

// The key under which the files directly in the root are listed.
std::string root_files_key(const std::string& user_id);

}  // namespace orvacloud::sync_engine
