// The screen manager: screens made on first use from the table, switched by
// name with their hooks in order, Escape going back, unloading.
#include <QKeyEvent>
#include <QLabel>

#include "app/app.h"
#include "app/app_fixture.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

using root::Root;
using root::Screen;

std::vector<std::string> g_hooks;
int g_built = 0;

class HookScreen : public Screen {
public:
    void on_pre_enter() override {
        g_hooks.push_back(name() + ".pre_enter");
        if (!args().empty()) g_hooks.push_back(name() + ".args " + args().dump());
    }
    void on_enter() override { g_hooks.push_back(name() + ".enter"); }
    void on_pre_leave() override { g_hooks.push_back(name() + ".pre_leave"); }
    void on_leave() override { g_hooks.push_back(name() + ".leave"); }
};

class RootTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        g_hooks.clear();
        g_built = 0;
        root_ = make_app().root();
        // After the application registered the built screens: the stand-ins win.
        for (const char* cls : {"LoginWindow", "OtpWindow", "OrvaCloudTray", "SettingWin"}) {
            root::register_screen_class(cls, [] {
                ++g_built;
                return std::make_unique<HookScreen>();
            });
        }
    }
    void TearDown() override {
        for (const char* cls : {"LoginWindow", "OtpWindow", "OrvaCloudTray", "SettingWin"}) {
            root::unregister_screen_class(cls);
        }
        AppTest::TearDown();
    }
    Root* root_ = nullptr;
};

// Data goes to a screen with the switch, and only with that switch.
TEST_F(RootTest, ArgumentsReachTheEnteredScreenBeforeItsHooks) {
    root_->push("login");
    g_hooks.clear();
    root_->push("otpwin", Json{{"mobile", "9876543210"}}, "up");
    EXPECT_EQ(g_hooks, (std::vector<std::string>{
                           "otpwin.pre_enter", R"(otpwin.args {"mobile":"9876543210"})",
                           "login.pre_leave", "otpwin.enter", "login.leave"}));
    root_->push("login");
    root_->push("otpwin");
    EXPECT_TRUE(root_->get_screen("otpwin")->args().empty());
}

TEST_F(RootTest, ScreensAreMadeOnFirstUseAndKeptAfterwards) {
    EXPECT_TRUE(root_->screen_names().empty());
    root_->push("login");
    Screen* login = root_->get_screen("login");
    ASSERT_NE(login, nullptr);
    root_->push("otpwin", "up");
    root_->push("login", "down");
    EXPECT_EQ(root_->get_screen("login"), login);
    EXPECT_EQ(g_built, 2);
    EXPECT_EQ(root_->current(), "login");
    EXPECT_EQ(root_->transition().direction, "down");
    EXPECT_EQ(root_->transition().screen_out, "otpwin");
}

TEST_F(RootTest, AFailedLoadChangesNeitherDirectionNorScreen) {
    root_->push("login", "up");
    EXPECT_THROW(root_->push("no_such_screen", "right"), std::runtime_error);
    EXPECT_EQ(root_->current(), "login");
    EXPECT_EQ(root_->transition().direction, "up");

    // A table entry naming a class the client does not know is refused too.
    write_file(tmp() / "table.json",
               R"x({"odd": {"kv": "", "import": "x", "object": "EvalThis()"}})x");
    Root other(nullptr, tmp() / "table.json");
    EXPECT_THROW(other.push("odd"), std::runtime_error);
    EXPECT_EQ(other.count(), 0);
}

TEST_F(RootTest, AScreenNotBuiltYetSaysSo) {
    root::unregister_screen_class("RootLocation");  // as before it was built
    root_->push("home_loc");
    auto* label = root_->get_screen("home_loc")->findChild<QLabel*>("pending_text");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "RootLocation is not yet available");
}

TEST_F(RootTest, HooksRunInOrderOncePerSwitch) {
    root_->push("login");
    g_hooks.clear();
    root_->push("otpwin");
    root_->push("otpwin");  // already shown: nothing runs
    EXPECT_EQ(g_hooks, (std::vector<std::string>{"otpwin.pre_enter", "login.pre_leave",
                                                 "otpwin.enter", "login.leave"}));
}

// The shown screen pushed with other data leaves and enters again with it;
// the same data or none leave it as it is.
TEST_F(RootTest, PushingTheShownScreenWithNewArgsEntersItAgain) {
    root_->push("login");
    root_->push("otpwin", Json{{"login_id", "first"}}, "left");
    g_hooks.clear();
    root_->push("otpwin", Json{{"login_id", "second"}}, "left");
    EXPECT_EQ(g_hooks,
              (std::vector<std::string>{"otpwin.pre_leave", "otpwin.leave", "otpwin.pre_enter",
                                        R"(otpwin.args {"login_id":"second"})", "otpwin.enter"}));
    EXPECT_EQ(root_->current(), "otpwin");
    g_hooks.clear();
    root_->push("otpwin", Json{{"login_id", "second"}}, "left");
    root_->push("otpwin");
    EXPECT_TRUE(g_hooks.empty());

    // A deferred unload of a screen left and entered again keeps it.
    root_->unload_screen(root_->get_screen("otpwin"));
    drain_events();
    EXPECT_EQ(root_->current(), "otpwin");
    EXPECT_TRUE(root_->has_screen("otpwin"));
}

TEST_F(RootTest, HooksWaitForTheSlideToEnd) {
    app_->window()->show();
    root_->push("login");
    root_->transition().duration_ms = 60;
    g_hooks.clear();
    root_->push("otpwin", "up");
    EXPECT_EQ(g_hooks, (std::vector<std::string>{"otpwin.pre_enter", "login.pre_leave"}));
    ASSERT_TRUE(wait_until([] { return g_hooks.size() == 4; }));
    EXPECT_EQ(g_hooks[2], "otpwin.enter");
    EXPECT_EQ(g_hooks[3], "login.leave");
    EXPECT_EQ(root_->get_screen("otpwin")->pos(), QPoint(0, 0));
}

TEST_F(RootTest, EscapeGoesBackThroughHistoryAndIsConsumed) {
    root_->push("otpwin");
    auto& history = Root::history();
    history = {{"login", "left"}, {"otpwin", "up"}};
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(QCoreApplication::sendEvent(app_->window(), &escape));
    EXPECT_EQ(root_->current(), "login");
    EXPECT_EQ(root_->transition().direction, "down");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].name, "login");

    // One entry left: nothing switches, the key is still consumed.
    EXPECT_TRUE(root_->handle_keyboard(27));
    EXPECT_EQ(root_->current(), "login");
    EXPECT_FALSE(root_->handle_keyboard(13));
}

TEST_F(RootTest, UnloadAllKeepsTheFourSharedScreens) {
    for (const char* name : {"popup", "login", "orva_cloud_tray", "setting_screen", "otpwin"}) {
        root_->push(name);
    }
    root_->unload_all_screens();
    auto names = root_->screen_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"orva_cloud_tray", "popup", "setting_screen"}));
    // The next push builds the screen anew.
    const int before = g_built;
    root_->push("login");
    EXPECT_EQ(g_built, before + 1);
    // Unloading a screen that is not added does nothing.
    HookScreen stray;
    stray.set_name("stray");
    root_->unload_screen(&stray);
    EXPECT_EQ(root_->count(), 4);
}

}  // namespace
}  // namespace orvacloud::testing
