/*
 * Turns queue counts and client state into the texts, icons and opacities of the tray's status
 * area. The supervisor's show_status hands in the counts its pass left in the shared state. For
 * the sync status the whole evaluation, store queries included, runs later on the UI thread, so it
 * can see counters newer than the counts it was given; the backup status is worked out on the
 * caller's thread and only its widget writes are handed over. The download counters and the set of
 * failed downloads are read and corrected here under the state's mutex, which is released around
 * every store query.
 */
#include "sync_engine/tray_status.h"

#include <algorithm>
#include <mutex>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "shared_state/state.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "utils/files.h"

namespace orvacloud::sync_engine {

namespace tray_ids = screen_ids::tray;

namespace {

// Glyphs of the tray's icon font.
constexpr const char* kGlyphComplete = "\xC2\xA6";  // U+00A6
// show_status in the supervisor writes the same character as a literal while the network is
// paused, so a new glyph here does not carry over to there.
constexpr const char* kGlyphDisabled = "\xC3\xAC";  // U+00EC

// Only true or a non-zero number counts as on; a missing key arrives as null and is off, and so is
// any string, even "1".
bool is_on(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
}

// Takes the download baseline afresh: the rows marked downloaded now, and
// what was marked between the two reads.
void retake_baseline() {
    // Both reads come before the lock, so the mutex is not held while the store works. With 40 and
    // then 42 rows, 40 become the baseline and 2 the progress. If the first read fails both
    // counters stay; if only the second fails the progress restarts at 0.
    auto first = local_store::fetch_download_object_count();
    if (!first) return;
    auto second = local_store::fetch_download_object_count();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.already_downloaded_cnt = *first;
    s.downloading_cnt = second ? *second - *first : 0;
}

void show_syncing_status(std::int64_t d, std::int64_t u, std::int64_t n, bool toggle) {
    auto& s = state();
    std::int64_t downloading;
    {
        std::lock_guard lock(s.mutex);
        downloading = s.downloading_cnt;
    }
    // Guards against a line such as "5 of 3". The new progress is usually 0, which makes
    // download_message leave the numbers out. The fresh d may also be 0, and then the finished
    // states below apply; if its read fails, the passed count stays.
    if (downloading > d) {
        if (auto again = local_store::get_record_count(TableEnum::object_download)) d = *again;
        retake_baseline();
        std::lock_guard lock(s.mutex);
        downloading = s.downloading_cnt;
    }
    std::vector<std::string> failed_keys;
    {
        // Works on a copy so that the store is asked without the lock. A key that fails meanwhile
        // is not in the copy, so it is neither erased nor counted until the next call.
        std::lock_guard lock(s.mutex);
        failed_keys.assign(s.failed_downloads.begin(), s.failed_downloads.end());
    }
    std::size_t failed = failed_keys.size();
    if (failed > 0) {
        // A file the service removed since, or that came down after all,
        // no longer counts.
        if (auto still = local_store::still_queued_downloads(failed_keys)) {
            std::lock_guard lock(s.mutex);
            for (const auto& key : failed_keys) {
                if (std::find(still->begin(), still->end(), key) == still->end()) {
                    s.failed_downloads.erase(key);
                }
            }
            failed = still->size();
        }
    }
    // This must be tested before the plain "complete" case, whose condition also holds here. When
    // the store could not be asked, failed is still the size of the whole set.
    if (d == 0 && u == 0 && n == 0 && failed > 0) {
        // Nothing more is under way, but not everything arrived: the rows
        // say which files, the next sync tries them again.
        widget(tray_ids::app_status_header, "text", "Sync incomplete");
        widget(tray_ids::app_status_msg, "text",
               failed == 1 ? std::string("1 file could not be downloaded")
                           : std::to_string(failed) + " files could not be downloaded");
        widget(tray_ids::syncing_icon, "text", "");
        widget(tray_ids::syncing_gif, "opacity", 0);
        widget(tray_ids::sync_complete_layout, "opacity", 0);
        return;
    }
    if (d == 0 && u == 0 && n == 0) {
        widget(tray_ids::app_status_header, "text", "Sync complete");
        widget(tray_ids::app_status_msg, "text", "Everything is up to date");
        widget(tray_ids::syncing_icon, "text", kGlyphComplete);
        widget(tray_ids::syncing_gif, "opacity", 0);
        // The layout shows on the next tick, when the activity list is empty.
        ui_bridge::bridge()->run_on_ui([] {
            auto& m = ui_bridge::models();
            bool empty;
            {
                // The rows are looked at when this step runs, not when it is queued, and the lock
                // ends before the widget is written.
                std::lock_guard lock(m.models_mutex);
                empty = m.display_data.empty();
            }
            widget(tray_ids::sync_complete_layout, "opacity", empty ? 1 : 0);
        });
        return;
    }
    widget(tray_ids::app_status_header, "text", "Syncing ...");
    StatusLine line;
    bool paused_upload = false;
    // Only local changes are left (n is not 0), which have no message of their own.
    if (d == 0 && u == 0) {
        line.text = "";
    } else if (d > 0 && (u == 0 || !toggle)) {
        line = download_message(downloading, d);
    } else {
        auto& flags = initialize::thread_state();
        const int uploading = initialize::state().uploading_cnt;
        if (flags.suspend_upload) {
            line.text = "Upload suspended, Storage Full";
            paused_upload = true;
        } else if (uploading != 0) {
            line.text = "Uploading " + std::to_string(uploading) + " files to cloud";
        } else {
            line.text = "Syncing files to cloud";
        }
    }
    widget(tray_ids::app_status_msg, "text", line.text);
    // Size 0 keeps the size set by an earlier message.
    if (line.font_size > 0) widget(tray_ids::app_status_msg, "font_size", line.font_size);
    // Has to follow the "Syncing ..." written above, which it replaces.
    if (paused_upload) widget(tray_ids::app_status_header, "text", "Sync paused");
    widget(tray_ids::syncing_icon, "text", "");
    widget(tray_ids::syncing_gif, "opacity", 1);
    widget(tray_ids::sync_complete_layout, "opacity", 0);
}

}  // namespace

// A factor that is zero or negative counts as 1, so text never shrinks to nothing for an unset
// factor: base 20 with factors 1.5 and 0 gives 30. The supervisor compares scaled_font(1) between
// passes to notice a change of either factor.
double scaled_font(double base) {
    const auto& st = initialize::state();
    const double adjuster = st.font_adjuster > 0 ? st.font_adjuster.load() : 1.0;
    const double scaling = state().scaling_factor > 0 ? state().scaling_factor.load() : 1.0;
    return base * adjuster * scaling;
}

StatusLine download_message(std::int64_t downloading, std::int64_t pending) {
    if (downloading == 0) return {"Downloading files from cloud", 0};
    StatusLine line;
    line.text = "Downloading " + std::to_string(downloading) + " of " + std::to_string(pending) +
                " files from cloud";
    const bool win = !platform::is_darwin();
    // The fixed words take 33 characters, so "5 of 9" makes 35 and keeps the larger size, while "5
    // of 12" makes 36 and gets the smaller one.
    const bool long_text = utils::char_length(line.text) > 35;
    line.font_size = scaled_font(long_text ? (win ? 10.5 : 8.5) : (win ? 11 : 9));
    return line;
}

void update_syncing_status(std::int64_t total_dwn_events, std::int64_t total_upl_events,
                           std::int64_t total_nms_events, bool status_toggle_flag,
                           std::int64_t /*total_backup_events*/) {
    ui_bridge::bridge()->run_on_ui(
        [d = total_dwn_events, u = total_upl_events, n = total_nms_events, status_toggle_flag] {
            // The catch sits inside the step because the step runs after the caller has returned;
            // a try around run_on_ui would not see its exceptions.
            try {
                show_syncing_status(d, u, n, status_toggle_flag);
            } catch (const std::exception& e) {
                logger::logger().exception(
                    std::string("Exception occurred while showing the sync status: ") + e.what(),
                    &log_params);
            }
        });
}

// All texts are chosen before anything is handed over, so a failed read or an exception on the way
// leaves the panel untouched rather than half changed.
void update_backup_status(std::int64_t, std::int64_t, std::int64_t, bool,
                          std::int64_t total_backup_events) {
    try {
        std::vector<std::pair<std::string, Json>> texts;
        bool place_header = true;
        if (total_backup_events != 0) {
            auto remaining = local_store::get_bkp_created_or_modified();
            if (!remaining) return;  // the store logged why
            texts = {
                {tray_ids::backup_icon, "q"},
                {tray_ids::backup_status_header, "Backup in progress"},
                {tray_ids::backup_status_msg, std::to_string(*remaining) + " files remaining"}};
        } else if (is_on(app_phase::get_app_phase().value("backUpEnable", Json()))) {
            texts = {{tray_ids::backup_icon, kGlyphComplete},
                     {tray_ids::backup_status_header, "Backup complete"},
                     {tray_ids::backup_status_msg, "Your files are backed up"}};
        } else {
            // show_status calls only while the setting backupEnable is "Y", so from there this
            // case needs an app phase that says off.
            texts = {{tray_ids::backup_icon, kGlyphDisabled},
                     {tray_ids::backup_status_header, "Backup disabled"},
                     {tray_ids::backup_status_msg, "Folder backup disabled in OrvaCloud settings"}};
            place_header = false;
        }
        ui_bridge::bridge()->run_on_ui([texts = std::move(texts), place_header] {
            for (const auto& [id, text] : texts) widget(id, "text", text);
            if (place_header) {
                widget(tray_ids::backup_status_header, "pos_hint", Json{{"x", 0.15}, {"y", 0.045}});
            }
        });
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while showing the backup status: ") + e.what(),
            &log_params);
    }
}

// The monitor passes this to run_on_ui once the listing of a first initialization has ended.
void oc_refresh_data() { ui_bridge::refresh_tray_rows(); }

}  // namespace orvacloud::sync_engine
