/*
 * Gives the sign-in steps their shared window size, error text and widget styles. The functions
 * keep no state: size_main_window_for queues the resize and returns the font scale at once, while
 * the style functions set a role and then adjust the widget itself.
 */
#include "ui/kit/sign_in_step.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "client/client.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/kit/window_size.h"
#include "ui/shell/host.h"

namespace orvacloud::utils_ui {

double size_main_window_for(const std::string& screen_name) {
    double font_adjuster = 0;
    const auto [width, height] = screen_width_height(screen_name, &font_adjuster);
    QWidget* window = root::main_window();
    if (window != nullptr) {
        // The scale is read when the timer fires, not when it is set. With the window as context,
        // the call is dropped if the window is destroyed first.
        QTimer::singleShot(0, window, [window, width = width, height = height] {
            const double scale = root::host().scaling_factor;
            auto_set_window_top_left(window, width, height, scale > 0 ? scale : 1.0);
        });
    }
    return font_adjuster;
}

std::string sign_in_message(const std::string& message) {
    const std::string font = (client::resource_dir() / "fonts" / "Vek-icofont.ttf").string();
    // Both parts are escaped, since a "]" in the path would end the font tag early and a bracket
    // in the message could open a tag.
    return "[font=" + escape_markup(font) + "]\xC9\x92 [/font]" + escape_markup(message);
}

void style_title(QLabel* label, int pixel_size) {
    look::set_role(label, look::Role::title);
    QFont f = label->font();
    f.setBold(true);
    f.setPixelSize(look::px(pixel_size));
    label->setFont(f);
}

void style_primary(QPushButton* button) {
    look::set_role(button, look::Role::primary);
    button->setMinimumHeight(look::px(40));
    button->setCursor(Qt::PointingHandCursor);
}

void style_secondary(QPushButton* button) {
    look::set_role(button, look::Role::link);
    button->setMinimumHeight(look::px(28));
    button->setCursor(Qt::PointingHandCursor);
}

void style_text(QLabel* label, int pixel_size) {
    look::set_role(label, look::Role::body);
    QFont f = label->font();
    f.setPixelSize(look::px(pixel_size));
    label->setFont(f);
    label->setWordWrap(true);
}

}  // namespace orvacloud::utils_ui
