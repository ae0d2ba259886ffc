/*
 * Connects the context-menu share command to the running interface through three hooks. Each can
 * be called off the UI thread: it copies its arguments and hands the work to run_on_ui, and only
 * the screen query waits for an answer. Clearing replaces the hooks with an empty set.
 */
#include "app/share_hooks.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <future>

#include "menu_commands/menu_commands.h"
#include "ui/bridge/ui_thread.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::main {

namespace {

std::string current_screen_name() {
    auto read = [] {
        auto* root = running_root();
        return root == nullptr ? std::string() : root->current();
    };
    // Posting and then waiting on the UI thread itself would block the very thread that must
    // answer, so a caller already there reads directly.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) return read();
    // Shared ownership keeps the promise alive when the wait below gives up and the posted read
    // runs later.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    run_on_ui([promise, read] { promise->set_value(read()); });
    // A busy UI thread does not hold the command server for ever.
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "";
    return answer.get();
}

void bring_forward() {
    if (auto* window = root::main_window()) {
        window->raise();
        window->activateWindow();
    }
}

}  // namespace

void install_share_hooks() {
    share::ScreenHooks hooks;
    hooks.current_screen = current_screen_name;
    hooks.open_share_screen = [](const std::string& screen, const Json& obj_details,
                                 bool from_tray) {
        run_on_ui([screen, obj_details, from_tray] {
            auto* root = running_root();
            if (root == nullptr) return;
            // The share screen is made on demand by its name.
            root->push(screen, Json{{"obj_details", obj_details}}, "left");
            if (from_tray) {
                if (auto* window = root::main_window()) window->show();
                bring_forward();
            } else {
                // With the root as context, the delayed raise is dropped if the root is destroyed
                // within the half second.
                QTimer::singleShot(500, root, [] { bring_forward(); });
            }
        });
    };
    hooks.open_folder = [](const std::filesystem::path& folder) {
        const QString path = QString::fromStdString(folder.string());
        run_on_ui([path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    };
    share::set_screen_hooks(std::move(hooks));
}

void clear_share_hooks() { share::set_screen_hooks({}); }

}  // namespace orvacloud::main
