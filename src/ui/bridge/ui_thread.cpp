#include "ui/bridge/ui_thread.h"

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QRunnable>
#include <QThread>
#include <mutex>

#include "ui/bridge/graphics.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

// Qt orders a hand-over between threads with its own mutexes, which wait on
// futexes that ThreadSanitizer cannot see.  The job object of each
// hand-over is released once it is complete and acquired before it is
// used, so the order is visible to it; elsewhere these do nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* job) { __tsan_release(job); }
void taken_over(void* job) { __tsan_acquire(job); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// A job for the UI thread, posted as an event of its own.
class UiJob : public QEvent {
public:
    static QEvent::Type type() {
        static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    explicit UiJob(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
    // Also when the job is dropped unrun (its receiver goes first).
    ~UiJob() override { taken_over(this); }
    void run() { fn_(); }

private:
    std::function<void()> fn_;
};

// Receives the jobs on the UI thread, in the order they were posted (and in
// order with the other events posted to the UI thread).
class UiDispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        taken_over(e);  // before the job's first byte is read
        if (e->type() != UiJob::type()) return QObject::event(e);
        static_cast<UiJob*>(e)->run();
        return true;
    }
};

QObject* dispatcher(QCoreApplication* app) {
    static std::mutex mutex;
    static QPointer<QObject> instance;
    static QCoreApplication* owner = nullptr;
    std::lock_guard lock(mutex);
    if (!instance || owner != app) {
        auto* d = new UiDispatcher;
        if (d->thread() != app->thread()) d->moveToThread(app->thread());
        // Goes with the application (deleted on the UI thread).
        QObject::connect(
            app, &QObject::destroyed, d, [d] { delete d; }, Qt::DirectConnection);
        instance = d;
        owner = app;
    }
    return instance.data();
}

class PoolJob : public QRunnable {
public:
    explicit PoolJob(std::function<void()> job) : job_(std::move(job)) { setAutoDelete(true); }
    void run() override {
        taken_over(this);
        job_();
    }

private:
    std::function<void()> job_;
};

}  // namespace

void run_on_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !fn) return;
    auto* job = new UiJob(std::move(fn));
    handed_over(job);
    QCoreApplication::postEvent(dispatcher(app), job);
}

void event_taken_over(QEvent* event) { taken_over(event); }

void start_in_pool(std::function<void()> job) {
    auto* runnable = new PoolJob(std::move(job));
    handed_over(runnable);
    QThreadPool::globalInstance()->start(runnable);
}

void wait_for_background_work() { QThreadPool::globalInstance()->waitForDone(); }

void QtUiBridge::create_graphics(const std::string& screen, const std::string& widget_id,
                                 const std::string& attribute, const Json& value) {
    main::run_on_ui(
        [=] { utils_ui::update_graphics(running_root(), screen, widget_id, attribute, value); });
}

void QtUiBridge::refresh_activity_list(bool backup) {
    // One redraw waits at a time: it reads the rows when it runs, so asks
    // made meanwhile have nothing to add.  Workers that ask for every file
    // (thousands of small uploads) would otherwise queue a redraw and a copy
    // of the rows per ask, faster than the UI thread draws them.
    // One for each list, the sync activity's and the backup's.
    static std::atomic<bool> waiting[2] = {false, false};
    std::atomic<bool>& mine = waiting[backup ? 1 : 0];
    if (mine.exchange(true)) return;
    // Also a redraw that never runs (no application, or one that ended
    // first) lets the next ask through.
    struct Done {
        explicit Done(std::atomic<bool>& f) : flag(f) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        ~Done() { flag = false; }
        std::atomic<bool>& flag;
    };
    main::run_on_ui([backup, &mine, done = std::make_shared<Done>(mine)] {
        mine = false;
        tray_model().activity_list_changed(backup);
    });
}

void QtUiBridge::switch_screen(const std::string& screen, const std::string& side) {
    main::run_on_ui([=] {
        auto* root = running_root();
        if (root == nullptr) return;
        try {
            root->push(screen, side);
        } catch (const std::exception& e) {
            logger::logger().exception(std::string("Exception occurred while switching screen: ") +
                                       e.what());
        }
    });
}

void QtUiBridge::open_popup(const std::string& kind, const Json& args) {
    main::run_on_ui([=] {
        // The tray panel's own banner.
        if (kind == "oc_pop") {
            if (auto& show = tray_model().on_core_banner) {
                auto text = [&](const char* key) {
                    auto it = args.find(key);
                    return it != args.end() && it->is_string() ? it->get<std::string>()
                                                               : std::string();
                };
                show(text("title"), text("content"));
            }
            return;
        }
        open_popup_by_name(kind, args);
    });
}

void QtUiBridge::close_popup(const std::string& kind) {
    main::run_on_ui([=] {
        if (kind == "oc_pop" || kind == "disk_alert") {
            if (auto& close = tray_model().on_core_banner_close) close(kind);
            return;
        }
        close_popups_by_name(kind);
    });
}

void QtUiBridge::show_alert(const std::string& title, const std::string& text) {
    main::run_on_ui([=] {
        utils_ui::native_warning(QString::fromStdString(title), QString::fromStdString(text));
    });
}

void QtUiBridge::queue_notification(const std::string& message, int priority,
                                    const std::string& title, const std::string& content) {
    main::run_on_ui([=] {
        tray_model().notification_queue.push({message, priority, title, content});
    });
}

void QtUiBridge::queue_notification_once(const std::string& message, int priority,
                                         const std::string& title, const std::string& content) {
    main::run_on_ui([=] {
        auto& queue = tray_model().notification_queue;
        const auto head = queue.top();
        if (head && head->message == message) {
            logger::logger().info(message == "Disk Full"
                                      ? std::string("Disk full notification already is already "
                                                    "there in the notification queue")
                                      : message + " notification is already first in the queue");
            return;
        }
        queue.push({message, priority, title, content});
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
        if (auto* window = root::main_window()) {
            window->show();
            window->raise();
        }
    });
}

}  // namespace orvacloud::main
