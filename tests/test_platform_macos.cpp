// The macOS status item, display and notification arithmetic, run with the
// macOS branch chosen.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/macos.h"

namespace orvacloud {
namespace {

namespace mac = platform::macos;

// Fixture that keeps the platform override in place for the length of one test. The variable
// belongs to the whole process, so it is removed afterwards rather than left for tests that run
// later.
class MacosArithmetic : public ::testing::Test {
protected:
    void SetUp() override { setenv("ORVACLOUD_PLATFORM", "darwin", 1); }
    void TearDown() override { unsetenv("ORVACLOUD_PLATFORM"); }
};

TEST_F(MacosArithmetic, TheDisplayTableHasOneEntryPerNumberedDisplay) {
    const auto table = mac::scaling_factors({{true, 1, 1920, 1080, 1920, 1080},
                                             {false, 9, 100, 100, 100, 100},
                                             {true, 2, 2880, 1800, 1440, 900},
                                             {true, 3, 3360, 2100, 1512, 945},
                                             {true, 4, 3000, 2000, 1500, 800},
                                             {true, 5, 100, 100, 0, 0}});
    // Six screens give four rows: the unnumbered one and the one whose logical size is zero, which
    // would mean a division by zero, are left out.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].display_id, 1);
    EXPECT_DOUBLE_EQ(table[0].scaling_factor, 1.0);
    EXPECT_EQ(table[1].display_id, 2);  // the unnumbered screen takes no index
    EXPECT_DOUBLE_EQ(table[1].scaling_factor, 2.0);
    EXPECT_NEAR(table[2].scaling_factor, 2.2222, 1e-4);
    // The two axes disagree here, 3000 / 1500 = 2.0 and 2000 / 800 = 2.5, so the factor is their
    // mean, 2.25.
    EXPECT_DOUBLE_EQ(table[3].scaling_factor, (2.0 + 2.5) / 2);
    EXPECT_EQ(table[1].resolution, (std::pair<long long, long long>{2880, 1800}));
    EXPECT_EQ(table[1].logical_resolution, (std::pair<double, double>{1440, 900}));

    unsetenv("ORVACLOUD_PLATFORM");
    EXPECT_TRUE(mac::scaling_factors({{true, 1, 1920, 1080, 1920, 1080}}).empty());
}

TEST_F(MacosArithmetic, DpiPlacementAndScript) {
    // The diagonal is 3396.2 pixels over 390.4 mm, or 15.37 inches, which gives 220.97; scaled by
    // 1440 / 2880 that is 110.483.
    EXPECT_NEAR(mac::get_screen_dpi(2880, 1800, 331, 207, 1440).value(), 110.483, 1e-3);
    EXPECT_EQ(mac::get_screen_dpi(2880, 1800, 0, 0, 1440), std::nullopt);

    // The vertical axis is flipped: 900 - 878 - 22 = 0, the top of the screen.
    EXPECT_EQ(mac::icon_position({1200, 878, 30, 22}, 900), (std::pair<double, double>{1200, 0}));
    const std::vector<mac::Frame> displays = {
        {0, 0, 1440, 900}, {1440, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};
    EXPECT_EQ(mac::display_at(0, displays), 0u);
    // 1440 ends the first display and begins the second; a shared edge goes to the one listed
    // earlier.
    EXPECT_EQ(mac::display_at(1440, displays), 0u);
    EXPECT_EQ(mac::display_at(1441, displays), 1u);
    EXPECT_EQ(mac::display_at(-300, displays), 2u);  // a third display is found too
    EXPECT_EQ(mac::display_at(5000, displays), std::nullopt);
    // The expected value is 1000 - 600 / 2.05.
    EXPECT_NEAR(mac::window_left(1000, 600), 707.317, 1e-3);
    EXPECT_EQ(mac::icon_side(22.5), 22);

    EXPECT_EQ(mac::notification_script("Sync \"done\"", "C:\\a"),
              "display notification \"C:\\\\a\" with title \"Sync \\\"done\\\"\"");
}

}  // namespace
}  // namespace orvacloud
