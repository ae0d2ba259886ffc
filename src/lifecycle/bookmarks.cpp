/*
 * Regains macOS folder access from stored bookmark data, first for the backup folders and then for
 * the folder that holds the sync folder. For the latter, the stored bookmark is tried first, then
 * one made afresh from the stored parent path, and the folder panel opens only when neither leaves
 * a usable resolution. A newly made bookmark is written to the local store before it is resolved.
 * Cancel in the panel leaves through one of two replaceable callbacks, which are shared state
 * behind a mutex.
 */
#include "lifecycle/bookmarks.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "lifecycle/logout.h"
#include "lifecycle/shutdown.h"
#include "local_store/local_store.h"
#include "platform/bookmarks.h"
#include "platform/platform.h"

namespace orvacloud::lifecycle {

namespace fs = std::filesystem;
namespace bm = platform::bookmarks;

namespace {

// Guards both callbacks below. Readers copy the function under the lock and call the copy after
// releasing it, so a callback may itself call set_bookmark_exits without deadlocking.
std::mutex g_exits_mutex;
std::function<void()> g_exit;
std::function<void()> g_logout;

// Accepts a blob or text and throws for everything else, null included. Callers that must carry on
// after a null column either catch the exception or test for null first.
std::string data_of(const database::Value& v) {
    if (v.is_blob()) return std::string(v.as_blob().bytes.begin(), v.as_blob().bytes.end());
    if (v.is_text()) return v.as_text();
    throw std::runtime_error("no stored bookmark");
}

database::Value value_of(const std::string& data) {
    return database::Blob{std::vector<unsigned char>(data.begin(), data.end())};
}

std::string yes_no(bool b) { return b ? "True" : "False"; }

void log_resolution(const bm::Resolution& r) {
    logger::logger().info("resolved_folder = " + r.path.value_or("None") + ", is_stale = " +
                          yes_no(r.stale) + ", error = " + r.error.value_or("None"));
}

// Has a side effect: a true result means that access to the folder has been started. The order of
// the tests matters, because the path is dereferenced only once it is known to exist, and a stale
// bookmark is turned down without starting access.
bool usable(const bm::Resolution& r) { return r.path && !r.stale && bm::start_access(*r.path); }

// The home folder; a home inside an application container
// (/Users/u/Library/Containers/x/Data) is taken back to /Users/u.
std::string home_folder() {
    fs::path home(platform::env("HOME").value_or("/"));
    std::size_t parts = 0;
    for (const auto& part : home) {
        if (!part.empty() && part != "/") ++parts;
    }
    // For /Users/u/Library/Containers/x/Data the loop counts 6 parts, and 6 + 1 passes the minimum
    // of 4. Four steps up then drop Data, x, Containers and Library, leaving /Users/u. A home
    // outside a container is returned unchanged.
    if (parts + 1 >= 4 && home.string().find("/Library/Containers/") != std::string::npos) {
        for (int i = 0; i < 4; ++i) home = home.parent_path();
    }
    return home.string();
}

void call_exit() {
    std::function<void()> fn;
    {
        std::lock_guard lock(g_exits_mutex);
        fn = g_exit;
    }
    if (fn) {
        fn();
    } else {
        exit_client();
    }
}

void call_logout() {
    std::function<void()> fn;
    {
        std::lock_guard lock(g_exits_mutex);
        fn = g_logout;
    }
    if (fn) {
        fn();
    } else {
        logout(false);
    }
}

}  // namespace

void resolve_backup_security_bookmark() {
    auto rows = local_store::get_backup_details();
    if (!rows) return;
    for (const auto& row : *rows) {
        const std::string name = row.size() > 1 ? row[1].as_text() : std::string();
        // Declared inside the loop so that an error or path from one row cannot carry over to the
        // next.
        bm::Resolution r;
        try {
            r = bm::resolve(row.size() > 6 ? data_of(row[6]) : std::string());
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        log_resolution(r);
        if (!r.path) {
            // One folder that cannot be reached does not keep the others out.
            logger::logger().info("Security bookmark for backup folder " + name +
                                  " could not be resolved; it is skipped");
            continue;
        }
        usable(r);  // starts the access
        logger::logger().info("a. Security bookmark for backup folder " + name +
                              " resolved state---" + yes_no(bm::start_access(*r.path)));
    }
}

void fetch_n_use_saved_bookmark(const std::string& user_id) {
    try {
        resolve_backup_security_bookmark();
        auto rows = local_store::retrieve_security_bookmark(user_id);
        // A missing row ends the whole attempt in the handler below without a panel. A row whose
        // bookmark column is null is different: it is treated as a resolution error and goes on to
        // the recovery steps.
        if (!rows || rows->empty() || rows->front().empty()) {
            throw std::runtime_error("no stored bookmark for the user");
        }
        const database::Value stored = rows->front()[0];
        std::string data;
        bm::Resolution r;
        if (stored.is_null()) {
            r.error = "no stored bookmark";
        } else {
            data = data_of(stored);
            logger::logger().info("Retrieved bookmark from DB of " + std::to_string(data.size()) +
                                  " bytes");
            r = bm::resolve(data);
        }
        log_resolution(r);
        // Only an error leads to a new bookmark here. One that resolves as stale without an error
        // skips this block, is refused by usable() and goes on to the folder panel.
        if (r.error) {
            auto parent = local_store::get_root_folder_path(user_id);
            if (parent && parent.value()) {
                std::string error;
                if (auto fresh = bm::create(*parent.value(), error)) {
                    local_store::update_security_bookmark(user_id, value_of(*fresh));
                    // Replaces the failed resolution, so that the check below judges the new
                    // bookmark. If none could be made, r keeps its error.
                    r = bm::resolve(*fresh);
                    logger::logger().info("a. Security bookmark resolved state on error---" +
                                          yes_no(r.path && bm::start_access(*r.path)));
                }
            }
        }
        if (usable(r)) {
            logger::logger().info("a. Security bookmark resolved state---" +
                                  yes_no(bm::start_access(*r.path)));
            return;
        }

        const std::string home = home_folder();
        const auto parent = local_store::get_selected_folder_path(user_id);
        std::error_code ec;
        // Uses the overload of exists that reports through ec, so a path that cannot be examined
        // counts as absent instead of throwing. The result selects both the wording and what
        // Cancel does: exit if true, logout if false.
        const bool parent_exists = parent && fs::exists(*parent, ec);
        const std::string message =
            parent_exists ? "OrvaCloud needs access to \"" + home +
                                "\".\nPlease tap \"Open\" to continue syncing or click "
                                "\"Cancel\" to quit OrvaCloud."
                          : "OrvaCloud needs access to \"" + home +
                                "\". Please open it to continue.\nIf the folder has been moved "
                                "or is no longer accessible, click \"Cancel\" to log out of "
                                "OrvaCloud.";
        std::optional<std::string> fresh;
        // Only a bookmark made for exactly the home path ends the loop. With home /Users/u,
        // picking /Users/u/Documents leaves `fresh` empty and opens the panel again, as does a
        // failed creation.
        while (!fresh) {
            auto chosen = bm::choose_folder(home, message);
            if (!chosen) {
                if (parent_exists) {
                    logger::logger().info("User selected Cancel option and root folder exists.");
                    call_exit();
                    return;
                }
                logger::logger().info(
                    "User selected Cancel option and root folder does not exist.");
                call_logout();
                return;
            }
            if (*chosen == home) {
                std::string error;
                fresh = bm::create(*chosen, error);
                if (fresh)
                    logger::logger().info("new bookmark of " + std::to_string(fresh->size()) +
                                          " bytes");
            }
        }
        local_store::update_security_bookmark(user_id, value_of(*fresh));
        const auto resolved = bm::resolve(*fresh);
        logger::logger().info("b. Security bookmark ---" +
                              yes_no(resolved.path && bm::start_access(*resolved.path)));
    } catch (const std::exception& e) {
        // Also reached when the backup pass throws, in which case the sync folder's bookmark is
        // not tried.
        ui_bridge::bridge()->show_window();
        logger::logger().exception(std::string("Error occurred while accessing security scope:- ") +
                                   e.what());
    }
}

void set_bookmark_exits(std::function<void()> exit_fn, std::function<void()> logout_fn) {
    std::lock_guard lock(g_exits_mutex);
    g_exit = std::move(exit_fn);
    g_logout = std::move(logout_fn);
}

}  // namespace orvacloud::lifecycle
