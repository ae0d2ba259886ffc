// The entry of the client: the free-space guard, SIGTERM handling and the
// event loop of the application object.
#pragma once

#include <QApplication>
#include <cstdint>
#include <exception>
#include <optional>

namespace orvacloud::main {

inline constexpr std::uint64_t kMinimumFreeBytes = 104857600;

// The QApplication of the client: an error that escapes an event handler is
// logged and ends the client through exit_app instead of tearing the event
// loop down.
class OrvaCloudApplication : public QApplication {
public:
    OrvaCloudApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// How a failure out of the event loop or the start is handled: a full disk
// goes to the disk-full flow; anything else is logged ("Exception occurred :
// ...") and ends the client when an application object runs.
void handle_loop_failure(std::exception_ptr failure);

// The disk-full flow (UI thread): the log file is given up; with the tray
// panel loaded syncing pauses behind the disk-full banner, else the native
// alert, whose confirmation ends the client.
void disk_full_flow();

// Whether the start is refused for the free space of the data volume
// (unknown space does not refuse).
bool refuse_start_for_space(std::optional<std::uint64_t> free_bytes);

// SIGTERM runs its clean-up on the UI thread: the handler only writes to a
// pipe that the event loop watches.  Needs a running QCoreApplication.
bool install_sigterm_handler();

// Qt keeps its own settings (the file dialog's history of folders) in the
// client's application folder, not in the desktop's configuration folder
// that every program shares, so nothing of the client stays there.
void keep_toolkit_settings_in_app_folder();

// The client: builds the application object and runs the event loop.
int orvacloud_main();

// `orvacloud --uninstall`, which an uninstaller runs before it removes the
// program: the file managers' actions and their launchers, the sync
// folder's side-pane entry (its line only) and the start-at-login entry go,
// and so do the folders they leave empty (Linux; elsewhere the installer
// removes its own entries).  0 when done.
int remove_desktop_entries();

}  // namespace orvacloud::main
