/*
 * Lists a folder tree depth first: each folder is read to the end and sorted before its subfolders
 * are entered, and the whole recursion appends to one vector.
 */
#include "backup_event_worker/walk.h"

#include <algorithm>
#include <filesystem>

#include "base/logger.h"

namespace orvacloud::backup_event_worker {

namespace {

namespace fs = std::filesystem;

void walk(const fs::path& folder, std::vector<CreateEvent>& out) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        logger::logger().error("Cannot read the backup folder " + folder.string() + ": " +
                               ec.message());
        return;
    }
    // increment(ec) reports a failure through ec instead of throwing and ends the loop, so entries
    // read before the failure are still listed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            folders.push_back(it->path().string());
        } else if (fs::is_regular_file(status)) {
            files.push_back(it->path().string());
        }
    }
    if (ec) {
        logger::logger().error("Cannot read the backup folder " + folder.string() + ": " +
                               ec.message());
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (auto& f : files) out.push_back({false, std::move(f)});
    for (const auto& d : folders) {
        // The folder's event must precede its content, because the worker looks up an item's
        // parent record before uploading it. With b.txt and a/c.txt the order is b.txt, a,
        // a/c.txt.
        out.push_back({true, d});
        walk(d, out);
    }
}

}  // namespace

std::vector<CreateEvent> generate_create_events_4_path(const std::string& folder) {
    std::vector<CreateEvent> out;
    walk(fs::path(folder), out);
    return out;
}

}  // namespace orvacloud::backup_event_worker
