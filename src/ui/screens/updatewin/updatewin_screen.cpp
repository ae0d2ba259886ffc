/*
 * Shows an update notice driven by properties set on its widgets, and downloads and starts the
 * installer. eventFilter turns those properties into entries of actions_, press runs the entry of
 * the clicked button, and update_orvacloud fetches the file in a pool thread that reports back
 * through run_on_ui. download_ is both the cancel flag shared with that thread and the mark that a
 * download is running, so it must be reset when one ends. Apart from this, layout and resize
 * events fit the labels to their wrapped text and then let the window grow.
 */
#include "ui/screens/updatewin/updatewin_screen.h"
#include "ui/kit/look.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logger.h"
#include "client/client.h"
#include "client/installer.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/screens/updatewin/ids.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

namespace uw_ids = updatewin_ids;

// Milliseconds between a successful start of the installer and the exit of the app.
int exit_delay_ms = 1000;

// Word wrap is what makes the label's height depend on its width, which fit_to_text relies on.
QLabel* message_label(const char* id, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(id);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

NotificationWin::NotificationWin() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(utils_ui::look::px(20), utils_ui::look::px(14),
                               utils_ui::look::px(20), utils_ui::look::px(14));
    layout->setSpacing(utils_ui::look::px(8));
    updatewin_title = message_label(uw_ids::updatewin_title, this);
    utils_ui::look::set_role(updatewin_title, utils_ui::look::Role::heading);
    utils_ui::look::set_text_size(updatewin_title, 17, true);

    layout->addWidget(updatewin_title);
    updatewin_msg1 = message_label(uw_ids::updatewin_msg1, this);
    layout->addWidget(updatewin_msg1);
    updatewin_msg2 = message_label(uw_ids::updatewin_msg2, this);
    layout->addWidget(updatewin_msg2);
    auto* row1 = new QWidget(this);
    row1->setObjectName(uw_ids::noti_layout1);
    auto* progress_row = new QVBoxLayout(row1);
    progress_row->setContentsMargins(0, 0, 0, 0);
    updatewin_progress = new QProgressBar(row1);
    updatewin_progress->setObjectName(uw_ids::updatewin_progress);
    updatewin_progress->setTextVisible(false);
    updatewin_progress->setVisible(false);
    progress_row->addWidget(updatewin_progress);
    updatewin_msg3 = message_label(uw_ids::updatewin_msg3, row1);
    progress_row->addWidget(updatewin_msg3);
    layout->addWidget(row1);
    error_label = message_label(uw_ids::error_label, this);
    // Markup inside an error text is shown as typed and not rendered.
    error_label->setTextFormat(Qt::PlainText);
    utils_ui::look::set_role(error_label, utils_ui::look::Role::error);
    layout->addWidget(error_label);
    layout->addStretch(1);
    download_url = new QLabel(this);
    download_url->setObjectName(uw_ids::download_url);
    download_url->setTextFormat(Qt::PlainText);
    // Never shown and in no layout: the label only carries the installer's address, which
    // update_orvacloud reads back from its text.
    download_url->setVisible(false);
    auto* row2 = new QWidget(this);
    row2->setObjectName(uw_ids::noti_layout2);
    auto* buttons = new QHBoxLayout(row2);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    updatewin_btn1 = new QPushButton(row2);
    updatewin_btn1->setObjectName(uw_ids::updatewin_btn1);
    updatewin_btn2 = new QPushButton(row2);
    updatewin_btn2->setObjectName(uw_ids::updatewin_btn2);
    updatewin_btn3 = new QPushButton(row2);
    updatewin_btn3->setObjectName(uw_ids::updatewin_btn3);
    int n = 1;
    utils_ui::look::set_role(updatewin_btn1, utils_ui::look::Role::secondary);
    utils_ui::look::set_role(updatewin_btn2, utils_ui::look::Role::primary);
    utils_ui::look::set_role(updatewin_btn3, utils_ui::look::Role::primary);
    for (QPushButton* b : {updatewin_btn1, updatewin_btn2, updatewin_btn3}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumWidth(utils_ui::look::px(96));
        // A button stays hidden until an on_press property gives it an action.
        b->setVisible(false);
        // From here on, a dynamic property set on the button passes through eventFilter, which
        // removes it again whatever its name is.
        b->installEventFilter(this);
        buttons->addWidget(b);
        // n is captured by value, so each button keeps its own number, 1 to 3; actions_ is indexed
        // with that number less one.
        QObject::connect(b, &QPushButton::clicked, this, [this, n] { press(n); });
        ++n;
    }
    updatewin_progress->installEventFilter(this);
    buttons->addStretch(1);
    layout->addWidget(row2);
}

void NotificationWin::on_pre_enter() { utils_ui::place_window_for("updatewin", this); }

void NotificationWin::on_leave() { error_label->clear(); }

// The base class handles the event first, so the labels are measured against the updated layout. A
// changed text reaches this as a LayoutRequest, a changed width as a Resize.
bool NotificationWin::event(QEvent* event) {
    const bool handled = root::Screen::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) fit_to_text();
    return handled;
}

void NotificationWin::fit_to_text() {
    QLayout* box = layout();
    if (box == nullptr) return;
    // The layout alone keeps a wrapped label at one line when the texts
    // change after the window took its size: each gets its own height.
    const QMargins margins = box->contentsMargins();
    // The width left for text: a window 400 wide with margins of 20 on both sides gives 360. The
    // lower bound of 1 covers a window narrower than its margins.
    const int width = std::max(1, this->width() - margins.left() - margins.right());
    for (QLabel* label :
         {updatewin_title, updatewin_msg1, updatewin_msg2, updatewin_msg3, error_label}) {
        // An empty label takes no height, and the -1 that heightForWidth gives when height does
        // not depend on width becomes 0.
        const int need = label->text().isEmpty() ? 0 : std::max(0, label->heightForWidth(width));
        // Setting a minimum height asks for another layout pass, which calls this method again.
        // Writing only a changed value is what ends that cycle.
        if (label->minimumHeight() != need) label->setMinimumHeight(need);
    }
    // This runs inside a layout pass, often one the window's own resize
    // started (the placement, or the size the window manager gave).  A
    // window resized from in there keeps its content at the old size: the
    // main window's layout does not take a new size while it is applying
    // one, and the messages were squeezed over each other.  The window
    // grows after the pass.
    if (growth_pending_) return;
    // Several events may arrive before the timer fires; the flag folds them into one grow_window
    // call.
    growth_pending_ = true;
    QTimer::singleShot(0, this, [this] { grow_window(); });
}

void NotificationWin::grow_window() {
    // Cleared before the early returns below; otherwise one skipped run would block all later
    // growth.
    growth_pending_ = false;
    QLayout* box = layout();
    root::Root* manager = root::running_root();
    QWidget* window = root::main_window();
    if (box == nullptr || manager == nullptr || manager->current() != uw_ids::kScreen ||
        window == nullptr || !isVisible()) {
        // The call comes from a timer, so another screen may have become current since; its window
        // must not be resized for these texts.
        return;
    }
    // With a content minimum of 260 and a height of 220, 40 are missing: the window becomes 40
    // taller and moves up 20 to stay centred, though not above y = 0. It grows only; shorter texts
    // do not shrink it.
    const int missing = box->totalMinimumSize().height() - height();
    if (missing <= 0) return;
    window->setFixedSize(window->width(), window->height() + missing);
    window->move(window->x(), std::max(0, window->y() - missing / 2));
}

// The widgets are controlled by setting properties on them: on_press binds an action and shows the
// button, off_press unbinds it, removed hides the widget.
bool NotificationWin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::DynamicPropertyChange) {
        const QByteArray name = static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName();
        auto* widget = qobject_cast<QWidget*>(watched);
        const QVariant value = watched->property(name.constData());
        // Removing the property at the end of this branch sends a second change event, now with an
        // invalid value. Returning here keeps that event from being taken for a new command.
        if (widget == nullptr || !value.isValid()) return false;
        const int button = widget == updatewin_btn1   ? 1
                           : widget == updatewin_btn2 ? 2
                           : widget == updatewin_btn3 ? 3
                                                      : 0;
        if (name == "removed" && value.toBool()) {
            widget->setVisible(false);
            if (button != 0) actions_[button - 1].clear();
            // The progress line goes with its bar, so a new filling shows
            // nothing of an earlier download.
            if (widget == updatewin_progress) updatewin_msg3->clear();
        } else if (name == "on_press" && button != 0) {
            // Replaces an earlier action, so a button holds one at a time.
            actions_[button - 1] = value.toString().toStdString();
            widget->setVisible(true);
        } else if (name == "off_press" && button != 0) {
            // Unbinds only the action that is named: off_press "quit" on a button that now holds
            // "logout" changes nothing. The button stays visible either way.
            if (actions_[button - 1] == value.toString().toStdString()) {
                actions_[button - 1].clear();
            }
        }
        // Forget the value, so the same one set again is seen again.
        watched->setProperty(name.constData(), QVariant());
    }
    return root::Screen::eventFilter(watched, event);
}

void NotificationWin::press(int button) {
    // A copy, since the handler may lead to changes in actions_ while it runs. at() throws for a
    // number outside the array.
    const std::string action = actions_.at(button - 1);
    if (action == "cancel_app_update") {
        cancel_app_update();
    } else if (action == "quit") {
        quit();
    } else if (action == "logout") {
        logout();
    } else if (action == "update_orvacloud") {
        update_orvacloud();
    } else if (!action.empty()) {
        // A button without an action is silently ignored; only a name not matched above is logged.
        logger::logger().warning("Unknown action of the update window: " + action);
    }
}

void NotificationWin::cancel_app_update() {
    auto* manager = root::running_root();
    if (manager == nullptr) return;
    const std::string back = manager->transition().screen_out;
    // Goes back to the screen named by the transition. When that is empty or this window itself,
    // the tray screen is used, so cancelling does not push the update window again.
    manager->push(back.empty() || back == "updatewin" ? "orva_cloud_tray" : back);
}

void NotificationWin::quit() { root::exit_app(); }

void NotificationWin::logout() {
    error_label->clear();
    client::logout();
}

// Takes one of three ways: the App Store page on macOS, the download page where no installer can
// run, or else a download that ends in install_executable or update_orvacloud_failure.
void NotificationWin::update_orvacloud() {
    if (client::is_darwin()) {
        const auto id = client::config_text("appleAppId");
        const std::string page = id && !id->empty() ? "https://apps.apple.com/app/id" + *id : "";
        // A missing or empty id gives an empty page, which ends in the same message as a page that
        // fails to open; open_url is not called for it.
        if (page.empty() || !utils_ui::open_url(QString::fromStdString(page))) {
            error_label->setText("The App Store page could not be opened. Please try again.");
            return;
        }
        auto* manager = root::running_root();
        if (manager == nullptr) return;
        // Someone who came from the login screen returns to it with the window still shown;
        // otherwise the tray screen is pushed and the window hidden.
        if (manager->transition().screen_out == "login") {
            manager->push("login");
        } else {
            manager->push("orva_cloud_tray");
            if (auto* window = root::main_window()) window->hide();
        }
        return;
    }
    if (!client::installers_run_here()) {
        // No installer runs on this system: the download page has the
        // update, and the client goes on running.
        on_download_click();
        return;
    }
    if (download_) return;  // one download at a time
    // Both buttons leave the screen until the download ends.
    updatewin_btn1->setVisible(false);
    updatewin_btn2->setVisible(false);
    updatewin_msg1->clear();
    updatewin_msg2->clear();
    error_label->clear();
    // The bar counts thousandths, so its range does not depend on the file size; update_progress
    // scales to it.
    updatewin_progress->setRange(0, 1000);
    updatewin_progress->setValue(0);
    updatewin_progress->setVisible(true);
    updatewin_msg3->setText("Downloading Update");
    // Read here on the UI thread, because the pool thread must not touch the label.
    const std::string url = download_url->text().toStdString();
    // Owned jointly by the window and the pool task, so the flag is still valid for the download
    // after the window is destroyed.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    download_ = cancel;
    QPointer<NotificationWin> self(this);
    start_in_pool([self, url, cancel] {
        auto file = client::download_installer(
            url,
            [self](std::int64_t received, std::int64_t total) {
                // Progress is reported from the download's side, so it is passed to the UI thread,
                // where self is checked: it is null once the window is gone.
                run_on_ui([self, received, total] {
                    if (self) self->update_progress(received, total);
                });
            },
            cancel.get());
        run_on_ui([self, file, cancel] {
            if (!self || cancel->load()) {
                // Nobody is left to install the finished file, so it is discarded here. download_
                // is left alone on this path, as the window may no longer exist.
                if (file.ok()) client::discard_installer(*file);
                return;
            }
            // Reset before either outcome, or Retry would return at the check for a running
            // download.
            self->download_.reset();
            if (file.ok()) {
                self->install_executable(*file);
            } else {
                self->update_orvacloud_failure(file.error());
            }
        });
    });
}

NotificationWin::~NotificationWin() {
    // The destructor does not wait for the pool thread; it only raises the flag that
    // download_installer was given.
    if (download_) download_->store(true);
}

void NotificationWin::update_progress(std::int64_t received, std::int64_t total) {
    // A report that arrives after the end is dropped, so it cannot overwrite the completion or
    // error text.
    if (!download_) return;
    // Without a known total the bar stays put and only the text changes. With one, 3 MB of 12 MB
    // sets the bar to 250 of 1000.
    if (total > 0) {
        updatewin_progress->setValue(
            static_cast<int>(1000.0 * static_cast<double>(received) / static_cast<double>(total)));
    }
    updatewin_msg3->setText(
        QString::fromStdString(client::download_progress_text(received, total)));
}

void NotificationWin::update_orvacloud_failure(const std::string& text) {
    updatewin_msg3->setText(QString::fromStdString(text));
    // Only the caption changes: a click still runs the action that button 2 held before the
    // download.
    updatewin_btn2->setText("Retry");
    updatewin_progress->setValue(0);
    // The first button returns only if it still has an action, which may have been unbound during
    // the download; the second returns in any case.
    updatewin_btn1->setVisible(!actions_[0].empty());
    updatewin_btn2->setVisible(true);
}

void NotificationWin::install_executable(const std::filesystem::path& installer) {
    updatewin_msg3->setText("Download complete");
    auto started = client::start_installer(installer);
    if (!started.ok()) {
        // A file that cannot be started is discarded and handled like a failed download, so a
        // retry fetches it anew.
        client::discard_installer(installer);
        update_orvacloud_failure(started.error());
        return;
    }
    // The event loop runs on during the delay, so the completion text stays visible. Destroying
    // this window first would drop the timer and with it the exit.
    QTimer::singleShot(exit_delay_ms, this, [] { root::exit_app(); });
}

void NotificationWin::on_download_click() {
    if (auto* window = root::main_window()) {
        window->hide();
        // Adds the minimized bit and keeps the others, so a maximized window does not lose that
        // state.
        window->setWindowState(window->windowState() | Qt::WindowMinimized);
    }
    // Without a configured address no page opens, though the window has already been hidden.
    if (auto page = client::config_text("appDownloadURL")) {
        utils_ui::open_url(QString::fromStdString(*page));
    }
}

void NotificationWin::set_exit_delay_ms(int ms) { exit_delay_ms = ms; }

}  // namespace orvacloud::main
