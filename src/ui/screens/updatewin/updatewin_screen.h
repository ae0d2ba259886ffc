// The update window `updatewin`: a title, message lines, up to three
// buttons and a progress bar that the update check and the logout fill
// through the UI bridge ("removed", "text", "on_press", "off_press" on the
// widgets; see lifecycle/app_update.h).  Each button runs one action at a
// time: a filling that binds a button replaces its action, and a button
// taken out runs none, so nothing of an earlier filling runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ui/shell/screen.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvacloud::main {

class NotificationWin : public root::Screen {
public:
    NotificationWin();
    ~NotificationWin() override;

    void on_pre_enter() override;
    void on_leave() override;

    // The actions a button may run.
    void cancel_app_update();
    void quit();
    void logout();
    // The new version: on macOS the App Store page opens; elsewhere the
    // installer is downloaded (progress on the screen), checked against
    // its published digest and started, and the client ends.  A failed
    // download or start shows why, with both buttons ("Retry").
    void update_orvacloud();
    // Opens the configured download page in the browser.
    void on_download_click();

    // Whether a download runs now.
    bool downloading() const { return download_ != nullptr; }
    // Delay between starting the installer and ending the client (tests
    // shorten it).
    static void set_exit_delay_ms(int ms);

    // The action button n (1 to 3) runs now; "" for none.
    const std::string& action_of(int button) const { return actions_.at(button - 1); }

    QLabel* updatewin_title;
    QLabel* updatewin_msg1;
    QLabel* updatewin_msg2;
    QLabel* updatewin_msg3;
    QPushButton* updatewin_btn1;
    QPushButton* updatewin_btn2;
    QPushButton* updatewin_btn3;
    QProgressBar* updatewin_progress;
    QLabel* download_url;
    QLabel* error_label;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Each message whole: a wrapped line is as tall as its text at the
    // window's width, and the window grows where the texts need more than
    // its share of the display.
    void fit_to_text();
    // Grows the window to what the texts need, once the layout pass that
    // asked for it is over.
    void grow_window();
    void press(int button);
    void update_progress(std::int64_t received, std::int64_t total);
    void update_orvacloud_failure(const std::string& text);
    void install_executable(const std::filesystem::path& installer);
    std::array<std::string, 3> actions_;
    // Set to stop the running download (the screen is going).
    std::shared_ptr<std::atomic<bool>> download_;
    bool growth_pending_ = false;
};

}  // namespace orvacloud::main
