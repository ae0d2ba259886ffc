// What reaches the screen: a window or a widget as the X server shows it
// on the root window (read back from the display, not drawn again by the
// widgets, nor the window's own pixels), and the
// checks on that picture: the window is not one colour, and every visible
// text stands out from the pixels around it.
#pragma once

#include <QImage>
#include <QRect>
#include <string>
#include <vector>

class QWidget;

namespace orvacloud::testing {

// The least contrast of text against its background, and of a symbol of
// an icon font (a picture, not words to read) against its.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kSymbolContrast = 3;

// What the display shows where `widget` lies: the X server's root window
// read back (xcb GetImage on the root, as `xwd -root` takes it) and cropped
// to the widget's place, never the window's own pixels, so a window the
// server leaves unpainted on the screen shows as it is.  A top-level
// window gives its client area; a widget inside one (a popup) its own
// box.  At the display's pixels, a part off the display black; a null
// image when the X server gave none.
QImage display_capture(QWidget* widget);

// Waits until the display shows `widget` drawn, not in one colour; the
// last capture is left in `last`.
bool painted_on_screen(QWidget* widget, QImage* last = nullptr);

// The colour most pixels of `shot` have (black for an empty picture).
QRgb dominant_colour(const QImage& shot);

// The contrast ratio of two colours (1 to 21), from their relative
// luminance in sRGB.
double contrast_ratio(QRgb a, QRgb b);

// The colour most pixels of `box` in `shot` have, the pixel of the box that
// stands out most from it, and their contrast.  The extreme pixel, not an
// average: antialiased edges differ from one rasteriser to the next, the
// core of a glyph does not.
struct BoxContrast {
    QRgb background = 0;
    QRgb foreground = 0;
    double ratio = 1;
};
BoxContrast box_contrast(const QImage& shot, const QRect& box);

// The fraction of the pixels of `shot` that have its most common colour
// (1 when the picture is one colour, or empty).
double one_colour_share(const QImage& shot);

// The faults of `window` in `shot` (its capture): a window of one colour,
// and text under kTextContrast against its box (a symbol of an icon font
// under kSymbolContrast).  Each names the widget and the figure measured.
std::vector<std::string> screen_faults(QWidget* window, const QImage& shot);

// `shot` saved as `dir`/`name`.png; the file's path ("" when it failed).
std::string save_capture(const QImage& shot, const std::string& dir, const std::string& name);

// Where captures of faults are saved: ORVACLOUD_CAPTURE_DIR, else
// "desktop-captures" in the working folder (the build folder under ctest).
std::string capture_dir();

// `box` (in `window`'s coordinates) in the pixels of its capture.
QRect device_box(QWidget* window, const QRect& box);

}  // namespace orvacloud::testing
