// The sync-folder location screen `home_loc`: where a newly signed-in user
// confirms (or picks with the folder chooser) the folder the sync folder is
// made in.  Continue makes it, registers the shell integration and opens
// the first onboarding page.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QPushButton;

namespace orvacloud::main {

// "OrvaCloud Folder Location :  " and the path's parts joined by " > "
// (split at `separator`; empty parts stay).
std::string location_label(const std::string& path, char separator);

class RootLocation : public root::Screen {
public:
    RootLocation();

    void on_pre_enter() override;
    void on_enter() override;

    // Continue: makes the sync folder behind the loading popup.
    void on_clicked();
    // Opens the folder chooser on the next turn of the event loop; ignored
    // while one is pending.
    void open_file_browser();
    void file_chooser();

    // The folder the sync folder will be made in.
    std::string selected_path;
    bool chooser_pending() const { return chooser_pending_; }

    QLabel* home_loc_title;
    QLabel* home_loc_path;
    QPushButton* change_loc;
    QLabel* home_loc_error;
    QPushButton* home_loc_continue;

    // The folder chooser: (title, start folder) -> the chosen folder, empty
    // when cancelled.  Tests answer instead of a user (nullptr restores the
    // system's chooser).
    using FolderChooser = std::function<QString(const QString& title, const QString& start)>;
    static void set_folder_chooser(FolderChooser chooser);

private:
    void show_path();
    bool chooser_pending_ = false;
    int visit_ = 0;
};

}  // namespace orvacloud::main
