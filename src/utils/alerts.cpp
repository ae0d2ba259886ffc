/*
 * Turns conditions met by the sync code into desktop notifications or a question in the UI, both
 * through the UI bridge. The notification helpers share orvacloud_notification, which catches
 * whatever the bridge throws, so their callers carry on. Items that cannot sync go through
 * tell_cannot_sync, whose process-wide set of paths lets one notification out per item; the length
 * checks build their reason and then call it. The upload alert hangs on a time stamp instead, read
 * through a replaceable clock, and is tested and shown in a task handed to the UI thread.
 */
#include "utils/alerts.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::utils {

const char* const kUploadAlertText =
    "The files cannot be uploaded because the root folder (Files in \"All Files\") is not "
    "selected for syncing. To upload these files:\n"
    "\n"
    "Select \"Files in All Files\" in sync settings.\n"
    "             OR\n"
    "Manually move them to any synced folder";

namespace {

// Written on acceptance and read in the task that show_finder_alert queues; atomic because
// last_upload_alert and its setter take no lock.
std::atomic<double> g_last_upload_alert{0};
std::mutex g_clock_mutex;
std::function<double()> g_clock;

// Copies the clock under the lock and calls it after the lock is released, so a clock that itself
// calls set_alert_clock does not deadlock.
double now_seconds() {
    std::function<double()> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void accept_upload_alert() {
    g_last_upload_alert = now_seconds();
    auto& pause = initialize::thread_state().manual_pause;
    // The earlier value is kept so that a pause that was already on stays on; one set here is
    // taken back at the end.
    const bool earlier = pause.exchange(true);
    initialize::state().selectnsync_clicked = true;
    logger::logger().info("User chose to adjust sync settings.");
    auto bridge = ui_bridge::bridge();
    bridge->switch_screen("folder_picker", "left");
    bridge->show_window();
    if (!earlier) pause = false;
}

}  // namespace

void orvacloud_notification(const std::string& title, const std::string& message, int timeout,
                            int icon_code) {
    try {
        ui_bridge::bridge()->notify(title, message, timeout, icon_code);
    } catch (...) {
        logger::logger().error("Exception occurred while sending notification");
    }
}

namespace {

void tell_storage_full() {
    orvacloud_notification("User Storage Full",
                           "Storage is full. You won't be able to upload any new files.", 4, 48);
}

}  // namespace

void hold_uploads_for_full_storage() {
    // exchange sets the flag and returns its old value in one step, so of several threads meeting
    // a full storage at once a single one finds false and notifies.
    if (initialize::thread_state().suspend_upload.exchange(true)) return;
    tell_storage_full();
}

void hold_uploads_and_tell_of_full_storage() {
    initialize::thread_state().suspend_upload = true;
    tell_storage_full();
}

bool tell_cannot_sync(const std::string& item_path, const std::string& reason) {
    static std::mutex told_mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(told_mutex);
        // The path is recorded before the notification goes out, so a notification that fails is
        // not tried again. The lock is released before the bridge is called.
        if (!told.insert(item_path).second) return false;
    }
    const std::string shown = printable_text(std::filesystem::path(item_path).filename().string());
    orvacloud_notification(
        "An item cannot be synced",
        "\"" + shown + "\" cannot be synced: " + reason + ". Rename it to sync it.", 6, 48);
    return true;
}

// The result says whether the name is too long, not whether the user was told now: a repeated call
// still returns true. The size is in bytes, so 100 characters of three bytes count as 300.
bool tell_if_name_too_long(const std::string& item_path, std::string_view name) {
    if (name.size() <= kMaxNameBytes) return false;
    const std::string reason = "its name is longer than the file system takes (" +
                               std::to_string(name.size()) + " bytes, at most " +
                               std::to_string(kMaxNameBytes) + ")";
    if (tell_cannot_sync(item_path, reason)) {
        logger::logger().error(printable_text(item_path) + " cannot be synced: " + reason);
    }
    return true;
}

// Walks the names from the left, so the outermost one that is too long is reported, with the path
// cut right after it. Items below the same folder thus share one key in tell_cannot_sync.
bool tell_if_any_name_too_long(const std::string& item_path) {
    std::size_t start = 0;
    // After a trailing slash start equals the size: one empty name is measured, then start passes
    // the size and the loop ends.
    while (start <= item_path.size()) {
        std::size_t end = item_path.find('/', start);
        if (end == std::string::npos) end = item_path.size();
        if (end - start > kMaxNameBytes) {
            tell_if_name_too_long(item_path.substr(0, end),
                                  std::string_view(item_path).substr(start, end - start));
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool tell_if_path_too_long(const std::string& item_path, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < item_path.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((static_cast<unsigned char>(item_path[i]) & 0xC0) != 0x80) ++chars;
        if (chars <= max_chars) continue;
        // The first folder (or the item) whose own path is too long.
        std::size_t end = item_path.find('/', i);
        if (end == std::string::npos) end = item_path.size();
        const std::string item = item_path.substr(0, end);
        const std::string reason = "its path is longer than the sync folder takes (" +
                                   std::to_string(utils::char_length(item)) +
                                   " characters, at most " + std::to_string(max_chars) + ")";
        if (tell_cannot_sync(item, reason)) {
            logger::logger().error(printable_text(item) + " cannot be synced: " + reason);
        }
        return true;
    }
    return false;
}

void show_finder_alert(const std::string& user_folder) {
    (void)user_folder;
    ui_bridge::bridge()->run_on_ui([] {
        // Tested when the task runs, not when it is queued: an alert accepted meanwhile holds back
        // those already queued behind it.
        if (now_seconds() - g_last_upload_alert < 3600) return;
        ui_bridge::bridge()->ask(kUploadAlertTitle, kUploadAlertText, [](bool accepted) {
            if (!accepted) {
                logger::logger().info("User selected cancel on upload alert");
                return;
            }
            accept_upload_alert();
        });
    });
}

double last_upload_alert() { return g_last_upload_alert; }
void set_last_upload_alert(double seconds) { g_last_upload_alert = seconds; }

// An empty function brings the system clock back, because now_seconds falls through to it.
void set_alert_clock(std::function<double()> now) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(now);
}

}  // namespace orvacloud::utils
