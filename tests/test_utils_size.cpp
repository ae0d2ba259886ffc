// Size texts and the free space of the data volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

// Pins how byte counts become size texts, how a DPI value becomes a scaling factor and what the
// storage query answers. Sizes are divided by 1024, or by 1000 for disk sizes on darwin, and shown
// in the largest unit whose rounded value is above 1. The platform is chosen through an
// environment variable, which the test that sets it also removes.
TEST(FileSizeString, RoundsEachUnitHalfToEvenAndPicksTheFirstAboveOne) {
    struct Case {
        double bytes;
        int places;
        const char* text;
    } cases[] = {
        {0, 1, "0 B"},
        {1023, 1, "1023 B"},
        {1075, 1, "1075 B"},  // 1.0 KB is not above 1
        {1076, 1, "1.1 KB"},
        {1280, 1, "1.2 KB"},  // exactly 1.25: the half goes to the even digit
        {1536, 1, "1.5 KB"},
        {2048, 1, "2 KB"},
        {1048575, 1, "1024 KB"},
        {1100953, 1, "1075.1 KB"},
        {1100954, 1, "1.1 MB"},
        {1073741824, 1, "1024 MB"},  // 1.0 GB is not above 1
        {1127376436, 1, "1.1 GB"},
        {2147483648, 1, "2 GB"},
        {1099511627776, 1, "1024 GB"},
        {-5, 1, "-5 B"},
        {1075, 2, "1.05 KB"},
        {1100, 2, "1.07 KB"},
        {1100, 0, "1100 B"},
        {1536, 0, "2 KB"},  // 1.5 and 2.5 both round to 2
        {2560, 0, "2 KB"},
        {1610612736, 0, "2 GB"},
    };
    // Each unit is rounded before the next division: 1100954 / 1024 gives 1075.2, and 1075.2 /
    // 1024 = 1.05 gives 1.1 MB. Dividing straight by 1048576 gives 1.04995, which would round to
    // 1.0 and stay in KB.
    for (const auto& c : cases) {
        EXPECT_EQ(utils::get_file_size_string(c.bytes, c.places), c.text) << c.bytes;
    }
    EXPECT_EQ(utils::get_file_size_string(Json(nullptr)), "0 B");
    // Text counts as no size even when it holds digits.
    EXPECT_EQ(utils::get_file_size_string(Json("12")), "0 B");
    EXPECT_EQ(utils::get_file_size_string(Json(2048)), "2 KB");
    EXPECT_EQ(utils::get_file_size_string(Json(512.0)), "512.0 B");
    EXPECT_EQ(utils::get_file_size_string(Json(512)), "512 B");
}

TEST(FileSizeString, DiskSizesUseDecimalUnitsOutsideWindows) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {{1049, "1049 B"},     {1050, "1.1 KB"},    {10240, "10.2 KB"},
                 {1000000, "1000 KB"}, {1049950, "1.1 MB"}, {1073741824, "1.1 GB"},
                 {2000000000, "2 GB"}};
    for (const auto& c : cases) EXPECT_EQ(utils::get_mac_disk_size(c.bytes), c.text) << c.bytes;
    ::unsetenv("ORVACLOUD_PLATFORM");
    // With the variable gone the step is 1024: 1050 / 1024 rounds to 1.0, so the text stays in
    // bytes.
    EXPECT_EQ(utils::get_mac_disk_size(1100954.0), "1.1 MB");
    EXPECT_EQ(utils::get_mac_disk_size(1050.0), "1050 B");
}

TEST(ScalingFactor, IsNeverZero) {
    EXPECT_EQ(utils::scaling_from_dpi(120), (std::pair<double, double>{120, 1.25}));
    EXPECT_EQ(utils::scaling_from_dpi(192), (std::pair<double, double>{192, 2.0}));
    // NaN compares false with everything, so a plain check for dpi <= 0 would let it through.
    for (double bad : {0.0, -96.0, std::nan("")}) {
        EXPECT_EQ(utils::scaling_from_dpi(bad), (std::pair<double, double>{96, 1.0})) << bad;
    }
}

TEST(StorageInfo, AnswersForAnExistingFolderOnly) {
    auto info = utils::get_storage_info("/");
    // Ends the test on an empty result, because the lines below dereference info.
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->total, 0u);
    EXPECT_LE(info->free, info->total);
    EXPECT_GE(info->percent, 0.0);
    EXPECT_LE(info->percent, 100.0);
    EXPECT_FALSE(utils::get_storage_info("/no/such/folder/anywhere").has_value());
}

}  // namespace
}  // namespace orvacloud::testing
