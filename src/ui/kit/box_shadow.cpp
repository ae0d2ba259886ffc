/*
 * Builds two blurred dark rectangles that serve as the shadow of a button. A change of elevation,
 * size or position starts a zero-delay timer; when it fires, create_shadow looks up the two layer
 * styles, turns each into a geometry, then fills and blurs a picture from it. The results lie in
 * public members for whoever draws the layers, as nothing here paints them onto the widget.
 */
#include "ui/kit/box_shadow.h"

#include <QPainter>
#include <array>
#include <cmath>
#include <vector>

#include "ui/kit/look.h"

namespace orvacloud::main {

// Levels 6, 7 and 8 repeat levels 3, 2 and 1 with the offsets negated, so their shadows fall
// upwards.
std::optional<std::pair<ShadowStyle, ShadowStyle>> shadow_row(int elevation) {
    static const std::array<std::pair<ShadowStyle, ShadowStyle>, 8> table = {{
        {{3, 6, 0.1}, {3, 6, 0.1}},
        {{3, 6, 0.16}, {3, 6, 0.23}},
        {{10, 20, 0.19}, {6, 6, 0.23}},
        {{14, 28, 0.25}, {10, 10, 0.22}},
        {{19, 38, 0.3}, {15, 12, 0.22}},
        {{-10, 20, 0.19}, {-6, 6, 0.23}},
        {{-3, 6, 0.16}, {-3, 6, 0.23}},
        {{-3, 6, 0.1}, {-3, 6, 0.1}},
    }};
    if (elevation < 1 || elevation > 8) return std::nullopt;
    return table[elevation - 1];
}

// The picture reaches three radii beyond the box on each side. A 100 x 40 box at (10, 20) with
// offset 10, radius 20 and alpha 0.19 gives size 220 x 160, position (-50, -50), fill alpha 48 and
// blur radius 5.
ShadowGeometry shadow_geometry(QPointF box_pos, QSizeF box_size, const ShadowStyle& style) {
    const double ow = box_size.width();
    const double oh = box_size.height();
    const double w = ow + style.radius * 6.0;
    const double h = oh + style.radius * 6.0;
    ShadowGeometry g;
    g.size = QSizeF(w, h);
    g.pos = QPointF(box_pos.x() - (w - ow) / 2.0, box_pos.y() - (h - oh) / 2.0 - style.offset);
    g.texture_size = QSize(static_cast<int>(w), static_cast<int>(h));
    const double x0 = (g.texture_size.width() - ow) / 2.0;
    const double y0 = (g.texture_size.height() - oh) / 2.0;
    // One is taken off because both corners get painted: 100 pixels starting at 60 end at 159. A
    // box narrower than 1 puts the right edge before the left one, which box_shadow_image takes as
    // nothing to fill.
    g.rect = QRectF(QPointF(x0, y0), QPointF(x0 + ow - 1, y0 + oh - 1));
    g.fill_alpha = static_cast<int>(255 * style.alpha);
    g.blur_radius = 0.25 * style.radius;
    return g;
}

// A Gaussian separates into a horizontal and a vertical pass, so the cost per pixel grows with the
// reach and not with its square. Radius 5 gives a reach of 15 and 31 weights.
QImage gaussian_blur(const QImage& source, double radius) {
    QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    if (radius <= 0 || image.isNull()) return image;
    const int reach = static_cast<int>(std::ceil(radius * 3));
    std::vector<double> kernel(2 * reach + 1);
    double sum = 0;
    for (int i = -reach; i <= reach; ++i) {
        kernel[i + reach] = std::exp(-(i * i) / (2 * radius * radius));
        sum += kernel[i + reach];
    }
    // With weights that sum to 1 a flat area keeps its value; the cut-off tails would otherwise
    // shift it.
    for (double& k : kernel) k /= sum;
    const int w = image.width();
    const int h = image.height();
    // A pass reads `image` throughout and writes back only once all pixels are computed. Writing
    // in place would feed blurred pixels into their neighbours.
    std::vector<double> buffer(static_cast<std::size_t>(w) * h * 4);
    auto pass = [&](bool horizontal) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double acc[4] = {0, 0, 0, 0};
                for (int i = -reach; i <= reach; ++i) {
                    // Edge pixels repeat past the border.
                    const int sx = horizontal ? std::clamp(x + i, 0, w - 1) : x;
                    const int sy = horizontal ? y : std::clamp(y + i, 0, h - 1);
                    const uchar* p = image.constScanLine(sy) + sx * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += kernel[i + reach] * p[c];
                }
                for (int c = 0; c < 4; ++c)
                    buffer[(static_cast<std::size_t>(y) * w + x) * 4 + c] = acc[c];
            }
        }
        for (int y = 0; y < h; ++y) {
            uchar* line = image.scanLine(y);
            for (int x = 0; x < w * 4; ++x) {
                line[x] = static_cast<uchar>(std::clamp(
                    std::lround(buffer[static_cast<std::size_t>(y) * w * 4 + x]), 0L, 255L));
            }
        }
    };
    pass(true);
    pass(false);
    return image;
}

QImage box_shadow_image(const ShadowGeometry& g) {
    if (g.texture_size.width() <= 0 || g.texture_size.height() <= 0) return {};
    QImage image(g.texture_size, QImage::Format_RGBA8888);
    // The blur treats colour and alpha separately, without premultiplying, so the colour of the
    // clear pixels also mixes into the soft edge.
    image.fill(utils_ui::look::kShadowClear);
    const QRectF& r = g.rect;
    if (r.right() >= r.left() && r.bottom() >= r.top()) {
        // Corners inclusive, fractional corners rounded to whole pixels.
        const int x0 = static_cast<int>(std::lround(r.left()));
        const int y0 = static_cast<int>(std::lround(r.top()));
        const int x1 = static_cast<int>(std::lround(r.right()));
        const int y1 = static_cast<int>(std::lround(r.bottom()));
        QColor fill = utils_ui::look::kShadow;
        fill.setAlpha(g.fill_alpha);
        for (int y = std::max(0, y0); y <= std::min(image.height() - 1, y1); ++y) {
            for (int x = std::max(0, x0); x <= std::min(image.width() - 1, x1); ++x) {
                image.setPixelColor(x, y, fill);
            }
        }
    }
    return gaussian_blur(image, g.blur_radius);
}

MyBoxShadow::MyBoxShadow(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    update_shadow_.setSingleShot(true);
    update_shadow_.setInterval(0);
    QObject::connect(&update_shadow_, &QTimer::timeout, this, [this] { create_shadow(); });
}

// The level starts at 1, so setting 1 on a new button schedules nothing.
void MyBoxShadow::set_elevation(int level) {
    if (level == elevation_) return;
    elevation_ = level;
    update_shadow_.start();
}

void MyBoxShadow::set_box(QPointF pos, QSizeF size) {
    if (pos == box_pos_ && size == box_size_) return;
    box_pos_ = pos;
    box_size_ = size;
    update_shadow_.start();
}

void MyBoxShadow::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    set_box(box_pos_, QSizeF(size()));
}

void MyBoxShadow::moveEvent(QMoveEvent* event) {
    QPushButton::moveEvent(event);
    // A button 40 high at y 30 in a parent 200 high has its bottom edge at 200 - 30 - 40 = 130.
    // Without a parent the result is -y - height.
    const int parent_height = parentWidget() != nullptr ? parentWidget()->height() : 0;
    // y up: the bottom edge measured from the parent's bottom.
    set_box(QPointF(x(), parent_height - y() - height()), box_size_);
}

void MyBoxShadow::create_shadow() {
    ++rebuilds;
    const auto row = shadow_row(elevation_);
    if (!row) {
        // Only the pictures are cleared; sizes and positions keep their last values, so test the
        // pictures before using those.
        shadow_texture1 = shadow_texture2 = QImage();
        return;
    }
    const ShadowGeometry g1 = shadow_geometry(box_pos_, box_size_, row->first);
    shadow_texture1 = box_shadow_image(g1);
    shadow_size1 = g1.size;
    shadow_pos1 = g1.pos;
    const ShadowGeometry g2 = shadow_geometry(box_pos_, box_size_, row->second);
    shadow_texture2 = box_shadow_image(g2);
    shadow_size2 = g2.size;
    shadow_pos2 = g2.pos;
}

}  // namespace orvacloud::main
