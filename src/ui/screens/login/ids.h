// Widget ids of the sign-in screen (login).
#pragma once

namespace orvacloud::main::login_ids {
// Names the sign-in screen and its widgets. login_screen.cpp gives the widgets these names when it
// builds them and later uses the same constants to find, change and place them. Its style sheet
// spells some of the names out, such as #orva_id and #otp_btn, so a changed value must be changed
// there too; kScreen is also compared with the name of the current screen.
inline constexpr const char* kScreen = "login";
inline constexpr const char* orva_id = "orva_id";
inline constexpr const char* error_label = "error_label";
inline constexpr const char* qr_unique = "qr_unique";
inline constexpr const char* otp_btn = "otp_btn";
inline constexpr const char* stroke_otp_btn = "stroke_otp_btn";
inline constexpr const char* google_btn = "google_btn";
inline constexpr const char* fb_btn = "fb_btn";
inline constexpr const char* apple_btn = "apple_btn";
inline constexpr const char* orvaid_btn = "orvaid_btn";
inline constexpr const char* qr_btn = "qr_btn";
inline constexpr const char* google_lbl = "google_lbl";
inline constexpr const char* fb_lbl = "fb_lbl";
inline constexpr const char* apple_lbl = "apple_lbl";
inline constexpr const char* orvaid_lbl = "orvaid_lbl";
inline constexpr const char* signin_label = "signin_label";
inline constexpr const char* personal_btn = "personal_btn";
inline constexpr const char* ent_btn = "ent_btn";
inline constexpr const char* channel_id = "channel_id";
inline constexpr const char* cloud_img = "cloud_img";
inline constexpr const char* terms_label = "terms_label";
}  // namespace orvacloud::main::login_ids
