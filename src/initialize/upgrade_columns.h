// The column sets that the schema upgrade ladder copies from an older
// database file, named by the table and the version that introduced them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvacloud::initialize::upgrade_columns {

// The length is deduced from the initialiser, here 24 names, so adding or dropping one needs no
// other edit in this header. Two neighbouring literals without a comma between them would still
// compile but merge into one wrong name, so check the commas after an edit. cols() hands the names
// on in exactly this order.
inline constexpr const char* kUsers10[] = {"user_id",
                                           "first_name",
                                           "last_name",
                                           "email_id",
                                           "profile_icon_path",
                                           "profile_pic_path",
                                           "root_folder_key",
                                           "auth_provider_id",
                                           "access_token",
                                           "refresh_token",
                                           "allocated_space",
                                           "used_space",
                                           "expires_in",
                                           "status",
                                           "device_key",
                                           "device_name",
                                           "is_initial_sync_complete",
                                           "auto_backup_folder_key",
                                           "mobile_number",
                                           "is_mobile_verified",
                                           "is_email_verified",
                                           "is_selective_sync",
                                           "sync_root_files",
                                           "user_folder_path"};
// Holds 41 names. created_date and modified_date each stand beside a partner ending in _ms; these
// are separate entries, and dropping one leaves only the other form in the list. last_updated_date
// and file_created_date have no such partner here.
inline constexpr const char* kObjectMetadata10[] = {"object_name",
                                                    "object_key",
                                                    "mime_type",
                                                    "mime_sub_type",
                                                    "object_description",
                                                    "object_type",
                                                    "device_key",
                                                    "source_name",
                                                    "source_folder",
                                                    "status",
                                                    "storage_id",
                                                    "readonly",
                                                    "hidden",
                                                    "locked",
                                                    "add_to_store_quota",
                                                    "created_date",
                                                    "created_date_ms",
                                                    "modified_date",
                                                    "modified_date_ms",
                                                    "parent_key",
                                                    "version",
                                                    "is_folder",
                                                    "is_board_file",
                                                    "path",
                                                    "url",
                                                    "size_in_bytes",
                                                    "file_key",
                                                    "image_transcode_url",
                                                    "play_back_url",
                                                    "no_of_boards",
                                                    "available_offline",
                                                    "last_updated_date",
                                                    "board_key",
                                                    "owner_user_id",
                                                    "href",
                                                    "href_image",
                                                    "file_created_date",
                                                    "latitude",
                                                    "longitude",
                                                    "file_hash",
                                                    "is_sync_enable"};
// Ten names, with id and user_id as separate entries. access_token and refresh_token also stand in
// kUsers10, so renaming either column concerns both lists.
inline constexpr const char* kAppPhase10[] = {
    "id",        "user_id",        "state",         "access_token",          "refresh_token",
    "sync_page", "last_sync_date", "open_at_start", "user_folder_corrupted", "first_init_complete"};
// Eleven names, seven of which are also in kObjectMetadata10. The other four,
// last_downloaded_bytes, is_downloaded, is_uploaded and download_priority, occur in this list
// alone.
inline constexpr const char* kObjectDownload10[] = {
    "object_name",   "object_key",  "mime_type",
    "path",          "url",         "last_downloaded_bytes",
    "is_downloaded", "is_uploaded", "download_priority",
    "size_in_bytes", "file_hash"};
// Eleven names. The update time is spelled last_updated_date_ms here but last_updated_date in
// kBackupObjects16 and kObjectMetadata10, so an entry cannot be carried from one list to another
// by analogy.
inline constexpr const char* kBackupDetails16[] = {
    "backup_id",        "object_key",      "folder_name",
    "folder_path",      "cloud_path",      "status",
    "is_backup_enable", "created_date_ms", "last_updated_date_ms",
    "last_sync_time",   "folder_bookmark"};
// Of these 21 names, 17 are also in kObjectMetadata10. The exceptions are backup_id, which
// kBackupDetails16 has too, and source_object_name, source_path and share_key. Note source_path
// here against source_folder in the metadata list.
inline constexpr const char* kBackupObjects16[] = {
    "backup_id",         "object_name",      "object_key",
    "parent_key",        "mime_type",        "object_type",
    "device_key",        "source_name",      "source_object_name",
    "source_path",       "status",           "created_date_ms",
    "file_created_date", "modified_date_ms", "last_updated_date",
    "version",           "is_folder",        "path",
    "size_in_bytes",     "file_hash",        "share_key"};

// The columns of `a` followed by `more`.
template <std::size_t N>
std::vector<std::string> cols(const char* const (&a)[N],
                              std::initializer_list<const char*> more = {}) {
    // N comes from the array reference, so a list that has decayed to a plain pointer does not
    // match this template. Each literal is copied into a string that the returned vector owns, so
    // a caller may change the result without touching the constants.
    std::vector<std::string> v(a, a + N);
    // The extra names follow in the order given, and a name already in the base list is added a
    // second time. cols(kAppPhase10, {"x"}) gives 11 strings with "x" at index 10; without a
    // second argument the loop does not run and 10 come back. No element may be null, since a
    // std::string cannot be built from a null pointer.
    for (const char* m : more) v.emplace_back(m);
    return v;
}

}  // namespace orvacloud::initialize::upgrade_columns
