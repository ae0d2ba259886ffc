// The tray panel (orva_cloud_tray): who is signed in, the sync and backup
// status lines, the recent activity, the alert banner, pause and resume, a
// sync on request and the ways to the settings, the backup folders, the web
// portal and the sync folder.  Behind the notification-area icon where the
// desktop has a tray; the first entry starts the signed-in work.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/screen.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace orvacloud::main {

class CustomDropDown;

// Size and place of the panel's window on a display of `width` x `height`
// window units: a column at the right edge from 0.33 to 0.93 of the height,
// its width a fraction of the display's chosen by the aspect class.
struct TrayPlacement {
    double width = 0;
    double height = 0;
    double left = 0;
    double top = 0;
};
TrayPlacement tray_placement(double width, double height);

// The notification-area icon's picture when the icon file is missing: an
// orange square with two white circles.
QImage drawn_tray_image();

// The header's texts from the stored names and the e-mail address: the
// name shortened and capitalised, the initials, the e-mail shortened and
// lower-cased.  No first name gives no name (the label keeps its text) and
// no initials; an empty name counts as none.
struct HeaderTexts {
    std::optional<QString> name;
    QString initials;
    std::optional<QString> email;
};
HeaderTexts header_texts(const std::optional<std::string>& first_name,
                         const std::optional<std::string>& last_name,
                         const std::optional<std::string>& email);

class OrvaCloudTray : public root::Screen {
public:
    OrvaCloudTray();
    ~OrvaCloudTray() override;

    void on_pre_enter() override;
    void on_enter() override;
    void on_pre_leave() override;
    void on_leave() override;

    // ---- header ----
    // Refreshes the header in the background; a row that cannot be read is
    // logged and tried again after `retry_ms`.
    void set_orvacloudtray_data();

    // ---- buttons and links ----
    void sync_click();
    void backup_click();
    void load_setting_screen();
    void open_backup_src();
    void browse_folder();
    void orvacloud_faq();
    void view_online();

    // ---- banner and status line ----
    void oc_tray_pop_cta(const std::string& btn_text);
    // Closes the banner at the next turn; the notice it showed (and only
    // that one) leaves the queue and the next one shows.
    void oc_pop_cancel();
    void show_sync_complete();

    // ---- pause, resume and sync on request ----
    // Presses while a switch runs are ignored.
    void pause_resume();
    bool pause_switch_running() const { return pause_busy_; }
    void manual_delta_sync();

    // ---- window ----
    void auto_set_window_top_left();
    void minimize_tray();
    void show_window();
    void quit_app();
    // The window lost (false) or gained focus.
    void on_focus_callback(bool value);
    // Losing the focus no longer hides the window (leaving, exit).
    void unbind_focus_handler();
    bool focus_handler_bound() const;
    void place_sync_complete();
    // The panel as a signed-out client starts it: no icon, no header, no
    // rows, "Initializing ...", the Pause face, no banner.
    void reset_at_logout();
    QSystemTrayIcon* tray_icon() const { return icon_; }

    // ---- activity list ----
    // Both run at the next turn on the UI thread.  Prepending keeps at most
    // kMaxRows rows, newest first.
    static constexpr std::size_t kMaxRows = 49;
    void prepend_data(std::vector<Json> rows);
    void replace_data(std::vector<Json> rows);
    const std::vector<Json>& data() const { return data_; }
    QListWidget* list() const { return rv_; }

    bool backup_mode() const { return backup_mode_; }
    void set_backup_mode(bool on) { backup_mode_ = on; }
    bool is_oc_alert() const;
    // The kind of the notice the banner shows ("Pause", "Disk Full", ...),
    // empty when it shows none of the queue's.
    const std::string& shown_notice() const { return shown_notice_; }

    // The avatar shows the picture at `path` (the screen's `profile_pic`,
    // which the core writes too); an empty path drops a picture shown.
    void show_profile_pic(const QString& path);

    // Delay before a failed header or start is tried again (tests shorten it).
    int retry_ms = 5000;
    // The face texts of the pause toggle.
    static std::string pause_face();
    static std::string resume_face();

private:
    void build();
    QWidget* id(const char* name) const { return widget(name); }
    void set(const char* widget_id, const std::string& attrib, const Json& value);
    void show_mode(bool backup);
    void show_placeholder(bool on);
    // The placeholder's icon gives way where the list's place is too short
    // for it above the whole text and the button (the banner takes room).
    void fit_placeholder();
    void show_head_notice();
    void forget_pause_notices();
    void close_banner_now();
    void core_banner(const std::string& title, const std::string& content);
    void core_banner_close(const std::string& kind);
    void orvacloud_init_orvacloudtray();
    void monitor_check();
    void redraw_rows();
    void fill_rows();
    void pause_resume_switch(bool now_paused, bool disk_full, bool network);
    void apply_header(const Json& header);
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

    QListWidget* rv_ = nullptr;
    QWidget* placeholder_ = nullptr;
    CustomDropDown* dropdown_ = nullptr;
    QPointer<QSystemTrayIcon> icon_;
    QTimer header_retry_;
    QTimer start_retry_;
    std::vector<Json> data_;
    std::string shown_notice_;
    bool backup_mode_ = false;
    bool pause_busy_ = false;
    bool focus_bound_ = false;
    bool start_running_ = false;
    std::string last_first_name_;
};

}  // namespace orvacloud::main
