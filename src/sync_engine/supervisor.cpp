#include "sync_engine/supervisor.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/helpers.h"
#include "sync_engine/state.h"
#include "sync_engine/tray_status.h"
#include "sync_engine/workers.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::sync_engine {

namespace tray_ids = screen_ids::tray;

namespace fs = std::filesystem;

namespace {

// Sleeps `ms`, waking early when `suspend` is set.
void pause_for(int ms) {
    for (int waited = 0; waited < ms && !suspended(); waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms - waited)));
    }
}

std::mutex& handler_fault_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& fault_handler() {
    static std::function<void()> h;
    return h;
}

std::string icon_font_text(const char* glyph, const char* label) {
    const std::string ui = initialize::config_text("ui_ux_path").value_or("");
    return "[font=" + ui + "/fonts/Vek-icofont.ttf]" + glyph + " [/font]" + label;
}

// The header of the tray: name, initials and picture.
void show_header(const std::string& user_id, const local_store::UserData& user) {
    const auto& first = user.first_name;
    const auto& last = user.last_name;
    const NameLabel label = tray_name_label(first, last);
    const std::string& name = label.name;
    const std::string& initials = label.initials;
    if (!first) info("Error:: first name is none");
    if (first) widget(tray_ids::user_name, "text", utils::escape_markup(name));
    const fs::path pic =
        fs::path(initialize::config_text("appFilesPath").value_or("")) / "profile.png";
    if (const auto& url = user.profile_pic_path; url && !url->empty()) {
        download::download_profile_pic(user_id, *url, pic);
    }
    std::error_code ec;
    if (fs::is_regular_file(pic, ec) && fs::file_size(pic, ec) > 0 && !ec &&
        utils::is_valid_image(pic)) {
        widget(tray_ids::user_initials, "text", "");
        widget(screen_ids::kScreenItself, "profile_pic", pic.string());
    } else {
        widget(tray_ids::user_initials, "text", utils::escape_markup(initials));
    }
}

// One worker slot: a dead worker's slot is freed (nothing is started in
// the same pass); an empty slot is filled when its queue has rows.  A count
// that fails is "unknown": the counter keeps its value and nothing starts.
// True when the slot was empty (the counter was read).
bool tend_slot(const std::string& slot, TableEnum table, std::atomic<std::int64_t>& counter,
               const std::function<void()>& body, const std::function<void()>& on_dead = {},
               const std::function<void()>& before_start = {}) {
    auto& reg = initialize::thread_ids();
    if (reg.occupied(slot)) {
        if (!reg.is_alive(slot)) {
            reg.clear_if_finished(slot);
            if (on_dead) on_dead();
        }
        return false;
    }
    auto n = local_store::get_record_count(table);
    if (!n) {
        info("Row count of " + std::string(database::name(table)) + " is unknown");
        return true;
    }
    counter = *n;
    if (*n != 0) {
        if (body) {
            if (before_start) before_start();
            reg.start(slot, body);
        } else {
            static std::once_flag told[4];
            const int i = slot == "nms" ? 0 : slot == "upload" ? 1 : slot == "backup" ? 2 : 3;
            std::call_once(told[i], [&] { info("No worker is registered for " + slot); });
        }
    }
    return true;
}

void read_baseline() {
    auto& s = state();
    if (auto downloaded = local_store::fetch_download_object_count()) {
        s.already_downloaded_cnt = *downloaded;
        if (auto again = local_store::fetch_download_object_count()) {
            s.downloading_cnt = *again - *downloaded;
        }
    }
}

void show_status() {
    auto& flags = initialize::thread_state();
    auto& s = state();
    const bool backup_on = initialize::config_text("backupEnable") == "Y";
    if (flags.network_pause) {
        widget(tray_ids::syncing_icon, "text", "\xC3\xAC");
        widget(tray_ids::pause_resume_toggle, "text", icon_font_text("\xC9\x90", "Resume"));
        widget(tray_ids::app_status_header, "text", "Sync paused");
        widget(tray_ids::app_status_msg, "text", "No network");
        if (backup_on) {
            widget(tray_ids::backup_icon, "text", "\xC3\xAC");
            widget(tray_ids::backup_status_header, "text", "Backup paused");
            widget(tray_ids::backup_status_msg, "text", "No network");
        }
    } else if (flags.manual_pause) {
        widget(tray_ids::syncing_icon, "text", "Y");
        widget(tray_ids::syncing_icon, "font_size", scaled_font(platform::is_darwin() ? 18 : 22));
        widget(tray_ids::app_status_header, "text", "Sync paused");
        widget(tray_ids::app_status_msg, "text", "Press resume to start");
    } else {
        widget(tray_ids::pause_resume_toggle, "text", icon_font_text("\xC9\x91", "Pause"));
        bool backup_mode;
        {
            auto& m = ui_bridge::models();
            std::lock_guard lock(m.models_mutex);
            backup_mode = m.backup_mode;
        }
        if (!backup_mode) {
            update_syncing_status(s.total_dwn_events, s.total_upl_events, s.total_nms_events, false,
                                  s.total_backup_events);
        } else if (backup_on) {
            update_backup_status(s.total_dwn_events, s.total_upl_events, s.total_nms_events, false,
                                 s.total_backup_events);
        }
    }
}

// The activity list scrolls when it holds more rows than it shows.
void set_list_scrolling() {
    std::size_t rows;
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        rows = m.display_data.size();
    }
    widget(tray_ids::rv, "do_scroll_y", rows > 6);
}

// What the status line says while an upload worker starts.
void show_upload_start() {
    widget(tray_ids::app_status_header, "text", "Syncing ...");
    widget(tray_ids::syncing_gif, "opacity", 1);
    widget(tray_ids::syncing_icon, "text", "");
    const int uploading = initialize::state().uploading_cnt;
    widget(tray_ids::app_status_msg, "text",
           uploading != 0 ? "Uploading " + std::to_string(uploading) + " files to cloud"
                          : std::string("Syncing files to cloud"));
}

}  // namespace

NameLabel tray_name_label(const std::optional<std::string>& first_name,
                          const std::optional<std::string>& last_name) {
    NameLabel out;
    if (!first_name) return out;
    const auto both = delta_detail::header_texts(first_name, last_name, std::nullopt);
    out.initials = both.initials;
    const bool short_enough =
        last_name && utils::char_length(*first_name) + utils::char_length(*last_name) < 19;
    out.name = short_enough ? both.name
                            : delta_detail::header_texts(utils::char_prefix(*first_name, 12),
                                                         std::string(), std::nullopt)
                                      .name +
                                  "...";
    return out;
}

void set_fault_handler(std::function<void()> handler) {
    std::lock_guard lock(handler_fault_mutex());
    fault_handler() = std::move(handler);
}

bool start_monitor_thread() {
    return initialize::thread_ids().start("monitor", [] { monitor_orvacloud(); });
}

void monitor_orvacloud() {
    auto& s = state();
    try {
        info("Inside monitor_orvacloud");
        const Json phase = app_phase::get_app_phase();
        const std::string user_id =
            phase.value("userId", Json("")).is_string() ? phase["userId"].get<std::string>() : "";
        const Json first_init = phase.value("firstInitComp", Json());
        const bool first_done = (first_init.is_number() && first_init.get<double>() != 0) ||
                                (first_init.is_boolean() && first_init.get<bool>());
        auto rows = local_store::fetch_user_data(user_id);
        if (!rows || !*rows) throw std::runtime_error("the user's row could not be read");
        const local_store::UserData user = **rows;
        const std::optional<std::string> first_name = user.first_name;
        const bool selective = user.is_selective_sync;
        show_header(user_id, user);
        bool initializing = false;
        auto& reg = initialize::thread_ids();

        while (true) {
            if (watcher::is_user_folder_corrupted()) {
                app_phase::update_folder_state(Json(1));
                std::function<void()> handler;
                {
                    std::lock_guard lock(handler_fault_mutex());
                    handler = fault_handler();
                }
                if (!handler) {
                    handler = [] { ui_bridge::bridge()->switch_screen("faultwin", "left"); };
                }
                initialize::scheduler_ids().arm("faultwin", 1.0, handler);
                return;
            }
            if (reg.is_alive("metadata") && !suspended()) {
                widget(tray_ids::syncing_icon, "text", "");
                widget(tray_ids::syncing_gif, "opacity", 1);
                widget(tray_ids::app_status_header, "text",
                       first_done ? "Syncing ..." : "Initializing ...");
                widget(tray_ids::app_status_msg, "text", "");
                if (!first_done) initializing = true;
                pause_for(100);
                continue;
            }
            if (initializing) {
                ui_bridge::bridge()->run_on_ui([] { oc_refresh_data(); });
                initializing = false;
            }
            if (suspended()) return;

            const bool tray = s.tray_loaded;
            if (tend_slot(
                    "download", TableEnum::object_download, s.total_dwn_events,
                    [=] { download_objects(user_id, selective, tray); }, read_baseline)) {
                read_baseline();
            }
            WorkerTable table = worker_entries();
            if (!table.process_nms_events) {
                // The change processor sits below the sync engine: it is
                // the default body of the "nms" worker.
                table.process_nms_events = [](const WorkerArgs& a) {
                    change_event_handler::process_nms_events(a.user_id, a.first_name.value_or(""),
                                                             *a.mutex);
                };
            }
            const WorkerArgs nms_args{user_id, first_name, tray, &s.mutex};
            const WorkerArgs args{user_id, std::nullopt, tray, &s.mutex};
            tend_slot("nms", TableEnum::nms_events, s.total_nms_events,
                      table.process_nms_events
                          ? std::function<void()>(
                                [f = table.process_nms_events, nms_args] { f(nms_args); })
                          : std::function<void()>());
            widget(tray_ids::syncing_icon, "text", "");
            widget(tray_ids::syncing_gif, "opacity",
                   initialize::thread_state().manual_pause ? 0 : 1);
            widget(tray_ids::syncing_icon, "font_size",
                   scaled_font(platform::is_darwin() ? 20 : 24));
            tend_slot(
                "upload", TableEnum::upload_events, s.total_upl_events,
                table.process_upload_events
                    ? std::function<void()>([f = table.process_upload_events, args] { f(args); })
                    : std::function<void()>(),
                [&] { s.total_upl_events = 0; }, show_upload_start);
            if (initialize::config_text("backupEnable") == "Y") {
                tend_slot("backup", TableEnum::backup_events, s.total_backup_events,
                          table.process_backup_events
                              ? std::function<void()>(
                                    [f = table.process_backup_events, args] { f(args); })
                              : std::function<void()>(),
                          [&] { s.total_backup_events = 0; });
            }
            show_status();
            set_list_scrolling();
            pause_for(1000);
            if (suspended()) return;
            watcher::save_orvacloud_watcher();
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred during monitor_orvacloud: ") + e.what(), &log_params);
        initialize::scheduler_ids().arm("monitor_restart", 0.5, [] {
            logger::logger().info("Start monitor thread after exception");
            start_monitor_thread();
        });
    }
}

}  // namespace orvacloud::sync_engine
