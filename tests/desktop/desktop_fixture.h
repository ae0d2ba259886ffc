// The client on a real X display (Xvfb with openbox, see xsession.sh), on
// the xcb platform: its window checked through the X server, clicks and
// keys sent through it (xdotool), and the process's own CPU time.
#pragma once

#include <QImage>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.h"

namespace orvacloud::testing {

// Waits on the event loop get this long on a loaded 2-core machine.
inline constexpr std::chrono::seconds kEventWait{60};

// What the X server says of a window (or of the window a widget lies in):
// whether it is mapped and viewable.
bool x_viewable(QWidget* widget);
// The processor time this process used so far (user and system), in
// clock ticks (from /proc/self/stat).
long long cpu_ticks();
long long ticks_per_second();

// A loopback port free at the time of the call.
int free_loopback_port();

// Runs xdotool with `args`; true when it ended well.
bool xdotool(const std::vector<std::string>& args);
// Waits until the X server shows the window `widget` lies in where Qt
// placed it.  A move Qt asks for goes through the window manager, which
// on a busy machine does it a while later: until then a point worked out
// from Qt's place of a widget lies beside what the display shows.
bool wait_for_x_place(QWidget* widget, std::chrono::milliseconds timeout = kEventWait);
// Clicks `point` of `widget` (in its own units) through the X server, as
// a user does, once its window stands where Qt placed it.  True once the
// press came to the window at that point; a press the window did not get
// there (it moved meanwhile) is made again, up to three times.
bool x_click_at(QWidget* widget, QPoint point);
// Clicks the middle of `widget` so.
bool x_click(QWidget* widget);
// Types `text` into the focused window through the X server.
bool x_type(const std::string& text);

// The display's window manager (its process named in ORVACLOUD_WM_PID by
// xsession.sh) held still while an instance lives, as on a busy machine
// where it gets no processor for a while: whatever the client asks of it
// waits.  It is held only between two of its events, never while it has
// the X server grabbed (the client would wait on the server meanwhile).
class WindowManagerHeld {
public:
    WindowManagerHeld();
    ~WindowManagerHeld();
    WindowManagerHeld(const WindowManagerHeld&) = delete;
    WindowManagerHeld& operator=(const WindowManagerHeld&) = delete;

    bool held() const { return held_; }
    // Lets the window manager run again (the destructor does too).
    void release();

private:
    int pid_ = 0;
    bool held_ = false;
};

// The frame the window manager gives `window`: the widths of its left,
// right, top and bottom edges, as the window manager last set them on the
// window (_NET_FRAME_EXTENTS); empty when it set none.
std::vector<int> x_frame_extents(QWidget* window);

// Where the X server shows `window`'s own area (its top-left corner on the
// root window, in device pixels); nullopt when it cannot tell.
std::optional<QPoint> x_position(QWidget* window);

// One line per visible widget under `root` (class, objectName, geometry,
// text): what a failed step prints.
std::string widget_tree(QWidget* root);

class DesktopTest : public AppTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The sample user signed in to a service double holding `drive` (its
    // items as the double's seed takes them), with a store of the current
    // version and `sync_folder` as the sync folder.
    void sign_in_with_drive(const Json& drive, const std::string& sync_folder);
    // The app made and its window shown; its screens change without
    // transitions.
    main::OrvaCloud& show_app();

    // The client's background work done and its events handled, thrice.
    static void settle();
    // No text cursor and no hover in the pictures: the pointer rests in
    // the display's corner, and nothing has the focus.
    static void calm();
    // What the display shows of `window` once it stopped changing (a busy
    // bar never does: the last of a few pictures then).
    static QImage settled_capture(QWidget* window);
    // Takes `window`'s picture (after calm() with `calm_first`) and fails
    // on each fault screen_check.h finds in it, naming `name` and saving
    // the picture among the captures.  The picture.
    static QImage expect_on_screen(const std::string& name, QWidget* window,
                                   bool calm_first = true);
    // A character typed through the X server into each text box of
    // `window` shows in it: the box's pixels change, and the new ones
    // stand out from its background.  `shot` is the window's picture
    // before; the boxes keep their text.
    static void expect_typing_shows(const std::string& name, QWidget* window, const QImage& shot);
};

}  // namespace orvacloud::testing
