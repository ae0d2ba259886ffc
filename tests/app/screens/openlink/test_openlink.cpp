// The public link screen: what a plan opens, the input rules, the expiry
// sent, and creating, updating and copying links against the service
// double.
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "app/screens/signed_in_fixture.h"
#include "client/share.h"
#include "ui/kit/calendar.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/share_pop.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/openlink/openlink_screen.h"

namespace orvacloud::testing {
namespace {

// A null `ent` is the case without an enterprise plan; an object, even an empty one, counts as
// having one, and both such rows keep the access area hidden. In each row the notice equals "area
// shown and controls off": a purchase offered to another sign-in gives true, true, false, while
// the brand id turns the controls on and so the notice off.
TEST(OpenLinkRules, WhatThePlanOpens) {
    struct Case {
        const char* what;
        Json profile;
        Json ent;
        bool area, notice, controls;
    };
    const std::string brand = "orvaid";
    const Case cases[] = {
        {"enterprise with a family plan",
         {{"familyMemberType", "O"}},
         Json::object(),
         false,
         false,
         true},
        {"enterprise, other sign-in",
         {{"authProviderId", "ent"}},
         Json::object(),
         false,
         false,
         false},
        {"family member", {{"familyMemberType", "m"}}, nullptr, true, false, true},
        {"purchase offered, brand id",
         {{"allowStoragePurchase", "Y"}, {"authProviderId", "orvaid"}},
         nullptr,
         true,
         false,
         true},
        {"purchase offered, other sign-in",
         {{"allowStoragePurchase", "Y"}},
         nullptr,
         true,
         true,
         false},
        {"no purchase, brand id",
         {{"allowStoragePurchase", "n"}, {"authProviderId", "orvaid"}},
         nullptr,
         false,
         false,
         true},
        {"no purchase, other sign-in",
         {{"allowStoragePurchase", "D"}},
         nullptr,
         false,
         false,
         false},
        {"no provider on either side", {{"familyMemberType", "X"}}, nullptr, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A profile without `allowStoragePurchase` still shows the area, as the family member row
        // has it, while "n" and "D" both close it. The family letters "O" and "m" turn the
        // controls on and "X" does not.
        const auto g = main::link_gate(c.profile, c.ent, brand);
        EXPECT_EQ(g.access_area_shown, c.area);
        EXPECT_EQ(g.premium_notice, c.notice);
        EXPECT_EQ(g.controls_enabled, c.controls);
    }
    // Two missing provider ids are not a brand-id sign-in.
    EXPECT_FALSE(main::link_gate(Json::object(), nullptr, std::nullopt).controls_enabled);
    EXPECT_FALSE(main::link_gate(Json{{"authProviderId", ""}}, nullptr, "").controls_enabled);
}

// The checks sit on both sides of each limit: a name takes 2 to 32 characters (1 and 33 fail), a
// password 6 to 10 (5 and 11 fail). Whoever moves a limit has to move both of its checks.
TEST(OpenLinkRules, NamesPasswordsAndExpiry) {
    EXPECT_FALSE(main::valid_link_name("a"));
    EXPECT_TRUE(main::valid_link_name("ab"));
    EXPECT_TRUE(main::valid_link_name(std::string(32, 'x')));
    EXPECT_FALSE(main::valid_link_name(std::string(33, 'x')));
    // Apart from the empty one, these fail for their characters and not their length: "a b" has
    // three, well within 2 to 32. A name is made of plain ASCII letters and digits.
    for (const char* bad : {"a b", "a_b", "a-b", "a.b", "\xC3\xA9t\xC3\xA9", ""}) {
        EXPECT_FALSE(main::valid_link_name(bad)) << bad;
    }
    EXPECT_FALSE(main::valid_link_password("abcde"));
    EXPECT_TRUE(main::valid_link_password("abcdef"));
    EXPECT_TRUE(main::valid_link_password("abcdefghi0"));
    EXPECT_FALSE(main::valid_link_password("abcdefghi01"));

    // The day is passed in, so the past and present cases below do not depend on the clock.
    const QDate today(2026, 12, 15);
    // The date field shows this text when no expiry can be set, so it has to give no value at all
    // instead of a number made from a failed parse.
    EXPECT_EQ(main::link_expiry_ms("DD/MM/YY", today), std::nullopt);
    EXPECT_EQ(main::link_expiry_ms("\xC9\x92Invalid Date", today), std::nullopt);
    // The day before `today` is refused and `today` itself is accepted, so a link may expire on
    // the day it is made.
    EXPECT_EQ(main::link_expiry_ms("14 Dec 2026", today), std::nullopt);
    const auto due = main::link_expiry_ms("15 Dec 2026", today);
    ASSERT_TRUE(due);
    // The value counts milliseconds but falls on a whole second: 23:59:59.000, not 23:59:59.999.
    EXPECT_EQ(*due % 1000, 0);
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(*due), QDateTime(today, QTime(23, 59, 59)));
}

// The zone is changed for the whole process, because local time conversion reads it there.
// Asia/Kolkata is 5 h 30 min ahead of UTC, so 23:59:59 there is 18:29:59 UTC on the same date; a
// conversion that took the day as UTC would give 23:59:59.
TEST(OpenLinkRules, TheExpiryIsTheLastSecondOfTheDayInLocalTime) {
    const char* before = getenv("TZ");
    // Copied at once, since the pointer from `getenv` may no longer be valid after `setenv`.
    const std::string saved = before ? before : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const auto due = main::link_expiry_ms("15 Dec 2026", QDate(2026, 12, 15));
    // An unset variable is not the same as an empty one, so it is removed again instead of being
    // set to "".
    if (before) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The old zone is back before the first ASSERT, which leaves the test on failure and would
    // otherwise keep Kolkata time for the tests that follow.
    tzset();
    ASSERT_TRUE(due);
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(*due, Qt::UTC),
              QDateTime(QDate(2026, 12, 15), QTime(18, 29, 59), Qt::UTC));
}

// Adds to the signed-in fixture what the link tests share: long screen delays, a recorder in place
// of the browser, and helpers that return only after workers have finished and their events are
// delivered, so a test can read widgets and requests directly afterwards.
class OpenLinkScreenTest : public SignedInScreenTest {
protected:
    void SetUp() override {
        SignedInScreenTest::SetUp();
        // At 100 seconds, whatever these delays time falls outside a test, so the texts checked
        // after a copy are not changed by a timer.
        main::OpenLink::set_delays_ms(100000, 100000);
        main::set_self_care_page_lifetime_ms(50);
        // Returning true reports the address as opened; the test reads it from `browsed_`.
        utils_ui::set_browser_hook([this](const QString& url) {
            browsed_.push_back(url.toStdString());
            return true;
        });
    }
    void TearDown() override {
        // The delays are set on the class and not on one screen, so they would outlast this test
        // if not put back.
        main::OpenLink::set_delays_ms(5000, 3000);
        SignedInScreenTest::TearDown();
    }
    // Pushes the screen for `item` and waits for the requests the entry starts, then delivers
    // their results to the widgets. A missing screen is reported but still returned as null, so
    // the caller's next use of it would crash.
    main::OpenLink* enter(const Json& item) {
        root().push("openlink", item, "left");
        auto* s = dynamic_cast<main::OpenLink*>(root().get_screen("openlink"));
        EXPECT_NE(s, nullptr);
        main::wait_for_background_work();
        drain_events();
        return s;
    }
    // Passing false opens the share popup instead of filling the clipboard. The helper waits for
    // one more request of any route and a timeout is not reported, so tests that expect no request
    // call `copy_link` themselves instead of waiting here for two seconds.
    void copy(main::OpenLink* s, bool to_clipboard = true) {
        const auto before = double_->requests().size();
        s->copy_link(to_clipboard);
        wait_until([&] { return double_->requests().size() > before; },
                   std::chrono::milliseconds(2000));
        main::wait_for_background_work();
        drain_events();
    }
    // The double keeps a request's body as text, so it is parsed here; `i` counts the requests of
    // this route alone, from 0.
    Json body_of(const char* route, std::size_t i) {
        return Json::parse(double_->requests(route)[i]["body"].get<std::string>());
    }
    std::vector<std::string> browsed_;
};

TEST_F(OpenLinkScreenTest, CreatesALinkWithNamePasswordAndExpiryAndCopiesIt) {
    auto* s = enter(seed_item("plan.pdf"));
    ASSERT_TRUE(s->link_pass_toggle->isEnabled());
    // The screen proposes a name of its own, 12 characters long and so within the 2 to 32 allowed.
    EXPECT_EQ(s->link_name_input->text().size(), 12);
    EXPECT_EQ(s->link_expiry_date->text().toStdString(),
              utils_ui::format_day(QDate::currentDate().addMonths(6)));
    // Both values pass the rules: eight letters and digits for the name, eight characters for the
    // password.
    s->link_name_input->setText("Plan2027");
    s->link_pass_toggle->setChecked(true);
    s->link_pass_input->setText("Secret77");
    copy(s);
    const std::string url = main::openlink_model().share_key;
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);
    EXPECT_EQ(s->copy_link_btn->text(), "Copied");
    const Json sent = body_of("openLinkAPI", 0);
    EXPECT_EQ(sent["shareName"], "Plan2027");
    EXPECT_EQ(sent["shareType"], "L");
    EXPECT_EQ(sent["password"], "Secret77");
    // The day shown in the field is sent as its last second in local time, the same rule
    // `link_expiry_ms` follows.
    EXPECT_EQ(sent["expiryDate"],
              QDateTime(QDate::currentDate().addMonths(6), QTime(23, 59, 59)).toMSecsSinceEpoch());
    EXPECT_EQ(events(),
              (std::vector<std::string>{"User_LinkPassword_Set", "User_PublicLink_Copied"}));
    for (const auto& line : log_->lines()) EXPECT_EQ(line.find("Secret77"), std::string::npos);

    // Switching the password off afterwards is sent too.
    s->link_pass_toggle->setChecked(false);
    // The model now holds a link, so this copy goes to the update route and not to the one that
    // creates.
    copy(s);
    const Json update = body_of("openLinkUpdateAPI", 0);
    // The flag is the text "true", not a JSON boolean. Set without a `password` field it means
    // removal, which the double's stored link confirms below.
    EXPECT_EQ(update["isChangePassword"], "true");
    EXPECT_FALSE(update.contains("password"));
    const std::string key = main::share_key_of(url);
    EXPECT_EQ(shares()["links"][key]["hasPassword"], false);
}

// A link's key opens the file to anyone who has it: the log never holds it,
// however often the link is copied, updated or e-mailed.
TEST_F(OpenLinkScreenTest, TheLinksKeyIsNeverLogged) {
    auto* s = enter(seed_item("plan.pdf"));
    copy(s);
    const std::string url = main::openlink_model().share_key;
    const std::string key = main::share_key_of(url);
    ASSERT_FALSE(key.empty()) << url;
    for (int i = 0; i < 2; ++i) copy(s);  // the existing link, its expiry updated
    EXPECT_EQ(double_->requests("openLinkUpdateAPI").size(), 2u);
    // The share popup works on the link made above, which brings the e-mail route under the same
    // log check.
    copy(s, false);
    auto shares = popups_of<main::SharePop>(app_->window());
    ASSERT_EQ(shares.size(), 1u);
    shares[0]->link_email->setText("ravi@example.com");
    shares[0]->validate_email_input(13);  // Enter: the address becomes a chip
    // The popup deletes itself once the mail is sent; a QPointer turns null then, where a plain
    // pointer would dangle.
    QPointer<main::SharePop> share(shares[0]);
    share->sharepop_button_press();
    ASSERT_TRUE(wait_until([&] { return share.isNull(); }))
        << share->sharepop_error_label->text().toStdString();
    main::wait_for_background_work();
    drain_events();
    ASSERT_EQ(double_->requests("linkEmailShareAPI").size(), 1u);

    // Shows that the line about the existing link was written, so the loop below does not pass
    // merely because nothing was logged.
    EXPECT_TRUE(logged("Existing Share Key-"));
    for (const auto& line : log_->lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(OpenLinkScreenTest, ARefusedUpdateShowsTheErrorNotCopied) {
    auto* s = enter(seed_item("a.pdf"));
    copy(s);
    ASSERT_FALSE(main::openlink_model().share_key.empty());
    // Puts the button's first face back after the successful copy, so the "Copy Link" check below
    // can tell whether the refused update set "Copied" again.
    s->clicked_anim("Copy Link");
    // A known text in the clipboard reveals a write that should not happen, which the old link
    // still lying there would hide.
    QGuiApplication::clipboard()->setText("before");
    double_->script("openLinkUpdateAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    copy(s);
    EXPECT_EQ(s->share_error_lbl->text(), "Could not update link, Please try again.");
    EXPECT_EQ(s->copy_link_btn->text(), "Copy Link");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(OpenLinkScreenTest, APasswordIsNeededWhileItsSwitchIsOnAndGoesOnLeave) {
    auto* s = enter(seed_item("b.pdf"));
    s->link_pass_toggle->setChecked(true);
    // A good password comes first and is then replaced by one of three characters, so the copy
    // must be refused by the present text and not pass on the last accepted value.
    s->link_pass_input->setText("Good1234");
    s->link_pass_input->setText("bad");
    s->copy_link(true);
    drain_events();
    EXPECT_TRUE(double_->requests("openLinkAPI").empty());
    EXPECT_FALSE(s->share_error_lbl->text().isEmpty());

    // Leaving the screen clears the password from the shared model, so it cannot reach the link of
    // the next file.
    root().push("popup");
    drain_events();
    EXPECT_FALSE(main::openlink_model().password.has_value());
    s = enter(seed_item("c.pdf"));
    EXPECT_FALSE(s->link_pass_toggle->isChecked());
    EXPECT_TRUE(s->link_pass_input->text().isEmpty());
    // The switch turned on with an empty field blocks the copy just as a bad password does.
    s->link_pass_toggle->setChecked(true);
    s->copy_link(true);
    drain_events();
    EXPECT_TRUE(double_->requests("openLinkAPI").empty());
}

TEST_F(OpenLinkScreenTest, WithoutPremiumOnlyTheNameIsSentAndTheNoticeOffersStorage) {
    sign_in("u3003");  // no family plan, no brand id
    auto* s = enter(seed_item("d.pdf"));
    EXPECT_FALSE(s->link_pass_toggle->isEnabled());
    EXPECT_FALSE(s->openlink_date_button->isEnabled());
    EXPECT_EQ(s->link_expiry_date->text(), "DD/MM/YY");
    EXPECT_TRUE(s->openlink_buystorage->text().contains("Buy Storage."));
    copy(s, false);
    const Json sent = body_of("openLinkAPI", 0);
    // An exact count catches a password or an expiry sent by mistake, even under another name.
    EXPECT_EQ(sent.size(), 3u);  // objects, shareName, shareType
    EXPECT_FALSE(popups_of<main::SharePop>(app_->window()).empty());
    EXPECT_EQ(events(), std::vector<std::string>{"User_ShareFrame_Open"});

    // The text of the clicked words decides which plan is recorded: "Buy Storage." gives "BuyPlan"
    // and "Change plan" gives "ChangePlan".
    s->call_buy_manage_storage("Buy Storage.");
    ASSERT_TRUE(wait_until([&] { return !browsed_.empty(); }));
    // The browser gets a local page, not the service's address.
    EXPECT_EQ(browsed_.back().rfind("file://", 0), 0u);
    double_->script("selfCareRedirectionAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    s->call_buy_manage_storage("Change plan");
    ASSERT_TRUE(wait_until([&] { return !s->share_error_lbl->text().isEmpty(); }));
    EXPECT_EQ(s->share_error_lbl->text(), "Something went wrong, Please try again.");
    const auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT event_data FROM analytics WHERE event_name = 'User_Storage_BuyClicked' "
        "ORDER BY rowid",
        {});
    // Two rows although the second redirection failed: the click is recorded whatever the answer.
    ASSERT_EQ(rows.size(), 2u);
    const Json first = Json::parse(rows[0][0].as_text());
    EXPECT_EQ(first["Plan"], "BuyPlan");
    EXPECT_FALSE(first.contains("OS Version"));
    EXPECT_EQ(Json::parse(rows[1][0].as_text())["Plan"], "ChangePlan");
}

TEST_F(OpenLinkScreenTest, AFailedProfileOrCreationShowsItsError) {
    double_->script("usersAPI", Json::array({{{"status", 503}, {"code", "X"}}}));
    auto* s = enter(seed_item("e.pdf"));
    EXPECT_FALSE(s->share_error_lbl->text().isEmpty());
    EXPECT_FALSE(s->copy_link_btn->isEnabled());
    EXPECT_FALSE(s->send_email_btn->isEnabled());

    root().push("popup");
    // The scripted failure served one request, so this entry gets the double's ordinary profile
    // and the buttons come back.
    s = enter(seed_item("f.pdf"));
    ASSERT_TRUE(s->copy_link_btn->isEnabled());
    // A success status without a link in its body counts as a failure, and the model keeps no key.
    double_->script("openLinkAPI", Json::array({{{"status", 200}, {"body", Json::object()}}}));
    copy(s);
    EXPECT_EQ(s->share_error_lbl->text(), "Could not copy link, Please try again.");
    EXPECT_TRUE(main::openlink_model().share_key.empty());
}

}  // namespace
}  // namespace orvacloud::testing
