// The sign-in screen driven as a user would, with the client talking to the
// service double: the one-time password request and its refusals, the
// enterprise mode, the QR id and the browser sign-in poll.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QTextDocument>
#include <algorithm>
#include <map>

#include "app/app.h"
#include "app/app_fixture.h"
#include "client/client.h"
#include "shared_state/config.h"
#include "support/ports.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/carousel.h"
#include "ui/kit/markup.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/login/ids.h"
#include "ui/screens/login/login_screen.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace lids = main::login_ids;
using main::LoginIdKind;
using main::LoginWindow;

// Turns the widget's text into what a reader sees: the markup is parsed as HTML and only the plain
// text is kept. A widget without a string for its text gives an empty result.
std::string login_text(QWidget* w) {
    const Json t = utils_ui::widget_attribute(w, "text");
    if (!t.is_string()) return {};
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(t.get<std::string>()));
    return doc.toPlainText().toStdString();
}

// The message as shown: the notice glyph, a blank, then the text.
std::string login_shown(const std::string& text) {
    // The expected text goes through the same conversion as the label's, so glyph and blanks
    // compare alike on both sides.
    QTextDocument doc;
    doc.setHtml(utils_ui::to_rich_text(main::login_message(text)));
    return doc.toPlainText().toStdString();
}

// Outside the enterprise mode ten digits are a mobile number, and nine or eleven a bad one; a plus
// sign or a blank makes the id invalid instead. In the enterprise mode the same ten digits are
// invalid. Capitals spoil an email address, but words in front of it do not.
TEST(LoginIdKinds, MobileNumbersAndEmailAddresses) {
    struct Case {
        const char* id;
        bool enterprise;
        LoginIdKind kind;
    } cases[] = {
        {"9876543210", false, LoginIdKind::mobile},
        {"987654321", false, LoginIdKind::bad_mobile},
        {"98765432101", false, LoginIdKind::bad_mobile},
        {"+919876543210", false, LoginIdKind::invalid},
        {"98765 43210", false, LoginIdKind::invalid},
        {"\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", false,
         LoginIdKind::mobile},
        {"9876543210", true, LoginIdKind::invalid},
        {"asha@example.com", false, LoginIdKind::email},
        {"ASHA@EXAMPLE.COM", false, LoginIdKind::invalid},
        {"mail asha@example.com", true, LoginIdKind::email},
        {"asha@example", false, LoginIdKind::invalid},
        {"", false, LoginIdKind::empty},
        {"", true, LoginIdKind::empty},
    };
    for (const auto& c : cases) {
        // The same id appears with both modes, so the trace names the mode too.
        SCOPED_TRACE(std::string(c.id) + (c.enterprise ? " (enterprise)" : ""));
        EXPECT_EQ(main::classify_login_id(QString::fromUtf8(c.id), c.enterprise), c.kind);
    }
}

// Opens the sign-in screen in a real window against the service double. The browser and the final
// step of a sign-in are replaced by recorders: opened_ holds the addresses, signed_in_ the details
// passed on.
class LoginTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // A short interval keeps the polls quick, and the high count keeps a sign-in from timing
        // out; the test of the time-out lowers the count itself.
        start_service_double({{"socialPollingInterval", 0.02},
                              {"maxSocialPollingCount", 200},
                              {"googleClientId", "gid"},
                              {"fbClientId", "fid"}});
        // Returning true tells the screen that the browser was opened, while no browser starts.
        utils_ui::set_browser_hook([this](const QString& url) {
            opened_.push_back(url.toStdString());
            return true;
        });
        auto& app = make_app();
        // Without a transition a test need not wait for an animation when the screen changes.
        app.root()->transition().none = true;
        root::host().login_success = [this](const Json& details) { signed_in_.push_back(details); };
        app.root()->push("login");
        // These belong to the screen object, so they can be set only once the push has made it
        // available.
        login()->poll_start_ms = 0;
        login()->poll_first_wait_ms = 0;
    }

    LoginWindow* login() { return dynamic_cast<LoginWindow*>(app_->root()->get_screen("login")); }
    QWidget* w(const char* id) { return login()->widget(id); }
    void type(const std::string& text) {
        static_cast<QLineEdit*>(w(lids::orva_id))->setText(QString::fromStdString(text));
    }
    void press_otp() { static_cast<QAbstractButton*>(w(lids::otp_btn))->click(); }
    // Each round lets the background work end before it looks at the condition. The final drain
    // runs after a failure too, so a check that follows sees the interface with its queued updates
    // applied.
    bool settle(const std::function<bool()>& done) {
        const bool ok = wait_until([&] {
            main::wait_for_background_work();
            return done();
        });
        drain_events();
        return ok;
    }
    // Also true when there is no loader at all, so it does not prove that one was ever shown.
    bool loaders_closed() {
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (p->is_open()) return false;
        }
        return true;
    }
    // Goes by dismissed(), not by is_open() as the loaders do: a popup counts as open until it has
    // been dismissed.
    bool social_popup_open() {
        for (auto* p : popups_of<main::SocialLoginPop>(app_->window())) {
            if (!p->dismissed()) return true;
        }
        return false;
    }
    std::string current() { return app_->root()->current(); }
    // The id the running browser sign-in polls with, from a request after
    // the first `after` ones.
    std::string polled_id(std::size_t after = 0) {
        // Stays empty if no new request arrives in time, which is why callers check it or compare
        // it. The newest request is read, so the id is that of the latest attempt.
        std::string id;
        settle([&] {
            auto r = double_->requests("thirdPartyLogin");
            if (r.size() <= after) return false;
            id = Json::parse(r.back()["body"].get<std::string>()).value("uniqueId", "");
            return true;
        });
        return id;
    }

    std::vector<std::string> opened_;
    std::vector<Json> signed_in_;
};

TEST_F(LoginTest, AOneTimePasswordForAMobileNumberLeadsToItsScreen) {
    type("9876543210");
    press_otp();
    ASSERT_TRUE(settle([&] { return current() == "otpwin"; }));
    EXPECT_EQ(app_->root()->get_screen("otpwin")->args().value("login_id", ""), "9876543210");
    EXPECT_TRUE(loaders_closed());
    // Ten digits are logged as eight stars and the last two, here 10; the next check makes sure
    // that the whole number is nowhere in the log.
    EXPECT_TRUE(logged("OTP sent successfully on mobile: ********10 "));
    EXPECT_FALSE(logged("9876543210"));
}

// The texts come from three places: codes the client knows have its own wording, an unknown code
// such as SCLN0999 shows the error text of the service, and a broken or missing answer gives the
// general failure message.
TEST_F(LoginTest, EveryRefusalShowsItsMessageAndTheLoaderCloses) {
    struct Case {
        const char* id;
        const char* route;
        Json answer;
        std::string message;
    } cases[] = {
        {"9000000000", "otpSendAPI", Json::object(), "Please use a registered ORVA number."},
        {"asha@example.com",
         "otpSendAPI",
         {{"status", 412}, {"code", "SCLN0192"}},
         "Email is already used for Google login. Please select Sign in with Google option to "
         "proceed."},
        {"asha@example.com",
         "otpSendAPI",
         {{"status", 412}, {"code", "SCLN0321"}},
         "Maximum login attempts exceeded. Please try again later."},
        {"asha@example.com",
         "otpSendAPI",
         {{"status", 412}, {"code", "SCLN0999"}, {"error", "Blocked [b]now[/b] <i>x</i>"}},
         "Blocked [b]now[/b] <i>x</i>"},
        {"9876543210", "otpSendAPI", {{"status", 500}, {"code", "X"}}, "Sending OTP Failed"},
        // No answer at all, or one that is not JSON, still closes the loader
        // and says so.
        {"9876543210", "otpSendAPI", {{"drop", true}}, "Sending OTP Failed"},
        {"asha@example.com",
         "otpSendAPI",
         {{"status", 412}, {"non_json", true}},
         "Sending OTP Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty answer means that nothing is scripted, and the double refuses 9000000000 by its
        // own rules.
        if (!c.answer.empty()) double_->script(c.route, Json::array({c.answer}));
        // The wait below ends on any text in the label, so a message left from the previous case
        // would satisfy it too early.
        login()->reset();
        type(c.id);
        press_otp();
        ASSERT_TRUE(settle([&] { return !login_text(w(lids::error_label)).empty(); }));
        // Shown as written: the service's own text cannot add markup.
        EXPECT_EQ(login_text(w(lids::error_label)), login_shown(client::escape_markup(c.message)));
        EXPECT_EQ(current(), "login");
        // The loader has to close on every path, a dropped connection included, or the user could
        // not try again.
        EXPECT_TRUE(loaders_closed());
    }
}

TEST_F(LoginTest, InvalidIdsAndNoNetworkSendNothing) {
    for (const char* id : {"", "12345", "+919876543210"}) {
        type(id);
        press_otp();
        drain_events();
    }
    // Only the message for the last id of the loop is checked here, the one with the plus sign.
    EXPECT_EQ(login_text(w(lids::error_label)), login_shown("Invalid  Orva Number / Email"));
    // Five digits are a number of the wrong length, which has a message of its own.
    type("12345");
    press_otp();
    EXPECT_EQ(login_text(w(lids::error_label)), login_shown("Invalid mobile number"));
    // The screen's own network check on entry ends first: only the send's
    // check meets the lost network.
    main::wait_for_background_work();
    drain_events();
    // Stays in scope until the end of the test, so the port named in the configuration keeps
    // refusing while the send's check runs.
    const orvacloud::testing::RefusingPort refusing;
    load_config({{"testNetworkHost3", "127.0.0.1"},
                 {"testNetworkHost4", "127.0.0.1"},
                 {"testNetworkPort", refusing.port()},
                 {"testNetworkTimeout", 0.2}});
    type("9876543210");
    press_otp();
    ASSERT_TRUE(settle([&] {
        return login_text(w(lids::error_label)) == login_shown("Internet connectivity lost");
    }));
    EXPECT_TRUE(loaders_closed());
    // Covers the whole test: neither the invalid ids nor the send without a network reached the
    // service.
    EXPECT_TRUE(double_->requests("otpSendAPI").empty());
}

TEST_F(LoginTest, EnterpriseModeAsksForAnEmailAtTheEnterpriseEndpoint) {
    login()->enterprise_click();
    EXPECT_TRUE(login()->enterprise_mode());
    EXPECT_EQ(static_cast<QLineEdit*>(w(lids::orva_id))->placeholderText(),
              "Registered Enterprise Email");
    EXPECT_NE(login()->carousel(), nullptr);
    // A second click while already in the enterprise mode must not add another carousel; the count
    // of 1 below shows it.
    login()->enterprise_click();
    EXPECT_EQ(login()->findChildren<QWidget*>("image_with_label").size(), 1u);
    // A valid id in the personal mode, refused here because only an email will do.
    type("9876543210");
    press_otp();
    EXPECT_EQ(login_text(w(lids::error_label)), login_shown("Please enter a valid email"));
    type("ravi@corp.example.com");
    press_otp();
    ASSERT_TRUE(settle([&] { return current() == "otpwin"; }));
    // The request has to go to the enterprise route alone; one on the personal route as well would
    // be an error.
    EXPECT_EQ(double_->requests("entOTPSendAPI").size(), 1u);
    EXPECT_TRUE(double_->requests("otpSendAPI").empty());
    EXPECT_TRUE(app_->root()->get_screen("otpwin")->args().value("enterprise_mode", false));
    // Back in personal mode once left.
    EXPECT_TRUE(settle([&] { return !login()->enterprise_mode(); }));
    EXPECT_EQ(login()->carousel(), nullptr);
}

// The carousel of the enterprise mode covers none of the controls: the tab
// row still takes the pointer, so PERSONAL switches back.
TEST_F(LoginTest, TheEnterpriseCarouselLeavesTheTabsAndControlsFree) {
    // The products are cut to whole pixels: 614.7 becomes 614 and 460.8 becomes 460.
    app_->window()->resize(1366 * 0.45, 768 * 0.6);
    app_->window()->show();
    drain_events();
    login()->enterprise_click();
    ASSERT_NE(login()->carousel(), nullptr);
    // geometry() is relative to the parent, so comparing it with the controls holds only while
    // they share the same parent as the carousel.
    const QRect carousel = login()->carousel()->geometry();
    EXPECT_GT(carousel.height(), 0);
    for (const char* id : {lids::personal_btn, lids::ent_btn, lids::orva_id, lids::otp_btn,
                           lids::error_label, lids::terms_label}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(carousel.intersects(w(id)->geometry()));
    }
    for (const char* id : {lids::personal_btn, lids::ent_btn}) {
        SCOPED_TRACE(id);
        // Asks what lies on top at the middle of the tab, as the pointer would. The answer may be
        // a child of the button, so an ancestor match counts as well.
        QWidget* hit = login()->childAt(w(id)->geometry().center());
        ASSERT_NE(hit, nullptr);
        EXPECT_TRUE(hit == w(id) || w(id)->isAncestorOf(hit));
    }
    // Its picture and two lines lie one under another inside it, though the
    // band is too short for them at their own centres.
    drain_events();
    auto* inside = dynamic_cast<main::ImageWithLabel*>(login()->carousel());
    ASSERT_NE(inside, nullptr);
    const QWidget* parts[] = {inside->image, inside->label, inside->label1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(inside->rect().contains(parts[i]->geometry()))
            << parts[i]->objectName().toStdString();
        // Starting at i + 1 checks each pair once: 0 with 1, 0 with 2, and 1 with 2.
        for (int j = i + 1; j < 3; ++j) {
            EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()))
                << parts[i]->objectName().toStdString() << " over "
                << parts[j]->objectName().toStdString();
        }
    }
    // The pointer turns null when the widget is deleted, so the last check can accept both a
    // deleted carousel and a hidden one.
    QPointer<QWidget> shown = login()->carousel();
    // The button is taken from the point on the screen and not by its id: anything lying over it
    // would be found instead and fail the cast.
    auto* personal = qobject_cast<QAbstractButton*>(
        login()->childAt(w(lids::personal_btn)->geometry().center()));
    ASSERT_NE(personal, nullptr);
    personal->click();
    EXPECT_FALSE(login()->enterprise_mode());
    // Gone from the screen at once, not at the next turn of the event loop.
    EXPECT_TRUE(shown.isNull() || !shown->isVisible());
}

// The colour that covers most of `area` of `image`: a button's background
// rather than its text.
QRgb most_common(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    // bottom() and right() of a QRect are the last pixels inside it, so both loops include them.
    // The area must not be empty, since the map would then have no largest entry to read, and it
    // must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// On entry a user sees which mode the screen is in and types the id at once.
TEST_F(LoginTest, OnEntryThePersonalTabLooksSelectedAndTheIdHasTheFocus) {
    app_->window()->resize(1366 * 0.45, 768 * 0.6);
    app_->window()->show();
    QApplication::setActiveWindow(app_->window());
    drain_events();
    // The window has to be shown and active first, and the events drained, for the focus set on
    // entry to have settled.
    EXPECT_EQ(app_->window()->focusWidget(), w(lids::orva_id));
    EXPECT_NE(app_->window()->focusWidget(), w(lids::otp_btn));

    // Takes a picture of the whole screen and finds the main colour of one tab in it. Geometry is
    // in logical pixels and the picture in device pixels: at a ratio of 2, a tab at (10, 20) of
    // size 100 by 30 is read at (20, 40) with size 200 by 60.
    const auto tab_colour = [&](const char* id) {
        const QImage shot = login()->grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        const QRect g = w(id)->geometry();
        return most_common(shot, QRect(g.topLeft() * ratio, g.size() * ratio));
    };
    ASSERT_TRUE(w(lids::personal_btn)->isVisible());
    // Taken before any click, as the reference for the look after switching away and back.
    const QRgb personal_on_entry = tab_colour(lids::personal_btn);
    EXPECT_NE(personal_on_entry, tab_colour(lids::ent_btn));
    // The look it has on entry is the look a click on it gives.
    login()->enterprise_click();
    login()->personal_click();
    drain_events();
    EXPECT_EQ(tab_colour(lids::personal_btn), personal_on_entry);
    EXPECT_NE(tab_colour(lids::ent_btn), personal_on_entry);
}

TEST_F(LoginTest, AQrIdGoesToTheQrScreenAndIsNeitherLoggedNorWritten) {
    login()->generate_qr_mark();
    ASSERT_TRUE(settle([&] { return current() == "qrmark"; }));
    // The id reaches the next screen as an argument, the one place where this test expects to find
    // it.
    const std::string id = app_->root()->get_screen("qrmark")->args().value("qr_unique", "");
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(logged(id));
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "resource" / "uix" / "gen_qrmark.png"));
}

TEST_F(LoginTest, ABrowserSignInCompletesOnceThroughThePoll) {
    login()->google_login();
    ASSERT_TRUE(settle([&] { return login()->polling(); }));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].rfind("https://", 0), 0u);
    EXPECT_TRUE(social_popup_open());
    // Read from the body of a poll and then looked for in the opened address: both must carry the
    // same id, or the poll would wait for a sign-in the browser never makes.
    const std::string id = polled_id();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(opened_[0].find(id), std::string::npos);
    // Tells the double that the user has finished in the browser, so a later poll is answered with
    // the account.
    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", id}, {"userId", "u1001"}}.dump());
    ASSERT_TRUE(settle([&] { return !signed_in_.empty(); }));
    EXPECT_EQ(signed_in_[0].value("loginMode", ""), "GOOGLE");
    EXPECT_EQ(signed_in_[0].value("userId", ""), "u1001");
    EXPECT_FALSE(login()->polling());
    EXPECT_TRUE(settle([&] { return !social_popup_open(); }));
    // Any second callback still queued would run here and raise the count above 1.
    drain_events();
    EXPECT_EQ(signed_in_.size(), 1u);
}

TEST_F(LoginTest, ARefusalEndsThePollWithItsMessage) {
    login()->facebook_login();
    const std::string id = polled_id();
    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", id}, {"code", "SCLN0196"}}.dump());
    // A refusal with a code ends the attempt at once, although up to 200 polls are allowed.
    ASSERT_TRUE(settle([&] { return !login()->polling(); }));
    EXPECT_EQ(
        login_text(w(lids::error_label)),
        login_shown("Email is already used in OrvaCloud PC account. Please select \"Sign in with "
                    "OrvaCloud PC\" option to proceed."));
    EXPECT_TRUE(settle([&] { return !social_popup_open(); }));
    EXPECT_TRUE(signed_in_.empty());
}

TEST_F(LoginTest, APollTimesOutOrFailsAtTheLastAllowedAnswer) {
    // With no answers allowed the attempt times out before it sends a request, as the empty list
    // below shows.
    initialize::set_config_key("maxSocialPollingCount", 0);
    login()->google_login();
    ASSERT_TRUE(settle(
        [&] { return login_text(w(lids::error_label)) == login_shown("Google login timeout"); }));
    EXPECT_TRUE(double_->requests("thirdPartyLogin").empty());
    EXPECT_TRUE(logged("Social login timed out"));

    // With two allowed, the first failed answer is followed by another poll, and the second ends
    // the attempt. The message is then that of a failure, not of a time-out.
    initialize::set_config_key("maxSocialPollingCount", 2);
    double_->script("thirdPartyLogin", Json::array({{{"status", 500}, {"code", "X"}},
                                                    {{"status", 500}, {"code", "X"}}}));
    login()->apple_login();
    ASSERT_TRUE(settle(
        [&] { return login_text(w(lids::error_label)) == login_shown("Apple login failed"); }));
    EXPECT_EQ(double_->requests("thirdPartyLogin").size(), 2u);
    EXPECT_TRUE(settle([&] { return !social_popup_open(); }));
}

TEST_F(LoginTest, AnAbortedSignInClosesItsPopupAndDropsALateAnswer) {
    login()->google_login();
    // Obtained before the stalls are scripted, so the attempt is known to be polling by then.
    const std::string id = polled_id();
    // The answer under way is a sign-in that arrives after the user moved on.
    const std::size_t before = double_->requests("thirdPartyLogin").size();
    Json stalls = Json::array();
    // Several answers are delayed by 400 ms, so that at least one poll is still under way when the
    // user moves on.
    for (int i = 0; i < 5; ++i) stalls.push_back({{"stall_ms", 400}});
    double_->script("thirdPartyLogin", stalls);
    double_->control("POST", "/__control/social/complete",
                     Json{{"uniqueId", id}, {"userId", "u1001"}}.dump());
    // Also ends if the sign-in gets through before a stalled poll is sent; the check for an empty
    // signed_in_ below then fails, and the test does not hang here.
    ASSERT_TRUE(wait_until([&] {
        return double_->requests("thirdPartyLogin").size() > before || !signed_in_.empty();
    }));
    // The number is too short to be sent, yet pressing the button is enough to stop the browser
    // sign-in.
    type("12345");
    press_otp();  // a password request stops the browser sign-in
    EXPECT_FALSE(login()->polling());
    EXPECT_TRUE(settle([&] { return !social_popup_open(); }));
    main::wait_for_background_work();
    // Longer than the 400 ms stall, so the late answer has had time to arrive and be dropped.
    wait_until([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_TRUE(signed_in_.empty());
    EXPECT_TRUE(logged("after its attempt ended; dropped"));

    // A new start is not ended by what stopped the old one.
    double_->control(
        "POST", "/__control/script",
        Json{{"route", "thirdPartyLogin"}, {"answers", Json::array()}, {"replace", true}}.dump());
    // The stalled answers not yet used have just been replaced by an empty list. Counting the
    // requests here lets polled_id skip those of the old attempt, which would return the old id.
    const std::size_t sent = double_->requests("thirdPartyLogin").size();
    login()->google_login();
    ASSERT_TRUE(settle([&] { return login()->polling(); }));
    const std::string next = polled_id(sent);
    EXPECT_NE(next, id);
    EXPECT_TRUE(login()->polling());
}

TEST_F(LoginTest, LeavingTheScreenStopsThePollAtOnce) {
    login()->google_login();
    ASSERT_TRUE(settle([&] { return login()->polling(); }));
    app_->root()->push("popup");
    // Checked without waiting: the poll must have stopped by the time push returns, while the
    // popup may take a few more turns to close.
    EXPECT_FALSE(login()->polling());
    EXPECT_TRUE(settle([&] { return !social_popup_open(); }));
}

}  // namespace
}  // namespace orvacloud::testing
