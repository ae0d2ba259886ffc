// The last onboarding page's Continue registers start at login as the user
// chose it, read back from the system.
#include <QCheckBox>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>

#include "app/screens/signed_in_fixture.h"
#include "client/onboarding.h"
#include "client/settings_prefs.h"
#include "platform/platform.h"
#include "platform/startup.h"
#include "ui/screens/trivia/trivia_screen.h"

namespace orvacloud::testing {
namespace {

// Opens the last onboarding page, sets its checkbox, clicks Continue and reads the start-at-login
// entry back through platform::startup, so the result is judged by what was registered and not by
// what the page shows. Continue leads on to the folder picker, so page3() pushes the page again
// for each round.
class TriviaStartTest : public SignedInScreenTest {
protected:
    void SetUp() override {
        SignedInScreenTest::SetUp();
        main::TriviaPage::set_delays_ms(5, 60000);
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        // Page delays and platform variable are put back here, not in the tests, so a failed
        // ASSERT cannot carry them into the next test.
        main::TriviaPage::set_delays_ms(300, 4000);
        SignedInScreenTest::TearDown();
    }
    main::TriviaWin3* page3() {
        root().push("trivia3");
        drain_events();
        return dynamic_cast<main::TriviaWin3*>(root().get_screen("trivia3"));
    }
};

TEST_F(TriviaStartTest, ContinueRegistersTheChoiceOrRemovesIt) {
    // The entry is the quoted path of the client beside the running test: /b/tests gives
    // "/b/orvacloud", quotes included.
    const std::string program =
        "\"" + (platform::executable_path().parent_path() / "orvacloud").string() + "\"";
    auto* page = page3();
    ASSERT_NE(page, nullptr);
    page->checkbox_tick->click();  // ticked by the user
    page->trivia_continue->click();
    drain_events();
    EXPECT_EQ(root().current(), "folder_picker");
    EXPECT_EQ(platform::startup::registered(), program);

    page = page3();
    // The tick survives the new visit, so the next click unticks it.
    EXPECT_TRUE(page->checkbox_tick->isChecked());
    page->checkbox_tick->click();  // unticked
    page->trivia_continue->click();
    drain_events();
    EXPECT_EQ(platform::startup::registered(), std::nullopt);
    EXPECT_FALSE(logged("exception while deleting app from startup"));

    // Nothing to remove: logged, and on to the folder picker all the same.
    page = page3();
    page->trivia_continue->click();
    drain_events();
    EXPECT_EQ(root().current(), "folder_picker");
    EXPECT_TRUE(logged("exception while deleting app from startup : "));
}

TEST_F(TriviaStartTest, OnMacOsContinueSwitchesTheLoginItemOff) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // Switched on beforehand, so the check below sees a real change.
    platform::startup::set_login_item(true);
    client::set_open_at_start(true);
    auto* page = page3();
    ASSERT_NE(page, nullptr);
    page->trivia_continue->click();
    drain_events();
    EXPECT_FALSE(platform::startup::login_item_enabled());
    EXPECT_EQ(root().current(), "folder_picker");
}

}  // namespace
}  // namespace orvacloud::testing
