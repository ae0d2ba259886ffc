/*
 * Carries widget changes from any thread to the UI thread. create_graphics copies its arguments
 * into a job, post_to_ui queues it, and update_graphics, at its turn, finds the screen and widget
 * and sets the attribute, logging a std::exception rather than letting it escape into the event
 * loop.
 */
#include "ui/bridge/graphics.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <stdexcept>

#include "base/logger.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::utils_ui {

void post_to_ui(std::function<void()> fn, QObject* context) {
    // Every job goes the one way to the UI thread, so jobs keep their order
    // whatever their context; the context only guards the call.
    if (!fn) return;
    if (context == nullptr) {
        main::run_on_ui(std::move(fn));
        return;
    }
    QPointer<QObject> guard(context);
    // The guard is tested when the job runs, not when it is queued, so a context deleted in
    // between drops the call.
    main::run_on_ui([guard, fn = std::move(fn)] {
        if (guard) fn();
    });
}

bool on_ui_thread() {
    // Without an application there is no UI thread, so the answer is false on every thread.
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void update_graphics(root::Root* manager, const std::string& screen_name,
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
        logger::logger().warning(std::string("Error occurred during update graphics - ") +
                                 e.what());
    }
}

void create_graphics(root::Root* screen_manager, const std::string& screen_name,
                     const std::string& widget_id, const std::string& attrib, const Json& value) {
    // Held weakly: if the manager is destroyed before the job's turn, data() gives null and
    // update_graphics logs the lost update.
    QPointer<root::Root> manager(screen_manager);
    post_to_ui([manager, screen_name, widget_id, attrib, value] {
        update_graphics(manager.data(), screen_name, widget_id, attrib, value);
    });
}

}  // namespace orvacloud::utils_ui
