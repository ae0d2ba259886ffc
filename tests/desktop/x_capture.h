// What reaches the screen: a window's client area as the X server shows it
// (the display's pixels where the window lies, as xwd takes them), not a
// picture the widget draws of itself on request.
#pragma once

#include <QImage>

class QWidget;

namespace orvacloud::testing {

// The client area of `window` from the X server; a null image when the
// window is not shown.
QImage x_capture(QWidget* window);
// The share (0 to 1) of the pixels of `image` that have its most common
// colour: 1 for a window drawn in one flat colour (a black or blank one).
double flat_share(const QImage& image);
// The most common colour of `image` (opaque).
QRgb dominant_colour(const QImage& image);
// Waits until the X server shows `window` drawn, not in one flat colour;
// the last capture is left in `last`.
bool x_painted(QWidget* window, QImage* last = nullptr);

}  // namespace orvacloud::testing
