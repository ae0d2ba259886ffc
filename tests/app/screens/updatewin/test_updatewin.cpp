// The update window as the update check and the logout fill it: each
// filling shows its own buttons with its own actions, whatever an earlier
// filling bound.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>

#include "app/screens/signed_in_fixture.h"
#include "client/onboarding.h"
#include "lifecycle/app_update.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "ui/screens/updatewin/updatewin_screen.h"

namespace orvacloud::testing {
namespace {

class UpdateWinTest : public SignedInScreenTest {
protected:
    void SetUp() override {
        SignedInScreenTest::SetUp();
        initialize::set_config_key("appVersion", "2.00.21~1.8");
        initialize::set_config_key("appUpdateScheduleTime", 3600);
        initialize::set_config_key("appDownloadURL", "https://www.orvacloud.test/download");
        database::DesktopDB::get_instance()->insert_query(
            "INSERT OR REPLACE INTO version_control(id, app_version, db_version) VALUES(0,?,?)",
            {std::string("2.00.21"), std::string("1.8")});
        utils_ui::set_browser_hook([this](const QString& url) {
            browsed_.push_back(url.toStdString());
            return true;
        });
        root().push("faultwin");
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_SYSTEM_BITS");
        initialize::scheduler_ids().reset();
        SignedInScreenTest::TearDown();
    }
    main::NotificationWin* offer(const std::string& latest, const std::string& lowest) {
        double_->control("POST", "/__control/version",
                         Json{{"latestAppVersion", latest},
                              {"lowestSupportedVersion", lowest},
                              {"downloadURL", "https://downloads.example.com/Setup.exe"}}
                             .dump());
        EXPECT_EQ(lifecycle::schedule_app_update(), true);
        return shown();
    }
    main::NotificationWin* shown() {
        drain_events();
        return dynamic_cast<main::NotificationWin*>(root().get_screen("updatewin"));
    }
    // What the window shows: the visible buttons' "text=action".
    std::vector<std::string> buttons(main::NotificationWin* w) {
        std::vector<std::string> out;
        int n = 1;
        for (QPushButton* b : {w->updatewin_btn1, w->updatewin_btn2, w->updatewin_btn3}) {
            if (!b->isHidden()) out.push_back(b->text().toStdString() + "=" + w->action_of(n));
            ++n;
        }
        return out;
    }
    std::vector<std::string> browsed_;
};

TEST_F(UpdateWinTest, EachFillingBindsOnlyItsOwnActions) {
    using V = std::vector<std::string>;
    auto* w = offer("2.00.22", "2.00.01");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(root().current(), "updatewin");
    EXPECT_EQ(w->updatewin_title->text(), "OrvaCloud Update");
    EXPECT_EQ(buttons(w), (V{"Skip=cancel_app_update", "Update Now=update_orvacloud"}));
    EXPECT_TRUE(w->updatewin_progress->isHidden());

    client::confirm_logout();
    drain_events();
    EXPECT_EQ(w->updatewin_title->text(), "Logout?");
    EXPECT_EQ(buttons(w), (V{"Yes=logout", "No=cancel_app_update"}));
    // "No" goes back and starts no update.
    w->updatewin_btn2->click();
    drain_events();
    EXPECT_TRUE(browsed_.empty());
    EXPECT_EQ(root().current(), "faultwin");

    w = offer("2.00.22", "2.00.22");  // forced
    EXPECT_EQ(buttons(w), (V{"Quit=quit", "Update Now=update_orvacloud"}));

    ::setenv("ORVACLOUD_SYSTEM_BITS", "32", 1);
    w = offer("2.00.22", "2.00.01");
    EXPECT_EQ(w->updatewin_title->text(), "Windows 32-bit not supported");
    EXPECT_EQ(buttons(w), (V{"OK=quit"}));
    ::unsetenv("ORVACLOUD_SYSTEM_BITS");

    w = offer("2.00.22", "2.00.01");
    EXPECT_EQ(buttons(w), (V{"Skip=cancel_app_update", "Update Now=update_orvacloud"}));
}

TEST_F(UpdateWinTest, UpdateNowOpensTheDownloadPageAndRunsNothing) {
    auto* w = offer("2.00.22", "2.00.01");
    w->updatewin_btn2->click();
    ASSERT_EQ(browsed_.size(), 1u);
    EXPECT_EQ(browsed_[0], "https://www.orvacloud.test/download");
    EXPECT_EQ(root().current(), "updatewin");
    w->error_label->setText("Logout unsuccessful. Please try again.");
    w->updatewin_btn1->click();  // Skip
    drain_events();
    EXPECT_EQ(root().current(), "faultwin");
    EXPECT_TRUE(w->error_label->text().isEmpty());
}

}  // namespace
}  // namespace orvacloud::testing
