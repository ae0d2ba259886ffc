// Store records beside the object tree: download-queue status, sync flags,
// metadata caches, change-event queues, parked events, the user row and its
// settings, analytics, notifications and backup records.
//
// Every operation catches its own errors, logs them and returns the failure
// value documented here; none lets an exception reach its caller.  Writers
// return ReturnCode::success once their statement ran (also when it matched
// no row, unless documented otherwise) and ReturnCode::exception on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/database.h"
#include "base/json.h"
#include "local_store/state.h"
#include "token_store/token_store.h"

namespace orvacloud::local_store {

// ---------------------------------------------------------------------------
// Helpers shared with the other store files and with callers that build the
// cache keys themselves.

// ---------------------------------------------------------------------------
// Download queue status.

ReturnCode reset_download_priority();
// false: the row of `object_key` is marked downloaded; true: it is held back
// (not downloaded, priority 5).
ReturnCode set_download_status(bool long_file_path, const std::string& object_key);
ReturnCode reset_download_status(const std::string& file_name, const std::string& file_path,
                                 std::int64_t file_size);
ReturnCode clear_downloaded_record(std::int64_t file_size, const std::string& file_hash);
ReturnCode clear_modified_download_record(const std::string& object_key);
// The same for several files, in few statements and one transaction.
ReturnCode clear_modified_download_records(const std::vector<std::string>& object_keys);
// The settled rows of a download batch, written in one statement.
struct DownloadOutcomeRow {
    std::int64_t is_downloaded = 0;
    std::int64_t download_priority = 0;
    std::string object_key;
};
ReturnCode set_download_outcomes(const std::vector<DownloadOutcomeRow>& rows);
// The folder key recorded for an object (its record's parent_key); nullopt
// when it has none or the store cannot answer (logged).
std::optional<std::string> fetch_parent_key(const std::string& object_key);
// Of `keys`, those whose file still waits in the download queue; nullopt
// when the store cannot answer (logged).
std::optional<std::vector<std::string>> still_queued_downloads(
    const std::vector<std::string>& keys);
// A fresh download address of an object, for its queue row and its record.
ReturnCode set_download_url(const std::string& object_key, const std::string& url);
// Object key and content digest of every file still to be downloaded (held
// back ones too).  Throws when the queue cannot be read.
std::vector<std::pair<std::string, std::optional<std::string>>> pending_download_contents();
// (active folders, active files); (0, 0) on failure.
std::pair<std::int64_t, std::int64_t> fetch_folders_files_count();

// ---------------------------------------------------------------------------
// Sync flags and pending download sizes.

ReturnCode update_root_files_sync_status(const std::string& parent_key,
                                         std::int64_t is_sync_enable);
ReturnCode update_sync_flag_recursively(const std::string& object_key, std::int64_t is_sync_enable);
ReturnCode update_sync_flag_folders(const std::string& object_key, std::int64_t is_sync_enable);

// Bytes and number of files still to download: `total_size` is empty when
// no file counts (the sum of nothing), `count` is then 0.
struct SyncSize {
    std::optional<std::int64_t> total_size;
    std::int64_t count = 0;
    bool operator==(const SyncSize&) const = default;
};
// Over every active, synced file below `parent_key` (at any depth) whose
// download-queue row is still pending (not downloaded, not held back, not
// uploaded from here); nullopt on failure.
std::optional<SyncSize> get_sync_file_size(const std::string& parent_key);
// The same over the files directly in `root_folder_key`.
std::optional<SyncSize> get_root_sync_file_size(const std::string& root_folder_key);

// ---------------------------------------------------------------------------
// In-memory metadata caches.

// Rebuilds `cached_metadata_path` and `cached_metadata_size_hash` from the
// active tree.  The new maps are built outside any lock and swapped in under
// `cached_mutex`; on failure the caches keep their old content.
ReturnCode cache_object_metadata();
// Brings the same caches up to date with the store at the cost of the rows
// changed since the last refill or refresh: their content ends equal to what
// cache_object_metadata would build.  Reads the whole tree when the changes
// cannot be told row by row (too many, another connection, a write SQLite
// does not report by row) or a path could be read two ways.
enum class TreeCacheRefresh { unchanged, narrowed, rebuilt };
Result<TreeCacheRefresh> refresh_object_metadata_cache();
// The tree caches over a restart.  At a session's end keep_tree_image
// brings the caches up to date and keeps them in a file beside the store,
// named by `mark`, and gives the tree's change stamp read before they were
// brought up to date (nothing when no file was kept).  They stand for the
// tree only when the record of the passes, made after them and naming
// `mark` too, finds the tree at that stamp still (keep_queue_pass_record);
// any later write to the tree removes the record.  A start whose record
// stood takes them back with adopt_tree_image (given the tree's change
// stamp read when the record was taken) instead of reading the whole tree:
// false when nothing was taken (the caches are then read as before); the
// file is gone after a take.
std::optional<std::uint64_t> keep_tree_image(const std::string& mark);
bool adopt_tree_image(const std::string& mark, std::uint64_t tree_stamp);
// Removes what a session left that no record vouches for.
void drop_tree_image();

struct CachedObject {
    std::optional<std::string> objectName;
    std::optional<std::string> parentKey;
    std::optional<std::string> status;
    std::optional<std::string> path;
    std::optional<std::int64_t> sizeInBytes;
    std::optional<std::string> hash;
    std::optional<std::int64_t> isSyncEnable;
    std::optional<std::string> objectType;
    bool operator==(const CachedObject&) const = default;
};
using CachedObjectMap = std::unordered_map<std::string, std::shared_ptr<const CachedObject>>;
struct DbObjects {
    CachedObjectMap active;  // rows whose status is "A"
    CachedObjectMap all;     // every row; active records are shared with `active`
};
Result<DbObjects> cached_db_objects();
// The record of one object by its key (any status); an empty optional when
// there is none; ReturnCode::exception (logged) on failure.
Result<std::optional<CachedObject>> cached_db_object(const std::string& object_key);
// The version the record of `object_key` holds, when it holds a whole
// number; none when there is no record, no such version, or the read
// failed (logged).
std::optional<std::int64_t> recorded_version(const std::string& object_key);
// The records of the listed objects that have one (any status), by key.
Result<std::unordered_map<std::string, CachedObject>> cached_db_objects_of(
    const std::vector<std::string>& object_keys);
// What a delta run asks of a recorded file beside its record: the version
// as recorded_version() reads it, and the state of its download row as
// if_recorded_version_placed() (settled) and the branches' check for a
// row neither downloaded nor sent from here (waiting) read it.
struct RecordedFileState {
    std::optional<std::int64_t> version;
    bool download_waiting = false;
    bool download_settled = false;
};
// The same for each listed object that has a record, by key, read in few
// statements; ReturnCode::exception (logged) on failure.
Result<std::unordered_map<std::string, RecordedFileState>> recorded_file_states_of(
    const std::vector<std::string>& object_keys);

// Rebuilds `cached_metadata_backup_path` and `cached_backup_folders` from the
// active backup rows, like cache_object_metadata.
ReturnCode cache_backup_objects();

// ---------------------------------------------------------------------------
// Change-event queues (`nms_events`, `upload_events`, `backup_events`).

// A queue's head row.  `id` is the row key (`nmsId`, `uploadId` or
// `backupEventId`).
struct QueuedEvent {
    std::int64_t id = 0;
    std::int64_t eventId = 0;
    std::int64_t isDir = 0;
    std::string srcPath;
    std::optional<std::string> destPath;
    bool operator==(const QueuedEvent&) const = default;
};

ReturnCode set_nms_events(std::int64_t event_id, bool is_dir, const std::string& src_path,
                          const std::optional<std::string>& dest_path);
// An empty file is queued like any other: the upload worker reads the size
// when it takes the row.
ReturnCode set_upload_event(std::int64_t event_id, bool is_dir, const std::string& src_path,
                            const std::optional<std::string>& dest_path);
ReturnCode set_backup_event(std::int64_t event_id, bool is_dir, const std::string& src_path,
                            const std::optional<std::string>& dest_path);
inline ReturnCode set_nms_events(EventEnum e, bool is_dir, const std::string& src,
                                 const std::optional<std::string>& dest) {
    return set_nms_events(static_cast<std::int64_t>(e), is_dir, src, dest);
}
inline ReturnCode set_upload_event(EventEnum e, bool is_dir, const std::string& src,
                                   const std::optional<std::string>& dest) {
    return set_upload_event(static_cast<std::int64_t>(e), is_dir, src, dest);
}
inline ReturnCode set_backup_event(EventEnum e, bool is_dir, const std::string& src,
                                   const std::optional<std::string>& dest) {
    return set_backup_event(static_cast<std::int64_t>(e), is_dir, src, dest);
}

// The head event (smallest key), or nullopt when the queue is empty or the
// read failed.
std::optional<QueuedEvent> get_nms_event();
std::optional<QueuedEvent> get_upload_event();
std::optional<QueuedEvent> get_backup_event();

ReturnCode delete_nms_event(std::int64_t unique_id);
ReturnCode delete_upload_event(std::int64_t unique_id);
ReturnCode delete_backup_event(std::int64_t unique_id);

// Runs `writes` and the deletion of the upload (backup) event `unique_id` in
// one transaction, so that an event taken from the head of its queue and
// written back (requeued, replaced, parked) is neither lost nor doubled.
// Throws what `writes` throws, or std::runtime_error when the deletion
// fails; nothing is changed then.
void replace_upload_event(std::int64_t unique_id, const std::function<void()>& writes);
void replace_backup_event(std::int64_t unique_id, const std::function<void()>& writes);

// ---------------------------------------------------------------------------
// Queue queries, purges and table truncation.

// `src_path` of every queued local delete (801) and move (802) event of a
// folder; empty on failure.
std::vector<std::string> get_dirs_moved_or_deleted();
// `src_path` of every queued delete (801) event; empty on failure.
std::vector<std::string> get_deleted_event_path();
// Source paths of queued local moves and renames.
std::vector<std::string> get_moved_event_sources();
// The paths of queued local creations (800) and the destinations of queued
// moves (802).
std::vector<std::string> get_created_or_moved_to_paths();
// The paths of parked local creations (800): items gone from where the
// watcher saw them, waiting for its next look.
std::vector<std::string> get_parked_creation_paths();
// The same two, of folders only.
std::vector<std::string> get_folders_deleted();
std::vector<std::string> get_folders_moved();
// The four listings a delta run reads of the user's queued removals and
// moves, in one read: the delete (801) and move (802) sources, and those of
// folders alone; all empty on failure.
struct QueuedRemovalsAndMoves {
    std::vector<std::string> removed;
    std::vector<std::string> moved;
    std::vector<std::string> folders_removed;
    std::vector<std::string> folders_moved;
};
QueuedRemovalsAndMoves get_removals_and_moves();
// Number of queued backup create (800) and modify (803) events; nullopt on
// failure.
std::optional<std::int64_t> get_bkp_created_or_modified();

// Whether a queued event has exactly this `src_path`; Presence::unknown when
// the database could not tell.
Presence if_event_exists_in_upload(const std::string& src_path);
Presence if_event_exists_in_nms(const std::string& src_path);
// Whether a parked event names `path` as its source or destination.
Presence if_event_exists_in_parked(const std::string& path);
// Whether a queued or parked event names `folder` or an item inside it, as
// its source or its destination.
Presence if_change_queued_within(const std::string& folder);
// Whether the recorded version of a file is the one here: its download row
// is settled (downloaded, sent from here, or held back).  No while the
// download of a newer version is still to come, or its row is not written
// yet.
Presence if_recorded_version_placed(const std::string& object_key);
// Whether the download row of a file waits for a newer version (neither
// downloaded, sent from here, nor held back).
Presence if_download_waiting(const std::string& object_key);
// Whether that download was given up after failed tries.
Presence if_download_given_up(const std::string& object_key);
// The same for any file in the folder `folder_key`, at any depth.
Presence if_download_waiting_below(const std::string& folder_key);
// The same for the file recorded as `name` in `folder`.
Presence if_download_waiting_at(const std::string& folder, const std::string& name);
// Whether the version recorded for that file was never placed here: to be
// downloaded, or given up after failed tries (the service had a newer
// version by then, which a later run brings).
Presence if_download_not_placed_at(const std::string& folder, const std::string& name);
// The same, counting only create (800) events.
Presence if_create_event_exists_in_nms(const std::string& src_path);
// Where `path` is after the moves queued behind the event `after_id`: each
// queued move of `path` or of one of its folders, in queue order, carries
// it along.  Nothing when no queued move concerns it (or the queue cannot
// be read).
std::optional<std::string> place_after_queued_moves(std::int64_t after_id, const std::string& path);
// Every place `path` may have been before the queued moves (other than the
// event `except_id`) that end at it or at one of its folders: each such
// move's source alone, in queue order, then the places before those,
// followed back through the queued moves in any order (moves of a folder
// and then of a folder that held it, the first handed back to the queue
// behind the second).  Empty when no queued move ends there (or the queue
// cannot be read).
std::vector<std::string> places_before_queued_moves(std::int64_t except_id,
                                                    const std::string& path);
// The queued moves of a file from `path` (the recorded file's place, not
// sent yet) become the creations of their destinations: a newer version of
// the recorded file was just placed at `path`, so what the user moved away
// is another file now, and goes up as new.  The moved places, in queue
// order; empty when there is none.  Throws when the queue cannot be written.
std::vector<std::string> queued_moves_from_become_creations(const std::string& path);
// The queued removals of the file at `path` are dropped: a newer version of
// its recorded file was just placed there, which the user's removal of the
// version before does not take away (an edit made there wins over a
// removal made here).  How many were dropped.  Throws when the queue
// cannot be written.
std::size_t drop_queued_file_removals(const std::string& path);

ReturnCode clear_delete_events();

// The contents this client sent as a new version of the recorded file
// `object_key` and has not recorded yet: a stop after the service stored
// one and before its record was written leaves it here, so the next run
// knows that version on the service for its own.  Each throws on failure.
void note_upload_sent(const std::string& object_key, const std::string& hash);
std::vector<std::string> uploads_sent(const std::string& object_key);
void forget_uploads_sent(const std::string& object_key);
// A file that goes up as new has no object key until the service answers:
// what it sent is noted by its folder's key and its name, for the life of
// the process (written to the store, the note would make every start after
// a session that sent a new file read the tree whole).  Should the answer
// not come (the connection dropped after the service stored the file), the
// listing that brings the file knows it for this client's own.
void note_new_upload_sent(const std::string& parent_key, const std::string& name,
                          const std::string& hash);
bool new_upload_sent(const std::string& parent_key, const std::string& name,
                     const std::string& hash);
void forget_new_upload_sent(const std::string& parent_key, const std::string& name);
// Folders (full paths) whose creation was sent and met no answer (or a
// 5xx): the service may have made them.  Kept for the life of the process,
// until the folder's record is stored or the service is known not to have
// it; the delta run leaves such a folder to the change processor, whose
// creation of it waits at the head of its queue.
void note_unanswered_folder(const std::string& path);
bool unanswered_folder(const std::string& path);
void forget_unanswered_folder(const std::string& path);
// Moves and renames sent that met no answer at all: the object's key, and
// the folder key and name it was sent to.  The service may have carried
// the move out; the delta run takes a listing of the object there for the
// echo of this client's own move, which waits at the head of the change
// queue and goes up again.  For the life of the process, until an answer
// comes.
void note_unanswered_move(const std::string& object_key, const std::string& parent_key,
                          const std::string& name);
// The folder key and name of the object's move that met no answer.
std::optional<std::pair<std::string, std::string>> unanswered_move(const std::string& object_key);
void forget_unanswered_move(const std::string& object_key);
// Remove the queued events whose `src_path` lies below `src_path` (a folder):
// a literal, case-sensitive prefix of the folder followed by the platform's
// separator.  The folder's own row stays.
ReturnCode delete_entries_from_upload_events(const std::string& src_path);
ReturnCode delete_entries_from_nms_events(const std::string& src_path);
// Drops the queued creations and changes (800, 803) of exactly `src_path`
// from `nms_events` and `upload_events`, in one transaction: the change
// they carry is kept elsewhere.
ReturnCode delete_content_events(const std::string& src_path);

// Empties a table.
ReturnCode truncate_tables(TableEnum table);
ReturnCode truncate_notification_details();

// ---------------------------------------------------------------------------
// Parked events (`nms_ignored_events`).

ReturnCode set_nms_ignored_events(std::int64_t event_id, bool is_dir, const std::string& path,
                                  const std::string& src_path,
                                  const std::optional<std::string>& dest_path);
// Rows (nms_id, event_id, is_dir, path, src_path, dest_path) filed under
// `path`, or every row for "all"; empty on failure.
database::Rows get_nms_ignored_event(const std::string& path = "all");
// Moves the given parked rows to the tail of `nms_events`, in their order,
// in one transaction: each row still parked (by its key) is appended and
// removed from the parked table; rows no longer parked are skipped.  A row
// parked after `rows` was read is left alone.
ReturnCode process_ignored_nms_events(const database::Rows& rows);
// Reads the rows of `path` ("all": every row) and moves them, in one
// transaction.  Use this rather than read, replay and delete.
ReturnCode replay_nms_ignored_events(const std::string& path = "all");
ReturnCode delete_nms_ignored_event(const std::string& path = "all");

// ---------------------------------------------------------------------------
// User row and sign-in record.  Tokens never rest in `users`: its columns
// `access_token` and `refresh_token` stay empty and the tokens live in the
// platform's secret store, keyed by the user id.

// Records a sign-in under `token_mutex`: writes the user row (insert, or
// update of the sign-in columns keeping the settings), stores the tokens of
// `authToken` in the secret store and hands them to initialize::app().
// ReturnCode::success only when the row was written and the tokens stored.
// A `user_details` without an `authToken` map writes nothing and sets no
// token.
ReturnCode store_login_details(const Json& user_details);
// The row write of a sign-in: an upsert keyed on `user_id` that leaves the
// settings columns as they are.  Called by store_login_details.
ReturnCode insert_login_details(const Json& user_details);
// Updates the sign-in columns of the existing row; ReturnCode::failure when
// the user has no row.
ReturnCode update_login_details(const Json& user_details);
// A user's row of `users`.  Texts and numbers the row holds as null (or
// lacks, in an older schema) are nullopt; a flag is set when the row's value
// is true as a dynamic language reads it (not null, 0 or "").
struct UserData {
    std::string user_id;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email_id;
    std::optional<std::string> profile_icon_path;
    std::optional<std::string> profile_pic_path;
    std::optional<std::string> root_folder_key;
    std::optional<std::string> auth_provider_id;
    // Only rows written by an older client hold tokens here (see
    // migrate_clear_text_tokens); the secret store holds them otherwise.
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> allocated_space;
    std::optional<std::int64_t> used_space;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> status;
    std::optional<std::string> device_key;
    std::optional<std::string> device_name;
    bool is_initial_sync_complete = false;
    std::optional<std::string> auto_backup_folder_key;
    std::optional<std::string> mobile_number;
    bool is_mobile_verified = false;
    bool is_email_verified = false;
    bool is_selective_sync = false;
    bool sync_root_files = false;
    std::optional<std::string> user_folder_path;
    std::optional<std::string> paid_plan_info;
    std::optional<std::string> oc_ent_info;
    std::optional<std::string> sync_folder_name;
};
// The row of `user_id`; nullopt when there is none; ReturnCode::exception on
// failure.
Result<std::optional<UserData>> fetch_user_data(const std::string& user_id);
// `user_folder_path` of the user's row; nullopt when none is stored, when
// the user has no row, and on failure.
std::optional<std::string> get_selected_folder_path(const std::string& user_id);
// The folder that holds the user's sync folder: `user_folder_path` of the
// user's row when set, else the configuration's `defaultRootFolderPath`
// (nullopt when missing).  ReturnCode::exception on failure.
Result<std::optional<std::string>> get_root_folder_path(const std::string& user_id);

// Token refresh: the one writer of refreshed tokens.  Stores the answer's
// `accessToken` and `refreshToken` in the secret store and the
// application-state record, its `expiresIn` in the row (which keeps no
// token in the clear), and sets initialize::app(), all under `token_mutex`.
// ReturnCode::exception (logged) when the secret store or the database
// refuses; what was written before the failure stays.
ReturnCode store_refreshed_tokens(const std::string& user_id, const Json& token_details);
// The stored tokens of `user_id` (from the secret store).
std::optional<platform::Tokens> stored_tokens(const std::string& user_id);
// Start-up: copies the stored tokens into initialize::app() under `token_mutex`;
// false when none are stored.
bool load_app_tokens(const std::string& user_id);
// Logout: empties initialize::app(), removes the stored tokens from the
// secret store and blanks any left in the user's row, under `token_mutex`.
ReturnCode clear_user_tokens(const std::string& user_id);
// Moves tokens that an older version left in clear text in `users` into the
// secret store and blanks the columns.  A row is blanked only once its
// tokens are stored.  Run once when a database is opened.
ReturnCode migrate_clear_text_tokens();

// ---------------------------------------------------------------------------
// User settings, profile and security bookmarks.

ReturnCode update_profile_details(const std::string& user_id, const Json& profile_pic_details);
ReturnCode update_selective_sync_details(const std::string& user_id, std::int64_t is_selective_sync,
                                         std::optional<std::int64_t> sync_root_files);
ReturnCode update_selected_folder_path(const std::string& user_id,
                                       const std::optional<std::string>& selected_folder_path);
ReturnCode update_security_bookmark(const std::string& user_id, const database::Value& bookmark);
// Rows of one value, `security_bookmark`; nullopt on failure.
std::optional<database::Rows> retrieve_security_bookmark(const std::string& user_id);
// Addresses the `backup_details` row by its `object_key`.
ReturnCode update_backup_security_bookmark(const std::string& object_key,
                                           const database::Value& bookmark);
std::optional<database::Rows> retrieve_backup_security_bookmark(const std::string& object_key);

// ---------------------------------------------------------------------------
// Analytics buffer and stored notifications.

ReturnCode insert_analytics_data(const std::string& event_name, const Json& event_data);
// Deletes the `rec_count` rows with the smallest `event_id`; a count of 0 or
// less deletes nothing.
ReturnCode delete_analytics_records(std::int64_t rec_count);
// Deletes exactly the rows with these `event_id`s, in one transaction.
ReturnCode delete_analytics_events(const std::vector<std::int64_t>& event_ids);
ReturnCode add_notifications_to_db(const std::string& noti_code, std::int64_t priority,
                                   const std::string& noti_title, const std::string& noti_content);
// Rows (notification_code, priority, notification_title,
// notification_content); nullopt on failure.
std::optional<database::Rows> retrieve_notifications_from_db();

// ---------------------------------------------------------------------------
// Backup folder records.

// Rows (object_key, folder_name, folder_path, status, is_backup_enable,
// last_sync_time, folder_bookmark) of the active folders; nullopt on failure.
std::optional<database::Rows> get_backup_details();
ReturnCode add_folder_4_backup(const Json& folder_details, const std::string& folder_path,
                               const database::Value& folder_bookmark);
ReturnCode remove_folder_from_backup(const std::string& folder_path);

// ---------------------------------------------------------------------------
// Backup object records.

// The record (objectName ... shareKey) of the active backup folder (is_dir)
// or file at local folder `path` with local name `object_name`; an empty
// object when there is none; ReturnCode::exception on failure.
Result<Json> fetch_backup_object_metadata(bool is_dir, const std::string& path,
                                          const std::string& object_name);
ReturnCode store_backup_object_details(bool is_dir, const std::string& source_path,
                                       const std::string& source_object_name,
                                       const std::optional<std::string>& file_hash,
                                       std::int64_t backup_id, const Json& object_detail);
// A rename in place: the object gets `object_name`, its local name and path
// follow `new_path`, and the local folders of its subtree move from
// `old_path` to `new_path` (leading folder only, whole components).
ReturnCode rename_backup_path_recursively(const std::string& object_status,
                                          const std::string& object_name,
                                          const std::string& object_key,
                                          const std::string& old_path, const std::string& new_path);
// A move: the object gets `parent_key`, and the local folders and paths of
// its subtree move from folder `old_path` to folder `new_path`.
ReturnCode update_backup_path_recursively(const std::string& object_status,
                                          const std::string& object_key,
                                          const std::string& parent_key,
                                          const std::string& old_path, const std::string& new_path);

}  // namespace orvacloud::local_store
