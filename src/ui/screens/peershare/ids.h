// Widget ids of the private share screen (peershare).
#pragma once

namespace orvacloud::main::peershare_ids {
// Each constant's text repeats its own name and is given to a widget with setObjectName, so
// changing a text changes the name that findChild and style sheets see.
inline constexpr const char* owned_by_sharelabel = "owned_by_sharelabel";
inline constexpr const char* share_label = "share_label";
inline constexpr const char* share_error_label = "share_error_label";
inline constexpr const char* share_save_button = "share_save_button";
inline constexpr const char* textfield = "textfield";
inline constexpr const char* share_message = "share_message";
inline constexpr const char* rv_ShareView = "rv_ShareView";
inline constexpr const char* share_title = "share_title";
// One row of rv_ShareView and its controls.
inline constexpr const char* Share_for_Recycle = "Share_for_Recycle";
// Each row of the list carries the same four names, so look a control up from its row, not from
// the screen.
inline constexpr const char* member_pic = "member_pic";
inline constexpr const char* member_name = "member_name";
inline constexpr const char* role_button = "role_button";
inline constexpr const char* remove_button = "remove_button";
}  // namespace orvacloud::main::peershare_ids
