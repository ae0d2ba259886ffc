// UI utilities of the application side: display metrics, widget attributes
// by name, native alerts, desktop notifications, the browser and the tray
// banner queue.  UI thread only unless said otherwise.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

class QLabel;
class QPushButton;
class QWidget;

#include <QIcon>

class QSystemTrayIcon;

namespace orvacloud::utils_ui {

inline constexpr double kFontFactor = 0.0011111;

// (width, height) of the primary display in physical pixels.
std::pair<int, int> get_display_settings();
// The font scale of a widget: the display height x kFontFactor.
double display_font_adjuster();
// (DPI, DPI / 96) of the primary display (effective DPI: logical DPI times
// the device pixel ratio); (96, 1.0) when the display cannot tell.
std::pair<double, double> get_scaling_factor();

// Sets one attribute of a widget the way screens name them: `text`,
// `opacity`, `disabled`, `source` (image path), `font_size`, `active`
// (check state); any other name becomes a Qt property.  Text of a label is
// label markup (utils_ui/markup.h).
void set_widget_attribute(QWidget* widget, const std::string& attribute, const Json& value);
// The label's text set through set_widget_attribute wraps at the label's
// width alone: its line breaks, written for a wider line, read as spaces
// (else a narrow label leaves a word alone on a line before each break).
void set_soft_line_breaks(QLabel* label);
// The same attribute as JSON (text, opacity, disabled, active, font_size).
Json widget_attribute(const QWidget* widget, const std::string& attribute);

// A tray banner: `message` is its kind ("Disk Full", "Pause", "Extension",
// "Upload"); the smaller `priority` shows first.
struct Notification {
    std::string message;
    int priority = 0;
    std::string notification_title;
    std::string notification_content;
};

// The banners waiting for the tray panel: the smallest priority first, and
// among equal priorities the one pushed first.  Every operation takes the
// queue's lock, so producers on worker threads and the tray panel on the UI
// thread may use it at once.
class NotificationQueue {
public:
    NotificationQueue() = default;
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    void push(Notification n);
    // The head without removing it; nullopt when empty.
    std::optional<Notification> top() const;
    // Removes and returns the head; nullopt when empty.
    std::optional<Notification> pop();
    // Removes every entry and returns them in queue order.
    std::vector<Notification> drain();
    // Removes the first entry (in queue order) of kind `message`, or every
    // one with `all`; the number removed.
    std::size_t remove(const std::string& message, bool all = false);
    std::size_t size() const;
    bool empty() const { return size() == 0; }

private:
    struct Entry {
        Notification n;
        std::uint64_t seq;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.n.priority != b.n.priority) return a.n.priority > b.n.priority;
            return a.seq > b.seq;
        }
    };
    mutable std::mutex mutex_;
    std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
    std::uint64_t next_seq_ = 0;
};

// A modal warning with one OK button; true when the user answered OK.
bool native_warning(const QString& title, const QString& text);
// Tests answer alerts instead of a user (nullptr restores the dialog).
void set_native_warning_hook(std::function<bool(const QString&, const QString&)> hook);

// The disk-full alert "Unable to Sync Files"; true when the user
// acknowledged it (the caller then ends the client).
bool show_alert();

// A modal question with OK and Cancel, in front of every window; true when
// the user answered OK.
bool native_question(const QString& title, const QString& text);

// A desktop notification shown for `timeout` seconds with the information
// (64), warning (48) or error (16) icon: through the desktop's notification
// service on Linux, else (or where none runs) as the tray icon's message;
// never blocks.
void orvacloud_notification(const QString& title, const QString& message, int timeout = 4,
                            int icon_code = 64);
// The tray icon's message alone (a message in the log where there is no
// notification area).
void tray_message(const QString& title, const QString& message, int timeout = 4,
                  int icon_code = 64);
// Tests: the first takes every notification instead of the desktop, the
// second only what would go to the tray icon (nullptr restores either).
void set_notification_hook(std::function<void(const QString&, const QString&)> hook);
void set_tray_message_hook(std::function<void(const QString&, const QString&)> hook);
// The icon that desktop notifications use: the tray panel's own icon once
// it has one (so no second icon appears beside it), else the application
// window's; never an icon without a picture.
void set_notification_tray_icon(QSystemTrayIcon* icon);
QIcon notification_icon();

// Opens a web address in the default browser: https, or http on loopback;
// false (and logged) for anything else.
bool open_url(const QString& url);
// Opens a local file (the client's own temporary page) in the default browser.
bool open_local_file(const QString& path);
// Tests see the URLs instead of a browser (nullptr restores the browser).
void set_browser_hook(std::function<bool(const QString&)> hook);

// A label named `id` that reads markup, in a font of `pixel_size` pixels.
QLabel* markup_label(QWidget* parent, const char* id, int pixel_size, bool bold = false);
// The same, for text long by nature (an e-mail address): a box too narrow
// for it shows it cut with an ellipsis at its end rather than clipped, and
// never asks the layout for the full width, and the whole text is its
// tooltip meanwhile (unless it has one of its own).  Its text stays what was
// set.
QLabel* elided_markup_label(QWidget* parent, const char* id, int pixel_size, bool bold = false);
// A push button named `id` with a pointing-hand cursor.
QPushButton* hand_button(QWidget* parent, const char* id, const QString& text);

}  // namespace orvacloud::utils_ui
