#include "desktop/layout_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <sstream>

namespace orvacloud::testing {

namespace {

// Drawn at all: visible, not faded out, and of some size.
bool drawn(QWidget* w, QWidget* window) {
    if (!w->isVisible() || w->width() <= 0 || w->height() <= 0) return false;
    for (QWidget* p = w; p != nullptr && p != window->parentWidget(); p = p->parentWidget()) {
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(p->graphicsEffect())) {
            if (e->opacity() < 0.01) return false;
        }
        if (p == window) break;
    }
    return true;
}

// Inside a scroll area's viewport: it may lie beyond what shows.
bool scrolls(QWidget* w, QWidget* window) {
    for (QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
        if (qobject_cast<QAbstractScrollArea*>(p->parentWidget()) != nullptr &&
            p->objectName() == "qt_scrollarea_viewport") {
            return true;
        }
    }
    return false;
}

QRect in_window(QWidget* w, QWidget* window) {
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// What shows of `w`: its rectangle cut to each of its parents'.
QRect clipped(QWidget* w, QWidget* window) {
    QRect r = in_window(w, window);
    for (QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        r &= in_window(p, window);
        if (p == window) break;
    }
    return r;
}

QString plain(const QString& text) {
    if (!Qt::mightBeRichText(text) && !text.contains('[')) return text;
    QString t = text;
    t.remove(QRegularExpression("\\[[^\\]]*\\]"));
    QTextDocument doc;
    doc.setHtml(t);
    return doc.toPlainText();
}

std::string name(QWidget* w) {
    const QString n = w->objectName();
    return (n.isEmpty() ? QString("<%1>").arg(w->metaObject()->className()) : n).toStdString();
}

std::string place(QWidget* w, QWidget* window) {
    const QRect r = in_window(w, window);
    std::ostringstream out;
    out << name(w) << " (" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
    return out.str();
}

bool elided_on_purpose(const QString& shown, QWidget* w) {
    return shown.contains(QChar(0x2026)) && !w->toolTip().isEmpty();
}

// Why the text of `w` does not fit, or "".
std::string cut_text(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QString text = plain(label->text()).trimmed();
        if (text.isEmpty() || elided_on_purpose(text, w)) return {};
        const QRect inside = label->contentsRect();
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height() + 1) {
                return "needs " + std::to_string(needed) + " px of height";
            }
            return {};
        }
        const QSize needed = label->minimumSizeHint();
        if (needed.width() > label->width() + 1) {
            return "needs " + std::to_string(needed.width()) + " px of width";
        }
        if (label->fontMetrics().height() > inside.height() + 2) return "is taller than its box";
        return {};
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QString text = plain(button->text()).trimmed();
        text.remove('&');
        if (text.isEmpty() || elided_on_purpose(text, w)) return {};
        int needed = button->fontMetrics().horizontalAdvance(text);
        if (!button->icon().isNull()) needed += button->iconSize().width();
        if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) needed += 18;
        if (needed > button->width()) return "needs " + std::to_string(needed) + " px of width";
        if (button->fontMetrics().height() > button->height() + 2) return "is taller than its box";
        return {};
    }
    return {};
}

// Shows something of its own: text, a picture, a button that says or
// shows something, or an input.  (A button with neither is a frame drawn
// around another.)
bool shows_content(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return !label->text().trimmed().isEmpty() || !label->pixmap().isNull() ||
               label->movie() != nullptr;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return !button->text().trimmed().isEmpty() || !button->icon().isNull() ||
               qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w) != nullptr;
    }
    return qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QPlainTextEdit*>(w) != nullptr;
}

// Where `w` draws, in the window: a label's text or picture where its
// alignment puts it in its box; anything else, its whole box.
QRect ink(QWidget* w, QWidget* window) {
    const QRect box = in_window(w, window);
    auto* label = qobject_cast<QLabel*>(w);
    if (label == nullptr) return box;
    const QRect inside = label->contentsRect().translated(box.topLeft());
    QSize size = label->sizeHint() - QSize(2 * label->frameWidth(), 2 * label->frameWidth());
    if (label->wordWrap()) size = QSize(inside.width(), label->heightForWidth(label->width()));
    size = size.boundedTo(inside.size());
    return QStyle::alignedRect(label->layoutDirection(), label->alignment(), size, inside);
}

// A band one line high across the middle of `box`, short of its edges
// (where frames and rounded corners are drawn).
QRect middle_line(const QRect& box, int line_height) {
    const int inset = std::min(4, box.width() / 4);
    const int height = std::min(line_height, box.height());
    return QRect(box.left() + inset, box.top() + (box.height() - height) / 2,
                 box.width() - 2 * inset, height);
}

}  // namespace

std::string widget_name(QWidget* w) { return name(w); }

QRect text_line(QWidget* w, QWidget* window) {
    return middle_line(in_window(w, window), w->fontMetrics().height());
}

std::vector<TextBox> text_boxes(QWidget* window) {
    std::vector<TextBox> boxes;
    for (auto* w : window->findChildren<QWidget*>()) {
        if (!drawn(w, window) || !w->isVisibleTo(window)) continue;
        QString text;
        QRect box;
        const QRect whole = in_window(w, window);
        const int line = w->fontMetrics().height();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = plain(label->text()).trimmed();
            box = ink(w, window);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = plain(button->text()).trimmed();
            text.remove('&');
            box = middle_line(whole, line);
            if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
                // The text stands right of the indicator.
                const int indicator =
                    w->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                    w->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
                box.setLeft(whole.left() + indicator);
            }
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            text = edit->text();
            box = middle_line(whole, line);
        } else if (auto* plain_edit = qobject_cast<QPlainTextEdit*>(w)) {
            text = plain_edit->toPlainText().trimmed();
            box = whole.adjusted(4, 4, -4, -4);
        }
        if (text.isEmpty()) continue;
        box &= clipped(w, window);
        if (box.width() < 2 || box.height() < 2) continue;
        boxes.push_back({w, box, text.left(60).toStdString()});
    }
    return boxes;
}

std::vector<std::string> layout_faults(QWidget* window) {
    std::vector<std::string> faults;
    std::vector<QWidget*> content;
    const QRect frame = window->rect();
    for (auto* w : window->findChildren<QWidget*>()) {
        if (!drawn(w, window) || !w->isVisibleTo(window)) continue;
        const bool scrolled = scrolls(w, window);
        if (!scrolled && shows_content(w) && !frame.contains(in_window(w, window))) {
            faults.push_back(place(w, window) + " lies outside the window");
        }
        // What it draws cut at the edge of a parent: at any edge, or, in a
        // scroll area, at the sides (the area scrolls only up and down).
        if (shows_content(w)) {
            const QRect drawn_part = ink(w, window);
            const QRect shown = clipped(w, window);
            const bool cut =
                scrolled ? drawn_part.left() < shown.left() || drawn_part.right() > shown.right()
                         : !shown.contains(drawn_part);
            if (cut && !shown.isEmpty() && (scrolled || frame.contains(in_window(w, window)))) {
                faults.push_back(place(w, window) + " is cut at an edge: only (" +
                                 std::to_string(shown.x()) + "," + std::to_string(shown.y()) + " " +
                                 std::to_string(shown.width()) + "x" +
                                 std::to_string(shown.height()) + ") shows");
            }
        }
        if (const std::string cut = cut_text(w); !cut.empty()) {
            faults.push_back(place(w, window) + " cuts its text: " + cut);
        }
        if (shows_content(w) && !clipped(w, window).isEmpty()) content.push_back(w);
    }
    for (std::size_t i = 0; i < content.size(); ++i) {
        for (std::size_t j = i + 1; j < content.size(); ++j) {
            QWidget* a = content[i];
            QWidget* b = content[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
            const QRect box_a = clipped(a, window);
            const QRect box_b = clipped(b, window);
            const QRect common = box_a & box_b;
            // Boxes that cross, where neither holds the other: one widget is
            // drawn over a part of the other (a layout gave one less room
            // than its least size, and it spread over its neighbour).
            const bool crossing = common.width() > 1 && common.height() > 1 &&
                                  !box_a.contains(box_b) && !box_b.contains(box_a);
            // One box in the other (a badge on a picture): only what each
            // draws may not meet.
            const QRect both = common & ink(a, window) & ink(b, window);
            if (crossing || (both.width() > 1 && both.height() > 1)) {
                faults.push_back(place(a, window) + " overlaps " + place(b, window));
            }
        }
    }
    return faults;
}

}  // namespace orvacloud::testing
