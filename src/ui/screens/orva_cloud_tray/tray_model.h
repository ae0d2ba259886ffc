// The data of the tray panel (orva_cloud_tray): the banners waiting to be
// shown and the redraw of its activity list.  UI thread, except the queue,
// which takes its own lock.
#pragma once

#include <functional>
#include <string>

#include "ui/kit/ui_utils.h"

namespace orvacloud::main {

struct TrayModel {
    // The tray banners, smallest priority first.
    utils_ui::NotificationQueue notification_queue;
    // Redraws the activity list (`backup`: the backup list shows); set by
    // the panel while it exists.
    std::function<void(bool backup)> on_activity_list_changed;
    // The banner the core opens ("oc_pop": a disk-space alert with `title`
    // and `content`) and closes ("oc_pop", "disk_alert"); set by the panel
    // while it exists.
    std::function<void(const std::string& title, const std::string& content)> on_core_banner;
    std::function<void(const std::string& kind)> on_core_banner_close;

    void activity_list_changed(bool backup) {
        if (on_activity_list_changed) on_activity_list_changed(backup);
    }
    void reset() {
        on_activity_list_changed = nullptr;
        on_core_banner = nullptr;
        on_core_banner_close = nullptr;
    }
};

inline TrayModel& tray_model() {
    static TrayModel model;
    return model;
}

}  // namespace orvacloud::main
