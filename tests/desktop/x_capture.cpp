#include "desktop/x_capture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/app_fixture.h"
#include "desktop/desktop_fixture.h"

namespace orvacloud::testing {

QImage x_capture(QWidget* window) {
    if (window == nullptr || !window->isVisible()) return {};
    QScreen* screen = window->screen();
    if (screen == nullptr) return {};
    // On xcb this reads the display's pixels at the window's place from
    // the X server (GetImage), in the window's own device pixels.
    const qreal ratio = window->devicePixelRatioF();
    const QPixmap shot = screen->grabWindow(window->winId(), 0, 0, qRound(window->width() * ratio),
                                            qRound(window->height() * ratio));
    return shot.toImage().convertToFormat(QImage::Format_RGB32);
}

namespace {

// The most common colour of `image` and how many pixels have it.
std::pair<QRgb, long> most_common(const QImage& image) {
    std::unordered_map<QRgb, long> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) ++counts[line[x] | 0xFF000000u];
    }
    std::pair<QRgb, long> best{qRgb(0, 0, 0), 0};
    for (const auto& [colour, n] : counts) {
        if (n > best.second) best = {colour, n};
    }
    return best;
}

}  // namespace

QRgb dominant_colour(const QImage& image) { return most_common(image).first; }

double flat_share(const QImage& image) {
    if (image.isNull() || image.width() == 0 || image.height() == 0) return 1.0;
    return static_cast<double>(most_common(image).second) /
           (static_cast<double>(image.width()) * image.height());
}

bool x_painted(QWidget* window, QImage* last) {
    QImage shot;
    // A window can take a few turns of the event loop to be drawn after it
    // is mapped; one that stays flat for the whole wait is not drawn.
    const bool drawn = wait_until(
        [&] {
            if (!x_viewable(window)) return false;
            shot = x_capture(window);
            return flat_share(shot) < 0.995;
        },
        std::chrono::seconds(15));
    if (last != nullptr) *last = shot;
    return drawn;
}

}  // namespace orvacloud::testing
