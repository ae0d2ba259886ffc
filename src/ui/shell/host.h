// What the running application lends to the user interface: its main
// window and screen manager, the display's scale and the few actions that
// only the application takes.  The application fills it in when it starts
// and clears it when it goes; screens, popups and widgets read it on the UI
// thread and never reach the application object itself.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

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
    // `restored` on the UI thread once it can be again.
    std::function<void(std::function<void()> restored)> network_lost;
};

// The host of the running application (empty when none runs).
Host& host();

// The running application's screen manager and main window, or nullptr.
Root* running_root();
QWidget* main_window();

// Ends the client through the host; logged and ignored when none runs.
void exit_app();

}  // namespace orvacloud::root
