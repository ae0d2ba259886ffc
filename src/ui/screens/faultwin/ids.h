// Widget ids of the missing sync folder screen (faultwin).
#pragma once

namespace orvacloud::main::faultwin_ids {
inline constexpr const char* faultwin_title = "faultwin_title";
inline constexpr const char* faultwin_text = "faultwin_text";
inline constexpr const char* faultwin_error = "faultwin_error";
inline constexpr const char* resync_err = "resync_err";
inline constexpr const char* logout_err = "logout_err";
}  // namespace orvacloud::main::faultwin_ids
