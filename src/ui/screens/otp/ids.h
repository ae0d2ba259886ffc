// Widget ids of the one-time-password screen (otpwin).
#pragma once

namespace orvacloud::main::otp_ids {
// Fixes the names under which the password screen and its widgets are known, so that the building
// code and any lookup by object name agree.
inline constexpr const char* kScreen = "otpwin";
inline constexpr const char* otp_title = "otp_title";
inline constexpr const char* otp_header = "otp_header";
inline constexpr const char* otp_lbl = "otp_lbl";
inline constexpr const char* otp_img = "otp_img";
inline constexpr const char* login_id = "login_id";
// The constructor gives entry i to box i, for i from 0 to 5, so order and count must match boxes_.
inline constexpr const char* otp_boxes[] = {"otp_1", "otp_2", "otp_3", "otp_4", "otp_5", "otp_6"};
inline constexpr const char* otp_login_btn = "otp_login_btn";
inline constexpr const char* resend_otp_btn = "resend_otp_btn";
inline constexpr const char* otp_timer = "otp_timer";
inline constexpr const char* anim_label = "anim_label";
inline constexpr const char* error_label = "error_label";
inline constexpr const char* back_btn = "back_btn";
}  // namespace orvacloud::main::otp_ids
