// Widget ids of the folder picker (folder_picker).
#pragma once

namespace orvacloud::main::folder_picker_ids {
// Names the folder picker and its widgets in one place, so that code setting a name and code
// looking it up cannot drift apart; the constants are inline, so sources including this header
// share one object for each.
inline constexpr const char* kScreen = "folder_picker";
inline constexpr const char* title = "folder_title";
inline constexpr const char* folder_loc_label = "folder_loc_label";
inline constexpr const char* sync_all = "sync_all";
inline constexpr const char* sync_label1 = "sync_label1";
inline constexpr const char* sync_selective = "sync_selective";
inline constexpr const char* select_all = "select_all";
inline constexpr const char* rv_folders = "rv_folders";
inline constexpr const char* box = "box";
inline constexpr const char* alert_msg = "alert_msg";
inline constexpr const char* cont_btn = "cont_btn";
inline constexpr const char* folderwin_skip = "folderwin_skip";
}  // namespace orvacloud::main::folder_picker_ids
