// The screens and widget ids that the core names when it changes a widget
// through the UI bridge (create_graphics).  Qt-free, so the core and the
// screens (ui/screens/<screen>/ids.h) use the same constants.
#pragma once

namespace orvacloud::screen_ids {

// The widget id that names the screen itself (its own properties, such as
// the tray panel's profile_pic).
inline constexpr const char* kScreenItself = "";

// The tray panel.
namespace tray {
inline constexpr const char* kScreen = "orva_cloud_tray";
inline constexpr const char* app_status_header = "app_status_header";
inline constexpr const char* app_status_msg = "app_status_msg";
inline constexpr const char* backup_icon = "backup_icon";
inline constexpr const char* backup_status_header = "backup_status_header";
inline constexpr const char* backup_status_msg = "backup_status_msg";
inline constexpr const char* btn_1 = "btn_1";
inline constexpr const char* btn_2 = "btn_2";
inline constexpr const char* cross_btn = "cross_btn";
inline constexpr const char* pause_resume_toggle = "pause_resume_toggle";
inline constexpr const char* rv = "rv";
inline constexpr const char* sync_complete_layout = "sync_complete_layout";
inline constexpr const char* syncing_gif = "syncing_gif";
inline constexpr const char* syncing_icon = "syncing_icon";
inline constexpr const char* user_email = "user_email";
inline constexpr const char* user_initials = "user_initials";
inline constexpr const char* user_name = "user_name";
inline constexpr const char* kIds[] = {app_status_header,
                                       app_status_msg,
                                       backup_icon,
                                       backup_status_header,
                                       backup_status_msg,
                                       btn_1,
                                       btn_2,
                                       cross_btn,
                                       pause_resume_toggle,
                                       rv,
                                       sync_complete_layout,
                                       syncing_gif,
                                       syncing_icon,
                                       user_email,
                                       user_initials,
                                       user_name};
}  // namespace tray

// The message screen.
namespace popup {
inline constexpr const char* kScreen = "popup";
inline constexpr const char* popup_title = "popup_title";
inline constexpr const char* popup_text = "popup_text";
inline constexpr const char* pop_img = "pop_img";
inline constexpr const char* quit_btn = "quit_btn";
inline constexpr const char* kIds[] = {popup_title, popup_text, pop_img, quit_btn};
}  // namespace popup

// The update window (also the logout confirmation).
namespace updatewin {
inline constexpr const char* kScreen = "updatewin";
inline constexpr const char* updatewin_title = "updatewin_title";
inline constexpr const char* updatewin_msg1 = "updatewin_msg1";
inline constexpr const char* updatewin_msg2 = "updatewin_msg2";
inline constexpr const char* updatewin_btn1 = "updatewin_btn1";
inline constexpr const char* updatewin_btn2 = "updatewin_btn2";
inline constexpr const char* updatewin_btn3 = "updatewin_btn3";
inline constexpr const char* updatewin_progress = "updatewin_progress";
inline constexpr const char* download_url = "download_url";
inline constexpr const char* error_label = "error_label";
inline constexpr const char* kIds[] = {updatewin_title,    updatewin_msg1, updatewin_msg2,
                                       updatewin_btn1,     updatewin_btn2, updatewin_btn3,
                                       updatewin_progress, download_url,   error_label};
}  // namespace updatewin

// The public link screen: what the expiry calendar writes.
namespace openlink {
inline constexpr const char* kScreen = "openlink";
inline constexpr const char* link_expiry_date = "link_expiry_date";
inline constexpr const char* copy_link_btn = "copy_link_btn";
inline constexpr const char* send_email_btn = "send_email_btn";
inline constexpr const char* kIds[] = {link_expiry_date, copy_link_btn, send_email_btn};
}  // namespace openlink

}  // namespace orvacloud::screen_ids
