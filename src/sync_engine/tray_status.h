// The status area of the tray panel: the sync status from the queue counts,
// the backup status, and the redraw of the activity list of the shown mode.
#pragma once

#include <cstdint>
#include <string>

namespace orvacloud::sync_engine {

// What the tray shows for the counts of pending downloads `total_dwn_events`
// (D), uploads `total_upl_events` (U) and local changes `total_nms_events`
// (N).  The body runs on the UI thread (handed over, also when called
// there); it reads the download counters and the upload flags when it runs.
// When more files count as downloaded than are pending, D is read again and
// the download baseline taken afresh.  With downloads and uploads pending,
// `status_toggle_flag` picks the upload message over the download one.
// `total_backup_events` is not used.  Never throws.
void update_syncing_status(std::int64_t total_dwn_events, std::int64_t total_upl_events,
                           std::int64_t total_nms_events, bool status_toggle_flag,
                           std::int64_t total_backup_events);

// The backup status: in progress (with the files left to back up), complete
// or disabled.  Reads the store on the caller's thread, then hands every
// widget write to the UI thread in one step.  A count that cannot be read
// leaves the widgets as they are.  Only `total_backup_events` is used.
// Never throws.
void update_backup_status(std::int64_t total_dwn_events, std::int64_t total_upl_events,
                          std::int64_t total_nms_events, bool status_toggle_flag,
                          std::int64_t total_backup_events);

// Points the tray's activity list at the rows of its mode (backup or sync)
// and redraws it.
void oc_refresh_data();

// The download message for `downloading` files done of `pending`, and the
// font size it is shown in (none when the size stays as it was).
struct StatusLine {
    std::string text;
    double font_size = 0;  // 0: unchanged
};
StatusLine download_message(std::int64_t downloading, std::int64_t pending);

// Base font size times the display's font adjuster and scaling factor.
double scaled_font(double base);

}  // namespace orvacloud::sync_engine
