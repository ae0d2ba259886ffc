/*
 * Reads the primary display's metrics, sets and reads widget attributes by name, queues tray
 * banners, and carries alerts, notifications and addresses to the desktop. The calls that leave
 * the application share one pattern: a hook is copied under g_hooks, the lock is released, and a
 * hook that is set answers in place of the desktop. A notification tries the desktop's service
 * first, then the tray icon, then the log. Web addresses are filtered before they reach the
 * browser, and the builders at the end create labels and buttons with their name and style set.
 */
#include "ui/kit/ui_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include "base/logger.h"
#include "client/client.h"
#include "ui/kit/icon_font.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/shell/host.h"

namespace orvacloud::utils_ui {

namespace {

// Guards the four hooks below. Callers copy a hook out and call it once the lock is gone, so a
// hook may itself install another hook or raise an alert; std::mutex is not recursive, and calling
// with it held would deadlock there.
std::mutex g_hooks;
// Answers native_warning and native_question alike, so a hook set for one also takes the other.
std::function<bool(const QString&, const QString&)> g_warning_hook;
std::function<void(const QString&, const QString&)> g_notification_hook;
// Consulted in tray_message alone, so orvacloud_notification gets here only when neither
// g_notification_hook nor the desktop's service took the message.
std::function<void(const QString&, const QString&)> g_tray_message_hook;
std::function<bool(const QString&)> g_browser_hook;
// The tray panel's icon (UI thread only).
QPointer<QSystemTrayIcon> g_panel_icon;

const char* kDiskFullTitle = "Unable to Sync Files";
const char* kDiskFullText =
    "Your hard disk is almost full, OrvaCloud can't sync files or function properly. The app "
    "will close until you free up some space.";

// Shared by open_url and open_local_file. Nothing is checked at this point, so a web address has
// to pass open_url's test before it comes here.
bool hand_to_browser(const QUrl& url) {
    std::function<bool(const QString&)> hook;
    {
        std::lock_guard lock(g_hooks);
        hook = g_browser_hook;
    }
    if (hook) return hook(url.toString());
    return QDesktopServices::openUrl(url);
}

}  // namespace

// Qt reports the geometry in device-independent pixels, so each side is multiplied by the ratio
// and rounded by adding a half: 1280 x 720 at ratio 1.5 gives 1920 x 1080. Without a screen the
// result is (0, 0), which makes the font scale and the window sizes derived from it zero as well.
std::pair<int, int> get_display_settings() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return {0, 0};
    const QRect g = screen->geometry();
    const double ratio = screen->devicePixelRatio();
    return {static_cast<int>(g.width() * ratio + 0.5), static_cast<int>(g.height() * ratio + 0.5)};
}

// A display 900 pixels high gives about 1.0 and one of 1080 about 1.2; without a screen it is 0.
double display_font_adjuster() { return get_display_settings().second * kFontFactor; }

std::pair<double, double> get_scaling_factor() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // A DPI of 0 stands for a display that cannot tell, which is how scaling_from_dpi comes to
    // give its default.
    if (screen == nullptr) return client::scaling_from_dpi(0);
    return client::scaling_from_dpi(screen->logicalDotsPerInchX() * screen->devicePixelRatio());
}

namespace {
// A dynamic property on the label itself, so the mark lives exactly as long as the label and needs
// no table beside it.
constexpr const char* kSoftLineBreaks = "soft_line_breaks";
}  // namespace

// Affects only text set afterwards: what the label already shows is not converted again, so call
// this before the first text.
void set_soft_line_breaks(QLabel* label) {
    if (label != nullptr) label->setProperty(kSoftLineBreaks, true);
}

// Picks the branch by name first and by widget type second; a known name on a widget type it does
// not fit, such as "source" on a button, does nothing rather than becoming a property. Values of
// an unexpected JSON type are converted or given a default, as each branch shows.
void set_widget_attribute(QWidget* widget, const std::string& attribute, const Json& value) {
    if (widget == nullptr) return;
    if (attribute == "text") {
        // Anything but a string is shown as its JSON text, so the number 5 reads "5" and null
        // reads "null".
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // An icon label takes its text through icon_text and as plain text, so nothing in it
            // is read as markup.
            if (is_icon_label(label)) {
                label->setTextFormat(Qt::PlainText);
                label->setText(icon_text(QString::fromStdString(text)));
            } else {
                label->setTextFormat(Qt::RichText);
                std::string shown = text;
                // The breaks must go before to_rich_text runs, while they are still plain newline
                // characters in the markup.
                if (label->property(kSoftLineBreaks).toBool()) {
                    std::replace(shown.begin(), shown.end(), '\n', ' ');
                }
                label->setText(to_rich_text(shown));
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(QString::fromStdString(text));
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            edit->setText(QString::fromStdString(text));
        }
    } else if (attribute == "opacity") {
        // A value that is not a number counts as 1.0 and so takes the effect off.
        const double opacity = value.is_number() ? value.get<double>() : 1.0;
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        // A fully opaque widget needs no effect.  Qt cannot paint an effect
        // inside another one ("A paint device can only be painted by one
        // painter at a time"), and the banner and its buttons both carry one.
        if (opacity >= 1.0) {
            // Qt deletes the effect it replaces, so the old pointer must not be used after this
            // call.
            if (effect != nullptr) widget->setGraphicsEffect(nullptr);
            return;
        }
        if (effect == nullptr) {
            effect = new QGraphicsOpacityEffect(widget);
            widget->setGraphicsEffect(effect);
        }
        effect->setOpacity(opacity);
    } else if (attribute == "disabled") {
        // Besides true, the number 1 disables; any other value that is not a boolean enables the
        // widget.
        widget->setEnabled(!(value.is_boolean() ? value.get<bool>() : value == 1));
    } else if (attribute == "source") {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            const std::string path = value.is_string() ? value.get<std::string>() : "";
            // An empty path, or a value that is not a string, clears the picture.
            label->setPixmap(path.empty() ? QPixmap() : QPixmap(QString::fromStdString(path)));
        }
    } else if (attribute == "font_size") {
        if (value.is_number() && value.get<double>() > 0) {
            // Rounds to the nearest whole pixel but not below 1, since Qt refuses a pixel size of
            // 0: 13.5 becomes 14, and 0.2 becomes 1 instead of 0.
            const int size = std::max(1, static_cast<int>(value.get<double>() + 0.5));
            if (widget->font().pixelSize() == size) return;  // no relayout, no repaint
            QFont f = widget->font();
            f.setPixelSize(size);
            widget->setFont(f);
        }
    } else if (attribute == "active") {
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // Qt ignores setChecked on a button that is not checkable, so the button must have
            // been made checkable beforehand.
            button->setChecked(value.is_boolean() ? value.get<bool>() : value == 1);
        }
    } else if (value.is_array() || value.is_object()) {
        // Hints such as size_hint [1, 0.45] or pos_hint {"y": -0.2} stay
        // structured, for the layout that reads them.
        Json wrapped = Json::array();
        // The one-element array lets arrays and objects share one way through QJsonDocument;
        // element 0 then becomes a QVariantList or a QVariantMap, the two types widget_attribute
        // looks for.
        wrapped.push_back(value);
        const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(wrapped.dump()));
        const QVariant v = doc.array().at(0).toVariant();
        if (widget->property(attribute.c_str()) != v) widget->setProperty(attribute.c_str(), v);
    } else {
        // The same value again is no change: setting it would still send
        // the widget a property event (and a restyle) each time.
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        const QVariant v(QString::fromStdString(text));
        if (widget->property(attribute.c_str()) != v) widget->setProperty(attribute.c_str(), v);
    }
}

// Not an exact mirror of the setter: a label's text comes back as the converted rich text, not the
// markup that was given, and a plain property comes back as a string, so 5 set under a name of its
// own reads "5". A property that was not set reads as an empty string.
Json widget_attribute(const QWidget* widget, const std::string& attribute) {
    if (widget == nullptr) return nullptr;
    if (attribute == "text") {
        if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
        if (auto* b = qobject_cast<const QAbstractButton*>(widget)) return b->text().toStdString();
        if (auto* e = qobject_cast<const QLineEdit*>(widget)) return e->text().toStdString();
        return nullptr;
    }
    if (attribute == "opacity") {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        // No effect means fully opaque, because the setter removes the effect at 1.0.
        return effect ? effect->opacity() : 1.0;
    }
    if (attribute == "disabled") return !widget->isEnabled();
    if (attribute == "active") {
        auto* b = qobject_cast<const QAbstractButton*>(widget);
        return b != nullptr && b->isChecked();
    }
    // Gives -1 when the font was specified in points, as Qt then has no pixel size to report.
    if (attribute == "font_size") return widget->font().pixelSize();
    const QVariant v = widget->property(attribute.c_str());
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QVariantMap) {
        const QJsonArray wrapped{QJsonValue::fromVariant(v)};
        return Json::parse(QJsonDocument(wrapped).toJson(QJsonDocument::Compact).toStdString())[0];
    }
    return v.toString().toStdString();
}

void NotificationQueue::push(Notification n) {
    std::lock_guard lock(mutex_);
    // The sequence number is taken under the same lock as the push, so equal priorities leave in
    // the order their pushes got the lock.
    heap_.push({std::move(n), next_seq_++});
}

std::optional<Notification> NotificationQueue::top() const {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released even if another thread pops the
    // entry.
    return heap_.top().n;
}

std::optional<Notification> NotificationQueue::pop() {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    Notification n = heap_.top().n;
    heap_.pop();
    return n;
}

std::vector<Notification> NotificationQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<Notification> out;
    while (!heap_.empty()) {
        out.push_back(heap_.top().n);
        heap_.pop();
    }
    return out;
}

// A priority queue cannot be searched or erased from within, so it is emptied in queue order and
// the survivors are pushed back. That order makes the first match the one nearest the head.
// Survivors keep their sequence numbers, so ties stay in their old order: with A, B, A at equal
// priority, removing one A leaves B, A.
std::size_t NotificationQueue::remove(const std::string& message, bool all) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> kept;
    std::size_t removed = 0;
    while (!heap_.empty()) {
        Entry e = heap_.top();
        heap_.pop();
        if (e.n.message == message && (all || removed == 0)) {
            ++removed;
        } else {
            kept.push_back(std::move(e));
        }
    }
    for (auto& e : kept) heap_.push(std::move(e));
    return removed;
}

// A snapshot: with producers on other threads it may be out of date at once, so take an entry by
// testing pop's result rather than size.
std::size_t NotificationQueue::size() const {
    std::lock_guard lock(mutex_);
    return heap_.size();
}

bool native_warning(const QString& title, const QString& text) {
    std::function<bool(const QString&, const QString&)> hook;
    {
        std::lock_guard lock(g_hooks);
        hook = g_warning_hook;
    }
    if (hook) return hook(title, text);
    return QMessageBox::warning(nullptr, title, text, QMessageBox::Ok) == QMessageBox::Ok;
}

void set_native_warning_hook(std::function<bool(const QString&, const QString&)> hook) {
    std::lock_guard lock(g_hooks);
    g_warning_hook = std::move(hook);
}

bool show_alert() { return native_warning(kDiskFullTitle, kDiskFullText); }

bool native_question(const QString& title, const QString& text) {
    std::function<bool(const QString&, const QString&)> hook;
    {
        std::lock_guard lock(g_hooks);
        hook = g_warning_hook;
    }
    if (hook) return hook(title, text);
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok | QMessageBox::Cancel);
    // Keeps the question above other windows, as it has no parent window to stay in front of.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Ok;
}

// Stops at the first taker: the hook, the desktop's service, then tray_message. Of the icon codes
// the service is told only whether it is 16; the finer choice is made for the tray icon.
void orvacloud_notification(const QString& title, const QString& message, int timeout,
                            int icon_code) {
    std::function<void(const QString&, const QString&)> hook;
    {
        std::lock_guard lock(g_hooks);
        hook = g_notification_hook;
    }
    if (hook) {
        hook(title, message);
        return;
    }
    // The desktop's own notifications first: a desktop without a
    // notification area (and so without the tray icon's messages) shows them.
    if (client::desktop_notification(title.toStdString(), message.toStdString(), timeout,
                                     icon_code == 16)) {
        return;
    }
    tray_message(title, message, timeout, icon_code);
}

void tray_message(const QString& title, const QString& message, int timeout, int icon_code) {
    std::function<void(const QString&, const QString&)> hook;
    {
        std::lock_guard lock(g_hooks);
        hook = g_tray_message_hook;
    }
    if (hook) {
        hook(title, message);
        return;
    }
    // Without a picture there is no icon to show, so the message goes to the log below instead.
    const QIcon picture = notification_icon();
    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages() &&
        !picture.isNull()) {
        const auto icon = icon_code == 16   ? QSystemTrayIcon::Critical
                          : icon_code == 48 ? QSystemTrayIcon::Warning
                                            : QSystemTrayIcon::Information;
        // Seconds to milliseconds, at least one second: 4 gives 4000, and 0 or a negative timeout
        // gives 1000.
        const int ms = std::max(1, timeout) * 1000;
        if (g_panel_icon && g_panel_icon->isVisible()) {
            g_panel_icon->showMessage(title, message, icon, ms);
            return;
        }
        // No panel icon in the notification area: one of our own for the
        // message's time, with the application's picture.
        static QPointer<QSystemTrayIcon> own;
        // One icon is kept and reused for later messages. The application object owns it, and the
        // QPointer turns null if it is destroyed, so a new one is then made.
        if (!own) own = new QSystemTrayIcon(qApp);
        own->setIcon(picture);
        own->show();
        own->showMessage(title, message, icon, ms);
        // With the icon as its context, the timer is dropped if the icon is destroyed first.
        QTimer::singleShot(ms, own, [] {
            if (own) own->hide();
        });
    } else {
        logger::logger().info("Desktop notification: " + title.toStdString() + " - " +
                              message.toStdString());
    }
}

// The icon stays its owner's; the QPointer clears itself when the icon is deleted, so no call is
// needed to unset it.
void set_notification_tray_icon(QSystemTrayIcon* icon) { g_panel_icon = icon; }

QIcon notification_icon() {
    if (g_panel_icon && !g_panel_icon->icon().isNull()) return g_panel_icon->icon();
    if (!qApp->windowIcon().isNull()) return qApp->windowIcon();
    if (QWidget* window = root::main_window(); window != nullptr && !window->windowIcon().isNull())
        return window->windowIcon();
    return {};
}

void set_notification_hook(std::function<void(const QString&, const QString&)> hook) {
    std::lock_guard lock(g_hooks);
    g_notification_hook = std::move(hook);
}

void set_tray_message_hook(std::function<void(const QString&, const QString&)> hook) {
    std::lock_guard lock(g_hooks);
    g_tray_message_hook = std::move(hook);
}

namespace {

// Whether `host` is a literal IPv4 address in 127.0.0.0/8 or the IPv6
// loopback address.
bool is_loopback_address(const QString& host) {
    const std::string text = host.toStdString();
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool open_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const bool https = url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
    // The parsed address, not the text: "127.evil.example" is a name.
    const bool loopback = url.isValid() && url.scheme() == "http" &&
                          (url.host() == "localhost" || is_loopback_address(url.host()));
    if (!https && !loopback) {
        // toDisplayString leaves out a password in the address, so it does not reach the log.
        logger::logger().info("Refused to open a web address that is not https: " +
                              url.toDisplayString().toStdString());
        return false;
    }
    return hand_to_browser(url);
}

// Builds a file URL, which open_url would refuse, and therefore goes to the browser directly.
bool open_local_file(const QString& path) { return hand_to_browser(QUrl::fromLocalFile(path)); }

void set_browser_hook(std::function<bool(const QString&)> hook) {
    std::lock_guard lock(g_hooks);
    g_browser_hook = std::move(hook);
}

namespace {

// Draws its text itself only when that is too wide; otherwise QLabel paints it with its markup.
// The label's own text is left untouched, so reading it back gives the whole text.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        // Lets a layout shrink the label to the width of three M's; the smaller of the two is
        // taken, so a shorter text does not ask for more than it needs.
        size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QString(3, 'M'))));
        return size;
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // Parsing the markup is costly for a paint, so the plain text is rebuilt only when the
        // text has changed. Width is measured on plain text because tags would count as
        // characters.
        if (text() != seen_) {
            seen_ = text();
            QTextDocument doc;
            doc.setHtml(seen_);
            plain_ = doc.toPlainText();
        }
        const QRect box = contentsRect();
        const bool fits = fontMetrics().horizontalAdvance(plain_) <= box.width();
        // The whole text as the tooltip while it is cut, unless the owner
        // gave the label a tooltip of its own.
        if (toolTip().isEmpty() || toolTip() == own_tip_) {
            own_tip_ = fits ? QString() : plain_;
            // Set only on a change, since setToolTip sends the widget an event each time.
            if (toolTip() != own_tip_) setToolTip(own_tip_);
        }
        if (fits) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        // The cut text is drawn plain: colours or weights set inside the markup are not shown,
        // only the label's own font and palette.
        style()->drawItemText(&painter, box, static_cast<int>(alignment()), palette(), isEnabled(),
                              fontMetrics().elidedText(plain_, Qt::ElideRight, box.width()),
                              foregroundRole());
    }

private:
    QString seen_;
    QString plain_;
    QString own_tip_;
};

// The size passes through look::px here, while the "font_size" attribute sets its pixels as given.
QLabel* style_markup_label(QLabel* l, const char* id, int pixel_size, bool bold) {
    l->setObjectName(id);
    l->setTextFormat(Qt::RichText);
    QFont f = l->font();
    f.setPixelSize(look::px(pixel_size));
    f.setBold(bold);
    l->setFont(f);
    return l;
}

}  // namespace

QLabel* elided_markup_label(QWidget* parent, const char* id, int pixel_size, bool bold) {
    return style_markup_label(new ElidedLabel(parent), id, pixel_size, bold);
}

QLabel* markup_label(QWidget* parent, const char* id, int pixel_size, bool bold) {
    return style_markup_label(new QLabel(parent), id, pixel_size, bold);
}

QPushButton* hand_button(QWidget* parent, const char* id, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(id);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace orvacloud::utils_ui
