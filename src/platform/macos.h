// The arithmetic and decisions of the macOS status item, display scaling
// and notifications, apart from the frameworks that feed them: the macOS
// build calls these with what AppKit and Quartz report, and the same code
// runs (and is tested) everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvacloud::platform::macos {

// A rectangle in global screen points, origin at the bottom left (AppKit).
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains_x(double px) const { return px >= x && px <= x + width; }
};

// One display of the display table.
struct DisplayScale {
    long long display_id = 0;
    double scaling_factor = 1.0;
    std::pair<long long, long long> resolution;    // pixels
    std::pair<double, double> logical_resolution;  // points
};

// What a display reports; `has_number` false for a screen without a
// display number, which gets no entry.
struct DisplayReport {
    bool has_number = true;
    long long display_id = 0;
    long long width_px = 0, height_px = 0;
    double width_pt = 0, height_pt = 0;
};

// The display table: one entry per numbered display, in the system's order;
// the scaling factor is the mean of the two pixels-per-point ratios.
// Empty off macOS.  Displays reporting no size in points are left out.
std::vector<DisplayScale> scaling_factors(const std::vector<DisplayReport>& displays);

// The main display's dots per inch per point: the pixel diagonal over the
// physical diagonal, divided by the pixels per point across.  nullopt when
// the display reports no physical size or no width in points.
std::optional<double> get_screen_dpi(long long width_px, long long height_px, double width_mm,
                                     double height_mm, double width_pt);

// Where the status item is, with y counted from the top of the main
// display: (x, main display height - y - height).
std::pair<double, double> icon_position(const Frame& item, double main_height);

// The display whose frame holds `x` (the first in order); nullopt when none
// does, and the caller keeps the menu-bar display (0).
std::optional<std::size_t> display_at(double x, const std::vector<Frame>& displays);

// The window's left edge under the status item at `x`.
double window_left(double x, double window_width);

// The side of the square status-bar image for a bar `thickness` high.
int icon_side(double thickness);

// The AppleScript line that shows a notification, with backslashes and
// double quotes of both texts escaped.
std::string notification_script(const std::string& title, const std::string& message);

}  // namespace orvacloud::platform::macos
