// A user's first day with the client on a real desktop: sign in by
// one-time password, choose where to sync, the onboarding pages, the folder
// picker, the tray panel, a file that reaches the service, every screen
// the tray panel opens, the share screens through the context-menu
// program, pause and resume, and quit.  After each step the window is
// mapped and viewable on the X server, shows the expected screen, and its
// picture passes the screen checks (screen_check.h); so does each popup
// the journey opens, at its place on the display.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "app/lifecycle.h"
#include "client/tray.h"
#include "command_server/command_server.h"
#include "desktop/desktop_fixture.h"
#include "desktop/screen_check.h"
#include "ui/kit/calendar.h"
#include "ui/popups/popups.h"
#include "ui/screens/trivia/trivia_screen.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

// A step that fails ends the journey: what follows would only wait out
// its bounds on a screen that is not there.
#define STEP(call) ASSERT_NO_FATAL_FAILURE(call)

class DesktopJourney : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        home_ = tmp().path() / "home";
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        // The context-menu program reaches this client, not one the
        // machine's user runs: its socket lies in a runtime folder of its own.
        runtime_ = tmp().path() / "runtime";
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        start_service_double();
        double_->seed("u1001", Json::array({{{"path", "Documents/Welcome.txt"},
                                             {"type", "file"},
                                             {"content", "Welcome to OrvaCloud.\n"}},
                                            {{"path", "Photos"}, {"type", "folder"}}}));
    }

    std::filesystem::path runtime_;
    root::Root* root() const { return app_->root(); }
    QWidget* window() const { return app_->window(); }
    QWidget* find(const std::string& id) const {
        auto* screen = root()->current_screen();
        return screen ? screen->widget(id) : nullptr;
    }

    // Waits until `screen` is the current screen and the window shows on
    // the X server.
    void expect_shown(const std::string& screen) {
        const bool shown = wait_until(
            [&] { return root()->current() == screen && window()->isVisible(); }, kEventWait);
        ASSERT_TRUE(shown) << "expected " << screen << ", showing " << root()->current() << "\n"
                           << widget_tree(window());
        ASSERT_TRUE(wait_until([&] { return x_viewable(window()); }, kEventWait))
            << "the window is not viewable on " << screen;
        const QRect display = window()->screen()->geometry();
        EXPECT_TRUE(display.contains(window()->geometry()))
            << screen << " lies off the display: window " << window()->geometry().x() << ","
            << window()->geometry().y() << " " << window()->width() << "x" << window()->height();
        // What the display shows of it: the focus and the pointer stay
        // where the user left them.
        expect_on_screen(screen, window(), false);
        if (std::getenv("ORVACLOUD_DESKTOP_DUMP")) {
            std::cout << "== " << screen << "\n" << widget_tree(window());
        }
    }
    void click(const std::string& id) {
        QWidget* w = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                w = find(id);
                return w != nullptr && w->isVisible() && w->isEnabled();
            },
            kEventWait))
            << "no enabled " << id << " on " << root()->current() << "\n"
            << widget_tree(window());
        // A tick box takes a press on its box or its text, not past them.
        if (qobject_cast<QCheckBox*>(w) != nullptr) {
            ASSERT_TRUE(x_click_at(w, QPoint(w->height() / 2, w->height() / 2))) << id;
            return;
        }
        ASSERT_TRUE(x_click(w)) << id;
    }

    // Waits for the open popup of class T (the last one opened).
    template <typename T>
    T* wait_for_popup() {
        T* found = nullptr;
        wait_until(
            [&] {
                for (auto* p : popups_of<T>(window())) {
                    if (p->isVisible()) found = p;
                }
                return found != nullptr;
            },
            kEventWait);
        return found;
    }
    // The popup as the display shows it, inside the window: drawn, and its
    // text readable.
    void expect_popup_shown(const std::string& name, QWidget* popup) {
        QImage shot;
        EXPECT_TRUE(painted_on_screen(popup, &shot))
            << name << ": " << one_colour_share(shot) * 100 << "% of it in one colour";
        expect_on_screen(name, popup, false);
    }

    // Clicks the entry `action` of the open menu `menu`, through the X server.
    void click_menu_item(const std::string& menu, const std::string& action) {
        QMenu* open = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                open = window()->findChild<QMenu*>(QString::fromStdString(menu));
                return open != nullptr && open->isVisible();
            },
            kEventWait))
            << "the menu " << menu << " did not open";
        QAction* item = open->findChild<QAction*>(QString::fromStdString(action));
        ASSERT_NE(item, nullptr) << action;
        ASSERT_TRUE(x_click_at(open, open->actionGeometry(item).center()));
    }
    static QString text(QWidget* w) {
        auto* b = qobject_cast<QAbstractButton*>(w);
        return b ? b->text() : QString();
    }

    // Closes the window as a user does, through the window manager's key.
    void close_window() {
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(window()->winId())}));
        ASSERT_TRUE(xdotool({"key", "alt+F4"}));
    }

    // Runs the context-menu program as the file manager does for `verb`.
    bool context_menu(const std::string& item, const std::filesystem::path& sync_folder,
                      const std::string& verb) {
        QProcess program;
        program.start(ORVACLOUD_CONTEXT_MENU,
                      {QString::fromStdString(item), QString::fromStdString(sync_folder.string()),
                       "2.00.21", "linux", "6.1", QString::fromStdString(verb)});
        const bool ended =
            wait_until([&] { return program.state() == QProcess::NotRunning; }, kEventWait);
        if (!ended) program.kill();
        if (!ended || program.exitCode() != 0) {
            ADD_FAILURE() << program.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }

    // The process stays under 2% of a core over 10 s while nothing happens.
    void expect_idle(const std::string& where) {
        const long long before = cpu_ticks();
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const long long used = cpu_ticks() - before;
        std::cout << where << ": " << used << " CPU ticks (" << ticks_per_second()
                  << " a second) in 10 s idle" << std::endl;
        EXPECT_LT(used * 100, 2 * 10 * ticks_per_second())
            << where << " used " << used << " ticks of " << ticks_per_second()
            << " a second in 10 s";
    }

    std::filesystem::path home_;
};

TEST_F(DesktopJourney, SignInSyncOpenEveryScreenAndQuit) {
    // The pages wait for the user's clicks here, not for their timers.
    main::TriviaPage::set_delays_ms(300, 3600 * 1000);
    // The file manager's verbs reach the client as in the shipped program.
    main::set_context_menu_server([](root::Root*) { command_server::start_context_menu_server(); });
    auto& app = make_app();
    app.build();
    app.on_start();
    STEP(expect_shown("login"));
    STEP(expect_idle("the sign-in screen"));

    // ENTERPRISE and back to PERSONAL through the tab row: the enterprise
    // carousel leaves the tabs free to click.
    const auto hint = [&] {
        auto* input = qobject_cast<QLineEdit*>(find("orva_id"));
        return input != nullptr ? input->placeholderText().toStdString() : std::string();
    };
    STEP(click("ent_btn"));
    EXPECT_TRUE(wait_until([&] { return hint() == "Registered Enterprise Email"; }, kEventWait))
        << hint();
    STEP(expect_shown("login"));
    STEP(click("personal_btn"));
    EXPECT_TRUE(wait_until([&] { return hint() == "Orva Number or Verified Email"; }, kEventWait))
        << hint();
    STEP(expect_shown("login"));

    STEP(click("orva_id"));
    ASSERT_TRUE(x_type("9876543210"));
    STEP(click("otp_btn"));
    STEP(expect_shown("otpwin"));

    STEP(click("otp_1"));
    ASSERT_TRUE(x_type(double_->otp("+919876543210")));
    STEP(click("otp_login_btn"));
    STEP(expect_shown("home_loc"));
    STEP(click("home_loc_continue"));
    STEP(expect_shown("trivia1"));
    STEP(click("radio2"));
    STEP(expect_shown("trivia2"));
    STEP(click("radio3"));
    STEP(expect_shown("trivia3"));
    STEP(click("trivia_continue"));
    STEP(expect_shown("folder_picker"));
    STEP(click("cont_btn"));
    STEP(expect_shown("orva_cloud_tray"));

    // The drive reaches the sync folder; a file put there reaches the drive.
    const auto folder = client::sync_folder();
    ASSERT_TRUE(folder);
    const std::filesystem::path sync_folder(*folder);
    EXPECT_TRUE(wait_until(
        [&] { return tree_differences(sync_folder, double_->tree("u1001")).empty(); }, kEventWait))
        << ::testing::PrintToString(tree_differences(sync_folder, double_->tree("u1001")));
    write_file(sync_folder / "Documents" / "journey.txt", "Written on the desktop.\n");
    EXPECT_TRUE(
        wait_until([&] { return !double_->object_at("u1001", "Documents/journey.txt").is_null(); },
                   kEventWait));
    EXPECT_EQ(double_->content("u1001", "Documents/journey.txt"), "Written on the desktop.\n");
    EXPECT_TRUE(wait_until(
        [&] { return tree_differences(sync_folder, double_->tree("u1001")).empty(); }, kEventWait));
    STEP(expect_shown("orva_cloud_tray"));
    STEP(expect_idle("the tray panel"));

    // The settings window and each of its tabs.
    STEP(click("setting_btn"));
    STEP(expect_shown("setting_screen"));
    STEP(expect_idle("the settings window"));
    for (const char* tab : {"oc_account", "oc_about", "selective_sync"}) {
        STEP(click(tab));
        STEP(expect_shown("setting_screen"));
    }
    // Select & Sync, from the preferences tab, and back.
    STEP(click("oc_account"));
    STEP(click("select_n_sync"));
    STEP(expect_shown("folder_picker"));
    // Choosing folders, then everything again: the confirmation shows.
    STEP(click("sync_selective"));
    STEP(click("sync_all"));
    auto* confirm = wait_for_popup<main::ConfirmSyncPop>();
    ASSERT_NE(confirm, nullptr) << widget_tree(window());
    STEP(expect_popup_shown("ConfirmSyncPop", confirm));
    ASSERT_TRUE(x_click(confirm->findChild<QWidget*>("ok_btn")));
    STEP(expect_shown("folder_picker"));
    STEP(click("cont_btn"));
    STEP(expect_shown("orva_cloud_tray"));

    // The backup picker, and back.
    STEP(click("backup_btn"));
    STEP(click("enable_backup_btn"));
    STEP(expect_shown("backup_picker"));
    STEP(click("skip_btn"));
    STEP(expect_shown("orva_cloud_tray"));
    STEP(click("sync_btn"));

    // The share screens through the file manager's verbs.
    const auto shared = (sync_folder / "Documents" / "Welcome.txt").string();
    for (const auto& [verb, screen] : {std::pair{"0xA1", "peershare"}, {"0xA2", "openlink"}}) {
        ASSERT_TRUE(context_menu(shared, sync_folder, verb)) << verb;
        STEP(expect_shown(screen));
        if (std::string(screen) == "openlink") {
            // The link's expiry calendar, closed by Escape.
            STEP(click("openlink_date_button"));
            auto* calendar = wait_for_popup<utils_ui::CalendarPopup>();
            ASSERT_NE(calendar, nullptr) << widget_tree(window());
            STEP(expect_popup_shown("CalendarPopup", calendar));
            QPointer<QWidget> open = calendar;
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            EXPECT_TRUE(
                wait_until([&] { return open.isNull() || !open->isVisible(); }, kEventWait));
            STEP(expect_shown(screen));
        }
        STEP(close_window());
        STEP(expect_shown("orva_cloud_tray"));
    }

    // Pause and resume.
    STEP(click("pause_resume_toggle"));
    EXPECT_TRUE(wait_until([&] { return text(find("pause_resume_toggle")).contains("Resume"); },
                           kEventWait));
    STEP(expect_shown("orva_cloud_tray"));
    STEP(click("pause_resume_toggle"));
    EXPECT_TRUE(wait_until([&] { return text(find("pause_resume_toggle")).contains("Pause"); },
                           kEventWait));
    STEP(expect_shown("orva_cloud_tray"));

    // Quit, from the panel's menu.
    STEP(click("three_dot_btn"));
    STEP(click_menu_item("oc_dropdown", "quit_item"));
    EXPECT_TRUE(wait_until([&] { return exits_ == 1; }, kEventWait));
}

}  // namespace
}  // namespace orvacloud::testing
