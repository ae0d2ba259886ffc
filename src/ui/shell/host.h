// What the running application lends to the user interface: its main
// window and screen manager, the display's scale and the few actions that
// only the application takes.  The application fills it in when it starts
// and clears it when it goes; screens, popups and widgets read it on the UI
// thread and never reach the application object itself.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "base/json.h"

#include "ui/shell/root.h"

namespace orvacloud::root {

struct Host {
    QPointer<QWidget> window;
    QPointer<Root> root;
    // The font scale of the display (its height x kFontFactor) and its
    // DPI / 96.
    double font_adjuster = 0;
    double scaling_factor = 0;
    // Ends the client.
    std::function<void()> exit_app;
    // The service cannot be reached: shows the network error and calls
    // `restored` on the UI thread once it can be again.  `work` names the
    // waiting work: a second loss for the same work while its gate waits
    // replaces the callback instead of starting a second gate.
    std::function<void(const std::string& work, std::function<void()> restored)> network_lost;
    // The start of a screen's signed-in work: `callback` runs on the UI
    // thread on a later turn of the event loop, once the service answers.
    std::function<void(const std::string& work, std::function<void()> callback)> orvacloud_init;
    // The sign-in screen's signed-in work: the device-settings job and the
    // app update check.
    std::function<void()> orvacloud_init_login;
    // The folder picker's, when it is the first screen of a run: the same
    // and the analytics upload.
    std::function<void()> orvacloud_init_folder_picker;
    // The sync-folder location screen's: the same as the folder picker's.
    std::function<void()> orvacloud_init_home_loc;
    // The missing-sync-folder screen's: the device-settings job, the first
    // app update check after appUpdateScheduleTime seconds, the analytics
    // upload.
    std::function<void()> orvacloud_init_fault_win;
    // A sign-in succeeded with this answer (loginMode added): the client
    // becomes signed in and shows the screen that follows.  UI thread.
    std::function<void(const Json& user_details)> login_success;
};

// The host of the running application (empty when none runs).
Host& host();

// The running application's screen manager and main window, or nullptr.
Root* running_root();
QWidget* main_window();

// Ends the client through the host; logged and ignored when none runs.
void exit_app();

}  // namespace orvacloud::root
