// The layout rules every screen and popup keeps on the display: visible
// text fits its widget (or is elided on purpose, with the full text as its
// tooltip), no two visible widgets overlap unless one holds the other, and
// nothing lies outside the window.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace orvacloud::testing {

// One line per fault under `window` (a top-level widget), naming the
// widgets by objectName (or class) and their place.
std::vector<std::string> layout_faults(QWidget* window);

}  // namespace orvacloud::testing
