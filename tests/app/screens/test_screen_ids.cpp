// Every widget id the core names through create_graphics exists on its
// screen, once that screen is built (a screen still pending is skipped).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/screen_ids.h"
#include "ui/screens/registry.h"
#include "ui/shell/root.h"
#include "ui/shell/screen.h"

namespace orvacloud::testing {
namespace {

// Builds four screens afresh and looks up on each the widget ids listed for it, failing for an id
// that gives no widget. The class of a screen comes from the default screen table under the
// screen's name, and make_screen() creates it from that class name, so the screens are registered
// first.
struct ScreenIds {
    const char* screen;
    std::vector<const char*> ids;
};

// Takes the array by reference so that its length is deduced, which lets lists of different
// lengths share one vector type.
template <std::size_t N>
std::vector<const char*> list(const char* const (&ids)[N]) {
    return std::vector<const char*>(std::begin(ids), std::end(ids));
}

class ScreenIdsTest : public AppTest {};

TEST_F(ScreenIdsTest, EveryIdTheCoreNamesExistsOnItsBuiltScreen) {
    main::register_all_screens();
    std::ifstream in(root::Root::default_table_path());
    const Json table = Json::parse(in);
    const std::vector<ScreenIds> named = {
        {screen_ids::tray::kScreen, list(screen_ids::tray::kIds)},
        {screen_ids::popup::kScreen, list(screen_ids::popup::kIds)},
        {screen_ids::updatewin::kScreen, list(screen_ids::updatewin::kIds)},
        {screen_ids::openlink::kScreen, list(screen_ids::openlink::kIds)},
    };
    int built = 0;
    for (const auto& s : named) {
        ASSERT_TRUE(table.contains(s.screen)) << s.screen;
        auto screen = root::make_screen(table[s.screen]["object"].get<std::string>());
        if (dynamic_cast<root::PendingScreen*>(screen.get()) != nullptr) continue;
        // Counts only the screens really checked; without the bound at the end, the test would
        // pass with all of them skipped.
        ++built;
        for (const char* id : s.ids) {
            EXPECT_NE(screen->widget(id), nullptr) << s.screen << " has no widget " << id;
        }
    }
    EXPECT_GE(built, 1);  // the message screen is built
}

}  // namespace
}  // namespace orvacloud::testing
