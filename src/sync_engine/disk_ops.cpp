/*
 * Removes, moves and copies items for the sync engine while keeping each change inside the sync
 * folder and sparing local content it does not recognise. Each operation first has SyncFolder
 * check its paths, then asks the fault hook, then acts, and reports a DiskOutcome: done, absent
 * when there was nothing to do, refused or failed. New content is built under a temporary name and
 * renamed into place, so a half-written file does not appear under its final name. An unknown item
 * in the way is renamed to a conflict name first. The sweep at the end clears temporaries that an
 * interrupted run left behind.
 */
#include "sync_engine/disk_ops.h"

#include <dirent.h>
#include <sys/stat.h>
#include "sync_engine/kept_copies.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "utils/files.h"
#include "utils/open_below.h"

namespace orvacloud::sync_engine {

namespace fs = std::filesystem;

namespace {

void log_info(const std::string& text) { logger::logger().info(text, &log_params); }
void log_error(const std::string& text) { logger::logger().error(text, &log_params); }

// Looks at the item itself, so a link whose target is gone still counts as existing and still
// occupies its name.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

DiskOutcome refused(const std::string& what, const fs::path& p) {
    log_error("Refusing to " + what + " outside the sync folder: " + p.string());
    return {DiskOutcome::Kind::refused, {}, p};
}

DiskOutcome failed(const std::string& what, const fs::path& p, std::error_code ec) {
    log_error("Could not " + what + " " + p.string() + ": " + ec.message());
    return {DiskOutcome::Kind::failed, ec, p};
}

// Moves an occupant of `path` aside; false when it could not.
bool move_aside(const fs::path& path) {
    // The free name is only a finding of the moment. The rename refuses to replace, so an item
    // created there in between makes the call fail instead of being overwritten.
    const fs::path aside = conflict_path(path);
    std::error_code ec;
    if (!platform::rename_no_replace(path, aside, ec)) {
        log_error("Could not move " + path.string() + " aside to " + aside.string() + ": " +
                  ec.message());
        return false;
    }
    log_info("Name clash: kept the local item " + path.string() + " as " + aside.string());
    return true;
}

// Copies a file or folder tree without following links; links are copied
// as links.
void copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // fs::copy does not carry over the modification time, so a single file gets it set back from
    // the source.
    if (!ec && fs::is_regular_file(fs::symlink_status(from))) {
        fs::last_write_time(to, fs::last_write_time(from, ec), ec);
    }
}

std::mutex& fault_mutex() {
    static std::mutex m;
    return m;
}
DiskFault& fault() {
    static DiskFault f;
    return f;
}

// Asks the installed hook whether this operation should fail, and with which error; no hook means
// nullopt and the real operation goes ahead. The hook runs under fault_mutex, so it must not call
// set_disk_fault.
std::optional<std::error_code> injected(std::string_view op, const fs::path& p) {
    std::lock_guard lock(fault_mutex());
    if (!fault()) return std::nullopt;
    return fault()(op, p);
}

}  // namespace

void set_disk_fault(DiskFault f) {
    std::lock_guard lock(fault_mutex());
    fault() = std::move(f);
}

SyncFolder::SyncFolder(fs::path root) : root_(root.lexically_normal()) {
    std::error_code ec;
    // The sync folder may itself be reached through a link. With /home/u/Sync pointing to
    // /data/Sync, a resolved parent reads /data/Sync/a and would never match root_, so contains
    // compares it with this resolved form.
    canonical_root_ = fs::weakly_canonical(root_, ec);
    if (ec) canonical_root_ = root_;
}

// Two tests: the path as written must lie within the root, and its folder, with links resolved,
// must too. With the root /s and a link /s/a to /other, the link /s/a passes but /s/a/b is turned
// away. An empty root, a relative path or a folder that cannot be resolved counts as outside.
bool SyncFolder::contains(const fs::path& path) const {
    if (root_.empty() || !path.is_absolute()) return false;
    if (!utils::is_within(root_, path)) return false;
    // The item itself may be a link (it is never followed); its folder must
    // resolve inside the sync folder.
    const fs::path normal = path.lexically_normal();
    if (normal == root_ || normal.parent_path() == root_) return true;
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(normal.parent_path(), ec);
    if (ec) return false;
    return utils::is_within(canonical_root_, parent);
}

// The operations below use this test rather than contains, so that none of them can remove, move
// or replace the sync folder itself.
bool SyncFolder::strictly_contains(const fs::path& path) const {
    return contains(path) && path.lexically_normal() != root_;
}

bool SyncFolder::holds_folder(const fs::path& path) const {
    return utils::is_folder_below(root_, path);
}

// Numbers the copies in front of the extension: report.txt gives "report (conflict).txt", then
// "report (conflict 2).txt" and so on. The name is not reserved, so callers must take it with a
// rename that does not replace.
fs::path conflict_path(const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int n = 1;; ++n) {
        std::string name =
            stem + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")") + ext;
        fs::path candidate = folder / name;
        if (!exists_no_follow(candidate)) return candidate;
    }
}

std::optional<fs::path> kept_copy_of(const fs::path& path, std::uintmax_t size,
                                     const std::string& hash) {
    const fs::path folder = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    // Walks the names in the order conflict_path hands them out and stops at the first one that is
    // free, or after 999 tries.
    for (int n = 1; n < 1000; ++n) {
        const fs::path copy =
            folder /
            (stem + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")") + ext);
        std::error_code ec;
        const auto status = fs::symlink_status(copy, ec);
        if (!fs::exists(status)) return std::nullopt;
        // The size is compared before the hash, so that only a copy of equal length has to be read
        // in full. An error while reading the size skips this copy and goes on to the next.
        if (!fs::is_regular_file(status) || fs::file_size(copy, ec) != size || ec) continue;
        if (utils::get_file_hash(copy) == hash) return copy;
    }
    return std::nullopt;
}

DiskOutcome remove_item(const SyncFolder& sync, const fs::path& path) {
    if (!sync.strictly_contains(path)) return refused("remove", path);
    if (!exists_no_follow(path)) return {DiskOutcome::Kind::absent, {}, path};
    if (auto e = injected("remove", path)) return failed("remove", path, *e);
    std::error_code ec;
    fs::remove_all(path, ec);  // removes links themselves, never their targets
    if (ec) return failed("remove", path, ec);
    return {DiskOutcome::Kind::done, {}, path};
}

// An item in the way at the target is moved aside, not overwritten, and missing folders above the
// target are created. When the source is gone the result is absent, with nothing created.
DiskOutcome move_item(const SyncFolder& sync, const fs::path& from, const fs::path& to) {
    if (!sync.strictly_contains(from)) return refused("move", from);
    if (!sync.strictly_contains(to)) return refused("move to", to);
    if (!exists_no_follow(from)) return {DiskOutcome::Kind::absent, {}, to};
    if (auto e = injected("move", to)) return failed("move " + from.string() + " to", to, *e);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return failed("create the folder", to.parent_path(), ec);
    // Checked again now that the folders exist: before, only the part of the path already on disk
    // could be resolved through its links.
    if (!sync.contains(to)) return refused("move to", to);
    // A rename that only changes the letter case names the same item on a
    // file system that ignores case: that is no clash.
    const bool same_item = fs::equivalent(from, to, ec);
    if (exists_no_follow(to) && !same_item && !move_aside(to)) {
        return failed("free the name", to, std::make_error_code(std::errc::file_exists));
    }
    if (platform::rename_no_replace(from, to, ec)) {
        // Only tells the hook that the rename went through; its answer is ignored, as the move can
        // no longer fail.
        injected("moved", to);
        return {DiskOutcome::Kind::done, {}, to};
    }
    if (ec == std::errc::cross_device_link) {
        // A rename cannot cross file systems, so the tree is copied beside the target first and
        // then renamed there. The source is removed only after that rename, so a copy that breaks
        // off leaves it whole.
        const fs::path tmp = local_store::temporary_beside(to);
        copy_tree(from, tmp, ec);
        if (!ec && platform::rename_no_replace(tmp, to, ec)) {
            fs::remove_all(from, ec);
            return {DiskOutcome::Kind::done, {}, to};
        }
        // A separate error code, so that cleaning up does not overwrite the reason reported below.
        std::error_code ignore;
        fs::remove_all(tmp, ignore);
    }
    return failed("move " + from.string() + " to", to, ec);
}

// An unset size, or an unset or empty hash, is not compared; with neither given, any regular file
// matches. A link does not match, even when its target would. A file that cannot be measured or
// hashed counts as different.
bool file_matches(const fs::path& path, std::optional<std::int64_t> size,
                  const std::optional<std::string>& hash) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    if (size) {
        auto actual = fs::file_size(path, ec);
        if (ec || static_cast<std::int64_t>(actual) != *size) return false;
    }
    if (hash && !hash->empty()) {
        auto actual = utils::get_file_hash(path);
        if (!actual || *actual != *hash) return false;
    }
    return true;
}

// Copies a file whose content is already known instead of fetching it again, and vouches for the
// copy by checking it against `expected`. Absent means that no copy was made: the source is
// unusable or the target already holds the content. `replaceable` describes the content that may
// be overwritten at the target, and `source_folder` is the folder the source must lie in when that
// is not `sync`.
DiskOutcome copy_verified(const SyncFolder& sync, const fs::path& src, const fs::path& dst,
                          const Content& expected, const std::optional<Content>& replaceable,
                          const SyncFolder* source_folder) {
    const auto& size = expected.size;
    const auto& hash = expected.hash;
    if (!(source_folder ? *source_folder : sync).strictly_contains(src))
        return refused("copy from", src);
    if (!sync.strictly_contains(dst)) return refused("copy to", dst);
    // A name the file system refuses is never made: its item is held back
    // (the download tells the user once), and a copy would only fail again.
    if (dst.filename().string().size() > utils::kMaxNameBytes)
        return {DiskOutcome::Kind::absent, {}, dst};
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(src, ec)))
        return {DiskOutcome::Kind::absent, {}, dst};
    // Source and target are the same file, so there is nothing to copy.
    if (fs::equivalent(src, dst, ec)) return {DiskOutcome::Kind::absent, {}, dst};
    if (exists_no_follow(dst) && file_matches(dst, size, hash)) {
        return {DiskOutcome::Kind::absent, {}, dst};
    }
    if (auto e = injected("copy", dst)) return failed("copy " + src.string() + " to", dst, *e);
    const fs::path tmp = local_store::temporary_beside(dst);
    const auto cleanup = [&] {
        std::error_code ignore;
        fs::remove(tmp, ignore);
    };
    fs::copy_file(src, tmp, fs::copy_options::none, ec);
    if (ec) {
        cleanup();
        return failed("copy " + src.string() + " to", dst, ec);
    }
    fs::permissions(tmp, fs::status(src, ec).permissions(), ec);
    fs::last_write_time(tmp, fs::last_write_time(src, ec), ec);
    // The finished copy is checked, not the source beforehand, so a source edited before or during
    // the copying is caught as well. That is no failure: the result is absent and the target stays
    // untouched.
    if (!file_matches(tmp, size, hash)) {
        cleanup();
        log_info("Same-content source " + src.string() +
                 " no longer holds the recorded content; not copied");
        return {DiskOutcome::Kind::absent, {}, dst};
    }
    if (exists_no_follow(dst)) {
        // The target is looked at again after the copying, which may have taken long. Only a
        // regular file that still matches `replaceable` is overwritten; a file edited since then,
        // a link or a folder is moved aside.
        const bool own_version = replaceable && fs::is_regular_file(fs::symlink_status(dst, ec)) &&
                                 file_matches(dst, replaceable->size, replaceable->hash);
        if (own_version) {
            fs::rename(tmp, dst, ec);
            if (ec) {
                cleanup();
                return failed("move the copy into place at", dst, ec);
            }
            return {DiskOutcome::Kind::done, {}, dst};
        }
        if (!move_aside(dst)) {
            cleanup();
            return failed("free the name", dst, std::make_error_code(std::errc::file_exists));
        }
    }
    // Fails when something has taken the freed name in the meantime, and that item is kept.
    if (!platform::rename_no_replace(tmp, dst, ec)) {
        cleanup();
        return failed("move the copy into place at", dst, ec);
    }
    return {DiskOutcome::Kind::done, {}, dst};
}

// Copies rather than moves: the original stays at `path`, and the result carries the path of the
// copy, either a new one or one that already held the same bytes.
DiskOutcome keep_conflict_copy(const SyncFolder& sync, const fs::path& path) {
    if (!sync.strictly_contains(path)) return refused("copy", path);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return {DiskOutcome::Kind::absent, {}, path};
    if (auto e = injected("copy", path)) return failed("copy", path, *e);
    // The same bytes kept already (the same change made here again while
    // the service's file changed again): that copy keeps this one too.
    if (const auto size = fs::file_size(path, ec); !ec) {
        if (const auto hash = utils::get_file_hash(path)) {
            if (auto kept = kept_copy_of(path, size, *hash)) {
                log_info("The local version of " + path.string() + " is kept already as " +
                         kept->string());
                return {DiskOutcome::Kind::done, {}, *kept};
            }
        }
    }
    const fs::path aside = conflict_path(path);
    // The bytes go to a temporary first, so that an interrupted copy does not leave a truncated
    // file under a conflict name, where it would pass for the user's version.
    const fs::path tmp = local_store::temporary_beside(aside);
    const auto cleanup = [&] {
        std::error_code ignore;
        fs::remove(tmp, ignore);
    };
    fs::copy_file(path, tmp, fs::copy_options::none, ec);
    if (ec) {
        cleanup();
        return failed("copy " + path.string() + " to", aside, ec);
    }
    fs::permissions(tmp, fs::status(path, ec).permissions(), ec);
    fs::last_write_time(tmp, fs::last_write_time(path, ec), ec);
    if (!platform::rename_no_replace(tmp, aside, ec)) {
        cleanup();
        return failed("move the copy into place at", aside, ec);
    }
    log_info("Kept the local version of " + path.string() + " as " + aside.string());
    return {DiskOutcome::Kind::done, {}, aside};
}

namespace {

// One pass of remove_recorded over `path` below the sync folder `root`:
// true when the item is gone.  Its folders are listed and its items
// removed through the folders that hold them, never through a link: a
// folder swapped for a link on the way (to another place) fails the walk
// there, and what stands there is kept.
bool remove_if_recorded(const fs::path& root, const fs::path& path, const RecordedTree& recorded,
                        std::vector<fs::path>& kept, std::error_code& first_error) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec) {
        if (!first_error) first_error = ec;
        return false;
    }
    const std::string key = path.string();
    if (fs::is_directory(st)) {
        // Remembers where this folder's entries begin, so that the folder can be put in front of
        // its kept items: a, a/x, a/y. remove_recorded logs the first entry, which is therefore
        // the topmost item kept.
        const std::size_t at = kept.size();
        utils::BelowError why = utils::BelowError::none;
        const auto fault = injected("list", path);
        const auto entries = fault ? std::nullopt : utils::list_below(root, path, &why);
        if (!entries) {
            // A folder that cannot be listed may hold anything: it stays.
            if (!first_error) {
                first_error =
                    fault ? *fault
                          : std::make_error_code(why == utils::BelowError::link
                                                     ? std::errc::too_many_symbolic_link_levels
                                                     : std::errc::io_error);
            }
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), path);
            return false;
        }
        std::vector<fs::path> children;
        children.reserve(entries->size());
        for (const auto& e : *entries) children.push_back(path / e.name);
        // Directory order is arbitrary; sorting makes the order of removal and of the kept list
        // repeatable.
        std::sort(children.begin(), children.end());
        bool emptied = true;
        for (const auto& child : children) {
            // The loop goes on after a child that stays, so one changed file or one error does not
            // keep its recorded siblings from being removed.
            if (!remove_if_recorded(root, child, recorded, kept, first_error)) emptied = false;
        }
        // A folder goes only when it is empty by now and was recorded itself. A folder added
        // locally stays even if all its items were removed.
        if (emptied && recorded.folders.count(key)) {
            ec = utils::remove_below(root, path, true);
            if (!ec) return true;
            if (!first_error) first_error = ec;
        }
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), path);
        return false;
    }
    if (fs::is_regular_file(st)) {
        const auto r = recorded.files.find(key);
        // The lookup uses the path's exact text, so the recorded keys must be spelled like the
        // paths built here. A file whose size or hash differs from the record was changed locally
        // and stays.
        if (r != recorded.files.end() && file_matches(path, r->second.size, r->second.hash)) {
            ec = utils::remove_below(root, path, false);
            if (!ec) return true;
            if (!first_error) first_error = ec;
        }
    }
    kept.push_back(path);  // changed, added, a link or another kind of item
    return false;
}

}  // namespace

// Removes only what still matches `recorded`. Items that stay do not make it fail: the result is
// done, and `kept` lists them. An error in any step gives failed with the first error, after
// whatever else could be removed is gone, and `kept` is then not written.
DiskOutcome remove_recorded(const SyncFolder& sync, const fs::path& path,
                            const RecordedTree& recorded, std::vector<fs::path>* kept) {
    if (!sync.strictly_contains(path)) return refused("remove", path);
    if (!exists_no_follow(path)) return {DiskOutcome::Kind::absent, {}, path};
    if (auto e = injected("remove", path)) return failed("remove", path, *e);
    std::vector<fs::path> left;
    std::error_code first_error;
    remove_if_recorded(sync.root(), path, recorded, left, first_error);
    if (first_error) return failed("remove", path, first_error);
    if (!left.empty()) {
        log_info("Kept " + std::to_string(left.size()) + " local item(s) of " + path.string() +
                 " that changed or were added since the last sync, first " + left.front().string());
    }
    if (kept) *kept = std::move(left);
    return {DiskOutcome::Kind::done, {}, path};
}

namespace {

// The client's temporaries under `root` (a temporary folder whole, not
// what it holds).  A plain walk of the folders' entries: the kind of each
// comes with its name, so only the names are read, and a path is made
// only for a folder to enter or an item found.  Links are not followed;
// a folder that cannot be read is passed over.
std::vector<fs::path> client_temporaries(const fs::path& root) {
    std::vector<fs::path> found;
    std::vector<std::string> folders{root.string()};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (local_store::is_same_content_copy(name)) {
                // The name lives in the buffer of readdir, which the next call may overwrite, so
                // it is copied here. Going on without pushing the item keeps the walk out of a
                // temporary folder.
                found.push_back(fs::path(folder) / std::string(name));
                continue;
            }
            bool is_dir = e->d_type == DT_DIR;
            // Some file systems do not report the kind of an entry. lstat then asks for it without
            // following a link, so a link to a folder is not entered.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                const std::string path = folder + "/" + std::string(name);
                is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) folders.push_back(folder + "/" + std::string(name));
        }
        ::closedir(dir);
    }
    return found;
}

}  // namespace

std::size_t sweep_client_temporaries(const SyncFolder& sync) {
    const std::vector<fs::path> found = client_temporaries(sync.root());
    std::size_t removed = 0;
    for (const auto& p : found) {
        // The list was gathered earlier, so each path is checked again right before it is deleted.
        if (!sync.strictly_contains(p)) continue;
        std::error_code rm;
        fs::remove_all(p, rm);
        // One item that cannot be removed is logged and left out of the count, and the rest are
        // still tried.
        if (rm) {
            log_error("Could not remove the leftover temporary file " + p.string() + ": " +
                      rm.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) {
        log_info("Removed " + std::to_string(removed) +
                 " temporary file(s) left in the sync folder by an earlier run");
    }
    return removed;
}

void sweep_client_temporaries_once(const SyncFolder& sync) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    // The lock is held during the whole sweep, so a second caller for the same folder returns only
    // once the first has finished. The root is noted before sweeping, so items that could not be
    // removed are not tried again by this function while the process runs.
    if (!swept.insert(sync.root().string()).second) return;
    sweep_client_temporaries(sync);
}

}  // namespace orvacloud::sync_engine
