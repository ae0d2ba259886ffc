// Readability as the look's roles give it: the colour a widget draws its
// text in against what it stands on, read from the palette the style sheet
// gives the widget (no pixels).
#pragma once

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "ui/kit/look.h"

namespace orvacloud::testing {

// `over` seen through `top` (its alpha), as the eye gets it.
inline QColor seen_through(const QColor& top, const QColor& over) {
    const double a = top.alphaF();
    auto mix = [a](double t, double o) { return static_cast<float>(t * a + o * (1 - a)); };
    return QColor::fromRgbF(mix(top.redF(), over.redF()), mix(top.greenF(), over.greenF()),
                            mix(top.blueF(), over.blueF()));
}

// What `w` fills itself with, laid on the page: a label fills nothing
// unless asked to; controls draw their panel.
inline QColor fill_on_page(QWidget* w, QPalette::ColorGroup group) {
    w->ensurePolished();
    if (qobject_cast<QLabel*>(w) != nullptr && !w->autoFillBackground()) {
        return utils_ui::look::kPage;
    }
    return seen_through(w->palette().color(group, w->backgroundRole()), utils_ui::look::kPage);
}

// The contrast of `w`'s text with its own fill laid on the page, in the
// colour group `group` (Disabled for a disabled widget).
inline double text_contrast(QWidget* w, QPalette::ColorGroup group) {
    const QColor fill = fill_on_page(w, group);
    const QColor text = w->palette().color(group, w->foregroundRole());
    return utils_ui::look::contrast(seen_through(text, fill), fill);
}

}  // namespace orvacloud::testing
