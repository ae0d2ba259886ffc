// The sign-in step screens driven as a user would, against the service
// double: the one-time-password screen from the sign-in and brand-id
// screens, the brand-id screen's checks, and the QR screen's poll.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVariantAnimation>

#include "app/app.h"
#include "app/app_fixture.h"
#include "client/sign_in_steps.h"
#include "shared_state/config.h"
#include "support/ports.h"
#include "ui/kit/look.h"
#include "ui/kit/markup.h"
#include "ui/kit/otp_input.h"
#include "ui/kit/sign_in_step.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/qr_mark/qr_mark_screen.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

// The tests push a sign-in step screen onto the real screen manager, fill and click its widgets by
// id, and read back its labels, the current screen and the requests the service double received. A
// service call runs under an open loader popup, so a test waits for settled() when the answer
// keeps the user on the screen, and for completions_ to grow when it signs the user in. A
// recording stub takes the place of login_success and keeps the details of each sign-in. Widgets
// are used only after enter(), because the push is what hands the screen its arguments.
class SignInScreensTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The double and its settings come before make_app(), so the application starts against
        // them. A polling count of 60 leaves the approval test ample time; the test of a given-up
        // code lowers it to 2.
        start_service_double(
            {{"testNetworkTimeout", 2}, {"qrPollingInterval", 0.5}, {"maxQRPollingCount", 60}});
        make_app();
        // The completion itself is tested elsewhere: here the screens'
        // hand-over is recorded.
        root::host().login_success = [this](const Json& details) {
            // Sampled inside the call, because by the time the test looks, later events could have
            // closed the loader and hidden a wrong order.
            loader_open_at_completion_ = loader_open();
            completions_.push_back(details);
        };
    }

    root::Root& manager() { return *app_->root(); }
    root::Screen* screen(const char* name) { return manager().get_screen(name); }
    // Shows `from` first and lets its events run, so the push of `name` is a real change from a
    // known screen. A failed ASSERT ends only this helper, and the test body goes on.
    void enter(const std::string& from, const char* name, const Json& args) {
        manager().push(from);
        drain_events();
        manager().push(name, args, "left");
        ASSERT_TRUE(wait_until([&] { return manager().current() == name; }));
        drain_events();
    }
    // A disabled button ignores click() without any error, so a test that needs "Resend OTP" has
    // to end the countdown first.
    void click(const char* screen_name, const char* id) {
        auto* b = qobject_cast<QAbstractButton*>(screen(screen_name)->widget(id));
        ASSERT_NE(b, nullptr) << id;
        b->click();
    }
    // Writes all six boxes, so nothing of an earlier try is left: "12" gives 1, 2 and four empty
    // boxes. The text is set directly, past the key handling that real typing goes through.
    void type_otp(const std::string& otp) {
        for (int i = 0; i < 6; ++i) {
            auto* box =
                qobject_cast<QLineEdit*>(screen("otpwin")->widget("otp_" + std::to_string(i + 1)));
            box->setText(i < static_cast<int>(otp.size()) ? QString(otp[i]) : QString());
        }
    }
    std::string text(const char* screen_name, const char* id) {
        return utils_ui::widget_attribute(screen(screen_name)->widget(id), "text")
            .get<std::string>();
    }
    // Looks for a part of the text, so whatever the screen puts around the message does not
    // matter. It therefore cannot tell an error from good news.
    bool shows(const char* screen_name, const std::string& message) {
        return text(screen_name, "error_label").find(message) != std::string::npos;
    }
    // Counts any open popup of the window, not just the loader of a particular call.
    bool loader_open() {
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (p->is_open()) return true;
        }
        return false;
    }
    // Waits for the loader of a service call to close again.
    bool settled() {
        // Events are drained once more after the loader has closed, so that what the answer posted
        // is on the screen before the test reads it. A wait that runs out gives false without
        // draining. With no loader open the condition already holds, so this relies on the click
        // having opened it.
        return wait_until([&] { return !loader_open(); }) && (drain_events(), true);
    }
    main::QRWindow* qr() { return dynamic_cast<main::QRWindow*>(screen("qrmark")); }

    // One entry for each hand-over, in order, so a size of 1 also shows that nothing signed in
    // twice up to then.
    std::vector<Json> completions_;
    bool loader_open_at_completion_ = false;
};

TEST_F(SignInScreensTest, PasswordForANumberSignsInAfterAWrongTry) {
    // Asked for up front, since this test enters the password screen directly. The double keeps
    // the password under the full number, hence "+91" before the same ten digits further down.
    ASSERT_TRUE(client::request_otp("", "9876543210"));
    enter("login", "otpwin", Json{{"login_id", "9876543210"}, {"enterprise_mode", false}});
    EXPECT_EQ(text("otpwin", "otp_title"), "OTP VERIFICATION");
    EXPECT_NE(text("otpwin", "otp_header").find("Enter OTP sent on 9876543210"), std::string::npos);
    EXPECT_FALSE(screen("otpwin")->widget("resend_otp_btn")->isEnabled());

    // Two digits of six are refused on the screen itself: the message appears and the double has
    // seen no login request.
    type_otp("12");
    click("otpwin", "otp_login_btn");
    drain_events();
    EXPECT_TRUE(shows("otpwin", "Please enter OTP"));
    EXPECT_TRUE(double_->requests("otpLoginAPI").empty());

    // Six digits get past the check that stopped "12"; this time the refusal must leave
    // completions_ empty.
    type_otp("000000");
    click("otpwin", "otp_login_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("otpwin", client::kOtpInvalid));
    EXPECT_TRUE(completions_.empty());

    type_otp(double_->otp("+919876543210"));
    click("otpwin", "otp_login_btn");
    // Waits for the hand-over rather than settled(), because the loader has to be closed before
    // login_success is called, which the next check confirms.
    ASSERT_TRUE(wait_until([&] { return completions_.size() == 1; }));
    EXPECT_FALSE(loader_open_at_completion_);
    EXPECT_EQ(completions_[0].value("loginMode", ""), "OTP");
    EXPECT_EQ(completions_[0].value("userId", ""), "u1001");
}

// Keys reach whichever box has the focus, as a user's typing does.
TEST_F(SignInScreensTest, AfterARefusedPasswordTheDigitsStayAndTheRightOneSignsIn) {
    ASSERT_TRUE(client::request_otp("", "9876543210"));
    enter("login", "otpwin", Json{{"login_id", "9876543210"}, {"enterprise_mode", false}});
    // The focus only moves as it does for a user in a shown, active window, and the keys below are
    // sent to the focus widget.
    app_->window()->show();
    QApplication::setActiveWindow(app_->window());
    drain_events();
    const auto box = [&](int i) {
        return qobject_cast<QLineEdit*>(screen("otpwin")->widget("otp_" + std::to_string(i)));
    };
    // Asks for the focus widget anew at each key, because a box passes the focus on once it has
    // its digit. Takes digits only: '7' becomes Qt::Key_0 + 7, which is Qt::Key_7.
    const auto type_keys = [&](const std::string& digits) {
        for (char c : digits) {
            QWidget* focus = app_->window()->focusWidget();
            ASSERT_NE(focus, nullptr);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (c - '0'), Qt::NoModifier,
                            QString(QChar(c)));
            QCoreApplication::sendEvent(focus, &press);
        }
    };
    // The first box has the focus on entry, so the user can type without clicking.
    EXPECT_EQ(app_->window()->focusWidget(), box(1));
    type_keys("000000");
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(box(i)->text(), "0") << i;
    click("otpwin", "otp_login_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("otpwin", client::kOtpInvalid));
    // What the user typed stays, to be mended where it is wrong.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(box(i)->text(), "0") << i;

    // The refused digits are still there, so the boxes are emptied and the focus put back on the
    // first one before typing again.
    for (int i = 1; i <= 6; ++i) box(i)->clear();
    box(1)->setFocus(Qt::OtherFocusReason);
    type_keys(double_->otp("+919876543210"));
    click("otpwin", "otp_login_btn");
    ASSERT_TRUE(wait_until([&] { return completions_.size() == 1; }));
    EXPECT_EQ(completions_[0].value("loginMode", ""), "OTP");

    // Without the network the digits stay for another try.
    for (int i = 1; i <= 6; ++i) box(i)->clear();
    box(1)->setFocus(Qt::OtherFocusReason);
    type_keys("123456");
    // Comes after the sign-in above, which still needs the network. The port object lives until
    // the end of the test, so it is there when the button is clicked.
    const RefusingPort refusing;
    load_config({{"testNetworkHost3", "127.0.0.1"},
                 {"testNetworkHost4", "127.0.0.1"},
                 {"testNetworkPort", refusing.port()},
                 {"testNetworkTimeout", 0.2}});
    click("otpwin", "otp_login_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("otpwin", client::kConnectivityLost));
    // Box 1 holds 1, box 2 holds 2 and so on, which also proves the order; the six equal zeros
    // above could not.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(box(i)->text().toStdString(), std::to_string(i));

    // Leaving the screen empties them.
    manager().push("login");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "login"; }));
    drain_events();
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(box(i)->text().isEmpty()) << i;
}

TEST_F(SignInScreensTest, RefusedOrBrokenAnswersCloseTheLoaderAndShowTheMessage) {
    enter("login", "otpwin", Json{{"login_id", "asha@example.com"}});
    // Two refusals share the status 412 and are told apart by their code alone. The third answer
    // has a good status but a body that cannot be parsed, and must end as a refused password, not
    // as a sign-in.
    struct Case {
        Json answer;
        const char* message;
    } cases[] = {
        {{{"status", 412}, {"code", "SCLN0010"}}, client::kAccountMissing},
        {{{"status", 412}, {"code", "SCLN0183"}}, client::kAccountNotRegistered},
        {{{"status", 200}, {"raw", "not json"}}, client::kOtpInvalid},
    };
    for (const auto& c : cases) {
        double_->script("otpLoginAPI", Json::array({c.answer}));
        type_otp("123456");
        click("otpwin", "otp_login_btn");
        ASSERT_TRUE(settled());
        EXPECT_TRUE(shows("otpwin", c.message)) << c.answer.dump();
    }
    // The countdown holds the resend button back; once it ends:
    auto* countdown = dynamic_cast<main::CountDownLbl*>(screen("otpwin")->widget("anim_label"));
    ASSERT_NE(countdown, nullptr);
    // Ends the count at once instead of waiting for it to run out.
    countdown->finish();
    EXPECT_TRUE(screen("otpwin")->widget("resend_otp_btn")->isEnabled());
    // The scripted answer serves a single call, so the second click gets the double's normal
    // answer. That this click works also shows that a failed resend leaves the button enabled.
    double_->script("otpSendAPI", Json::array({{{"status", 500}}}));
    click("otpwin", "resend_otp_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("otpwin", client::kResendFailed));
    click("otpwin", "resend_otp_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("otpwin", client::kOtpResent));
    // Good news: neither the error glyph nor the error colour.
    auto* label = qobject_cast<QLabel*>(screen("otpwin")->widget("error_label"));
    // Builds the complete text the label would hold if the message were an error, for an exact
    // comparison that shows() cannot make.
    const auto as_error = [](const std::string& m) {
        return utils_ui::to_rich_text(utils_ui::sign_in_message(m));
    };
    EXPECT_NE(label->text(), as_error(client::kOtpResent));
    EXPECT_EQ(utils_ui::look::role_of(label), "success");
    EXPECT_FALSE(screen("otpwin")->widget("resend_otp_btn")->isEnabled());
    double_->script("otpSendAPI", Json::array({{{"status", 500}}}));
    // The successful resend started the countdown again and disabled the button, so it has to be
    // ended once more. The error that follows must bring back the glyph and the role that the good
    // news had removed.
    countdown->finish();
    click("otpwin", "resend_otp_btn");
    ASSERT_TRUE(settled());
    EXPECT_EQ(label->text(), as_error(client::kResendFailed));
    EXPECT_EQ(utils_ui::look::role_of(label), "error");
    EXPECT_TRUE(completions_.empty());
}

// Once the countdown is over, "Resend OTP" stands in the middle of the
// screen, under the boxes, and a press on it reaches it.
TEST_F(SignInScreensTest, ResendStandsCentredAndTakesItsPress) {
    enter("login", "otpwin", Json{{"login_id", "asha@example.com"}});
    // Positions and isVisible() mean something only once the window is shown and laid out.
    app_->window()->show();
    drain_events();
    auto* otp = screen("otpwin");
    auto* countdown = dynamic_cast<main::CountDownLbl*>(otp->widget("anim_label"));
    ASSERT_NE(countdown, nullptr);
    countdown->finish();
    drain_events();
    QWidget* resend = otp->widget("resend_otp_btn");
    ASSERT_TRUE(resend->isVisible());
    const QRect g(resend->mapTo(otp, QPoint(0, 0)), resend->size());
    // One hundredth of the width, but at least 3 pixels: a screen 800 wide allows 8, one 250 wide
    // allows 3.
    const int tolerance = std::max(3, otp->width() / 100);
    EXPECT_NEAR(g.center().x(), otp->width() / 2, tolerance)
        << "button " << g.x() << "+" << g.width() << " on a screen " << otp->width() << " wide";
    const auto box_row_centre = [&] {
        const QRect first(otp->widget("otp_1")->mapTo(otp, QPoint(0, 0)),
                          otp->widget("otp_1")->size());
        const QRect last(otp->widget("otp_6")->mapTo(otp, QPoint(0, 0)),
                         otp->widget("otp_6")->size());
        return (first.left() + last.right()) / 2;
    };
    EXPECT_NEAR(g.center().x(), box_row_centre(), tolerance);
    // childAt() gives the topmost visible child at that point. A widget lying over the button
    // would be found instead and would take the press.
    QWidget* hit = otp->childAt(g.center());
    EXPECT_TRUE(hit == resend || resend->isAncestorOf(hit))
        << (hit ? hit->objectName().toStdString() : "nothing");
}

// The countdown ends when the screen is left: a hidden ring kept the
// animation clock, and the signed-in client, busy for the rest of its 30 s.
// Back on the screen, the count starts again.
TEST_F(SignInScreensTest, LeavingTheOtpScreenEndsItsCountdown) {
    const Json args{{"login_id", "9876543210"}, {"enterprise_mode", false}};
    enter("login", "otpwin", args);
    auto* countdown = dynamic_cast<main::CountDownLbl*>(screen("otpwin")->widget("anim_label"));
    ASSERT_NE(countdown, nullptr);
    // An animation that does not exist counts as not running, the same as one that was stopped.
    const auto running = [&] {
        return countdown->anim && countdown->anim->state() == QAbstractAnimation::Running;
    };
    EXPECT_TRUE(running());
    enter("otpwin", "login", Json::object());
    EXPECT_FALSE(running());
    // Leaving ends the count as finish() does, with the button enabled. The new visit then has to
    // disable it again.
    EXPECT_TRUE(screen("otpwin")->widget("resend_otp_btn")->isEnabled());
    enter("login", "otpwin", args);
    EXPECT_TRUE(running());
    EXPECT_FALSE(screen("otpwin")->widget("resend_otp_btn")->isEnabled());
}

// A click anywhere in a filled box leaves the cursor after its digit, so
// Backspace takes the digit away.
TEST_F(SignInScreensTest, BackspaceAfterAClickInAFilledBoxClearsIt) {
    enter("login", "otpwin", Json{{"login_id", "asha@example.com"}});
    auto* box = qobject_cast<QLineEdit*>(screen("otpwin")->widget("otp_3"));
    ASSERT_NE(box, nullptr);
    box->setText("7");
    // Puts the cursor before the digit, where Backspace has nothing to delete, so the box can only
    // become empty if the click moves the cursor.
    box->setCursorPosition(0);
    // Two pixels from the left edge, where a plain line edit would leave the cursor in front of
    // the digit.
    const QPointF left(2, box->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, left, box->mapToGlobal(left), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, left, box->mapToGlobal(left), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &release);
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &backspace);
    EXPECT_EQ(box->text(), "");
}

TEST_F(SignInScreensTest, BrandIdLeadsToThePasswordScreenAndBack) {
    enter("login", "orvaid_login", Json::object());
    auto* field = qobject_cast<QLineEdit*>(screen("orvaid_login")->widget("orva_id"));
    // Nine digits, one short of the number used next; the screen must stay where it is.
    field->setText("900000000");
    click("orvaid_login", "orvaid_btn");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shows("orvaid_login", client::kInvalidMobileNumber));
    EXPECT_EQ(manager().current(), "orvaid_login");

    field->setText("9000000001");
    click("orvaid_login", "orvaid_btn");
    // This test never requests a password itself: the click does, and the double has it ready
    // below.
    ASSERT_TRUE(wait_until([&] { return manager().current() == "otpwin"; }));
    drain_events();
    EXPECT_EQ(text("otpwin", "otp_title"), "Verify your mobile number");
    EXPECT_NE(text("otpwin", "otp_header").find("9000000001"), std::string::npos);

    type_otp(double_->otp("+919000000001"));
    click("otpwin", "otp_login_btn");
    ASSERT_TRUE(wait_until([&] { return completions_.size() == 1; }));
    EXPECT_EQ(completions_[0].value("loginMode", ""), "VIRDESK");

    // Back goes to the brand-id screen, which starts empty.
    type_otp("123");
    click("otpwin", "back_btn");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "orvaid_login"; }));
    drain_events();
    EXPECT_TRUE(qobject_cast<QLineEdit*>(screen("otpwin")->widget("otp_1"))->text().isEmpty());
    click("orvaid_login", "back_btn");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "login"; }));
    drain_events();
    EXPECT_TRUE(field->text().isEmpty());
}

TEST_F(SignInScreensTest, QrCodeSignsInOnceScannedAndApproved) {
    auto code = client::new_qr_code();
    ASSERT_TRUE(code);
    enter("login", "qrmark", Json{{"qr_unique", *code}});
    auto* image = qobject_cast<QLabel*>(screen("qrmark")->widget("qr_img"));
    EXPECT_FALSE(image->pixmap().isNull());
    // At least one poll must be answered before the approval, so the test also covers a code
    // nobody has scanned yet.
    ASSERT_TRUE(wait_until([&] { return double_->requests("qrLoginAPI").size() >= 1; }));
    EXPECT_TRUE(completions_.empty());
    double_->control("POST", "/__control/qr/approve",
                     Json{{"qrUnique", *code}, {"userId", "u1001"}}.dump());
    ASSERT_TRUE(wait_until([&] { return completions_.size() == 1; }));
    EXPECT_EQ(completions_[0].value("loginMode", ""), "QR_SCAN");
    // The token is the text "NULL", not a null value.
    EXPECT_EQ(completions_[0].value("socialAccessToken", ""), "NULL");
}

TEST_F(SignInScreensTest, GivenUpCodeIsReloadedOnRequestAndAFailedReloadPollsNothing) {
    // Set before the screen is entered, so the visit gives up after two polls.
    initialize::set_config_key("maxQRPollingCount", 2);
    auto code = client::new_qr_code();
    ASSERT_TRUE(code);
    enter("login", "qrmark", Json{{"qr_unique", *code}});
    ASSERT_TRUE(wait_until([&] { return qr()->qr_timed_out(); }));
    drain_events();
    EXPECT_EQ(double_->requests("qrLoginAPI").size(), 2u);
    // The window is not shown in this test, so isVisible() would be false whatever the screen
    // does; isVisibleTo() asks only about the path up to the screen.
    EXPECT_TRUE(screen("qrmark")->widget("reload_sym")->isVisibleTo(screen("qrmark")));
    EXPECT_DOUBLE_EQ(
        utils_ui::widget_attribute(screen("qrmark")->widget("qr_img"), "opacity").get<double>(),
        0.2);

    double_->script("qrGenerateAPI", Json::array({{{"status", 500}}}));
    click("qrmark", "reload_sym");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(qr()->qr_timed_out());
    // A condition that never holds makes this a plain pause, several polling intervals long.
    // Polling started by the failed reload would raise the count above 2.
    wait_until([] { return false; }, std::chrono::milliseconds(1700));
    EXPECT_EQ(double_->requests("qrLoginAPI").size(), 2u);

    click("qrmark", "reload_sym");
    ASSERT_TRUE(settled());
    EXPECT_FALSE(qr()->qr_timed_out());
    ASSERT_NE(qr()->qr_unique(), *code);
    // The reload brought a different code, so the approval has to name the new one.
    double_->control("POST", "/__control/qr/approve",
                     Json{{"qrUnique", qr()->qr_unique()}, {"userId", "u1001"}}.dump());
    ASSERT_TRUE(wait_until([&] { return completions_.size() == 1; }));
}

TEST_F(SignInScreensTest, PollOfAVisitThatWasLeftSignsNobodyIn) {
    auto code = client::new_qr_code();
    ASSERT_TRUE(code);
    // Approved before the visit, so a poll that got through would sign in; empty completions_ then
    // prove that none was acted on.
    double_->control("POST", "/__control/qr/approve",
                     Json{{"qrUnique", *code}, {"userId", "u1001"}}.dump());
    enter("login", "qrmark", Json{{"qr_unique", *code}});
    qr()->first_call_ms = 1000;
    // Back while the first pass waits to call.
    wait_until([] { return false; }, std::chrono::milliseconds(1200));
    click("qrmark", "back_btn");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "login"; }));
    // Longer than the 1000 ms set above, so a pass that was waiting when Back was pressed has run
    // out by now.
    wait_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_TRUE(completions_.empty());

    // A new visit with an empty code gives it up at once, without a call.
    const auto calls = double_->requests("qrLoginAPI").size();
    enter("login", "qrmark", Json::object());
    EXPECT_TRUE(qr()->qr_timed_out());
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(double_->requests("qrLoginAPI").size(), calls);
    EXPECT_TRUE(completions_.empty());
}

}  // namespace
}  // namespace orvacloud::testing
