// The missing sync folder screen: its message, a re-sync that goes on to
// the next screen, and one that fails and says so.
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "app/screens/signed_in_fixture.h"
#include "shared_state/config.h"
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

}  // namespace
}  // namespace orvacloud::testing
