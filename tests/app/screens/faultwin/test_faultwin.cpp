// The missing sync folder screen: its message, a re-sync that goes on to
// the next screen, and one that fails and says so.
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "app/screens/signed_in_fixture.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/popups/popups.h"
#include "ui/screens/faultwin/faultwin_screen.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

TEST(FaultWinText, SixLinesNamingTheFolder) {
    EXPECT_EQ(main::missing_folder_message("C:\\Users\\a\\OC-Asha-1001"),
              "The OrvaCloud folder at :-\n"
              "\"C:\\Users\\a\\OC-Asha-1001\" has been moved or deleted.\n"
              "\n"
              "- If it was moved, restore it to the original location and click \"Resync\".\n"
              "- If deleted, click \"Resync\" and select the OrvaCloud folder\n"
              "  location again.");
}

class FaultWinTest : public SignedInScreenTest {
protected:
    main::FaultWin* enter(const Json& delta = Json::object()) {
        root().push("faultwin", delta, "left");
        auto* s = dynamic_cast<main::FaultWin*>(root().get_screen("faultwin"));
        EXPECT_NE(s, nullptr);
        main::wait_for_background_work();
        drain_events();
        return s;
    }
    bool loader_open() {
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (p->is_open()) return true;
        }
        return false;
    }
};

TEST_F(FaultWinTest, NamesTheExpectedFolderAndResyncsToTheLocationScreen) {
    const fs::path parent = tmp().path() / "parent";
    fs::create_directories(parent);
    ASSERT_EQ(local_store::update_selected_folder_path(user_, parent.string()),
              ReturnCode::success);
    auto* s = enter();
    EXPECT_TRUE(s->faultwin_text->text().contains(
        QString::fromStdString((parent / "OC-Asha-1001").string())));
    s->on_resync();
    ASSERT_TRUE(wait_until([&] { return root().current() == "home_loc"; }));
    // The re-sync's loader is closed (home_loc's own closes after its read).
    EXPECT_TRUE(wait_until([&] { return !loader_open(); }));
}

TEST_F(FaultWinTest, AFailedResyncClosesTheLoaderAndShowsWhy) {
    const fs::path parent = tmp().path() / "parent";
    fs::create_directories(parent / "OC-Asha-1001");
    ASSERT_EQ(local_store::update_selected_folder_path(user_, parent.string()),
              ReturnCode::success);
    // A difference the re-sync refuses: a folder outside the sync folder.
    auto* s = enter(Json{{"delta_dwn_folders", Json::array({(tmp().path() / "x").string()})}});
    s->on_resync();
    ASSERT_TRUE(wait_until([&] { return !s->faultwin_error->text().isEmpty(); }));
    EXPECT_EQ(root().current(), "faultwin");
    EXPECT_FALSE(loader_open());
    EXPECT_TRUE(s->resync_err->isEnabled());
}

// The first screen of a run starts the signed-in work once the network
// answers: the device settings, then the first update check, armed to run
// appUpdateScheduleTime seconds later in place of any check pending (so
// that its window does not cover this screen at once), then the analytics.
TEST_F(FaultWinTest, AsTheFirstScreenItDelaysTheUpdateCheckBetweenSettingsAndAnalytics) {
    initialize::write_logged_detail(Json{{"last_logged_user", user_}});
    auto& timers = initialize::scheduler_ids();
    initialize::set_config_key("appUpdateScheduleTime", 3600);
    timers.arm("app_update_schd", 30, [] {});  // a check pending from before
    fresh_window();
    log_->clear();
    double_->clear_requests();
    root().push("faultwin", Json::object(), "left");
    ASSERT_TRUE(wait_until([&] { return line_of("Starting analytics scheduler") >= 0; }));
    EXPECT_GE(line_of("Calling app settings api"), 0);
    EXPECT_LT(line_of("Calling app settings api"), line_of("Starting analytics scheduler"));
    EXPECT_EQ(line_of("Check if app update is available"), -1);
    EXPECT_TRUE(double_->requests("appVersionAPI").empty());
    EXPECT_TRUE(timers.pending("app_update_schd"));
    EXPECT_EQ(timers.interval("app_update_schd"), std::optional<double>(3600));
    EXPECT_TRUE(timers.pending("app_settings"));
    EXPECT_TRUE(timers.pending("analytics_schd"));

    // What the timer runs is the update check, on this thread, after the
    // callback; from then on the check keeps itself periodic.
    initialize::set_config_key("appUpdateScheduleTime", 0.05);
    log_->clear();
    root::host().orvacloud_init("faultwin", root::host().orvacloud_init_fault_win);
    ASSERT_TRUE(wait_until([&] { return line_of("Starting analytics scheduler") >= 0; }));
    EXPECT_EQ(timers.interval("app_update_schd"), std::optional<double>(0.05));
    initialize::set_config_key("appUpdateScheduleTime", 3600);
    ASSERT_TRUE(wait_until([&] { return !double_->requests("appVersionAPI").empty(); }));
    ASSERT_TRUE(wait_until([&] { return timers.interval("app_update_schd") == 3600.0; }));
    EXPECT_GT(line_of("Check if app update is available"), line_of("Starting analytics scheduler"));
}

}  // namespace
}  // namespace orvacloud::testing
