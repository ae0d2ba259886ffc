// The preferences tab of the settings window driven as a user would: start
// at login switched and read back from the system, the rows by system and
// backup switch, and Select & Sync against the service double.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "client/onboarding.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/startup.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/screens/setting_screen/setting_account.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace sids = main::setting_ids;

// Drives the running app against the service double with a signed-in sample account, then compares
// what the tab shows with what the platform, config, shared state and analytics table hold. Each
// test goes from "popup" into the settings screen through enter(), and presses buttons by id.
// settle() lets queued events and background work finish, so results are read after it or after
// wait_until(). The platform variable, the registry hook and the two sync flags are process-wide,
// so TearDown puts them back before the next test.
class SettingAccountTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double();
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs
        // without an account.
        ASSERT_FALSE(sign_in_sample_user().empty());
        app_phase::update_first_initialized_state(true);
        auto& app = make_app();
        app.root()->transition().none = true;
        // The row test reads isVisible(), which Qt reports as true only while the window itself is
        // shown.
        app.window()->show();
        app.root()->push("popup");
    }
    // These resets run for every test, including those that changed nothing, so a failed assertion
    // midway cannot leak a platform or a hook.
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        // A hook left in place would go on throwing on later registry writes.
        platform::registry::set_fault_hook(nullptr);
        initialize::thread_state().manual_pause = false;
        initialize::state().selectnsync_clicked = false;
        AppTest::TearDown();
    }

    root::Root* root() { return main::running_root(); }
    // Background work can post events and their handlers can start more work, hence three rounds.
    // The last drain handles what the final wait posted. Longer chains and timers need
    // wait_until().
    void settle() {
        for (int i = 0; i < 3; ++i) {
            drain_events();
            main::wait_for_background_work();
        }
        drain_events();
    }
    // The settings window, then its preferences tab.
    main::SettingAccount* enter() {
        root()->push(sids::kScreen);
        settle();
        click(sids::oc_account);
        // The cast gives null if the widget has another type, which the first test asserts
        // against.
        return dynamic_cast<main::SettingAccount*>(w(sids::setting_account));
    }
    QWidget* w(const char* id) { return root()->get_screen(sids::kScreen)->widget(id); }
    void click(const char* id) {
        // The cast is unchecked, so the id must name a QPushButton. Qt ignores click() on a
        // disabled button.
        static_cast<QPushButton*>(w(id))->click();
        settle();
    }
    double opacity(const char* id) {
        return utils_ui::widget_attribute(w(id), "opacity").get<double>();
    }
    bool disabled(const char* id) {
        return utils_ui::widget_attribute(w(id), "disabled").get<bool>();
    }
    // Measures from the tab's own origin, so rows under different parents can be compared. The
    // widget must lie inside the tab, as mapTo() requires an ancestor.
    int top(const char* id) { return w(id)->mapTo(w(sids::setting_account), QPoint(0, 0)).y(); }
    bool toggle_on() { return static_cast<QPushButton*>(w(sids::toggle_startup))->isChecked(); }
    std::string error_text() {
        return static_cast<QLabel*>(w(sids::prefs_error))->text().toStdString();
    }
    // The expected registration is the quoted path of "orvacloud" beside the running executable:
    // for /b/tests it is "/b/orvacloud", with the quotes as part of the value.
    std::string program() const {
        return "\"" + (platform::executable_path().parent_path() / "orvacloud").string() + "\"";
    }
    // Sorting by rowid gives the names in the order they were stored. Settle first, or rows still
    // being written are missed.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& row : database::DesktopDB::get_instance()->select_query(
                 "SELECT event_name FROM analytics ORDER BY rowid", {})) {
            out.push_back(row[0].as_text());
        }
        return out;
    }
    void no_loader_open() {
        for (auto* loader : popups_of<main::PopupWindow>(app_->window())) {
            EXPECT_FALSE(loader->is_open());
        }
    }
    bool has_event(const std::string& name) {
        auto e = events();
        return std::find(e.begin(), e.end(), name) != e.end();
    }
};

TEST_F(SettingAccountTest, TheToggleSwitchesStartAtLoginAndShowsWhatIsStored) {
    ASSERT_NE(enter(), nullptr);
    EXPECT_FALSE(toggle_on());
    click(sids::toggle_startup);
    EXPECT_TRUE(toggle_on());
    // The toggle, the system's registration and the stored setting are checked separately, since a
    // change could reach one and not the others.
    EXPECT_EQ(platform::startup::registered(), program());
    EXPECT_TRUE(client::open_at_start());
    EXPECT_TRUE(has_event("User_Launch_SystemStartup_Enabled"));
    no_loader_open();

    // The next visit shows the stored choice.
    root()->push("popup");
    settle();
    enter();
    EXPECT_TRUE(toggle_on());
    click(sids::toggle_startup);
    EXPECT_FALSE(toggle_on());
    // Switching off removes the entry altogether; an empty string left behind would fail here.
    EXPECT_EQ(platform::startup::registered(), std::nullopt);
    EXPECT_FALSE(client::open_at_start());
    EXPECT_TRUE(has_event("User_Launch_SystemStartup_Disabled"));
    EXPECT_EQ(error_text(), "");
}

// A second click while the first change is applied does nothing: one
// change at a time, each with the state the user gave the toggle.
TEST_F(SettingAccountTest, ASecondClickWaitsForTheFirstChange) {
    enter();
    auto* toggle = static_cast<QPushButton*>(w(sids::toggle_startup));
    // Pressed directly and not through click(), whose settle() would finish the first change
    // before the second press.
    toggle->click();
    toggle->click();
    settle();
    EXPECT_TRUE(toggle_on());
    EXPECT_EQ(platform::startup::registered(), program());
    EXPECT_TRUE(client::open_at_start());
    const auto e = events();
    // One "Enabled" and no "Disabled" show that the second press was dropped, not queued to run
    // afterwards.
    EXPECT_EQ(std::count(e.begin(), e.end(), "User_Launch_SystemStartup_Enabled"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "User_Launch_SystemStartup_Disabled"), 0);
}

TEST_F(SettingAccountTest, ARefusedRegistrationTurnsTheToggleBackAndSaysSo) {
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    // Throws for "set_value" alone, so other registry operations still work and the failure falls
    // on the write.
    platform::registry::set_fault_hook(
        [](const std::string& op, const std::string&, const std::string&) {
            if (op == "set_value") throw platform::registry::RegistryError("access denied");
        });
    enter();
    click(sids::toggle_startup);
    EXPECT_FALSE(toggle_on());
    EXPECT_FALSE(client::open_at_start());
    EXPECT_NE(error_text().find("could not be set to start"), std::string::npos);
    EXPECT_FALSE(has_event("User_Launch_SystemStartup_Enabled"));
    // The toggle must be usable again after the refusal, so the user can retry.
    EXPECT_FALSE(disabled(sids::toggle_startup));
    no_loader_open();
}

TEST_F(SettingAccountTest, RowsFollowTheBackupSwitchAndTheSystem) {
    struct Case {
        const char* platform;
        Json backup_enable;  // null: key absent
        bool backup_shown, startup_shown, finder_shown;
        const char* first;  // the row in the top slot
    } cases[] = {
        {"win32", "N", false, true, false, sids::oc_startup_title},
        {"darwin", "N", false, false, true, sids::finder_ext_title},
        {"win32", "n", true, true, false, sids::backup_title},
        {"win32", "Y", true, true, false, sids::backup_title},
        {"win32", nullptr, true, true, false, sids::backup_title},
        {"darwin", "Y", true, false, true, sids::backup_title},
    };
    // Just the exact "N" takes the backup row away: "n", "Y" and a missing key all keep it. With
    // "N", the startup row on win32 or the finder row on darwin moves into the top slot.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.backup_enable.dump());
        ::setenv("ORVACLOUD_PLATFORM", c.platform, 1);
        initialize::set_config_key("backupEnable", c.backup_enable);
        enter();
        // The backup row is judged by opacity and its button's disabled state, the other two rows
        // by isVisible().
        EXPECT_EQ(opacity(sids::backup_title) == 1, c.backup_shown);
        EXPECT_EQ(disabled(sids::backup_button), !c.backup_shown);
        EXPECT_EQ(w(sids::toggle_startup)->isVisible(), c.startup_shown);
        EXPECT_EQ(w(sids::finder_ext_button)->isVisible(), c.finder_shown);
        for (const char* other :
             {sids::backup_title, sids::oc_startup_title, sids::finder_ext_title}) {
            // Comparing pointers works because both sides come from the same sids constants. A
            // backup title that is transparent yet still visible to Qt must also lie below the
            // first row.
            if (other != c.first && w(other)->isVisible()) {
                EXPECT_LT(top(c.first), top(other)) << other;
            }
        }
        // Leaving the screen makes the next enter() a new visit that picks up the next case's
        // platform and config.
        root()->push("popup");
        settle();
    }
}

TEST_F(SettingAccountTest, TheBackupButtonOpensTheBackupPicker) {
    enter();
    click(sids::backup_button);
    EXPECT_EQ(root()->current(), "backup_picker");
}

TEST_F(SettingAccountTest, SelectAndSyncLeadsToTheFolderPickerWithSyncingAsItWas) {
    initialize::thread_state().manual_pause = false;
    enter();
    click(sids::select_n_sync);
    ASSERT_TRUE(wait_until([&] { return root()->current() == "folder_picker"; }));
    EXPECT_FALSE(initialize::thread_state().manual_pause);
    EXPECT_FALSE(initialize::state().selectnsync_clicked);
    // The fallback of 0 makes a missing key fail; the 1 matches the state set in SetUp.
    EXPECT_EQ(app_phase::get_app_phase().value("firstInitComp", Json(0)), 1);
    EXPECT_TRUE(has_event("User_Screen_View"));
    EXPECT_TRUE(logged("SelectnSync ends"));
    settle();
    no_loader_open();
}

// Without the network: the network error, nothing touched, and the
// settings window again once the network is back.
TEST_F(SettingAccountTest, SelectAndSyncWithoutTheNetworkShowsTheErrorAndComesBack) {
    // Starts as true, the opposite of the test above, so a flow that cleared the flag would be
    // noticed.
    initialize::thread_state().manual_pause = true;
    enter();
    const Json port = double_->port();
    // Port 1 makes the network check fail while the double keeps running; its real port is kept
    // for the way back.
    initialize::set_config_key("testNetworkPort", 1);
    // Read as soon as it shows: the network gate soon counts on.
    static_cast<QPushButton*>(w(sids::select_n_sync))->click();
    ASSERT_TRUE(wait_until([&] { return root()->current() == "popup"; }));
    auto* popup = root()->get_screen("popup");
    EXPECT_EQ(utils_ui::widget_attribute(popup->widget("popup_title"), "text"), "Network Error");
    EXPECT_EQ(utils_ui::widget_attribute(popup->widget("popup_text"), "text"),
              "No internet available, Retrying in 5 secs");
    EXPECT_TRUE(initialize::thread_state().manual_pause);
    EXPECT_FALSE(initialize::state().selectnsync_clicked);
    EXPECT_FALSE(logged("SelectnSync n/w checked"));
    no_loader_open();

    // With the port restored a later retry gets through, and the gate itself brings the settings
    // screen back.
    initialize::set_config_key("testNetworkPort", port);
    EXPECT_TRUE(wait_until([&] { return root()->current() == sids::kScreen; }));
}

}  // namespace
}  // namespace orvacloud::testing
