// The main window: the close rule by screen, the Qt UI bridge, display
// changes and the entry's failure and signal handling.
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <cmath>
#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/entry.h"
#include "app/lifecycle.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "sync_engine/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/peershare/peershare_model.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

int g_skips = 0;

// A folder picker with the widgets and actions the shell uses.
class ShellPickerStandIn : public root::Screen {
public:
    ShellPickerStandIn() {
        auto* layout = new QVBoxLayout(this);
        for (const char* id : {"sync_all", "sync_selective"}) {
            auto* box = new QCheckBox(id, this);
            box->setObjectName(id);
            layout->addWidget(box);
        }
        for (const char* id : {"cont_btn", "folderwin_skip"}) {
            auto* b = new QPushButton(id, this);
            b->setObjectName(id);
            layout->addWidget(b);
        }
        main::folder_picker_model().on_skip = [] { ++g_skips; };
    }
    ~ShellPickerStandIn() override { main::folder_picker_model().on_skip = nullptr; }
};

class WindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        g_skips = 0;
        make_app();
        // After the application registered the built screens: the stand-in wins.
        root::register_screen_class("SelectFoldersWin",
                                    [] { return std::make_unique<ShellPickerStandIn>(); });
        // The close rule goes by the screen's name; the settings window's
        // own entry work (a network check behind the loader) would race it.
        root::register_screen_class("SettingWin", [] { return std::make_unique<root::Screen>(); });
    }
    void TearDown() override {
        root::unregister_screen_class("SelectFoldersWin");
        root::unregister_screen_class("SettingWin");
        AppTest::TearDown();
    }
    root::Root& root() { return *app_->root(); }
    // Sends the window a close request; true when Qt would close it.
    bool close_request() {
        QCloseEvent event;
        QCoreApplication::sendEvent(app_->window(), &event);
        return event.isAccepted();
    }
};

TEST_F(WindowTest, CloseRequestActsByScreenAndNeverClosesTheWindow) {
    struct Case {
        const char* screen;
        bool skip_enabled;
        bool recipients;
        const char* expected_screen;
        int exits;
        int skips;
        bool discard_question;
    } cases[] = {
        {"setting_screen", false, false, "orva_cloud_tray", 0, 0, false},
        {"folder_picker", false, false, "folder_picker", 1, 0, false},
        {"folder_picker", true, false, "folder_picker", 0, 1, false},
        {"peershare", false, true, "peershare", 0, 0, true},
        {"peershare", false, false, "orva_cloud_tray", 0, 0, false},
        {"openlink", false, false, "orva_cloud_tray", 0, 0, false},
        {"orva_cloud_tray", false, false, "orva_cloud_tray", 1, 0, false},
        {"login", false, false, "login", 1, 0, false},
        {"popup", false, false, "popup", 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + (c.skip_enabled ? " skip on" : ""));
        exits_ = 0;
        g_skips = 0;
        main::peershare_model().share_recipient_data.clear();
        if (c.recipients)
            main::peershare_model().share_recipient_data.push_back(Json{{"emailId", "a@b.test"}});
        root().push(c.screen);
        if (auto* skip = root().get_screen(c.screen)->widget("folderwin_skip")) {
            skip->setEnabled(c.skip_enabled);
        }
        EXPECT_FALSE(close_request());
        drain_events();
        EXPECT_EQ(root().current(), c.expected_screen);
        EXPECT_EQ(exits_, c.exits);
        EXPECT_EQ(g_skips, c.skips);
        auto discards = popups_of<main::DiscardPop>(app_->window());
        const bool open =
            std::any_of(discards.begin(), discards.end(), [](auto* p) { return !p->dismissed(); });
        EXPECT_EQ(open, c.discard_question);
        for (auto* p : discards) p->dismiss();
    }
    EXPECT_EQ(app_->is_window_hidden, std::optional<bool>(true));  // from setting_screen
}

// The discard question of the share screen: Discard closes it and goes to
// the tray panel (whose leaving of the share screen drops the pending
// changes); Cancel closes it and keeps the screen with its changes.
TEST_F(WindowTest, DiscardQuestionLeavesTheShareScreenOnlyWhenAnsweredDiscard) {
    auto& pending = main::peershare_model().share_recipient_data;
    struct Case {
        const char* button;
        const char* expected_screen;
        std::size_t pending_after;
    } cases[] = {
        {"cancel_btn", "peershare", 1},
        {"discard_btn", "orva_cloud_tray", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        root().push("peershare");
        pending = {Json{{"emailId", "a@b.test"}}};
        EXPECT_FALSE(close_request());
        drain_events();
        main::DiscardPop* pop = nullptr;
        for (auto* p : popups_of<main::DiscardPop>(app_->window())) {
            if (!p->dismissed()) pop = p;
        }
        ASSERT_NE(pop, nullptr);
        ASSERT_TRUE(pop->isVisible());
        auto* answer = pop->findChild<QPushButton*>(c.button);
        ASSERT_NE(answer, nullptr);
        QPointer<QDialog> guard(pop);
        answer->click();
        EXPECT_TRUE(pop->dismissed());
        EXPECT_FALSE(pop->isVisible());
        drain_events();
        EXPECT_TRUE(guard.isNull() || guard->isHidden());
        EXPECT_EQ(root().current(), c.expected_screen);
        EXPECT_EQ(pending.size(), c.pending_after);
    }
    EXPECT_EQ(exits_, 0);
}

TEST_F(WindowTest, ClosingTheUpdateWindowGoesBackWhereItCameFrom) {
    root().push("setting_screen");
    root().push("updatewin");
    EXPECT_FALSE(close_request());
    EXPECT_EQ(root().current(), "setting_screen");
}

TEST_F(WindowTest, BridgeCallsAreDeferredAndKeepTheirOrder) {
    root().push("popup");
    auto bridge = ui_bridge::bridge();
    std::vector<int> order;
    bridge->run_on_ui([&] { order.push_back(1); });
    bridge->create_graphics("popup", "popup_title", "text", "Hello [b]there[/b]");
    bridge->switch_screen("login", "up");
    bridge->run_on_ui([&] { order.push_back(2); });
    // Nothing ran on the caller's stack, also on the UI thread.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(root().current(), "popup");

    std::thread worker([&] {
        for (int i = 3; i <= 50; ++i) bridge->run_on_ui([&order, i] { order.push_back(i); });
    });
    worker.join();
    ASSERT_TRUE(wait_until([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i + 1);
    EXPECT_EQ(root().current(), "login");
    EXPECT_EQ(root().transition().direction, "up");
    auto* title = root().get_screen("popup")->findChild<QLabel*>("popup_title");
    EXPECT_EQ(title->text().toStdString(), "Hello <b>there</b>");
}

TEST_F(WindowTest, SecondDisplayChangeReturnsToTheScreenBeforeTheFirst) {
    // Long enough that a loaded machine still sees the notice before the
    // return.
    app_->display_return_ms = 1500;
    root().push("setting_screen");
    app_->update_windows_resolution(1920, 1080);
    EXPECT_EQ(root().current(), "setting_screen");  // queued, not run yet
    ASSERT_TRUE(wait_until([&] { return root().current() == "popup"; }));
    app_->update_windows_resolution(2560, 1440);
    ASSERT_TRUE(wait_until([&] { return root().current() == "setting_screen"; }));
    drain_events();
    EXPECT_EQ(root().current(), "setting_screen");
    EXPECT_TRUE(root().transition().none);
    EXPECT_DOUBLE_EQ(initialize::state().screen_height, 1440);
    EXPECT_NEAR(initialize::state().font_adjuster, 1440 * 0.0011111, 1e-9);
    EXPECT_NEAR(root::host().font_adjuster, 1440 / root::host().scaling_factor * 0.0011111, 1e-9);
    // The look grows with the new display: text and spacing at its scale.
    EXPECT_DOUBLE_EQ(utils_ui::look::scale(),
                     utils_ui::look::scale_for_display(
                         static_cast<int>(std::lround(1440 / root::host().scaling_factor))));
    EXPECT_EQ(QApplication::font().pixelSize(), utils_ui::look::px(14));
    EXPECT_TRUE(
        logged("Display configuration changed from: width=1920, height=1080 to "
               "width=2560, height=1440"));
}

// The display-change monitor of the start listens to Qt's screen signals:
// a screen added, or the primary screen's geometry changed, each reach the
// display change with the primary display's size.
TEST_F(WindowTest, ScreenSignalsReachTheDisplayChange) {
    app_->display_return_ms = 1500;
    app_->on_start();
    // A screen without entry work of its own: the sign-in screen's first
    // entry starts the network gate, whose failed probes push their own
    // notice and would hide the return from the display change.
    root().push("setting_screen");
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const auto [width, height] = utils_ui::get_display_settings();
    const std::string changed_to =
        "to width=" + std::to_string(width) + ", height=" + std::to_string(height);
    Q_EMIT qApp->screenAdded(screen);
    ASSERT_TRUE(wait_until([&] { return root().current() == "popup"; }));
    EXPECT_TRUE(logged(changed_to));
    ASSERT_TRUE(wait_until([&] { return root().current() == "setting_screen"; }));
    log_->clear();
    Q_EMIT screen->geometryChanged(screen->geometry());
    ASSERT_TRUE(wait_until([&] { return logged(changed_to); }));
    EXPECT_DOUBLE_EQ(initialize::state().screen_height, height);
}

// After a resize the scaling factor follows the window's DPI, on the next
// tick, for the screens and the core alike.
TEST_F(WindowTest, AResizeRecomputesTheScalingFactorOnTheNextTick) {
    QWidget* window = app_->window();
    window->show();
    drain_events();
    const double expected = window->logicalDpiX() * window->devicePixelRatioF() / 96.0;
    root::host().scaling_factor = 7;
    sync_engine::state().scaling_factor = 7;
    window->setFixedSize(window->width() + 10, window->height() + 10);
    ASSERT_TRUE(wait_until([&] { return root::host().scaling_factor != 7; }));
    EXPECT_DOUBLE_EQ(root::host().scaling_factor, expected);
    EXPECT_DOUBLE_EQ(sync_engine::state().scaling_factor, expected);
    EXPECT_TRUE(logged("window resized"));
}

TEST_F(WindowTest, AnErrorInTheEventLoopIsLoggedAndEndsTheClient) {
    QTimer::singleShot(0, [] { throw std::runtime_error("boom in a handler"); });
    ASSERT_TRUE(wait_until([&] { return exits_ == 1; }));
    EXPECT_TRUE(logged("Exception occurred : boom in a handler"));
}

TEST_F(WindowTest, SigtermCleansUpOnTheUiThread) {
    // Installed again (a second application object in one process), the
    // handler still has its one reader of the pipe.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(main::install_sigterm_handler());
        std::thread::id handled_on;
        main::set_exit_handler([&] {
            handled_on = std::this_thread::get_id();
            ++exits_;
        });
        // Delivered to another thread, the clean-up still runs on this one.
        std::thread([] { ::raise(SIGTERM); }).join();
        ASSERT_TRUE(wait_until([&] { return exits_ == round; }));
        EXPECT_EQ(handled_on, std::this_thread::get_id());
        EXPECT_TRUE(logged("Received SIGTERM. Performing cleanup and exiting."));
    }
    ::signal(SIGTERM, SIG_DFL);
}

TEST(EntryGuard, FreeSpaceAtTheLimitRefusesTheStart) {
    EXPECT_TRUE(main::refuse_start_for_space(104857600));
    EXPECT_FALSE(main::refuse_start_for_space(104857601));
    EXPECT_TRUE(main::refuse_start_for_space(0));
    EXPECT_FALSE(main::refuse_start_for_space(std::nullopt));
}

}  // namespace
}  // namespace orvacloud::testing
