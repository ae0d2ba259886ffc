// A pressable label with two soft shadow layers whose spread, offset and
// darkness follow an elevation level from 1 to 8.  Positions are in the
// coordinates of the widget's position with y growing upwards, as the
// layout that draws the layers uses them.
#pragma once

#include <QImage>
#include <QPointF>
#include <QPushButton>
#include <QRectF>
#include <QSizeF>
#include <QTimer>
#include <optional>

namespace orvacloud::main {

// One layer of the shadow table: how far it moves down, its spread and
// the opacity of its dark rectangle.
struct ShadowStyle {
    int offset;
    int radius;
    double alpha;
};
// The two layers of an elevation; nullopt for a level outside 1..8.
std::optional<std::pair<ShadowStyle, ShadowStyle>> shadow_row(int elevation);

// Where one layer lands and how its picture is drawn.
struct ShadowGeometry {
    QPointF pos;         // bottom-left corner
    QSizeF size;         // displayed size (keeps fractions)
    QSize texture_size;  // whole pixels
    QRectF rect;         // filled rectangle in the picture, corners inclusive
    int fill_alpha;      // 0..255
    double blur_radius;
};
ShadowGeometry shadow_geometry(QPointF box_pos, QSizeF box_size, const ShadowStyle& style);

// The layer's picture: transparent, the rectangle filled in black at the
// fill alpha (nothing for a box under one pixel), blurred.
QImage box_shadow_image(const ShadowGeometry& g);
// A Gaussian blur of every channel with standard deviation `radius`.
QImage gaussian_blur(const QImage& image, double radius);

class MyBoxShadow : public QPushButton {
public:
    explicit MyBoxShadow(QWidget* parent = nullptr);

    int elevation() const { return elevation_; }
    void set_elevation(int level);
    // Geometry in the layout's coordinates (y up); changes rebuild the
    // layers once on the next turn, however many came before it.
    void set_box(QPointF pos, QSizeF size);

    QImage shadow_texture1, shadow_texture2;
    QPointF shadow_pos1, shadow_pos2;
    QSizeF shadow_size1, shadow_size2;
    int rebuilds = 0;

    // Rebuilds both layers now.
    void create_shadow();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    QTimer update_shadow_;
    int elevation_ = 1;
    QPointF box_pos_;
    QSizeF box_size_;
};

}  // namespace orvacloud::main
