// Widget ids of the brand-id sign-in screen (orvaid_login).
#pragma once

namespace orvacloud::main::orvaid_ids {
inline constexpr const char* kScreen = "orvaid_login";
inline constexpr const char* orvaid_title = "orvaid_title";
inline constexpr const char* orvaid_text = "orvaid_text";
inline constexpr const char* orva_id = "orva_id";
inline constexpr const char* error_label = "error_label";
inline constexpr const char* orvaid_btn = "orvaid_btn";
inline constexpr const char* back_btn = "back_btn";
}  // namespace orvacloud::main::orvaid_ids
