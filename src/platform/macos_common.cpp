/*
 * Pure calculations on values the caller passes in: display scale and density, positions of the
 * status item and its window, and the notification script. Nothing is stored, and only
 * scaling_factors depends on the platform that name() reports.
 */
#include "platform/macos.h"

#include <cmath>

#include "platform/platform.h"

namespace orvacloud::platform::macos {

std::vector<DisplayScale> scaling_factors(const std::vector<DisplayReport>& displays) {
    std::vector<DisplayScale> out;
    if (!is_darwin()) return out;
    for (const auto& d : displays) {
        // Sizes in points are divisors below, so zero or negative ones are skipped.
        if (!d.has_number || d.width_pt <= 0 || d.height_pt <= 0) continue;
        DisplayScale s;
        s.display_id = d.display_id;
        // 2880x1800 pixels on 1440x900 points give (2 + 2) / 2 = 2.0.
        s.scaling_factor = (static_cast<double>(d.width_px) / d.width_pt +
                            static_cast<double>(d.height_px) / d.height_pt) /
                           2.0;
        s.resolution = {d.width_px, d.height_px};
        s.logical_resolution = {d.width_pt, d.height_pt};
        out.push_back(s);
    }
    return out;
}

// 4000x3000 pixels on 203.2x152.4 mm (8x6 inches) give 5000 / 10 = 500 dots per inch; with 2000
// points across, 2 pixels per point, the result is 250.
std::optional<double> get_screen_dpi(long long width_px, long long height_px, double width_mm,
                                     double height_mm, double width_pt) {
    const double diagonal_in = std::hypot(width_mm / 25.4, height_mm / 25.4);
    if (diagonal_in <= 0 || width_pt <= 0 || width_px <= 0) return std::nullopt;
    const double dpi =
        std::hypot(static_cast<double>(width_px), static_cast<double>(height_px)) / diagonal_in;
    return dpi / (static_cast<double>(width_px) / width_pt);
}

// An item 24 high at y 876 on a display 900 high touches the top: 900 - 876 - 24 = 0.
std::pair<double, double> icon_position(const Frame& item, double main_height) {
    return {item.x, main_height - item.y - item.height};
}

std::optional<std::size_t> display_at(double x, const std::vector<Frame>& displays) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
        // Both edges count as inside, so an x on the border of two displays goes to the earlier
        // one.
        if (displays[i].contains_x(x)) return i;
    }
    return std::nullopt;
}

// The shift is a little under half the width: a window 410 wide at x 1000 starts at 800, not 795.
double window_left(double x, double window_width) { return x - window_width / 2.05; }

int icon_side(double thickness) { return static_cast<int>(thickness); }

std::string notification_script(const std::string& title, const std::string& message) {
    auto escaped = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            // One pass over the input, so the backslashes added here are not escaped again.
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out;
    };
    return "display notification \"" + escaped(message) + "\" with title \"" + escaped(title) +
           "\"";
}

}  // namespace orvacloud::platform::macos
