/*
 * Keeps the rows of the tray's sync and backup activity lists and the text shown for each file's
 * status. A row is put in or updated under two locks, the caller's mutex first and models_mutex
 * inside it, and the bridge is then told to redraw. models_mutex is released before
 * show_sync_complete runs, because that function takes it again. Both lists share these functions,
 * with RowList choosing the rows and the wording.
 */
#include "upload_event_worker/activity.h"

#include <filesystem>
#include <stdexcept>

#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "utils/files.h"

namespace orvacloud::upload_event_worker {

namespace tray_ids = screen_ids::tray;

namespace {

constexpr const char* kBlue = "[b][color=#2D65CC][ref=<str>]";
constexpr const char* kBlueEnd = "[/ref][/color][/b]";

std::string red(const char* text) {
    return std::string("[color=#EB4453][ref=<str>]") + text + "[/ref][/color]";
}

// Returns a reference into the shared models, so the caller must hold models_mutex for as long as
// it uses the rows.
std::vector<Json>& rows_of(ui_bridge::AppModels& m, RowList list) {
    return list == RowList::sync ? m.display_data : m.backup_display_data;
}

}  // namespace

std::string folder_text(const std::string& file_path) {
    // Trailing slashes are stripped because filename() of a path that ends in one is empty:
    // "/data/Photos/" gives "Photos".
    std::string name = std::filesystem::path(file_path).lexically_normal().string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name = std::filesystem::path(name).filename().string();
    // A name of 15 characters stays whole; "Quarterly reports", with 17, becomes "Quarterly
    // repor...".
    if (utils::char_length(name) > 15) name = utils::char_prefix(name, 15) + "...";
    // Escaping comes after the cut, so the cut cannot split an escape sequence and the markup does
    // not count towards the 15.
    return utils::escape_markup(name);
}

std::string status_text(RowList list, ObjectStatus status, const std::string& folder) {
    // The backup list has no wording for downloads or aborts and gets an empty text for them.
    const bool sync = list == RowList::sync;
    switch (status) {
        case ObjectStatus::dwn_success:
            return sync ? "Downloaded to " + std::string(kBlue) + folder + kBlueEnd : "";
        case ObjectStatus::dwn_failed:
            return sync ? red("Download Failed") : "";
        case ObjectStatus::upl_success:
            return (sync ? "Uploaded from " : "Uploaded to My Backup/") + std::string(kBlue) +
                   folder + kBlueEnd;
        case ObjectStatus::upl_failed:
            return red("Upload Failed");
        case ObjectStatus::quota_exhausted:
            return red("Upload Failed, Storage Full");
        case ObjectStatus::dwn_abort:
            return sync ? red("Download aborted") : "";
        case ObjectStatus::upl_abort:
            return sync ? red("Upload paused") : "";
    }
    return "";
}

void oc_refresh_data() { ui_bridge::refresh_tray_rows(); }

// Looks at the sync rows alone, whichever list changed: the layout is opaque when there are none
// and hidden otherwise.
void show_sync_complete() {
    auto& m = ui_bridge::models();
    bool empty;
    {
        std::lock_guard lock(m.models_mutex);
        empty = m.display_data.empty();
    }
    ui_bridge::bridge()->create_graphics(tray_ids::kScreen, tray_ids::sync_complete_layout,
                                         "opacity", empty ? 1 : 0);
}

void put_activity_row(RowList list, std::mutex& mutex, const Json& row) {
    std::lock_guard lock(mutex);
    auto& m = ui_bridge::models();
    {
        std::lock_guard models_lock(m.models_mutex);
        auto& rows = rows_of(m, list);
        // A row without an object_key looks for null, which matches only a stored row whose key is
        // null.
        const Json key = row.value("object_key", Json());
        auto it = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
            return r.is_object() && r.contains("object_key") && r["object_key"] == key;
        });
        // A known object keeps its place in the list and changes only its status text.
        if (it != rows.end()) {
            (*it)["file_status"] = row.value("file_status", Json(""));
        } else {
            // Newest rows stand first, so trimming to kMaxRows - 1 drops the oldest and the insert
            // brings the list back to exactly kMaxRows.
            if (rows.size() >= kMaxRows) rows.resize(kMaxRows - 1);
            rows.insert(rows.begin(), row);
        }
    }
    show_sync_complete();
    oc_refresh_data();
}

void update_display_object_status(RowList list, std::mutex& mutex, const std::string& object_key,
                                  ObjectStatus status) {
    bool refresh_again = false;
    try {
        std::lock_guard lock(mutex);
        auto& m = ui_bridge::models();
        bool found = false;
        {
            std::lock_guard models_lock(m.models_mutex);
            auto& rows = rows_of(m, list);
            for (auto& r : rows) {
                if (!r.is_object() || !r.contains("object_key") || r["object_key"] != object_key) {
                    continue;
                }
                auto path = r.find("file_path");
                if (path == r.end() || !path->is_string()) {
                    // The catch below logs this, and the row keeps its old status.
                    throw std::runtime_error("the row of " + object_key + " has no file_path");
                }
                r["file_status"] = status_text(list, status, folder_text(path->get<std::string>()));
                found = true;
                break;
            }
            // Depends on the list having rows, not on a match, so a full quota asks for the second
            // refresh even when object_key is not listed.
            refresh_again = status == ObjectStatus::quota_exhausted && !rows.empty();
        }
        // The header changes only when a row matched.
        if (found && status == ObjectStatus::quota_exhausted) {
            ui_bridge::bridge()->create_graphics(
                tray_ids::kScreen, tray_ids::app_status_header, "text",
                list == RowList::sync ? "Sync paused" : "Backup paused");
        }
        if (list == RowList::backup) show_sync_complete();
        oc_refresh_data();
    } catch (const std::exception& e) {
        logger::logger().info(
            fill("Error occurred while update_display_object_status-{}", {e.what()}));
        return;
    }
    // Runs after the caller's mutex is released, unlike the first refresh; a failure has already
    // returned above.
    if (refresh_again) oc_refresh_data();
}

}  // namespace orvacloud::upload_event_worker
