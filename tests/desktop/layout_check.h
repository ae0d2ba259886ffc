// The layout rules every screen and popup keeps on the display: visible
// text fits its widget (or is elided on purpose, with the full text as its
// tooltip), no two visible widgets overlap unless one holds the other, and
// nothing lies outside the window.
#pragma once

#include <QRect>
#include <string>
#include <vector>

class QWidget;

namespace orvacloud::testing {

// One line per fault under `window` (a top-level widget), naming the
// widgets by objectName (or class) and their place.
std::vector<std::string> layout_faults(QWidget* window);

// A visible text widget and where its text lies in its window (in the
// window's coordinates, cut to what shows of the widget).
struct TextBox {
    QWidget* widget;
    QRect box;
    std::string text;
};
// Every visible text widget under `window`: labels, buttons, check boxes
// and text boxes with text.
std::vector<TextBox> text_boxes(QWidget* window);
// The band one text line high across the middle of `w` (in `window`'s
// coordinates), short of its edges: where a button or a text box draws
// its text.
QRect text_line(QWidget* w, QWidget* window);
// The widget's objectName, or its class in angle brackets.
std::string widget_name(QWidget* w);

}  // namespace orvacloud::testing
