// Widget ids of the backup folder picker (backup_picker).
#pragma once

namespace orvacloud::main::backup_picker_ids {
inline constexpr const char* kScreen = "backup_picker";
inline constexpr const char* toggle_backup = "toggle_backup";
inline constexpr const char* cont_btn = "cont_btn";
inline constexpr const char* skip_btn = "skip_btn";
inline constexpr const char* add_folder_btn = "add_folder_btn";
inline constexpr const char* rv_backupfolders = "rv_backupfolders";
inline constexpr const char* first_layout = "first_layout";
inline constexpr const char* second_layout = "second_layout";
inline constexpr const char* no_data_image = "no_data_image";
inline constexpr const char* arrow_image = "arrow_image";
inline constexpr const char* no_data_icon = "no_data_icon";
inline constexpr const char* no_data_label = "no_data_label";
// The remove control of a row (its property folder_path names the row).
inline constexpr const char* remove_btn = "remove_btn";
}  // namespace orvacloud::main::backup_picker_ids
