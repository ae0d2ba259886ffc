// Widget ids of the settings window (setting_screen) and its storage tab.
#pragma once

namespace orvacloud::main::setting_ids {
// Gives the settings window's widgets their object names as shared constants, so that the code
// that builds a widget and the code that looks it up cannot drift apart in spelling. The about and
// account tabs pass them to setObjectName or to helpers that take an id. Except for kScreen, which
// is the name pushed on the root to open the window, each constant is spelt like its string. A
// mistyped constant therefore fails to compile, where a mistyped literal would just find nothing.
inline constexpr const char* kScreen = "setting_screen";
// The header.
inline constexpr const char* profile_pic = "profile_pic";
inline constexpr const char* user_initials = "user_initials";
// This id occurs in the header and again in the storage tab, so a search from the whole window can
// return either widget. Start the search at the tab to get the tab's own.
inline constexpr const char* user_name = "user_name";
inline constexpr const char* user_email = "user_email";
inline constexpr const char* user_mobile = "user_mobile";
inline constexpr const char* premium_title = "premium_title";
inline constexpr const char* premium_name = "premium_name";
inline constexpr const char* non_premium = "non_premium";
inline constexpr const char* premium_btn = "premium_btn";
inline constexpr const char* ring_widget = "ring_widget";
inline constexpr const char* faq_btn = "faq_btn";
inline constexpr const char* trash_btn = "trash_btn";
inline constexpr const char* back_btn = "back_btn";
// The tabs.
inline constexpr const char* ssm = "ssm";
inline constexpr const char* selective_sync = "selective_sync";
inline constexpr const char* oc_about = "oc_about";
inline constexpr const char* oc_account = "oc_account";
inline constexpr const char* setting_selective = "setting_selective";
// Object name of the whole SettingAbout widget, not of a control inside it; setting_account does
// the same for SettingAccount.
inline constexpr const char* setting_about = "setting_about";
inline constexpr const char* setting_account = "setting_account";
// The storage tab (its profile block reuses the header's ids user_name,
// user_email, user_initials and ring_widget, inside the tab).
inline constexpr const char* oc_uid = "oc_uid";
inline constexpr const char* user_number = "user_number";
inline constexpr const char* tab_picture = "tab_picture";
inline constexpr const char* free_quota = "free_quota";
inline constexpr const char* total_size = "total_size";
inline constexpr const char* current_storage_layout = "current_storage_layout";
inline constexpr const char* photo_size = "photo_size";
inline constexpr const char* video_size = "video_size";
inline constexpr const char* audio_size = "audio_size";
inline constexpr const char* others_size = "others_size";
inline constexpr const char* family_size = "family_size";
inline constexpr const char* promo_quota = "promo_quota";
inline constexpr const char* promo_label_content = "promo_label_content";
inline constexpr const char* promo_button = "promo_button";
inline constexpr const char* add_member_btn = "add_member_btn";
// The preferences tab.
inline constexpr const char* oc_startup_title = "oc_startup_title";
inline constexpr const char* oc_startup_label = "oc_startup_label";
// Names the checkable button itself; the title and text beside it are oc_startup_title and
// oc_startup_label.
inline constexpr const char* toggle_startup = "toggle_startup";
inline constexpr const char* backup_title = "backup_title";
inline constexpr const char* backup_content = "backup_content";
inline constexpr const char* backup_button = "backup_button";
inline constexpr const char* finder_ext_title = "finder_ext_title";
inline constexpr const char* finder_ext_content = "finder_ext_content";
inline constexpr const char* finder_ext_button = "finder_ext_button";
// The small "?" button placed right after the Finder row's title. It fades with that row but is
// not the row's main control, which is finder_ext_button.
inline constexpr const char* finder_ext_icon = "finder_ext_icon";
// The bare name is the button; the _title and _content forms are the labels of the same row.
inline constexpr const char* select_n_sync = "select_n_sync";
inline constexpr const char* select_n_sync_title = "select_n_sync_title";
inline constexpr const char* select_n_sync_content = "select_n_sync_content";
// One label below all the rows, shared by the start-at-login toggle and Select & Sync, so a new
// message replaces the last one.
inline constexpr const char* prefs_error = "prefs_error";
// The storage tab's family share and plan.
inline constexpr const char* family_share_widgets = "family_share_widgets";
inline constexpr const char* family_share_layout = "family_share_layout";
inline constexpr const char* members_number = "members_number";
inline constexpr const char* family_quota = "family_quota";
// Object names are compared with case, so the capitals belong to the id.
inline constexpr const char* rv_FamilyView = "rv_FamilyView";
inline constexpr const char* family_details_layout = "family_details_layout";
inline constexpr const char* family_details_icon = "family_details_icon";
inline constexpr const char* family_details_title = "family_details_title";
inline constexpr const char* buy_storage_layout = "buy_storage_layout";
inline constexpr const char* storage_details_title = "storage_details_title";
inline constexpr const char* storage_details_label = "storage_details_label";
inline constexpr const char* storage_details_content = "storage_details_content";
inline constexpr const char* manage_arrow = "manage_arrow";
// The about tab.
inline constexpr const char* version_label = "version_label";
inline constexpr const char* terms_btn = "terms_btn";
inline constexpr const char* privacy_btn = "privacy_btn";
inline constexpr const char* software_update_btn = "software_update_btn";
// Holds text after an update check that found no network, and is emptied when the tab is left.
inline constexpr const char* update_label = "update_label";
// A family row's parts.
inline constexpr const char* member_pic = "member_pic";
// These ids repeat with each family row, so a lookup has to start from the row and not from the
// list.
inline constexpr const char* member_name = "member_name";
inline constexpr const char* data_used = "data_used";
}  // namespace orvacloud::main::setting_ids
