/*
 * Holds the picker's selection rules without any widgets: which keys are ticked, which of the two
 * sync modes is on and whether Continue is enabled. Changing the mode moves the ticks between
 * selection and last_selections, and Select all is kept in step with single ticks through
 * set_select_all.
 */
#include "ui/screens/folder_picker/folder_selection.h"

#include <algorithm>

namespace orvacloud::main {

bool FolderSelection::is_selected(const std::string& key) const {
    return std::find(selection.begin(), selection.end(), key) != selection.end();
}

void FolderSelection::set_select_all(bool active) {
    if (select_all == active) return;
    select_all = active;
    select_all_click(active);
}

void FolderSelection::select_row(const std::string& key, bool active) {
    if (active && !is_selected(key)) {
        cont_enabled = true;
        selection.push_back(key);
        if (if_all_selected()) set_select_all(true);
    } else if (!active && is_selected(key)) {
        selection.erase(std::find(selection.begin(), selection.end(), key));
        // set_select_all passes the change on to select_all_click, which uses up the flag instead
        // of clearing the selection; testing select_all first ensures the flag is not left set for
        // a later click.
        if (select_all) {
            // Only the box goes off; the other ticks stay.
            ignore_select_all_ = true;
            set_select_all(false);
        }
        if (if_all_unselected()) cont_enabled = false;
    }
}

void FolderSelection::select_all_click(bool active) {
    if (ignore_select_all_) {
        ignore_select_all_ = false;
        return;
    }
    selection.clear();
    if (active) {
        for (int i = 0; i < total_root_folders && i < static_cast<int>(rows.size()); ++i) {
            selection.push_back(rows[i].value("object_key", std::string()));
        }
    }
    cont_enabled = active;
}

void FolderSelection::rebuild_rows(bool disabled) {
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        rows[i]["rv_key"] = i;
        // With 3 root folders among 5 rows, the argument applies to rows 0 to 2; rows 3 and 4 are
        // disabled either way.
        rows[i]["is_disabled"] = i < total_root_folders ? disabled : true;
    }
}

void FolderSelection::sync_everything_click(bool value) {
    if (!value) return;
    set_select_all(false);
    // Has to follow set_select_all(false), which can turn cont_enabled off through
    // select_all_click.
    cont_enabled = true;
    last_selected_selective = false;
    last_selections = selection;
    selection.clear();
    rebuild_rows(true);
    sync_all = true;
    sync_selective = false;
}

void FolderSelection::sync_selective_click(bool active) {
    // Unticking changes nothing; the user leaves this mode by choosing to sync everything.
    if (!active) return;
    rebuild_rows(false);
    selection = last_selections;
    last_selected_selective = true;
    cont_enabled = !if_all_unselected();
    sync_all = false;
    sync_selective = true;
}

void FolderSelection::set_sync_type(bool is_selective_sync) {
    sync_all = !is_selective_sync;
    sync_selective = is_selective_sync;
    cont_enabled = sync_all || !if_all_unselected();
}

}  // namespace orvacloud::main
