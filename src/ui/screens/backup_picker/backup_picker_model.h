// The data of the backup picker (backup_picker): the rows of the folders
// chosen for backup.  UI thread.
#pragma once

#include <vector>

#include "base/json.h"

namespace orvacloud::main {

struct BackupPickerModel {
    // One row per folder: folder_path and what the list shows.
    std::vector<Json> backup_data;

    void reset() { *this = BackupPickerModel{}; }
};

inline BackupPickerModel& backup_picker_model() {
    static BackupPickerModel model;
    return model;
}

}  // namespace orvacloud::main
