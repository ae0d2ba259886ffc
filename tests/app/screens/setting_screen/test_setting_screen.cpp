// The settings window driven as a user would, with the client talking to
// the service double.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "local_store/local_store.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/popups.h"
#include "ui/screens/setting_screen/ids.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace sids = main::setting_ids;

class SettingScreenTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double();
        database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
        ASSERT_TRUE(client::request_otp("", "9876543210"));
        auto record = client::verify_otp(double_->otp("+919876543210"), "", "9876543210");
        ASSERT_TRUE(record) << record.error();
        ASSERT_EQ(local_store::store_login_details(*record), ReturnCode::success);
        const Json& tokens = (*record)["authToken"];
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end,
                                        (*record)["userId"].get<std::string>(),
                                        tokens["accessToken"], tokens["refreshToken"]);
        utils_ui::set_browser_hook([this](const QString& url) {
            opened_.push_back(url.toStdString());
            return true;
        });
        auto& app = make_app();
        app.root()->transition().none = true;
        app.root()->push("popup");
    }

    root::Root* root() { return main::running_root(); }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            drain_events();
            main::wait_for_background_work();
        }
        drain_events();
    }
    void enter() {
        root()->push(sids::kScreen);
        settle();
    }
    QWidget* w(const char* id) { return root()->get_screen(sids::kScreen)->widget(id); }
    std::string text(const char* id) {
        if (auto* l = qobject_cast<QLabel*>(w(id))) return l->text().toStdString();
        return qobject_cast<QPushButton*>(w(id))->text().toStdString();
    }
    void no_loader_open() {
        for (auto* loader : popups_of<main::PopupWindow>(app_->window())) {
            EXPECT_FALSE(loader->is_open());
        }
    }
    // The users answer as the double gives it, with `changes` over it.
    void users_answer(const Json& changes) {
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
    EXPECT_EQ(text(sids::user_initials), "AR");
    EXPECT_EQ(text(sids::user_email), "asha@example.com");
    EXPECT_EQ(text(sids::user_mobile), "+919876543210");
    EXPECT_EQ(text(sids::premium_btn), "View Plans");
    EXPECT_EQ(text(sids::premium_title), "Go");
    EXPECT_EQ(text(sids::oc_uid), "OCUID: OC1001");
    EXPECT_EQ(text(sids::total_size), "1024 MB used out of 5 GB storage");
    EXPECT_EQ(utils_ui::widget_attribute(w(sids::promo_btn), "disabled"), true);
    EXPECT_EQ(utils_ui::widget_attribute(w(sids::premium_btn), "disabled"), false);
    no_loader_open();
}

TEST_F(SettingScreenTest, BrandIdAccountsAndRefusedPurchasesGetNoPlanButton) {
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
    buy->click();
    buy->click();
    settle();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].rfind("file://", 0), 0u);
    EXPECT_EQ(double_->requests("selfCareRedirectionAPI").size(), 1u);
    EXPECT_EQ(utils_ui::widget_attribute(buy, "disabled"), false);
    no_loader_open();
}

TEST_F(SettingScreenTest, PurchaseRulesOpenTheirNotices) {
    users_answer(Json{{"allowStoragePurchase", "N"}});
    enter();
    static_cast<QPushButton*>(w(sids::premium_btn))->click();
    settle();
    auto buy = popups_of<main::BuyStoragePop>(app_->window());
    ASSERT_EQ(buy.size(), 1u);
    EXPECT_EQ(buy[0]->pop_title->text(), "Buy Storage");
    root()->push("popup");
    settle();

    users_answer(Json{{"isFamilyMember", "y"}, {"familyMemberType", "m"}});
    enter();
    static_cast<QPushButton*>(w(sids::premium_btn))->click();
    settle();
    auto manage = popups_of<main::PaidPlanRemoveConfirmPop>(app_->window());
    ASSERT_FALSE(manage.empty());
    EXPECT_EQ(manage.back()->pop_title->text(), "Manage Subscription");
    EXPECT_TRUE(opened_.empty());
}

TEST_F(SettingScreenTest, TrashOpensTheOneTimePortalLink) {
    users_answer(Json::object());
    enter();
    static_cast<QPushButton*>(w(sids::trash_btn))->click();
    settle();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].rfind("https://web.orvacloud.test/trash?nonce=", 0), 0u);
    no_loader_open();
}

TEST_F(SettingScreenTest, AFailedAccountCallGoesBackToTheTray) {
    double_->script("usersAPI", Json::array({{{"status", 500}, {"code", "X"}},
                                             {{"status", 500}, {"code", "X"}}}));
    enter();
    EXPECT_EQ(root()->current(), "orva_cloud_tray");
    no_loader_open();
}

}  // namespace
}  // namespace orvacloud::testing
