// Changing widgets from any thread: the change is queued and carried out
// on the UI thread after the work queued before it, never at once.
#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "base/json.h"

namespace orvacloud::root {
class Root;
}

namespace orvacloud::utils_ui {

// Runs `fn` on the UI thread after everything queued before it, also when
// called on the UI thread.  With a `context`, nothing runs once the context
// is gone.  Needs a running QCoreApplication (otherwise nothing runs).
void post_to_ui(std::function<void()> fn, QObject* context = nullptr);
// True on the thread of the running application.
bool on_ui_thread();

// Sets `attrib` of the widget `widget_id` of the screen `screen_name` to
// `value` on the UI thread.  The screen is created first when the manager
// does not hold it yet; an empty `widget_id` names the screen itself.  A
// failure (unknown screen or widget) is logged as "Error occurred during
// update graphics - ..." and drops the update.  Updates run in call order.
void create_graphics(root::Root* screen_manager, const std::string& screen_name,
                     const std::string& widget_id, const std::string& attrib, const Json& value);

// The job itself, on the UI thread: what create_graphics runs at its turn.
void update_graphics(root::Root* screen_manager, const std::string& screen_name,
                     const std::string& widget_id, const std::string& attrib, const Json& value);

}  // namespace orvacloud::utils_ui
