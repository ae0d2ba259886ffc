// Window size per screen and display, and centring the window.
#pragma once

#include <string>
#include <utility>

class QObject;
class QWidget;

namespace orvacloud::utils_ui {

// width / height rounded to one decimal on the exact binary value of the
// quotient, halfway cases to the even digit (1280 x 1024 -> "1.2"), as text.
std::string aspect_class(double width, double height);

// (width, height) of the window for `screen_name` on a display of
// `display` pixels: fractions of the display that depend on the screen and,
// for some screens, on the aspect class.
std::pair<double, double> window_size_for(const std::string& screen_name,
                                          std::pair<double, double> display);

// The same on the primary display; `font_adjuster` (when given) becomes the
// display height x 0.0011111.
std::pair<double, double> screen_width_height(const std::string& screen_name,
                                              double* font_adjuster = nullptr);

// Where a window of `size` lands when centred on a display whose available
// area starts at `origin` and has `display` size.
std::pair<double, double> centred_top_left(std::pair<double, double> origin,
                                           std::pair<double, double> display,
                                           std::pair<double, double> size);

// Gives the top-level `window` a frame from the window manager, or none.
// A shown window stays mapped: the change reaches the window manager as
// new hints on the window itself.  (Qt's own way withdraws the window and
// maps it again at once; a window manager still busy with the withdrawal
// can drop that map, and the window is then gone from the screen while Qt
// takes it for shown.)
void set_frameless(QWidget* window, bool frameless);

// Sizes `window` to (window_width, window_height) physical pixels (divided
// by `scaling_factor` into window units), centres it on the primary display
// and gives it a border.  Logs "Main display resolution-<w>x<h>".
void auto_set_window_top_left(QWidget* window, double window_width, double window_height,
                              double scaling_factor);

// What a screen does before it is entered: on the next turn of the event
// loop (while `owner` lives), sizes and centres the main window for
// `screen_name` on the primary display.
void place_window_for(const std::string& screen_name, QObject* owner);

}  // namespace orvacloud::utils_ui
