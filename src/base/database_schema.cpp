// Table definitions of every schema version.  Each version repeats the one
// before and adds its tables and columns; the upgrade ladder copies rows from
// a file of one version into a new file created with these definitions.
#include <cmath>
#include <string>
#include <vector>

#include "base/database.h"

namespace orvacloud::database {

namespace {

bool at_least(double version, double v) { return version + 1e-9 >= v; }

std::string users_table(double version) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS users ("
        "user_id TEXT PRIMARY KEY NOT NULL, "
        "first_name TEXT, "
        "last_name TEXT, "
        "email_id TEXT, "
        "profile_icon_path TEXT, "
        "profile_pic_path TEXT, "
        "root_folder_key TEXT, "
        "auth_provider_id TEXT, "
        "access_token TEXT, "
        "refresh_token TEXT, "
        "allocated_space INTEGER, "
        "used_space INTEGER, "
        "expires_in INTEGER, "
        "status TEXT, "
        "device_key TEXT, "
        "device_name TEXT, "
        "is_initial_sync_complete INTEGER, "
        "auto_backup_folder_key TEXT, "
        "mobile_number TEXT, "
        "is_mobile_verified INTEGER, "
        "is_email_verified INTEGER, "
        "is_selective_sync INTEGER, "
        "sync_root_files INTEGER, "
        "user_folder_path TEXT";
    if (at_least(version, 1.4)) sql += ", paid_plan_info TEXT, oc_ent_info TEXT";
    if (at_least(version, 1.5)) sql += ", security_bookmark BLOB";
    if (at_least(version, 1.8)) sql += ", sync_folder_name TEXT";
    sql += ")";
    return sql;
}

std::string object_metadata_table(double version) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS object_metadata ("
        "object_name TEXT, "
        "object_key TEXT NOT NULL UNIQUE, "
        "mime_type TEXT, "
        "mime_sub_type TEXT, "
        "object_description TEXT, "
        "object_type TEXT, "
        "device_key TEXT, "
        "source_name TEXT, "
        "source_folder TEXT, "
        "status TEXT, "
        "storage_id TEXT, "
        "readonly INTEGER, "
        "hidden INTEGER, "
        "locked INTEGER, "
        "add_to_store_quota INTEGER, "
        "created_date TEXT, "
        "created_date_ms INTEGER, "
        "modified_date TEXT, "
        "modified_date_ms INTEGER, "
        "parent_key TEXT, "
        "version TEXT, "
        "is_folder INTEGER, "
        "is_board_file INTEGER, "
        "path TEXT, "
        "url TEXT, "
        "size_in_bytes INTEGER, "
        "file_key TEXT, "
        "image_transcode_url TEXT, "
        "play_back_url TEXT, "
        "no_of_boards INTEGER, "
        "available_offline INTEGER, "
        "last_updated_date TEXT, "
        "board_key TEXT, "
        "owner_user_id TEXT, "
        "href TEXT, "
        "href_image TEXT, "
        "file_created_date TEXT, "
        "latitude REAL, "
        "longitude REAL, "
        "file_hash TEXT, "
        "is_sync_enable INTEGER DEFAULT 0";
    // share_key came with the current version; no upgrade step copies it.
    if (at_least(version, 1.8)) sql += ", share_key TEXT";
    sql += ")";
    return sql;
}

struct Index {
    double since;  // the version that brought the table
    const char* sql;
};

// Every index of the store's tables.
const Index kIndexes[] = {
    {1.0, "CREATE INDEX IF NOT EXISTS idx_object_metadata_parent ON object_metadata(parent_key)"},
    // Lookups by place, and the walk of the tree in path order.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_metadata_path ON object_metadata(path, object_name)"},
    // The folders of the tree, in row order, without reading its files.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_metadata_folders ON object_metadata(object_type) "
     "WHERE object_type = 'FR'"},
    // The folder map read whole from the index alone: the folders' rows lie
    // among their files', a page each, and a start would read them all.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_metadata_folder_map ON object_metadata(object_type, "
     "status, object_key, parent_key, path, object_name, is_sync_enable) WHERE object_type = "
     "'FR'"},
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_metadata_content ON object_metadata(size_in_bytes, "
     "file_hash)"},
    // The queue in download order, page after page.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_download_queue ON object_download(is_downloaded, "
     "download_priority, size_in_bytes, object_key)"},
    // The rows held back from the queue (priority 5), which every scheduled
    // run puts back: without it that statement reads the whole queue.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_download_held ON object_download(download_priority) "
     "WHERE download_priority = 5"},
    // Downloaded copies of a content, in key order.
    {1.0,
     "CREATE INDEX IF NOT EXISTS idx_object_download_copies ON object_download(size_in_bytes, "
     "file_hash, is_downloaded, object_key)"},
    {1.0, "CREATE INDEX IF NOT EXISTS idx_nms_events_src ON nms_events(src_path)"},
    {1.0, "CREATE INDEX IF NOT EXISTS idx_upload_events_src ON upload_events(src_path)"},
    {1.2, "CREATE INDEX IF NOT EXISTS idx_nms_ignored_events_path ON nms_ignored_events(path)"},
    {1.6, "CREATE INDEX IF NOT EXISTS idx_backup_objects_parent ON backup_objects(parent_key)"},
    {1.6,
     "CREATE INDEX IF NOT EXISTS idx_backup_objects_place ON backup_objects(path, "
     "source_object_name)"},
};

// Indexes of earlier versions that no query needs: each is the first
// columns of an index above, which serves the same lookups.  Keeping them
// would only make every write to the queue slower.
const char* const kRetiredIndexes[] = {"idx_object_download_content",
                                       "idx_object_download_pending"};

}  // namespace

std::vector<std::string> index_statements() {
    std::vector<std::string> out;
    for (const auto& i : kIndexes) out.emplace_back(i.sql);
    for (const char* name : kRetiredIndexes)
        out.push_back(std::string("DROP INDEX IF EXISTS ") + name);
    return out;
}

std::vector<double> known_versions() { return {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8}; }

std::vector<std::string> schema_statements(double version) {
    std::vector<std::string> s;
    s.push_back(users_table(version));
    s.push_back(object_metadata_table(version));
    {
        std::string app_phase =
            "CREATE TABLE IF NOT EXISTS app_phase ("
            "id INTEGER PRIMARY KEY NOT NULL, "
            "user_id TEXT, "
            "state INTEGER, "
            "access_token TEXT, "
            "refresh_token TEXT, "
            "sync_page INTEGER, "
            "last_sync_date TEXT, "
            "open_at_start INTEGER DEFAULT 0, "
            "user_folder_corrupted INTEGER DEFAULT 0, "
            "first_init_complete INTEGER DEFAULT 0";
        if (at_least(version, 1.6)) app_phase += ", backup_enable INTEGER DEFAULT 0";
        if (at_least(version, 1.7)) app_phase += ", next_link TEXT";
        app_phase += ")";
        s.push_back(app_phase);
    }
    s.push_back(
        "CREATE TABLE IF NOT EXISTS object_download ("
        "object_name TEXT, "
        "object_key TEXT NOT NULL UNIQUE, "
        "mime_type TEXT, "
        "path TEXT, "
        "url TEXT, "
        "last_downloaded_bytes INTEGER DEFAULT 0, "
        "is_downloaded INTEGER NOT NULL DEFAULT 0, "
        "is_uploaded INTEGER NOT NULL DEFAULT 0, "
        "download_priority INTEGER NOT NULL DEFAULT 0, "
        "size_in_bytes INTEGER, "
        "file_hash TEXT)");
    s.push_back(
        "CREATE TABLE IF NOT EXISTS nms_events ("
        "nms_id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "event_id INTEGER, is_dir INTEGER, src_path TEXT, dest_path TEXT)");
    s.push_back(
        "CREATE TABLE IF NOT EXISTS upload_events ("
        "upload_id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "event_id INTEGER, is_dir INTEGER, src_path TEXT, dest_path TEXT)");
    s.push_back(
        "CREATE TABLE IF NOT EXISTS version_control ("
        "id INTEGER PRIMARY KEY NOT NULL, app_version TEXT, db_version TEXT)");
    if (at_least(version, 1.1)) {
        s.push_back(
            "CREATE TABLE IF NOT EXISTS analytics ("
            "event_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "event_name TEXT, created_date REAL, event_data TEXT)");
    }
    if (at_least(version, 1.2)) {
        s.push_back(
            "CREATE TABLE IF NOT EXISTS nms_ignored_events ("
            "nms_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "event_id INTEGER, is_dir INTEGER, path TEXT, src_path TEXT, dest_path TEXT)");
    }
    if (at_least(version, 1.6)) {
        std::string backup_details =
            "CREATE TABLE IF NOT EXISTS backup_details ("
            "backup_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "object_key TEXT, folder_name TEXT, folder_path TEXT, cloud_path TEXT, "
            "status TEXT, is_backup_enable INTEGER, created_date_ms INTEGER, "
            "last_updated_date_ms INTEGER, last_sync_time INTEGER, folder_bookmark BLOB";
        if (at_least(version, 1.8)) backup_details += ", security_bookmark BLOB";
        backup_details += ")";
        s.push_back(backup_details);
        s.push_back(
            "CREATE TABLE IF NOT EXISTS backup_objects ("
            "backup_id INTEGER, object_name TEXT, object_key TEXT UNIQUE, parent_key TEXT, "
            "mime_type TEXT, object_type TEXT, device_key TEXT, source_name TEXT, "
            "source_object_name TEXT, source_path TEXT, status TEXT, created_date_ms INTEGER, "
            "file_created_date TEXT, modified_date_ms INTEGER, last_updated_date TEXT, "
            "version TEXT, is_folder INTEGER, path TEXT, size_in_bytes INTEGER, file_hash TEXT, "
            "share_key TEXT)");
        s.push_back(
            "CREATE TABLE IF NOT EXISTS backup_events ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "event_id INTEGER, is_dir INTEGER, src_path TEXT, dest_path TEXT)");
    }
    s.push_back(
        "CREATE TABLE IF NOT EXISTS notification_details ("
        "notification_code TEXT, priority INTEGER, notification_title TEXT, "
        "notification_content TEXT)");
    for (const auto& i : kIndexes)
        if (at_least(version, i.since)) s.emplace_back(i.sql);
    return s;
}

}  // namespace orvacloud::database
