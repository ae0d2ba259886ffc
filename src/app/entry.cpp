/*
 * Brings the client from process start to the Qt event loop and decides how failures and SIGTERM
 * end it. orvacloud_main prepares Qt, checks the free space, installs the signal handling and the
 * command-server hook, then builds the application object and runs the loop. Exceptions from event
 * handlers and from the start meet in handle_loop_failure, which separates a full disk from other
 * errors. SIGTERM reaches the same exit_app by way of a pipe. remove_desktop_entries is a separate
 * path that creates no application object.
 */
#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QPointer>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/lifecycle.h"
#include "base/logger.h"
#include "command_server/command_server.h"
#include "initialize/initialize.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/startup.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/banners.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"
#include "utils/files.h"
#include "utils/shell.h"

namespace orvacloud::main {

namespace {

// Read end first, write end second; -1 means not created yet. The pipe is made once and reused by
// later installs.
int g_sigterm_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; logging or
// Qt calls here could deadlock. A failed write on a full pipe loses nothing, as the bytes already
// in it wake the reader.
void on_sigterm(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_sigterm_pipe[1], &byte, 1);
}

// Rethrowing is how the type behind an exception_ptr is found. Exceptions that carry no error code
// give nullopt, which never equals ENOSPC, so the caller treats them as ordinary failures.
std::optional<int> error_number(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code().value();
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (...) {
    }
    return std::nullopt;
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

// A full disk: the log file is given up; with the tray panel loaded syncing
// pauses behind the disk-full banner, which the user cannot close;
// otherwise the native alert, and the client ends once it is confirmed.
void disk_full_flow() {
    // Comes first, so that the steps after it do not log to a file on the full disk.
    logger::detach_file_handler();
    auto* root = running_root();
    if (root != nullptr && root->has_screen("orva_cloud_tray")) {
        initialize::thread_state().manual_pause = true;
        utils_ui::show_disk_full_banner(root, root->get_screen("orva_cloud_tray"));
        return;
    }
    if (utils_ui::show_alert()) exit_app();
}

OrvaCloudApplication::OrvaCloudApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Qt does not support exceptions passing through its event loop, so they are stopped here.
// Returning false reports the event as unhandled, and the loop goes on if exit_app returns.
bool OrvaCloudApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_loop_failure(std::current_exception());
        return false;
    }
}

void handle_loop_failure(std::exception_ptr failure) {
    if (error_number(failure) == ENOSPC) {
        disk_full_flow();
        return;
    }
    logger::logger().error("Exception occurred : " + failure_text(failure));
    if (OrvaCloud::running() != nullptr) exit_app();
}

bool refuse_start_for_space(std::optional<std::uint64_t> free_bytes) {
    // The limit itself refuses: 104857600 free bytes is too little, 104857601 is enough.
    return free_bytes && *free_bytes <= kMinimumFreeBytes;
}

bool install_sigterm_handler() {
    // O_NONBLOCK keeps the signal handler from blocking on a full pipe and lets the drain loop
    // below end; O_CLOEXEC keeps the pipe out of programs the client starts.
    if (g_sigterm_pipe[0] < 0 && ::pipe2(g_sigterm_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // One reader of the pipe per application object: a second notifier on
    // the same descriptor would leave the event loop watching only one.
    static QPointer<QSocketNotifier> notifier;
    // The notifier is a child of the Qt application, so it dies with it; the QPointer then turns
    // null and the next application gets a new one.
    if (!notifier) {
        notifier = new QSocketNotifier(g_sigterm_pipe[0], QSocketNotifier::Read,
                                       QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
            char buf[16];
            // Empties the pipe, or the notifier would fire again at once. Several signals waiting
            // together lead to one exit.
            while (::read(g_sigterm_pipe[0], buf, sizeof buf) > 0) {
            }
            logger::logger().info("Received SIGTERM. Performing cleanup and exiting.");
            exit_app();
            QObject* context = OrvaCloud::running();
            // A fallback for when exit_app returns and the process still runs after 2 s. The timer
            // is dropped if its context object is destroyed first.
            QTimer::singleShot(2000, context ? context : QCoreApplication::instance(),
                               [] { end_process(0); });
        });
    }
    // The handler goes in last, when the pipe it writes to exists. SA_RESTART lets interrupted
    // system calls resume instead of failing with EINTR.
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// Only a failed removal of the login entry gives 1. An entry that was not registered counts as
// done, and a failure to remove empty folders is logged but leaves the status at 0.
int remove_desktop_entries() {
    if (!platform::is_linux()) return 0;
    logger::setup();
    utils::remove_shell_integration(true);
    int status = 0;
    // The start at login: the XDG autostart entry, when there is one.
    if (platform::startup::mechanism() == platform::startup::Mechanism::xdg_autostart) {
        try {
            platform::startup::unregister_program();
            logger::logger().info("The start at login was removed");
        } catch (const platform::startup::NotRegistered&) {
        } catch (const std::exception& e) {
            logger::logger().error(std::string("The start at login could not be removed: ") +
                                   e.what());
            status = 1;
        }
    }
    try {
        platform::desktop::remove_empty_leftovers();
    } catch (const std::exception& e) {
        logger::logger().error(std::string("Empty desktop folders could not be removed: ") +
                               e.what());
    }
    return status;
}

void keep_toolkit_settings_in_app_folder() {
    const QString folder = QString::fromStdString(platform::app_folder().string());
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, folder);
    }
}

int orvacloud_main() {
    // Must precede QApplication: setPath does not affect QSettings objects that already exist.
    keep_toolkit_settings_in_app_folder();
    // QApplication keeps references to argc and argv, so they are static and outlive it.
    static int argc = 1;
    static char name[] = "orvacloud";
    static char* argv[] = {name, nullptr};
    QApplication::setQuitOnLastWindowClosed(false);
    OrvaCloudApplication qt(argc, argv);
    // Declared after qt, so it is destroyed before it; QObjects and windows need a living
    // QApplication.
    std::unique_ptr<OrvaCloud> app;
    try {
        const auto storage = utils::get_storage_info();
        if (refuse_start_for_space(storage ? std::optional(storage->free) : std::nullopt)) {
            splash_close();
            if (utils_ui::show_alert()) exit_app();
        }
        install_sigterm_handler();
        set_context_menu_server([](root::Root*) { command_server::start_context_menu_server(); });
        app = std::make_unique<OrvaCloud>();
        app->build();
        app->on_start();
        const int code = qt.exec();
        // Background work must end while the application objects still exist, since both are
        // destroyed on return.
        wait_for_background_work();
        return code;
    } catch (...) {
        handle_loop_failure(std::current_exception());
    }
    wait_for_background_work();
    return 0;
}

}  // namespace orvacloud::main
