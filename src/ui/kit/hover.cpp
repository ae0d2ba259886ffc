/*
 * Turns pointer positions into enter and leave changes for a widget, and tracks whether a
 * drop-down list is open. HoverBehavior's enter and leave events pass window coordinates to
 * HoverState::on_mouse_pos, which tests them against the widget's rectangle, updates the state and
 * then runs the handlers.
 */
#include "ui/kit/hover.h"

#include "ui/kit/ui_utils.h"

namespace orvacloud::main {

void HoverState::on_mouse_pos(QWidget* host, const QPointF& window_pos) {
    // While the host is hidden or disabled, `hovered` keeps its last value and no handler runs.
    if (host == nullptr || !host->isVisible() || !host->isEnabled()) return;
    const QPointF local = host->mapFrom(host->window(), window_pos);
    // Edges included: a point on the border is inside.
    const bool inside = local.x() >= 0 && local.y() >= 0 && local.x() <= host->width() &&
                        local.y() <= host->height();
    if (hovered == inside) return;
    border_point = window_pos;
    hovered = inside;
    if (inside) {
        // The pointer shape is set before the handlers run, so a handler can still replace it.
        host->window()->setCursor(Qt::PointingHandCursor);
        for (const auto& f : on_enter) f();
    } else {
        host->window()->setCursor(Qt::ArrowCursor);
        for (const auto& f : on_leave) f();
    }
}

MyActionButton::MyActionButton(QWidget* parent) : HoverBehavior<QToolButton>(parent) {}
MyLabel::MyLabel(QWidget* parent) : HoverBehavior<QLabel>(parent) {}
MyButton::MyButton(QWidget* parent) : HoverBehavior<QPushButton>(parent) {}

DropDownFirstBtn::DropDownFirstBtn(QWidget* parent)
    : HoverBehavior<QPushButton>(parent), font_adjuster(utils_ui::display_font_adjuster()) {}
DropDownMidBtn::DropDownMidBtn(QWidget* parent)
    : HoverBehavior<QPushButton>(parent), font_adjuster(utils_ui::display_font_adjuster()) {}
DropDownLastBtn::DropDownLastBtn(QWidget* parent)
    : HoverBehavior<QPushButton>(parent), font_adjuster(utils_ui::display_font_adjuster()) {}

CustomDropDown::CustomDropDown(QWidget* parent) : QMenu(parent) {
    font_adjuster = utils_ui::display_font_adjuster();
    // Every close (a press outside, a chosen entry) counts as a dismissal.
    QObject::connect(this, &QMenu::aboutToHide, this, [this] { is_open = false; });
}

void CustomDropDown::open(QWidget* attach_to) {
    // popup returns without waiting for the list to close, so the flag is cleared later by dismiss
    // or aboutToHide.
    is_open = true;
    const QPoint at = attach_to != nullptr ? attach_to->mapToGlobal(QPoint(0, attach_to->height()))
                                           : QPoint(0, 0);
    popup(at);
}

void CustomDropDown::dismiss() {
    is_open = false;
    hide();
}

}  // namespace orvacloud::main
