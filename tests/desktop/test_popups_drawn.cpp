// The popups a user meets, opened as the user opens them, and looked at
// where the user looks: the display's own picture (the X server's root
// window) at each popup's place passes the screen checks.  A popup that
// is drawn in a picture of its own but not on the screen (a window the
// server shows black) fails them.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <string>
#include <typeinfo>

#include "app/app.h"
#include "desktop/desktop_fixture.h"
#include "desktop/screen_check.h"
#include "shared_state/config.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/calendar.h"
#include "ui/popups/popups.h"
#include "ui/popups/share_pop.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/setting_screen/setting_about.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

class DesktopPopups : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        std::filesystem::create_directories(tmp().path() / "home");
        sign_in_with_drive(Json::array({{{"path", "Documents"}, {"type", "folder"}},
                                        {{"path", "Photos"}, {"type", "folder"}},
                                        {{"path", "Documents/plan.pdf"}, {"type", "file"}}}),
                           (tmp().path() / "home").string());
        // This build is the latest one the service knows.
        initialize::set_config_key("appVersion", "1.2.0~1.8");
        show_app();
    }
    void TearDown() override {
        main::wait_for_background_work();
        DesktopTest::TearDown();
    }

    root::Root* root() { return app_->root(); }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            main::wait_for_background_work();
            drain_events();
        }
    }
    void enter(const std::string& screen) {
        root()->push(screen, Json::object(), "left");
        ASSERT_TRUE(wait_until([&] { return root()->current() == screen; }, kEventWait)) << screen;
        // As a user, the test waits for the slide to end (the screen is
        // entered then) and for the loading popup that covers the page
        // while the screen asks the service.
        ASSERT_TRUE(wait_until(
            [&] {
                settle();
                return root()->current_screen()->pos() == QPoint(0, 0) && !loading();
            },
            kEventWait))
            << screen << ": still sliding in or loading";
        ASSERT_TRUE(wait_until([&] { return x_viewable(app_->window()); }, kEventWait));
    }
    // The loading popup is the plain popup window; the others derive from it.
    bool loading() {
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (typeid(*p) == typeid(main::PopupWindow) && p->is_open()) return true;
        }
        return false;
    }
    // Clicks `id` of the screen in view through the X server.
    void click(const char* id) {
        QWidget* w = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                w = root()->current_screen()->widget(id);
                return w != nullptr && w->isVisible() && w->isEnabled();
            },
            kEventWait))
            << "no enabled " << id << "\n"
            << widget_tree(app_->window());
        // A tick box takes a press on its box or its text, not past them.
        if (qobject_cast<QCheckBox*>(w) != nullptr) {
            ASSERT_TRUE(x_click_at(w, QPoint(w->height() / 2, w->height() / 2))) << id;
            return;
        }
        ASSERT_TRUE(x_click(w)) << id;
    }
    template <typename T>
    T* wait_for_popup() {
        T* found = nullptr;
        wait_until(
            [&] {
                for (auto* p : popups_of<T>(app_->window())) {
                    bool gone = false;
                    if constexpr (requires { p->dismissed(); }) gone = p->dismissed();
                    if (p->isVisible() && !gone) found = p;
                }
                return found != nullptr;
            },
            kEventWait);
        return found;
    }
    // The display's picture at the popup's place: drawn, and its text
    // readable; the popup is part of the window it belongs to.
    void expect_drawn(const char* name, QWidget* popup) {
        QImage shot;
        EXPECT_TRUE(painted_on_screen(popup, &shot))
            << name << ": the display shows " << one_colour_share(shot) * 100
            << "% of the popup's place in one colour\n"
            << widget_tree(popup);
        expect_on_screen(name, popup, false);
        EXPECT_EQ(popup->window(), app_->window()) << name;
    }
};

TEST_F(DesktopPopups, EveryPopupAClickOpensIsDrawnOnTheScreen) {
    // The loading popup covers the window while the service answers: it
    // shows the page dimmed under its bar, never a black window.
    ASSERT_NO_FATAL_FAILURE(enter("orva_cloud_tray"));
    const QRgb page = dominant_colour(settled_capture(app_->window()));
    {
        main::LoaderHandle loader;
        ASSERT_TRUE(loader.is_open());
        auto loaders = popups_of<main::PopupWindow>(app_->window());
        ASSERT_FALSE(loaders.empty());
        QImage shot;
        EXPECT_TRUE(painted_on_screen(loaders.back(), &shot))
            << "the loader shows " << one_colour_share(shot) * 100 << "% in one colour";
        const QRgb dimmed = dominant_colour(shot);
        EXPECT_LT(qGray(dimmed), qGray(page)) << "the page is not dimmed under the loader";
        EXPECT_GT(qGray(dimmed), qGray(page) / 2) << "the page is hidden under the loader";
        loader.close();
        settle();
    }

    // "Sync everything" after choosing folders, in the folder picker.
    ASSERT_NO_FATAL_FAILURE(enter("folder_picker"));
    ASSERT_NO_FATAL_FAILURE(click("sync_selective"));
    settle();
    ASSERT_NO_FATAL_FAILURE(click("sync_all"));
    auto* confirm = wait_for_popup<main::ConfirmSyncPop>();
    ASSERT_NE(confirm, nullptr) << widget_tree(app_->window());
    expect_drawn("ConfirmSyncPop", confirm);
    // The page takes no click while the popup is open; its own buttons do.
    QPointer<main::ConfirmSyncPop> confirm_open = confirm;
    auto* selective = qobject_cast<QCheckBox*>(root()->current_screen()->widget("sync_selective"));
    ASSERT_NE(selective, nullptr);
    const bool was_checked = selective->isChecked();
    ASSERT_NO_FATAL_FAILURE(click("sync_selective"));
    settle();
    EXPECT_EQ(selective->isChecked(), was_checked) << "a click reached the page under the popup";
    ASSERT_TRUE(confirm_open && confirm_open->isVisible());
    ASSERT_TRUE(x_click(confirm->findChild<QWidget*>("cancel_btn")));
    EXPECT_TRUE(wait_until([&] { return confirm_open.isNull() || !confirm_open->isVisible(); },
                           kEventWait));
    settle();

    // "OrvaCloud is up to date", from the settings window's About tab.
    ASSERT_NO_FATAL_FAILURE(enter("orva_cloud_tray"));
    ASSERT_NO_FATAL_FAILURE(enter("setting_screen"));
    ASSERT_NO_FATAL_FAILURE(click("oc_about"));
    settle();
    ASSERT_NO_FATAL_FAILURE(click("software_update_btn"));
    auto* update = wait_for_popup<main::AppUpdatePop>();
    ASSERT_NE(update, nullptr) << widget_tree(app_->window());
    expect_drawn("AppUpdatePop", update);
    // Escape closes it, as it closed the popup's own window.
    QPointer<main::AppUpdatePop> update_open = update;
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(
        wait_until([&] { return update_open.isNull() || update_open->dismissed(); }, kEventWait));
    settle();

    // The e-mail popup of the public link screen, and the notice of the
    // link it sent.
    ASSERT_NO_FATAL_FAILURE(enter("orva_cloud_tray"));
    ASSERT_NO_FATAL_FAILURE(enter("openlink"));
    main::openlink_model().share_key = "https://l.orvacloud.test/s?k=SAMPLE";
    main::openlink_model().obj_details = Json{{"objectType", "FE"}, {"objectName", "plan.pdf"}};
    // The link's expiry calendar, from "Change".
    ASSERT_NO_FATAL_FAILURE(click("openlink_date_button"));
    auto* calendar = wait_for_popup<utils_ui::CalendarPopup>();
    ASSERT_NE(calendar, nullptr) << widget_tree(app_->window());
    expect_drawn("CalendarPopup", calendar);
    QPointer<utils_ui::CalendarPopup> calendar_open = calendar;
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(wait_until([&] { return calendar_open.isNull() || !calendar_open->isVisible(); },
                           kEventWait));
    settle();

    auto* share =
        dynamic_cast<main::SharePop*>(main::open_popup_by_name("SharePop", Json::object()));
    ASSERT_NE(share, nullptr);
    settle();
    expect_drawn("SharePop", share);
    ASSERT_TRUE(x_click(share->link_email));
    ASSERT_TRUE(x_type("ravi@example.com"));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(wait_until([&] { return share->sharepop_button->isEnabled(); }, kEventWait));
    ASSERT_TRUE(x_click(share->sharepop_button));
    auto* notice = wait_for_popup<main::PvtSharePop>();
    ASSERT_NE(notice, nullptr) << widget_tree(app_->window());
    // It closes itself after a few seconds: here it stays until looked at.
    notice->close_timer->stop();
    expect_drawn("PvtSharePop", notice);
    notice->dismiss();
    settle();
}

// The window manager of a busy machine moves the window to the link
// screen's place a while after the screen came: a click on "Change" made
// once the display shows the screen there opens the calendar.
TEST_F(DesktopPopups, AClickAfterTheWindowManagerMovedTheWindowOpensThePopup) {
    ASSERT_NO_FATAL_FAILURE(enter("orva_cloud_tray"));
    WindowManagerHeld manager;
    ASSERT_TRUE(manager.held()) << "the window manager cannot be held (ORVACLOUD_WM_PID)";
    ASSERT_NO_FATAL_FAILURE(enter("openlink"));
    // It runs again while the click waits; the timer goes before the hold.
    QTimer release;
    release.setSingleShot(true);
    QObject::connect(&release, &QTimer::timeout, [&manager] { manager.release(); });
    release.start(500);
    ASSERT_NO_FATAL_FAILURE(click("openlink_date_button"));
    manager.release();
    auto* calendar = wait_for_popup<utils_ui::CalendarPopup>();
    ASSERT_NE(calendar, nullptr) << widget_tree(app_->window());
    expect_drawn("CalendarPopup", calendar);
}

}  // namespace
}  // namespace orvacloud::testing
