// Hand-off to the UI thread, background work behind the UI, and the Qt
// implementation of the core's UI bridge.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

#include "base/logger.h"
#include "base/ui_bridge.h"

namespace orvacloud::root {
class Root;
}

namespace orvacloud::main {

// Runs `fn` on the UI thread after the calls queued before it; never at
// once, also when called on the UI thread.  Needs a running QApplication.
void run_on_ui(std::function<void()> fn);

// The running application object's screen manager (nullptr before build).
root::Root* running_root();

// Runs `work` on a pool thread, then `done(result)` on the UI thread while
// `context` still exists.  An exception of `work` is logged and gives
// `done` a default result.
template <typename T>
void run_in_background(QObject* context, std::function<T()> work, std::function<void(T)> done) {
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)] {
        auto result = std::make_shared<T>();
        try {
            *result = work();
        } catch (const std::exception& e) {
            logger::logger().exception(std::string("Exception occurred in background work: ") +
                                       e.what());
        }
        run_on_ui([guard, result, done] {
            if (guard) done(std::move(*result));
        });
    });
}

// Waits for every background job (end of the process, tests).
void wait_for_background_work();

// The core's UI bridge on Qt: every call is queued to the UI thread, in call
// order, and runs there against the running application object.
class QtUiBridge : public ui_bridge::UiBridge {
public:
    void create_graphics(const std::string& screen, const std::string& widget_id,
                         const std::string& attribute, const Json& value) override;
    void refresh_activity_list(bool backup) override;
    void switch_screen(const std::string& screen, const std::string& side) override;
    void open_popup(const std::string& kind, const Json& args) override;
    void close_popup(const std::string& kind) override;
    void show_alert(const std::string& title, const std::string& text) override;
    void queue_notification(const std::string& message, int priority, const std::string& title,
                            const std::string& content) override;
    void run_on_ui(std::function<void()> fn) override;
    void notify(const std::string& title, const std::string& message, int timeout,
                int icon_code) override;
    void ask(const std::string& title, const std::string& text,
             std::function<void(bool)> answer) override;
    void show_window() override;
};

}  // namespace orvacloud::main
