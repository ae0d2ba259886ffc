/*
 * Brings work onto the Qt application's thread and changes widget attributes there.
 * create_graphics copies its arguments into a job, post_to_ui queues that job on the application
 * object, and apply_graphics then finds the screen and widget and sets the attribute. Targets
 * travel as names and are looked up when the job runs, so callers hold no widget pointers. Calling
 * apply_graphics directly is right only on the UI thread, because it touches widgets itself.
 */
#include "utils_ui/graphics.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <stdexcept>

#include "base/logger.h"
#include "root/root.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::utils_ui {

// A caller already on the UI thread is queued too, so `fn` never runs before this returns. With no
// application object the job is dropped silently.
void post_to_ui(std::function<void()> fn, QObject* context) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !fn) return;
    // Every job goes through the application object, so jobs keep their
    // order whatever their context; the context only guards the call.
    if (context == nullptr) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
        return;
    }
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        app,
        [guard, fn = std::move(fn)] {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

bool on_ui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void apply_graphics(root::Root* manager, const std::string& screen_name,
                    const std::string& widget_id, const std::string& attrib, const Json& value) {
    try {
        if (manager == nullptr) throw std::runtime_error("no screen manager");
        if (!manager->has_screen(screen_name)) manager->load_screen(screen_name);
        root::Screen* screen = manager->get_screen(screen_name);
        if (screen == nullptr) return;
        QWidget* target = screen;
        if (!widget_id.empty()) {
            target = screen->widget(widget_id);
            if (target == nullptr) {
                throw std::runtime_error("screen " + screen_name + " has no widget " + widget_id);
            }
        }
        set_widget_attribute(target, attrib, value);
    } catch (const std::exception& e) {
        // Errors end here as a log line: Qt does not support exceptions leaving a queued call into
        // its event loop.
        logger::logger().info(std::string("Error occurred during update graphics - ") + e.what());
    }
}

void create_graphics(root::Root* screen_manager, const std::string& screen_name,
                     const std::string& widget_id, const std::string& attrib, const Json& value) {
    // If the manager is destroyed before the job runs, this turns null and the update is only
    // logged.
    QPointer<root::Root> manager(screen_manager);
    post_to_ui([manager, screen_name, widget_id, attrib, value] {
        apply_graphics(manager.data(), screen_name, widget_id, attrib, value);
    });
}

}  // namespace orvacloud::utils_ui
