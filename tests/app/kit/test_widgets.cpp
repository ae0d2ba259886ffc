// The shared widgets: password boxes and countdown, text inputs, hover and
// drop-downs, the loading popup, the promotions popup, the carousel and the
// box shadows.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/look_checks.h"
#include "ui/kit/box_shadow.h"
#include "ui/kit/carousel.h"
#include "ui/kit/hover.h"
#include "ui/kit/look.h"
#include "ui/kit/otp_input.h"
#include "ui/kit/text_inputs.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/popups/promotions_pop.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

// The event goes straight to the given widget, whether it has the focus or not. A typed character
// comes from the text, not from the key code, and no release follows; a test that needs one calls
// release().
void press(QWidget* w, int key, const QString& text = {},
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &down);
}

void release(QWidget* w, int key) {
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
}

// Replaces the clipboard's text and sends the paste shortcut, so the field sees a real paste
// together with its key press.
void paste(QWidget* w, const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    press(w, Qt::Key_V, {}, Qt::ControlModifier);
}

// The password screen: six boxes nested in rows, the message line, the
// resend button and the countdown.
class OtpScreen : public root::Screen {
public:
    // The boxes sit two widgets below the screen and the countdown sits in a container of its own.
    // A box therefore cannot find the message line or the screen among its direct neighbours, and
    // the object names are set as the real screen would have them.
    OtpScreen() {
        auto* layout = new QVBoxLayout(this);
        error_label = new QLabel("wrong password", this);
        error_label->setObjectName("error_label");
        layout->addWidget(error_label);
        auto* row = new QWidget(this);
        auto* inner = new QWidget(row);
        auto* boxes = new QHBoxLayout(inner);
        for (int i = 1; i <= 6; ++i) {
            auto* b = new main::NumericInput(inner);
            b->setObjectName(QString("otp_%1").arg(i));
            boxes->addWidget(b);
            otp.push_back(b);
        }
        layout->addWidget(row);
        resend = new QPushButton("Resend", this);
        resend->setObjectName("resend_otp_btn");
        layout->addWidget(resend);
        auto* timer = new QWidget(this);
        timer->setObjectName("otp_timer");
        countdown = new main::CountDownLbl(timer);
        layout->addWidget(timer);
    }
    // Plain pointers to children that the screen owns; they are valid as long as the screen is,
    // unless a test deletes a child itself.
    QLabel* error_label;
    std::vector<main::NumericInput*> otp;
    QPushButton* resend;
    main::CountDownLbl* countdown;
};

class WidgetTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        make_app();
    }
    void TearDown() override {
        // The screen goes before the base class cleans up, so its widgets and a running countdown
        // end while the app is still there.
        screen_.reset();
        AppTest::TearDown();
    }
    // Built at first use and kept for the test. The window has to become active, because
    // QApplication::focusWidget() reports nothing for a window that is not, and activation arrives
    // through the event loop, hence the wait.
    OtpScreen& otp_screen() {
        if (!screen_) {
            screen_ = std::make_unique<OtpScreen>();
            screen_->show();
            screen_->activateWindow();
            QApplication::setActiveWindow(screen_.get());
            EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == screen_.get(); }));
        }
        return *screen_;
    }
    // The box (1..6) that has the focus, 0 for none.
    int focused() {
        // Moving the focus may wait for the next turn, so pending events run first. The screen
        // must already exist: this helper and the two after it use screen_ without checking.
        drain_events();
        for (int i = 0; i < 6; ++i) {
            if (QApplication::focusWidget() == screen_->otp[i]) return i + 1;
        }
        return 0;
    }
    void fill(const std::string& digits) {  // "1_3__6": boxes 1, 3 and 6 hold a digit
        // An underscore empties its box. A shorter string leaves the later boxes as they were, and
        // one longer than six would run past the last box.
        for (std::size_t i = 0; i < digits.size(); ++i) {
            screen_->otp[i]->setText(digits[i] == '_' ? QString() : QString(QChar(digits[i])));
        }
    }
    // The inverse of fill(): the same notation comes back, so contents can be compared as one
    // string.
    std::string boxes() {
        std::string out;
        for (auto* b : screen_->otp) out += b->text().isEmpty() ? "_" : b->text().toStdString();
        return out;
    }

    std::unique_ptr<OtpScreen> screen_;
};

TEST_F(WidgetTest, TypedDigitsReadOnTheirBoxesAtBothSizes) {
    // The scale is global to the look, so the old value is kept and applied again at the end.
    const double before = utils_ui::look::scale();
    for (double scale : {1.0, 1440.0 / 768}) {
        SCOPED_TRACE(scale);
        utils_ui::look::apply(scale);
        // Dropping the old screen makes otp_screen() build a new one, with its boxes created at
        // the scale just applied.
        screen_.reset();
        auto& screen = otp_screen();
        screen.otp[0]->setFocus();
        press(screen.otp[0], Qt::Key_4, "4");
        drain_events();
        EXPECT_EQ(screen.otp[0]->text(), "4");
        // One box holds the typed digit and the other is empty. Each is measured with the colours
        // of an active and of an inactive window, since a palette keeps these apart.
        for (auto* box : {screen.otp[0], screen.otp[1]}) {
            EXPECT_GE(text_contrast(box, QPalette::Active), 4.5);
            EXPECT_GE(text_contrast(box, QPalette::Inactive), 4.5);
        }
    }
    utils_ui::look::apply(before);
}

TEST_F(WidgetTest, PasswordBoxesTakeOneDigitAndMoveTheFocusOn) {
    auto& s = otp_screen();
    struct Case {
        const char* before;  // box contents
        int box;             // the box typed into (focused)
        QString typed;
        const char* after;
        int focus;
    };
    // An accepted digit moves the focus to the box after the highest full one: typing into box 2
    // while box 5 is full leads to box 6. The last box has no successor and keeps the focus. A
    // refused character changes neither contents nor focus.
    const std::vector<Case> cases = {
        {"______", 1, "7", "7_____", 2},
        {"______", 1, "a", "______", 1},  // letters are dropped
        {"______", 1, ".", "______", 1},  // so is the decimal point
        {"______", 1, "-", "______", 1},
        {"5_____", 1, "6", "5_____", 1},  // a full box refuses more
        {"______", 3, "4", "__4___", 4},
        {"____9_", 2, "1", "_1__9_", 6},  // past the highest full box
        {"12345_", 6, "6", "123456", 6},
    };
    for (const auto& c : cases) {
        fill(c.before);
        s.otp[c.box - 1]->setFocus();
        // Written again in each pass, so that the clearing is seen for refused keys as well as
        // accepted ones.
        s.error_label->setText("wrong password");
        press(s.otp[c.box - 1], Qt::Key_unknown, c.typed);
        EXPECT_EQ(boxes(), c.after) << c.before << " + " << c.typed.toStdString();
        EXPECT_EQ(focused(), c.focus) << c.before << " + " << c.typed.toStdString();
        EXPECT_EQ(s.error_label->text(), "") << "every key empties the message";
    }
}

TEST_F(WidgetTest, APastedPasswordIsRefusedWhole) {
    auto& s = otp_screen();
    fill("______");
    s.otp[0]->setFocus();
    // Keeping just the first digit would also be conceivable; the check demands that nothing is
    // inserted. The message empties all the same, because the shortcut is a key press too.
    paste(s.otp[0], "123456");
    EXPECT_EQ(boxes(), "______");
    EXPECT_EQ(focused(), 1);
    EXPECT_EQ(s.error_label->text(), "");
    // A single pasted digit counts as a typed one and moves the focus.
    paste(s.otp[0], "8");
    EXPECT_EQ(boxes(), "8_____");
    EXPECT_EQ(focused(), 2);
    // Text from an input method goes through the same checks.
    fill("______");
    s.otp[0]->setFocus();
    // An input method delivers text without key presses. The digit in "4." would be fine alone,
    // but the dot makes the whole insertion fail.
    QInputMethodEvent im;
    im.setCommitString("4.");
    QApplication::sendEvent(s.otp[0], &im);
    EXPECT_EQ(boxes(), "______");
}

// What Backspace does depends on the box: an empty one passes it on, so box 4 empties box 3 and
// hands it the focus, while a full one deletes its own digit and stays focused.
TEST_F(WidgetTest, BackspaceInAnEmptyBoxEmptiesAndFocusesTheBoxBefore) {
    auto& s = otp_screen();
    fill("123___");
    s.otp[3]->setFocus();
    press(s.otp[3], Qt::Key_Backspace);
    EXPECT_EQ(boxes(), "12____");
    EXPECT_EQ(focused(), 3);
    // A box that holds a digit loses the digit and keeps the focus.
    fill("12____");
    s.otp[1]->setFocus();
    // The cursor must stand behind the digit, or Backspace would have nothing to delete.
    s.otp[1]->end(false);
    press(s.otp[1], Qt::Key_Backspace);
    EXPECT_EQ(boxes(), "1_____");
    EXPECT_EQ(focused(), 2);
    // The first box has no box before it.
    fill("______");
    s.otp[0]->setFocus();
    // Even a Backspace that can change nothing has to clear the message.
    s.error_label->setText("x");
    press(s.otp[0], Qt::Key_Backspace);
    EXPECT_EQ(boxes(), "______");
    EXPECT_EQ(focused(), 1);
    EXPECT_EQ(s.error_label->text(), "");
}

TEST_F(WidgetTest, TheCountdownHidesResendUntilThirtySecondsAfterTheLastStart) {
    auto& s = otp_screen();
    auto* c = s.countdown;
    int finishes = 0;
    c->setText("30");
    // Starting hides the resend button in two ways: disabled so it cannot be pressed, transparent
    // so it is not seen. The ring appears in its place.
    c->start();
    EXPECT_FALSE(s.resend->isEnabled());
    EXPECT_EQ(utils_ui::widget_attribute(s.resend, "opacity"), 0.0);
    EXPECT_EQ(c->ring_opacity, 1.0);
    ASSERT_TRUE(c->anim);
    EXPECT_EQ(c->anim->duration(), 30000);
    EXPECT_EQ(c->anim->endValue().toDouble(), 359.0);
    QObject::connect(c->anim, &QVariantAnimation::finished, [&] { ++finishes; });
    // Setting the time moves the animation on without waiting. A third of the 30 seconds gives a
    // third of the 359 degrees, about 119.7.
    c->anim->setCurrentTime(10000);
    EXPECT_NEAR(c->angle, 359.0 / 3, 0.5);

    // A restart cancels the first count without its end.
    QPointer<QVariantAnimation> first = c->anim;
    // The counter of finishes is connected to the first animation alone, so it would show if the
    // restart let that one run to its end and brought the resend button back early.
    c->start();
    EXPECT_EQ(c->angle, 0);
    EXPECT_NE(c->anim, first);
    // Lets anything the first animation may have left in the queue run before the counter is read.
    drain_events();
    EXPECT_EQ(finishes, 0);
    EXPECT_FALSE(s.resend->isEnabled());

    c->anim->setCurrentTime(30000);  // the end of the second count
    EXPECT_TRUE(s.resend->isEnabled());
    EXPECT_EQ(utils_ui::widget_attribute(s.resend, "opacity"), 1.0);
    EXPECT_EQ(c->ring_opacity, 0.0);
    EXPECT_EQ(c->text(), "");
}

TEST_F(WidgetTest, TheCountdownEndsWithItsLabel) {
    auto& s = otp_screen();
    s.countdown->start();
    QPointer<QVariantAnimation> anim = s.countdown->anim;
    // The guarded pointer must be null right after the delete, so the animation cannot tick on a
    // label that is gone. The drain that follows would bring out any event still meant for it.
    delete s.countdown;
    EXPECT_TRUE(anim.isNull());
    drain_events();
}

// ---- text inputs ----

TEST_F(WidgetTest, TheIdFieldRefusesAnInsertionThatWouldPassThirtyCharacters) {
    main::MyTextInput input;
    EXPECT_EQ(input.placeholderText(), "Orva Number or Verified Email");
    struct Case {
        int held;
        QString inserted;
        int after;
    };
    // An insertion goes in whole or not at all: 27 + 5 would be 32, so the text stays at 27 and is
    // not filled up to 30. Reaching exactly 30 is allowed, also in one paste.
    const std::vector<Case> cases = {
        {28, "a", 29},
        {29, "b", 30},
        {30, "c", 30},
        {27, "12345", 27},
        {0, QString(31, 'x'), 0},
        {0, QString(30, 'x'), 30},
    };
    for (const auto& c : cases) {
        input.setText(QString(c.held, 'h'));
        input.end(false);
        // Single characters are typed and longer texts pasted, so both ways into the field meet
        // the limit.
        if (c.inserted.size() == 1) {
            press(&input, Qt::Key_unknown, c.inserted);
        } else {
            paste(&input, c.inserted);
        }
        EXPECT_EQ(input.text().size(), c.after) << c.held << " + " << c.inserted.size();
    }
}

TEST_F(WidgetTest, TheIdFieldHintFollowsTheSignInMode) {
    main::MyTextInput input;
    // No sign-in screen is open yet, so there is no mode to take a hint from and the focused field
    // shows none.
    input.on_focus(true);
    EXPECT_EQ(input.placeholderText(), "");
    app_->root()->push("login");
    auto* login = app_->root()->get_screen("login");
    for (bool enterprise : {true, false}) {
        // The mode is a property of the screen, read when the field gains or loses the focus.
        // Changing it alone does not show in the field, hence the on_focus() call in the inner
        // loop.
        login->setProperty("enterprise_mode", enterprise);
        // Focused or not, the empty field shows the mode's hint.
        for (bool focused : {true, false}) {
            input.on_focus(focused);
            EXPECT_EQ(input.placeholderText().toStdString(),
                      enterprise ? "Registered Enterprise Email" : "Orva Number or Verified Email")
                << focused;
        }
    }
    input.setText("someone@example.com");
    input.on_focus(false);
    EXPECT_EQ(input.placeholderText(), "");
    input.clear();
    // With another screen on top the hint disappears even though the field is empty again.
    app_->root()->push("popup");
    input.on_focus(false);
    EXPECT_EQ(input.placeholderText(), "");
}

// Qt draws no hint in a focused field whose text is centred, as the
// sign-in screen's is when it opens: the field draws it itself.
TEST_F(WidgetTest, TheFocusedEmptyCentredIdFieldShowsItsHint) {
    QWidget window;
    auto* input = new main::MyTextInput(&window);
    input->setAlignment(Qt::AlignHCenter);
    input->setGeometry(10, 10, 300, 40);
    window.resize(320, 60);
    window.show();
    QApplication::setActiveWindow(&window);
    input->setFocus(Qt::OtherFocusReason);
    drain_events();
    // Without the focus Qt itself may draw the hint, and the comparison would prove nothing about
    // the field's own drawing.
    ASSERT_TRUE(input->hasFocus());
    // Still blinking or not, the cursor is the same in both pictures.
    QApplication::setCursorFlashTime(0);
    // Both pictures are taken of the same field in the same state, so the hint is the only
    // difference between them.
    const auto picture = [&](const QString& hint) {
        input->setPlaceholderText(hint);
        input->repaint();
        return input->grab().toImage();
    };
    const QImage without = picture("");
    const QImage with = picture("Orva Number or Verified Email");
    // Counts the pixels that differ. The threshold asks for real lettering, not a few stray
    // points.
    int changed = 0;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) changed += with.pixel(x, y) != without.pixel(x, y);
    }
    EXPECT_GT(changed, 100) << "no hint drawn";
}

TEST_F(WidgetTest, TheIdFieldKeepsTheEndOfALongTextInView) {
    main::MyTextInput input;
    // Narrow enough that two letters fit and 29 wide ones do not. The short text keeps its cursor
    // at the start; the long one has it moved behind the last character, which scrolls the end
    // into view.
    input.resize(80, 20);
    input.setText("ab");
    input.setCursorPosition(0);
    input.update_padding();
    EXPECT_EQ(input.cursorPosition(), 0);
    input.setText(QString(29, 'w'));
    input.setCursorPosition(0);
    input.update_padding();
    // Confirms that the text really is wider than the field, since otherwise the cursor would have
    // had no reason to move.
    EXPECT_GT(*input.text_width, input.width());
    EXPECT_EQ(input.cursorPosition(), 29);
}

// At the limit the field turns read-only, so the toolkit ignores Backspace there and the field
// deletes one character itself on the release. That makes it editable again, and the next
// Backspace works on the press.
TEST_F(WidgetTest, AFullLimitInputCanAlwaysBeShortened) {
    main::LimitInput input;
    input.limit = 5;
    input.setText("abcde");
    EXPECT_TRUE(input.isReadOnly());
    input.end(false);
    press(&input, Qt::Key_Backspace);  // read-only: the press deletes nothing
    EXPECT_EQ(input.text(), "abcde");
    release(&input, Qt::Key_Backspace);
    EXPECT_EQ(input.text(), "abcd");
    EXPECT_FALSE(input.isReadOnly());
    press(&input, Qt::Key_Backspace);
    EXPECT_EQ(input.text(), "abc");
    // If the release still deleted here, one keystroke would remove two characters and leave "ab".
    release(&input, Qt::Key_Backspace);  // editable: the release adds nothing
    EXPECT_EQ(input.text(), "abc");
}

TEST_F(WidgetTest, FontScalesFollowTheDisplayHeight) {
    // On a display 1080 high this is about 1.2. Each widget works it out when it is constructed,
    // so a temporary one is enough to read it.
    const double expected = utils_ui::get_display_settings().second * 0.0011111;
    EXPECT_DOUBLE_EQ(main::RootWidget().font_adjuster, expected);
    EXPECT_DOUBLE_EQ(main::DropDownLastBtn().font_adjuster, expected);
    EXPECT_DOUBLE_EQ(main::CustomDropDown().font_adjuster, expected);
    EXPECT_DOUBLE_EQ(main::PopupWindow("", "").font_adjuster, expected);
}

// ---- hover and drop-downs ----

TEST_F(WidgetTest, HoverChangesOnlyOnBorderCrossingsOfAnEnabledShownWidget) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new main::MyButton(&window);
    // The button covers x 100 to 140 and y 50 to 70 with both edges counted as inside, so (140,
    // 70) is still in and (141, 70) is the first point out.
    button->setGeometry(100, 50, 40, 20);
    window.show();
    std::vector<std::string> events;
    // The two lists show crossings alone: five positions, three of them inside, must give just one
    // enter and one leave.
    button->hover.on_enter.push_back([&] { events.push_back("enter"); });
    button->hover.on_leave.push_back([&] { events.push_back("leave"); });

    button->on_mouse_pos({10, 10});   // outside, still outside: nothing
    button->on_mouse_pos({100, 50});  // on the corner: inside
    button->on_mouse_pos({120, 60});  // still inside
    button->on_mouse_pos({140, 70});  // far corner, edges included
    button->on_mouse_pos({141, 70});  // out
    EXPECT_EQ(events, (std::vector<std::string>{"enter", "leave"}));
    // Holds the position at which the crossing was noticed, here the first one outside. The hand
    // cursor is set on the window and goes back to the arrow on leaving.
    EXPECT_EQ(button->hover.border_point, QPointF(141, 70));
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);

    button->on_mouse_pos({110, 55});
    EXPECT_TRUE(button->hovered());
    EXPECT_EQ(window.cursor().shape(), Qt::PointingHandCursor);
    // While the button is disabled, positions are ignored and the hover state stays frozen. The
    // leave comes with the first position after it is enabled again.
    button->setEnabled(false);  // disabled while hovered: stays hovered
    button->on_mouse_pos({0, 0});
    EXPECT_TRUE(button->hovered());
    button->setEnabled(true);
    button->on_mouse_pos({0, 0});
    EXPECT_FALSE(button->hovered());

    button->on_mouse_pos({110, 55});
    // Hiding freezes the state in the same way, and showing the button lets the next position end
    // it. That makes three complete pairs, with no leave lost or doubled.
    button->hide();  // out of the window: no leave
    button->on_mouse_pos({0, 0});
    EXPECT_TRUE(button->hovered());
    button->show();
    button->on_mouse_pos({0, 0});
    EXPECT_EQ(events,
              (std::vector<std::string>{"enter", "leave", "enter", "leave", "enter", "leave"}));
}

TEST_F(WidgetTest, TheDropDownIsOpenFromOpenUntilAnyClose) {
    QWidget window;
    auto* anchor = new QPushButton("menu", &window);
    window.show();
    main::CustomDropDown menu;
    menu.addAction("Settings");
    menu.dismiss();  // closed already: stays closed
    EXPECT_FALSE(menu.is_open);
    // Opening returns at once and does not wait for a choice, so the flag can be checked while the
    // menu is up.
    menu.open(anchor);
    EXPECT_TRUE(menu.is_open);
    menu.dismiss();
    EXPECT_FALSE(menu.is_open);
    menu.open(anchor);
    // Bypasses dismiss(), so the flag has to follow the hiding itself; otherwise the menu would
    // count as open after a press outside.
    menu.hide();  // closed by the toolkit (a press outside, a chosen entry)
    EXPECT_FALSE(menu.is_open);
}

// ---- loading popup ----

TEST_F(WidgetTest, TheLoaderCoversTheWindowAndClosesOnce) {
    QPointer<main::PopupWindow> loader = new main::PopupWindow("Logging in", "Loading, pls wait..");
    // The title passed in is not displayed: no label of the loader contains it.
    for (auto* l : loader->findChildren<QLabel*>()) {
        EXPECT_FALSE(l->text().contains("Logging in"));
    }
    loader->open_popup();
    EXPECT_TRUE(loader->isVisible());
    // Compared with the window's outer geometry here. As a child of a shown window, in the next
    // test, the loader is compared with rect(), since a child's coordinates start at the window's
    // corner.
    EXPECT_EQ(loader->geometry(), app_->window()->geometry());
    // Unlike an ordinary popup, the loader ignores Escape and ends through close_popup().
    press(loader, Qt::Key_Escape);
    EXPECT_TRUE(loader->isVisible());
    // Closing must not destroy the object on the spot, because the calls after it still use it. It
    // can be closed twice, but it cannot be opened again.
    loader->close_popup();
    EXPECT_FALSE(loader->is_open());
    EXPECT_FALSE(loader->isVisible());
    loader->close_popup();  // harmless
    loader->open_popup();   // spent: stays closed
    EXPECT_FALSE(loader->isVisible());

    // Closed before it was ever opened: it never shows.
    QPointer<main::PopupWindow> unused = new main::PopupWindow("", "");
    // This happens when the work ends before the loader was due: the close is remembered, so the
    // late open does nothing.
    unused->close_popup();
    unused->open_popup();
    EXPECT_FALSE(unused->isVisible());
}

// A popup over a shown window is part of it: a child drawn over the page,
// a veil under it that takes the pointer, the keys kept inside it, Escape
// closing it and the page's focus given back.  The loader covers the window.
TEST_F(WidgetTest, APopupIsPartOfItsShownWindowAndHoldsThePointerAndTheKeys) {
    QWidget* window = app_->window();
    window->resize(600, 500);
    window->show();
    auto* page = new QLineEdit(window);
    page->setGeometry(10, 10, 200, 30);
    page->show();
    page->setFocus();
    // The page must have the focus beforehand, or its return after the popup closes could not be
    // told from chance.
    ASSERT_EQ(window->focusWidget(), page);
    // A point in the window's coordinates, used twice: it hits the veil while the popup is open
    // and the page once it has closed.
    const QPoint on_page = page->geometry().center();

    QPointer<main::Popup> popup =
        main::open_popup_by_name("ConfirmSyncPop", Json{{"popup_content", "Sync everything?"}});
    ASSERT_TRUE(popup);
    EXPECT_FALSE(popup->isWindow());
    EXPECT_EQ(popup->parentWidget(), window);
    // The popup must fit inside the window, since a child is cut off at its parent's edges.
    EXPECT_TRUE(window->rect().contains(popup->geometry()));
    // Without a frame, its title shows inside it.
    auto* heading = popup->findChild<QLabel*>("pop_heading");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Sync everything");
    // The pointer meets the veil where the page lies.
    QWidget* hit = window->childAt(on_page);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->objectName(), "popup_veil");
    // The keys: the focus is in the popup, Tab keeps it there, and a key
    // meant for the page is dropped.
    ASSERT_NE(window->focusWidget(), nullptr);
    EXPECT_TRUE(popup->isAncestorOf(window->focusWidget()));
    // Each Tab goes to whichever widget has the focus by then. Several in a row check that the
    // focus does not step out to the page behind the popup.
    for (int i = 0; i < 5; ++i) {
        press(window->focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(popup->isAncestorOf(window->focusWidget())) << "after Tab " << i + 1;
    }
    // Sent to the page directly, although the focus is elsewhere. The field stays empty, so the
    // key is stopped before the page can handle it.
    press(page, Qt::Key_A, "a");
    EXPECT_EQ(page->text(), "");
    // Escape closes it, and the page has the pointer and the focus again.
    press(window->focusWidget(), Qt::Key_Escape);
    // By now the popup is either deleted or marked as dismissed with its deletion pending; after
    // the drain it must be gone.
    EXPECT_TRUE(popup.isNull() || popup->dismissed());
    drain_events();
    EXPECT_TRUE(popup.isNull());
    EXPECT_EQ(window->childAt(on_page), page);
    EXPECT_EQ(window->focusWidget(), page);
    // The same key that was dropped before now arrives, so nothing of the popup's hold on the keys
    // is left behind.
    press(page, Qt::Key_A, "a");
    EXPECT_EQ(page->text(), "a");

    QPointer<main::PopupWindow> loader = new main::PopupWindow("", "");
    loader->open_popup();
    EXPECT_FALSE(loader->isWindow());
    EXPECT_EQ(loader->geometry(), window->rect());
    // The loader has to follow the window while it is open, or a strip of the page would be
    // uncovered after enlarging.
    window->resize(640, 520);
    EXPECT_EQ(loader->geometry(), window->rect());
    loader->close_popup();
    delete page;
}

// ---- promotions ----

TEST(PromotionRows, ActiveFirstThenExpiredWithSizesAndLocalEndDates) {
    // Noon local time, so that formatting the moment in local time gives 5 March whatever the
    // machine's time zone is.
    const qint64 end_ms = QDateTime(QDate(2027, 3, 5), QTime(12, 0)).toMSecsSinceEpoch();
    // The quota arrives in three forms: a whole number, digits as text and a number with a
    // fraction. 1073741824 bytes are 1024 MB, and 524288000 are 500 MB in either spelling; the
    // fraction of a byte does not show.
    const Json body = Json::parse(R"({
        "summary": {"totalPromotionQuota": 3221225472},
        "activePromotions": [
            {"promotionName": "Welcome [b]bonus[/b]", "bonusQuota": 1073741824, "endDate": )" +
                                  std::to_string(end_ms) + R"(},
            {"promotionName": "Referral", "bonusQuota": "524288000", "endDate": )" +
                                  std::to_string(end_ms) + R"(}],
        "expiredPromotions": [
            {"promotionName": "Old", "bonusQuota": 524288000.9, "endDate": )" +
                                  std::to_string(end_ms) + R"(}]})");
    EXPECT_EQ(main::promotions_header(body), "[b]Promotional Storage (3 GB)[/b]");
    const auto rows = main::promotion_rows(body);
    ASSERT_EQ(rows.size(), 3u);
    // The brackets of the name come out as escapes, so "[b]" is displayed as written and does not
    // switch the row to bold.
    EXPECT_EQ(rows[0]["promo_data"], "Welcome &bl;b&br;bonus&bl;/b&br; (1024 MB)");
    EXPECT_EQ(rows[0]["expiry_date"], "Expiring on 05 Mar 2027");
    EXPECT_EQ(rows[1]["promo_data"], "Referral (500 MB)");  // the text gives the same row
    EXPECT_EQ(rows[2]["promo_data"], "Old (500 MB)");
    EXPECT_EQ(rows[2]["expiry_date"], "Expired on 05 Mar 2027");

    // Empty lists are a valid answer and give no rows.
    EXPECT_TRUE(main::promotion_rows(Json::parse(R"({"summary": {"totalPromotionQuota": 0},
        "activePromotions": [], "expiredPromotions": []})"))
                    .empty());
    // A missing list, a quota with letters in it or an end date that is no number makes the whole
    // call throw, so no partial list comes back.
    for (const char* bad :
         {R"({"summary": {}, "expiredPromotions": []})",
          R"({"activePromotions": [{"promotionName": "x", "bonusQuota": "12kb", "endDate": 1}],
              "expiredPromotions": []})",
          R"({"activePromotions": [{"promotionName": "x", "bonusQuota": 1, "endDate": "soon"}],
              "expiredPromotions": []})"}) {
        EXPECT_ANY_THROW(main::promotion_rows(Json::parse(bad))) << bad;
    }
}

// ---- carousel ----

TEST_F(WidgetTest, TheCarouselCyclesItsThreeEntriesAndStopsWithTheWidget) {
    // The timing is shared by all carousels. It is shortened so that the cycle runs within the
    // test, and set back to 3000 and 300 at the end.
    main::ImageWithLabel::set_timing(40, 5);
    QWidget window;
    window.resize(400, 300);
    QPointer<main::ImageWithLabel> carousel = new main::ImageWithLabel(&window);
    carousel->resize(320, 240);
    window.show();
    EXPECT_EQ(carousel->label->text(), "Dashboards");
    EXPECT_EQ(carousel->label->center_y, 0.38);
    EXPECT_EQ(carousel->label1->center_y, 0.32);

    // One step by hand moves on to the second entry. The text, its two heights and the picture
    // have to change together.
    carousel->switch_image();
    EXPECT_EQ(carousel->label->text(), "Reports");
    EXPECT_EQ(carousel->label1->text(), "Empower your insight with detailed user activity reports");
    EXPECT_EQ(carousel->label->center_y, 0.4);
    EXPECT_EQ(carousel->label1->center_y, 0.35);
    EXPECT_EQ(carousel->image->source, carousel->image->images[1]);

    std::vector<std::string> seen = {"Reports"};
    // Notes a text only when it differs from the last one, so repeated polls of the same entry do
    // not count. Five notes cover more than a full round and show the wrap from the last entry to
    // the first.
    ASSERT_TRUE(wait_until([&] {
        const std::string now = carousel->label->text().toStdString();
        if (now != seen.back()) seen.push_back(now);
        return seen.size() == 5;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"Reports", "User Management", "DashBoards", "Reports",
                                              "User Management"}));
    EXPECT_EQ(carousel->image->current_index, carousel->label->current_index);

    // Gone while steps are pending: nothing runs on it afterwards.
    delete carousel.data();
    // The condition is never true, so this simply runs the event loop for 200 ms. That is several
    // steps of 40 ms, enough for a pending one to reach the deleted widget if it were still
    // connected.
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    main::ImageWithLabel::set_timing(3000, 300);
}

TEST_F(WidgetTest, TheCarouselResizesItsTextOnTheTurnAfterAWindowResize) {
    QWidget window;
    window.resize(400, 300);
    auto* carousel = new main::ImageWithLabel(&window);
    window.show();
    const double fa = root::host().font_adjuster;
    // A scaling factor that is zero or negative counts as 1, so the text does not shrink to
    // nothing.
    const double sf = root::host().scaling_factor > 0 ? root::host().scaling_factor : 1;
    EXPECT_DOUBLE_EQ(carousel->label1->font_size, 10 * fa * sf);
    // Two resizes before the event loop runs; the new font size is expected after it has,
    // calculated for the final state.
    window.resize(420, 320);
    window.resize(440, 330);
    drain_events();
    // The size now follows the screen's real density relative to 96 dots per inch: 96 logical dots
    // at a pixel ratio of 1.25 make 120, so the text grows by 1.25. The base is 12 for both
    // labels, where label1 began with 10.
    const double dpi = carousel->logicalDpiX() * carousel->devicePixelRatioF();
    EXPECT_DOUBLE_EQ(carousel->label1->font_size, 12 * fa * dpi / 96);
    EXPECT_DOUBLE_EQ(carousel->label->font_size, 12 * fa * dpi / 96);
}

// ---- box shadows ----

TEST(BoxShadow, LayersFollowTheElevationTable) {
    // A box of 200 x 40 at (100, 50), elevation 3.
    const auto row = main::shadow_row(3);
    ASSERT_TRUE(row);
    // The first layer leaves 60 pixels on each side: 200 + 120 by 40 + 120. The rectangle runs
    // from 60 to 60 + 200 - 1 = 259, as its last pixel counts. The position is the box's corner
    // minus the margin and the layer's offset of 10: 100 - 60 = 40 and 50 - 60 - 10 = -20.
    const auto g1 = main::shadow_geometry({100, 50}, {200, 40}, row->first);
    EXPECT_EQ(g1.texture_size, QSize(320, 160));
    EXPECT_EQ(g1.rect, QRectF(QPointF(60, 60), QPointF(259, 99)));
    EXPECT_EQ(g1.fill_alpha, 48);
    EXPECT_EQ(g1.blur_radius, 5.0);
    EXPECT_EQ(g1.size, QSizeF(320, 160));
    EXPECT_EQ(g1.pos, QPointF(40, -20));
    // The second layer has a margin of 18 and an offset of 6, hence 236 x 76 and a top of 50 - 18
    // - 6 = 26. The blur radius is a twelfth of the margin in both layers: 60 gives 5 and 18 gives
    // 1.5.
    const auto g2 = main::shadow_geometry({100, 50}, {200, 40}, row->second);
    EXPECT_EQ(g2.texture_size, QSize(236, 76));
    EXPECT_EQ(g2.rect, QRectF(QPointF(18, 18), QPointF(217, 57)));
    EXPECT_EQ(g2.fill_alpha, 58);
    EXPECT_EQ(g2.blur_radius, 1.5);
    EXPECT_EQ(g2.pos, QPointF(82, 26));

    // Elevation 8 lies above the box; a fractional width keeps its fraction.
    EXPECT_EQ(main::shadow_geometry({0, 50}, {10, 10}, main::shadow_row(8)->first).pos.y(), 35);
    const auto wide = main::shadow_geometry({0, 0}, {100.5, 10}, main::shadow_row(1)->first);
    // A texture needs whole pixels, so 100.5 + 36 = 136.5 is cut to 136, while the drawn size
    // keeps the half. The rectangle is centred in the texture: (136 - 100.5) / 2 = 17.75 on the
    // left and 17.75 + 100.5 - 1 = 117.25 on the right.
    EXPECT_EQ(wide.texture_size.width(), 136);
    EXPECT_EQ(wide.size.width(), 136.5);
    EXPECT_EQ(wide.rect.left(), 17.75);
    EXPECT_EQ(wide.rect.right(), 117.25);
    const std::vector<std::pair<double, int>> alphas = {
        {0.1, 25}, {0.16, 40}, {0.19, 48}, {0.22, 56}, {0.23, 58}, {0.25, 63}, {0.3, 76}};
    // The alpha is scaled to 255 and cut, not rounded: 0.1 gives 25.5 and becomes 25, 0.23 gives
    // 58.65 and becomes 58.
    for (const auto& [alpha, fill] : alphas) {
        EXPECT_EQ(main::shadow_geometry({}, {10, 10}, {0, 6, alpha}).fill_alpha, fill) << alpha;
    }
    // An elevation outside the table yields no row, so callers must check before they use the
    // result.
    EXPECT_FALSE(main::shadow_row(0));
    EXPECT_FALSE(main::shadow_row(9));
}

TEST(BoxShadow, ThePictureIsABlurredDarkRectangleOnTransparency) {
    const auto g = main::shadow_geometry({0, 0}, {40, 20}, {3, 6, 0.25});
    const QImage image = main::box_shadow_image(g);
    // A margin of 18 on each side makes 40 x 20 into 76 x 56. Column 18 is therefore the
    // rectangle's left edge and (38, 28) its middle.
    ASSERT_EQ(image.size(), QSize(76, 56));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);          // far corner: clear
    EXPECT_NEAR(image.pixelColor(38, 28).alpha(), 63, 1);  // middle: the fill
    // The blur spreads the edge over its neighbours, so its alpha must lie clearly between nothing
    // and the full 63.
    const int edge = image.pixelColor(18, 28).alpha();     // the rectangle's edge: soft
    EXPECT_GT(edge, 10);
    EXPECT_LT(edge, 60);
    EXPECT_EQ(image.pixelColor(38, 28).red(), 0);
    // A box under one pixel draws no rectangle.
    const auto thin = main::shadow_geometry({0, 0}, {0.5, 10}, {3, 6, 0.25});
    // At a width of 0.5 the right edge, left + 0.5 - 1, falls before the left one. The picture is
    // still created and stays clear; row 20 is checked because a rectangle would cross it.
    const QImage none = main::box_shadow_image(thin);
    for (int x = 0; x < none.width(); ++x) EXPECT_EQ(none.pixelColor(x, 20).alpha(), 0);
}

TEST_F(WidgetTest, ChangesInOneTurnRebuildTheShadowOnce) {
    QWidget parent;
    parent.resize(400, 300);
    auto* box = new main::MyBoxShadow(&parent);
    parent.show();
    // Showing the widget may build the shadow as well, so that is let through before the counter
    // is read.
    drain_events();
    const int before = box->rebuilds;
    box->resize(200, 40);
    box->move(100, 210);  // bottom edge 50 above the parent's bottom
    drain_events();
    EXPECT_EQ(box->rebuilds, before + 1);
    // The vertical position counts upwards from the parent's bottom edge: 300 - 210 - 40 = 50.
    // From that go the margin of 18 and the offset of 3.
    EXPECT_EQ(box->shadow_pos1, QPointF(100 - 18, 50 - 18 - 3));
    EXPECT_EQ(box->shadow_size1, QSizeF(236, 76));
    EXPECT_EQ(box->shadow_texture1.size(), QSize(236, 76));

    box->set_elevation(6);  // the elevation alone rebuilds both layers
    drain_events();
    EXPECT_EQ(box->rebuilds, before + 2);
    // The first layer of elevation 6 has a margin of 60 and an offset upwards of 10, so it ends at
    // 0.
    EXPECT_EQ(box->shadow_pos1.y(), 50 - 60 + 10);
    box->set_elevation(12);  // no such row: no shadow, no failure
    drain_events();
    // The old texture must go too, or the shadow of elevation 6 would stay visible.
    EXPECT_TRUE(box->shadow_texture1.isNull());
}

}  // namespace
}  // namespace orvacloud::testing
