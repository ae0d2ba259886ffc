/*
 * Weighs the bytes still to sync against the free space on the sync folder's drive and, from 80
 * per cent up, pauses syncing and tells the user through the tray widgets, a popup and a desktop
 * notification. check_disk_space_and_alert sums the sizes from the local store, divides by the
 * free space and maps the ratio to a level. That level lives in the shared sync state, so a
 * repeated check at the same level neither pauses nor alerts again. report_low_disk_space is a
 * separate path that touches neither the level nor the pause flag. Both read no settings of their
 * own beyond what the caller passes.
 */
#include "sync_engine/disk_guard.h"

#include <cstdio>
#include <mutex>

#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "utils/alerts.h"
#include "utils/files.h"

namespace orvacloud::sync_engine {

namespace tray_ids = screen_ids::tray;

namespace {

constexpr const char* kTitle = "Sync paused due to insufficient disk space";
constexpr const char* kToastTitle = "OrvaCloud Sync Paused";

// Function-local statics are built on first use, so installing a query does not depend on the
// order in which other files' globals are initialised.
std::mutex& query_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::optional<std::int64_t>(const std::string&)>& query() {
    static std::function<std::optional<std::int64_t>(const std::string&)> q;
    return q;
}

// An installed query answers instead of the platform, and its nullopt is passed on without falling
// back to get_storage_info. It runs while query_mutex is held, so it cannot be swapped out in
// mid-call, but it must not call set_guard_free_space itself: the mutex is not recursive.
std::optional<std::int64_t> free_bytes_of(const std::string& folder) {
    {
        std::lock_guard lock(query_mutex());
        if (query()) return query()(folder);
    }
    auto info = utils::get_storage_info(folder);
    if (!info) return std::nullopt;
    return static_cast<std::int64_t>(info->free);
}

void plain_info(const std::string& text) { logger::logger().info(text); }

std::string resume_text() {
    const std::string ui = initialize::config_text("ui_ux_path").value_or("");
    return "[font=" + ui + "/fonts/Vek-icofont.ttf]\xC9\x90 [/font]Resume";
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Serves both the full drive and the percentage levels. With out_of_space the second button offers
// disk management instead of continuing, and the cross and the resume toggle are disabled, because
// resuming cannot help while nothing can be written.
void show_alert(const std::string& content, const std::string& toast, bool out_of_space) {
    auto bridge = ui_bridge::bridge();
    utils::orvacloud_notification(kToastTitle, toast, 6, 48);
    widget(tray_ids::btn_1, "text", "Learn More");
    widget(tray_ids::btn_2, "text",
           out_of_space ? "[ref=]Manage disk space[/ref]" : "[ref=]Continue Syncing[/ref]");
    widget(tray_ids::pause_resume_toggle, "text", resume_text());
    if (out_of_space) {
        widget(tray_ids::cross_btn, "disabled", true);
        widget(tray_ids::cross_btn, "opacity", 0);
        widget(tray_ids::pause_resume_toggle, "disabled", true);
    }
    // The tray's queue keeps one "Disk Full" entry at its head at most.
    bridge->queue_notification_once("Disk Full", 1, "", "");
    bridge->open_popup("oc_pop", Json{{"title", kTitle}, {"content", content}});
}

}  // namespace

// The 100 MB named in the texts is not checked here, so the caller's threshold has to agree with
// it. The log gets the exact byte count, the user the readable size.
void report_low_disk_space(std::uint64_t free, const std::string& sync_folder) {
    logger::logger().error("Sync paused: only " + std::to_string(free) +
                               " bytes are free on the drive of the sync folder " + sync_folder,
                           &log_params);
    const std::string f_text = utils::get_file_size_string(static_cast<double>(free));
    auto bridge = ui_bridge::bridge();
    utils::orvacloud_notification(kToastTitle,
                                  "Only " + f_text +
                                      " of disk space is left on the drive of your OrvaCloud "
                                      "folder, so syncing is paused until more than 100 MB is "
                                      "free.",
                                  6, 48);
    widget(tray_ids::btn_1, "text", "Learn More");
    widget(tray_ids::btn_2, "text", "[ref=]Manage disk space[/ref]");
    bridge->queue_notification_once("Disk Full", 1, "", "");
    bridge->open_popup("oc_pop", Json{{"title", "Low disk space"},
                                      {"content", "Only " + f_text +
                                                      " of disk space is left. Syncing is "
                                                      "paused until\nmore than 100 MB is free "
                                                      "on the drive of your OrvaCloud folder."}});
}

void clear_low_disk_space() { ui_bridge::bridge()->close_popup("disk_alert"); }

void set_guard_free_space(std::function<std::optional<std::int64_t>(const std::string&)> q) {
    std::lock_guard lock(query_mutex());
    query() = std::move(q);
}

// A folder list, a folder size or a free-space figure that cannot be read ends the check with the
// stored level and the pause flag untouched, rather than alerting on a partial sum.
void check_disk_space_and_alert(bool is_selective_sync, const std::string& root_folder_key,
                                bool orvacloud_tray,
                                const std::optional<local_store::UserData>& user_data) {
    auto& log = logger::logger();
    try {
        widget(tray_ids::sync_complete_layout, "opacity", 0);
        if (!user_data) {
            log.error("Disk-space check skipped: the user's row is missing", &log_params);
            return;
        }
        const std::string folder = user_data->user_folder_path.value_or("");
        std::int64_t to_sync = 0;
        std::vector<std::string> keys;
        if (is_selective_sync) {
            if (user_data->sync_root_files) {
                auto root = local_store::get_root_sync_file_size(root_folder_key);
                if (root && root->total_size) to_sync += *root->total_size;
            }
            auto selected = local_store::get_selected_root_folders(root_folder_key);
            if (!selected) {
                log.error("Disk-space check skipped: the selected folders could not be read",
                          &log_params);
                return;
            }
            for (const auto& r : *selected) keys.push_back(r[0].as_text());
            if (keys.empty()) return;
        } else {
            // A full sync asks for one size, that of the root key, so the loop further down serves
            // both modes.
            keys.push_back(root_folder_key);
        }
        const auto free = free_bytes_of(folder);
        if (!free) {
            log.error(
                "Disk-space check skipped: the free space of " + folder + " could not be read",
                &log_params);
            return;
        }
        auto& s = state();
        auto& flags = initialize::thread_state();
        // Has to come before the ratio, which divides by *free. The folder sizes are not read yet
        // at this point, so a full drive pauses syncing however little is left to sync.
        if (*free <= 0) {
            logger::detach_file_handler();
            plain_info("device storage left " + std::to_string(*free));
            flags.manual_pause = true;
            show_alert(
                "Your computer doesn\xE2\x80\x99t have any disk space for\nsyncing, so "
                "we\xE2\x80\x99ve paused it to prevent any issues.",
                "Your computer is out of disk space, so we've paused syncing to avoid any "
                "issues. Learn More!",
                true);
            return;
        }
        for (const auto& key : keys) {
            auto size = local_store::get_sync_file_size(key);
            // No result at all ends the check, while a result without a total counts as zero
            // bytes.
            if (!size) {
                log.error("Disk-space check skipped: the size still to sync is unknown",
                          &log_params);
                return;
            }
            if (size->total_size) to_sync += *size->total_size;
        }
        // Share of the free space that the pending data would take, in per cent: 450 MB to sync
        // with 500 MB free gives 90, and anything above 100 does not fit. Both operands are
        // converted first, since an integer division would turn 450 / 500 into 0.
        const double ratio = static_cast<double>(to_sync) / static_cast<double>(*free) * 100.0;
        const std::string s_text = utils::get_file_size_string(static_cast<double>(to_sync));
        const std::string f_text = utils::get_file_size_string(static_cast<double>(*free));
        plain_info(std::string(is_selective_sync ? "sync_space_utilization selective sync- "
                                                 : "sync_space_utilization full sync- ") +
                   number_text(ratio));
        plain_info("total data to be synced in bytes- " + std::to_string(to_sync) + ", " + s_text);
        plain_info("Disk space left in bytes- " + std::to_string(*free) + ", " + f_text);
        // Brings back the cross button that an earlier out-of-space alert disabled and hid; the
        // free space is known to be above zero here.
        widget(tray_ids::cross_btn, "disabled", false);
        widget(tray_ids::cross_btn, "opacity", 0.9);
        if (ratio < 80) {
            // Level 0 arms the alert again: a later rise to 80 or more then differs from the
            // stored level and is announced anew.
            s.state = 0;
            // Closes the banner only when it is the guard's own alert.
            if (orvacloud_tray) ui_bridge::bridge()->close_popup("disk_alert");
            return;
        }
        // Rounds down to the step reached: 85 gives 80, 94.9 gives 90 and 250 gives 100.
        const int level = ratio >= 100 ? 100 : (ratio >= 90 ? 90 : 80);
        if (level == 100 && !is_selective_sync && s.state != 100) {
            plain_info("100% limit breached full sync");
        }
        // Only a change of level alerts, in either direction: 80 to 90 does, and so does 100 back
        // to 80. Returning before manual_pause is set matters too, as a user who chose to continue
        // would otherwise be paused again by every check at the same level.
        if (s.state == level) return;
        s.state = level;
        flags.manual_pause = true;
        const std::string content = "Your computer has " + f_text +
                                    " of disk space left,\nand the data to sync is " + s_text +
                                    ". To prevent issues,\nsyncing has been paused.";
        const std::string toast =
            is_selective_sync
                ? "Your computer has " + f_text + " of disk space left, and the data to sync is " +
                      s_text + ". Syncing has been paused to avoid any issues."
                : "Your computer has " + f_text + " of disk space left,\nand the data to sync is " +
                      s_text + ". Syncing has been paused to avoid any issues";
        show_alert(content, toast, false);
        plain_info(std::to_string(level) + "% limit breached");
    } catch (const std::exception& e) {
        log.exception(std::string("Exception occurred during the disk-space check: ") + e.what(),
                      &log_params);
    }
}

}  // namespace orvacloud::sync_engine
