// The selection rules of the folder picker, apart from its widgets: which
// rows are ticked, the select-all box, syncing everything or a selection,
// and whether Continue may be pressed.  The screen mirrors this state in
// its widgets after every change.  UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::main {

class FolderSelection {
public:
    // The rows of the list (folder rows as the folder list gives them) and
    // how many of them are real (the rest are empty rows).
    std::vector<Json> rows;
    int total_root_folders = 0;
    // The ticked keys, in the order they were ticked.
    std::vector<std::string> selection;
    // The ticks brought back when the user returns from syncing everything.
    std::vector<std::string> last_selections;
    // The mode picked last in this visit (none before the first pick).
    std::optional<bool> last_selected_selective;

    // The boxes and the button as the rules leave them.
    bool sync_all = false;
    bool sync_selective = false;
    bool select_all = false;
    bool cont_enabled = false;

    bool if_all_unselected() const { return selection.empty(); }
    // Compares counts, not keys.
    bool if_all_selected() const {
        return static_cast<int>(selection.size()) == total_root_folders;
    }
    bool is_selected(const std::string& key) const;

    // A row box changed to `active`.
    void select_row(const std::string& key, bool active);
    // The select-all box changed to `active` (by the user or by a rule).
    void select_all_click(bool active);
    // Everything is synced (`value` false: nothing happens).
    void sync_everything_click(bool value);
    // The selective box changed to `active` (inactive: nothing happens).
    void sync_selective_click(bool active);
    // Whether choosing everything must be confirmed first: only after the
    // selective mode was picked in this visit.
    bool needs_confirmation() const { return last_selected_selective.value_or(false); }
    // The boxes after the list load, from the stored mode.
    void set_sync_type(bool is_selective_sync);

private:
    // Sets the select-all box; a change runs its handler at once.
    void set_select_all(bool active);
    // Rebuilds the rows with the real rows disabled or not.
    void rebuild_rows(bool disabled);

    bool ignore_select_all_ = false;
};

}  // namespace orvacloud::main
