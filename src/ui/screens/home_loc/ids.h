// Widget ids of the sync-folder location screen (home_loc).
#pragma once

namespace orvacloud::main::home_loc_ids {
inline constexpr const char* home_loc_title = "home_loc_title";
inline constexpr const char* home_loc_path = "home_loc_path";
inline constexpr const char* change_loc = "change_loc";
inline constexpr const char* home_loc_error = "home_loc_error";
inline constexpr const char* home_loc_continue = "home_loc_continue";
}  // namespace orvacloud::main::home_loc_ids
