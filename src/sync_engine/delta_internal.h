// Pieces of the delta run shared by its source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/database.h"
#include "base/json.h"
#include "local_store/records.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/unsent_changes.h"

namespace orvacloud::sync_engine::delta_detail {

using local_store::CachedObject;

// Values that hold for a whole run.
struct Run {
    std::string user_id;
    std::optional<local_store::UserData> user_data;
    bool is_selective_sync = false;
    bool root_files_sync = false;
    std::string root_folder_key;
    bool tray = false;
    SyncFolder sync{{}};
    // Entries of the page waiting to be stored, and their keys.  They are
    // stored together before any entry needs the mirror to hold them.
    std::vector<Json> create_object_list;
    std::unordered_set<std::string> pending_keys;
    // What follows the store of waiting entries, in the order they were
    // queued: the steps that come after an entry's record is written, on
    // the records (its old download row cleared), all in one transaction,
    // then on disk (a same-content copy made).  Each entry's disk
    // operations before its store are done when it is queued, so a run
    // cut short anywhere leaves every entry as its own store would.
    struct AfterStore {
        std::function<void()> records;
        std::function<void()> disk;
        // The file whose download row goes in the transaction of the
        // store's first rows, before them (with those of the other
        // entries): the new version is never recorded while the row of the
        // version placed before still says it is placed.
        std::optional<std::string> old_download_of;
    };
    std::vector<AfterStore> after_store;
    // Source paths of queued local deletions; those and the queued local
    // moves and renames.
    std::set<std::string> deleted_events;
    QueuedLocalChanges queued;
    // The records of the page's objects (none for an object without one),
    // read in one statement as the page starts.  They hold while the
    // database's own change stamp of the mirror stays `page_records_stamp`
    // (of the database object `page_records_db`); after any write the
    // records are read one by one again.
    std::unordered_map<std::string, std::optional<CachedObject>> page_records;
    std::optional<std::uint64_t> page_records_stamp;
    std::uint64_t page_records_db = 0;
    // The page's keys, and what the store holds of its recorded files
    // beside their records (the version, the download row), read in one
    // statement when an entry first asks.  They hold while the change stamp
    // of the mirror and the download queue stays `page_files_stamp`; after
    // any write each file is read on its own again.
    std::vector<std::string> page_keys;
    std::unordered_map<std::string, local_store::RecordedFileState> page_files;
    std::optional<std::uint64_t> page_files_stamp;
    std::uint64_t page_files_db = 0;
    bool page_files_read = false;
    // Folders of the run's additions that exist on disk (their local path)
    // or not (none), found while the mirror's change stamp was
    // `folder_paths_stamp` (of the database object `folder_paths_db`).
    std::unordered_map<std::string, std::optional<std::string>> folder_paths;
    std::optional<std::uint64_t> folder_paths_stamp;
    std::uint64_t folder_paths_db = 0;
    // Files whose new version this run recorded before their download,
    // with what the local file then held unchanged: the content recorded
    // before, or none where that was the previous version this client
    // placed (only a queued local change makes it an edit).  A later
    // version of the same file in the run judges the local file by it.
    std::unordered_map<std::string, std::optional<Content>> replaced_content;
    // Files this run moved or renamed to follow the service.
    std::unordered_set<std::string> moved_files;
    // Every content the page being applied lists of each file (its entries
    // of a file with size and digest, in the page's order).
    std::unordered_map<std::string, std::vector<Content>> listed_contents;
    // The last entry of each object in that page.
    std::unordered_map<std::string, const Json*> last_entry_of;
};

// The content a file held as last synced, noted by the run that recorded
// its newer version while the local file still held it unchanged; kept
// until that version is placed.  A local file that holds it holds no edit,
// whatever change of it the queues still report (the watcher may report a
// save only after the run): the download replaces it.
void note_synced_before(const std::string& object_key, const Content& content);
std::optional<Content> synced_before(const std::string& object_key);
void forget_synced_before(const std::string& object_key);

// Moves the local file at `target`, made here and never sent, to its
// conflict name and queues it to go up as a new file, so that a file from
// the service can take its place.  Throws when it cannot be kept (the file
// is then still at `target`).  Returns where it was kept.
std::filesystem::path keep_unsent_local_file(const SyncFolder& sync, const std::string& target);

// Remote moves, renames and removals that failed on disk (or wait for their
// destination folder) outlive the process: the cursor has moved past them,
// so no later listing names them again.  `save_disk_retries` writes what
// waits to a file of the user's beside the database (through a temporary
// file), or removes it when nothing waits; `load_disk_retries` adds the
// file's entries to those in memory.  Each entry is checked against its
// record before it is applied.  Neither throws.
void save_disk_retries(const std::string& user_id);
void load_disk_retries(const std::string& user_id);

// Text of a JSON field, or none.
// The member `key` of an object, or null (also when `obj` is no object).
const Json* member_of(const Json& obj, std::string_view key);
std::optional<std::string> text_of(const Json& obj, const char* key);
std::optional<std::int64_t> int_of(const Json& obj, const char* key);

// The record of an object, or none; throws when the database could not
// tell.
std::optional<CachedObject> record_of(const std::string& object_key);
// Reads the records of a page's objects in one statement; on failure the
// page's records are read one by one.
void read_page_records(Run& run, const Json& objects);
// The record of an object of the page: the one read with the page while no
// record has changed since, else record_of().
std::optional<CachedObject> page_record_of(Run& run, const std::string& object_key);
// What the store holds of a recorded file of the page beside its record:
// the one read with the page while neither the mirror nor the download
// queue has changed since, else none (the caller then reads it alone).
const local_store::RecordedFileState* page_file_of(Run& run, const std::string& object_key);
// The local path of a folder that exists on disk: from its record, or for a
// folder still waiting in the batch, from its waiting entry below its own
// folder.  None when it is not on disk or its place is not known.
std::optional<std::string> existing_folder_path(Run& run, const std::string& key);
// The path the records (or the run's entries still to store) give the
// folder `key`, whether or not it stands on disk.
std::optional<std::string> recorded_folder_path(const Run& run, const std::string& key);

// Stores the waiting entries (the store places those whose parent is
// unknown later, from its pending list).
void flush_store(Run& run);
void queue_for_store(Run& run, const Json& obj);
void queue_for_store(Run& run, Json&& obj);
// Queues `obj` for the store; once it is stored, `records` runs (with
// those of the other entries stored with it, in one transaction), then
// `disk` (either may be empty).
// `old_download_of` names a file whose download row goes before the store.
void queue_for_store(Run& run, const Json& obj, std::function<void()> records,
                     std::function<void()> disk = nullptr,
                     std::optional<std::string> old_download_of = std::nullopt);

// The folder name shown in a row: last element of `folder`, cut to 15
// characters and "..." when longer.
std::string short_folder_name(const std::string& folder);
// Puts an activity row first in the tray list (at most 50 rows) under the
// sync engine's mutex; errors are swallowed.
void add_activity_row(const Run& run, const std::string& object_key, const std::string& name,
                      const std::string& icon_mime, const std::string& file_path,
                      const std::string& status_prefix, const std::string& folder_for_status);

// Whether a local path is short enough to be kept (status "A") or not ("I").
std::string status_for_path(const std::string& path);

// The branches, one per kind of change.
void apply_removal(Run& run, const Json& obj, const std::string& object_key,
                   const std::optional<CachedObject>& active);
// Takes `obj` over.
void apply_addition(Run& run, Json& obj, const std::optional<CachedObject>& record);
void apply_content_change(Run& run, const Json& obj, const std::string& object_key,
                          const CachedObject& record);
// Keeps a move or rename to be tried again by later runs (also after a
// restart).
void defer_move(const Run& run, const std::string& object_key, const Json& obj);
void apply_move(Run& run, const Json& obj, const std::string& object_key,
                const CachedObject& record);
void apply_rename(Run& run, const Json& obj, const std::string& object_key,
                  const CachedObject& record);

// What the user did here to the folder a listed item is in (or to one
// above it) that the service does not know yet, the item being gone from
// its recorded place (unsent_changes.h).  Such an item's move or rename
// there waits until the user's change is sent, and then applies where the
// item is; out of a removed folder, it lives on at its new place.
FolderChangedHere folder_changed_here(const Run& run, const CachedObject& record);
// A waiting move made to wait by such a change.
inline constexpr const char* kWaitsForLocalChange = "waitsForLocalChange";
// The folder (its key) and the name the item's record had when it began to
// wait for that change.
inline constexpr const char* kWaitedInFolder = "waitedInFolder";
inline constexpr const char* kWaitedAsName = "waitedAsName";
// An entry of a file passed over for the user's removal still queued: it
// waits for what that removal turns out to be.  Sent, the file is gone on
// the service too and the entry goes; found to be nothing (the file stands
// as recorded after all), the entry applies.
inline constexpr const char* kWaitsForRemovalHere = "waitsForRemovalHere";

// The texts of the tray header: the name label, the initials badge and
// the e-mail label (plain text; escaped when shown).
struct HeaderTexts {
    std::string name;
    std::string initials;
    std::string email;
};
HeaderTexts header_texts(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name,
                         const std::optional<std::string>& email_id);

// The profile, the tray header and the page status.
void refresh_profile_header(const Run& run);
void show_page_status();
// The passes that end a run, over the store as it stands: the folders
// still to make, the tree caches, the downloads to queue (skipped when
// nothing changed since the last ones of this process or of the session
// whose record it took).  note_passes_done then says they ran, with the
// store as it is now.
struct EndPasses {
    bool first_init = false;
    bool unchanged = false;
};
EndPasses end_of_run_passes(Run& run);
void note_passes_done(const Run& run, const EndPasses& passes);
// The end of a complete run.
void finish_run(Run& run, const std::string& last_synced_time, double started_at);
// take_kept_passes and keep_passes_for_next_start (delta.h).
void take_passes_record();
void keep_passes_record();
// keep_passes_while_running (delta.h); with `retake_marks`, the marks of
// the folders the session's writes went to are taken again first
// (local_store::retake_written_folder_marks).
void keep_running_passes_record(bool retake_marks = false);
// Forgets what this process knows of its last passes (sync_engine's
// reset_state: a new process knows nothing of them).
void forget_passes();

}  // namespace orvacloud::sync_engine::delta_detail
