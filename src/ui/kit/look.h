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
// The blue of text, links and outlines: a shade darker than the brand blue,
// so it reads at 4.5:1 on the page and on the pale blue tints of hovered
// buttons and notices.
inline const QColor kBlueText{0x00, 0x6B, 0x9C};
// The page every screen and popup stands on, and the text on it.  Every
// text colour below reads at 4.5:1 or more on the page.
inline const QColor kPage{0xFF, 0xFF, 0xFF};
inline const QColor kInk{0x1F, 0x2A, 0x44};
inline const QColor kBody{0x4A, 0x55, 0x68};
inline const QColor kMuted{0x5F, 0x6B, 0x7D};
inline const QColor kError{0xC8, 0x2B, 0x3A};
inline const QColor kSuccess{0x18, 0x7A, 0x4D};
inline const QColor kLinkBlue{0x2D, 0x65, 0xCC};
// Text on the brand blue.
inline const QColor kOnBlue{0xFF, 0xFF, 0xFF};
// The hairline of frames and inputs, and the track behind bars and pills.
inline const QColor kHairline{0xC8, 0xD3, 0xDC};
inline const QColor kTrack{0xE3, 0xEB, 0xF2};
// A disabled control: text that still reads (4.5:1) on its grey fill, also
// where a screen fades the control to 80% opacity.
inline const QColor kDisabledFill{0xEC, 0xEF, 0xF3};
inline const QColor kDisabledText{0x3C, 0x46, 0x56};
// The ring around the picture in the settings window: blue for a paid
// plan, faint otherwise.
inline const QColor kPlanBlue = QColor::fromRgbF(0, 0.47f, 0.68f, 1);
inline const QColor kFaintRing = QColor::fromRgbF(0, 0, 0, 0.16f);
// The kinds of the storage bar (photos, videos, audio, others, family),
// the over-quota red and the free part.
inline const QColor kPhotos = QColor::fromRgbF(0.96f, 0.8f, 0.27f);
inline const QColor kVideos = QColor::fromRgbF(0.4f, 0.54f, 0.99f);
inline const QColor kAudio = QColor::fromRgbF(0.5f, 0.79f, 0.15f);
inline const QColor kOthers = QColor::fromRgbF(0.59f, 0.59f, 0.59f);
inline const QColor kFamily = QColor::fromRgbF(0.53f, 0.1f, 0.89f);
inline const QColor kOverQuota = QColor::fromRgbF(1, 0, 0, 1);
inline const QColor kFree = QColor::fromRgbF(1, 1, 1, 1);
// Pictures the client draws itself: the panels of the illustrations, the
// member disc of the share screen, the fallback tray picture, QR codes and
// the clear fill of a shadow's texture.
inline const QColor kPanelTop{0xEA, 0xF4, 0xFA};
inline const QColor kPanelBottom{0xD3, 0xE8, 0xF4};
inline const QColor kPale{0xBB, 0xDC, 0xEC};
inline const QColor kNavy{0x0C, 0x52, 0x73};
inline const QColor kAmber{0xFF, 0xA5, 0x00};
inline const QColor kQrDark{0x00, 0x00, 0x00};
inline const QColor kQrLight{0xFF, 0xFF, 0xFF};
inline const QColor kShadow{0x00, 0x00, 0x00};
inline const QColor kShadowClear{1, 1, 1, 0};

// The property that carries a widget's role; the style sheet selects on it.
inline constexpr const char* kRoleProperty = "look";

enum class Role {
    primary,     // the one main action: filled blue, rounded
    secondary,   // other actions: blue outline, rounded
    link,        // an action that reads as a link
    tab,         // a checkable tab of a tab row
    icon,        // a glyph-only button: no frame until hovered
    title,       // the title of a screen or popup
    heading,     // a section heading
    body,        // running text
    hint,        // small secondary text
    error,       // an error message
    success,     // a message of something done
    banner,      // a frame that carries a notice
    card,        // a white rounded panel with a hairline frame
    dot,         // a radio button drawn as a page dot
    toggle,      // a checkable button that reads as an on/off switch
    pill,        // a checkable status pill: a filled track off, blue on
    digit,       // a box that takes one typed digit, on the page
    accent,      // text or a glyph in the brand blue
    avatar,      // initials on a blue disc
    segment,     // one of two tabs on a track; "selected" marks the one in view
    row,         // a row of a list that lights up while "hovered"
    hero,        // the brand panel at the top of the sign-in screen
    hero_tab,    // a tab on the brand panel; "selected" marks the one in view
    hero_input,  // a text box on the brand panel
    hero_ring,   // the ring around the main button on the brand panel
    page,        // a screen's own page
    today,       // today's day in a calendar
    faint,       // a day of a calendar outside the month in view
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
// Sets the state property `name` (e.g. "selected", "hovered") that the
// style sheet selects on, and repolishes `widget` when it changes.
void set_state(QWidget* widget, const char* name, bool on);
// The contrast a text needs on what it stands on, and the one an icon-font
// symbol needs.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kSymbolContrast = 3.0;
// `colour` moved towards black (on a light `behind`) or white (on a dark
// one) just enough to read at `ratio` on `behind`; unchanged when it does.
QColor readable_on(const QColor& colour, const QColor& behind, double ratio);
// Gives `widget` a text colour that comes as data (a file kind's glyph
// colour sent by the core), shaded where needed to read as a symbol (3:1)
// on the page.
void set_text_colour(QWidget* widget, const QColor& colour);
// Draws `widget` as a ring of `width` pixels in `colour` whose corners have
// `radius` pixels (both at the scale in effect), selected by its object name.
void set_ring(QWidget* widget, const QColor& colour, double width, double radius);
// `colour` as a style sheet value.
QString css(const QColor& colour);
// The contrast ratio of two opaque colours (1 to 21), as text readability
// is judged: 4.5 and more reads as body text.
double contrast(const QColor& a, const QColor& b);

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
