// The storage tab's usage bar: the parts it draws for a table of values
// and colours, and the colours of a quota's figures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QImage>

#include "client/settings.h"
#include "ui/kit/look.h"
#include "ui/screens/setting_screen/setting_selective.h"

namespace orvacloud::testing {
namespace {

using main::StackedBar;

TEST(UsageBar, PartsByShareOfTheSum) {
    const QColor a(Qt::blue), b(Qt::green), white(Qt::white);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Part {
        double x, w;
        QColor color;
    };
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<QColor> colors;
        std::vector<Part> parts;
    };
    const std::vector<Case> cases = {
        {"1, 1, 2 from x 10", {1, 1, 2}, {a, b, a}, {{10, 50, a}, {60, 50, b}, {110, 100, a}}},
        {"fewer colours: white", {1, 1}, {a}, {{10, 100, a}, {110, 100, white}}},
        {"more colours: unused", {1}, {a, b, b}, {{10, 200, a}}},
        {"a zero keeps its place",
         {1, 0, 1},
         {a, b, a},
         {{10, 100, a}, {110, 0, b}, {110, 100, a}}},
        {"no number and below 0 count as 0",
         {nan, 2, -5},
         {a, b, a},
         {{10, 0, a}, {10, 200, b}, {210, 0, a}}},
        {"all zero: nothing", {0, 0, 0}, {a, b, a}, {}},
        {"no values: nothing", {}, {a}, {}},
        {"only no-numbers: nothing", {nan, nan}, {a, b}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parts = StackedBar::segments(c.values, c.colors, QRectF(10, 5, 200, 12));
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_DOUBLE_EQ(parts[i].first.x(), c.parts[i].x);
            EXPECT_DOUBLE_EQ(parts[i].first.width(), c.parts[i].w);
            EXPECT_DOUBLE_EQ(parts[i].first.y(), 5);
            EXPECT_DOUBLE_EQ(parts[i].first.height(), 12);
            EXPECT_EQ(parts[i].second, c.parts[i].color);
        }
    }
}

// Over the allocation every part is red; with nothing left the free part
// is red (and has no width); otherwise it is white.
TEST(UsageBar, QuotaFiguresAndColours) {
    const double g = 1024.0 * 1024 * 1024;
    struct Case {
        const char* what;
        Json quota;
        double free_part;
        int red_parts;
        bool free_red;
    };
    const std::vector<Case> cases = {
        {"over the allocation",
         {{"totalAllocatedQuota", 1 * g}, {"totalUsedQuota", 2 * g}, {"photoUsage", 2 * g}},
         0,
         6,
         true},
        {"exactly at it",
         {{"totalAllocatedQuota", 2 * g}, {"totalUsedQuota", 2 * g}, {"photoUsage", 2 * g}},
         0,
         1,
         true},
        {"half free", {{"totalAllocatedQuota", 2 * g}, {"totalUsedQuota", 1 * g}}, 1 * g, 0, false},
        {"zero quota", {{"totalAllocatedQuota", 0}}, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [values, colors] = main::usage_bar_figures(client::storage_breakdown(c.quota));
        ASSERT_EQ(values.size(), 6u);
        ASSERT_EQ(colors.size(), 6u);
        EXPECT_DOUBLE_EQ(values[5], c.free_part);
        int red = 0;
        for (const auto& color : colors) red += color == QColor(Qt::red) ? 1 : 0;
        EXPECT_EQ(red, c.red_parts);
        EXPECT_EQ(colors[5] == QColor(Qt::red), c.free_red);
    }
}

// The bar is a track the length of the allocation, seen on the page however
// little is used, with the used kinds drawn on it.
TEST(UsageBar, DrawsItsTrackAndTheUsedPartsOnIt) {
    namespace look = utils_ui::look;
    StackedBar bar(nullptr);
    bar.resize(200, bar.height());
    // A little used, much free: the free part is the track.
    bar.set_values({10, 0, 0, 0, 0, 90}, {look::kPhotos, look::kVideos, look::kAudio, look::kOthers,
                                          look::kFamily, look::kFree});
    QImage image(bar.size(), QImage::Format_ARGB32);
    image.fill(look::kPage);
    bar.render(&image);
    const int mid = bar.height() / 2;
    const QColor free = image.pixelColor(150, mid);
    const QColor used = image.pixelColor(10, mid);
    EXPECT_NE(free, look::kPage);
    EXPECT_GT(look::contrast(free, look::kPage), 1.15);
    EXPECT_NE(used, free);
    // The ends are round, not the corners of a square: the corners are
    // nearer the page than the track is.
    for (const QPoint corner : {QPoint(0, 0), QPoint(199, 0)}) {
        EXPECT_LT(look::contrast(image.pixelColor(corner), look::kPage),
                  look::contrast(free, look::kPage));
    }
}

}  // namespace
}  // namespace orvacloud::testing
