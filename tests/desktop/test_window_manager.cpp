// The window on a busy desktop: the tray panel has no frame, the settings
// window has one, and each entry changes the frame of the shown window.
// Entered while the window manager gets no processor, the window stays
// mapped on the X server, and once the window manager runs again it has
// the frame its screen wants.  A framed screen left and entered again
// comes back at the same place.  The update window placed after its texts
// came grows to hold them.  A window whose map the window manager
// dropped is mapped again.
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "desktop/desktop_fixture.h"
#include "desktop/layout_check.h"
#include "lifecycle/app_update.h"
#include "shared_state/config.h"
#include "ui/bridge/ui_thread.h"
#include "ui/screens/orva_cloud_tray/tray_screen.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

class DesktopWindowManager : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        std::filesystem::create_directories(tmp().path() / "home");
        sign_in_with_drive(Json::array({{{"path", "Documents"}, {"type", "folder"}}}),
                           (tmp().path() / "home").string());
        show_app();
    }
    void TearDown() override {
        main::wait_for_background_work();
        DesktopTest::TearDown();
    }
    QWidget* window() const { return app_->window(); }
    // Where the tray panel goes on this display, in device pixels: its
    // column near the right edge, at least 300x480 window units, kept on
    // the display.
    QPoint tray_place() const {
        const QRect display = QGuiApplication::primaryScreen()->geometry();
        const main::TrayPlacement p = main::tray_placement(display.width(), display.height());
        const double width = std::max(p.width, 300.0);
        const double height = std::max(p.height, 480.0);
        const double left = std::max(0.0, p.left + p.width - width);
        const double top = std::max(0.0, std::min(p.top, display.height() - height));
        const double ratio = window()->devicePixelRatioF();
        return QPoint(static_cast<int>(std::lround(std::lround(left) * ratio)),
                      static_cast<int>(std::lround(std::lround(top) * ratio)));
    }
};

TEST_F(DesktopWindowManager, AScreenThatChangesTheFrameKeepsTheWindowOnTheScreen) {
    ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait));
    struct Step {
        std::string screen;
        bool frameless;
    };
    const std::vector<Step> steps = {
        {"orva_cloud_tray", true}, {"setting_screen", false}, {"orva_cloud_tray", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.screen);
        // The window manager is done with what came before.
        settle();
        {
            WindowManagerHeld manager;
            ASSERT_TRUE(manager.held()) << "the window manager cannot be held (ORVACLOUD_WM_PID)";
            app_->root()->push(step.screen, Json::object(), "left");
            ASSERT_TRUE(
                wait_until([&] { return app_->root()->current() == step.screen; }, kEventWait));
            settle();
            EXPECT_EQ(window()->windowFlags().testFlag(Qt::FramelessWindowHint), step.frameless);
            // Had the window been withdrawn, only the window manager could
            // map it again.
            EXPECT_TRUE(x_viewable(window())) << "the window left the screen on the way in";
        }
        ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait))
            << "the window did not come back on the screen";
        std::vector<int> frame;
        const bool framed_as_wanted = wait_until(
            [&] {
                frame = x_frame_extents(window());
                if (frame.size() != 4) return false;
                const bool none = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0;
                return step.frameless ? none : frame[2] > 0;
            },
            kEventWait);
        std::string seen;
        for (int e : frame) seen += std::to_string(e) + " ";
        EXPECT_TRUE(framed_as_wanted) << "frame edges (left right top bottom): " << seen;
        if (step.frameless) {
            // The panel itself at the tray's place, not shifted by the frame
            // it had a moment before.
            const QPoint want = tray_place();
            std::optional<QPoint> seen_at;
            EXPECT_TRUE(wait_until(
                [&] {
                    seen_at = x_position(window());
                    return seen_at == want;
                },
                kEventWait))
                << "the panel is at " << (seen_at ? seen_at->x() : -1) << ","
                << (seen_at ? seen_at->y() : -1) << ", not at " << want.x() << "," << want.y();
        }
    }
}

// The settings window opened from the tray panel, then the update window
// its about tab's check leads to, then "Skip": the settings window comes
// back where it stood, its frame at the same place on the display.
TEST_F(DesktopWindowManager, TheSettingsWindowComesBackWhereItStoodAfterTheUpdateWindow) {
    ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait));
    auto* root = app_->root();
    // Where the display shows the window's frame, once the window manager
    // has framed it and stopped moving it.
    const auto frame_place = [&]() -> std::optional<QPoint> {
        std::optional<QPoint> last;
        for (int i = 0; i < 600; ++i) {
            settle();
            const std::vector<int> frame = x_frame_extents(window());
            const std::optional<QPoint> at = x_position(window());
            std::optional<QPoint> place;
            if (frame.size() == 4 && frame[2] > 0 && at) {
                place = *at - QPoint(frame[0], frame[2]);
            }
            if (place && place == last) return place;
            last = place;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    };
    const auto click = [&](const char* screen, const char* id) {
        auto* button = qobject_cast<QAbstractButton*>(root->get_screen(screen)->widget(id));
        ASSERT_NE(button, nullptr) << id;
        ASSERT_TRUE(wait_until([&] { return button->isVisible(); }, kEventWait)) << id;
        ASSERT_TRUE(x_click(button)) << id;
    };
    const auto reach = [&](const char* screen) {
        ASSERT_TRUE(wait_until([&] { return root->current() == screen; }, kEventWait)) << screen;
        settle();
    };

    root->push("orva_cloud_tray", Json::object(), "left");
    ASSERT_NO_FATAL_FAILURE(reach("orva_cloud_tray"));
    ASSERT_NO_FATAL_FAILURE(click("orva_cloud_tray", "setting_btn"));
    ASSERT_NO_FATAL_FAILURE(reach("setting_screen"));
    const std::optional<QPoint> first = frame_place();
    ASSERT_TRUE(first) << "the settings window has no frame on the display";

    // A newer version on the service: the about tab's check opens the
    // update window.
    initialize::set_config_key("appVersion", "2.00.21~1.8");
    double_->control("POST", "/__control/version",
                     Json{{"latestAppVersion", "2.00.22"},
                          {"lowestSupportedVersion", "2.00.01"},
                          {"downloadURL", "https://downloads.example.com/Setup.exe"}}
                         .dump());
    ASSERT_NO_FATAL_FAILURE(click("setting_screen", "oc_about"));
    settle();
    ASSERT_NO_FATAL_FAILURE(click("setting_screen", "software_update_btn"));
    ASSERT_NO_FATAL_FAILURE(reach("updatewin"));
    ASSERT_TRUE(frame_place()) << "the update window has no frame on the display";
    ASSERT_NO_FATAL_FAILURE(click("updatewin", "updatewin_btn1"));
    ASSERT_NO_FATAL_FAILURE(reach("setting_screen"));
    const std::optional<QPoint> again = frame_place();
    ASSERT_TRUE(again) << "the settings window has no frame on the display";
    EXPECT_EQ(*again, *first) << "the settings window came back at " << again->x() << ","
                              << again->y() << ", first at " << first->x() << "," << first->y();
}

// The update window's texts came first and its placement after them, as
// on a busy desktop: the window takes the update window's share of the
// display while the wrapped messages need more.  The window grows, and
// once it rests the messages lie one under another, each its full height,
// and the buttons are whole, whether the window manager answers at once
// or later.
TEST_F(DesktopWindowManager, TheUpdateWindowSizedAfterItsTextsLaysItsMessagesOut) {
    ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait));
    auto* root = app_->root();
    initialize::set_config_key("appVersion", "2.00.21~1.8");
    initialize::set_config_key("appUpdateScheduleTime", 3600);
    double_->control("POST", "/__control/version",
                     Json{{"latestAppVersion", "2.00.22"},
                          {"lowestSupportedVersion", "2.00.01"},
                          {"downloadURL", "https://downloads.example.com/Setup.exe"}}
                         .dump());
    ASSERT_EQ(lifecycle::schedule_app_update(), true);
    ASSERT_TRUE(wait_until([&] { return root->current() == "updatewin"; }, kEventWait));
    settle();
    auto* screen = root->get_screen("updatewin");
    const auto laid_out = [&] {
        std::vector<std::string> faults;
        const bool rests = wait_until(
            [&] {
                settle();
                faults = layout_faults(window());
                return faults.empty();
            },
            std::chrono::seconds(5));
        EXPECT_TRUE(rests) << widget_tree(window());
        for (const auto& f : faults) ADD_FAILURE() << f;
    };
    laid_out();
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "window manager held" : "window manager running");
        std::optional<WindowManagerHeld> manager;
        if (held) manager.emplace();
        screen->on_pre_enter();
        settle();
        manager.reset();
        laid_out();
    }
}

// At a login the window manager may still be starting when the client shows
// its window, and drop its map: Qt holds the window for shown, the display
// shows nothing.  Here the map is dropped behind Qt's back (the window
// unmapped on the server, which the window manager takes for a withdrawal);
// the next show maps it again.
TEST_F(DesktopWindowManager, AWindowWhoseMapWasDroppedIsMappedAgainWhenShown) {
    ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait));
    settle();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* c = x11->connection();
    xcb_unmap_window(c, static_cast<xcb_window_t>(window()->winId()));
    xcb_flush(c);
    ASSERT_TRUE(wait_until([&] { return !x_viewable(window()); }, kEventWait));
    settle();
    ASSERT_TRUE(window()->isVisible());
    EXPECT_FALSE(x_viewable(window())) << "the window manager mapped the window itself";

    app_->show_window();
    EXPECT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait))
        << "the window stayed off the display";
    EXPECT_GE(app_->map_watch()->remaps(), 1);
}

}  // namespace
}  // namespace orvacloud::testing
