// Dialogs drawn as part of the window they belong to: a child widget over
// the window's content, with a dimming veil under it that takes the
// pointer, and the keyboard kept inside the dialog while it shows.  Nothing
// then depends on how an X server, a remote-desktop server or a compositor
// stacks top-level windows.
#pragma once

#include <QSize>

class QDialog;
class QWidget;

namespace orvacloud::utils_ui {

// Makes `dialog` a part of its parent's window when that window is shown;
// a dialog without a parent, or whose window is hidden, stays a window of
// its own.  With `cover_window` it covers the whole window (a loader).
// True when it is (now or already) part of the window.  Call it
// before showing the dialog; a second call does nothing more.
bool embed_in_window(QDialog* dialog, bool cover_window = false);

// Whether `dialog` is drawn inside its parent's window.
bool embedded(const QWidget* dialog);

// Sizes `dialog` to `size` (never larger than its window) and centres it
// over the window it is part of; a dialog of its own is only sized.
void centre_in_window(QWidget* dialog, QSize size);

}  // namespace orvacloud::utils_ui
