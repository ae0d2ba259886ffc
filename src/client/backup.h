// The backup folder picker's use cases: the stored selection, the checks of
// a folder to add, and saving the edited selection.  Blocking (run them
// through run_with_loader), never throwing, Qt-free.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace orvacloud::client {

// What the picker starts from.
struct BackupState {
    std::vector<std::string> folders;  // stored folder paths, in stored order
    bool enabled = false;              // the stored backup switch
    std::string sync_folder;           // the user's sync folder
    int limit = 3;                     // backupFolderCnt
};
Result<BackupState> backup_state();

// Whether `child` is `parent` or lies below it, by whole components of the
// canonical paths (links resolved; on Windows without regard to case).
bool is_subpath(const std::string& parent, const std::string& child);

// Why `path` cannot be added to the listed folders, or nullopt when it can.
// `nested` says the message is one of the two nesting messages.
struct BackupRefusal {
    std::string message;
    bool nested = false;
};
std::optional<BackupRefusal> backup_add_refusal(const std::vector<std::string>& listed,
                                                const std::string& path,
                                                const std::string& sync_folder, int limit);

// One listed folder as the picker holds it.
struct BackupRow {
    std::string folder_name;
    std::string folder_path;
    std::optional<std::string> folder_bookmark;
};
// How a save ended: whole, or stopped at a folder the service refused
// (what was stored before it stays stored, and the watcher follows it).
struct BackupSaveOutcome {
    std::optional<BackupRow> refused;
};
// Creates each new folder on the service and stores it, marks each folder
// no longer listed as removed, stores the switch (on only with folders),
// and after any change refills the backup caches and restarts the watcher
// with what is stored.
Result<BackupSaveOutcome> save_backup_selection(const std::vector<BackupRow>& rows, bool switch_on);

// Restarts the watcher with the backup folders given (tests replace it).
void set_backup_watcher_restart(
    std::function<void(const std::string& user_id, const std::vector<std::string>& folders)> fn);

}  // namespace orvacloud::client
