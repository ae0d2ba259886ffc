// The settings window driven as a user would, with the client talking to
// the service double.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/network_gate.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "client/tray.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/popups.h"
#include "ui/popups/promotions_pop.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/screens/setting_screen/setting_about.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/screens/setting_screen/setting_selective.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace sids = main::setting_ids;

// Runs the settings window against the service double and reads the labels, popups, browser calls
// and analytics rows that result. A test first scripts the account with users_answer() and then
// calls enter(), because entering is what requests the account. Pages meant for the browser are
// caught by a hook and collected in opened_. Tests with several cases push "popup" between them,
// so that each case is a new visit. AboutTabTest builds on the same fixture and starts with the
// about tab chosen.
class SettingScreenTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double();
        ASSERT_FALSE(sign_in_sample_user().empty());
        // The hook takes the browser's place: URLs are kept in the order they were asked for, and
        // no real page opens.
        utils_ui::set_browser_hook([this](const QString& url) {
            opened_.push_back(url.toStdString());
            return true;
        });
        auto& app = make_app();
        app.root()->transition().none = true;
        app.root()->push("popup");
    }

    root::Root* root() { return main::running_root(); }
    // Alternates between the event queue and background work, because either can start more of the
    // other, and ends with a drain for whatever the last wait posted.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            drain_events();
            main::wait_for_background_work();
        }
        drain_events();
    }
    // Returns once the account answer has been worked into the widgets, as far as settle() can
    // follow it. Tests that need to see the moments in between push the screen themselves.
    void enter() {
        root()->push(sids::kScreen);
        settle();
    }
    QWidget* w(const char* id) { return root()->get_screen(sids::kScreen)->widget(id); }
    // Works for labels and buttons alone: a failed label cast falls through to the button cast, so
    // the id must name one of the two.
    std::string text(const char* id) {
        if (auto* l = qobject_cast<QLabel*>(w(id))) return l->text().toStdString();
        return qobject_cast<QPushButton*>(w(id))->text().toStdString();
    }
    // Passes when there is no loader at all; what it rules out is one still open after the work
    // has ended.
    void no_loader_open() {
        for (auto* loader : popups_of<main::PopupWindow>(app_->window())) {
            EXPECT_FALSE(loader->is_open());
        }
    }
    // The users answer as the double gives it, with `changes` over it.
    void users_answer(const Json& changes) {
        // Sizes are in bytes: 5368709120 is 5 GB, 1073741824 is 1 GB and 536870912 is 512 MB. The
        // mixed-case address lets a test see that it is shown in lower case.
        Json body{{"firstName", "Asha"},
                  {"lastName", "Rao"},
                  {"emailId", "Asha@Example.com"},
                  {"mobileNumber", "+919876543210"},
                  {"ocUid", "OC1001"},
                  {"userType", "FR"},
                  {"allowStoragePurchase", "Y"},
                  {"authProviderId", "otp"},
                  {"isFamilyMember", "N"},
                  {"quota",
                   {{"totalAllocatedQuota", 5368709120LL},
                    {"totalUsedQuota", 1073741824LL},
                    {"defaultStorageSpace", 5368709120LL},
                    {"photoUsage", 536870912LL}}}};
        // The merge is shallow: a "quota" in changes replaces the whole object, so a case that
        // gives just familyPlanQuota has no total or used figure. A null overwrites the value and
        // keeps the key.
        body.update(changes);
        double_->script("usersAPI", Json::array({{{"status", 200}, {"body", body}}}));
    }

    std::vector<std::string> opened_;
};

TEST_F(SettingScreenTest, HeaderAndStorageTabShowTheAccount) {
    users_answer(Json::object());
    enter();
    ASSERT_EQ(root()->current(), sids::kScreen);
    EXPECT_EQ(text(sids::user_name), "Asha Rao");
    // The initials are the first letters of the two names, "A" from Asha and "R" from Rao.
    EXPECT_EQ(text(sids::user_initials), "AR");
    EXPECT_EQ(text(sids::user_email), "asha@example.com");
    EXPECT_EQ(text(sids::user_mobile), "+919876543210");
    EXPECT_EQ(text(sids::premium_btn), "View Plans");
    EXPECT_EQ(text(sids::premium_title), "Go");
    EXPECT_EQ(text(sids::oc_uid), "OCUID: OC1001");
    // 1073741824 / 1048576 = 1024, so a use of exactly 1 GB is still written in MB, while the
    // 5368709120 allocated bytes become 5 GB.
    EXPECT_EQ(text(sids::total_size), "1024 MB used out of 5 GB storage");
    // The sample quota carries no totalPromotionalQuota, so the button is disabled and the text
    // about earning storage takes its place.
    EXPECT_EQ(utils_ui::widget_attribute(w(sids::promo_button), "disabled"), true);
    EXPECT_EQ(text(sids::promo_label_content),
              "You have not availed any promotions so far.\nYou can earn 50 GB with Refer & Earn");
    // A free account that may buy is offered a plan; no family share.
    EXPECT_NE(text(sids::storage_details_title).find("Manage Subscription"), std::string::npos);
    // isVisibleTo() asks whether the widget would show if the tab did, so it works although this
    // fixture does not show the window itself.
    EXPECT_FALSE(w(sids::family_share_layout)->isVisibleTo(w(sids::setting_selective)));
    EXPECT_FALSE(w(sids::family_share_widgets)->isVisibleTo(w(sids::setting_selective)));
    EXPECT_EQ(utils_ui::widget_attribute(w(sids::premium_btn), "disabled"), false);
    // The way to the plan page is a button beside its title, not a loose
    // underlined character after it.
    auto* arrow = w(sids::manage_arrow);
    EXPECT_NE(utils_ui::look::role_of(arrow), "link");
    EXPECT_FALSE(arrow->font().underline());
    // Equal sides make the arrow a square button, whatever its actual size.
    EXPECT_EQ(arrow->width(), arrow->height());
    no_loader_open();
}

TEST_F(SettingScreenTest, BrandIdAccountsAndRefusedPurchasesGetNoPlanButton) {
    // Either the sign-in provider or a refused purchase is enough to lose the button. The refusal
    // is given as a lower-case "d", so the letter's case must not matter.
    for (const Json& changes : {Json{{"authProviderId", "orvaid"}},
                                Json{{"allowStoragePurchase", "d"}, {"userType", "PA"}}}) {
        SCOPED_TRACE(changes.dump());
        users_answer(changes);
        enter();
        EXPECT_EQ(utils_ui::widget_attribute(w(sids::premium_btn), "disabled"), true);
        EXPECT_EQ(text(sids::premium_title), "");
        root()->push("popup");
        settle();
    }
}

// One press opens the self-care page once, from a private file; a second
// press while it loads does nothing.
TEST_F(SettingScreenTest, BuyingOpensTheSelfCarePageOnce) {
    users_answer(Json::object());
    enter();
    auto* buy = static_cast<QPushButton*>(w(sids::premium_btn));
    // Both presses come before settle(), so the second arrives while the first is still being
    // worked on.
    buy->click();
    buy->click();
    settle();
    ASSERT_EQ(opened_.size(), 1u);
    // rfind() with position 0 can match just at the start, which makes this a "begins with" test.
    EXPECT_EQ(opened_[0].rfind("file://", 0), 0u);
    // Counting requests as well as opened pages shows that the second press stopped before the
    // service call, not merely before the browser.
    EXPECT_EQ(double_->requests("selfCareRedirectionAPI").size(), 1u);
    // The button must be released once the page has opened, or the user could not try again.
    EXPECT_EQ(utils_ui::widget_attribute(buy, "disabled"), false);
    no_loader_open();
}

// The storage tab's plan arrow beside "Manage Subscription" leads to the
// same page as the plan button, for the share's owner and for a free
// account; the arrow is usable again afterwards.
TEST_F(SettingScreenTest, ThePlanArrowOpensTheSelfCarePage) {
    struct Case {
        Json profile;
        const char* plan;
    } cases[] = {
        {{{"isFamilyMember", "Y"},
          {"familyMemberType", "O"},
          {"userType", "PA"},
          {"quota", {{"familyPlanQuota", 10737418240LL}, {"familyMembersUsedQuota", 0}}}},
         "ChangePlan"},
        {{{"isFamilyMember", "N"}, {"userType", "FR"}}, "ChangePlan"},
    };
    // The two profiles reach the arrow by different rules, the first as the owner of a family
    // share and the second as a free account outside one, and both must log the same plan value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        // Emptied for each case, so that a size of 1 below counts this case's page alone.
        opened_.clear();
        users_answer(c.profile);
        enter();
        auto* tab = w(sids::setting_selective);
        ASSERT_TRUE(w(sids::buy_storage_layout)->isVisibleTo(tab));
        auto* arrow = static_cast<QPushButton*>(w(sids::manage_arrow));
        ASSERT_TRUE(arrow->isVisibleTo(tab));
        arrow->click();
        settle();
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0].rfind("file://", 0), 0u);
        EXPECT_EQ(utils_ui::widget_attribute(arrow, "disabled"), false);
        no_loader_open();
        // The analytics row may still be on its way to the database, so background work is waited
        // for before the query.
        main::wait_for_background_work();
        // The first case's row is still in the table during the second, hence the newest row
        // alone.
        const auto rows = database::DesktopDB::get_instance()->select_query(
            "SELECT event_data FROM analytics WHERE event_name='User_Storage_BuyClicked' "
            "ORDER BY rowid DESC LIMIT 1",
            {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Json::parse(rows[0][0].as_text())["Plan"], std::string(c.plan));
        root()->push("popup");
        settle();
    }
}

// The storage tab's own profile block: its name rule (17 characters and
// "..." past 18 together), initials, contacts and ring.
TEST_F(SettingScreenTest, TheStorageTabShowsWhoIsSignedIn) {
    struct Case {
        Json changes;
        const char* name;
        const char* initials;
        const char* email;
        const char* number;
        const char* ring;
    } cases[] = {
        {{{"firstName", "ann"}, {"lastName", "LEE"}, {"userType", "PA"}},
         "Ann Lee",
         "AL",
         "asha@example.com",
         "+919876543210",
         "#ff0078ad"},
        {{{"firstName", "abcdefghij"}, {"lastName", "klmnopqrst"}},
         "Abcdefghij...",
         "AK",
         "asha@example.com",
         "+919876543210",
         "#29000000"},
        {{{"firstName", "abcdefghijklmnopqrst"}, {"lastName", nullptr}, {"emailId", nullptr}},
         "Abcdefghijklmnopq...",
         "AB",
         "+919876543210",
         "",
         "#29000000"},
        {{{"userType", "PA"}, {"allowStoragePurchase", "D"}},
         "Asha Rao",
         "AR",
         "asha@example.com",
         "+919876543210",
         "#29000000"},
    };
    // "Abcdefghij Klmnopqrst" has 21 characters, so the last name gives way to "..." and the
    // 10-letter first name stays whole. A first name of 20 letters is itself cut to 17, ending in
    // "q". Without a last name the initials are the first two letters, "AB". Without an e-mail the
    // phone number moves up into its place and the number label is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        users_answer(c.changes);
        enter();
        auto* tab = root()
                        ->get_screen(sids::kScreen)
                        ->findChild<main::SettingSelective*>(sids::setting_selective);
        ASSERT_NE(tab, nullptr);
        // Searches below the tab and not the whole screen, so a label with the same id elsewhere
        // in the window cannot be read by mistake.
        auto label = [&](const char* id) {
            return tab->findChild<QLabel*>(id)->text().toStdString();
        };
        EXPECT_EQ(label(sids::user_name), c.name);
        EXPECT_EQ(label(sids::user_initials), c.initials);
        EXPECT_EQ(label(sids::user_email), c.email);
        EXPECT_EQ(label(sids::user_number), c.number);
        // The colour is compared as text in Qt's #AARRGGBB form. The opaque blue is expected just
        // for the "PA" account that may buy; a free account, or "PA" with purchases set to "D",
        // gets black at alpha 0x29, which is 41 of 255.
        EXPECT_EQ(tab->findChild<QWidget*>(sids::ring_widget)->property("ring_color").toString(),
                  c.ring);
        root()->push("popup");
        settle();
    }
}

TEST_F(SettingScreenTest, PurchaseRulesOpenTheirNotices) {
    // Unlike the "d" case above, "N" leaves the button usable, and the press is answered with a
    // notice.
    users_answer(Json{{"allowStoragePurchase", "N"}});
    enter();
    static_cast<QPushButton*>(w(sids::premium_btn))->click();
    settle();
    auto buy = popups_of<main::BuyStoragePop>(app_->window());
    ASSERT_EQ(buy.size(), 1u);
    EXPECT_EQ(buy[0]->pop_title->text(), "Buy Storage");
    root()->push("popup");
    settle();

    // Lower-case "y" and "m" must count as a family member, who is sent to the subscription notice
    // and not to the plan page.
    users_answer(Json{{"isFamilyMember", "y"}, {"familyMemberType", "m"}});
    enter();
    static_cast<QPushButton*>(w(sids::premium_btn))->click();
    settle();
    auto manage = popups_of<main::PaidPlanRemoveConfirmPop>(app_->window());
    ASSERT_FALSE(manage.empty());
    // Takes the last popup found, as this check asks for at least one and not for an exact number.
    EXPECT_EQ(manage.back()->pop_title->text(), "Manage Subscription");
    // Covers both halves of the test: neither notice may open a page as well.
    EXPECT_TRUE(opened_.empty());
}

// Each portal link opens its page and records the option the user chose,
// the trash also when the service refuses its one-time link.
TEST_F(SettingScreenTest, PortalLinksOpenTheirPagesAndRecordTheOption) {
    users_answer(Json::object());
    initialize::set_config_key("faqURL", "https://web.orvacloud.test/faq");
    enter();
    static_cast<QPushButton*>(w(sids::trash_btn))->click();
    settle();
    ASSERT_EQ(opened_.size(), 1u);
    // The nonce comes from the service, so just the part before it is compared.
    EXPECT_EQ(opened_[0].rfind("https://web.orvacloud.test/trash?nonce=", 0), 0u);
    no_loader_open();
    // Refuses the next one-time link. The press must still lead somewhere, so the public site
    // opens without a nonce.
    double_->script("nonceAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    static_cast<QPushButton*>(w(sids::trash_btn))->click();
    settle();
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1], client::public_web_site());
    no_loader_open();
    static_cast<QPushButton*>(w(sids::faq_btn))->click();
    settle();
    ASSERT_EQ(opened_.size(), 3u);
    EXPECT_EQ(opened_[2], "https://web.orvacloud.test/faq");

    main::wait_for_background_work();
    Json options = Json::array();
    for (const auto& r : database::DesktopDB::get_instance()->select_query(
             "SELECT event_data FROM analytics WHERE event_name='User_Option_Clicked' "
             "ORDER BY rowid",
             {})) {
        const Json data = Json::parse(r[0].as_text());
        options.push_back(data["Option"]);
        EXPECT_TRUE(data.contains("App Version"));
    }
    // The second "View Trash" is the press whose link was refused: the option is recorded for what
    // the user chose, not for how the request ended.
    EXPECT_EQ(options, Json::array({"View Trash", "View Trash", "FAQ"}));
}

TEST_F(SettingScreenTest, AFailedAccountCallGoesBackToTheTray) {
    // Two failures are scripted, so a second request for the account would fail as well.
    double_->script("usersAPI", Json::array({{{"status", 500}, {"code", "X"}},
                                             {{"status", 500}, {"code", "X"}}}));
    enter();
    // Without an account there is nothing to fill the window with, so it must not stay up half
    // empty.
    EXPECT_EQ(root()->current(), "orva_cloud_tray");
    no_loader_open();
}

// Finds the storage bar by id and type, and gives null if the screen has none.
main::StackedBar* bar_of(root::Screen* screen) {
    return screen->findChild<main::StackedBar*>(sids::current_storage_layout);
}

// An owner sees the members' rows; leaving the window lets them go.
TEST_F(SettingScreenTest, FamilyOwnerSeesTheMembers) {
    // 3221225472 bytes are 3 GB and 10737418240 are 10 GB, the pair expected in the family text
    // below. The members' own 1 GB is not added on top.
    users_answer(Json{{"isFamilyMember", "Y"},
                      {"familyMemberType", "O"},
                      {"paidPlan", {{"endDate", 4102444800000LL}}},
                      {"quota",
                       {{"totalAllocatedQuota", 10737418240LL},
                        {"totalUsedQuota", 3221225472LL},
                        {"familyMembersUsedQuota", 1073741824LL},
                        {"familyPlanQuota", 10737418240LL}}}});
    enter();
    no_loader_open();
    auto* tab = w(sids::setting_selective);
    EXPECT_TRUE(w(sids::family_share_layout)->isVisibleTo(tab));
    EXPECT_FALSE(w(sids::family_details_layout)->isVisibleTo(tab));
    // The count leaves the owner out: one member here, yet two rows below, the first of them the
    // owner's.
    EXPECT_NE(text(sids::members_number).find("1 Member(s)"), std::string::npos);
    EXPECT_NE(text(sids::family_quota).find("( 3 GB / 10 GB )"), std::string::npos);
    auto* tab_widget = root()
                           ->get_screen(sids::kScreen)
                           ->findChild<main::SettingSelective*>(sids::setting_selective);
    const auto rows = tab_widget->family_rows();
    ASSERT_EQ(rows.size(), 2u);
    auto* first = rows[0]->findChild<QLabel*>(sids::member_name);
    EXPECT_TRUE(first->text().contains("Meera Rao"));
    EXPECT_TRUE(first->text().contains("Owner"));
    EXPECT_EQ(main::setting_model().family_data.size(), 2u);
    EXPECT_TRUE(w(sids::family_share_widgets)->isVisibleTo(tab));

    root()->push("popup");
    settle();
    // The family list sits in the shared setting model and not in the screen, so leaving has to
    // empty it or the next visit would start with old members.
    EXPECT_TRUE(main::setting_model().family_data.empty());
}

// A member sees the share's size and opens its members in a popup.
TEST_F(SettingScreenTest, FamilyMemberOpensTheMembersPopup) {
    users_answer(Json{{"isFamilyMember", "y"},
                      {"familyMemberType", "m"},
                      {"quota", {{"familyPlanQuota", 10737418240LL}}}});
    enter();
    auto* tab = w(sids::setting_selective);
    // The member gets the details link where the owner gets the list, so exactly one of the two
    // layouts may show.
    EXPECT_FALSE(w(sids::family_share_layout)->isVisibleTo(tab));
    ASSERT_TRUE(w(sids::family_details_layout)->isVisibleTo(tab));
    EXPECT_NE(text(sids::family_details_title).find("Family Share (10 GB)"), std::string::npos);
    static_cast<QPushButton*>(w(sids::family_details_title))->click();
    settle();
    auto pops = popups_of<main::FamilyStoragePop>(app_->window());
    ASSERT_EQ(pops.size(), 1u);
    // The popup lists two people, as many as the owner's own view has rows.
    EXPECT_EQ(pops[0]->rv_family_storage->count(), 2);
}

// A failed members request ends the fill after the account id: the
// loader closes and no half-filled share shows.
TEST_F(SettingScreenTest, AFailedFamilyRequestClosesTheLoader) {
    users_answer(Json{{"isFamilyMember", "Y"}, {"familyMemberType", "O"}});
    // The account request succeeds and the members request fails, twice over in case it is sent
    // again.
    double_->script("familyStorageMembers", Json::array({{{"status", 500}, {"code", "X"}},
                                                         {{"status", 500}, {"code", "X"}}}));
    enter();
    EXPECT_EQ(root()->current(), sids::kScreen);
    no_loader_open();
    // Shows how far the fill got: the account id is set before the members request, while the size
    // text and the bar come after it and must stay unfilled.
    EXPECT_EQ(text(sids::oc_uid), "OCUID: OC1001");
    EXPECT_EQ(text(sids::total_size).find("used out of"), std::string::npos);
    EXPECT_TRUE(bar_of(root()->get_screen(sids::kScreen))->values().empty());
}

// Figures that are missing, zero or not numbers draw an empty bar, and
// the loader never stays open.
TEST_F(SettingScreenTest, OddQuotaFiguresDrawAnEmptyBar) {
    // The cases are a quota without keys, one with zeros, one with text and null for numbers, and
    // one that is no object at all. The helper's shallow merge puts each in place of the whole
    // sample quota.
    for (const Json& quota :
         {Json::object(), Json{{"totalAllocatedQuota", 0}, {"totalUsedQuota", 0}},
          Json{{"totalAllocatedQuota", "lots"}, {"photoUsage", nullptr}, {"videoUsage", "7"}},
          Json("none")}) {
        SCOPED_TRACE(quota.dump());
        users_answer(Json{{"quota", quota}});
        enter();
        no_loader_open();
        auto* bar = bar_of(root()->get_screen(sids::kScreen));
        ASSERT_NE(bar, nullptr);
        // The bar still gets its six values here, unlike after a failed members request, where the
        // list stays empty.
        EXPECT_EQ(bar->values().size(), 6u);
        // With nothing above zero to share out, no segment may come back; a division by a zero
        // total would show up here.
        EXPECT_TRUE(main::StackedBar::segments(bar->values(), bar->colors(), QRectF(0, 0, 100, 10))
                        .empty());
        // Rendering into a pixmap makes the widget paint itself even though the window is not
        // shown.
        bar->grab();  // paints without failing
        root()->push("popup");
        settle();
    }
}

TEST_F(SettingScreenTest, PromotionsOpenTheirPopup) {
    // A promotional quota of 1 GB is the difference from the sample account: it enables the button
    // and hides the text about earning storage.
    users_answer(
        Json{{"quota",
              {{"totalAllocatedQuota", 5368709120LL}, {"totalPromotionalQuota", 1073741824LL}}}});
    enter();
    EXPECT_EQ(utils_ui::widget_attribute(w(sids::promo_button), "disabled"), false);
    EXPECT_FALSE(w(sids::promo_label_content)->isVisibleTo(w(sids::setting_selective)));
    static_cast<QPushButton*>(w(sids::promo_button))->click();
    settle();
    auto pops = popups_of<main::PromotionsPop>(app_->window());
    ASSERT_EQ(pops.size(), 1u);
    EXPECT_EQ(pops[0]->rv_PromotionalStorage->count(), 1);
}

// Once the network is back, the settings window shows again.
TEST_F(SettingScreenTest, NetworkRestoreShowsTheWindowAgain) {
    users_answer(Json::object());
    enter();
    auto* tab = root()
                    ->get_screen(sids::kScreen)
                    ->findChild<main::SettingSelective*>(sids::setting_selective);
    ASSERT_NE(tab, nullptr);
    // Cuts the delay to 10 ms so the test need not wait a full second. The setting is static, so
    // it is put back to 1000 at the end for later tests.
    main::SettingSelective::set_restore_delay_ms(10);
    // Called while the settings window still shows; the test then leaves it, so the return to it
    // can come from nothing but the delayed restore.
    tab->network_restore_selectnsync();
    root()->push("popup");
    settle();
    // settle() does not wait for a timer that has yet to fire, so the return is polled for.
    EXPECT_TRUE(wait_until([&] { return root()->current() == sids::kScreen; }));
    main::SettingSelective::set_restore_delay_ms(1000);
}

// Entered without the network: the network gate takes over (its count
// rises, the window is not re-entered meanwhile, the client stays up) and
// a fresh window shows once the service answers again.
TEST_F(SettingScreenTest, AnEntryWithoutTheNetworkWaitsBehindTheNetworkGate) {
    users_answer(Json::object());
    // Failure counts are kept outside the app object, so a count left by an earlier test would
    // satisfy the wait for 3 too early.
    main::reset_network_gates();
    // Shortens the retry unit to 20 ms, so several failures fit into the test. It is set to 5000
    // again at the end.
    main::set_network_retry_unit_ms(20);
    const Json port = double_->port();
    // Nothing is expected to answer on port 1, so the network check fails while the double itself
    // stays up for later.
    initialize::set_config_key("testNetworkPort", 1);
    // Pushed without settle(), as the test follows the gate through wait_until() from here on.
    root()->push(sids::kScreen);
    ASSERT_TRUE(wait_until([&] { return root()->current() == "popup"; }));
    auto* popup = root()->get_screen("popup");
    EXPECT_EQ(utils_ui::widget_attribute(popup->widget("popup_title"), "text"), "Network Error");
    const std::string work = "network_restore_settings_screen";
    // Three failures prove that the gate has gone round several times; the popup must still be
    // showing after them.
    ASSERT_TRUE(wait_until([&] { return main::network_fail_count(work) >= 3; }));
    EXPECT_EQ(root()->current(), "popup");
    const auto views = [] {
        return database::DesktopDB::get_instance()
            ->select_query("SELECT 1 FROM analytics WHERE event_name='User_Screen_View'", {})
            .size();
    };
    // One view is logged for the first entry. A gate that re-entered the window on every retry
    // would have added more by now.
    EXPECT_EQ(views(), 1u);

    initialize::set_config_key("testNetworkPort", port);
    // Waits for the gate to finish before looking at the screen, so a retry still under way is not
    // taken for the result.
    ASSERT_TRUE(wait_until([&] { return !main::network_gate_waiting(work); }));
    EXPECT_TRUE(wait_until([&] { return root()->current() == sids::kScreen; }));
    settle();
    EXPECT_EQ(exits_, 0);
    // The second view belongs to the fresh window, and no exit was asked for in between.
    EXPECT_EQ(views(), 2u);
    main::set_network_retry_unit_ms(5000);
    main::reset_network_gates();
}

// ---- the about tab ----

class AboutTabTest : public SettingScreenTest {
protected:
    void SetUp() override {
        SettingScreenTest::SetUp();
        // The label test expects "Version 2.00.21", so the part from "~" on is not shown.
        initialize::set_config_key("appVersion", "2.00.21~1.8");
        initialize::set_config_key("appUpdateScheduleTime", 3600);
        // The page addresses and the version are put in the config before enter(), so the tab
        // finds them when it is built or filled.
        initialize::set_config_key("termofServiceURL", "https://web.orvacloud.test/terms");
        initialize::set_config_key("privacyPolicyURL", "https://web.orvacloud.test/privacy");
        users_answer(Json::object());
        enter();
        static_cast<QPushButton*>(w(sids::oc_about))->click();
        // Entering has already talked to the service. Dropping those requests lets a test count
        // just the ones its own check makes.
        double_->clear_requests();
    }
    void TearDown() override {
        // A check can leave a periodic job armed in the shared scheduler, so it is dropped before
        // the app is taken down.
        initialize::scheduler_ids().reset();
        SettingScreenTest::TearDown();
    }
    void check_for_updates() {
        static_cast<QPushButton*>(w(sids::software_update_btn))->click();
        settle();
    }
    main::SettingAbout* tab() {
        return root()
            ->get_screen(sids::kScreen)
            ->findChild<main::SettingAbout*>(sids::setting_about);
    }
};

TEST_F(AboutTabTest, PagesOpenInTheBrowser) {
    EXPECT_EQ(text(sids::version_label), "Version 2.00.21");
    static_cast<QPushButton*>(w(sids::terms_btn))->click();
    static_cast<QPushButton*>(w(sids::privacy_btn))->click();
    // Compares the whole list, so an extra page or a swapped order fails too.
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://web.orvacloud.test/terms",
                                                 "https://web.orvacloud.test/privacy"}));
}

// Without a network only the status line changes; leaving the tab clears it.
TEST_F(AboutTabTest, NoNetworkShowsTheStatusLine) {
    // Removes any job armed while the window was set up, so that pending() below speaks for this
    // check alone.
    initialize::scheduler_ids().clear("app_update_schd");
    initialize::set_config_key("testNetworkPort", 1);
    check_for_updates();
    EXPECT_EQ(text(sids::update_label), "* Internet connectivity is lost.");
    // The check must stop at the network test, before the service is asked and before the periodic
    // job is armed.
    EXPECT_TRUE(double_->requests("appVersionAPI").empty());
    EXPECT_FALSE(initialize::scheduler_ids().pending("app_update_schd"));
    EXPECT_TRUE(popups_of<main::AppUpdatePop>(app_->window()).empty());
    no_loader_open();
    static_cast<QPushButton*>(w(sids::selective_sync))->click();
    EXPECT_EQ(text(sids::update_label), "");
}

// A current build gets the popup, which goes when the tab is left; a later
// version shows the update window.
TEST_F(AboutTabTest, TheCheckShowsThePopupOrTheUpdateWindow) {
    initialize::scheduler_ids().clear("app_update_schd");
    check_for_updates();
    EXPECT_EQ(double_->requests("appVersionAPI").size(), 1u);
    // Each check that reached the service arms the periodic check again.
    EXPECT_TRUE(initialize::scheduler_ids().pending("app_update_schd"));
    ASSERT_NE(tab()->popup(), nullptr);
    EXPECT_FALSE(tab()->popup()->dismissed());
    no_loader_open();
    static_cast<QPushButton*>(w(sids::oc_account))->click();
    // Both outcomes count as gone: the popup may already be destroyed, or still exist in its
    // dismissed state.
    EXPECT_TRUE(tab()->popup() == nullptr || tab()->popup()->dismissed());
    // Only the tab in view shows as chosen.
    for (const auto& [id, chosen] : std::vector<std::pair<const char*, bool>>{
             {sids::oc_account, true}, {sids::oc_about, false}, {sids::selective_sync, false}}) {
        EXPECT_EQ(static_cast<QPushButton*>(w(id))->isChecked(), chosen) << id;
    }

    // The service not answering counts as no update.
    static_cast<QPushButton*>(w(sids::oc_about))->click();
    // Fails the version request and one possible repeat. The user must then get the same popup as
    // with a current build, not an error.
    double_->script("appVersionAPI", Json::array({{{"status", 500}, {"code", "X"}},
                                                  {{"status", 500}, {"code", "X"}}}));
    check_for_updates();
    ASSERT_NE(tab()->popup(), nullptr);
    EXPECT_FALSE(tab()->popup()->dismissed());
    // Closed by hand so that it does not linger into the next check, which has to end in the
    // update window.
    tab()->popup()->dismiss();

    // 9.0.0 is above the running 2.00.21 and the lowest supported 1.0.0 is below it, so the build
    // is outdated but still supported.
    double_->control("POST", "/__control/version",
                     Json{{"latestAppVersion", "9.0.0"},
                          {"lowestSupportedVersion", "1.0.0"},
                          {"downloadURL", "https://downloads.example.com/Setup.exe"}}
                         .dump());
    check_for_updates();
    // The update window is a screen of its own and takes the place of the settings window, where
    // the earlier checks just laid a popup over the tab.
    EXPECT_EQ(root()->current(), "updatewin");
    no_loader_open();
}

}  // namespace
}  // namespace orvacloud::testing
