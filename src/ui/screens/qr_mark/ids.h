// Widget ids of the QR sign-in screen (qrmark).
#pragma once

namespace orvacloud::main::qr_ids {
inline constexpr const char* kScreen = "qrmark";
inline constexpr const char* qr_title = "qr_title";
inline constexpr const char* qr_text = "qr_text";
inline constexpr const char* qr_img = "qr_img";
inline constexpr const char* reload_sym = "reload_sym";
inline constexpr const char* back_btn = "back_btn";
inline constexpr const char* qr_exit_btn = "qr_exit_btn";
}  // namespace orvacloud::main::qr_ids
