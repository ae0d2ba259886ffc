// The main window on the X display, made sure to be viewable once shown.
// A window manager that is still starting when the client shows its window
// (an autostart entry at login) can drop the window's map: Qt then takes
// the window for shown while the display shows nothing of it, and with no
// tray icon yet the user has no way to bring it up.  For a while after
// each show the window's X map state is checked, and a window Qt shows but
// the X server does not is mapped again.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <optional>

class QWidget;

namespace orvacloud::main {

// Whether the X server shows `window` (its map state is viewable); nullopt
// when the client is not on X or the server cannot tell.
std::optional<bool> x_window_viewable(QWidget* window);

class MapWatch : public QObject {
public:
    explicit MapWatch(QWidget* window);
    // The window was (or is asked to be) shown: its map is checked over the
    // next seconds.
    void shown();
    // How often the window was mapped again.
    int remaps() const { return remaps_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();
    QPointer<QWidget> window_;
    QTimer timer_;
    int step_ = 0;
    int remaps_ = 0;
    int remaps_this_show_ = 0;
};

}  // namespace orvacloud::main
