// The data of the folder picker (folder_picker): the folders ticked so far
// and what its popups hand back to it.  UI thread.
#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "base/json.h"
#include "ui/popups/popups.h"

namespace orvacloud::main {

struct FolderPickerModel {
    // The keys of the ticked folders.
    std::vector<Json> curr_folder_picker;
    // The user confirmed continuing without the root-files row.
    bool popup_cont = false;
    // The loading popup that Continue opened.
    QPointer<PopupWindow> popup;
    // Set by the screen while it exists: Skip, and "sync everything" chosen
    // (or not) in the confirmation popup.
    std::function<void()> on_skip;
    std::function<void(bool)> sync_everything_click;

    void reset() { *this = FolderPickerModel{}; }
};

inline FolderPickerModel& folder_picker_model() {
    static FolderPickerModel model;
    return model;
}

}  // namespace orvacloud::main
