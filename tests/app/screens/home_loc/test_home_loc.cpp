// The first run: the location screen makes the sync folder, the onboarding
// pages move on, and the last one leads to the folder picker.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>

#include "app/screens/signed_in_fixture.h"
#include "client/onboarding.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/screens/home_loc/home_loc_screen.h"
#include "ui/screens/trivia/trivia_screen.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// The label is a fixed prefix ending in two blanks, then the parts between separators joined by "
// > ". Empty parts are kept: "D:\" ends in an arrow with nothing after it, and "/home/x" begins
// with one, which gives three blanks after the colon.
TEST(HomeLocLabel, ThePathsPartsJoinedByArrows) {
    EXPECT_EQ(main::location_label("C:\\Users\\alex", '\\'),
              "OrvaCloud Folder Location :  C: > Users > alex");
    EXPECT_EQ(main::location_label("D:\\", '\\'), "OrvaCloud Folder Location :  D: > ");
    EXPECT_EQ(main::location_label("/home/x", '/'), "OrvaCloud Folder Location :   > home > x");
}

// Runs the first-run screens with short page delays and with a folder chooser that opens no
// dialog: it returns chosen_ and counts its calls.
class FirstRunTest : public SignedInScreenTest {
protected:
    void SetUp() override {
        SignedInScreenTest::SetUp();
        // The delays are static, so they outlast the test; TearDown puts 300 and 4000 back.
        main::TriviaPage::set_delays_ms(5, 30);
        parent_ = tmp().path() / "Documents";
        fs::create_directories(parent_);
        main::RootLocation::set_folder_chooser([this](const QString&, const QString&) {
            ++chooser_calls_;
            return QString::fromStdString(chosen_);
        });
        // The extra "/./" names the same folder, so a test can see that the screen tidies the path
        // before it keeps it.
        chosen_ = parent_.string() + "/./";
    }
    void TearDown() override {
        // The chooser captures this fixture, so it has to go before the fixture does.
        main::RootLocation::set_folder_chooser(nullptr);
        main::TriviaPage::set_delays_ms(300, 4000);
        SignedInScreenTest::TearDown();
    }
    main::RootLocation* enter_home_loc() {
        root().push("home_loc");
        auto* s = dynamic_cast<main::RootLocation*>(root().get_screen("home_loc"));
        // An ASSERT cannot be used in a function that returns a value, so a failed cast is
        // reported here and the null pointer still goes back to the caller.
        EXPECT_NE(s, nullptr);
        // The screen's own entry work is finished first, so that its results do not arrive in the
        // middle of a test.
        main::wait_for_background_work();
        drain_events();
        return s;
    }
    fs::path parent_;
    std::string chosen_;
    int chooser_calls_ = 0;
};

TEST_F(FirstRunTest, FromTheLocationThroughThePagesToTheFolderPicker) {
    auto* s = enter_home_loc();
    s->open_file_browser();
    // Called before any events are drained, so the first request is still waiting; the count of 1
    // below shows that the second was ignored.
    s->open_file_browser();  // one chooser at a time
    drain_events();
    EXPECT_EQ(chooser_calls_, 1);
    EXPECT_EQ(s->selected_path, parent_.string());
    EXPECT_TRUE(s->home_loc_path->text().endsWith(" > Documents"));
    s->on_clicked();
    ASSERT_TRUE(wait_until([&] { return root().current() == "trivia1"; }));
    // The sync folder is made inside the chosen one, while the store keeps the chosen parent, not
    // the new folder.
    EXPECT_TRUE(fs::is_directory(parent_ / "OC-Asha-1001"));
    EXPECT_EQ(local_store::get_selected_folder_path(user_), parent_.string());

    // Nothing is clicked between page 1 and page 3: the pages move on by their timers.
    ASSERT_TRUE(wait_until([&] { return root().current() == "trivia3"; }));
    auto* page3 = dynamic_cast<main::TriviaWin3*>(root().get_screen("trivia3"));
    ASSERT_NE(page3, nullptr);
    EXPECT_FALSE(page3->checkbox_tick->isChecked());
    page3->checkbox_tick->click();
    EXPECT_TRUE(client::open_at_start());
    page3->on_clicked();
    drain_events();
    EXPECT_EQ(root().current(), "folder_picker");
}

TEST_F(FirstRunTest, AFolderAlreadyThereIsExplainedAndNothingIsStored) {
    // This is the name the screen would create itself, as the previous test shows, so the clash is
    // certain.
    fs::create_directories(parent_ / "OC-Asha-1001");
    auto* s = enter_home_loc();
    s->open_file_browser();
    drain_events();
    s->on_clicked();
    ASSERT_TRUE(wait_until([&] { return !s->home_loc_error->text().isEmpty(); }));
    EXPECT_TRUE(s->home_loc_error->text().contains("already"));
    EXPECT_EQ(root().current(), "home_loc");
    EXPECT_EQ(local_store::get_selected_folder_path(user_), std::nullopt);
    // The button has to work again, so that the user can choose another place and retry.
    EXPECT_TRUE(s->home_loc_continue->isEnabled());
}

TEST_F(FirstRunTest, APageLeftByItsRadioDoesNotMoveOnLater) {
    // The second delay is raised from 30 to 80 ms to leave time for the click on the radio before
    // page 1 moves on by itself.
    main::TriviaPage::set_delays_ms(5, 80);
    root().push("trivia1");
    auto* page1 = dynamic_cast<main::TriviaWin1*>(root().get_screen("trivia1"));
    ASSERT_NE(page1, nullptr);
    page1->radio3->click();
    drain_events();
    EXPECT_EQ(root().current(), "trivia3");
    // Page 1's timer fires while page 3 shows: nothing moves.
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(root().current(), "trivia3");
    auto* page3 = dynamic_cast<main::TriviaWin3*>(root().get_screen("trivia3"));
    page3->on_get_started();
    drain_events();
    EXPECT_EQ(root().current(), "home_loc");
}

// The first screen of a run starts the signed-in work once the network
// answers: the device settings, the update check, then the analytics, each
// leaving its timer armed for the next round.
TEST_F(FirstRunTest, AsTheFirstScreenItStartsSettingsUpdateCheckAndAnalyticsInOrder) {
    // The last user is recorded before the new window is made, and home_loc is then the first
    // screen pushed on it.
    initialize::write_logged_detail(Json{{"last_logged_user", user_}});
    fresh_window();
    // Log lines and requests from the set-up are dropped, so the positions compared below belong
    // to this run.
    log_->clear();
    double_->clear_requests();
    root().push("home_loc");
    // Waiting for the last of the three lines is enough, since the other two have to come before
    // it.
    ASSERT_TRUE(wait_until([&] { return line_of("Starting analytics scheduler") >= 0; }));
    const long settings = line_of("Calling app settings api");
    const long update = line_of("Check if app update is available");
    // A line that is absent has a negative position, so this check also keeps the next one from
    // passing on a missing settings line.
    EXPECT_GE(settings, 0);
    EXPECT_LT(settings, update);
    EXPECT_LT(update, line_of("Starting analytics scheduler"));
    EXPECT_FALSE(double_->requests("appVersionAPI").empty());
    auto& timers = initialize::scheduler_ids();
    for (const char* slot : {"app_settings", "app_update_schd", "analytics_schd"}) {
        EXPECT_TRUE(timers.pending(slot)) << slot;
    }
}

}  // namespace
}  // namespace orvacloud::testing
