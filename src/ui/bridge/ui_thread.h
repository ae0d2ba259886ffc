// Hand-off to the UI thread, background work behind the UI, and the Qt
// implementation of the core's UI bridge.
#pragma once

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "client/client.h"
#include "ui/shell/host.h"

namespace orvacloud::main {

using root::running_root;

// Runs `fn` on the UI thread after the calls queued before it; never at
// once, also when called on the UI thread.  Needs a running QApplication.
void run_on_ui(std::function<void()> fn);

// Marks `event`, seen on the UI thread before its receiver gets it (by an
// application-wide event filter), as handed over from the thread that
// posted it, as the receiver of a UI job does.  Call before reading it.
void event_taken_over(QEvent* event);

// Runs `job` on a thread of the global pool.  Hand-overs to the pool and
// to the UI thread are marked for ThreadSanitizer, which cannot see the
// futex-based locks of Qt that order them.
void start_in_pool(std::function<void()> job);

// Runs `work` on a pool thread, then `done(result)` on the UI thread while
// `context` still exists.  An exception of `work` is logged and gives
// `done` a default result.
template <typename T>
void run_in_background(QObject* context, std::function<T()> work, std::function<void(T)> done) {
    QPointer<QObject> guard(context);
    start_in_pool([guard, work = std::move(work), done = std::move(done)] {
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

// The loading popup over the main window while a service call runs.
// Opens it, closes it once; defined with the popups.
class LoaderHandle {
public:
    LoaderHandle();
    ~LoaderHandle();
    LoaderHandle(const LoaderHandle&) = delete;
    LoaderHandle& operator=(const LoaderHandle&) = delete;
    // Closes the popup when `owner` is destroyed first.
    void close_with(QObject* owner);
    void close();
    bool is_open() const;

private:
    QPointer<QObject> popup_;
};

// How every screen and popup calls the service: opens the loading popup,
// runs `work` (a call of client/) on a pool thread, then on the UI thread
// closes the popup and hands the result to `done`.  The popup closes on
// every path: when `owner` is destroyed mid-call (then `done` does not
// run) and when `work` throws (logged; `done` gets the general error
// text to show).
template <typename T>
void run_with_loader(QObject* owner, std::function<client::Result<T>()> work,
                     std::function<void(client::Result<T>)> done) {
    auto loader = std::make_shared<LoaderHandle>();
    loader->close_with(owner);
    QPointer<QObject> guard(owner);
    start_in_pool([guard, loader, work = std::move(work), done = std::move(done)]() mutable {
        auto result =
            std::make_shared<client::Result<T>>(client::Result<T>::failed(client::kTryAgain));
        try {
            *result = work();
        } catch (const std::exception& e) {
            logger::logger().exception(std::string("Exception occurred in a service call: ") +
                                       e.what());
        } catch (...) {
            logger::logger().exception("Exception occurred in a service call");
        }
        run_on_ui([guard, loader, result, done] {
            loader->close();
            if (guard && done) done(std::move(*result));
        });
    });
}

// Waits for every background job (end of the process, tests).
void wait_for_background_work();

// The core's UI bridge on Qt: every call is queued to the UI thread, in call
// order, and runs there against the running application's screens.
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
    void queue_notification_once(const std::string& message, int priority, const std::string& title,
                                 const std::string& content) override;
    void notify(const std::string& title, const std::string& message, int timeout,
                int icon_code) override;
    void ask(const std::string& title, const std::string& text,
             std::function<void(bool)> answer) override;
    void show_window() override;
};

}  // namespace orvacloud::main
