// The client's one look: its colours, the application style sheet that
// every screen and popup draws with, the roles screens give their widgets,
// the scale that makes the same screen read the same on a small and a large
// display, and the cloud icon of the window and the tray.  UI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <vector>

class QByteArray;
class QLabel;
class QPushButton;
class QWidget;

namespace orvacloud::utils_ui::look {

// The brand blue of the sign-in screen and its shades.
inline const QColor kBlue{0x00, 0x78, 0xAD};
inline const QColor kBlueDark{0x00, 0x5A, 0x82};
inline const QColor kBlueLight{0x2D, 0x9C, 0xDB};
inline const QColor kInk{0x1F, 0x2A, 0x44};
inline const QColor kMuted{0x71, 0x80, 0x96};
inline const QColor kError{0xEB, 0x44, 0x53};

// The property that carries a widget's role; the style sheet selects on it.
inline constexpr const char* kRoleProperty = "look";

enum class Role {
    primary,    // the one main action: filled blue, rounded
    secondary,  // other actions: blue outline, rounded
    link,       // an action that reads as a link
    tab,        // a checkable tab of a tab row
    icon,       // a glyph-only button: no frame until hovered
    title,      // the title of a screen or popup
    heading,    // a section heading
    body,       // running text
    hint,       // small secondary text
    error,      // an error message
    success,    // a message of something done
    banner,     // a frame that carries a notice
    card,       // a white rounded panel with a hairline frame
    dot,        // a radio button drawn as a page dot
    toggle,     // a checkable button that reads as an on/off switch
};

const char* role_name(Role role);
// Gives `widget` its role and repolishes it; returns the widget.
template <typename W>
W* with_role(W* widget, Role role);
void set_role(QWidget* widget, Role role);
// The role of `widget`, empty when it has none.
QString role_of(const QWidget* widget);
// Whether `name` is one of the roles above.
bool is_role(const QString& name);

// The scale of the look on a display of `display_height` physical pixels:
// the height over 768, so a screen at 1366x768 and 2560x1440 reads the
// same, only larger.  Never below 0.75.
double scale_for_display(int display_height);
// The scale in effect (1 before apply()).
double scale();
// `base` pixels at the scale in effect, at least 1.
int px(double base);

// The height of a list item that holds `row` (polished first): `base`
// pixels at the scale in effect, or more when the row and the padding the
// style sheet gives list items need it.
int list_row_height(QWidget* row, double base);

// `css` with every "{N}" replaced by N pixels at `scale` (at the scale in
// effect without one): a screen's own sheet in sizes that grow with the
// display, e.g. "font-size: {15}px".
QString scaled(const QString& css, double scale);
QString scaled(const QString& css);
// The application style sheet at `scale`.
QString style_sheet(double scale);
// Applies the look at `scale` to the application: its style sheet and its
// base font.  Applying the same scale again does nothing.
void apply(double scale);

// Sets the text of `widget` to `base` pixels at the scale in effect (bold
// when asked), before the widget is first shown.
void set_text_size(QWidget* widget, double base);
void set_text_size(QWidget* widget, double base, bool bold);

// A push button named `id` in `role`, with a pointing-hand cursor.
QPushButton* button(QWidget* parent, const char* id, const QString& text, Role role);
// A label named `id` in `role` (rich text, word-wrapped unless a title).
QLabel* label(QWidget* parent, const char* id, const QString& text, Role role);

// The client's cloud: a white cloud on a rounded blue square, drawn from
// one vector shape at `size` pixels.
QPixmap cloud_pixmap(int size);
// The sizes the icon offers (the ones desktops ask for).
std::vector<int> cloud_icon_sizes();
// The cloud at every size of cloud_icon_sizes().
QIcon cloud_icon();
// The same sizes as one icon file (.ico with PNG images), the file the
// client ships as its window and tray icon.
QByteArray cloud_ico();

template <typename W>
W* with_role(W* widget, Role role) {
    set_role(widget, role);
    return widget;
}

}  // namespace orvacloud::utils_ui::look
