/*
 * Paints one of four scenes on a rounded gradient panel, and turns a page's layout between row and
 * column as the page changes shape. The scene functions draw in a square of 100 units; paintEvent
 * sets the painter's transform so that this square sits centred in the panel at whatever size the
 * widget has. The layout part is separate: an event filter owned by the page compares width with
 * height on resizes.
 */
#include "ui/kit/illustration.h"

#include <QBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "ui/kit/look.h"

namespace orvacloud::utils_ui {

namespace {

const QColor& kPanelTop = look::kPanelTop;
const QColor& kPanelBottom = look::kPanelBottom;
const QColor& kWhite = look::kPage;
const QColor& kPale = look::kPale;
const QColor& kGreen = look::kSuccess;

// The cloud of the icon, in a box of `w` x `h` whose top left is (x, y).
QPainterPath cloud(double x, double y, double w, double h) {
    QPainterPath p;
    // The puffs overlap, for instance between 0.22 and 0.40 of the width; the default odd-even
    // rule would leave holes there.
    p.setFillRule(Qt::WindingFill);
    p.addEllipse(QRectF(x + 0.00 * w, y + 0.40 * h, 0.40 * w, 0.60 * h));
    p.addEllipse(QRectF(x + 0.22 * w, y + 0.00 * h, 0.54 * w, 0.80 * h));
    p.addEllipse(QRectF(x + 0.60 * w, y + 0.40 * h, 0.40 * w, 0.60 * h));
    // The flat base runs from the centre of the left puff, 0.20, to the centre of the right one,
    // 0.80.
    p.addRect(QRectF(x + 0.20 * w, y + 0.60 * h, 0.60 * w, 0.40 * h));
    return p;
}

// A round arrow around (cx, cy) from `start` degrees over `span` degrees.
void turning_arrow(QPainter& p, double cx, double cy, double r, int start, int span) {
    QPen pen(look::kBlue, 5, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock.
    p.drawArc(QRectF(cx - r, cy - r, 2 * r, 2 * r), start * 16, span * 16);
    // The head at the end of the arc, along the way the arc turns
    // (counter-clockwise on screen, where y grows downwards).
    const double end = (start + span) * M_PI / 180.0;
    const QPointF at(cx + r * std::cos(end), cy - r * std::sin(end));
    // This is the unit tangent for a positive span. With an end at 240 degrees it is (0.87, 0.5):
    // from the lower left, the arrow points right and down.
    const QPointF ahead(-std::sin(end), -std::cos(end));
    const QPointF side(ahead.y(), -ahead.x());
    p.setPen(Qt::NoPen);
    p.setBrush(look::kBlue);
    p.drawPolygon(
        QPolygonF({at + ahead * 8, at + side * 7 - ahead * 2, at - side * 7 - ahead * 2}));
}

void draw_location(QPainter& p) {
    // The folder.
    p.setPen(Qt::NoPen);
    p.setBrush(look::kBlueDark);
    QPainterPath tab;
    tab.addRoundedRect(QRectF(18, 30, 30, 14), 4, 4);
    p.drawPath(tab);
    p.setBrush(look::kBlue);
    // The body covers the tab from y = 36 down, leaving its top 6 units showing.
    p.drawRoundedRect(QRectF(18, 36, 64, 44), 6, 6);
    p.setBrush(kWhite);
    p.drawPath(cloud(36, 48, 28, 20));
    // The pin above it.
    p.setBrush(look::kError);
    QPainterPath pin;
    // The pin's tip touches the folder's top edge at y = 36; the two curves mirror each other
    // about x = 76.
    pin.moveTo(76, 36);
    pin.cubicTo(66, 24, 66, 12, 76, 12);
    pin.cubicTo(86, 12, 86, 24, 76, 36);
    p.drawPath(pin);
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(76, 20), 3.5, 3.5);
}

void draw_sync(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(look::kBlue);
    p.drawPath(cloud(28, 34, 44, 30));
    // The arcs cover 100 to 240 and 280 to 420 degrees, which leaves two gaps of 40 degrees for
    // the arrow heads.
    turning_arrow(p, 50, 50, 34, 100, 140);
    turning_arrow(p, 50, 50, 34, 280, 140);
}

void draw_share(QPainter& p) {
    // A file in the middle, joined to three people.
    const QPointF file(50, 50);
    const QPointF people[] = {{20, 26}, {82, 30}, {50, 86}};
    p.setPen(QPen(kPale, 3));
    // The lines go first so that the file and the people cover their ends.
    for (const auto& person : people) p.drawLine(file, person);
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawRoundedRect(QRectF(38, 34, 24, 32), 3, 3);
    p.setBrush(look::kBlue);
    for (int line = 0; line < 3; ++line) p.drawRect(QRectF(43, 42 + 7 * line, 14, 2.5));
    for (const auto& person : people) {
        p.setBrush(look::kBlue);
        p.drawEllipse(person, 11, 11);
        p.setBrush(kWhite);
        p.drawEllipse(person + QPointF(0, -3), 3.8, 3.8);
        // The upper half of this ellipse, closed by a flat edge, forms the shoulders; its corners,
        // 7 across and 7 down from the centre, stay inside the circle of radius 11.
        p.drawChord(QRectF(person.x() - 7, person.y() + 2, 14, 10), 0, 180 * 16);
    }
}

void draw_ready(QPainter& p) {
    // A computer with the cloud on its screen and a tick beside it.
    p.setPen(Qt::NoPen);
    p.setBrush(look::kInk);
    p.drawRoundedRect(QRectF(16, 24, 60, 40), 4, 4);
    p.setBrush(kWhite);
    p.drawRect(QRectF(20, 28, 52, 32));
    p.setBrush(look::kBlue);
    p.drawPath(cloud(34, 36, 24, 16));
    p.setBrush(look::kInk);
    p.drawRect(QRectF(42, 64, 8, 8));
    p.drawRoundedRect(QRectF(32, 71, 28, 4), 2, 2);
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(76, 68), 13, 13);
    p.setPen(QPen(kWhite, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(70, 68), QPointF(74.5, 72.5), QPointF(82.5, 63.5)}));
}

}  // namespace

Illustration::Illustration(Scene scene, QWidget* parent) : QWidget(parent), scene_(scene) {
    setObjectName("illustration");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize Illustration::sizeHint() const { return {look::px(240), look::px(240)}; }

QSize Illustration::minimumSizeHint() const { return {look::px(120), look::px(120)}; }

void Illustration::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the smoothed edge inside the widget.
    const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(panel.topLeft(), panel.bottomLeft());
    fill.setColorAt(0, kPanelTop);
    fill.setColorAt(1, kPanelBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(panel, look::px(16), look::px(16));
    // The scene in a square of 100 units, centred, with some air around it.
    const double side = std::min(panel.width(), panel.height()) * 0.86;
    p.translate(panel.center().x() - side / 2, panel.center().y() - side / 2);
    p.scale(side / 100.0, side / 100.0);
    switch (scene_) {
        case Scene::location:
            draw_location(p);
            break;
        case Scene::sync:
            draw_sync(p);
            break;
        case Scene::share:
            draw_share(p);
            break;
        case Scene::ready:
            draw_ready(p);
            break;
    }
}

namespace {

// Keeps the layout in a row while the page is at least as wide as it is high, and in a column
// otherwise: 800 by 600 gives a row, 600 by 800 a column. The QPointer covers a layout deleted
// before the page.
class TurnWithWidth : public QObject {
public:
    TurnWithWidth(QWidget* page, QBoxLayout* layout) : QObject(page), layout_(layout) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && layout_ != nullptr) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            const auto direction =
                size.width() >= size.height() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
            // Setting the direction invalidates the layout, so an unchanged one is left alone.
            if (layout_->direction() != direction) layout_->setDirection(direction);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QBoxLayout> layout_;
};

}  // namespace

// The direction is first chosen at the page's next resize, not in this call. The page owns the
// filter, which is deleted with it; a null argument makes the call do nothing.
void side_by_side_when_wide(QWidget* page, QBoxLayout* layout) {
    if (page == nullptr || layout == nullptr) return;
    page->installEventFilter(new TurnWithWidth(page, layout));
}

}  // namespace orvacloud::utils_ui
