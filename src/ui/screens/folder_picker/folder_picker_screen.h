// The folder picker (folder_picker): sync the whole cloud drive or chosen
// top-level folders and the files of the cloud root, then start the sync.
// Every visit is a new screen object: the screen unloads itself once left,
// and what it handed the popups (model hooks) goes with it.
#pragma once

#include <string>

#include "ui/screens/folder_picker/folder_selection.h"
#include "ui/shell/screen.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvacloud::main {

// "Folder Location :  " and the parts of `path` split at `separator`,
// each after the folder glyph; a path longer than 115 characters shows
// its first four and last three parts around " .....  ".
std::string folder_location_markup(const std::string& path, char separator,
                                   const std::string& icon_font);

class SelectFoldersWin : public root::Screen {
public:
    SelectFoldersWin();
    ~SelectFoldersWin() override;

    void on_pre_enter() override;
    void on_enter() override;
    void on_pre_leave() override;
    void on_leave() override;

    // Continue: stores the choice and starts the sync (the tray panel
    // follows), or stays with the reason.
    void on_continue();
    // Skip: the stored choice stays; the tray panel follows.
    void on_skip();

    FolderSelection& rules() { return rules_; }
    std::string total_size;
    double font_adjuster = 0;

private:
    void load_screen_data();
    // Mirrors the rules in the widgets and the shared model.
    void refresh();
    void rebuild_list();
    void open_confirm_pop();
    // Puts "Sync everything" where the check boxes' texts stand.
    void align_sync_label();
    void leave_for_tray();

    FolderSelection rules_;
    QLabel* location_;
    QCheckBox* sync_all_;
    QLabel* sync_label1_;
    QCheckBox* sync_selective_;
    QCheckBox* select_all_;
    QWidget* list_;
    QVBoxLayout* list_layout_;
    QLabel* alert_;
    QPushButton* cont_;
    QPushButton* skip_;
};

}  // namespace orvacloud::main
