// Widget ids of the public link screen (openlink).
#pragma once

#include "base/screen_ids.h"

namespace orvacloud::main::openlink_ids {
using namespace screen_ids::openlink;
// These constants become the object names of the widgets that the OpenLink constructor builds, so
// a changed string also changes the name a lookup by id has to use. The screen's remaining ids,
// such as link_expiry_date, copy_link_btn and send_email_btn, arrive through the using directive
// above. A constant declared here under one of those names would hide the shared one in qualified
// lookups.
inline constexpr const char* link_title = "link_title";
inline constexpr const char* link_name_input = "link_name_input";
inline constexpr const char* open_link_content = "open_link_content";
inline constexpr const char* link_pass_input = "link_pass_input";
inline constexpr const char* link_pass_content = "link_pass_content";
inline constexpr const char* link_pass_toggle = "link_pass_toggle";
inline constexpr const char* access_control_layout = "access_control_layout";
inline constexpr const char* access_control_lbl = "access_control_lbl";
inline constexpr const char* openlink_buystorage = "openlink_buystorage";
inline constexpr const char* openlink_date_button = "openlink_date_button";
inline constexpr const char* link_expiry_icon = "link_expiry_icon";
inline constexpr const char* link_expiry_text = "link_expiry_text";
inline constexpr const char* link_password_icon = "link_password_icon";
inline constexpr const char* link_password_text = "link_password_text";
inline constexpr const char* share_error_lbl = "share_error_lbl";
}  // namespace orvacloud::main::openlink_ids
