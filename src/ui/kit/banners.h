// The banner of the tray panel: filling and showing it, the banner of the
// head of the notification queue, and the disk-full banner.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"

namespace orvacloud::root {
class Root;
class Screen;
}  // namespace orvacloud::root

namespace orvacloud::utils_ui {

class NotificationQueue;

// "[font=<resource folder>/fonts/Vek-icofont.ttf]<glyph> [/font]Resume": the
// text of the pause toggle while syncing is paused.
std::string resume_toggle_text();

// Shows the banner of the tray panel with `title` and `content`: the
// container enabled and visible, the activity list shrunk to `size`, the
// text placed at `content_pos`, `is_oc_alert` true, and a visible
// sync-complete message moved below the banner.  Runs on the UI thread at
// the next turn, also when called there; nothing runs once `tray` is gone.
void set_oc_pop(root::Screen* tray, const std::string& title, const std::string& content,
                std::pair<double, double> size = {1, 0.45},
                const Json& content_pos = Json{{"x", 0.1}, {"y", 0.4}});

// Shows the banner of the head of `queue` on `tray` without removing it:
// "Pause", "Upload" and "Extension" have fixed texts and buttons; any other
// kind ("Disk Full" included) shows nothing here.  Callable from any thread;
// widgets change on the UI thread only.
void show_pop_notification(root::Screen* tray, NotificationQueue& queue);

// The disk-full banner on `tray` (of `manager`): buttons "Learn More" and
// "Manage disk space", the close button hidden and disabled, the pause
// toggle reading Resume and disabled, then the banner at the next turn.
// No queue entry.  Callable from any thread.
void show_disk_full_banner(root::Root* manager, root::Screen* tray);

}  // namespace orvacloud::utils_ui
