/*
 * Ties the application object to the rest of the client: its constructor creates the main window,
 * measures the display and hands out callbacks through which other modules reach the application,
 * and its destructor takes them back. Callbacks that need the running instance look it up when
 * they are called, through one global pointer that is null outside the object's lifetime. Window
 * events are passed from the window to the application, which decides from the current screen what
 * a close request means. The root widget may still be missing while this happens, so most paths
 * check for it first. A free function at the end works out the user's sync folder and refuses
 * names that would leave its root.
 */
#include "app/app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <cmath>
#include <future>

#include "app/entry.h"
#include "app/lifecycle.h"
#include "app/network_gate.h"
#include "app/share_hooks.h"
#include "app/sign_in.h"
#include "app/start_gate.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/logout.h"
#include "lifecycle/seams.h"
#include "lifecycle/shutdown.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "queue_workers/queue_workers.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/state.h"
#include "sync_engine/supervisor.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/screens/orva_cloud_tray/tray_screen.h"
#include "ui/screens/peershare/peershare_model.h"
#include "ui/screens/registry.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"
#include "utils/files.h"

namespace orvacloud::main {

namespace {

// Set first thing in the constructor and cleared in the destructor; it does not own the object.
// Callbacks that may run late have to check it for null.
OrvaCloud* g_running = nullptr;

// What the client lifecycle needs of the application.  The notification
// queue takes its own lock, so any thread may drain it.
lifecycle::LifecycleHooks lifecycle_hooks_of_the_application() {
    lifecycle::LifecycleHooks hooks;
    hooks.take_notifications = [] {
        std::vector<lifecycle::PendingNotification> out;
        if (OrvaCloud::running() != nullptr) {
            // The drained items belong to this call alone, so their texts can be moved out rather
            // than copied.
            for (auto& n : tray_model().notification_queue.drain()) {
                out.push_back({std::move(n.message), n.priority, std::move(n.notification_title),
                               std::move(n.notification_content)});
            }
        }
        return out;
    };
    // At exit from the tray or the settings window, losing the focus no
    // longer hides the window.
    hooks.unbind_focus_handler = [] {
        if (auto* app = OrvaCloud::running(); app != nullptr && app->root() != nullptr) {
            // The cast gives null when the screen is absent or of another type, and then nothing
            // is unbound.
            if (auto* tray =
                    dynamic_cast<OrvaCloudTray*>(app->root()->get_screen("orva_cloud_tray"))) {
                tray->unbind_focus_handler();
            }
        }
    };
    // The screens' data goes with the user who signed out.
    hooks.reset_screens = [] {
        // The models are reset even when there is no root widget yet; only the tray screen needs
        // one. Clearing the hidden flag lets the next user start with a window that counts as
        // visible.
        if (auto* app = OrvaCloud::running()) {
            if (app->root() != nullptr) {
                if (auto* tray =
                        dynamic_cast<OrvaCloudTray*>(app->root()->get_screen("orva_cloud_tray"))) {
                    tray->reset_at_logout();
                }
            }
            backup_picker_model().reset();
            folder_picker_model().reset();
            setting_model().reset();
            openlink_model().reset();
            peershare_model().reset();
            app->is_window_hidden = false;
        }
    };
    return hooks;
}

// What the user interface may ask of the application (ui/shell/host.h).
void lend_host(OrvaCloud* app) {
    // Fills in the shared host structure in place, leaving the display values in it alone. The
    // window must exist by now, since its pointer is copied here. The destructor replaces the
    // whole structure with an empty one.
    auto& host = root::host();
    host.window = app->window();
    host.exit_app = [] { exit_app(); };
    host.network_lost = [](const std::string& work, std::function<void()> restored) {
        // The first failure is counted before the message appears, and monitoring starts five
        // retry units later. With the application as its context, the timer is dropped if that
        // object is destroyed in the meantime.
        set_network_fail_count(work, 1);
        show_network_error(5);
        QTimer::singleShot(5 * network_retry_unit_ms(), OrvaCloud::running(),
                           [work, restored] { monitor_network_thread(work, restored); });
    };
    host.orvacloud_init = [](const std::string& work, std::function<void()> callback) {
        orvacloud_init(work, std::move(callback));
    };
    host.orvacloud_init_login = [] { orvacloud_init_login(); };
    host.orvacloud_init_folder_picker = [] { orvacloud_init_folder_picker(); };
    host.orvacloud_init_home_loc = [] { orvacloud_init_home_loc(); };
    host.orvacloud_init_fault_win = [] { orvacloud_init_fault_win(); };
    host.login_success = [](const Json& user_details) {
        on_login_success(running_root(), user_details);
    };
}

}  // namespace

MainWindow::MainWindow(OrvaCloud* app) : app_(app) {
    setObjectName("main_window");
    setWindowTitle("OrvaCloud");
    setWindowIcon(utils_ui::look::cloud_icon());
}

// Ignoring the event keeps Qt from closing the window itself. Whether to exit, hide or change
// screen is left to on_request_close().
void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    app_->on_request_close();
}

// Qt's own handling comes first, so the application is told once the window has dealt with its new
// size.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    app_->on_window_resize();
}

// Order matters here: the global pointer is set before anything that may look it up, the window
// exists before the host takes its pointer, and the display is measured before sizes and fonts are
// derived from it. No root widget is created here, which is why later code tests for one. What is
// installed below is withdrawn in the destructor, so an addition here usually needs its
// counterpart there.
OrvaCloud::OrvaCloud() {
    g_running = this;
    register_all_screens();
    register_popup_classes();
    window_ = new MainWindow(this);
    map_watch_ = new MapWatch(window_);
    lend_host(this);
    icon = (std::filesystem::path("uix") / "orvacloud.ico").string();

    const auto [width, height] = utils_ui::get_display_settings();
    initialize::set_screen_size(width, height);
    // The window takes 27% of the width and 46% of the height, but no less than 360 by 480. On
    // 1920 x 1080 that is 518 x 496; on 1366 x 768 it is 368 x 480, because 353 falls below the
    // minimum height.
    window_->setFixedSize(std::max(360, static_cast<int>(width * 0.27)),
                          std::max(480, static_cast<int>(height * 0.46)));
    auto& display = root::host();
    display.font_adjuster = height * utils_ui::kFontFactor;
    std::tie(dpi, display.scaling_factor) = utils_ui::get_scaling_factor();
    // One look for every screen and popup, in the scale of this display.
    const double factor = display.scaling_factor > 0 ? display.scaling_factor : 1.0;
    // The look is chosen from the height with the display's scaling taken out: 1440 pixels at a
    // factor of 1.5 count as 960. A factor that is zero or negative is replaced by 1 above, which
    // avoids dividing by zero.
    utils_ui::look::apply(
        utils_ui::look::scale_for_display(static_cast<int>(std::lround(height / factor))));
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        gui->setWindowIcon(utils_ui::look::cloud_icon());
    }
    if (platform::is_win32() && display.scaling_factor > 0) {
        // Replaces the value set from the full height above. On Windows the scaling is divided
        // out, so 2160 pixels at a factor of 2 give the same font size as 1080 at 1.
        display.font_adjuster = height / display.scaling_factor * utils_ui::kFontFactor;
    }
    const double window_dpi = window_->logicalDpiX() * window_->devicePixelRatioF();
    logger::logger().info("Window DPI " + std::to_string(window_dpi) + ", self dpi " +
                          std::to_string(dpi));

    display_return_timer_.setSingleShot(true);
    connect(&display_return_timer_, &QTimer::timeout, this, [this] {
        // The target is copied and cleared before the switch, so a return screen set during the
        // push is not wiped out afterwards.
        const std::string back = display_return_screen;
        display_return_screen.clear();
        if (!back.empty() && root_ != nullptr) root_->push(back);
    });
    ui_bridge::install(std::make_shared<QtUiBridge>());
    initialize::app().set_running(true);
    // A refused token refresh signs the user out on the logout's own thread.
    login::set_sign_out_hooks(
        {[] { return lifecycle::logout_in_progress(); }, [] { request_logout(); }});
    set_logout_handler([] { lifecycle::logout(true); });
    set_clean_up_on_exit(true);
    lifecycle::set_lifecycle_hooks(lifecycle_hooks_of_the_application());
    lifecycle::install_core_seams();
    queue_workers::register_queue_workers();
    install_share_hooks();
    // The log file is given up at once on the calling thread; the rest
    // needs the UI thread.
    utils::set_disk_full_alert([] {
        logger::detach_file_handler();
        run_on_ui([] { disk_full_flow(); });
    });
    // The supervisor saw the sync folder go: the work stops and the user
    // sees the screen that offers the re-sync.
    sync_engine::set_fault_handler([] {
        run_on_ui([] {
            if (auto* app = running()) popup_faultwin(app->root());
        });
    });
}

// Withdraws the callbacks first and deletes the window last, so that other modules no longer hold
// hooks into the application while its parts go away. The global pointer is cleared only if it
// still names this object, which leaves a newer instance's registration alone.
OrvaCloud::~OrvaCloud() {
    login::set_sign_out_hooks({});
    set_logout_handler(nullptr);
    set_clean_up_on_exit(false);
    lifecycle::set_lifecycle_hooks({});
    lifecycle::clear_core_seams();
    queue_workers::clear_queue_workers();
    clear_share_hooks();
    utils::set_disk_full_alert(nullptr);
    sync_engine::set_fault_handler(nullptr);
    ui_bridge::install(nullptr);
    initialize::app().set_running(false);
    if (g_running == this) g_running = nullptr;
    root::host() = root::Host{};
    reset_screen_models();
    delete window_.data();
}

OrvaCloud* OrvaCloud::running() { return g_running; }

std::optional<std::string> OrvaCloud::access_token() const {
    return initialize::app().access_token();
}
std::optional<std::string> OrvaCloud::refresh_token() const {
    return initialize::app().refresh_token();
}

void OrvaCloud::show_window() {
    if (!window_) return;
    window_->show();
    window_->raise();
    // Also when Qt holds it for shown already: the display may not.
    if (map_watch_) map_watch_->shown();
}

// Treats a close request as leaving the current screen where that makes sense, and as an exit on
// the others. Without a root widget there is no screen to go back to, so it exits. It returns true
// on every path.
bool OrvaCloud::on_request_close() {
    if (root_ == nullptr) {
        exit_app();
        return true;
    }
    const std::string current = root_->current();
    if (current == "setting_screen") {
        if (platform::is_darwin()) window_->hide();
        is_window_hidden = true;
        root_->push("orva_cloud_tray");
    } else if (current == "folder_picker") {
        auto* screen = root_->get_screen("folder_picker");
        auto* skip = screen ? screen->widget("folderwin_skip") : nullptr;
        // Closing the folder picker acts as its Skip button, provided the button exists, is
        // enabled and has a handler; otherwise the application exits. The handler is copied out of
        // the model, so it stays valid even if running it resets the model.
        auto on_skip = folder_picker_model().on_skip;
        if (skip == nullptr || !skip->isEnabled() || !on_skip) {
            exit_app();
        } else {
            on_skip();
        }
    } else if (current == "peershare") {
        // Recipients already entered are not dropped silently: the user is asked first, and the
        // screen stays. With none entered it goes straight back to the tray screen.
        if (!peershare_model().share_recipient_data.empty()) {
            open_popup_by_name("DiscardPop", Json::object());
        } else {
            root_->push("orva_cloud_tray");
        }
    } else if (current == "openlink") {
        root_->push("orva_cloud_tray");
    } else if (current == "updatewin") {
        // Returns to the screen that the last transition left, or to the tray screen if none is
        // recorded.
        const std::string back = root_->transition().screen_out;
        root_->push(back.empty() ? "orva_cloud_tray" : back);
    } else {
        exit_app();
    }
    return true;
}

void OrvaCloud::on_window_resize() {
    logger::logger().info("window resized");
    logger::logger().info("screen number - " + icon);
    if (window_) {
        logger::logger().info(
            std::to_string(window_->logicalDpiX() * window_->devicePixelRatioF()));
    }
    // A zero delay puts the DPI check off until control is back in the event loop, after the
    // resize event has been handled.
    QTimer::singleShot(0, this, [this] { update_dpi_density(); });
}

void OrvaCloud::update_dpi_density() {
    if (!window_) return;
    const double window_dpi = window_->logicalDpiX() * window_->devicePixelRatioF();
    logger::logger().info(std::to_string(window_dpi));
    logger::logger().info("screen number - " + icon);
    // 96 DPI is a factor of 1, so 144 gives 1.5. The sync engine keeps its own copy, which has to
    // follow. Both are refreshed before the comparison below, so they are current even when the
    // DPI matches the captured one.
    root::host().scaling_factor = window_dpi / 96.0;
    sync_engine::state().scaling_factor = root::host().scaling_factor;
    if (dpi == window_dpi) return;
    logger::logger().info("dpi change detected changing screen size");
    // Qt scales the window to the monitor itself: the captured DPI stays.
}

void OrvaCloud::show_loader_then_oc() {
    // Needs the root widget to be in place, as neither it nor the popup screen is checked here.
    root_->push("popup");
    auto* popup = root_->get_screen("popup");
    utils_ui::set_widget_attribute(popup->widget("popup_title"), "text", "OrvaCloud");
    utils_ui::set_widget_attribute(popup->widget("popup_text"), "text", "Loading please wait...");
    const auto [monitor_dpi, factor] = utils_ui::get_scaling_factor();
    logger::logger().info(std::to_string(window_->logicalDpiX()));
    logger::logger().info("my dpi " + std::to_string(monitor_dpi));
    // The scaling factor is measured afresh rather than taken from the host, and multiplies the
    // font adjuster. Title and text differ only in their base sizes of 16 and 14.
    utils_ui::set_widget_attribute(popup->widget("popup_title"), "font_size",
                                   16 * root::host().font_adjuster * factor);
    utils_ui::set_widget_attribute(popup->widget("popup_text"), "font_size",
                                   14 * root::host().font_adjuster * factor);
}

std::optional<std::string> sync_folder_path(const std::string& root, const std::string& first_name,
                                            const std::string& user_id) {
    const std::string name = utils::sync_folder_name(first_name, user_id);
    // The name has to be a plain single component before it is joined: with std::filesystem an
    // absolute right-hand side replaces the left, so "/a" / "/b" is "/b". The joined path is then
    // checked against the root as well. Either failure gives an empty result, which callers must
    // handle; the folder itself is not created here.
    if (!utils::is_safe_component(name)) return std::nullopt;
    const std::filesystem::path folder = std::filesystem::path(root) / name;
    if (!utils::is_within(root, folder)) {
        return std::nullopt;
    }
    return folder.string();
}

}  // namespace orvacloud::main
