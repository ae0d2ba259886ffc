// The application object: the one main window and its screen manager, and
// the start-up sequence that chooses the first screen.  What screens show
// lives in their models (ui/screens/<screen>/); what the user interface
// needs of the application it reads from the host (ui/shell/host.h).
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window_map.h"
#include "base/json.h"

namespace orvacloud::root {
class Root;
}

namespace orvacloud::main {

class OrvaCloud;

// The main window: fixed size, created hidden; a close request never closes
// it but goes to the application object's close rule.
class MainWindow : public QMainWindow {
public:
    explicit MainWindow(OrvaCloud* app);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    OrvaCloud* app_;
};

class OrvaCloud : public QObject {
public:
    OrvaCloud();
    ~OrvaCloud() override;
    OrvaCloud(const OrvaCloud&) = delete;
    OrvaCloud& operator=(const OrvaCloud&) = delete;

    // The application object of the process, or nullptr.
    static OrvaCloud* running();

    MainWindow* window() const { return window_; }
    // The check that the shown window is mapped on the display.
    MapWatch* map_watch() const { return map_watch_; }
    root::Root* root() const { return root_; }

    // ---- start-up ----
    // Creates the screen manager, runs the process start-up and chooses
    // the first screen (service calls run in the background; the screen
    // follows on the UI thread).
    root::Root* build();
    // Creates the screen manager inside the window (once).
    root::Root* create_root();
    // Starts watching display changes.
    void on_start();
    // The start of a recorded user from the network gate on (also the
    // network gate's restore step after a start without network).
    void resume_start(const std::string& user_id);
    // "OrvaCloud" / "Loading please wait..." on the message screen.
    void show_loader_then_oc();

    // ---- window ----
    // The close rule by current screen; always keeps the window open.
    bool on_request_close();
    void on_window_resize();
    void update_dpi_density();
    void show_window();

    // ---- display changes ----
    // A display change with the new primary size; the work runs on the UI
    // thread at the next turn of the event loop.
    void update_windows_resolution(int width, int height);

    // ---- session ----
    std::optional<std::string> access_token() const;
    std::optional<std::string> refresh_token() const;

    // ---- plain values (the display's scale is in root::host()) ----
    double dpi = 0;
    std::optional<bool> is_window_hidden;
    std::string icon;
    // The screen a display change returns to, while its return is pending,
    // and how long the notice shows.
    std::string display_return_screen;
    int display_return_ms = 5000;

    // Called on the UI thread after the first screen has been chosen (or
    // the start has stopped on a message); tests and the benchmark wait on it.
    std::function<void(const std::string&)> on_first_screen;

private:
    void continue_start(const std::string& user_id, const Json& record);
    void normal_branch(const std::string& user_id, const Json& record);
    void stop_on_unusable_database();
    void start_finished(const std::string& what);
    void apply_display_change(int width, int height);

    QPointer<MainWindow> window_;
    QPointer<MapWatch> map_watch_;
    root::Root* root_ = nullptr;
    QTimer display_return_timer_;
};

// "OC-" + the first 8 characters of the first name + "-" + the last 4 of
// the user id under `root` (darwin: "OrvaCloud"); nullopt when the name
// would not stay one folder below `root`.
std::optional<std::string> sync_folder_path(const std::string& root, const std::string& first_name,
                                            const std::string& user_id);

}  // namespace orvacloud::main
