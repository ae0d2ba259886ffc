/*
 * Reads back the pixels the X server shows for a widget and judges them. display_capture() copies
 * that part of the root window into an RGB32 image, and the measuring functions work on such
 * images alone: the most frequent colour of a box counts as its background, and the pixel that
 * contrasts most with it as its foreground. screen_faults() joins the two sides, taking text boxes
 * from the live widgets and scaling them to device pixels before measuring. The picture must
 * therefore be of the same window in the same layout, or the boxes lie beside their text.
 */
#include "desktop/screen_check.h"

#include <xcb/xcb.h>

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QWidget>
#include <QtMath>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "app/app_fixture.h"
#include "desktop/desktop_fixture.h"
#include "desktop/layout_check.h"

namespace orvacloud::testing {

namespace {

// xcb hands out replies as malloc'ed blocks that the caller owns, so they go back through free(),
// not delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
// With a null error argument a failed request just gives a null reply, so each Reply is tested
// before it is read.
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// One colour channel of a pixel of the display's visual, as 0..255.
struct Channel {
    // A zero mask leaves these defaults, which keep the division in of() valid.
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 1;
    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        // The mask's bits are contiguous, so the shifted mask is also the channel's largest value:
        // 0xf800 gives shift 11 and max 31.
        max = m >> shift;
    }
    int of(uint32_t pixel) const {
        // Scaled so that the largest value becomes 255 at any channel width: with max 31, 31 gives
        // 255 and 16 gives 131 (rounded down).
        return mask == 0 ? 0 : static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    }
};

// The result points into the connection's setup data, so it is never freed and lives as long as
// the connection. Null when no screen lists the id.
const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t id) {
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == id) return v.data;
            }
        }
    }
    return nullptr;
}

// A depth says how many bits carry colour, the format how many each pixel takes in memory: depth
// 24 is commonly stored in 32 bits. Reading the image needs the latter.
const xcb_format_t* find_format(const xcb_setup_t* setup, uint8_t depth) {
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == depth) return f.data;
    }
    return nullptr;
}

// Undoes the sRGB transfer curve, since luminance is a weighted sum of linear light, not of stored
// channel values.
double linear(int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c) {
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

// `box` must lie inside `shot`, as rows are read without a bounds check; the callers clip it
// first. On a tie the colour that reached the count first wins.
QRgb most_common(const QImage& shot, const QRect& box) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int best_count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            // Alpha is forced to opaque so that equal colours share one key whatever the unused
            // byte of an RGB32 pixel holds.
            const QRgb c = row[x] | 0xff000000u;
            const int n = ++counts[c];
            if (n > best_count) {
                best_count = n;
                best = c;
            }
        }
    }
    return best;
}

// Only characters of the Private Use Area: the symbols of an icon font.
bool symbols_only(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (c.unicode() < 0xE000 || c.unicode() > 0xF8FF) return false;
    }
    return true;
}

std::string hex(QRgb c) { return QColor(c).name().toStdString(); }

}  // namespace

QImage display_capture(QWidget* widget) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || widget == nullptr) return {};
    // The window the widget is drawn in: a widget inside it has no X
    // window of its own (asking for one would make it native).
    QWidget* window = widget->window();
    // Qt's own connection: the requests that drew the window went out on
    // it before this one, so the picture holds them.
    xcb_connection_t* c = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    if (!geometry) return {};
    const xcb_window_t root = geometry->root;
    Reply<xcb_translate_coordinates_reply_t> place(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
    Reply<xcb_get_geometry_reply_t> display(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!place || !display) return {};
    // The widget's place in the window's client area, in device pixels.
    QRect part(0, 0, geometry->width, geometry->height);
    if (widget != window) {
        part = device_box(window, QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
    }
    const QRect whole(place->dst_x + part.x(), place->dst_y + part.y(), part.width(),
                      part.height());
    // The server refuses an image request that reaches beyond the root window, so only the part on
    // the display is asked for.
    const QRect area = whole & QRect(0, 0, display->width, display->height);
    if (area.isEmpty()) return {};
    // The root window where the widget lies: what the display shows
    // there, whatever the window's own depth or backing store.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(area.x()),
                      static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                      static_cast<uint16_t>(area.height()), ~0u),
        nullptr));
    if (!image) return {};
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* visual = find_visual(setup, image->visual);
    const xcb_format_t* format = find_format(setup, image->depth);
    // The loop below reads whole pixels of two or four bytes; any other packing gives a null image
    // instead of wrong colours.
    if (visual == nullptr || format == nullptr ||
        (format->bits_per_pixel != 32 && format->bits_per_pixel != 16)) {
        return {};
    }
    const int bytes = format->bits_per_pixel / 8;
    const int pad = format->scanline_pad;
    // Each row is padded to a multiple of `pad` bits: 3 pixels of 16 bits with a pad of 32 make 48
    // bits, rounded up to 64, so 8 bytes.
    const int stride = ((area.width() * format->bits_per_pixel + pad - 1) / pad) * pad / 8;
    const uint8_t* data = xcb_get_image_data(image.get());
    // A reply shorter than the rows computed would be read past its end.
    if (xcb_get_image_data_length(image.get()) < stride * area.height()) return {};
    const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
    // At the window's size: what lies off the display shows black.
    QImage shot(whole.size(), QImage::Format_RGB32);
    shot.fill(Qt::black);
    // Where the visible part starts in the picture: a window at x = -10 has its first ten columns
    // off the display, so copying starts at column 10.
    const QPoint at = area.topLeft() - whole.topLeft();
    for (int y = 0; y < area.height(); ++y) {
        const uint8_t* in = data + static_cast<std::ptrdiff_t>(y) * stride;
        auto* out = reinterpret_cast<QRgb*>(shot.scanLine(y + at.y())) + at.x();
        for (int x = 0; x < area.width(); ++x, in += bytes) {
            uint32_t pixel = 0;
            for (int b = 0; b < bytes; ++b) {
                // The most significant byte is taken first, whichever end it is stored at: with
                // the least significant byte first, 11 22 33 44 becomes 0x44332211.
                const int at = msb ? b : bytes - 1 - b;
                pixel = (pixel << 8) | in[at];
            }
            out[x] = qRgb(red.of(pixel), green.of(pixel), blue.of(pixel));
        }
    }
    return shot;
}

double contrast_ratio(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of arguments does not matter: black and white
    // give 1.05 / 0.05 = 21, equal colours 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

BoxContrast box_contrast(const QImage& shot, const QRect& box) {
    // Clipped here so that callers may pass a box reaching past the picture; with nothing left,
    // the default result is returned.
    const QRect r = box & shot.rect();
    BoxContrast out;
    if (r.isEmpty()) return out;
    out.background = most_common(shot, r);
    out.foreground = out.background;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            // One pixel is enough to set the foreground. Antialiased edges blend text into its
            // background, so the strongest pixel comes closest to the text's real colour.
            const double ratio = contrast_ratio(out.background, row[x]);
            if (ratio > out.ratio) {
                out.ratio = ratio;
                out.foreground = row[x] | 0xff000000u;
            }
        }
    }
    return out;
}

QRgb dominant_colour(const QImage& shot) {
    if (shot.isNull() || shot.width() * shot.height() == 0) return qRgb(0, 0, 0);
    return most_common(shot, shot.rect());
}

double one_colour_share(const QImage& shot) {
    // A missing picture counts as one colour, so painted_on_screen() treats a failed capture as
    // not drawn yet and tries again.
    if (shot.isNull() || shot.width() * shot.height() == 0) return 1;
    const QRgb mode = most_common(shot, shot.rect());
    long long same = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x) same += (row[x] | 0xff000000u) == mode;
    }
    return static_cast<double>(same) / (static_cast<double>(shot.width()) * shot.height());
}

QRect device_box(QWidget* window, const QRect& box) {
    const qreal ratio = window->devicePixelRatioF();
    // Rounded outwards so that no partly covered pixel is lost. At a ratio of 1.5, columns 1 to 3
    // span 1.5 to 6 and become device columns 1 to 5.
    return QRect(
        QPoint(qFloor(box.left() * ratio), qFloor(box.top() * ratio)),
        QPoint(qCeil((box.right() + 1) * ratio) - 1, qCeil((box.bottom() + 1) * ratio) - 1));
}

bool painted_on_screen(QWidget* widget, QImage* last) {
    QImage shot;
    // A widget can take a few turns of the event loop to be drawn after it
    // shows; one that stays one colour for the whole wait is not drawn.
    const bool drawn = wait_until(
        [&] {
            if (!x_viewable(widget)) return false;
            shot = display_capture(widget);
            // A few stray pixels are not enough: of 20000 pixels, more than 100 must differ from
            // the main colour.
            return one_colour_share(shot) < 0.995;
        },
        std::chrono::seconds(15));
    // Handed over on failure too, so the caller can save what was seen; it is null if the widget
    // never became viewable.
    if (last != nullptr) *last = shot;
    return drawn;
}

std::vector<std::string> screen_faults(QWidget* window, const QImage& shot) {
    std::vector<std::string> faults;
    if (shot.isNull()) return {"the X server gave no picture of the window"};
    if (one_colour_share(shot) >= 1.0) {
        faults.push_back("the window is one colour (" + hex(shot.pixel(0, 0)) + ") over its " +
                         std::to_string(shot.width()) + "x" + std::to_string(shot.height()) +
                         " pixels");
    }
    for (const auto& t : text_boxes(window)) {
        // A box scrolled or placed off the picture shrinks to nothing here and is skipped, not
        // reported.
        const QRect box = device_box(window, t.box) & shot.rect();
        if (box.width() < 2 || box.height() < 2) continue;
        const BoxContrast measured = box_contrast(shot, box);
        // Icon font symbols are held to their own limit, and are named "(symbol)" in the fault
        // because their code points print as nothing readable.
        const bool symbol = symbols_only(QString::fromStdString(t.text).trimmed());
        const double least = symbol ? kSymbolContrast : kTextContrast;
        if (measured.ratio >= least) continue;
        std::ostringstream out;
        out.precision(2);
        out << std::fixed << widget_name(t.widget) << " \"" << (symbol ? "(symbol)" : t.text)
            << "\": contrast " << measured.ratio << ":1 (" << hex(measured.foreground) << " on "
            << hex(measured.background) << " at " << box.x() << "," << box.y() << " " << box.width()
            << "x" << box.height() << "), under " << least << ":1";
        faults.push_back(out.str());
    }
    return faults;
}

std::string save_capture(const QImage& shot, const std::string& dir, const std::string& name) {
    std::error_code ec;
    // The error is not looked at here: without the directory the save below fails, and the empty
    // string returned tells the caller.
    std::filesystem::create_directories(dir, ec);
    const std::string file = (std::filesystem::path(dir) / (name + ".png")).string();
    return shot.save(QString::fromStdString(file), "PNG") ? file : std::string();
}

std::string capture_dir() {
    const char* dir = std::getenv("ORVACLOUD_CAPTURE_DIR");
    // A variable set to nothing counts as unset, so the captures then go under the current
    // directory.
    if (dir != nullptr && *dir != '\0') return dir;
    return (std::filesystem::current_path() / "desktop-captures").string();
}

}  // namespace orvacloud::testing
