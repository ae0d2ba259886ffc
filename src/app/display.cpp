// Display changes: a change of resolution or monitors rewrites the shared
// display values, shows a notice on the message screen for 5 s and returns
// to the screen that was showing.
#include "app/display.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "app/app.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/state.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

DisplayChangeMonitor::DisplayChangeMonitor(QObject* parent, std::function<void(int, int)> callback)
    : QObject(parent), callback_(std::move(callback)) {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication there are no screen signals to connect, so the monitor stays idle
    // and its callback never runs.
    if (gui == nullptr) return;
    connect(gui, &QGuiApplication::screenAdded, this, [this](QScreen*) { changed(); });
    connect(gui, &QGuiApplication::screenRemoved, this, [this](QScreen*) { changed(); });
    // The new primary is watched before its size is reported; otherwise later resizes would still
    // be taken from the former one.
    connect(gui, &QGuiApplication::primaryScreenChanged, this, [this](QScreen* screen) {
        watch(screen);
        changed();
    });
    watch(QGuiApplication::primaryScreen());
}

void DisplayChangeMonitor::watch(QScreen* screen) {
    // One screen is followed at a time. The QPointer turns null when Qt deletes a removed screen,
    // so disconnect is not called on a dead object.
    if (watched_) disconnect(watched_, nullptr, this, nullptr);
    watched_ = screen;
    if (screen != nullptr) {
        connect(screen, &QScreen::geometryChanged, this, [this](const QRect&) { changed(); });
    }
}

void DisplayChangeMonitor::changed() {
    // The size is read afresh instead of coming from the signal, so a second monitor being added
    // also reports the primary display, even at an unchanged size.
    const auto [width, height] = utils_ui::get_display_settings();
    if (callback_) callback_(width, height);
}

// Each call creates another monitor, owned by this object, so a second call would report every
// change twice.
void OrvaCloud::on_start() {
    // The Qt screen signals tell of display changes on every platform.
    new DisplayChangeMonitor(this, [this](int w, int h) { update_windows_resolution(w, h); });
}

void OrvaCloud::update_windows_resolution(int width, int height) {
    // Queued even for a caller on the UI thread: the signal handler returns first, and Qt drops
    // the call if this object is destroyed before it runs.
    QMetaObject::invokeMethod(
        this, [this, width, height] { apply_display_change(width, height); }, Qt::QueuedConnection);
}

void res_change_screen(OrvaCloud* app) {
    auto* root = app->root();
    if (root == nullptr) return;
    root->push("popup");
    auto* popup = root->get_screen("popup");
    utils_ui::set_widget_attribute(popup->widget("popup_title"), "text",
                                   "Screen resolution changed");
    utils_ui::set_widget_attribute(popup->widget("popup_text"), "text", "Optimizing display...");
    const auto [dpi, factor] = utils_ui::get_scaling_factor();
    logger::logger().info(std::to_string(app->window()->logicalDpiX()));
    logger::logger().info("my dpi " + std::to_string(dpi));
    // The host's font_adjuster was already divided by the scale factor, so multiplying by it here
    // cancels out: at height 1080 and factor 1.5 the title gets 16 * 720 * kFontFactor * 1.5,
    // which is 16 * 1080 * kFontFactor.
    utils_ui::set_widget_attribute(popup->widget("popup_title"), "font_size",
                                   16 * root::host().font_adjuster * factor);
    utils_ui::set_widget_attribute(popup->widget("popup_text"), "font_size",
                                   14 * root::host().font_adjuster * factor);
}

void OrvaCloud::apply_display_change(int width, int height) {
    const double old_width = initialize::state().screen_width;
    const double old_height = initialize::state().screen_height;
    const auto [new_dpi, factor] = utils_ui::get_scaling_factor();
    dpi = new_dpi;
    logger::logger().info("Display configuration changed from: width=" +
                          std::to_string(static_cast<long long>(old_width)) +
                          ", height=" + std::to_string(static_cast<long long>(old_height)) +
                          " to width=" + std::to_string(width) +
                          ", height=" + std::to_string(height));
    initialize::set_screen_size(width, height);
    root::host().font_adjuster = factor > 0 ? height / factor * utils_ui::kFontFactor : 0;
    // The look is chosen by the unscaled height: 1080 at factor 1.5 gives 720. A factor of 0 would
    // divide by zero, so the height is then used as it is.
    utils_ui::look::apply(utils_ui::look::scale_for_display(
        static_cast<int>(std::lround(height / (factor > 0 ? factor : 1.0)))));
    if (root_ == nullptr) return;
    // A change while the notice of an earlier one shows returns to the
    // screen from before the first change, not to the notice.
    if (!display_return_timer_.isActive()) display_return_screen = root_->current();
    // Runs from the event loop and not inline, so the return screen above is recorded before the
    // push makes "popup" current.
    QTimer::singleShot(0, this, [this] { res_change_screen(this); });
    show_window();
    QTimer::singleShot(200, this, [this] {
        if (window_) window_->raise();
    });
    root_->transition().duration_ms = 0;
    root::host().scaling_factor = factor;
    sync_engine::state().scaling_factor = factor;
    if (display_return_screen == "setting_screen") root_->transition().none = true;
    // Starting a running timer restarts it: with 5000 ms, a second change after 3 s moves the
    // return from 5 s to 8 s.
    display_return_timer_.start(display_return_ms);
}

}  // namespace orvacloud::main
