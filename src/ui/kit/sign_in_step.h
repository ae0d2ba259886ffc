// What the sign-in step screens and the folder picker share: the window
// sized for the screen on entry, the sign-in message of the error labels
// and the look of their titles and buttons.
#pragma once

#include <string>

class QLabel;
class QPushButton;
class QWidget;

namespace orvacloud::utils_ui {

// Sizes and centres the main window for `screen_name` on the next turn of
// the event loop; returns the font scale of the display.
double size_main_window_for(const std::string& screen_name);

// The sign-in message: the notice glyph of the icon font, a blank, then
// `message` (shown literally).
std::string sign_in_message(const std::string& message);

// The look of a screen's title, of its primary and secondary buttons, and
// of a plain text line.
void style_title(QLabel* label, int pixel_size = 22);
void style_primary(QPushButton* button);
void style_secondary(QPushButton* button);
void style_text(QLabel* label, int pixel_size = 14);

}  // namespace orvacloud::utils_ui
