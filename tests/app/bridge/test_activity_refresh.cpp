// The tray's activity list is redrawn once for any number of asks made
// while a redraw waits: workers ask for every file they handle.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "ui/bridge/ui_thread.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"

namespace orvacloud::testing {
namespace {

class ActivityRefreshTest : public AppTest {
protected:
    void TearDown() override {
        main::tray_model().on_activity_list_changed = nullptr;
        AppTest::TearDown();
    }
};

TEST_F(ActivityRefreshTest, AsksMadeWhileARedrawWaitsAreOneRedraw) {
    int redraws = 0;
    main::tray_model().on_activity_list_changed = [&](bool) { ++redraws; };
    main::QtUiBridge bridge;
    // A worker thread asks for every one of 2,000 uploads before the UI
    // thread runs anything.
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) bridge.refresh_activity_list(false);
    });
    worker.join();
    drain_events();
    EXPECT_EQ(redraws, 1);
    // A change after the redraw is drawn again.
    bridge.refresh_activity_list(false);
    drain_events();
    EXPECT_EQ(redraws, 2);
}

TEST_F(ActivityRefreshTest, AWaitingRedrawOfOneListDoesNotSwallowTheOthers) {
    std::vector<bool> drawn;
    main::tray_model().on_activity_list_changed = [&](bool backup) { drawn.push_back(backup); };
    main::QtUiBridge bridge;
    for (int i = 0; i < 100; ++i) {
        bridge.refresh_activity_list(false);
        bridge.refresh_activity_list(true);
    }
    drain_events();
    EXPECT_EQ(drawn, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace orvacloud::testing
