// The backup folder picker (backup_picker): the backup switch, the list of
// backup folders (stored ones and those added during the visit), Add
// Folder, Continue and Skip.  Nothing is stored before Continue; each visit
// is a new screen.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <string>

#include "ui/shell/screen.h"

class QListWidget;
class QPushButton;
class QLabel;

namespace orvacloud::main {

class Popup;

class BackupFoldersWin : public root::Screen {
public:
    BackupFoldersWin();

    void on_pre_enter() override;
    void on_enter() override;
    void on_pre_leave() override;
    void on_leave() override;

    void add_backup_folder();
    void backup_toggle();
    void remove_backup_folder(const std::string& folder_path);
    void continue_press();
    void on_skip();
    void show_popup(const std::string& title, const std::string& message);

    // The folder chooser: returns the chosen folder, or "" when cancelled
    // (tests replace it; the default is the system's folder dialog).
    static void set_folder_chooser(std::function<QString()> chooser);

    // Applies the control states for the rows and the switch after loading.
    void update_backup_UI();

private:
    bool switch_on() const;
    void show_areas();
    void refresh_list();
    void raise_window();

    QPushButton* toggle_ = nullptr;
    QPushButton* cont_ = nullptr;
    QPushButton* add_ = nullptr;
    QListWidget* list_ = nullptr;
    std::string sync_folder_;
    int limit_ = 3;
    // The stored switch (nullopt until it was read).
    std::optional<bool> stored_;
    QPointer<Popup> delete_pop_;
};

}  // namespace orvacloud::main
