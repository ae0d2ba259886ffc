/*
 * Carries calls over to the thread of the Qt application object, where widgets may be touched. The
 * bridge methods wrap their work in a lambda and post it through the free run_on_ui, so they
 * return before the work is done. Lambdas look up the running application or root when they
 * execute, not when they are posted, since either may have gone in between.
 */
#include "main/ui_thread.h"

#include <QCoreApplication>

#include "main/app.h"
#include "main/popups.h"
#include "root/root.h"
#include "utils_ui/graphics.h"
#include "utils_ui/ui_utils.h"

namespace orvacloud::main {

void run_on_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !fn) return;
    // Queued even when the caller is already on the UI thread, so the function never runs inside
    // this call.
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

root::Root* running_root() {
    auto* app = OrvaCloud::running();
    return app ? app->root() : nullptr;
}

// Blocks with no time limit until the global pool is idle. Called on the UI thread, it holds up
// the event loop, so functions posted meanwhile run only after it returns.
void wait_for_background_work() { QThreadPool::globalInstance()->waitForDone(); }

void QtUiBridge::create_graphics(const std::string& screen, const std::string& widget_id,
                                 const std::string& attribute, const Json& value) {
    // The main:: prefix is needed because the member of the same name hides the free function.
    // Capturing by value is needed as well, since the reference arguments may be gone when the
    // lambda runs.
    main::run_on_ui(
        [=] { utils_ui::apply_graphics(running_root(), screen, widget_id, attribute, value); });
}

void QtUiBridge::refresh_activity_list(bool backup) {
    main::run_on_ui([backup] {
        if (auto* app = OrvaCloud::running()) app->activity_list_changed(backup);
    });
}

void QtUiBridge::switch_screen(const std::string& screen, const std::string& side) {
    main::run_on_ui([=] {
        auto* root = running_root();
        if (root == nullptr) return;
        // An exception must not leave a function run by the Qt event loop, so a failed switch is
        // logged and the current call ends there.
        try {
            root->push(screen, side);
        } catch (const std::exception& e) {
            logger::logger().exception(std::string("Exception occurred while switching screen: ") +
                                       e.what());
        }
    });
}

void QtUiBridge::open_popup(const std::string& kind, const Json& args) {
    main::run_on_ui([=] { open_popup_by_name(kind, args); });
}

void QtUiBridge::close_popup(const std::string& kind) {
    main::run_on_ui([=] { close_popups_by_name(kind); });
}

void QtUiBridge::show_alert(const std::string& title, const std::string& text) {
    main::run_on_ui([=] {
        utils_ui::native_warning(QString::fromStdString(title), QString::fromStdString(text));
    });
}

void QtUiBridge::queue_notification(const std::string& message, int priority,
                                    const std::string& title, const std::string& content) {
    main::run_on_ui([=] {
        if (auto* app = OrvaCloud::running()) {
            // Pushing inside the posted lambda keeps callers on other threads from touching the
            // queue directly.
            app->notification_queue.push({message, priority, title, content});
        }
    });
}

void QtUiBridge::run_on_ui(std::function<void()> fn) { main::run_on_ui(std::move(fn)); }

void QtUiBridge::notify(const std::string& title, const std::string& message, int timeout,
                        int icon_code) {
    main::run_on_ui([=] {
        utils_ui::orvacloud_notification(QString::fromStdString(title),
                                         QString::fromStdString(message), timeout, icon_code);
    });
}

// Returns at once; the reply comes through the callback, which runs on the UI thread and should
// therefore not block.
void QtUiBridge::ask(const std::string& title, const std::string& text,
                     std::function<void(bool)> answer) {
    main::run_on_ui([=] {
        const bool yes =
            utils_ui::native_question(QString::fromStdString(title), QString::fromStdString(text));
        if (answer) answer(yes);
    });
}

void QtUiBridge::show_window() {
    main::run_on_ui([] {
        if (auto* app = OrvaCloud::running()) app->show_window();
    });
}

}  // namespace orvacloud::main
