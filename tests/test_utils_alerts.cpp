// The upload alert and desktop notifications, through a recording bridge.
#include <gtest/gtest.h>

#include <memory>

#include "base/ui_bridge.h"
#include "shared_state/state.h"
#include "support/recording_bridge.h"
#include "test_local_store_fixture.h"
#include "utils/alerts.h"

namespace orvacloud::testing {
namespace {

// The tests run the upload alert and notifications against a bridge that records each call and
// gives a preset answer, and against a clock moved by hand, so an hour passes without sleeping.
// The last alert time, the clock, the pause flag and the selection flag outlive a test, so they
// are reset both before and after each one.
class UploadAlert : public LocalStoreTest {
protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        ui_bridge::install(bridge_);
        utils::set_last_upload_alert(0);
        // The lambda reads now_ at each call, so a test moves time just by changing it.
        utils::set_alert_clock([this] { return now_; });
        initialize::thread_state().manual_pause = false;
        initialize::state().selectnsync_clicked = false;
    }
    void TearDown() override {
        // The clock holds a pointer to this fixture, so it must be dropped before the fixture is
        // destroyed.
        utils::set_alert_clock(nullptr);
        utils::set_last_upload_alert(0);
        initialize::thread_state().manual_pause = false;
        initialize::state().selectnsync_clicked = false;
        ui_bridge::install(nullptr);
        LocalStoreTest::TearDown();
    }
    std::size_t asked() const { return bridge_->calls_of("ask").size(); }

    std::shared_ptr<RecordingBridge> bridge_ = std::make_shared<RecordingBridge>();
    // Starts far above 3600, so a last alert time of 0 lies more than an hour back and the first
    // call asks.
    double now_ = 1'000'000;
};

TEST_F(UploadAlert, ARefusalAsksAgainAtTheNextFile) {
    utils::show_finder_alert("/sync");
    ASSERT_EQ(asked(), 1u);
    EXPECT_EQ(bridge_->calls_of("ask")[0].args["title"],
              "\xE2\x9A\xA0\xEF\xB8\x8F Unable to Upload Files");
    EXPECT_EQ(bridge_->calls_of("ask")[0].args["text"], utils::kUploadAlertText);
    EXPECT_TRUE(logged("User selected cancel on upload alert"));
    // A refusal leaves the time at 0, which is why a call one second later asks again.
    EXPECT_EQ(utils::last_upload_alert(), 0);
    now_ += 1;
    utils::show_finder_alert("/sync");
    EXPECT_EQ(asked(), 2u);
    EXPECT_TRUE(bridge_->calls_of("switch_screen").empty());
}

TEST_F(UploadAlert, AcceptingOpensThePickerKeepsPendingDownloadsAndWaitsAnHour) {
    db()->insert_query(
        "INSERT INTO object_download(object_key, size_in_bytes, file_hash, is_downloaded, "
        "is_uploaded, download_priority) VALUES('k1', 5, 'h', 0, 0, 0)");
    bridge_->set_answer(true);
    utils::show_finder_alert("/sync");
    ASSERT_EQ(asked(), 1u);
    ASSERT_EQ(bridge_->calls_of("switch_screen").size(), 1u);
    EXPECT_EQ(bridge_->calls_of("switch_screen")[0].args["screen"], "folder_picker");
    EXPECT_EQ(bridge_->calls_of("show_window").size(), 1u);
    EXPECT_TRUE(initialize::state().selectnsync_clicked);
    EXPECT_FALSE(initialize::thread_state().manual_pause);  // it was off before
    EXPECT_TRUE(logged("User chose to adjust sync settings."));
    // Nothing is cleared before the user confirms a new selection.
    EXPECT_EQ(count("object_download"), 1);

    now_ += 3599;
    utils::show_finder_alert("/sync");
    EXPECT_EQ(asked(), 1u);
    // Now exactly 3600 seconds have passed, and that is already enough to ask again.
    now_ += 1;
    utils::show_finder_alert("/sync");
    EXPECT_EQ(asked(), 2u);
}

TEST_F(UploadAlert, AUserPauseStaysOn) {
    // Accepting must hand back the earlier pause value, not simply switch the pause off.
    initialize::thread_state().manual_pause = true;
    bridge_->set_answer(true);
    utils::show_finder_alert("/sync");
    EXPECT_TRUE(initialize::thread_state().manual_pause);
}

TEST_F(UploadAlert, NotificationsReachTheBridgeWithTheirDefaults) {
    utils::orvacloud_notification();
    utils::orvacloud_notification("User Storage Full", "full", 4, 48);
    auto calls = bridge_->calls_of("notify");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args,
              (Json{{"title", "OrvaCloud"}, {"message", ""}, {"timeout", 4}, {"icon_code", 64}}));
    EXPECT_EQ(calls[1].args["icon_code"], 48);
}

}  // namespace
}  // namespace orvacloud::testing
