// The layout rules themselves, on a small window of known faults.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <algorithm>

#include "desktop/layout_check.h"

namespace orvacloud::testing {
namespace {

bool has(const std::vector<std::string>& faults, const std::string& part) {
    return std::any_of(faults.begin(), faults.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

TEST(LayoutCheck, FindsCutTextOverlapsAndWidgetsOutsideTheWindow) {
    QWidget window;
    window.resize(300, 200);
    // Sizes in pixels of its own: the boxes below are laid out for this
    // font, whatever the look's scale on this display makes of the rest.
    window.setStyleSheet("* { font-size: 12px; }");
    auto label = [&](const char* name, const QString& text, QRect where, QWidget* parent) {
        auto* l = new QLabel(text, parent);
        l->setObjectName(name);
        l->setGeometry(where);
        return l;
    };
    label("cut", "A sentence far too long for its box", {10, 10, 40, 20}, &window);
    auto* elided =
        label("elided", QString("A sentence") + QChar(0x2026), {10, 40, 90, 20}, &window);
    elided->setToolTip("A sentence far too long for its box");
    label("elided_without_tip", QString("A sentence far") + QChar(0x2026), {10, 70, 40, 20},
          &window);
    auto* button = new QPushButton("Continue", &window);
    button->setObjectName("button");
    button->setGeometry(150, 10, 100, 30);
    label("over_button", "Note", {160, 15, 60, 20}, &window);
    label("outside", "Gone", {250, 180, 80, 20}, &window);
    auto* frame = new QWidget(&window);
    frame->setGeometry(150, 100, 120, 60);
    label("held", "Inside", {5, 5, 80, 20}, frame);
    label("fits", "Fits", {10, 150, 80, 20}, &window);
    // A picture's box spread over the text under it: the boxes cross,
    // though what each draws may not meet.
    label("spread_top", "Top", {200, 45, 90, 30}, &window)->setAlignment(Qt::AlignTop);
    label("spread_bottom", "Bottom", {200, 60, 90, 30}, &window)->setAlignment(Qt::AlignBottom);
    // A button cut by the bottom of the row it stands in.
    auto* row = new QWidget(&window);
    row->setGeometry(10, 125, 120, 20);
    auto* cut_button = new QPushButton("Skip", row);
    cut_button->setObjectName("cut_button");
    cut_button->setGeometry(0, 5, 60, 24);
    // A wrapped label kept at one line's height.
    auto* squeezed =
        label("squeezed", "Words that wrap onto more lines than one", {10, 100, 120, 16}, &window);
    squeezed->setWordWrap(true);
    // An empty label draws nothing, so it may lie under another.
    label("empty", "", {150, 10, 100, 30}, &window);
    window.show();

    const auto faults = layout_faults(&window);
    EXPECT_TRUE(has(faults, "cut (")) << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "elided_without_tip (")) << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "button (150,10 100x30) overlaps over_button") ||
                has(faults, "over_button (160,15 60x20) overlaps button"))
        << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "outside (250,180 80x20) lies outside the window"))
        << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "spread_top (200,45 90x30) overlaps spread_bottom"))
        << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "cut_button (10,130 60x24) is cut at an edge"))
        << ::testing::PrintToString(faults);
    EXPECT_TRUE(has(faults, "squeezed (10,100 120x16) cuts its text"))
        << ::testing::PrintToString(faults);
    for (const char* fine : {"elided (", "held (", "fits (", "empty ("}) {
        EXPECT_FALSE(has(faults, fine)) << fine << " " << ::testing::PrintToString(faults);
    }
}

}  // namespace
}  // namespace orvacloud::testing
