/*
 * Fills a style sheet template with pixel sizes at one process-wide scale, tags widgets with the
 * property its selectors match, and draws the cloud as pixmaps, an icon and .ico bytes. apply()
 * stores the scale first, then sets the application's font, palette and sheet; px() and
 * scaled(css) read that scale whenever they are called. Sizes worked out before apply() therefore
 * use 1.0, and a later apply() does not redo them, so it belongs before the widgets are built. A
 * role or state travels as a dynamic property, and a widget that is already polished must be
 * polished again for the sheet to notice it.
 */
#include "ui/kit/look.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace orvacloud::utils_ui::look {

namespace {

// Indexed by the numeric value of Role, so the order must match the enum entry for entry; a new
// role needs its name at the same position. The names are the ones the sheet selects on and can
// differ from the enumerator: Role::toggle is "switch" here.
constexpr const char* kRoleNames[] = {
    "primary", "secondary", "link",       "tab",       "icon",   "title",   "heading",
    "body",    "hint",      "error",      "success",   "banner", "card",    "dot",
    "switch",  "pill",      "digit",      "accent",    "avatar", "segment", "row",
    "hero",    "hero_tab",  "hero_input", "hero_ring", "page",   "today",   "faint"};

// The scale of the last apply() that took effect. px() reads it at call time, so a pixel count
// handed to a widget stays as it was when this changes.
double g_scale = 1.0;
// Tells a first apply(1.0) from a repeated one: without it the initial g_scale of 1.0 would match,
// and the sheet would not be installed.
bool g_applied = false;

// The style sheet's template: every "{N}" is N pixels at the scale.
constexpr const char* kSheet = R"(
QDialog, QMainWindow { background: white; }
QDialog#CalendarPopup { border: 1px solid #C8D3DC; }
QDialog[overlay="true"] { border: 1px solid #C8D3DC; border-radius: {8}px; }
QDialog#PopupWindow, QDialog#PopupWindow[overlay="true"] { background: transparent; border: none; }
QToolTip { background: #1F2A44; color: white; border: none; padding: {4}px {8}px; border-radius: {4}px; }

QPushButton { background: white; color: #006B9C; border: 1px solid #006B9C; border-radius: {8}px; padding: {5}px {14}px; }
QPushButton:hover { background: #EAF4FA; }
QPushButton:pressed { background: #D5E9F4; }
QPushButton:disabled { color: #3C4656; border-color: #C3CBD6; background: #ECEFF3; }
QPushButton:focus { outline: none; }
QPushButton[look="primary"] { background: #0078AD; color: white; border: none; font-weight: bold; padding: {7}px {20}px; }
QPushButton[look="primary"]:hover { background: #006A99; }
QPushButton[look="primary"]:pressed { background: #005A82; }
QPushButton[look="primary"]:disabled, QPushButton[look="primary"][faded="true"] { background: #ECEFF3; color: #3C4656; border: 1px solid #C3CBD6; }
QPushButton[look="link"] { background: transparent; border: none; color: #006B9C; padding: 0px; text-decoration: underline; }
QPushButton[look="link"]:hover { color: #005A82; }
QPushButton[look="link"]:disabled { color: #3C4656; background: transparent; }
QPushButton[look="tab"] { background: transparent; border: none; border-bottom: {2}px solid transparent; border-radius: 0px; color: #4A5568; padding: {6}px {12}px; }
QPushButton[look="tab"]:hover { color: #006B9C; background: transparent; }
QPushButton[look="tab"]:checked { color: #006B9C; border-bottom-color: #006B9C; }
QPushButton[look="switch"] { background: #EEF0F3; color: #3C4043; border: 1px solid #B0B7C3; border-radius: {12}px; padding: {4}px {14}px; }
QPushButton[look="switch"]:checked { background: #0078AD; border-color: #0078AD; color: white; font-weight: bold; }
QPushButton[look="icon"] { background: transparent; border: none; padding: {2}px; border-radius: {6}px; color: #4A5568; }
QPushButton[look="icon"]:hover { background: #EAF4FA; color: #006B9C; }
QPushButton[look="icon"]:disabled { background: transparent; color: #8A96A8; }
QPushButton[look="pill"] { background: #E3EBF2; color: #4A5568; border: none; border-radius: {12}px; min-height: {20}px; padding: {4}px {16}px; font-weight: bold; }
QPushButton[look="pill"]:hover { background: #D5E9F4; }
QPushButton[look="pill"]:checked { background: #0078AD; color: white; }
QPushButton[look="segment"] { background: transparent; color: #005A82; border: none; border-radius: {12}px; padding: {4}px {14}px; font-weight: bold; }
QPushButton[look="segment"][selected="true"] { background: #0078AD; color: white; }
QPushButton[look="hero_tab"] { background: transparent; color: white; border: none; border-bottom: {3}px solid transparent; font-weight: bold; }
QPushButton[look="hero_tab"][selected="true"] { background: #0C5273; border-bottom-color: white; }
QPushButton[look="hero_ring"] { background: transparent; border: 2px solid #9CC9E0; }
QPushButton[look="today"] { background: transparent; color: #006B9C; border: 2px solid #006B9C; border-radius: {5}px; padding: {2}px; }
QPushButton[look="faint"] { background: transparent; color: #6B7280; border: none; padding: {2}px; border-radius: {6}px; }
QPushButton[look="today"]:hover, QPushButton[look="faint"]:hover { background: #EAF4FA; }

QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QComboBox, QDateEdit { background: white; color: #1F2A44; border: 1px solid #C8D3DC; border-radius: {8}px; padding: {3}px {8}px; selection-background-color: #0078AD; selection-color: white; }
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus, QDateEdit:focus { border-color: #0078AD; }
QLineEdit:disabled, QTextEdit:disabled { background: #F5F7FA; color: #3C4656; }
QLineEdit[look="digit"] { background: white; color: #1F2A44; border: 1px solid #9AAAB8; }
QLineEdit[look="digit"]:focus { border: 2px solid #0078AD; }
QLineEdit[look="hero_input"] { background: #005A82; color: white; border: 1px solid #C8D3DC; selection-background-color: white; selection-color: #005A82; }
QComboBox::drop-down { border: none; width: {22}px; }
QComboBox QAbstractItemView { border: 1px solid #C8D3DC; selection-background-color: #EAF4FA; selection-color: #1F2A44; outline: none; }

QCheckBox, QRadioButton { spacing: {8}px; color: #1F2A44; background: transparent; }
QCheckBox::indicator { width: {16}px; height: {16}px; border: 1px solid #9AAAB8; border-radius: {4}px; background: white; }
QCheckBox::indicator:hover { border-color: #0078AD; }
QCheckBox::indicator:checked { background: #0078AD; border-color: #0078AD; image: url(:/look/check.png); }
QCheckBox::indicator:disabled { background: #F5F7FA; border-color: #D0D7E0; }
QRadioButton[look="dot"] { spacing: 0px; padding: {2}px; }
QRadioButton[look="dot"]::indicator { width: {10}px; height: {10}px; border-radius: {5}px; background: #C8D3DC; border: none; }
QRadioButton[look="dot"]::indicator:hover { background: #8FC3DD; }
QRadioButton[look="dot"]::indicator:checked { background: #0078AD; width: {22}px; }

QLabel[look="title"] { color: #1F2A44; }
QLabel[look="heading"] { color: #1F2A44; }
QLabel[look="body"] { color: #4A5568; }
QLabel[look="hint"] { color: #5F6B7D; }
QLabel[look="error"] { color: #C82B3A; }
QLabel[look="success"] { color: #187A4D; }
QLabel[look="accent"] { color: #006B9C; }
QLabel[look="avatar"] { background: #0078AD; color: white; }
QLabel[look="hero"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #005A82, stop:0.55 #006A99, stop:1 #2D9CDB); color: white; }
QWidget[look="page"] { background: white; }
QFrame[look="segment"] { background: #E3EBF2; border-radius: {14}px; }
QFrame[look="row"] { background: transparent; border-radius: {6}px; }
QFrame[look="row"][hovered="true"] { background: rgba(204, 204, 204, 0.5); }
QFrame[look="banner"] { background: #EAF4FA; color: #0C5273; border: 1px solid #BBDCEC; border-radius: {8}px; }
QLabel[look="banner"] { padding: {6}px {10}px; }
QFrame[look="banner"] QLabel { border: none; background: transparent; }
QFrame[look="card"] { background: white; border: 1px solid #DDE3EC; border-radius: {10}px; }

QListWidget, QTreeWidget, QTreeView, QListView, QTableView { background: white; border: 1px solid #DDE3EC; border-radius: {8}px; outline: none; }
QListWidget::item, QTreeWidget::item, QTreeView::item, QListView::item { padding: {4}px {6}px; }
QListWidget::item:hover, QTreeWidget::item:hover, QTreeView::item:hover, QListView::item:hover { background: #F2F8FC; }
QListWidget::item:selected, QTreeWidget::item:selected, QTreeView::item:selected, QListView::item:selected { background: #EAF4FA; color: #1F2A44; }
QHeaderView::section { background: #F5F7FA; color: #4A5568; border: none; border-bottom: 1px solid #DDE3EC; padding: {4}px {8}px; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: {10}px; margin: 0px; }
QScrollBar::handle:vertical { background: #C8D3DC; border-radius: {4}px; min-height: {24}px; margin: {1}px; }
QScrollBar:horizontal { background: transparent; height: {10}px; margin: 0px; }
QScrollBar::handle:horizontal { background: #C8D3DC; border-radius: {4}px; min-width: {24}px; margin: {1}px; }
QScrollBar::handle:hover { background: #9AAAB8; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QTabWidget::pane { border: none; border-top: 1px solid #DDE3EC; }
QTabBar::tab { background: transparent; color: #4A5568; padding: {6}px {14}px; border: none; border-bottom: {2}px solid transparent; }
QTabBar::tab:selected { color: #006B9C; border-bottom-color: #006B9C; }
QTabBar::tab:hover { color: #006B9C; }

QProgressBar { background: #E3EBF2; border: none; border-radius: {3}px; max-height: {6}px; text-align: center; }
QProgressBar::chunk { background: #0078AD; border-radius: {3}px; }

QMenu { background: white; border: 1px solid #DDE3EC; padding: {4}px; }
QMenu::item { padding: {6}px {18}px; border-radius: {4}px; color: #1F2A44; }
QMenu::item:selected { background: #EAF4FA; color: #006B9C; }
QMenu::separator { height: 1px; background: #DDE3EC; margin: {4}px {6}px; }
)";

// The cloud in a unit square: three round puffs on a flat, rounded base.
QPainterPath cloud_shape() {
    QPainterPath cloud;
    // The parts overlap; under the default odd-even rule the overlaps would be left as holes.
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QRectF(0.14, 0.42, 0.30, 0.30));
    cloud.addEllipse(QRectF(0.30, 0.22, 0.40, 0.40));
    cloud.addEllipse(QRectF(0.56, 0.42, 0.30, 0.30));
    // The base runs between the centres of the outer puffs (x 0.29 to 0.71) and ends at their
    // lowest point (y 0.72), so the puffs themselves round off its two ends.
    cloud.addRect(QRectF(0.29, 0.52, 0.42, 0.20));
    return cloud;
}

}  // namespace

// The index is not range-checked: `role` must be one of the enumerators.
const char* role_name(Role role) { return kRoleNames[static_cast<int>(role)]; }

void set_role(QWidget* widget, Role role) {
    if (widget == nullptr) return;
    // Stored even when the widget is not polished yet, so that its first polish already finds the
    // role.
    widget->setProperty(kRoleProperty, role_name(role));
    // A property the style sheet selects on takes effect on a new polish.
    // A widget not polished yet is left alone: polishing it here would make
    // the style sheet drop a font the caller sets afterwards.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

// Gives the name used in the sheet, not the enumerator; a property that was not set converts to an
// empty string.
QString role_of(const QWidget* widget) {
    if (widget == nullptr) return {};
    return widget->property(kRoleProperty).toString();
}

// Exact, case-sensitive match against the sheet's names: "switch" is a role, "toggle" is not.
bool is_role(const QString& name) {
    return std::any_of(std::begin(kRoleNames), std::end(kRoleNames),
                       [&](const char* r) { return name == QLatin1String(r); });
}

void set_state(QWidget* widget, const char* name, bool on) {
    if (widget == nullptr) return;
    // An absent property also reads as false, so isValid() lets a first set_state(..., false)
    // through to be stored. Repeating the current value returns here and saves a repolish, which
    // matters for states that change with the mouse.
    if (widget->property(name).toBool() == on && widget->property(name).isValid()) return;
    widget->setProperty(name, on);
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
    }
}

// The alpha is written as a fraction from 0 to 1, the form the sheet's own rgba() value uses:
// opaque kBlue becomes "rgba(0, 120, 173, 1)".
QString css(const QColor& colour) {
    return QString("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF());
}

// Tries mixes of the colour with black or white, 1% further each time, and returns the first that
// reaches `ratio`. For example, yellow (255, 255, 0) on white at ratio 3 stops at step 40, near
// (153, 153, 0). Step 100 is pure black or white, so a ratio that cannot be reached yields that
// end colour. Alpha is carried over but plays no part in the measurement.
QColor readable_on(const QColor& colour, const QColor& behind, double ratio) {
    QColor out = colour;
    const QColor opaque = QColor(colour.red(), colour.green(), colour.blue());
    // The end that contrasts more with the background leaves the most room to move; a tie goes to
    // black. kShadow and kQrLight serve here as plain black and white, so changing either constant
    // changes this function too.
    const bool darken = contrast(behind, kShadow) >= contrast(behind, kQrLight);
    // Towards black on a light background, towards white on a dark one,
    // in small steps so the hue stays what the data asked for.
    for (int step = 1; step <= 100 && contrast(out.rgb(), behind) < ratio; ++step) {
        // Each mix starts from the original colour, not from the previous step, so k is the share
        // of black or white in the result.
        const double k = step / 100.0;
        const QColor end = darken ? kShadow : kQrLight;
        out = QColor::fromRgbF(static_cast<float>(opaque.redF() * (1 - k) + end.redF() * k),
                               static_cast<float>(opaque.greenF() * (1 - k) + end.greenF() * k),
                               static_cast<float>(opaque.blueF() * (1 - k) + end.blueF() * k),
                               colour.alphaF());
    }
    return out;
}

void set_text_colour(QWidget* widget, const QColor& colour) {
    if (widget == nullptr) return;
    const QColor shown = readable_on(colour, kPage, kSymbolContrast);
    // Replaces the widget's whole own style sheet. set_ring() writes the same sheet, so on one
    // widget the later of the two calls wins.
    widget->setStyleSheet("color: " + css(shown) + ";");
}

// The object name is read now and must be set beforehand; a later rename leaves the selector
// without a match. Selecting by name keeps the border off child widgets, which would inherit an
// unselected rule. Since px() has a floor of 1, a width of 0 still draws one pixel.
void set_ring(QWidget* widget, const QColor& colour, double width, double radius) {
    if (widget == nullptr) return;
    widget->setStyleSheet(QString("#%1 { border: %2px solid %3; border-radius: %4px; }")
                              .arg(widget->objectName())
                              .arg(px(width))
                              .arg(css(colour))
                              .arg(px(radius)));
}

// Symmetric in its arguments, because the lighter luminance is always divided by the darker one.
// Alpha is ignored. Black against white gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give
// 1.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            // Turns a gamma-encoded sRGB channel into linear light; the weights below are meant
            // for linear values and add up to 1, so white has luminance 1.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A height of zero or less counts as unknown and gives 1.0. Otherwise 1440 gives 1.875, while 480
// gives 0.625 and is raised to 0.75. There is no upper limit.
double scale_for_display(int display_height) {
    if (display_height <= 0) return 1.0;
    return std::max(0.75, display_height / 768.0);
}

double scale() { return g_scale; }

// Rounds to the nearest pixel, halves upwards: px(5) at scale 1.5 is 7.5 and becomes 8. The floor
// of 1 keeps thin lines visible, but also means px(0) is 1, so a true zero must not go through
// here.
int px(double base) { return std::max(1, static_cast<int>(std::lround(base * g_scale))); }

int list_row_height(QWidget* row, double base) {
    // The top and bottom padding of "QListWidget::item" in the sheet above.
    constexpr double kItemPadding = 4;
    // Before the polish the row may lack the fonts and padding of the sheet, and its size hint
    // would be measured without them.
    row->ensurePolished();
    // The padding is rounded once per side, as the sheet does with its "{4}". At scale 1.1 that
    // makes 4 + 4 = 8, where px(8) would give 9.
    return std::max(px(base), row->sizeHint().height() + 2 * px(kItemPadding));
}

// Copies the text character by character and swaps a brace pair for a pixel count only when a
// number stands between the braces. Rounding and the floor of 1 are those of px(), so sheet and
// code agree at the same scale; a size that must be zero is written as plain "0px".
QString scaled(const QString& css, double scale) {
    QString out;
    out.reserve(css.size());
    for (qsizetype i = 0; i < css.size(); ++i) {
        if (css[i] == '{') {
            const qsizetype end = css.indexOf('}', i);
            bool number = false;
            // The brace that opens a rule fails this test and is copied as it is. In "{ padding:
            // {4}px; }" the first try reads " padding: {4", which is no number; the scan then
            // moves on one character at a time and finds "{4}". Without a closing brace `end` is
            // -1 and the text is kept.
            const double base = end > i ? css.mid(i + 1, end - i - 1).toDouble(&number) : 0;
            if (number) {
                out += QString::number(std::max(1, static_cast<int>(std::lround(base * scale))));
                // Stops on the closing brace; the loop's own increment steps past it.
                i = end;
                continue;
            }
        }
        out += css[i];
    }
    return out;
}

QString scaled(const QString& css) { return scaled(css, g_scale); }

QString style_sheet(double scale) { return scaled(QString::fromUtf8(kSheet), scale); }

// A scale of zero or less counts as 1.0. Applying a new scale restyles existing widgets through
// the sheet, but sizes given by set_text_size() or set_ring() keep their old pixels until those
// are called again.
void apply(double scale) {
    if (scale <= 0) scale = 1.0;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a widgets application nothing is recorded, so a call made too early does not block a
    // later one at the same scale.
    if (app == nullptr) return;
    if (g_applied && std::abs(scale - g_scale) < 1e-9) return;
    // Must come before px(14) below, which would otherwise size the base font at the previous
    // scale.
    g_scale = scale;
    g_applied = true;
    QFont font = QApplication::font();
    font.setPixelSize(px(14));
    QApplication::setFont(font);
    QPalette palette = QApplication::palette();
    // Links inside rich text take their colour from the palette; the sheet's rules for "link"
    // buttons do not reach them.
    palette.setColor(QPalette::Link, kBlueText);
    palette.setColor(QPalette::LinkVisited, kBlueDark);
    palette.setColor(QPalette::Highlight, kBlue);
    palette.setColor(QPalette::WindowText, kInk);
    palette.setColor(QPalette::Text, kInk);
    QApplication::setPalette(palette);
    app->setStyleSheet(style_sheet(scale));
}

// Keeps the family and weight the widget has now and fixes the size in pixels at the current
// scale.
void set_text_size(QWidget* widget, double base) {
    if (widget == nullptr) return;
    QFont f = widget->font();
    f.setPixelSize(px(base));
    widget->setFont(f);
}

// Sets the weight both ways: false also takes bold away from a widget that had it.
void set_text_size(QWidget* widget, double base, bool bold) {
    if (widget == nullptr) return;
    QFont f = widget->font();
    f.setPixelSize(px(base));
    f.setBold(bold);
    widget->setFont(f);
}

QPushButton* button(QWidget* parent, const char* id, const QString& text, Role role) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(id);
    b->setCursor(Qt::PointingHandCursor);
    // In a dialog, push buttons are auto-default by default, and Enter could then press one the
    // user did not choose.
    b->setAutoDefault(false);
    set_role(b, role);
    return b;
}

QLabel* label(QWidget* parent, const char* id, const QString& text, Role role) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(id);
    // The text is parsed as markup whatever it contains, so a literal "<" or "&" has to arrive
    // escaped.
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(role != Role::title);
    set_role(l, role);
    // Sizes of the text roles; the others take the application's font.
    const double size = role == Role::title     ? 20
                        : role == Role::heading ? 16
                        : role == Role::hint    ? 12
                                                : 0;
    // Title and heading become bold and hint stays regular. A size of 0 means no font is set on
    // the label, which leaves it following the application's base font.
    if (size > 0) set_text_size(l, size, role != Role::hint);
    return l;
}

// Each size is drawn anew from the vector path, not resized. At 64 pixels the margin is 2.56 and
// the square 58.88 wide; at 24 and below the square fills the pixmap.
QPixmap cloud_pixmap(int size) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // At the smallest sizes the square has less margin, so the cloud stays legible.
    const double margin = size <= 24 ? 0.0 : size * 0.04;
    const QRectF square(margin, margin, size - 2 * margin, size - 2 * margin);
    QLinearGradient fill(square.topLeft(), square.bottomLeft());
    fill.setColorAt(0, kBlue);
    fill.setColorAt(1, kBlueLight);
    p.setBrush(fill);
    p.drawRoundedRect(square, square.width() * 0.22, square.height() * 0.22);
    // From here on, painter units are fractions of the square, which is what cloud_shape() is
    // drawn in. The square comes first because its gradient is laid out in pixels. Translating
    // after the scale would multiply the offset by the square's size. The cloud spans y 0.22 to
    // 0.72, so the later shift of 0.03 moves its middle from 0.47 to 0.5.
    p.translate(square.topLeft());
    p.scale(square.width(), square.height());
    // The shape sits a little high in its unit square; centre it.
    p.translate(0, 0.03);
    p.setBrush(Qt::white);
    p.drawPath(cloud_shape());
    return pix;
}

// cloud_ico() pairs images with sizes by position in this list. Sizes must stay at 256 or below,
// the largest an .ico directory entry can state.
std::vector<int> cloud_icon_sizes() { return {16, 22, 24, 32, 48, 64, 128, 256}; }

QIcon cloud_icon() {
    QIcon icon;
    for (int size : cloud_icon_sizes()) icon.addPixmap(cloud_pixmap(size));
    return icon;
}

// Encodes every image first, because a directory entry holds the length and position of its PNG
// and stands before the image data.
QByteArray cloud_ico() {
    std::vector<QByteArray> images;
    for (int size : cloud_icon_sizes()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        cloud_pixmap(size).toImage().save(&buffer, "PNG");
        images.push_back(png);
    }
    QByteArray out;
    // The format is little-endian: the low byte goes first, so 256 is written as the bytes 0 and
    // 1.
    const auto put16 = [&out](int v) {
        out.append(static_cast<char>(v & 0xFF));
        out.append(static_cast<char>((v >> 8) & 0xFF));
    };
    // Low half first, for the same reason: 70000 is 0x00011170 and comes out as 70 11 01 00 in
    // hex.
    const auto put32 = [&put16](qsizetype v) {
        put16(static_cast<int>(v & 0xFFFF));
        put16(static_cast<int>((v >> 16) & 0xFFFF));
    };
    // The icon directory, then one entry per size, then the PNG images.
    put16(0);
    // Type 1 marks the file as an icon, not a cursor.
    put16(1);
    put16(static_cast<int>(images.size()));
    // The first image starts right after the 6-byte header and one 16-byte entry per size: with
    // eight sizes, at 6 + 16 * 8 = 134.
    qsizetype offset = 6 + 16 * static_cast<qsizetype>(images.size());
    const auto sizes = cloud_icon_sizes();
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Width and height have one byte each, and 256 does not fit; the format reads 0 as 256.
        const int side = sizes[i] >= 256 ? 0 : sizes[i];
        out.append(static_cast<char>(side));
        out.append(static_cast<char>(side));
        out.append('\0');  // no palette
        out.append('\0');
        put16(1);   // colour planes
        put16(32);  // bits per pixel
        put32(images[i].size());
        put32(offset);
        // The next image begins where this one ends, which holds only while the loop below appends
        // the images in the same order and without gaps.
        offset += images[i].size();
    }
    for (const auto& png : images) out.append(png);
    return out;
}

}  // namespace orvacloud::utils_ui::look
