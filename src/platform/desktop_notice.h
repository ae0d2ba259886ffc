// Desktop notifications through the desktop's notification service: the
// org.freedesktop.Notifications interface on the user's session bus.
// Callers fall back to a message of their own (the tray icon's) when this
// answers false.
#pragma once

#include <string>

namespace orvacloud::platform {

struct DesktopNotice {
    std::string app_name;   // shown by the service as the sender
    std::string icon_path;  // an image file, or "" for the service's own
    std::string title;
    std::string body;
    int timeout_ms = -1;  // -1: the service's default
    bool urgent = false;  // "critical" urgency instead of "normal"
};

// Sends `notice` to the session bus's notification service.  True when a
// service owns the name (or the bus can start one) and the notice was
// handed to the bus; false with `error` set when there is no session bus,
// no such service or the bus refused the message.  Never starts a bus
// (no autolaunch) and never waits for the service's answer, so a slow
// service cannot hold the caller.  The bus is the one that
// DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus.
bool send_desktop_notice(const DesktopNotice& notice, std::string& error);

}  // namespace orvacloud::platform
