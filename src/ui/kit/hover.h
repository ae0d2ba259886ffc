// Hover behaviour for any widget, the widgets that carry it, and the
// drop-down menu whose open state other widgets read.
#pragma once

#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPointF>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <vector>

namespace orvacloud::main {

// The hover state of one widget: `hovered` changes only when the pointer
// crosses the widget's border while the widget is in a window and enabled;
// each change runs the enter or leave handlers once, after `hovered` and
// `border_point` are set.  The defaults turn the window's pointer into a
// hand on enter and back into an arrow on leave.
class HoverState {
public:
    bool hovered = false;
    // Pointer position (window coordinates) of the last change.
    QPointF border_point;
    std::vector<std::function<void()>> on_enter;
    std::vector<std::function<void()>> on_leave;

    // A pointer move to `window_pos` (coordinates of `host`'s window).
    void on_mouse_pos(QWidget* host, const QPointF& window_pos);
};

template <typename Base>
class HoverBehavior : public Base {
public:
    template <typename... Args>
    explicit HoverBehavior(Args&&... args) : Base(std::forward<Args>(args)...) {}
    HoverState hover;
    bool hovered() const { return hover.hovered; }
    void on_mouse_pos(const QPointF& window_pos) { hover.on_mouse_pos(this, window_pos); }

protected:
    void enterEvent(QEnterEvent* event) override {
        Base::enterEvent(event);
        on_mouse_pos(this->mapTo(this->window(), event->position().toPoint()));
    }
    void leaveEvent(QEvent* event) override {
        Base::leaveEvent(event);
        // Any point outside the widget: the crossing is what counts.
        on_mouse_pos(this->mapTo(this->window(), QPoint(-1, -1)));
    }
};

class MyActionButton : public HoverBehavior<QToolButton> {
public:
    explicit MyActionButton(QWidget* parent = nullptr);
};

class MyLabel : public HoverBehavior<QLabel> {
public:
    explicit MyLabel(QWidget* parent = nullptr);
};

class MyButton : public HoverBehavior<QPushButton> {
public:
    explicit MyButton(QWidget* parent = nullptr);
};

// The entries of a drop-down menu.
class DropDownFirstBtn : public HoverBehavior<QPushButton> {
public:
    explicit DropDownFirstBtn(QWidget* parent = nullptr);
    double font_adjuster = 0;
};
class DropDownMidBtn : public HoverBehavior<QPushButton> {
public:
    explicit DropDownMidBtn(QWidget* parent = nullptr);
    double font_adjuster = 0;
};
class DropDownLastBtn : public HoverBehavior<QPushButton> {
public:
    explicit DropDownLastBtn(QWidget* parent = nullptr);
    double font_adjuster = 0;
    static constexpr int number_of_elem = 4;
};

// A drop-down list: `is_open` is true from open until any close.
class CustomDropDown : public QMenu {
public:
    explicit CustomDropDown(QWidget* parent = nullptr);
    // Opens the list under `attach_to`.
    void open(QWidget* attach_to);
    void dismiss();
    bool is_open = false;
    double font_adjuster = 0;
};

}  // namespace orvacloud::main
