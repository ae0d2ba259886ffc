/*
 * Works out how large each screen's window is and puts it in the middle of the primary display.
 * The display's proportions select a set of factors, and the factors times the physical display
 * size give the window size. Placement then divides both by the scaling factor, so display and
 * window are in the same units before centring. place_window_for runs the whole path, computing
 * the size at once and moving the window on a later turn of the event loop.
 */
#include "ui/kit/window_size.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <cstdio>

#include "base/logger.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/host.h"

namespace orvacloud::utils_ui {

namespace {

struct Factors {
    double w;
    double h;
};

// Factors for the classes 1.6, 2.1, 1.5, 1.3 / 1.2 and every other class.
struct Row {
    Factors c16, c21, c15, c13, other;
};

// Classes are compared as the text aspect_class makes, so a 1920 x 1080 display, class "1.8",
// takes the last column.
Factors pick(const Row& row, const std::string& cls) {
    if (cls == "1.6") return row.c16;
    if (cls == "2.1") return row.c21;
    if (cls == "1.5") return row.c15;
    if (cls == "1.3" || cls == "1.2") return row.c13;
    return row.other;
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

std::string aspect_class(double width, double height) {
    char buf[64];
    // printf rounds the exact binary value, halfway cases to even.
    std::snprintf(buf, sizeof buf, "%.1f", width / height);
    return buf;
}

// On 1920 x 1080 "setting_screen" takes 0.68 and 0.7, which gives 1305.6 x 756. A name not listed
// here is no error: it gets the last table, 864 x 626.4 on the same display.
std::pair<double, double> window_size_for(const std::string& name,
                                          std::pair<double, double> display) {
    const auto [sw, sh] = display;
    Factors f{};
    if (name == "setting_screen") {
        f = pick({{0.75, 0.75}, {0.56, 0.8}, {0.72, 0.75}, {0.9, 0.75}, {0.68, 0.7}},
                 aspect_class(sw, sh));
    } else if (name == "peershare" || name == "openlink") {
        f = {0.27, 0.46};
    } else if (name == "folder_picker" || name == "backup_picker") {
        f = pick({{0.65, 0.75}, {0.56, 0.8}, {0.72, 0.75}, {0.7, 0.75}, {0.58, 0.75}},
                 aspect_class(sw, sh));
    } else if (name == "faultwin" || name == "popup") {
        f = {0.3, 0.3};
    } else if (name == "updatewin") {
        f = {0.3, 0.25};
    } else if (name == "orva_cloud_tray") {
        f = {0.185, 0.5};
    } else {
        f = pick({{0.45, 0.53}, {0.4, 0.6}, {0.45, 0.53}, {0.55, 0.52}, {0.45, 0.58}},
                 aspect_class(sw, sh));
    }
    return {f.w * sw, f.h * sh};
}

std::pair<double, double> screen_width_height(const std::string& screen_name,
                                              double* font_adjuster) {
    const auto [w, h] = get_display_settings();
    if (font_adjuster != nullptr) *font_adjuster = h * kFontFactor;
    return window_size_for(screen_name, {w, h});
}

// On a 1920-wide display at origin 0, a window 864 wide starts at 528. A window larger than the
// display starts before the origin, equally far over both edges.
std::pair<double, double> centred_top_left(std::pair<double, double> origin,
                                           std::pair<double, double> display,
                                           std::pair<double, double> size) {
    return {origin.first + (display.first - size.first) / 2,
            origin.second + (display.second - size.second) / 2};
}

void set_frameless(QWidget* window, bool frameless) {
    // Leaves early when nothing changes, as setWindowFlags would otherwise hide the window for no
    // gain.
    if (window == nullptr || window->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless) {
        return;
    }
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::FramelessWindowHint, frameless);
    QWindow* handle = window->windowHandle();
    if (window->isVisible() && handle != nullptr) {
        // Records the flags in the widget without Qt's hiding and recreating; the next line passes
        // them to the native window. Both are needed, or the two would disagree.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

void auto_set_window_top_left(QWidget* window, double window_width, double window_height,
                              double scaling_factor) {
    if (window == nullptr) return;
    // A zero or negative factor would break the divisions below, so it counts as 1.
    const double sf = scaling_factor > 0 ? scaling_factor : 1.0;
    const auto [pw, ph] = get_display_settings();
    const double sw = pw / sf;
    const double sh = ph / sf;
    const double ww = window_width / sf;
    const double wh = window_height / sf;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint(0, 0);
    logger::logger().info("Main display resolution-" + number_text(sw) + "x" + number_text(sh));
    const auto [left, top] =
        centred_top_left({double(origin.x()), double(origin.y())}, {sw, sh}, {ww, wh});
    set_frameless(window, false);
    // Fixing the size also stops the user from resizing the window. The rounded size is what
    // size() returns for the geometry below.
    window->setFixedSize(static_cast<int>(std::lround(ww)), static_cast<int>(std::lround(wh)));
    // The window's own area goes to the place, whatever frame the window
    // manager gives it.  A frame's place (move()) is worked out from the
    // frame Qt last saw: none right after the frameless tray panel, the
    // title bar after a framed screen, so the same screen would come back
    // a title bar lower the second time.
    const QPoint place(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
    window->setGeometry(QRect(place, window->size()));
}

void place_window_for(const std::string& screen_name, QObject* owner) {
    // The size is taken now, but the window and the scaling factor are read when the timer fires,
    // so a window created in between is still found.
    const auto [w, h] = screen_width_height(screen_name);
    QTimer::singleShot(0, owner, [w = w, h = h] {
        if (auto* window = root::main_window()) {
            auto_set_window_top_left(window, w, h, root::host().scaling_factor);
        }
    });
}

}  // namespace orvacloud::utils_ui
