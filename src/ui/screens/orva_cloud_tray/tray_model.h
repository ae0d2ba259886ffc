// The data of the tray panel (orva_cloud_tray): the banners waiting to be
// shown and the redraw of its activity list.  UI thread, except the queue,
// which takes its own lock.
#pragma once

#include <functional>

#include "ui/kit/ui_utils.h"

namespace orvacloud::main {

struct TrayModel {
    // The tray banners, smallest priority first.
    utils_ui::NotificationQueue notification_queue;
    // Redraws the activity list (`backup`: the backup list shows); set by
    // the panel while it exists.
    std::function<void(bool backup)> on_activity_list_changed;

    void activity_list_changed(bool backup) {
        if (on_activity_list_changed) on_activity_list_changed(backup);
    }
    void reset() { on_activity_list_changed = nullptr; }
};

inline TrayModel& tray_model() {
    static TrayModel model;
    return model;
}

}  // namespace orvacloud::main
