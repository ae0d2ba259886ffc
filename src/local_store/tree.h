// The object tree of the store: the mirror of the cloud tree
// (`object_metadata`), the download queue (`object_download`), the ingest of
// the service's listings with the local path of every object, the creation of
// the matching local folders, and the lookups, counts, pages and subtree
// updates that the sync workers and screens use.
//
// Every operation gets `DesktopDB::get_instance()` anew and issues
// self-contained statements.  Readers that document a failure value return
// `Result<T>` (ReturnCode::exception after a logged failure) so that "nothing
// found" and "could not tell" differ.  Writers marked "throws" let the error
// reach their caller unlogged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/common.h"
#include "base/database.h"
#include "base/json.h"
#include "local_store/state.h"

namespace orvacloud::local_store {

using database::Row;
using database::Rows;
using database::Value;

// A local path (folder joined with name) longer than this many characters is
// never created or downloaded; its object is kept with status "I".
inline constexpr std::size_t kMaxLocalPathChars = 245;
// Objects written per multi-row statement by the listing ingests.
inline constexpr std::size_t kIngestSlice = 5000;

// A failure that the ingest and folder operations pass to their caller (no
// user row, a folder map that could not be loaded, a folder that cannot be
// created).  Database errors reach the caller as database::DbError.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One folder of the folder map.  `folderPath` is the local folder that holds
// the folder, so folderPath joined with folderName is the folder itself.
struct DirectoryEntry {
    std::string objectKey;
    Value parentKey;                        // null for the sync root
    std::optional<std::string> folderPath;  // null: not placed locally yet
    std::string folderName;
    Value is_sync_enable;
    // {"objectKey", "parentKey", "folderPath", "folderName", "is_sync_enable"}
    Json to_json() const;
};

// The folder map `directory_details`: object key -> entry, in insertion
// order (the sync root first).  Putting a known key replaces its entry in
// place.
class DirectoryMap {
public:
    void put(DirectoryEntry entry);
    const DirectoryEntry* find(const std::string& key) const;
    // Removes the entries of `keys`; the others keep their order.
    void erase(const std::unordered_set<std::string>& keys);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<DirectoryEntry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<DirectoryEntry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<DirectoryEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// ---- Sync folder name ----------------------------------------------------

// The name that the platform rule gives: on win32 "OC-", the first eight
// characters of the first name (nothing when empty or null), "-", the last
// four characters of the user id; elsewhere "OrvaCloud".
std::string make_sync_folder_name(const std::optional<std::string>& first_name,
                                  const std::string& user_id);

// The user's sync folder name.  It is fixed the first time it is needed and
// stored in `users.sync_folder_name`, so that a later change of the first
// name does not move the sync folder.  A first name that would make the
// name unusable as a folder name is left out (and logged).  Throws
// StoreError when the user has no row.
std::string sync_folder_name(const std::string& user_id);

// ---- Folder map ---------------------------------------------------------

// The sync root's entry first (folder chosen for it, fixed sync folder name,
// flag 0), then every "FR" folder with status "A" or "I".  A root folder
// path that cannot be read leaves the root's folderPath null.
// ReturnCode::exception (logged) when the user has no row or a read fails.
Result<DirectoryMap> load_directory_data(const std::string& user_id);

// ---- Listing ingest -----------------------------------------------------

// Stores a page of ServerObject records (status "T"/"D" skipped) in slices
// of 5000, placing each object under its parent's local folder; objects whose
// parent has no local folder yet go to the module's `pending_objects`.  Then
// creates the missing local folders of the folder map (when the first initial
// sync is complete) and runs one pending pass.  With `orvacloud_tray` each
// created folder gets a "Folder Created" activity row, added while `mutex`
// (the sync engine's lock, when given) is held.  Names that cannot be a
// single local path element are refused and logged.  Throws on failure.
void store_object_details(const std::string& user_id, const std::vector<Json>& objects_list,
                          bool orvacloud_tray = false, std::mutex* mutex = nullptr);
// The same, taking the objects: their texts are moved into the rows, and
// those that wait for their parent into the pending list, instead of copied.
void store_object_details(const std::string& user_id, std::vector<Json>&& objects_list,
                          bool orvacloud_tray = false, std::mutex* mutex = nullptr);
// The same; `before_rows` runs first in the transaction of the first
// slice's rows, so what it writes is committed with them or not at all.
void store_object_details(const std::string& user_id, std::vector<Json>&& objects_list,
                          bool orvacloud_tray, std::mutex* mutex,
                          const std::function<void(database::DesktopDB&)>& before_rows);

// The plain variant: 29 columns, path null except for the root folder,
// service status kept, no folder map, no folders.  Throws on failure.
void store_initial_object_details(const std::string& user_id,
                                  const std::vector<Json>& objects_list);

// Writes one row from an object the service returned for this client's own
// action (30 columns; an existing row of the key is replaced, share_key
// included).  Throws on failure.
void store_object_record(const Value& is_sync_enable, bool is_dir,
                         const std::optional<std::string>& path,
                         const std::optional<std::string>& hash, const Json& object_details);

// What one pending pass did.
struct PendingPassResult {
    std::size_t placed = 0;         // objects stored in this pass
    std::size_t still_pending = 0;  // objects put back because their parent is unknown
    std::size_t dropped = 0;        // trashed/deleted or refused objects taken off the list
};

// Places the objects of `pending_objects_list` whose parent folder is now
// known, stores them, creates the missing folders of the folder map, and
// puts the objects that still have no parent back on the list (after any
// appended meanwhile).  A caller that repeats passes while the list is not
// empty must stop when a pass places nothing:
//     while (!list.empty() && process_pending_object_details(uid, list).placed > 0) {}
// On failure the taken objects are put back and the error is rethrown.
PendingPassResult process_pending_object_details(const std::string& user_id,
                                                 PendingObjects& pending_objects_list);

// Which missing folders a pass makes: every one, or only those whose rows
// changed since the folder map was last brought up to date (stored or
// moved by the service's changes) and those an earlier pass must try
// again.  A recorded folder that went missing otherwise was removed or
// renamed here: the watcher reports that change, and making the folder
// again would undo it.  The first pass over a map read whole looks at
// every folder either way.
enum class FolderScope { every_folder, changed_folders };

// Creates the folders of the folder map that `scope` names and that are
// missing on disk and synced, except those at or below the source of a
// queued local move or delete.  With `orvacloud_tray` each created folder
// gets an activity row.  Throws when the user row, the folder map or a
// folder creation fails.
// `seen_here` (given with `changed_folders`) says of a folder's full path
// whether the folder was seen on disk here (by the watcher): such a folder
// found missing was removed or renamed by the user, the watcher reports
// that, and the pass leaves it missing, even on the first pass after a
// start, which looks at every folder, and even when a run stored its row
// again.  A folder recorded but never made here (a run stopped between
// storing its row and making it) is made, and so is one an earlier pass
// failed to make.
void create_folders(const std::string& user_id, bool orvacloud_tray = false,
                    std::mutex* mutex = nullptr, FolderScope scope = FolderScope::every_folder,
                    const std::function<bool(const std::string&)>& seen_here = {});

// Called with the full path and the key of each folder a folder pass
// makes, on the pass's thread (none by default).  Set it before the passes
// run; an empty function takes it away.
void set_folder_made_hook(std::function<void(const std::string&, const std::string&)> hook);

// While it lives, the folder passes of the listing's ingest on the calling
// thread (their first one after the folder map was read whole looks at
// every folder) leave missing the folders `seen_here` says were seen on
// disk here, as create_folders does with it.
class SeenHereScope {
public:
    explicit SeenHereScope(std::function<bool(const std::string&)> seen_here);
    ~SeenHereScope();
    SeenHereScope(const SeenHereScope&) = delete;
    SeenHereScope& operator=(const SeenHereScope&) = delete;

private:
    std::function<bool(const std::string&)> previous_;
};
// The check of the innermost SeenHereScope of this thread, or none.
const std::function<bool(const std::string&)>& seen_here_check();

// For the end of a session: this process's last create_folders pass that
// left nothing to do (its settings and what it found of the folders on
// disk), as text to keep with the record of the end-of-run passes; "" when
// none stands or the tree's rows changed since it.
std::string settled_folder_pass();
// For a start that took that record standing (no write to the tree since
// it was kept; `tree_stamp` is the tree's change stamp read at the take):
// `text` counts as this process's own last pass, so that its first
// create_folders over the same folders on disk skips the pass as a later
// one would.  Text that cannot be read is logged and ignored.
void adopt_settled_folder_pass(const std::string& text, std::uint64_t tree_stamp);
// Whether settled_folder_pass() would give `text` now, without making the
// text of a pass that stands: true for the pass adopted from `text` while
// it stands unchanged, and for "" while none stands.
bool settled_folder_pass_is(const std::string& text);
// Takes again the marks of the last pass's folders that tree rows were
// written in since (a file uploaded from one of them, say) and whose
// folders of the map are all still there, as one listing of each says:
// the record kept next then holds them as they are on disk, so that a start
// after a kill finds them standing.  True when a mark was taken again.
bool retake_written_folder_marks();

// ---- Download queue -----------------------------------------------------

// Queues every active file (only selected ones under selective sync) that
// has no queue row yet.  Throws on failure.
void store_object_download(bool is_selective_sync = false);
// Records an uploaded file (priority 100) so that it is not downloaded back.
void store_upload_details(const std::string& object_key);
// Writes the queue row of a file whose recorded version this client
// placed from another file of the same content: downloaded, so it is never
// fetched again over what the file holds by then.  Nothing while the file
// has no record yet.
void store_placed_details(const std::string& object_key);
// Drops every queue row that is neither downloaded nor uploaded.
ReturnCode clear_pending_data();
Result<std::int64_t> fetch_download_object_count();
Result<std::int64_t> fetch_uploaded_count();
// Rewrites `path` of the folders of `folder_details` and of their direct
// children, in batches of 500.  Throws on failure.
void store_folder_details(const std::vector<DirectoryEntry>& folder_details);

// ---- Counts and pages ---------------------------------------------------

Result<std::int64_t> get_record_count(TableEnum table_name);
// Rows of object_metadata (object_name, mime_type, size_in_bytes, file_hash,
// path), pending object_download rows (11 columns) or analytics rows.  A
// negative offset returns every row unordered.  A page at a large offset
// costs as much as reading every row before it: a walk over the whole table
// reads it with fetch_table_page.
Result<Rows> fetch_table_records(TableEnum table_name, std::int64_t limit = 100,
                                 std::int64_t offset = -1,
                                 const std::optional<std::string>& object_type = std::nullopt,
                                 bool is_selective_sync = false);

// One page of a walk that goes on from where the page before ended, so that
// every page costs the same however far the walk has gone.
struct TablePage {
    Rows rows;
    // Where the next page starts: pass it as `after`.  Empty after the last
    // page.
    std::optional<Row> next;
};

// The rows of fetch_table_records in pages: `after` empty for the first
// page, else the `next` of the page before.  object_metadata pages are in
// path order (then name, then storage order), object_download pages in
// download order (priority, then size, then key), analytics pages in event
// order.  Rows written or removed during a walk behind its position are not
// seen again; none ahead of it is skipped.
Result<TablePage> fetch_table_page(TableEnum table_name, std::int64_t limit,
                                   const std::optional<Row>& after = std::nullopt,
                                   const std::optional<std::string>& object_type = std::nullopt,
                                   bool is_selective_sync = false);

// ---- Sizes and folder queries -------------------------------------------

Result<std::int64_t> get_total_file_size();
Result<std::int64_t> get_root_file_size(const std::string& parent_key);
// (object_key, object_name, file_size, is_sync_enable, date, mon, year) of
// the active folders directly below `object_key`, largest subtree first.
Result<Rows> get_sub_folders_details(const std::string& object_key);
// (object_key) of the active selected folders below `object_key`, newest first.
Result<Rows> get_selected_root_folders(const std::string& object_key);
// (object_name, path) of every active object of that size and hash.
Result<Rows> fetch_similar_files(bool is_selective_sync, const Value& size_in_bytes,
                                 const Value& file_hash);

// ---- Object lookups -----------------------------------------------------

// The 20-key record of the active folder (is_dir) or file at path + name;
// an empty object when there is none.
Result<Json> fetch_object_metadata(bool is_dir, const std::string& path,
                                   const std::string& object_name);
// True when a trashed or deleted object of that kind is recorded there.
Result<bool> is_deleted_object(bool is_dir, const std::string& path,
                               const std::string& object_name);
// The 8-key record of the active object (any kind) at path + name.
Result<Json> fetch_object_details(const std::string& path, const std::string& object_name);
// (object_name, object_key, path, parent_key) of the object and its subtree.
Result<Rows> fetch_children_recursively(const std::string& object_key);
// (path, object_name, object_type, size_in_bytes, file_hash, object_key,
// version_not_placed) of the active object and its active subtree; the last
// is 1 where the download row holds a version not placed here (to be
// downloaded, or given up after failed tries).
Result<Rows> fetch_subtree_contents(const std::string& object_key);

// ---- Status and path updates --------------------------------------------

// "TRASH": the record's status on the object and its subtree; "RENAME" /
// "MOVE": name, path and parent key of the one row.  ReturnCode::success or
// ReturnCode::exception.
ReturnCode update_object_status(std::string_view operation_type, const Json& object_details);

// A move: the object's new parent, then the local paths of the object and
// its subtree rewritten from `old_path` to `new_path` (leading folder only).
// Rows that are trashed or deleted keep their status; every other row of the
// subtree becomes "A", or "I" when its new local path is too long.
ReturnCode update_path_recursively(const std::string& object_status, const std::string& object_key,
                                   const std::optional<std::string>& parent_key,
                                   const std::optional<std::string>& old_path,
                                   const std::optional<std::string>& new_path);
// As update_path_recursively, also writing the sync flag over the subtree.
ReturnCode update_path_n_sync_flag_recursively(const std::string& object_status,
                                               const std::string& object_key,
                                               const std::optional<std::string>& parent_key,
                                               const std::optional<std::string>& old_path,
                                               const std::optional<std::string>& new_path,
                                               const Value& obj_sync_enable);
// A rename: the object's new name, then the descendants' paths rewritten
// from the old full path to the new one.
ReturnCode rename_path_recursively(const std::string& object_status, const std::string& object_name,
                                   const std::string& object_key,
                                   const std::optional<std::string>& old_path,
                                   const std::optional<std::string>& new_path);
// Name, path and parent key of one row from a record.
ReturnCode update_rename_move_metadata(const Json& object_details);

// ---- Removals -----------------------------------------------------------

// Marks a file ("FE") or a whole subtree (any other type) trashed.
ReturnCode delete_object_recursively(const std::optional<std::string>& object_type,
                                     const std::string& object_key);
// Deletes the queue rows of a file or of a subtree's keys.
ReturnCode delete_download_object_recursively(const std::optional<std::string>& object_type,
                                              const std::string& object_key);
// Deletes the queue rows whose content equals that of a file of the subtree.
void delete_is_downloaded_recursively(const std::string& obj_key);

// ---- Path and key lookups -----------------------------------------------

// (path, object_name, is_sync_enable), or three nulls when no row matches.
Result<Row> get_folderpath(const std::string& object_key, bool active_check = false);
// [(parent_key, status)]; empty when no row; [(null, null)] after a failure.
Rows get_parent_key(const std::string& object_key);
// At most one (object_name, path) of an active object of that content.
Result<Rows> get_object_via_hash_size(const Value& new_size, const Value& new_hash);

// ---- Same-content copies ------------------------------------------------

// One page of (src_obj_path, dest_obj_path, size_in_bytes, file_hash): an
// active file still to download (no downloaded queue row of its own; never
// a folder) whose content equals that of a downloaded queue row of another
// key, paired with the first such row in key order.  Pages are ordered by
// the target's key.  A page at a large offset costs as much as reading the
// pairs before it; get_not_downloaded_similar_objects reads them all in
// linear time.
Result<Rows> fetch_similar_objects_already_downloaded(std::int64_t limit = 100,
                                                      std::int64_t offset = 0,
                                                      bool is_selective_sync = false);
// Takes one pair; true when its target needs nothing more (copied, or no
// copy can go there), false when that source could not serve it.
using SimilarPairTaker = std::function<bool(const Row&)>;
// Hands every such pair to `take`, reading them page by page (the list is
// never held whole).  A target that `take` refuses is handed again with
// its next downloaded copy, in key order, until one serves, none is left
// or eight were tried (the download then fills the place).  ReturnCode::exception after a failure
// to read (logged); what `take` throws passes on.
ReturnCode offer_similar_objects(bool is_selective_sync, const SimilarPairTaker& take);
// Every such row, each target with its first copy.
Result<Rows> get_not_downloaded_similar_objects(bool is_selective_sync);
// store_object_download, then offer_similar_objects, at the cost of the
// rows changed since the last such call: queues what the whole pass would
// queue, and offers the pairs of the targets a changed row of the tree or
// of the queue may have made new (a changed target, or a target of the
// content of a changed downloaded row); the others were offered before.
// Falls back to the whole pass when the changes cannot be told row by row
// or the sync mode changed.  A failure to queue is thrown as by
// store_object_download; one to read the pairs is logged
// (ReturnCode::exception).
ReturnCode queue_changed_downloads(bool is_selective_sync, const SimilarPairTaker& take);
// The change stamp (DesktopDB::change_stamp) of the tree and the queue, the
// tables queue_changed_downloads reads.
std::uint64_t queue_pass_stamp();
// For the end of a session: leaves in the store a record that this
// process's last queue_changed_downloads (in `is_selective_sync` mode)
// completed, with the keys of the rows changed since and `context`, the
// caller's own text.  Kept only when every change since that pass can be
// told row by row; any later write to the tree or the queue, by anyone,
// names the keys it changed in the record in the writer's own transaction
// (past a limit it removes the record).  The next pass of
// this process reads the whole tree.  True when kept.  With `tree_stamp`
// (the tree's DesktopDB::change_stamp read earlier), `tree_unchanged` tells
// whether the tree was still as it was then when the record was made.
bool keep_queue_pass_record(bool is_selective_sync, const std::string& context,
                            std::optional<std::uint64_t> tree_stamp = std::nullopt,
                            bool* tree_unchanged = nullptr);
// While the process runs, for a start after a kill: leaves the same record
// in the store (the queue's part of it) without spending this process's
// own: its next pass looks at the same changed rows.  Kept only when a
// pass of this process in `is_selective_sync` mode completed, every change
// since can be told row by row, and the record's triggers are in the store
// already (it never changes the schema).  The change stamp of the tree and
// the queue (queue_pass_stamp) with which the record stands; any later
// write to either is named in it.  None when nothing was kept.
std::optional<std::uint64_t> keep_running_queue_pass_record(bool is_selective_sync,
                                                            const std::string& context);
struct KeptQueuePass {
    bool is_selective_sync = false;
    std::string context;
    // No row changed between that pass and the take.
    bool unchanged = false;
    std::size_t changed_keys = 0;
    // queue_pass_stamp() right after the take.
    std::uint64_t stamp = 0;
    // The tree's own change stamp then (DesktopDB::change_stamp of
    // object_metadata).
    std::uint64_t tree_stamp = 0;
    // The record is still in the store: it stands for a start after a
    // kill, naming the rows written from now on besides those it named.
    bool left_standing = false;
    // Rows of the tree were written after the record was kept (a session
    // killed in a run that wrote, another connection): what was kept of the
    // tree with it (the caches' image) is not the tree's.  And among them
    // rows that were or are folders: the folder pass kept with it no longer
    // finds every folder.
    bool tree_written = false;
    bool folders_written = false;
};
// For a start, before this process's first pass and before anything reads
// the tree into memory (taking a record may change the schema: it makes the
// record's triggers that are missing, which then stay): takes the
// record an earlier process kept (it stays, naming what is written from
// now on, until this process keeps its own; one that cannot be read is
// removed) and, when it stood,
// lets the next queue_changed_downloads look at the rows it names and those
// changed from now on, as that process's next pass would have.  Nothing
// when no record stood or a pass of this process came first.
std::optional<KeptQueuePass> take_queue_pass_record();
// Queues the tree, then copies each downloaded file to the places of the
// same content that are missing on disk (target folder present, nothing at
// the target).  Each copy goes to a temporary file that is checked for size
// and renamed into place without ever replacing a file.  Returns the number
// of copies made; throws on a failure (copies made so far stay).
std::size_t select_objects_for_download(bool is_selective_sync);
// Whether a file name is one of those temporary copies
// (".<name>.oc-copy-<hex>"), which are the client's own and never a change.
bool is_same_content_copy(std::string_view file_name);
// A fresh name of that form beside `target` for a file the client writes and
// then renames into place (the file is not created); the watcher ignores it.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

}  // namespace orvacloud::local_store
