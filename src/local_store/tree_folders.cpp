// The folder map, the fixed sync folder name, and the passes that create the
// map's missing folders on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "local_store/records.h"
#include "local_store/tree_detail.h"
#include "platform/platform.h"
#include "utils/alerts.h"
#include "utils/files.h"

namespace orvacloud::local_store {

namespace fs = std::filesystem;

namespace {
std::function<void(const std::string&, const std::string&)>& folder_made_hook() {
    static std::function<void(const std::string&, const std::string&)> hook;
    return hook;
}
}  // namespace

void set_folder_made_hook(std::function<void(const std::string&, const std::string&)> hook) {
    folder_made_hook() = std::move(hook);
}

Json DirectoryEntry::to_json() const {
    Json j = Json::object();
    j["objectKey"] = objectKey;
    j["parentKey"] = parentKey.is_null() ? Json(nullptr) : Json(parentKey.as_text());
    j["folderPath"] = folderPath ? Json(*folderPath) : Json(nullptr);
    j["folderName"] = folderName;
    if (is_sync_enable.is_null()) {
        j["is_sync_enable"] = nullptr;
    } else {
        j["is_sync_enable"] = is_sync_enable.as_int();
    }
    return j;
}

void DirectoryMap::put(DirectoryEntry entry) {
    auto it = index_.find(entry.objectKey);
    if (it != index_.end()) {
        entries_[it->second] = std::move(entry);
        return;
    }
    index_.emplace(entry.objectKey, entries_.size());
    entries_.push_back(std::move(entry));
}

const DirectoryEntry* DirectoryMap::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

void DirectoryMap::erase(const std::unordered_set<std::string>& keys) {
    std::size_t first = entries_.size();
    for (const auto& key : keys) {
        auto it = index_.find(key);
        if (it == index_.end()) continue;
        first = std::min(first, it->second);
        index_.erase(it);
    }
    if (first == entries_.size()) return;
    // Only the entries after the first removed one move.
    const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(first);
    entries_.erase(
        std::remove_if(from, entries_.end(),
                       [&](const DirectoryEntry& e) { return keys.count(e.objectKey) > 0; }),
        entries_.end());
    for (std::size_t i = first; i < entries_.size(); ++i) index_[entries_[i].objectKey] = i;
}

std::string make_sync_folder_name(const std::optional<std::string>& first_name,
                                  const std::string& user_id) {
    return utils::sync_folder_name(first_name, user_id);
}

std::string sync_folder_name(const std::string& user_id) {
    auto db = DesktopDB::get_instance();
    auto rows = db->select_query("SELECT sync_folder_name, first_name from users WHERE user_id = ?",
                                 {user_id});
    if (rows.empty()) throw StoreError("no user row for the signed-in user");
    if (!rows[0][0].is_null()) {
        std::string stored = rows[0][0].as_text();
        if (utils::is_safe_component(stored)) return stored;
        logger::logger().error("Stored sync folder name " + detail::quoted(stored) +
                                   " is not a usable folder name; it is set up again",
                               &log_params);
    }
    std::string name = make_sync_folder_name(rows[0][1].opt_text(), user_id);
    if (!utils::is_safe_component(name)) {
        logger::logger().error("First name cannot be part of the sync folder name; it is left out",
                               &log_params);
        name = make_sync_folder_name(std::nullopt, user_id);
        if (!utils::is_safe_component(name))
            throw StoreError("the user id cannot be part of the sync folder name");
    }
    // Fixed from now on: a later profile change must not move the sync folder.
    db->update_query(
        "UPDATE users SET sync_folder_name = ? WHERE user_id = ? AND (sync_folder_name IS NULL "
        "OR sync_folder_name = ?)",
        {name, user_id, rows[0][0]});
    auto again =
        db->select_query("SELECT sync_folder_name from users WHERE user_id = ?", {user_id});
    if (!again.empty() && !again[0][0].is_null() && utils::is_safe_component(again[0][0].as_text()))
        return again[0][0].as_text();
    return name;
}

namespace {

// The sync root's entry: the folder chosen for it, the fixed sync folder
// name, flag 0.  Throws when the user has no row.
DirectoryEntry root_entry(const std::string& user_id) {
    auto user = DesktopDB::get_instance()->select_query(
        "SELECT root_folder_key, first_name from users WHERE user_id = ?", {user_id});
    if (user.empty()) throw StoreError("no user row for " + user_id);
    DirectoryEntry root;
    root.objectKey = user[0][0].as_text();
    auto folder = get_root_folder_path(user_id);
    if (folder.ok()) root.folderPath = *folder;
    root.folderName = sync_folder_name(user_id);
    root.is_sync_enable = Value(0);
    return root;
}

// Rows the reads of the folder map took from the store (whole, patched or
// narrowed reads alike).
std::atomic<std::uint64_t> g_folder_rows_read{0};

constexpr const char* kFolderColumns =
    "SELECT rowid, object_key, parent_key, path, object_name, is_sync_enable, object_type, "
    "status from object_metadata WHERE ";

DirectoryEntry folder_entry(const database::Row& r) {
    DirectoryEntry e;
    e.objectKey = r[1].as_text();
    e.parentKey = r[2];
    e.folderPath = r[3].opt_text();
    e.folderName = r[4].as_text();
    e.is_sync_enable = r[5];
    return e;
}

bool is_map_folder(const database::Row& r) {
    if (!r[6].is_text() || r[6].as_text() != "FR" || !r[7].is_text()) return false;
    const std::string status = r[7].as_text();
    return status == "A" || status == "I";
}

// The whole map; `rows` (when given) gets each folder row's row id.
DirectoryMap read_directory_data(const std::string& user_id,
                                 std::unordered_map<std::string, std::int64_t>* rows,
                                 std::int64_t* last_row) {
    DirectoryMap map;
    map.put(root_entry(user_id));
    // In row order, from the index that holds every column read (a file
    // that refused the index is read through the table).
    const std::string where = "object_type = 'FR' and status in ('A', 'I')";
    database::Rows found;
    try {
        found = DesktopDB::get_instance()->select_query(
            "SELECT rowid, object_key, parent_key, path, object_name, is_sync_enable, "
            "object_type, status from object_metadata INDEXED BY idx_object_metadata_folder_map "
            "WHERE " +
            where + " ORDER BY rowid");
    } catch (const database::DbError&) {
        found = DesktopDB::get_instance()->select_query(std::string(kFolderColumns) + where);
    }
    g_folder_rows_read.fetch_add(found.size(), std::memory_order_relaxed);
    for (auto& r : found) {
        if (rows) {
            (*rows)[r[1].as_text()] = r[0].as_int();
            *last_row = std::max(*last_row, r[0].as_int());
        }
        map.put(folder_entry(r));
    }
    return map;
}

}  // namespace

Result<DirectoryMap> load_directory_data(const std::string& user_id) {
    try {
        return read_directory_data(user_id, nullptr, nullptr);
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while while loading directory data  with error: ") +
                e.what(),
            &log_params);
        return ReturnCode::exception;
    }
}

namespace {

const std::string kFolderLog = "folder map";
// A map that more rows changed than this since it was kept is read whole.
constexpr std::size_t kFolderChangeLimit = 4096;
constexpr std::size_t kKeysPerRead = 500;

// Runs `sql_head` + "(?,...)" over `values` in slices, handing each row to
// `each`.  With `indexed`, the statement names the folder map's index and
// is run without it when the file refused that index.
void select_in(const std::string& sql_head, const std::string& indexed,
               const std::vector<Value>& values, const std::function<void(database::Row&)>& each) {
    auto db = DesktopDB::get_instance();
    for (std::size_t start = 0; start < values.size(); start += kKeysPerRead) {
        const std::size_t n = std::min(kKeysPerRead, values.size() - start);
        std::string list = "(";
        database::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            list += i == 0 ? "?" : ",?";
            params.push_back(values[start + i]);
        }
        list += ")";
        database::Rows rows;
        if (indexed.empty()) {
            rows = db->select_query(sql_head + list, params);
        } else {
            try {
                rows = db->select_query(indexed + list, params);
            } catch (const database::DbError&) {
                rows = db->select_query(sql_head + list, params);
            }
        }
        g_folder_rows_read.fetch_add(rows.size(), std::memory_order_relaxed);
        for (auto& r : rows) each(r);
    }
}

std::mutex g_folders_mutex;
std::optional<detail::KeptFolders> g_folders;  // under g_folders_mutex
std::uint64_t g_folder_log = 0;                // the log the newest map follows

// Brings `kept` up to date from the rows its change log names: each such
// row is read again and its entry replaced in place (same row), removed
// (no longer an active folder) or put at the end (a new row).  False when
// that cannot give what a whole read gives.
bool patch_folders(detail::KeptFolders& kept, const std::string& user_id) {
    auto db = DesktopDB::get_instance();
    const auto changes = db->restart_change_log(kFolderLog);
    if (!changes) return false;
    DirectoryEntry root = root_entry(user_id);
    const DirectoryEntry* old_root = kept.map.empty() ? nullptr : &*kept.map.begin();
    if (old_root == nullptr || old_root->objectKey != root.objectKey ||
        kept.rows.count(root.objectKey) > 0) {
        return false;
    }
    std::unordered_set<std::string> keys;
    for (const auto& change : *changes) {
        for (const auto* r :
             {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
            // Rows that were files before and after cannot change the map.
            if (!r || r->size() < 2 || (*r)[0].is_null()) continue;
            if ((*r)[1].is_text() && (*r)[1].as_text() != "FR") continue;
            keys.insert((*r)[0].as_text());
        }
    }
    if (keys.count(root.objectKey) > 0) return false;
    std::unordered_map<std::string, database::Row> now;
    std::vector<std::string> list(keys.begin(), keys.end());
    select_in(std::string(kFolderColumns) + "object_key IN ", "",
              std::vector<Value>(list.begin(), list.end()),
              [&](database::Row& r) { now[r[1].as_text()] = std::move(r); });
    // The entries put in by an ingest since the map was kept come last, in
    // the order their rows were written; they have no row number yet.
    const std::size_t placed = kept.map.size() - 1 - kept.rows.size();
    std::unordered_map<std::string, std::int64_t> placed_rows;
    std::unordered_set<std::string> gone;
    std::vector<std::pair<std::int64_t, DirectoryEntry>> added;
    for (const auto& key : list) {
        const auto it = now.find(key);
        const bool folder = it != now.end() && is_map_folder(it->second);
        const std::int64_t number = folder ? it->second[0].as_int() : 0;
        const auto row = kept.rows.find(key);
        const bool in_map = kept.map.find(key) != nullptr;
        if (folder && in_map && (row == kept.rows.end() || row->second == number)) {
            // The same row, or one an ingest placed: in place.
            if (row == kept.rows.end()) placed_rows[key] = number;
            kept.map.put(folder_entry(it->second));
            continue;
        }
        if (in_map) gone.insert(key);
        if (row != kept.rows.end()) kept.rows.erase(row);
        if (folder) added.emplace_back(number, folder_entry(it->second));
    }
    std::sort(added.begin(), added.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The placed entries and then the new ones must follow the kept ones in
    // row order.  (SQLite gives a new row the number after the table's last
    // one, so a number of a removed row may come back: the kept ones' last
    // number is counted again before giving up.)
    auto in_order = [&] {
        std::int64_t last = kept.last_row;
        auto entry = kept.map.begin() + static_cast<std::ptrdiff_t>(kept.map.size() - placed);
        for (; entry != kept.map.end(); ++entry) {
            if (gone.count(entry->objectKey)) continue;
            const auto number = placed_rows.find(entry->objectKey);
            if (number == placed_rows.end() || number->second <= last) return false;
            last = number->second;
        }
        return added.empty() || added.front().first > last;
    };
    if (!in_order()) {
        // The kept entries are in row order: the last one that stays has
        // the largest number.
        kept.last_row = 0;
        const auto first = kept.map.begin();
        auto entry = first + static_cast<std::ptrdiff_t>(kept.map.size() - placed);
        while (entry != first) {
            --entry;
            const auto row = kept.rows.find(entry->objectKey);
            if (gone.count(entry->objectKey) == 0 && row != kept.rows.end()) {
                kept.last_row = row->second;
                break;
            }
        }
        if (!in_order()) return false;
    }
    for (const auto& [key, number] : placed_rows) {
        kept.rows[key] = number;
        kept.last_row = std::max(kept.last_row, number);
    }
    kept.map.erase(gone);
    kept.map.put(std::move(root));
    if (!changes->empty()) {
        logger::logger().info(
            "The folder map follows " + std::to_string(changes->size()) + " changed rows",
            &log_params);
    }
    for (auto& [number, entry] : added) {
        kept.rows[entry.objectKey] = number;
        kept.last_row = std::max(kept.last_row, number);
        kept.map.put(std::move(entry));
    }
    kept.patched = std::move(list);
    return true;
}

}  // namespace

// ---- looks at folders, one call each ----------------------------------------

namespace detail {

FolderStats::~FolderStats() {
    if (base_fd_ >= 0) ::close(base_fd_);
}

int FolderStats::stat(const std::string& path, struct stat* st) {
    if (!based_) {
        based_ = true;
        std::string_view folder(path);
        while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
        const auto slash = folder.rfind('/');
        if (!folder.empty() && folder.front() == '/' && slash != std::string_view::npos &&
            slash > 0) {
            base_.assign(folder.substr(0, slash));
#if defined(O_PATH)
            constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
            base_fd_ = ::open(base_.c_str(), kFlags);
        }
    }
    // The kernel walks the rest from the handle as it would from the
    // base's own path ("..", links and a trailing '/' alike).  Extra
    // separators after the base would make the rest absolute.
    if (base_fd_ >= 0 && path.size() > base_.size() + 1 &&
        path.compare(0, base_.size(), base_) == 0 && path[base_.size()] == '/') {
        std::size_t from = base_.size() + 1;
        while (from < path.size() && path[from] == '/') ++from;
        if (from < path.size()) return ::fstatat(base_fd_, path.c_str() + from, st, 0);
    }
    return ::stat(path.c_str(), st);
}

}  // namespace detail

namespace detail {

std::string quoted(std::string_view text) { return Json(std::string(text)).dump(); }

std::optional<fs::path> sync_root_path(const DirectoryMap& map,
                                       const std::string& root_folder_key) {
    const DirectoryEntry* root = map.find(root_folder_key);
    if (root == nullptr || !root->folderPath) return std::nullopt;
    return fs::path(utils::join_path(*root->folderPath, root->folderName));
}

void add_folder_activity_row(const DirectoryEntry& entry, std::mutex* mutex) {
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    try {
        std::string name = utils::last_component(entry.folderPath.value_or(""));
        if (utils::char_length(name) > 15) name = utils::char_prefix(name, 15) + "...";
        auto [glyph, color] = utils::get_file_icon(name, "folder");
        Json row = Json::object();
        row["object_key"] = entry.objectKey;
        row["file_icon"] = glyph;
        row["file_text"] = "[b]" + utils::escape_markup(entry.folderName) + "[/b]";
        row["file_path"] = entry.folderPath ? Json(*entry.folderPath) : Json(nullptr);
        row["status_opacity"] = 1;
        row["status_disabled"] = false;
        row["file_status"] = "Folder Created [b][color=#2D65CC][ref=<str>]" +
                             utils::escape_markup(name) + "[/ref][/color][/b]";
        row["file_color"] = Json::array({color[0], color[1], color[2], color[3]});
        ui_bridge::prepend_activity_row(row, 50);
    } catch (...) {
        // The activity list is cosmetic: a failed update never stops the pass.
    }
}

namespace {

// What the folder passes saw of the folders that hold the map's folders:
// for each, its identity and change times when a pass first looked at it,
// and the names found in it after that.  While a folder's status change
// time stays the same, nothing was added to it, removed from it or renamed
// in it (the system sets that time on each such change, and no program can
// set it back), so the names found before are still there and need no
// look on disk.  A change time too close to the moment of looking is not
// trusted: a change within the same tick of the file system's clock would
// leave it as it was.
struct SeenFolder {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    struct timespec mtime {};
    bool trusted = false;
    bool present = false;    // a folder was there when the times were read
    std::uint64_t pass = 0;  // the pass that last read the times
    std::unordered_set<std::string> names;
    // The names in the order the last pass met them: a pass over the same
    // map meets them in that order again and compares them one by one.
    std::vector<std::string> order;
    std::size_t next = 0;                 // where this pass is in `order`
    bool reorder = false;                 // this pass met them otherwise
    std::vector<const std::string*> met;  // the names found by this pass
    // Looks on disk in this folder by this pass; past a few, its listing is
    // read once and answers the rest (one read, not a status per folder).
    std::size_t looks = 0;
    bool listed = false;
    std::unordered_set<std::string> listing;
    bool missed = false;  // this pass did not find a map folder in it
};

struct SeenFolders {
    std::unordered_map<std::string, SeenFolder> folders;
    std::unordered_map<dev_t, std::chrono::nanoseconds> ticks;  // by file system
};

std::mutex g_seen_mutex;
SeenFolders g_seen;  // taken out by a pass while it runs
std::uint64_t g_pass_serial = 0;
std::optional<std::chrono::nanoseconds> g_tick_override;
std::atomic<std::uint64_t> g_disk_looks{0};

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds since_epoch(const struct timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// How far apart two changes must lie for the file system at `path` to give
// them different times: a few milliseconds on the usual local file systems
// (their clock moves in scheduler ticks), else seconds (FAT keeps two).
std::chrono::nanoseconds clock_tick(const std::string& path) {
    using namespace std::chrono_literals;
    if (g_tick_override) return *g_tick_override;
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return 3s;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0x794C7630:  // overlay
            return 50ms;
        default:
            return 3s;
    }
}

bool entry_exists(const std::string& path) {
    g_disk_looks.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// After this many looks in one folder in one pass, the folder's listing is
// read instead.
constexpr std::size_t kLooksBeforeListing = 16;

// The names in `folder`, or nullopt when it cannot be read whole.
std::optional<std::unordered_set<std::string>> folder_names(const std::string& folder) {
    g_disk_looks.fetch_add(1, std::memory_order_relaxed);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::unordered_set<std::string> names;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name != "." && name != "..") names.emplace(name);
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// A folder as a pass found it: missing, or its identity and change times.
struct FolderMark {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    struct timespec mtime {};
    // Every map folder in it holds map folders itself, and each was found
    // where its own mark says: while those marks stand (or, for one covered
    // in turn, the marks below it), each of them is found through this
    // folder, and this folder needs no look of its own.
    bool covered = false;
};

FolderMark mark_of(const std::string& path, const SeenFolder& seen) {
    FolderMark m;
    m.path = path;
    m.exists = seen.present;
    m.dev = seen.dev;
    m.ino = seen.ino;
    m.ctime = seen.ctime;
    m.mtime = seen.mtime;
    return m;
}

// Whether the folder of `mark` is still as the mark says.
bool still_as_marked(const FolderMark& mark, FolderStats& stats) {
    struct stat st {};
    g_disk_looks.fetch_add(1, std::memory_order_relaxed);
    if (stats.stat(mark.path, &st) != 0 || !S_ISDIR(st.st_mode)) return !mark.exists;
    return mark.exists && mark.dev == st.st_dev && mark.ino == st.st_ino &&
           same_time(mark.ctime, st.st_ctim) && same_time(mark.mtime, st.st_mtim);
}

// Looks at the folders of `marks`; the paths of those that changed since go
// to `changed`.  A covered mark is looked at only once some other mark is
// found changed: a folder on the way to a standing mark is there, so the
// map folders of a covered one are all where the pass found them.  The
// first mark is always looked at (the looks go through its folder's
// handle).  In a tree of folder chains that is a look at the deepest of
// each chain instead of one at every folder of it.
std::vector<bool> look_at_marks(const std::vector<FolderMark>& marks, FolderStats& stats,
                                std::unordered_set<std::string>& changed) {
    std::vector<bool> same(marks.size(), true);
    bool covered = false;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (i > 0 && marks[i].covered) {
            covered = true;
            continue;
        }
        same[i] = still_as_marked(marks[i], stats);
        if (!same[i]) changed.insert(marks[i].path);
    }
    if (changed.empty() || !covered) return same;
    for (std::size_t i = 1; i < marks.size(); ++i) {
        if (!marks[i].covered) continue;
        same[i] = still_as_marked(marks[i], stats);
        if (!same[i]) changed.insert(marks[i].path);
    }
    return same;
}

// Looks at each of `marks` (look_at_marks): the paths of those whose folders
// changed since go to `changed`, and the others are copied to `unchanged`
// only when some did.  With none changed the marks stand as they are, and
// copying each (its path) would be a tenth of the looks' cost.
void sort_marks(const std::vector<FolderMark>& marks, FolderStats& stats,
                std::unordered_set<std::string>& changed, std::vector<FolderMark>& unchanged) {
    const std::vector<bool> same = look_at_marks(marks, stats, changed);
    if (changed.empty()) return;
    for (std::size_t i = 0; i < marks.size(); ++i)
        if (same[i]) unchanged.push_back(marks[i]);
}

// The last whole pass of create_folders that left nothing to do, with what
// its outcome depended on: the same tree rows, the same settings and the
// folders holding the map's folders unchanged on disk give the same
// outcome again, so the next pass over them is skipped.
struct SettledPass {
    std::uint64_t db_serial = 0;
    std::string user_id;
    std::uint64_t stamp = 0;  // change stamp of the tree rows
    bool selective = false;
    std::string root_folder_key;
    std::optional<fs::path> sync_root;
    std::set<std::string> skip_below;
    std::vector<FolderMark> folders;
    // This process found the folders as `folders` says: its own whole pass
    // marked them, or it looked at each mark since it took them over.  A
    // record kept from an earlier session is not, until it is looked at.
    bool looked_here = false;
    // The number of the record of tree rows written since `stamp` (none: 0).
    std::uint64_t log_id = 0;
    // Given to a listing ingest that read the folder map while this pass
    // stood (0 until then).
    std::uint64_t id = 0;
    // Its text for a kept record (settled_folder_pass), once made: the
    // same for as long as the pass stands.
    std::string text;
    // The folders of the tree rows written since its marks were taken (rows
    // that are no folders: a file stored in a folder most likely changed
    // it on disk).  Their marks are taken again before a record is kept;
    // past kWrittenInLimit folders none are.
    std::set<std::string> written_in;
    bool written_in_overflow = false;

    bool same_inputs(const SettledPass& o) const {
        return db_serial == o.db_serial && user_id == o.user_id && stamp == o.stamp &&
               selective == o.selective && sync_root == o.sync_root && skip_below == o.skip_below;
    }
};
std::mutex g_settled_mutex;
std::optional<SettledPass> g_settled;  // under g_settled_mutex

// The settled pass outlives writes of rows that are no folders: a file's
// row changes no folder of the map, so the pass would find what it found.
// A record of the tree rows written since the pass's stamp (their type,
// before and after each change) tells.  One record serves the pass in
// g_settled: started at its stamp, it is numbered, and the pass keeps the
// number (`g_settled_log_id`, SettledPass::log_id, under g_settled_mutex;
// a database transaction is always entered before that mutex is taken).
const std::string kSettledLog = "settled folder pass";
constexpr std::size_t kSettledChangeLimit = 1024;
constexpr std::size_t kWrittenInLimit = 256;
std::uint64_t g_settled_log_id = 0;
std::uint64_t g_settled_pass_id = 0;

// Under g_settled_mutex, inside a transaction of `db`: starts the record
// for g_settled when the tree is still at its stamp.
void start_settled_log_locked(DesktopDB& db) {
    if (!g_settled || g_settled->db_serial != db.serial()) return;
    g_settled->log_id = 0;
    if (db.change_stamp({TableEnum::object_metadata}) != g_settled->stamp) return;
    db.start_change_log(kSettledLog, TableEnum::object_metadata, {"object_type", "path"},
                        kSettledChangeLimit);
    g_settled->log_id = ++g_settled_log_id;
}

// Whether a change of a tree row leaves the folder map as it was: a row
// that was and is a file (the sync root's row counts as a folder).
bool changes_no_folder(const DesktopDB::RowChange& change) {
    for (const auto* r :
         {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
        if (r == nullptr) continue;
        if (r->empty() || !(*r)[0].is_text()) return false;
        const std::string& type = (*r)[0].as_text();
        if (type == "FR" || type == "FU") return false;
    }
    return true;
}

// Notes the folders a change of a row that is no folder was written in.
void note_written_folders(SettledPass& pass, const DesktopDB::RowChange& change) {
    if (pass.written_in_overflow) return;
    for (const auto* r :
         {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
        if (r == nullptr || r->size() < 2 || !(*r)[1].is_text()) continue;
        pass.written_in.insert((*r)[1].as_text());
    }
    if (pass.written_in.size() > kWrittenInLimit) {
        pass.written_in.clear();
        pass.written_in_overflow = true;
    }
}

}  // namespace

std::uint64_t follow_settled_pass(DesktopDB& db) {
    std::uint64_t current = db.change_stamp({TableEnum::object_metadata});
    {
        std::lock_guard lock(g_settled_mutex);
        if (!g_settled || g_settled->db_serial != db.serial() || g_settled->stamp == current ||
            g_settled->log_id == 0 || g_settled->log_id != g_settled_log_id) {
            return current;
        }
    }
    db.transaction([&](DesktopDB& d) {
        current = d.change_stamp({TableEnum::object_metadata});
        std::lock_guard lock(g_settled_mutex);
        if (!g_settled || g_settled->db_serial != d.serial() || g_settled->stamp == current ||
            g_settled->log_id == 0 || g_settled->log_id != g_settled_log_id) {
            return;
        }
        // The record restarts empty here, at `current`, inside the
        // transaction: no write falls between the two.
        const auto changes = d.restart_change_log(kSettledLog);
        if (!changes || !std::all_of(changes->begin(), changes->end(), changes_no_folder)) {
            g_settled->log_id = 0;
            return;
        }
        g_settled->stamp = current;
        for (const auto& change : *changes) note_written_folders(*g_settled, change);
    });
    return current;
}

std::uint64_t settled_pass_at(DesktopDB& db, const std::string& user_id) {
    const std::uint64_t current = follow_settled_pass(db);
    std::lock_guard lock(g_settled_mutex);
    if (!g_settled || g_settled->db_serial != db.serial() || g_settled->user_id != user_id ||
        g_settled->stamp != current) {
        return 0;
    }
    if (g_settled->id == 0) g_settled->id = ++g_settled_pass_id;
    return g_settled->id;
}

bool settled_pass_vouches(std::uint64_t id, const FolderPass& pass,
                          const std::string& root_folder_key,
                          std::unordered_set<std::string>& changed) {
    if (id == 0 || !pass.first_init) return false;
    std::lock_guard lock(g_settled_mutex);
    auto& last = g_settled;
    if (!last || last->id != id || last->selective != pass.selective ||
        last->root_folder_key != root_folder_key || last->sync_root != pass.sync_root ||
        !std::includes(pass.skip_below.begin(), pass.skip_below.end(), last->skip_below.begin(),
                       last->skip_below.end())) {
        return false;
    }
    if (!last->looked_here) {
        FolderStats stats;
        look_at_marks(last->folders, stats, changed);
        // Its marks stand as they are only when none changed: a later pass
        // looks at those that did again.
        last->looked_here = changed.empty();
    }
    return true;
}

namespace {

// Whether a folder path can hold names looked at through it.
bool listable_folder(const std::string& folder) {
    return !folder.empty() &&
           (folder.back() == '/' || (folder.back() != '\\' && platform::separator() == '/'));
}

// Only a plain name directly inside a named folder is found through that
// folder.
bool through_folder(const std::string& folder, const std::string& name) {
    return listable_folder(folder) && utils::is_safe_component(name);
}

// One pass's looks at the disk, through what earlier passes saw.
class FolderLook {
public:
    FolderLook() {
        std::lock_guard lock(g_seen_mutex);
        seen_ = std::move(g_seen);
        g_seen = SeenFolders();
        pass_ = ++g_pass_serial;
    }
    ~FolderLook() {
        for (SeenFolder* seen : touched_) {
            // A pass over a few new folders leaves the order of a whole one.
            if (seen->reorder && seen->trusted && seen->met.size() * 2 >= seen->order.size()) {
                seen->order.clear();
                seen->order.reserve(seen->met.size());
                for (const std::string* name : seen->met) seen->order.push_back(*name);
            }
            std::vector<const std::string*>().swap(seen->met);
            std::unordered_set<std::string>().swap(seen->listing);
            seen->listed = false;
        }
        std::lock_guard lock(g_seen_mutex);
        g_seen = std::move(seen_);
    }
    FolderLook(const FolderLook&) = delete;
    FolderLook& operator=(const FolderLook&) = delete;

    // Whether the entry's folder was seen holding its name, and has not
    // changed since: then something is at the entry's path.
    bool known(const DirectoryEntry& entry) {
        if (!by_folder(entry)) return false;
        SeenFolder& seen = folder_of(*entry.folderPath);
        if (!seen.trusted) return false;
        if (seen.next < seen.order.size() && seen.order[seen.next] == entry.folderName) {
            ++seen.next;
        } else if (seen.names.count(entry.folderName) > 0) {
            seen.reorder = true;
        } else {
            return false;
        }
        seen.met.push_back(&entry.folderName);
        return true;
    }

    // Whether anything is at `path`, the entry's folder joined with its
    // name, as a symlink_status there says now.
    bool look(const DirectoryEntry& entry, const std::string& path) {
        last_look_kept_ = false;
        if (!by_folder(entry)) return entry_exists(path);
        SeenFolder& seen = folder_of(*entry.folderPath);
        // Tried once a pass; a folder that cannot be read whole keeps a
        // status per folder.
        if (!seen.listed && seen.looks++ == kLooksBeforeListing) {
            if (auto names = folder_names(*entry.folderPath)) {
                seen.listing = std::move(*names);
                seen.listed = true;
            }
        }
        // A name the listing lacks is looked at itself: the file system may
        // match names in another case.
        bool there = false;
        if (seen.listed && seen.listing.count(entry.folderName) > 0) {
            g_disk_looks.fetch_add(1, std::memory_order_relaxed);
            there = true;
        } else {
            there = entry_exists(path);
        }
        if (there) {
            if (seen.trusted) {
                seen.names.insert(entry.folderName);
                seen.met.push_back(&entry.folderName);
                seen.reorder = true;
                last_look_kept_ = true;
            }
        } else {
            seen.missed = true;
        }
        return there;
    }

    // Whether the entry last found by look() stays found while its folder
    // keeps the times this pass read (the folder's times were trusted).
    bool last_look_kept() const { return last_look_kept_; }

    // The folders this pass looked at, as it found them.  With `covers`
    // (the pass went over every map folder, so each folder's names met are
    // all its map folders) the marks of folders whose map folders are all
    // found marks themselves are covered.
    std::vector<FolderMark> marks(bool covers) const {
        std::vector<FolderMark> out;
        out.reserve(touched_.size());
        for (std::size_t i = 0; i < touched_.size(); ++i)
            out.push_back(mark_of(touched_paths_[i], *touched_[i]));
        if (!covers) return out;
        std::unordered_set<std::string_view> found;
        for (std::size_t i = 0; i < touched_.size(); ++i)
            if (touched_[i]->present) found.insert(touched_paths_[i]);
        std::string path;
        for (std::size_t i = 0; i < touched_.size(); ++i) {
            const SeenFolder& seen = *touched_[i];
            if (!seen.present || seen.missed || seen.met.empty()) continue;
            out[i].covered = std::all_of(seen.met.begin(), seen.met.end(), [&](const auto* name) {
                path = utils::join_path(touched_paths_[i], *name);
                return found.count(path) > 0;
            });
        }
        return out;
    }

private:
    static bool by_folder(const DirectoryEntry& entry) {
        return through_folder(*entry.folderPath, entry.folderName);
    }

    SeenFolder& folder_of(const std::string& folder) {
        if (last_ != nullptr && last_path_ == folder) return *last_;
        SeenFolder& seen = seen_.folders[folder];
        last_ = &seen;
        last_path_ = folder;
        if (seen.pass == pass_) return seen;
        seen.pass = pass_;
        seen.next = 0;
        seen.reorder = false;
        seen.met.clear();
        seen.looks = 0;
        seen.listed = false;
        seen.listing.clear();
        seen.missed = false;
        touched_.push_back(&seen);
        touched_paths_.push_back(folder);
        struct stat st {};
        g_disk_looks.fetch_add(1, std::memory_order_relaxed);
        if (stats_.stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
            seen.present = false;
            seen.trusted = false;
            seen.names.clear();
            seen.order.clear();
            return seen;
        }
        seen.present = true;
        const bool same = seen.trusted && seen.dev == st.st_dev && seen.ino == st.st_ino &&
                          same_time(seen.ctime, st.st_ctim) && same_time(seen.mtime, st.st_mtim);
        if (same) return seen;
        seen.names.clear();
        seen.order.clear();
        seen.dev = st.st_dev;
        seen.ino = st.st_ino;
        seen.ctime = st.st_ctim;
        seen.mtime = st.st_mtim;
        auto tick = seen_.ticks.find(st.st_dev);
        if (tick == seen_.ticks.end())
            tick = seen_.ticks.emplace(st.st_dev, clock_tick(folder)).first;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto changed = std::max(since_epoch(st.st_ctim), since_epoch(st.st_mtim));
        seen.trusted = changed + tick->second < now;
        return seen;
    }

    SeenFolders seen_;
    std::uint64_t pass_ = 0;
    SeenFolder* last_ = nullptr;
    std::string last_path_;
    std::vector<SeenFolder*> touched_;        // the folders this pass looked at
    std::vector<std::string> touched_paths_;  // and their paths
    bool last_look_kept_ = false;
    FolderStats stats_;
};

// run_folder_pass; `settled` (when given) gets the folders the pass looked
// at when the pass left nothing that a later pass over the same map could
// do otherwise while those folders stay as they are: every folder found
// was found through a folder with trusted times, and none was made,
// refused or failed.  `every_folder`: `entries` are the whole map's, so the
// marks can say which folders are covered.
std::size_t folder_pass(const std::vector<const DirectoryEntry*>& entries, const FolderPass& pass,
                        std::vector<std::string>* left,
                        std::optional<std::vector<FolderMark>>* settled,
                        bool every_folder = false) {
    std::size_t created = 0;
    if (settled) settled->reset();
    // Nothing is created before the first sync completes: no need to look.
    if (!pass.first_init) return created;
    FolderLook look;
    bool stays = true;
    std::string path;
    for (const DirectoryEntry* e : entries) {
        const DirectoryEntry& entry = *e;
        if (!entry.folderPath) continue;
        // A folder whose path is too long is never made, whatever the disk
        // holds: it is not looked for, and the folder it would lie in is
        // not looked at (nor marked) for it.  Its path is only put together
        // when its bytes could be too many characters.
        if (entry.folderPath->size() + 1 + entry.folderName.size() > kMaxLocalPathChars) {
            path = utils::join_path(*entry.folderPath, entry.folderName);
            if (utils::char_length(path) > kMaxLocalPathChars) continue;
        }
        if (look.known(entry)) continue;
        path = utils::join_path(*entry.folderPath, entry.folderName);
        if (look.look(entry, path)) {
            stays = stays && look.last_look_kept();
            continue;
        }
        std::error_code ec;
        // A name too long here or in a folder above: never made, and the
        // user told once.
        if (utils::tell_if_any_name_too_long(path)) continue;
        if (pass.selective && !entry.is_sync_enable.truthy()) continue;
        if (!utils::is_safe_component(entry.folderName) || !pass.sync_root ||
            !utils::is_within(*pass.sync_root, path)) {
            logger::logger().error("Refusing to create folder " + detail::quoted(path) +
                                   ": it does not lie inside the sync folder");
            stays = false;
            continue;
        }
        if (pass.left_by_user && pass.left_by_user(entry, path)) {
            logger::logger().info("Not making the folder " + path +
                                  " again: it was removed or renamed here");
            stays = false;
            continue;
        }
        if (pass.console_line) logger::logger().debug("Making dir " + path);
        if (!pass.skip_below.empty() && utils::find_parent_exists(path, pass.skip_below)) {
            if (pass.log_skips)
                logger::logger().info("Ignoring this folder creation " + path +
                                      ", as delete event exists in nms queue");
            if (left) left->push_back(entry.objectKey);
            continue;
        }
        stays = false;
        // Made in the folder above it (or with the sync folder itself): a
        // folder above that is missing was left unmade by this pass (the
        // user removed or renamed it, or the disk refused it) or is made by
        // a later one, never on the way to one of its subfolders.
        const fs::path parent = fs::path(path).parent_path();
        if (parent != fs::path(*pass.sync_root) &&
            !fs::is_directory(fs::symlink_status(parent, ec))) {
            logger::logger().info("Not making the folder " + path +
                                  " yet: the folder it goes in is not here");
            if (left) left->push_back(entry.objectKey);
            continue;
        }
        // A folder on the way swapped for a link leads elsewhere: nothing
        // is made through it.
        if (parent != fs::path(*pass.sync_root) && utils::is_within(*pass.sync_root, parent) &&
            !utils::is_folder_below(*pass.sync_root, parent)) {
            logger::logger().info("Not making the folder " + path +
                                  ": a folder on its way is a link");
            if (left) left->push_back(entry.objectKey);
            continue;
        }
        fs::create_directories(path, ec);
        if (ec) {
            // One folder that cannot be made holds up no other: the next
            // pass tries it again.
            logger::logger().error("error occurred while creating directory " + path + ": " +
                                   ec.message());
            if (left) left->push_back(entry.objectKey);
            continue;  // no "Folder Created" row for a folder that was not created
        }
        ++created;
        if (const auto& made = folder_made_hook()) made(path, entry.objectKey);
        if (pass.tray) add_folder_activity_row(entry, pass.mutex);
    }
    if (settled && stays) *settled = look.marks(every_folder);
    return created;
}

// A folder of a changed mark that was listed whole: what a pass finds in
// it, as the folder stood when `mark` was taken (before the listing).
struct ListedFolder {
    FolderMark mark;
    std::unordered_set<std::string> names;
    bool marked = false;  // a map folder in it is looked at through it
};

// The first pass of a process that keeps no folder map, when the settled
// pass stands for the tree rows and the settings and only some of its
// marks changed on disk: only the map's folders in those marks' folders
// can be found otherwise than that pass found them.
struct Narrowing {
    std::uint64_t pass_id = 0;  // the settled pass's id
    std::unordered_set<std::string> changed;
    std::vector<FolderMark> unchanged;
    std::unordered_map<std::string, ListedFolder> listed;  // some of `changed`
};

bool same_mark(const FolderMark& a, const FolderMark& b) {
    return a.path == b.path && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino &&
           same_time(a.ctime, b.ctime) && same_time(a.mtime, b.mtime);
}

// Lists a folder whose times a pass would trust (as FolderLook does: the
// last change lies a clock tick or more in the past), taking its mark
// first: a change after the mark gives the folder other times.  None when
// it is missing, cannot be read whole or changed too recently (then
// `too_recent`, when given, is set).
std::optional<ListedFolder> list_folder(const std::string& folder, FolderStats& stats,
                                        bool* too_recent = nullptr) {
    if (!listable_folder(folder)) return std::nullopt;
    struct stat st {};
    g_disk_looks.fetch_add(1, std::memory_order_relaxed);
    if (stats.stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto changed = std::max(since_epoch(st.st_ctim), since_epoch(st.st_mtim));
    if (changed + clock_tick(folder) >= now) {
        if (too_recent) *too_recent = true;
        return std::nullopt;
    }
    auto names = folder_names(folder);
    if (!names) return std::nullopt;
    ListedFolder listed;
    listed.mark.path = folder;
    listed.mark.exists = true;
    listed.mark.dev = st.st_dev;
    listed.mark.ino = st.st_ino;
    listed.mark.ctime = st.st_ctim;
    listed.mark.mtime = st.st_mtim;
    listed.names = std::move(*names);
    return listed;
}

void list_changed_folder(const std::string& folder, FolderStats& stats, Narrowing& n) {
    if (auto listed = list_folder(folder, stats)) n.listed[folder] = std::move(*listed);
}

// Whether a pass over the map's folder `name` in `folder` finds it there,
// as `listed` holds that folder's names: a folder whose path is too long
// to make is never looked for, so it counts as found.
bool found_in_listing(const std::string& folder, const std::string& name,
                      const ListedFolder& listed) {
    if (folder.size() + 1 + name.size() > kMaxLocalPathChars &&
        utils::char_length(utils::join_path(folder, name)) > kMaxLocalPathChars) {
        return true;
    }
    return through_folder(folder, name) && listed.names.count(name) > 0;
}

// The folder map as far as a pass over the folders of `n.changed` needs it:
// the sync root's entry (and its own row, which takes the entry's place in
// a whole read), then the map's folders lying in those folders, in row
// order, as a whole read gives them.  In a folder listed whole only the
// names are read first: one the listing holds is found there by a pass,
// which would look no further at it, and its row is not read.
DirectoryMap read_changed_folders(const std::string& user_id, Narrowing& n) {
    DirectoryMap map;
    DirectoryEntry root = root_entry(user_id);
    std::vector<database::Row> found;
    const std::string map_rows = "object_type = 'FR' and status in ('A', 'I') and path IN ";
    const std::string from_index =
        " from object_metadata INDEXED BY idx_object_metadata_folder_map WHERE ";
    const std::string columns =
        "SELECT rowid, object_key, parent_key, path, object_name, is_sync_enable, object_type, "
        "status";
    const auto keep = [&](database::Row& r) {
        if (is_map_folder(r)) found.push_back(std::move(r));
    };
    select_in(std::string(kFolderColumns) + "object_key IN ", "", {Value(root.objectKey)}, keep);
    map.put(std::move(root));
    std::vector<Value> whole, named;
    for (const auto& folder : n.changed)
        (n.listed.count(folder) > 0 ? named : whole).emplace_back(folder);
    select_in(std::string(kFolderColumns) + map_rows, columns + from_index + map_rows, whole, keep);
    std::vector<Value> unlisted;
    select_in("SELECT rowid, path, object_name from object_metadata WHERE " + map_rows,
              "SELECT rowid, path, object_name" + from_index + map_rows, named,
              [&](database::Row& r) {
                  const std::string folder = r[1].as_text();
                  const std::string name = r[2].is_text() ? r[2].as_text() : std::string();
                  ListedFolder& listed = n.listed[folder];
                  const bool through = r[2].is_text() && through_folder(folder, name);
                  listed.marked = listed.marked || through;
                  if (!through || listed.names.count(name) == 0) unlisted.push_back(r[0]);
              });
    select_in(std::string(kFolderColumns) + "rowid IN ", "", unlisted, keep);
    std::sort(found.begin(), found.end(), [](const database::Row& a, const database::Row& b) {
        return a[0].as_int() < b[0].as_int();
    });
    for (const auto& r : found) map.put(folder_entry(r));
    return map;
}

}  // namespace

void set_folder_clock_tick(std::optional<std::chrono::nanoseconds> tick) {
    {
        std::lock_guard lock(g_seen_mutex);
        g_tick_override = tick;
        g_seen = SeenFolders();
    }
    std::lock_guard lock(g_settled_mutex);
    g_settled.reset();
}

std::uint64_t folder_disk_looks() { return g_disk_looks.load(); }

std::uint64_t folder_rows_read() { return g_folder_rows_read.load(); }

std::size_t run_folder_pass(const DirectoryMap& map, const FolderPass& pass) {
    std::vector<const DirectoryEntry*> entries;
    entries.reserve(map.size());
    for (const DirectoryEntry& entry : map) entries.push_back(&entry);
    return run_folder_pass(entries, pass, nullptr);
}

std::size_t run_folder_pass(const std::vector<const DirectoryEntry*>& entries,
                            const FolderPass& pass, std::vector<std::string>* left) {
    return folder_pass(entries, pass, left, nullptr);
}

}  // namespace detail

namespace detail {

std::optional<KeptFolders> take_folders(const std::string& user_id, database::DesktopDB& db) {
    std::lock_guard lock(g_folders_mutex);
    if (!g_folders || g_folders->db_serial != db.serial() || g_folders->user_id != user_id)
        return std::nullopt;
    std::optional<KeptFolders> out = std::move(g_folders);
    g_folders.reset();
    return out;
}

KeptFolders refresh_folders(const std::string& user_id, std::optional<KeptFolders> kept) {
    auto db = DesktopDB::get_instance();
    if (kept && kept->db_serial == db->serial() && kept->user_id == user_id) {
        bool current = false;
        {
            std::lock_guard lock(g_folders_mutex);
            current = kept->log == g_folder_log;
        }
        try {
            if (current && patch_folders(*kept, user_id)) return std::move(*kept);
        } catch (const std::exception& e) {
            logger::logger().error(std::string("The kept folder map could not be brought up to "
                                               "date; it is read whole: ") +
                                       e.what(),
                                   &log_params);
        }
    }
    KeptFolders fresh;
    {
        std::lock_guard lock(g_folders_mutex);
        fresh.log = ++g_folder_log;
    }
    // The log starts before the read: a change in between is in both, and a
    // later refresh reads its rows again anyway.
    db->start_change_log(kFolderLog, TableEnum::object_metadata, {"object_key", "object_type"},
                         kFolderChangeLimit);
    try {
        fresh.map = read_directory_data(user_id, &fresh.rows, &fresh.last_row);
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while while loading directory data  with error: ") +
                e.what(),
            &log_params);
        throw StoreError("the folder map could not be loaded");
    }
    fresh.db_serial = db->serial();
    fresh.user_id = user_id;
    if (kept) {
        fresh.stamp = kept->stamp;
        fresh.full_pass_done = kept->full_pass_done;
        fresh.retry = std::move(kept->retry);
    }
    fresh.patched.reset();
    return fresh;
}

void keep_folders(KeptFolders&& folders) {
    std::lock_guard lock(g_folders_mutex);
    if (folders.log != g_folder_log) return;
    g_folders = std::move(folders);
}

}  // namespace detail

namespace {
thread_local std::function<bool(const std::string&)> t_seen_here;
}  // namespace

SeenHereScope::SeenHereScope(std::function<bool(const std::string&)> seen_here)
    : previous_(std::exchange(t_seen_here, std::move(seen_here))) {}

SeenHereScope::~SeenHereScope() { t_seen_here = std::move(previous_); }

const std::function<bool(const std::string&)>& seen_here_check() { return t_seen_here; }

void create_folders(const std::string& user_id, bool orvacloud_tray, std::mutex* mutex,
                    FolderScope scope, const std::function<bool(const std::string&)>& seen_here) {
    detail::UserSettings user = detail::read_user_settings(user_id);
    detail::FolderPass pass;
    pass.first_init = detail::first_init_complete();
    auto db = DesktopDB::get_instance();
    for (const auto& src : get_dirs_moved_or_deleted())
        if (!src.empty()) pass.skip_below.insert(utils::normalised_path(src));
    pass.selective = user.is_selective_sync.truthy();
    std::optional<detail::KeptFolders> kept = detail::take_folders(user_id, *db);
    // A start's first pass has no map kept: it would read the whole map to
    // find what the pass kept from the last session already knows, when no
    // row and no setting changed since.  The same holds for the runs after
    // it while no row changes: once this process has looked at the folders,
    // a pass over changed folders only has none to look at (what went
    // missing on disk since is the watcher's to report, as with a kept map).
    // When some of that pass's folders changed on disk (a file added beside
    // synced folders), only the map's folders in those can be found
    // otherwise: the map is read for those folders alone.
    std::optional<detail::Narrowing> narrow;
    if (!kept && pass.first_init) {
        const std::uint64_t stamp = detail::follow_settled_pass(*db);
        detail::FolderStats stats;
        {
            std::lock_guard lock(detail::g_settled_mutex);
            auto& last = detail::g_settled;
            if (last && last->db_serial == db->serial() && last->user_id == user_id &&
                last->stamp == stamp && last->selective == pass.selective &&
                last->root_folder_key == user.root_folder_key &&
                last->skip_below == pass.skip_below) {
                if (scope == FolderScope::changed_folders && last->looked_here) return;
                detail::Narrowing n;
                detail::sort_marks(last->folders, stats, n.changed, n.unchanged);
                if (n.changed.empty()) {
                    last->looked_here = true;
                    return;
                }
                if (last->id == 0) last->id = ++detail::g_settled_pass_id;
                n.pass_id = last->id;
                narrow = std::move(n);
            }
        }
        if (narrow) {
            for (const auto& folder : narrow->changed)
                detail::list_changed_folder(folder, stats, *narrow);
        }
    }
    detail::SettledPass now;
    const auto read_whole = [&] {
        db->transaction([&](DesktopDB&) {
            kept = detail::refresh_folders(user_id, std::move(kept));
            now.stamp = detail::follow_settled_pass(*db);
        });
    };
    bool narrowed = false;
    if (narrow) {
        try {
            db->transaction([&](DesktopDB& d) {
                now.stamp = detail::follow_settled_pass(d);
                {
                    std::lock_guard lock(detail::g_settled_mutex);
                    const auto& last = detail::g_settled;
                    narrowed = last && last->id == narrow->pass_id &&
                               last->db_serial == d.serial() && last->stamp == now.stamp;
                }
                if (!narrowed) return;
                detail::KeptFolders part;
                part.map = detail::read_changed_folders(user_id, *narrow);
                part.db_serial = d.serial();
                part.user_id = user_id;
                kept = std::move(part);
            });
        } catch (const std::exception& e) {
            logger::logger().error(
                std::string("The changed folders of the folder map could not be read; it is read "
                            "whole: ") +
                    e.what(),
                &log_params);
            narrowed = false;
            kept.reset();
        }
    }
    if (!narrowed) read_whole();
    pass.tray = orvacloud_tray;
    pass.mutex = mutex;
    now.db_serial = db->serial();
    now.user_id = user_id;
    now.selective = pass.selective;
    now.root_folder_key = user.root_folder_key;
    const auto take_map = [&] {
        pass.sync_root = detail::sync_root_path(kept->map, user.root_folder_key);
        now.sync_root = pass.sync_root;
    };
    take_map();
    now.skip_below = pass.skip_below;
    // The same map and settings over the same folders on disk: the pass
    // would find every folder where it found it the last time.  A look at
    // each folder that holds map folders stands in for a look at each one.
    std::optional<detail::SettledPass> last;
    {
        std::lock_guard lock(detail::g_settled_mutex);
        last = std::exchange(detail::g_settled, std::nullopt);
    }
    if (narrowed && !(last && last->id == narrow->pass_id && last->same_inputs(now))) {
        // The pass it stood on no longer stands (another pass replaced it,
        // the sync folder moved): the map is read whole.
        narrowed = false;
        kept.reset();
        read_whole();
        take_map();
    }
    const DirectoryMap* map = &kept->map;
    const bool whole =
        scope == FolderScope::every_folder || !kept->full_pass_done || !kept->patched;
    // Set when the last pass stands but for the folders of its marks named.
    std::optional<std::unordered_set<std::string>> changed;
    std::vector<detail::FolderMark> unchanged;
    if (narrowed) {
        changed = std::move(narrow->changed);
        unchanged = std::move(narrow->unchanged);
    } else if (pass.first_init && last && last->same_inputs(now)) {
        if (!whole) {
            // A pass over the changed folders leaves the record as it
            // stands: whoever skips a pass on its strength looks at its
            // folders first (a start's first pass, a whole pass), and finds
            // then what changed on disk since.  Looking at each of them here
            // would cost every run a look per folder that holds folders.
            std::lock_guard lock(detail::g_settled_mutex);
            if (!detail::g_settled) detail::g_settled = std::move(last);
        } else {
            // The folders of its marks that changed on disk since (a file
            // added beside synced folders, say): only the map's folders in
            // them can be found otherwise than it found them.
            detail::FolderStats stats;
            std::unordered_set<std::string> moved;
            detail::sort_marks(last->folders, stats, moved, unchanged);
            if (moved.empty()) {
                last->looked_here = true;
                std::lock_guard lock(detail::g_settled_mutex);
                if (!detail::g_settled) detail::g_settled = std::move(last);
                detail::keep_folders(std::move(*kept));
                return;
            }
            changed = std::move(moved);
        }
    }
    std::vector<const DirectoryEntry*> entries;
    if (whole && !changed) {
        entries.reserve(map->size());
        for (const DirectoryEntry& entry : *map) entries.push_back(&entry);
    } else if (whole) {
        // The last pass's outcome stands for the folders in unchanged ones.
        std::unordered_set<std::string> retry(kept->retry.begin(), kept->retry.end());
        for (const DirectoryEntry& entry : *map) {
            if ((entry.folderPath && changed->count(*entry.folderPath) > 0) ||
                retry.count(entry.objectKey) > 0)
                entries.push_back(&entry);
        }
    } else {
        std::set<std::string> seen;
        for (const auto& keys : {*kept->patched, kept->retry}) {
            for (const auto& key : keys) {
                const DirectoryEntry* e = map->find(key);
                if (e != nullptr && seen.insert(key).second) entries.push_back(e);
            }
        }
        // In the map's order, as a whole pass goes: a folder before those in it.
        std::sort(entries.begin(), entries.end(), std::less<const DirectoryEntry*>());
    }
    // A folder the watcher saw here and that is missing now was removed or
    // renamed by the user, whatever a run stored of it since: the watcher
    // reports that change, and making the folder again would undo it.  One
    // an earlier pass failed to make is tried again.
    std::unordered_set<std::string> retried;
    if (scope == FolderScope::changed_folders && seen_here) {
        retried.insert(kept->retry.begin(), kept->retry.end());
        pass.left_by_user = [&](const DirectoryEntry& entry, const std::string& path) {
            return retried.count(entry.objectKey) == 0 && seen_here(path);
        };
    }
    std::optional<std::vector<detail::FolderMark>> marks;
    // Only a whole pass can vouch that nothing is left to do.
    detail::folder_pass(entries, pass, nullptr, whole ? &marks : nullptr, whole && !changed);
    if (marks && narrowed) {
        // A folder listed before the pass stands with the mark taken before
        // its listing; one the pass also looked at must have kept it.
        for (const auto& item : narrow->listed) {
            const std::string& folder = item.first;
            const detail::ListedFolder& listed = item.second;
            if (!listed.marked) continue;
            const auto found =
                std::find_if(marks->begin(), marks->end(),
                             [&](const detail::FolderMark& m) { return m.path == folder; });
            if (found == marks->end()) {
                marks->push_back(listed.mark);
            } else if (!detail::same_mark(*found, listed.mark)) {
                marks.reset();
                break;
            }
        }
    }
    if (marks) {
        now.folders = std::move(*marks);
        now.folders.insert(now.folders.end(), std::make_move_iterator(unchanged.begin()),
                           std::make_move_iterator(unchanged.end()));
        now.looked_here = true;
        db->transaction([&](DesktopDB& d) {
            std::lock_guard lock(detail::g_settled_mutex);
            detail::g_settled = std::move(now);
            detail::start_settled_log_locked(d);
        });
    }
    // A map read for some folders is not kept: the passes after it go as
    // after a clean start.
    if (narrowed) return;
    if (whole && pass.first_init) kept->full_pass_done = true;
    detail::keep_folders(std::move(*kept));
}

bool retake_written_folder_marks() {
    auto db = DesktopDB::get_instance();
    const std::uint64_t stamp = detail::follow_settled_pass(*db);
    std::uint64_t id = 0;
    std::string user_id;
    std::vector<detail::FolderMark> old;
    {
        std::lock_guard lock(detail::g_settled_mutex);
        auto& settled = detail::g_settled;
        if (!settled || settled->db_serial != db->serial() || settled->stamp != stamp ||
            settled->written_in.empty()) {
            return false;
        }
        for (const auto& mark : settled->folders)
            if (mark.exists && settled->written_in.count(mark.path) > 0) old.push_back(mark);
        settled->written_in.clear();
        if (old.empty()) return false;
        if (settled->id == 0) settled->id = ++detail::g_settled_pass_id;
        id = settled->id;
        user_id = settled->user_id;
    }
    // Each folder listed now, its new mark taken before the listing.  One
    // changed too recently to trust is tried again with the next record.
    struct Retake {
        detail::FolderMark old;
        detail::ListedFolder now;
        bool all_found = true;
    };
    std::vector<Retake> retakes;
    std::vector<std::string> later;
    detail::FolderStats stats;
    for (auto& mark : old) {
        bool too_recent = false;
        auto listed = detail::list_folder(mark.path, stats, &too_recent);
        if (too_recent) later.push_back(mark.path);
        if (!listed || detail::same_mark(listed->mark, mark)) continue;
        retakes.push_back(Retake{std::move(mark), std::move(*listed)});
    }
    if (retakes.empty() && later.empty()) return false;
    std::size_t retaken = 0;
    try {
        db->transaction([&](DesktopDB& d) {
            const std::uint64_t now = detail::follow_settled_pass(d);
            std::unordered_map<std::string, Retake*> by_path;
            std::vector<Value> paths;
            for (auto& r : retakes) {
                by_path.emplace(r.old.path, &r);
                paths.emplace_back(r.old.path);
            }
            // Every map folder in a folder must be found in its listing, the
            // sync folder itself among those of the folder that holds it.
            const DirectoryEntry root = retakes.empty() ? DirectoryEntry() : root_entry(user_id);
            if (root.folderPath) {
                if (const auto it = by_path.find(*root.folderPath); it != by_path.end())
                    it->second->all_found = detail::found_in_listing(
                        *root.folderPath, root.folderName, it->second->now);
            }
            const std::string map_rows = "object_type = 'FR' and status in ('A', 'I') and path IN ";
            select_in("SELECT path, object_name from object_metadata WHERE " + map_rows,
                      "SELECT path, object_name from object_metadata INDEXED BY "
                      "idx_object_metadata_folder_map WHERE " +
                          map_rows,
                      paths, [&](database::Row& r) {
                          const auto it = by_path.find(r[0].as_text());
                          if (it == by_path.end()) return;
                          Retake& retake = *it->second;
                          retake.all_found =
                              retake.all_found && r[1].is_text() &&
                              detail::found_in_listing(retake.old.path, r[1].as_text(), retake.now);
                      });
            std::lock_guard lock(detail::g_settled_mutex);
            auto& settled = detail::g_settled;
            if (!settled || settled->id != id || settled->db_serial != d.serial() ||
                settled->stamp != now) {
                return;
            }
            for (auto& mark : settled->folders) {
                const auto it = by_path.find(mark.path);
                if (it == by_path.end() || !it->second->all_found ||
                    !detail::same_mark(mark, it->second->old)) {
                    continue;
                }
                // Its map folders are all still found in it: what covers it
                // stands.
                const bool covered = mark.covered;
                mark = it->second->now.mark;
                mark.covered = covered;
                ++retaken;
            }
            if (retaken > 0) settled->text.clear();
            if (!settled->written_in_overflow)
                settled->written_in.insert(later.begin(), later.end());
        });
    } catch (const std::exception& e) {
        logger::logger().error(
            std::string("The marks of the changed folders could not be taken again: ") + e.what(),
            &log_params);
        return false;
    }
    if (retaken > 0) {
        logger::logger().info(
            "The marks of " + std::to_string(retaken) + " folders written in are taken again",
            &log_params);
    }
    return retaken > 0;
}

namespace {

Json time_json(const struct timespec& t) {
    return Json::array({static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)});
}

bool read_time(const Json& j, struct timespec& t) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer())
        return false;
    t.tv_sec = static_cast<time_t>(j[0].get<std::int64_t>());
    t.tv_nsec = static_cast<long>(j[1].get<std::int64_t>());
    return true;
}

}  // namespace

std::string settled_folder_pass() {
    auto db = DesktopDB::get_instance();
    const std::uint64_t stamp = detail::follow_settled_pass(*db);
    std::lock_guard lock(detail::g_settled_mutex);
    auto& settled = detail::g_settled;
    if (!settled || settled->db_serial != db->serial() || settled->stamp != stamp) {
        return {};
    }
    if (!settled->text.empty()) return settled->text;
    Json marks = Json::array();
    Json covered = Json::array();
    for (const auto& m : settled->folders) {
        if (m.covered) covered.push_back(static_cast<std::uint64_t>(marks.size()));
        marks.push_back(Json::array({m.path, m.exists, static_cast<std::uint64_t>(m.dev),
                                     static_cast<std::uint64_t>(m.ino), time_json(m.ctime),
                                     time_json(m.mtime)}));
    }
    Json out = Json::object();
    out["user"] = settled->user_id;
    out["selective"] = settled->selective;
    out["rootFolderKey"] = settled->root_folder_key;
    out["syncRoot"] = settled->sync_root ? Json(settled->sync_root->string()) : Json(nullptr);
    out["skipBelow"] =
        Json(std::vector<std::string>(settled->skip_below.begin(), settled->skip_below.end()));
    out["folders"] = std::move(marks);
    // Apart from the marks, which a version before read as they are.
    if (!covered.empty()) out["covered"] = std::move(covered);
    settled->text = out.dump();
    return settled->text;
}

bool settled_folder_pass_is(const std::string& text) {
    auto db = DesktopDB::get_instance();
    const std::uint64_t stamp = detail::follow_settled_pass(*db);
    std::lock_guard lock(detail::g_settled_mutex);
    const auto& settled = detail::g_settled;
    if (!settled || settled->db_serial != db->serial() || settled->stamp != stamp)
        return text.empty();
    // A pass made here has no text until it is asked for: it is not the
    // adopted one.
    return !text.empty() && settled->text == text;
}

void adopt_settled_folder_pass(const std::string& text, std::uint64_t tree_stamp) {
    if (text.empty()) return;
    detail::SettledPass pass;
    const bool read = [&] {
        const Json j = Json::parse(text, nullptr, false);
        if (!j.is_object()) return false;
        const Json user = j.value("user", Json());
        const Json selective = j.value("selective", Json());
        const Json root_key = j.value("rootFolderKey", Json());
        const Json root = j.value("syncRoot", Json());
        const Json skip = j.value("skipBelow", Json());
        const Json folders = j.value("folders", Json());
        if (!user.is_string() || !selective.is_boolean() || !root_key.is_string() ||
            !(root.is_string() || root.is_null()) || !skip.is_array() || !folders.is_array())
            return false;
        pass.user_id = user.get<std::string>();
        pass.root_folder_key = root_key.get<std::string>();
        pass.selective = selective.get<bool>();
        if (root.is_string()) pass.sync_root = fs::path(root.get<std::string>());
        for (const auto& s : skip) {
            if (!s.is_string()) return false;
            pass.skip_below.insert(s.get<std::string>());
        }
        for (const auto& f : folders) {
            detail::FolderMark m;
            if (!f.is_array() || f.size() != 6 || !f[0].is_string() || !f[1].is_boolean() ||
                !f[2].is_number_unsigned() || !f[3].is_number_unsigned() ||
                !read_time(f[4], m.ctime) || !read_time(f[5], m.mtime))
                return false;
            m.path = f[0].get<std::string>();
            m.exists = f[1].get<bool>();
            m.dev = static_cast<dev_t>(f[2].get<std::uint64_t>());
            m.ino = static_cast<ino_t>(f[3].get<std::uint64_t>());
            pass.folders.push_back(std::move(m));
        }
        const Json covered = j.value("covered", Json::array());
        if (!covered.is_array()) return false;
        for (const auto& c : covered) {
            if (!c.is_number_unsigned() || c.get<std::uint64_t>() >= pass.folders.size())
                return false;
            pass.folders[c.get<std::uint64_t>()].covered = true;
        }
        return true;
    }();
    if (!read) {
        logger::logger().error(
            "The kept record of the last folder pass cannot be read; the "
            "first pass looks at every folder");
        return;
    }
    // The text read is this pass's text: reading it again gives the same
    // pass, so a record kept while it stands may carry it as it is.
    pass.text = text;
    auto db = DesktopDB::get_instance();
    pass.db_serial = db->serial();
    pass.stamp = tree_stamp;
    db->transaction([&](DesktopDB& d) {
        std::lock_guard lock(detail::g_settled_mutex);
        detail::g_settled = std::move(pass);
        detail::start_settled_log_locked(d);
    });
}

}  // namespace orvacloud::local_store
