// Widget ids of the tray panel (orva_cloud_tray): those the core sets and
// the panel's own.
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::tray_ids {
using namespace screen_ids::tray;
// build() hands these strings to widgets as object names, and set() and id() look the widgets up
// by the same constants. A value must therefore differ from the other ids here and from those that
// screen_ids::tray brings in.
inline constexpr const char* rv_box = "rv_box";
inline constexpr const char* sync_btn = "sync_btn";
inline constexpr const char* backup_btn = "backup_btn";
inline constexpr const char* toggle_btn_canvas = "toggle_btn_canvas";
inline constexpr const char* setting_btn = "setting_btn";
inline constexpr const char* three_dot_btn = "three_dot_btn";
inline constexpr const char* oc_dropdown = "oc_dropdown";
inline constexpr const char* browse_btn = "browse_btn";
inline constexpr const char* ring_widget = "ring_widget";
inline constexpr const char* backup_online_btn = "backup_online_btn";
inline constexpr const char* no_data_image = "no_data_image";
inline constexpr const char* no_data_icon = "no_data_icon";
inline constexpr const char* no_data_label = "no_data_label";
inline constexpr const char* enable_backup_btn = "enable_backup_btn";
// The enabled state of this widget decides whether the banner takes room: the panel's event filter
// shows or hides it on each enabled change.
inline constexpr const char* tray_info_pop = "tray_info_pop";
inline constexpr const char* pop_title = "pop_title";
inline constexpr const char* popup_content = "popup_content";
// Entries of the drop-down menu.
inline constexpr const char* sync_now_item = "sync_now_item";
// The menu ids name QAction objects in the drop-down, not widgets.
inline constexpr const char* view_online_item = "view_online_item";
inline constexpr const char* help_item = "help_item";
inline constexpr const char* quit_item = "quit_item";
}  // namespace orvacloud::main::tray_ids
