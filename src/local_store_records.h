// Store records beside the object tree: user row, queues, settings,
// analytics, notifications and backup records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "database.h"
#include "json.h"

namespace orvacloud::local_store {

// Every `users` row of `user_id`, each in the table's column order; empty
// when there is none; ReturnCode::exception on failure.
Result<database::Rows> fetch_user_data(const std::string& user_id);

// The folder that holds the user's sync folder: `user_folder_path` of the
// user's row when set, else the configuration's `defaultRootFolderPath`
// (nullopt when missing).  ReturnCode::exception on failure.
Result<std::optional<std::string>> get_root_folder_path(const std::string& user_id);

// `src_path` of every queued local delete (801) and move (802) event; empty
// on failure.
std::vector<std::string> get_dirs_moved_or_deleted();

}  // namespace orvacloud::local_store
