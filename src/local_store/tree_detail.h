// Shared pieces of the object tree's source files; not part of the module's
// interface.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/database.h"
#include "base/json.h"
#include "base/logger.h"
#include "local_store/tree.h"

namespace orvacloud::local_store::detail {

inline std::shared_ptr<database::DesktopDB> db() { return database::DesktopDB::get_instance(); }

inline void log_failure(const std::string& message) {
    logger::logger().exception(message, &log_params);
}

// The keys of the subtree of the object whose key is bound to `anchor`
// (a parameter marker such as "?" or "?4"), the object itself included.
// UNION (not UNION ALL) over the key alone visits every key once, so a
// parent_key cycle stored by a faulty listing cannot make the walk endless.
std::string subtree_keys_sql(std::string_view anchor);

// The value of `key` in a service record as a database value (absent or
// null: null; booleans 1/0; objects and arrays as their JSON text).
Value json_value(const Json& record, std::string_view key);

// The values that the ingest reads from the user's row.
struct UserSettings {
    std::string root_folder_key;
    Value is_selective_sync;
    Value sync_root_files;
};
// Throws StoreError when the row cannot be read or does not exist.
UserSettings read_user_settings(const std::string& user_id);

// firstInitComp of the application-state record (false when unreadable).
bool first_init_complete();

// The sync root's own local path from the folder map, when placed.
std::optional<std::filesystem::path> sync_root_path(const DirectoryMap& map,
                                                    const std::string& root_folder_key);

// How a folder pass treats the entries of a folder map.
struct FolderPass {
    bool selective = false;   // the user syncs chosen folders only
    bool first_init = false;  // the first initial sync has completed
    std::optional<std::filesystem::path> sync_root;
    std::set<std::string> skip_below;  // normalised paths whose subtrees are left alone
    bool console_line = false;         // log each folder made (debug)
    bool log_skips = false;            // log the folders held back by skip_below
    bool tray = false;                 // add an activity row per created folder
    std::mutex* mutex = nullptr;
    // Given, it is asked of each missing folder (its entry and full path):
    // true when the folder was on disk here, so that its absence is the
    // user's removal or rename, and the folder is left missing.
    std::function<bool(const DirectoryEntry&, const std::string&)> left_by_user;
};
// Creates the missing folders of `map` as `pass` says; returns how many.
std::size_t run_folder_pass(const DirectoryMap& map, const FolderPass& pass);
// The same over some entries of a map, in the given order.  The keys of the
// folders left uncreated for a reason that can pass (a queued delete above
// them, a failed creation) are added to `left` when given.
std::size_t run_folder_pass(const std::vector<const DirectoryEntry*>& entries,
                            const FolderPass& pass, std::vector<std::string>* left);

// The folder map kept in memory between its uses, brought up to date from
// the tree rows changed since (a change log of the database object) and
// read whole again when the log cannot tell.  Its entries stay in the
// order a whole read gives.
struct KeptFolders {
    std::uint64_t db_serial = 0;
    std::string user_id;
    std::uint64_t log = 0;  // the change log that follows it
    DirectoryMap map;
    std::unordered_map<std::string, std::int64_t> rows;  // row id of each folder row
    std::int64_t last_row = 0;
    // What the listing ingest keeps with the map (see tree_ingest.cpp): the
    // change stamp of the tree and the user row it is in step with, whether
    // a whole folder pass ran since, and the folders to try again.
    std::optional<std::uint64_t> stamp;
    bool full_pass_done = false;
    std::vector<std::string> retry;
    // Set by refresh_folders: the keys of the folder rows it followed when
    // it brought the map up to date, none when it read the map whole.
    std::optional<std::vector<std::string>> patched;
};
// The kept folder map of `user_id` on `db`, taken (none is kept until
// keep_folders), as it was kept.
std::optional<KeptFolders> take_folders(const std::string& user_id, database::DesktopDB& db);
// `kept` brought up to date, or the map read whole; the ingest's fields are
// kept.  Call inside a transaction of the process-wide database object.
// Throws StoreError when the map cannot be read.
KeptFolders refresh_folders(const std::string& user_id, std::optional<KeptFolders> kept);
// Keeps `folders` for the next take, unless a newer map was read meanwhile.
void keep_folders(KeptFolders&& folders);

// The tree's change stamp (DesktopDB::change_stamp of object_metadata),
// with the last whole folder pass that left nothing to do brought up to it
// first when only rows that were and are files were written since that
// pass: they change no folder, so it stands for the tree as it is now.
std::uint64_t follow_settled_pass(database::DesktopDB& db);
// For a listing ingest that reads the folder map anew, inside the
// transaction of the read: a number for the last whole folder pass that
// left nothing to do when it stands for the tree as read (see
// follow_settled_pass), 0 otherwise.
std::uint64_t settled_pass_at(database::DesktopDB& db, const std::string& user_id);
// Whether that pass (`id` from settled_pass_at) is still the last one and
// vouches for a whole pass of `pass` over the map then read: the same
// settings and no folder it left alone that `pass` would make.  Its marks
// of the folders holding the map's folders are looked at on disk when this
// process has not looked at them yet; those that changed are added to
// `changed`.  A pass over the folders placed since the read and over the
// map's folders in `changed` then does all that a whole pass would.
bool settled_pass_vouches(std::uint64_t id, const FolderPass& pass,
                          const std::string& root_folder_key,
                          std::unordered_set<std::string>& changed);

// The passes remember which folders they found in each folder of the map
// and skip the look on disk while that folder has not changed since.  For
// tests: how far apart two changes must lie for the file system to give
// them different times (none: the file system's own), how many looks on
// disk the passes made so far, and how many folder rows the reads of the
// folder map took from the store.
void set_folder_clock_tick(std::optional<std::chrono::nanoseconds> tick);
std::uint64_t folder_disk_looks();
std::uint64_t folder_rows_read();

// Looks at folders with one system call each: a path in the folder that
// held the first path looked at is looked at through a handle of that
// folder, kept open for the object's life (a pass's folders lie in one
// tree); any other path whole.  stat() gives what ::stat of the path gives.
// A call costs far more than a step of a path (a step is some tens of
// nanoseconds; a call, on the virtual machines clients run on, 1-3 us),
// so a deep folder is looked at whole from the handle, never by opening
// the folders on its way.  One object serves one pass: a folder renamed
// while it is in use may still be looked into through its handle, and the
// next pass sees the change.
class FolderStats {
public:
    FolderStats() = default;
    FolderStats(const FolderStats&) = delete;
    FolderStats& operator=(const FolderStats&) = delete;
    ~FolderStats();
    int stat(const std::string& path, struct ::stat* st);

private:
    bool based_ = false;  // the first path was looked at
    std::string base_;    // the folder of base_fd_
    int base_fd_ = -1;
};

// Puts the "Folder Created" row of `entry` first in the tray's activity list,
// holding `mutex` (when given) while the list changes.  Never throws.
void add_folder_activity_row(const DirectoryEntry& entry, std::mutex* mutex);

// Texts safe to put in a log line (control characters escaped).
std::string quoted(std::string_view text);

// Forgets what this process knows of its last download queue pass (a new
// process knows nothing of it): the next pass reads the whole tree unless
// a kept record is taken first.
void forget_queue_pass_state();
// For tests: the bytes of the records of the passes this process kept so
// far (each record's context, the text of its folder pass included).
std::uint64_t pass_record_bytes_kept();

}  // namespace orvacloud::local_store::detail
