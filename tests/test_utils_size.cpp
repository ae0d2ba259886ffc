// Size texts and the free space of the data volume.
#include <gtest/gtest.h>

#include "base/json.h"
#include "utils.h"

namespace orvacloud::testing {
namespace {

TEST(FileSizeString, PicksTheFirstUnitAboveOne) {
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {
        {500, "500 B"},
        {1075, "1075 B"},  // 1.0 KB is not above 1
        {1536, "1.5 KB"},
        {700.0 * 1024 * 1024, "700 MB"},
        {1024.0 * 1024 * 1024, "1024 MB"},  // 1.0 GB is not above 1
        {1.5 * 1024 * 1024 * 1024, "1.5 GB"},
        {5.0 * 1024 * 1024 * 1024, "5 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::get_file_size_string(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(utils::get_file_size_string(Json(nullptr)), "0 B");
    EXPECT_EQ(utils::get_file_size_string(Json("12")), "0 B");
    EXPECT_EQ(utils::get_file_size_string(Json(2048)), "2 KB");
}

TEST(StorageInfo, AnswersForAnExistingFolderOnly) {
    auto info = utils::get_storage_info("/");
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->total, 0u);
    EXPECT_LE(info->free, info->total);
    EXPECT_FALSE(utils::get_storage_info("/no/such/folder/anywhere").has_value());
}

}  // namespace
}  // namespace orvacloud::testing
