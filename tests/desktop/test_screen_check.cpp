// The screen checks themselves, on windows of known faults shown on the
// display and read back from the X server.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "app/app_fixture.h"
#include "desktop/desktop_fixture.h"
#include "desktop/screen_check.h"

namespace orvacloud::testing {
namespace {

// True as soon as one fault contains `part` anywhere in its text, so a caller can give just a name
// or a phrase. An empty list gives false.
bool mentions(const std::vector<std::string>& faults, const std::string& part) {
    return std::any_of(faults.begin(), faults.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

// The ASSERT inside leaves only this function, not the test that calls it, so callers wrap the
// call in ASSERT_NO_FATAL_FAILURE to stop there too. Events are drained after the window is
// viewable, because painting may still be queued then and a capture would miss it.
void show_on_display(QWidget& window) {
    window.show();
    ASSERT_TRUE(wait_until([&] { return x_viewable(&window); }, kEventWait));
    for (int i = 0; i < 3; ++i) drain_events();
}

// Both bounds are inclusive, so the row of equal greys demands exactly 1.0. Black and white stand
// in both orders to show that the order of the arguments does not matter: either way the ratio is
// (1 + 0.05) / (0 + 0.05) = 21.
TEST(ScreenCheck, ContrastOfColours) {
    const struct {
        QRgb a, b;
        double low, high;
    } cases[] = {
        {qRgb(0, 0, 0), qRgb(255, 255, 255), 20.9, 21.1},
        {qRgb(255, 255, 255), qRgb(0, 0, 0), 20.9, 21.1},
        {qRgb(120, 120, 120), qRgb(120, 120, 120), 1.0, 1.0},
        // The palest grey that still reads on white, and one just paler.
        {qRgb(0x76, 0x76, 0x76), qRgb(255, 255, 255), 4.5, 4.6},
        {qRgb(0x78, 0x78, 0x78), qRgb(255, 255, 255), 4.3, 4.5},
    };
    for (const auto& c : cases) {
        const double r = contrast_ratio(c.a, c.b);
        EXPECT_GE(r, c.low) << QColor(c.a).name().toStdString();
        EXPECT_LE(r, c.high) << QColor(c.a).name().toStdString();
    }
}

TEST(ScreenCheck, FindsBlankWindowsAndTextThatDoesNotStandOut) {
    // A window whose client area is drawn black, as a popup's that paints
    // nothing.
    QWidget black;
    black.setStyleSheet("background: black;");
    black.setAttribute(Qt::WA_StyledBackground);
    black.resize(200, 120);
    ASSERT_NO_FATAL_FAILURE(show_on_display(black));
    const QImage black_shot = display_capture(&black);
    ASSERT_FALSE(black_shot.isNull());
    EXPECT_TRUE(mentions(screen_faults(&black, black_shot), "the window is one colour (#000000)"));

    QWidget window;
    window.setObjectName("sample");
    // The white background is tied to the window's own name, so the labels do not get one from
    // this rule; the font size goes to every widget. The window's white is what the pale and white
    // texts are measured against.
    window.setStyleSheet("QWidget#sample { background: white; } * { font-size: 14px; }");
    auto* layout = new QVBoxLayout(&window);
    // The object name is what the expectations below look for in the faults, so each id must be
    // distinct.
    auto add_label = [&](const char* id, const char* css) {
        auto* label = new QLabel("Choose the folders to sync", &window);
        label->setObjectName(id);
        label->setStyleSheet(css);
        layout->addWidget(label);
    };
    add_label("readable", "color: #222222;");
    add_label("pale", "color: #dddddd;");
    add_label("white_on_white", "color: white;");
    auto* digits = new QLineEdit("123456", &window);
    digits->setObjectName("white_digits");
    digits->setStyleSheet("background: transparent; color: white; border: none;");
    layout->addWidget(digits);
    auto* dark = new QLineEdit("123456", &window);
    dark->setObjectName("dark_digits");
    dark->setStyleSheet("background: white; color: black;");
    layout->addWidget(dark);
    window.resize(320, 200);
    ASSERT_NO_FATAL_FAILURE(show_on_display(window));
    // No text cursor: it is drawn whatever the text's colour.
    if (auto* focus = QApplication::focusWidget()) focus->clearFocus();
    // Losing the focus only queues a repaint; it has to be handled before the capture, or the
    // cursor could still be in the picture.
    drain_events();
    const QImage shot = display_capture(&window);
    ASSERT_FALSE(shot.isNull());
    const auto faults = screen_faults(&window, shot);
    EXPECT_FALSE(mentions(faults, "one colour")) << ::testing::PrintToString(faults);
    // The space and quote after each name match the place where a fault goes from the widget's
    // name to its quoted text, as in the full message checked below.
    for (const char* bad : {"pale \"", "white_on_white \"", "white_digits \""}) {
        EXPECT_TRUE(mentions(faults, bad)) << bad << " " << ::testing::PrintToString(faults);
    }
    // Text and ground are the same white here, so the ratio is at its lowest, 1.
    EXPECT_TRUE(mentions(faults, "white_on_white \"Choose the folders to sync\": contrast 1.00:1"))
        << ::testing::PrintToString(faults);
    for (const char* fine : {"readable \"", "dark_digits \""}) {
        EXPECT_FALSE(mentions(faults, fine)) << fine << " " << ::testing::PrintToString(faults);
    }
}

// A character typed into a box through the X server: seen in a box of dark
// text, missed in one of white text on white.
class ScreenTyping : public DesktopTest {
protected:
    // Shows a window with one empty box, captures it, then has a character typed and compared with
    // that capture. `seen` says whether the check should pass or should itself report a failure.
    // The window lives on the stack and takes its box with it, so one call leaves no window for
    // the next.
    static void typed_into(const char* id, const char* css, bool seen) {
        QWidget window;
        window.setObjectName("typing");
        window.setStyleSheet("QWidget#typing { background: white; } * { font-size: 16px; }");
        auto* layout = new QVBoxLayout(&window);
        auto* box = new QLineEdit(&window);
        box->setObjectName(id);
        box->setStyleSheet(css);
        layout->addWidget(box);
        window.resize(240, 80);
        ASSERT_NO_FATAL_FAILURE(show_on_display(window));
        calm();
        // Taken before the typing, as it is the picture the typed character must differ from.
        const QImage before = settled_capture(&window);
        ASSERT_FALSE(before.isNull());
        if (seen) {
            expect_typing_shows("typing", &window, before);
        } else {
            // Passes only if the statement raises exactly one non-fatal failure holding this text;
            // that expected failure is not counted against the test.
            EXPECT_NONFATAL_FAILURE(expect_typing_shows("typing", &window, before),
                                    "does not show the typed character");
        }
        // The box began empty, so the typing check has to remove its character again, whether or
        // not it was seen.
        EXPECT_TRUE(box->text().isEmpty()) << "the box keeps its text";
    }
};

TEST_F(ScreenTyping, TypedCharacterShowsOnlyWhereItStandsOut) {
    typed_into("dark_box", "background: white; color: #202020;", true);
    typed_into("white_box", "background: transparent; color: white; border: none;", false);
}

}  // namespace
}  // namespace orvacloud::testing
