// Refills of the in-memory metadata caches and the by-key maps of the tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "local_store/detail.h"
#include "local_store/records.h"
#include "local_store/tree_feed.h"
#include "platform/atomic_file.h"
#include "utils/files.h"

namespace orvacloud::local_store {

using namespace detail;

namespace {

void check_width(const database::Rows& rows, std::size_t width) {
    for (const auto& row : rows) {
        if (row.size() != width) throw std::runtime_error("unexpected row width");
    }
}

constexpr std::string_view kCacheError =
    "Exception occurred while caching object metadata. Error: {}";

}  // namespace

namespace {

// The columns of a tree row the caches are made of, in this order.
const std::vector<std::string> kTreeColumns = {
    "object_name", "path", "size_in_bytes", "file_hash", "is_sync_enable", "object_type", "status"};
enum TreeColumn { kTreeName, kTreeFolder, kTreeSize, kTreeHash, kTreeSync, kTreeType, kTreeStatus };
const std::string kTreeLog = "tree caches";
// A refresh that finds more changed rows than this reads the whole tree.
constexpr std::size_t kTreeChangeLimit = 4096;

bool has_separator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

bool is_file_row(const database::Row& r) {
    return r[kTreeType].is_text() && r[kTreeType].as_text() == "FE";
}

// Whether an active row's cache entries can be found again from its folder,
// name and content alone: its name is plain text without separators, its
// folder text (or null) that does not end in one, so that no other folder
// and name give the same full path; a file's size and sync flag are
// integers and its hash text, as the content lookup compares them.
bool is_regular_row(const database::Row& r) {
    const auto& name = r[kTreeName];
    const auto& folder = r[kTreeFolder];
    if (!name.is_text() || name.as_text().empty() || has_separator(name.as_text())) return false;
    if (!folder.is_null() && !folder.is_text()) return false;
    if (folder.is_text()) {
        const std::string f = folder.as_text();
        if (!f.empty() && has_separator(f.substr(f.size() - 1))) return false;
    }
    if (is_file_row(r) &&
        !(r[kTreeSize].is_int() && r[kTreeHash].is_text() && r[kTreeSync].is_int())) {
        return false;
    }
    return true;
}

// What the tree caches were made from: the database object whose change
// log they follow and the caches' generation then.  Only while every
// active row is regular.
struct TreeCacheSource {
    std::uint64_t db_serial = 0;
    std::uint64_t generation = 0;
};
// Serialises the refills of the tree caches, so each change log belongs to
// the content swapped in with it.
std::mutex g_tree_mutex;
std::optional<TreeCacheSource> g_tree_source;  // under g_tree_mutex

// Rows of the whole-tree read taken at a time: the read never holds more
// than this many rows besides the caches it fills.
constexpr std::int64_t kTreeReadPage = 8192;

TreeCacheRefresh rebuild_tree_locked() {
    g_tree_source.reset();
    // Rows handed over so far are read with the rest.
    TreeFeed::instance().close();
    auto db = DesktopDB::get_instance();
    // The log starts before the read: a change in between is in both, and a
    // refresh reads its rows again anyway.
    db->start_change_log(kTreeLog, TableEnum::object_metadata, kTreeColumns, kTreeChangeLimit);
    const std::string sql = "SELECT rowid, " + [] {
        std::string cols;
        for (const auto& c : kTreeColumns) cols += (cols.empty() ? "" : ", ") + c;
        return cols;
    }() + " from object_metadata WHERE status='A' AND rowid > ? ORDER BY rowid LIMIT ?";
    TreeCaches tree;
    bool regular = true;
    // A change between two pages is in the log as well, like one made
    // after the read, and the next refresh reads its rows again.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    while (true) {
        auto rows = db->select_query(sql, {after, kTreeReadPage});
        check_width(rows, kTreeColumns.size() + 1);
        for (auto& row : rows) {
            after = row[0].as_int();
            const database::Row r(std::make_move_iterator(row.begin() + 1),
                                  std::make_move_iterator(row.end()));
            regular = regular && is_regular_row(r);
            const std::string name = r[kTreeName].as_text();
            const std::string folder = r[kTreeFolder].as_text();
            // A file is listed first: its path then shares the content.
            if (is_file_row(r)) {
                tree.append_file(SizeHashKey{r[kTreeSize].as_int(), r[kTreeHash].as_text(),
                                             r[kTreeSync].as_int()},
                                 name, folder);
            }
            tree.put_path(utils::join_path(folder, name),
                          PathRecord{r[kTreeSize].opt_int(), r[kTreeHash].opt_text()});
        }
        if (static_cast<std::int64_t>(rows.size()) < kTreeReadPage) break;
    }
    tree.shrink();
    State& s = state();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.cached_mutex);
        generation = s.caches.swap_tree(tree);
    }
    // `tree` now holds the old content: freed here, and the memory handed
    // back to the system rather than kept for the next refill (once the
    // store is quiet: the calls that follow a refill would take it again).
    const bool large = tree.path_count() >= kTreeChangeLimit;
    tree = TreeCaches();
    if (large) DesktopDB::give_back_heap_later();
    if (regular) {
        g_tree_source = TreeCacheSource{db->serial(), generation};
        TreeFeed::instance().open(db->serial(), kTreeLog);
    }
    return TreeCacheRefresh::rebuilt;
}

// The rows of `sql` for the folder `folder`: a folder "" stands for null
// too, as the whole-tree read takes a null folder for "".  Sorted by rowid
// (the first column).
database::Rows rows_in_folder(DesktopDB& db, const std::string& sql_text,
                              const std::string& sql_null, const database::Params& params) {
    auto rows = db.select_query(sql_text, params);
    if (params[0].as_text().empty()) {
        database::Params rest(params.begin() + 1, params.end());
        auto more = db.select_query(sql_null, rest);
        rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
        std::sort(rows.begin(), rows.end(), [](const database::Row& a, const database::Row& b) {
            return a[0].as_int() < b[0].as_int();
        });
    }
    return rows;
}

// The rows now at the changed places and the tails of the contents they
// had or have now, into `patch`; false (with `why`) when a file found there
// cannot be looked up again by its content.
bool read_changed_places(DesktopDB& db, const std::set<std::pair<std::string, std::string>>& places,
                         std::set<SizeHashKey>& contents,
                         std::map<SizeHashKey, std::int64_t>& first_row,
                         MetadataCaches::TreePatch& patch, std::string& why) {
    for (const auto& [folder, name] : places) {
        auto rows = rows_in_folder(
            db,
            "SELECT rowid, size_in_bytes, file_hash, is_sync_enable, object_type FROM "
            "object_metadata WHERE path = ? AND object_name = ? AND status='A' ORDER BY rowid",
            "SELECT rowid, size_in_bytes, file_hash, is_sync_enable, object_type FROM "
            "object_metadata WHERE path IS NULL AND object_name = ? AND status='A' ORDER BY rowid",
            {folder, name});
        std::string path = utils::join_path(folder, name);
        if (rows.empty()) {
            patch.erased_paths.push_back(std::move(path));
        } else {
            const auto& last = rows.back();
            patch.paths[std::move(path)] = PathRecord{last[1].opt_int(), last[2].opt_text()};
        }
        for (const auto& r : rows) {
            if (!(r[4].is_text() && r[4].as_text() == "FE")) continue;
            // A file the content lookup could not find again.
            if (!(r[1].is_int() && r[2].is_text() && r[3].is_int())) {
                why = "a file at a changed place has no integer size, text hash or sync flag";
                return false;
            }
            SizeHashKey key{r[1].as_int(), r[2].as_text(), r[3].as_int()};
            const std::int64_t rowid = r[0].as_int();
            auto [at, added] = first_row.emplace(key, rowid);
            if (!added) at->second = std::min(at->second, rowid);
            contents.insert(std::move(key));
        }
        patch.places.push_back(NamePath{name, folder});
    }
    for (const auto& key : contents) {
        std::vector<NamePath> files;
        if (auto first = first_row.find(key); first != first_row.end()) {
            const auto& [size, hash, sync] = key;
            auto rows = db.select_query(
                "SELECT object_name, path, is_sync_enable, object_type FROM object_metadata "
                "WHERE size_in_bytes = ? AND file_hash = ? AND status='A' AND rowid >= ? "
                "ORDER BY rowid",
                {size, hash, first->second});
            for (const auto& r : rows) {
                if (r[3].is_text() && r[3].as_text() == "FE" && r[2].as_int() == sync)
                    files.push_back(NamePath{r[0].as_text(), r[1].as_text()});
            }
        }
        patch.lists.push_back(TreeCaches::ListTail{key, std::move(files)});
    }
    return true;
}

// Brings the caches up to date from the rows changed since the last refill,
// as the whole-tree read would find them: each full path those rows had or
// have now is read again (the last active row of a path wins), and each
// content they had or have now loses its files at those places and takes
// what the database lists from the first row now there on (a content lists
// its files in row order, so what comes before stays).  Empty when that
// cannot be done and the whole tree must be read.
// `why` says, when it cannot, what stood in the way.
std::optional<TreeCacheRefresh> narrow_refresh_locked(std::string& why) {
    if (!g_tree_source) {
        why = "they were not read whole since the start, or a row could not be followed";
        return std::nullopt;
    }
    auto db = DesktopDB::get_instance();
    if (db->serial() != g_tree_source->db_serial) {
        why = "the store was opened again";
        return std::nullopt;
    }
    const auto changes = db->restart_change_log(kTreeLog);
    if (!changes) {
        why = "more than " + std::to_string(kTreeChangeLimit) +
              " rows changed since the last refresh, or the change log was lost";
        return std::nullopt;
    }
    // The rows an ingest handed over instead of logging them, taken after
    // the log: a row inserted in between is in neither and waits for the
    // next refresh, and any later change to a handed row is read again
    // below, after the handed rows are in.
    auto fed = TreeFeed::instance().take();
    if (!fed) {
        why =
            "the rows written since were more than the feed holds, or a write's outcome is "
            "unknown";
        return std::nullopt;
    }
    if (changes->empty() && fed->empty()) return TreeCacheRefresh::unchanged;
    // The places (folder, name) the changed rows had or have now, and how
    // each is known again.  A place whose one change is the removal of a
    // file's row, and where the feed handed over one file of another
    // content, needs no read: that is a file's new version stored in place
    // of its old row (or beside it), the handed row is the newest there and
    // its path takes it, and the old content loses one file there.  Had the
    // handed row been removed since, the removed content would be its own;
    // every other place is read again.
    using Place = std::pair<std::string, std::string>;
    struct Seen {
        int mentions = 0;
        const database::Row* removed = nullptr;  // a file's row, its one change
        int handed = 0;                          // files the feed handed there
        std::optional<SizeHashKey> handed_content;
    };
    std::map<Place, Seen> seen;
    const auto active = [](const database::Row* r) {
        return r && r->size() == kTreeColumns.size() && (*r)[kTreeStatus].is_text() &&
               (*r)[kTreeStatus].as_text() == "A";
    };
    const auto content_of = [](const database::Row& r) {
        return SizeHashKey{r[kTreeSize].as_int(), r[kTreeHash].as_text(), r[kTreeSync].as_int()};
    };
    for (const auto& change : *changes) {
        for (const auto* r :
             {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
            if (!active(r)) continue;
            if (!is_regular_row(*r)) {
                why = "a changed row's name, folder or content cannot be looked up again";
                return std::nullopt;
            }
            Seen& at = seen[Place{(*r)[kTreeFolder].as_text(), (*r)[kTreeName].as_text()}];
            ++at.mentions;
            at.removed = !change.after && is_file_row(*r) ? r : nullptr;
        }
    }
    if (!fed->empty()) {
        fed->each_row(
            [&](std::string_view folder, std::string_view name, const SizeHashKey* content) {
                const auto at = seen.find(Place{std::string(folder), std::string(name)});
                if (at == seen.end()) return;
                ++at->second.handed;
                if (content) {
                    at->second.handed_content = *content;
                } else {
                    at->second.handed_content.reset();
                }
            });
    }
    std::vector<std::pair<SizeHashKey, NamePath>> dropped;
    std::set<Place> places;
    for (const auto& [place, at] : seen) {
        if (at.mentions == 1 && at.removed && at.handed == 1 && at.handed_content &&
            *at.handed_content != content_of(*at.removed)) {
            dropped.emplace_back(content_of(*at.removed), NamePath{place.second, place.first});
        } else {
            places.insert(place);
        }
    }
    std::set<SizeHashKey> contents;
    for (const auto& change : *changes) {
        for (const auto* r :
             {change.before ? &*change.before : nullptr, change.after ? &*change.after : nullptr}) {
            if (!active(r) || !is_file_row(*r)) continue;
            if (places.count(Place{(*r)[kTreeFolder].as_text(), (*r)[kTreeName].as_text()}))
                contents.insert(content_of(*r));
        }
    }
    if (!fed->empty() || !dropped.empty()) {
        State& s = state();
        bool added = false;
        bool all_dropped = true;
        try {
            added = s.caches.add_to_tree(g_tree_source->generation, [&](TreeCaches& tree) {
                fed->put_into(tree);
                for (const auto& [content, place] : dropped) {
                    all_dropped =
                        tree.drop_file(content, place.objectName, place.path) && all_dropped;
                }
            });
        } catch (...) {
            g_tree_source.reset();
            throw;
        }
        if (!added) {
            why = "the caches were filled again meanwhile";
            return std::nullopt;
        }
        if (!all_dropped) {
            // Part of the edit is in: they are read whole.
            g_tree_source.reset();
            why = "a file whose row was replaced was not in its content's list";
            return std::nullopt;
        }
        if (places.empty()) {
            log_as(LogKind::info,
                   "The tree caches take " + std::to_string(fed->size()) +
                       " stored rows as they were written" +
                       (dropped.empty() ? std::string()
                                        : ", " + std::to_string(dropped.size()) +
                                              " of them in place of the rows they replaced"));
            return TreeCacheRefresh::narrowed;
        }
    }
    MetadataCaches::TreePatch patch;
    // The first row (in row order) of each content among the rows now at the
    // changed places: its list is read again from there on.
    std::map<SizeHashKey, std::int64_t> first_row;
    // The reads go in one transaction: the store's locks are taken once for
    // all of them, not once a statement, the pages the place lookups read
    // stay for the content lookups that follow, and every read sees the same
    // tree.  A read that fails leaves the changes taken from the log unread:
    // the next refresh then reads the whole tree.
    bool followed = true;
    try {
        db->transaction([&](DesktopDB&) {
            followed = read_changed_places(*db, places, contents, first_row, patch, why);
        });
    } catch (...) {
        g_tree_source.reset();
        throw;
    }
    if (!followed) return std::nullopt;
    State& s = state();
    {
        std::lock_guard lock(s.cached_mutex);
        if (!s.caches.patch_tree(g_tree_source->generation, patch)) {
            why = "they cannot follow " + std::to_string(changes->size()) + " changed rows";
            return std::nullopt;
        }
    }
    log_as(LogKind::info,
           "The tree caches follow " + std::to_string(changes->size()) + " changed rows");
    return TreeCacheRefresh::narrowed;
}

constexpr std::string_view kRefreshError =
    "Exception occurred while refreshing the object metadata cache. Error: {}";

// The file beside the store that keeps the tree caches over a restart.
std::filesystem::path tree_image_file(const DesktopDB& db) {
    auto file = db.file_path();
    file += ".tree";
    return file;
}

}  // namespace

std::optional<std::uint64_t> keep_tree_image(const std::string& mark) {
    std::lock_guard lock(g_tree_mutex);
    auto db = DesktopDB::get_instance();
    const auto file = tree_image_file(*db);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    try {
        // Read first: the caches then hold at least every row written
        // before it.
        const std::uint64_t stamp = db->change_stamp({TableEnum::object_metadata});
        // Up to date with every row written so far (read whole when they
        // cannot follow the rows); caches of a tree they cannot follow row
        // by row are not kept.
        std::string why;
        if (!narrow_refresh_locked(why)) {
            log_as(LogKind::info, "The tree caches are read whole before they are kept: " + why);
            rebuild_tree_locked();
        }
        if (!g_tree_source) return std::nullopt;
        platform::AtomicFile out(file, platform::FileAccess::owner_only);
        std::string buffer;
        const auto flush = [&] {
            out.write(buffer);
            buffer.clear();
        };
        const bool looked =
            state().caches.look_at_tree(g_tree_source->generation, [&](const TreeCaches& tree) {
                tree.write_image(mark, [&](std::string_view bytes) {
                    if (bytes.size() >= (1 << 16)) {
                        flush();
                        out.write(bytes);
                    } else {
                        buffer.append(bytes);
                        if (buffer.size() >= (1 << 16)) flush();
                    }
                });
            });
        if (!looked) return std::nullopt;
        flush();
        out.commit();
        return stamp;
    } catch (const std::exception& e) {
        std::filesystem::remove(file, ec);
        log_as(LogKind::error,
               std::string("The tree caches were not kept for the next start: ") + e.what());
        return std::nullopt;
    }
}

void drop_tree_image() {
    std::error_code ec;
    std::filesystem::remove(tree_image_file(*DesktopDB::get_instance()), ec);
}

bool adopt_tree_image(const std::string& mark, std::uint64_t tree_stamp) {
    std::lock_guard lock(g_tree_mutex);
    auto db = DesktopDB::get_instance();
    const auto file = tree_image_file(*db);
    TreeCaches tree;
    bool read = false;
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            log_as(LogKind::info, "No tree caches were kept by the last session");
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            read = tree.read_image(
                mark,
                [fd](void* data, std::size_t n) {
                    auto* at = static_cast<char*>(data);
                    while (n > 0) {
                        const ssize_t got = ::read(fd, at, std::min<std::size_t>(n, 1 << 30));
                        if (got < 0 && errno == EINTR) continue;
                        if (got <= 0) return false;
                        at += got;
                        n -= static_cast<std::size_t>(got);
                    }
                    return true;
                },
                static_cast<std::uint64_t>(st.st_size));
        }
        ::close(fd);
    }
    // Taken once: the record that vouched for it is gone with this start.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (!read) {
        log_as(LogKind::error,
               "The tree caches kept by the last session are damaged or not theirs: the tree is "
               "read whole");
        return false;
    }
    g_tree_source.reset();
    TreeFeed::instance().close();
    // As for a read of the whole tree, the log starts first: a write after
    // the record was taken shows in the stamp, one after this in the log.
    db->start_change_log(kTreeLog, TableEnum::object_metadata, kTreeColumns, kTreeChangeLimit);
    if (db->change_stamp({TableEnum::object_metadata}) != tree_stamp) {
        log_as(LogKind::info, "The tree changed since the last session kept its caches");
        return false;
    }
    State& s = state();
    std::uint64_t generation = 0;
    {
        std::lock_guard caches_lock(s.cached_mutex);
        generation = s.caches.swap_tree(tree);
    }
    tree = TreeCaches();
    g_tree_source = TreeCacheSource{db->serial(), generation};
    TreeFeed::instance().open(db->serial(), kTreeLog);
    log_as(LogKind::info, "The tree caches are as the last session kept them");
    return true;
}

ReturnCode cache_object_metadata() {
    return guard(
        [] {
            std::lock_guard lock(g_tree_mutex);
            rebuild_tree_locked();
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kCacheError));
}

Result<TreeCacheRefresh> refresh_object_metadata_cache() {
    return guard(
        []() -> Result<TreeCacheRefresh> {
            std::lock_guard lock(g_tree_mutex);
            std::string why;
            if (auto done = narrow_refresh_locked(why)) return *done;
            log_as(LogKind::info, "The tree caches are read whole: " + why);
            return rebuild_tree_locked();
        },
        Result<TreeCacheRefresh>(ReturnCode::exception),
        log_error(LogKind::exception, kRefreshError));
}

Result<DbObjects> cached_db_objects() {
    return guard(
        []() -> Result<DbObjects> {
            auto rows = DesktopDB::get_instance()->select_query(std::string("SELECT object_key, ") +
                                                                detail::kRecordColumns +
                                                                " FROM object_metadata");
            check_width(rows, 9);
            DbObjects out;
            out.all.reserve(rows.size());
            for (const auto& r : rows) {
                auto obj = std::make_shared<const CachedObject>(detail::record_at(r, 1));
                std::string key = r[0].as_text();
                if (obj->status && *obj->status == "A") out.active[key] = obj;
                out.all[key] = std::move(obj);
            }
            return out;
        },
        Result<DbObjects>(ReturnCode::exception),
        log_error(LogKind::exception,
                  "Exception occurred while caching db object metadata. Error: {}"));
}

ReturnCode cache_backup_objects() {
    return guard(
        [] {
            auto db = DesktopDB::get_instance();
            auto folder_rows = db->select_query(
                "SELECT backup_id, object_key, folder_name, folder_path from backup_details "
                "WHERE status='A'");
            auto object_rows = db->select_query(
                "SELECT backup_id, object_name, object_key, path, size_in_bytes, file_hash, "
                "object_type from backup_objects WHERE status='A'");
            check_width(folder_rows, 4);
            check_width(object_rows, 7);
            BackupFolderMap folders;
            for (const auto& r : folder_rows) {
                folders[r[3].as_text()] =
                    BackupFolderRecord{r[0].as_int(), r[1].as_text(), r[2].opt_text()};
            }
            BackupPathMap paths;
            paths.reserve(object_rows.size());
            for (const auto& r : object_rows) {
                paths[utils::join_path(r[3].as_text(), r[1].as_text())] = BackupPathRecord{
                    r[0].as_int(), r[4].opt_int(), r[5].opt_text(), r[2].as_text()};
            }
            State& s = state();
            {
                std::lock_guard lock(s.cached_mutex);
                s.caches.swap_backup(paths, folders);
            }
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kCacheError));
}

}  // namespace orvacloud::local_store
