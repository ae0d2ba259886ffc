// The tray entries the core queues through the bridge: an alert raised
// again keeps one entry at the head instead of piling them up.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/ui_bridge.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"

namespace orvacloud::testing {
namespace {

class TrayNoticeTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        make_app();
        main::tray_model().notification_queue.drain();
    }
    void TearDown() override {
        main::tray_model().notification_queue.drain();
        AppTest::TearDown();
    }
};

TEST_F(TrayNoticeTest, AlertRaisedAgainKeepsOneEntryAtTheHead) {
    auto& queue = main::tray_model().notification_queue;
    auto bridge = ui_bridge::bridge();
    for (int i = 0; i < 3; ++i) bridge->queue_notification_once("Disk Full", 1, "", "");
    drain_events();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(
        logged("Disk full notification already is already there in the notification queue"));

    // Another kind at the head: the alert is queued again behind nothing
    // of its own kind.
    queue.drain();
    bridge->queue_notification("Pause", 2, "Syncing Paused", "");
    bridge->queue_notification_once("Disk Full", 1, "", "");
    drain_events();
    EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
}  // namespace orvacloud::testing
