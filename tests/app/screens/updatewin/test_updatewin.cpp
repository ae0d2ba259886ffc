// The update window as the update check and the logout fill it: each
// filling shows its own buttons with its own actions, whatever an earlier
// filling bound.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>

#include "app/screens/signed_in_fixture.h"
#include "client/installer.h"
#include "client/onboarding.h"
#include "lifecycle/app_update.h"
#include "platform/installer.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/screens/updatewin/updatewin_screen.h"
#include "utils/files.h"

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
        // The fault screen's work reads the environment, which the tests
        // change: it ends first.
        main::wait_for_background_work();
        drain_events();
    }
    void TearDown() override {
        main::wait_for_background_work();
        ::unsetenv("ORVACLOUD_SYSTEM_BITS");
        ::unsetenv("ORVACLOUD_PLATFORM");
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

    // The fault screen entered again: its work ends before the environment
    // changes.
    main::wait_for_background_work();
    drain_events();
    ::setenv("ORVACLOUD_SYSTEM_BITS", "32", 1);
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    w = offer("2.00.22", "2.00.01");
    EXPECT_EQ(w->updatewin_title->text(), "Windows 32-bit not supported");
    EXPECT_EQ(buttons(w), (V{"OK=quit"}));
    main::wait_for_background_work();
    ::unsetenv("ORVACLOUD_SYSTEM_BITS");
    ::unsetenv("ORVACLOUD_PLATFORM");

    w = offer("2.00.22", "2.00.01");
    EXPECT_EQ(buttons(w), (V{"Skip=cancel_app_update", "Update Now=update_orvacloud"}));
}

// On macOS the button opens the App Store page and goes back to the tray
// with the window hidden; nothing is downloaded.
TEST_F(UpdateWinTest, OnMacOSTheAppStorePageOpens) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    initialize::set_config_key("appleAppId", "123456");
    auto* w = offer("2.00.22", "2.00.01");
    EXPECT_EQ(w->updatewin_btn2->text(), "Go to App Store");
    w->updatewin_btn2->click();
    drain_events();
    main::wait_for_background_work();
    ::unsetenv("ORVACLOUD_PLATFORM");
    EXPECT_EQ(browsed_, (std::vector<std::string>{"https://apps.apple.com/app/id123456"}));
    EXPECT_FALSE(w->downloading());
    EXPECT_EQ(root().current(), "orva_cloud_tray");
    EXPECT_TRUE(app_->window()->isHidden());
}

// Where no installer can run (Linux), "Update Now" opens the download page
// and the client goes on: nothing is downloaded or started.
TEST_F(UpdateWinTest, WithoutAnInstallerToRunTheDownloadPageOpens) {
    initialize::set_config_key("appDownloadURL", "https://downloads.example.com/desktop");
    auto* w = offer("2.00.22", "2.00.01");
    w->updatewin_btn2->click();
    drain_events();
    EXPECT_EQ(browsed_, (std::vector<std::string>{"https://downloads.example.com/desktop"}));
    EXPECT_FALSE(w->downloading());
    EXPECT_TRUE(platform::recorded_installer_starts().empty());
    EXPECT_EQ(exits_, 0);
}

// "Update Now" against an https double: the installer is fetched, checked
// against the digest the service published and started; a refused or
// broken download shows why, leaves no file and offers "Retry".
class UpdateDownloadTest : public UpdateWinTest {
protected:
    void SetUp() override {
        UpdateWinTest::SetUp();
        secure_ = std::make_unique<ServiceDouble>(ServiceDouble::Options{.https = true});
        trust_bundle(tmp().path() / "tls", secure_->cert_file());
        initialize::set_config_key("appDownloadURL", "https://127.0.0.1/download");
        url_ = secure_->base_url() + "download/installer";
        platform::clear_recorded_installer_starts();
        platform::use_installer_stand_in(true);
        client::set_installer_timeouts(5, 2);
        main::NotificationWin::set_exit_delay_ms(10);
    }
    void TearDown() override {
        main::wait_for_background_work();
        main::NotificationWin::set_exit_delay_ms(1000);
        client::set_installer_timeouts(60, 60);
        platform::refuse_installer_starts(false);
        platform::use_installer_stand_in(false);
        restore_tls_setting();
        secure_.reset();
        UpdateWinTest::TearDown();
    }
    main::NotificationWin* offer_installer(const std::string& bytes, const std::string& digest) {
        secure_->control("POST", "/__control/installer", Json{{"content", bytes}}.dump());
        double_->control("POST", "/__control/version",
                         Json{{"latestAppVersion", "2.00.22"},
                              {"lowestSupportedVersion", "2.00.01"},
                              {"downloadURL", url_},
                              {"installerSha256", digest}}
                             .dump());
        EXPECT_EQ(lifecycle::schedule_app_update(), true);
        return shown();
    }
    // Presses "Update Now" (or "Retry") and waits for the download's end.
    void update_now(main::NotificationWin* w) {
        w->updatewin_btn2->click();
        EXPECT_TRUE(w->downloading());
        EXPECT_TRUE(w->updatewin_btn1->isHidden());
        EXPECT_TRUE(w->updatewin_btn2->isHidden());
        EXPECT_TRUE(w->updatewin_msg1->text().isEmpty());
        ASSERT_TRUE(wait_until([&] { return !w->downloading(); }));
        drain_events();
    }
    std::vector<std::string> left_over() {
        std::vector<std::string> out;
        std::error_code ec;
        const auto folder = client::config_text("downloadPath").value_or("");
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            out.push_back(it->path().string());
        }
        return out;
    }
    std::unique_ptr<ServiceDouble> secure_;
    std::string url_;
};

TEST_F(UpdateDownloadTest, AGoodInstallerStartsAndTheClientEnds) {
    const std::string bytes(400000, 's');
    auto* w = offer_installer(bytes, utils::sha256_hex(bytes));
    update_now(w);
    EXPECT_EQ(w->updatewin_msg3->text(), "Download complete");
    ASSERT_TRUE(wait_until([&] { return exits_ == 1; }));
    const auto starts = platform::recorded_installer_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(read_file(starts[0][0]), bytes);
    EXPECT_EQ(std::vector<std::string>(starts[0].begin() + 1, starts[0].end()),
              (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES"}));
    EXPECT_TRUE(browsed_.empty());
}

TEST_F(UpdateDownloadTest, ACorruptedInstallerIsRefusedAndRemoved) {
    auto* w = offer_installer("tampered", utils::sha256_hex("the real installer"));
    update_now(w);
    EXPECT_EQ(w->updatewin_msg3->text().toStdString(), client::kInstallerRefused);
    EXPECT_EQ(buttons(w),
              (std::vector<std::string>{"Skip=cancel_app_update", "Retry=update_orvacloud"}));
    EXPECT_TRUE(left_over().empty());
    EXPECT_TRUE(platform::recorded_installer_starts().empty());
    drain_events();
    EXPECT_EQ(exits_, 0);
}

// A dropped download shows the error and leaves no file; "Retry" then
// fetches it again into a fresh folder and starts it.
TEST_F(UpdateDownloadTest, ADroppedDownloadCanBeRetried) {
    const std::string bytes(300000, 'd');
    auto* w = offer_installer(bytes, utils::sha256_hex(bytes));
    secure_->script("installerDownload", Json::array({{{"drop_after", 5000}}}));
    update_now(w);
    EXPECT_EQ(w->updatewin_msg3->text(), "Download failed");
    EXPECT_EQ(w->updatewin_progress->value(), 0);
    EXPECT_TRUE(left_over().empty());
    EXPECT_EQ(buttons(w),
              (std::vector<std::string>{"Skip=cancel_app_update", "Retry=update_orvacloud"}));
    update_now(w);
    ASSERT_TRUE(wait_until([&] { return exits_ == 1; }));
    EXPECT_EQ(platform::recorded_installer_starts().size(), 1u);
}

// An installer the system will not start says so and gives the buttons
// back; the client goes on.
TEST_F(UpdateDownloadTest, AnInstallerThatDoesNotStartShowsTheError) {
    auto* w = offer_installer("setup", utils::sha256_hex("setup"));
    platform::refuse_installer_starts(true);
    update_now(w);
    EXPECT_EQ(w->updatewin_msg3->text().toStdString(), client::kInstallerNotStarted);
    EXPECT_EQ(buttons(w),
              (std::vector<std::string>{"Skip=cancel_app_update", "Retry=update_orvacloud"}));
    EXPECT_TRUE(left_over().empty());
    drain_events();
    EXPECT_EQ(exits_, 0);

    // A later filling shows nothing of the failed download.
    client::confirm_logout();
    drain_events();
    EXPECT_TRUE(w->updatewin_msg3->text().isEmpty());
    EXPECT_EQ(buttons(w), (std::vector<std::string>{"Yes=logout", "No=cancel_app_update"}));
}

}  // namespace
}  // namespace orvacloud::testing
