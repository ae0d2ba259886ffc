// How core modules reach the user interface.  Core code never touches a
// widget: it calls the installed bridge, which the application implements
// with queued calls on the UI thread.  Tests install a recording bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvacloud::ui_bridge {

class UiBridge {
public:
    virtual ~UiBridge() = default;
    // Sets `attribute` of the widget `widget_id` on `screen` (create_graphics).
    virtual void create_graphics(const std::string& screen, const std::string& widget_id,
                                 const std::string& attribute, const Json& value) = 0;
    // The activity list of the tray panel must be redrawn from the models
    // (`backup` says which list it shows).
    virtual void refresh_activity_list(bool backup) = 0;
    // Switches the main window to a screen, sliding in from `side`.
    virtual void switch_screen(const std::string& screen, const std::string& side) = 0;
    virtual void open_popup(const std::string& kind, const Json& args) = 0;
    virtual void close_popup(const std::string& kind) = 0;
    // A native message box.
    virtual void show_alert(const std::string& title, const std::string& text) = 0;
    // A tray banner.
    virtual void queue_notification(const std::string& message, int priority,
                                    const std::string& title, const std::string& content) = 0;
    // A tray banner queued only when no entry of kind `message` heads the
    // queue already, so an alert raised again does not pile up entries that
    // hold other banners back.  Default: queue_notification.
    virtual void queue_notification_once(const std::string& message, int priority,
                                         const std::string& title, const std::string& content);
    // Runs `fn` on the UI thread, after the calls queued before it.
    virtual void run_on_ui(std::function<void()> fn) = 0;
    // A desktop notification outside the window (`timeout` seconds; the
    // icon code says information 64, warning 48 or error 16).  Never waits
    // for the user.  Default: nothing.
    virtual void notify(const std::string& title, const std::string& message, int timeout,
                        int icon_code);
    // Asks an OK/Cancel question in a modal box on the UI thread; `answer`
    // then runs there with true for OK.  Default: answers false.
    virtual void ask(const std::string& title, const std::string& text,
                     std::function<void(bool)> answer);
    // Shows the main window and raises it to the front.  Default: nothing.
    virtual void show_window();
};

// The bridge in use; a bridge that does nothing when none was installed.
// The caller shares ownership for as long as it holds the pointer, so a
// bridge replaced by another thread's `install` stays alive until every
// call in progress on it has returned.
std::shared_ptr<UiBridge> bridge();
void install(std::shared_ptr<UiBridge> b);

// The list models that screens show and workers fill.  Guarded by the sync
// engine's `mutex` as the callers hold it; `models_mutex` makes single reads
// and writes safe as well.
struct AppModels {
    std::mutex models_mutex;
    std::vector<Json> display_data;
    std::vector<Json> backup_display_data;
    bool backup_mode = false;        // the tray panel shows backup activity
    std::vector<Json> tray_rv_data;  // what the tray's activity list shows
};
AppModels& models();
// Shows the rows of the tray list's current mode (sync or backup): copies
// them into `tray_rv_data` and asks the interface to redraw the list.
void refresh_tray_rows();
// Sets which list the tray panel shows (sync or backup activity).
void set_backup_mode(bool backup);
// Puts `row` first in display_data, keeping at most `limit` rows, points
// the tray list at the list of its mode and asks for a redraw.
void prepend_activity_row(const Json& row, std::size_t limit = 50);

}  // namespace orvacloud::ui_bridge
