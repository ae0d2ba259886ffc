#include "sync_engine/supervisor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app_phase/app_phase.h"
#include "base/change_bell.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/delta.h"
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

// How long the loop sleeps at most when nothing is under way: it then
// looks once more, for what changed without ringing the change bell (the
// watcher's snapshot to save, a tray panel loaded again).
constexpr auto kIdleLook = std::chrono::seconds(60);

std::atomic<std::uint64_t> g_wakeups{0};
std::atomic<std::uint64_t> g_passes{0};

// Sleeps until `until`, or until `suspend` is set; the bell wakes it only
// to look at that flag.
void pause_until(std::chrono::steady_clock::time_point until) {
    std::uint64_t seen = change_bell::rung();
    while (!suspended() && std::chrono::steady_clock::now() < until) {
        seen = change_bell::wait(seen, until);
        ++g_wakeups;
    }
}

void pause_for(int ms) {
    pause_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

// What a pass shows in the tray depends on these alone (besides the time a
// tray panel was loaded): an idle pass that finds them as the last one
// left them does not set the tray again.
struct TrayInputs {
    bool network_pause = false;
    bool manual_pause = false;
    bool suspend_upload = false;
    bool backup_on = false;
    bool backup_mode = false;
    std::int64_t downloads = 0, uploads = 0, changes = 0, backups = 0;
    std::int64_t downloading = 0, already_downloaded = 0;
    int uploading = 0;
    std::size_t failed = 0;
    std::size_t rows = 0;
    double font_scale = 0;
    std::optional<std::string> ui_path;
    std::uint64_t store = 0;  // the queues' change stamp
    bool operator==(const TrayInputs&) const = default;
};

constexpr std::initializer_list<TableEnum> kQueueTables = {
    TableEnum::object_download, TableEnum::nms_events, TableEnum::upload_events,
    TableEnum::backup_events};

std::uint64_t queues_stamp() {
    return database::DesktopDB::get_instance()->change_stamp(kQueueTables);
}

TrayInputs tray_inputs() {
    auto& flags = initialize::thread_state();
    auto& s = state();
    TrayInputs in;
    in.network_pause = flags.network_pause;
    in.manual_pause = flags.manual_pause;
    in.suspend_upload = flags.suspend_upload;
    in.backup_on = initialize::config_text("backupEnable") == "Y";
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        in.backup_mode = m.backup_mode;
        in.rows = m.display_data.size();
    }
    in.downloads = s.total_dwn_events;
    in.uploads = s.total_upl_events;
    in.changes = s.total_nms_events;
    in.backups = s.total_backup_events;
    in.downloading = s.downloading_cnt;
    in.already_downloaded = s.already_downloaded_cnt;
    in.uploading = initialize::state().uploading_cnt;
    {
        std::lock_guard lock(s.mutex);
        in.failed = s.failed_downloads.size();
    }
    in.font_scale = scaled_font(1);
    in.ui_path = initialize::config_text("ui_ux_path");
    in.store = queues_stamp();
    return in;
}

// What an idle loop waits on: a change of any of these calls for a pass.
struct IdleState {
    bool corrupted = false;
    bool listing = false;
    TrayInputs tray;
    bool operator==(const IdleState&) const = default;
};

IdleState idle_state() {
    return IdleState{watcher::is_user_folder_corrupted(),
                     initialize::thread_ids().is_alive("metadata"), tray_inputs()};
}

// Sleeps while nothing changes that a pass would act on: no queue row, no
// flag, no listing, no change of what the tray shows.  Wakes at `suspend`
// and after kIdleLook at the latest.
// `seen` is the bell's count before the pass read what `left` holds, so
// that a change during the pass is not slept through.
void sleep_while_idle(const IdleState& left, std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + kIdleLook;
    while (!suspended() && std::chrono::steady_clock::now() < until) {
        const std::uint64_t now = change_bell::wait(seen, until);
        ++g_wakeups;
        if (now == seen) break;  // the time is up
        seen = now;
        if (!(idle_state() == left)) break;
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

MonitorCounts monitor_counts() { return {g_wakeups.load(), g_passes.load()}; }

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
        // What the tray was last set from by an idle pass; none while
        // workers or a listing may set it too.
        std::optional<TrayInputs> shown;
        auto last_look = std::chrono::steady_clock::now();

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
                shown.reset();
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
            ++g_passes;
            const std::uint64_t rung_before_pass = change_bell::rung();

            // A worker's slot at the start of the pass, even one this pass
            // frees, calls for the next pass a second later.
            bool busy = false;
            for (const char* slot : {"download", "nms", "upload", "backup"}) {
                busy = busy || reg.occupied(slot);
            }
            // The tray's settings of this pass, in order; an idle pass
            // that would set what it set last time sets nothing.
            std::vector<std::function<void()>> tray_sets;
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
            tray_sets.emplace_back([] {
                widget(tray_ids::syncing_icon, "text", "");
                widget(tray_ids::syncing_gif, "opacity",
                       initialize::thread_state().manual_pause ? 0 : 1);
                widget(tray_ids::syncing_icon, "font_size",
                       scaled_font(platform::is_darwin() ? 20 : 24));
            });
            tend_slot(
                "upload", TableEnum::upload_events, s.total_upl_events,
                table.process_upload_events
                    ? std::function<void()>([f = table.process_upload_events, args] { f(args); })
                    : std::function<void()>(),
                [&] { s.total_upl_events = 0; },
                [&] { tray_sets.emplace_back(show_upload_start); });
            if (initialize::config_text("backupEnable") == "Y") {
                tend_slot("backup", TableEnum::backup_events, s.total_backup_events,
                          table.process_backup_events
                              ? std::function<void()>(
                                    [f = table.process_backup_events, args] { f(args); })
                              : std::function<void()>(),
                          [&] { s.total_backup_events = 0; });
            }
            tray_sets.emplace_back(show_status);
            tray_sets.emplace_back(set_list_scrolling);

            for (const char* slot : {"download", "nms", "upload", "backup"}) {
                busy = busy || reg.occupied(slot);
            }
            const auto now = std::chrono::steady_clock::now();
            const bool look_due = now - last_look >= kIdleLook;
            const TrayInputs inputs = tray_inputs();
            if (busy || look_due || !shown || !(*shown == inputs)) {
                for (const auto& set : tray_sets) set();
            }
            // While workers run they set the tray too: it is set on every
            // pass, as it is on the first idle one after them.
            if (busy) {
                shown.reset();
            } else {
                shown = inputs;
            }
            if (look_due) last_look = now;

            if (busy) {
                pause_for(1000);
            } else {
                // What the workers wrote since the last run's passes is
                // named in the store before the supervisor sleeps: a kill
                // from here on leaves the next start a record to narrow
                // its first run's passes to.
                keep_passes_while_running();
                sleep_while_idle(IdleState{false, false, inputs}, rung_before_pass);
            }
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
