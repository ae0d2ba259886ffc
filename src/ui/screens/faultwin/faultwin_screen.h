// The missing sync folder screen `faultwin`: shown when the sync folder is
// gone or no longer matches the records; Resync brings them in step again
// (the next screen follows by itself), Logout asks before signing out.
// Entered with the differences found as args ("delta_dwn_data",
// "delta_upl_data", "delta_dwn_folders", "delta_upl_folders").
#pragma once

#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QPushButton;

namespace orvacloud::main {

// The six lines of the screen's message for the sync folder `path`.
std::string missing_folder_message(const std::string& path);

class FaultWin : public root::Screen {
public:
    FaultWin();

    void on_pre_enter() override;
    void on_enter() override;

    // Resync behind the loading popup; a failure is shown on the screen.
    void on_resync();
    // The logout confirmation.
    void on_clicked();

    QLabel* faultwin_title;
    QLabel* faultwin_text;
    QLabel* faultwin_error;
    QPushButton* resync_err;
    QPushButton* logout_err;

private:
    int visit_ = 0;
};

}  // namespace orvacloud::main
