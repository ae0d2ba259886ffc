/*
 * Keeps one process-wide Host, whose QPointers turn null once Qt destroys the window or root, so
 * callers must check for nullptr.
 */
#include "ui/shell/host.h"

#include "base/logger.h"

namespace orvacloud::root {

Host& host() {
    static Host h;
    return h;
}

Root* running_root() { return host().root.data(); }

QWidget* main_window() { return host().window.data(); }

void exit_app() {
    if (auto fn = host().exit_app) {
        fn();
        return;
    }
    logger::logger().error("No running application to end");
}

}  // namespace orvacloud::root
