// The client on a real X display (Xvfb with openbox, see xsession.sh), on
// the xcb platform: its window checked through the X server, clicks and
// keys sent through it (xdotool), and the process's own CPU time.
#pragma once

#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "app/app_fixture.h"

namespace orvacloud::testing {

// Waits on the event loop get this long on a loaded 2-core machine.
inline constexpr std::chrono::seconds kEventWait{60};

// What the X server says of a window: whether it is mapped and viewable.
bool x_viewable(QWidget* window);
// The processor time this process used so far (user and system), in
// clock ticks (from /proc/self/stat).
long long cpu_ticks();
long long ticks_per_second();

// A loopback port free at the time of the call.
int free_loopback_port();

// Runs xdotool with `args`; true when it ended well.
bool xdotool(const std::vector<std::string>& args);
// Clicks the middle of `widget` through the X server, as a user does.
bool x_click(QWidget* widget);
// Types `text` into the focused window through the X server.
bool x_type(const std::string& text);

// One line per visible widget under `root` (class, objectName, geometry,
// text): what a failed step prints.
std::string widget_tree(QWidget* root);

class DesktopTest : public AppTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace orvacloud::testing
