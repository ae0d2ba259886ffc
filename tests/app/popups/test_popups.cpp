// The shared popups: picker confirmations, share notices, the e-mail popup
// of a public link, the plan popups and the family storage list.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/lifecycle.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/plan_popups.h"
#include "ui/popups/popups.h"
#include "ui/popups/share_pop.h"
#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

using main::OrvaCloud;

// The folder picker as far as the popups see it: its widgets, and its
// actions in its model while it exists.
class PickerStandIn : public root::Screen {
public:
    // The object names double as the ids that checked() and enabled() look up in the screen, so
    // they must match the names the popups address: "sync_all", "sync_selective" and "cont_btn".
    PickerStandIn() {
        auto* layout = new QVBoxLayout(this);
        for (const char* id : {"sync_all", "sync_selective"}) {
            auto* box = new QCheckBox(id, this);
            box->setObjectName(id);
            layout->addWidget(box);
        }
        auto* b = new QPushButton("Continue", this);
        b->setObjectName("cont_btn");
        layout->addWidget(b);
        main::folder_picker_model().sync_everything_click = [this](bool value) {
            everything.push_back(value);
        };
    }
    ~PickerStandIn() override { main::folder_picker_model().sync_everything_click = nullptr; }
    // Copies the flag as it stands at the moment of the call, which lets a test tell "set before
    // continuing" from "set afterwards".
    void on_continue() { popup_cont_at_continue.push_back(main::folder_picker_model().popup_cont); }
    // One entry for each on_continue() call, so its size also counts the calls.
    std::vector<bool> popup_cont_at_continue;
    // The values passed to sync_everything_click, in call order; empty means the picker has not
    // been told yet.
    std::vector<bool> everything;
};

// A backup entry with just a path and a name. Tests compare whole rows, so an added key would have
// to appear on both sides.
Json row(const std::string& path, const std::string& name) {
    return Json{{"folder_path", path}, {"folder_name", name}};
}

class PopupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        make_app();
        // After the application registered the built screens: the stand-in wins.
        root::register_screen_class("SelectFoldersWin",
                                    [] { return std::make_unique<PickerStandIn>(); });
    }
    void TearDown() override {
        root::unregister_screen_class("SelectFoldersWin");
        AppTest::TearDown();
    }
    root::Root& root() { return *app_->root(); }
    PickerStandIn* picker() {
        root().push("folder_picker");
        return dynamic_cast<PickerStandIn*>(root().get_screen("folder_picker"));
    }
    // Needs the folder picker screen to exist already, so call picker() first; the same holds for
    // enabled().
    bool checked(const char* id) {
        return utils_ui::widget_attribute(root().get_screen("folder_picker")->widget(id), "active")
            .get<bool>();
    }
    // The attribute is stored in the negative sense, hence the inversion.
    bool enabled(const char* id) {
        return !utils_ui::widget_attribute(root().get_screen("folder_picker")->widget(id),
                                           "disabled")
                    .get<bool>();
    }
};

TEST_F(PopupTest, BackupPopupsDropEveryRowOfTheirFolderOnlyWhenAsked) {
    // "/d/a" appears twice, at the first and third place, so one removal has to take both rows and
    // leave b and c in their order.
    const std::vector<Json> rows = {row("/d/a", "a"), row("/d/b", "b"), row("/d/a", "a"),
                                    row("/d/c", "c")};
    // The popups work on the model's list directly, so no backup screen is needed here.
    main::backup_picker_model().backup_data = rows;
    (new main::BackupPop())->on_ok();  // no path: nothing goes
    EXPECT_EQ(main::backup_picker_model().backup_data, rows);

    (new main::BackupRemoveConfirmPop("/d/a"))->on_ok();  // OK keeps the folder
    EXPECT_EQ(main::backup_picker_model().backup_data, rows);
    (new main::BackupRemoveConfirmPop("/d/a"))->on_cancel();
    EXPECT_EQ(main::backup_picker_model().backup_data,
              (std::vector<Json>{row("/d/b", "b"), row("/d/c", "c")}));
    (new main::BackupPop("/d/zz"))->on_ok();
    // A path that matches no row removes nothing: the two rows left by the previous step remain.
    EXPECT_EQ(main::backup_picker_model().backup_data.size(), 2u);
}

// OK must raise popup_cont and then call the continue callback; cancel must close the model's open
// popup and call nothing.
TEST_F(PopupTest, RootFilesConfirmationSetsTheFlagBeforeContinuing) {
    auto* p = picker();
    auto* confirm = new main::RootFilesConfirmPop([p] { p->on_continue(); });
    confirm->open_popup();
    confirm->on_ok();
    // One entry holding true proves two things: the callback ran once, and the flag was already up
    // when it ran.
    EXPECT_EQ(p->popup_cont_at_continue, std::vector<bool>{true});

    auto& model = main::folder_picker_model();
    // The OK above left the flag raised; without this reset the check that cancel leaves it down
    // would fail.
    model.popup_cont = false;
    model.popup = new main::PopupWindow("", "");
    model.popup->open_popup();
    auto* cancel = new main::RootFilesConfirmPop([p] { p->on_continue(); });
    cancel->on_cancel();
    // Closing may finish, and the popup may be deleted, on a later turn of the loop. The check
    // below therefore accepts either a null pointer or a closed popup.
    drain_events();
    EXPECT_TRUE(model.popup.isNull() || !model.popup->is_open());
    EXPECT_FALSE(model.popup_cont);
    // Still the single entry from the OK half, so cancel did not continue.
    EXPECT_EQ(p->popup_cont_at_continue.size(), 1u);
}

TEST_F(PopupTest, SyncEverythingConfirmationSwitchesThePicker) {
    auto* p = picker();
    // One picked folder to start from.
    main::folder_picker_model().curr_folder_picker = {Json("k1")};
    (new main::ConfirmSyncPop())->on_ok();
    EXPECT_TRUE(checked("sync_all"));
    EXPECT_FALSE(checked("sync_selective"));
    EXPECT_TRUE(enabled("cont_btn"));
    // The check boxes and the button change within on_ok(), but the model's action is queued.
    // Testing for empty here and for one entry after draining pins down that order.
    EXPECT_TRUE(p->everything.empty());  // on the next turn of the loop
    drain_events();
    EXPECT_EQ(p->everything, std::vector<bool>{true});

    // Cancelling goes back to selective sync, where Continue depends on the selection: with no
    // folder picked it is disabled, with "k1" picked it is enabled.
    for (bool ticked : {false, true}) {
        main::folder_picker_model().curr_folder_picker.clear();
        if (ticked) main::folder_picker_model().curr_folder_picker.push_back(Json("k1"));
        (new main::ConfirmSyncPop())->on_cancel();
        EXPECT_FALSE(checked("sync_all"));
        EXPECT_TRUE(checked("sync_selective"));
        EXPECT_EQ(enabled("cont_btn"), ticked);
    }
}

TEST_F(PopupTest, ShareNoticeShowsItsTextOnceAndGoesToTheTrayOnce) {
    // The settings window the user moves on to, without its own network
    // check on entry: with no network here that check ends in the network
    // gate's notice, which on a loaded machine lands while the test looks.
    struct SettingsStandIn {
        // Registering in a constructor and unregistering in the destructor keeps the screen class
        // from leaking into later tests even when an ASSERT leaves this test early.
        SettingsStandIn() {
            root::register_screen_class("SettingWin",
                                        [] { return std::make_unique<root::Screen>(); });
        }
        ~SettingsStandIn() { root::unregister_screen_class("SettingWin"); }
    } settings_stand_in;
    root().push("openlink");
    main::Popup* p = main::open_popup_by_name(
        "PvtSharePop", Json{{"noti_message", "File [b]x[/b] shared successfully via OrvaCloud."}});
    auto* share = dynamic_cast<main::PvtSharePop*>(p);
    ASSERT_NE(share, nullptr);
    // The label took its text when the popup opened, so changing the field now must not alter what
    // is shown. The [b] tags are also expected to stay in the text as plain characters.
    share->noti_message = "changed later";
    EXPECT_EQ(share->share_message->text().toStdString(),
              "File [b]x[/b] shared successfully via OrvaCloud.");
    // The timer may be deleted along with its popup; the QPointer then turns null instead of
    // dangling, which the later check relies on.
    QPointer<QTimer> timer = share->close_timer;
    ASSERT_TRUE(timer && timer->isActive());
    share->on_ok();  // the user's OK before the timer
    EXPECT_EQ(root().current(), "orva_cloud_tray");
    root().push("setting_screen");
    // The timer was cancelled with the popup: it can no longer pull the user
    // back, however long the test waits.
    drain_events();
    EXPECT_TRUE(timer.isNull() || !timer->isActive());
    EXPECT_EQ(root().current(), "setting_screen");

    // Left alone it closes itself.
    auto* again =
        dynamic_cast<main::PvtSharePop*>(main::open_popup_by_name("PvtSharePop", Json::object()));
    // Restarts the popup's own timer with 20 ms, so the test sees the automatic close without
    // sitting through the normal delay.
    again->close_timer->start(20);
    ASSERT_TRUE(wait_until([&] { return root().current() == "orva_cloud_tray"; }));
}

// The cases mark the limits: spaces around the address are accepted but text around it is not, and
// the part after the last dot takes two to seven letters, so "abcdefg" passes while "abcdefgh",
// "c" and "c0m" fail.
TEST(EmailAddress, OneWholeCaseInsensitiveMatch) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"a@b.co", true},
        {"First.Last+tag@Example.COM", true},
        {" padded@example.com ", true},
        {"a@b.abcdefg", true},
        {"a@b.c", false},
        {"a@b.abcdefgh", false},
        {"a@b.c0m", false},
        {"a@b.c|m", false},
        {".lead@example.com", false},
        {"a..b@example.com", false},
        {"send to a@b.com now", false},
        {"a@b.com, c@d.com", false},
        {"", false},
        {"@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(main::is_valid_email(c.text), c.valid) << c.text;
}

// Later equals signs belong to the key, so "k=a=b=c" yields "a=b=c". A link without any equals
// sign, or an empty one, yields an empty key.
TEST(ShareKey, TextAfterTheFirstEqualsSign) {
    EXPECT_EQ(main::share_key_of("https://l.test/s?k=abc"), "abc");
    EXPECT_EQ(main::share_key_of("https://l.test/s?k=a=b=c"), "a=b=c");
    EXPECT_EQ(main::share_key_of("https://l.test/s"), "");
    EXPECT_EQ(main::share_key_of(""), "");
}

// Member types are matched by exact case: "M" and "O" are kept, "m" and "X" dropped, so five
// entries give three rows in the order of the answer: Asha, Meera, Ravi.
TEST(FamilyRows, OwnerAndMembersInServiceOrder) {
    const Json answer = Json::parse(R"({"familyDetails": [
        {"memberType": "M", "firstName": "Asha", "lastName": null, "emailId": "a@x.test",
         "usedSpace": 1073741824},
        {"memberType": "m", "firstName": "Lower", "lastName": "Case", "emailId": "l@x.test",
         "usedSpace": 1},
        {"memberType": "O", "firstName": "Meera", "lastName": "Rao", "emailId": "m@x.test",
         "usedSpace": 1610612736},
        {"memberType": "X", "firstName": "Other", "emailId": "o@x.test", "usedSpace": 5},
        {"memberType": "M", "firstName": "Ravi", "emailId": "r@x.test"}]})");
    const Json pictures{{"m@x.test", "/pics/m.png"}};
    // Pictures are looked up by e-mail address, with the third argument used when there is none.
    auto rows = client::family_rows(answer, pictures, "/res/uix/member_default_pic.png");
    ASSERT_EQ(rows.size(), 3u);
    // A null last name leaves the joining space, hence "Asha ". 1073741824 bytes is exactly 1024
    // MB and is still shown in MB; the 1610612736 bytes of the next row pass that limit and become
    // 1.5 GB.
    EXPECT_EQ(rows[0], (Json{{"member_pic_path", "/res/uix/member_default_pic.png"},
                             {"member_name", "Asha "},
                             {"data_used", "1024 MB"}}));
    EXPECT_EQ(rows[1]["member_pic_path"], "/pics/m.png");
    EXPECT_EQ(rows[1]["data_used"], "1.5 GB");
    // Ravi's entry has no usedSpace, which counts as zero.
    EXPECT_EQ(rows[2]["data_used"], "0 B");
    EXPECT_TRUE(client::family_rows(Json::object(), pictures, "/d.png").empty());
}

// A screen test answers the service calls with a fake client.
TEST_F(PopupTest, PopupsShowWhatTheInstalledClientAnswers) {
    // Overrides just the call this popup makes; the message given to failed() should reach the
    // error label unchanged.
    struct Refusing : client::Client {
        client::Result<client::Done> leave_family_plan() override {
            return client::Result<client::Done>::failed("Plans cannot change today.");
        }
    };
    client::install(std::make_shared<Refusing>());
    auto* p = dynamic_cast<main::PaidPlanRemoveConfirmPop*>(
        main::open_popup_by_name("PaidPlanRemoveConfirmPop", Json::object()));
    p->on_ok();
    const bool shown = wait_until([&] { return !p->error_label->text().isEmpty(); });
    // The fake is taken out before the ASSERT, since a failed ASSERT returns from the test and
    // would leave it answering for later ones.
    client::install(nullptr);
    ASSERT_TRUE(shown);
    EXPECT_EQ(p->error_label->text().toStdString(), "Plans cannot change today.");
    EXPECT_FALSE(p->dismissed());
}

// The e-mail popup and the plan popups against the service double.
class ServicePopupTest : public PopupTest {
protected:
    // The order matters: the service double must run before it can issue tokens, and the same
    // tokens go into both the stored login and the application state. Requests are cleared last so
    // that counts in a test cover its own calls.
    void SetUp() override {
        PopupTest::SetUp();
        start_service_double();
        database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
        const Json tokens = double_->session(user_, "dev-1");
        Json record{{"userId", user_},
                    {"firstName", "Test"},
                    {"emailId", "t@example.com"},
                    {"authToken",
                     {{"accessToken", tokens["accessToken"]},
                      {"refreshToken", tokens["refreshToken"]},
                      {"expiresIn", tokens["expiresIn"]}}}};
        ASSERT_EQ(local_store::store_login_details(record), ReturnCode::success);
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens["accessToken"], tokens["refreshToken"]);
        utils_ui::set_browser_hook([this](const QString& url) {
            browsed_.push_back(url.toStdString());
            // The page file is deleted soon after it is opened, so its content is read here,
            // inside the hook, and not later in the test.
            if (url.startsWith("file://")) {
                page_ = read_file(QUrl(url).toLocalFile().toStdString());
            }
            return true;
        });
        // Shortens the life of the page file to 50 ms so that a test can wait for its removal.
        main::set_self_care_page_lifetime_ms(50);
        double_->clear_requests();
    }
    // Opens the e-mail popup for a link; share_key takes a whole link, or an empty string for "no
    // link yet". Returns null if the popup is of another class.
    main::SharePop* open_share(const std::string& share_key) {
        root().push("openlink");
        // The screen's entry ends in a queued check of the link's name that
        // forgets any key: let it run before the key is set.
        main::wait_for_background_work();
        drain_events();
        main::openlink_model().share_key = share_key;
        // The brackets in the name let a test check that they reach the notice's text unchanged.
        main::openlink_model().obj_details =
            Json{{"objectType", "FE"}, {"objectName", "Plan [1].pdf"}};
        auto* p =
            dynamic_cast<main::SharePop*>(main::open_popup_by_name("SharePop", Json::object()));
        return p;
    }
    // Replaces the field's whole text and then presses one key. sendEvent() delivers
    // synchronously, so the chips and the error label can be checked as soon as this returns.
    void type(main::SharePop* p, const std::string& text, Qt::Key key) {
        p->link_email->setText(QString::fromStdString(text));
        // Qt gives a widget keyboard focus only within the active window, so the popup is
        // activated first.
        QApplication::setActiveWindow(p);
        p->link_email->setFocus();
        // The event carries a key code but no text, so the separator itself is not typed into the
        // field; the popup has to react to the code.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(p->link_email, &press);
    }
    int analytics_rows() {
        return static_cast<int>(database::DesktopDB::get_instance()
                                    ->select_query("SELECT event_name FROM analytics", {})
                                    .size());
    }
    // The addresses in the model's own order, which is newest first.
    std::vector<std::string> chips() {
        std::vector<std::string> out;
        for (const auto& c : main::openlink_model().open_link_email_data)
            out.push_back(c["emailId"]);
        return out;
    }

    // The double's session, the stored login record and the application state all have to name
    // this same user.
    std::string user_ = "u1001";
    // Each URL handed to the browser hook, in order; the hook records it and opens nothing.
    std::vector<std::string> browsed_;
    std::string page_;
};

TEST_F(ServicePopupTest, AddressesBecomeChipsNewestFirstWithoutDuplicates) {
    auto* p = open_share("https://l.test/s?k=KEY1");
    type(p, "a@example.com", Qt::Key_Comma);
    type(p, "B@Example.com", Qt::Key_Return);
    type(p, "b@example.COM", Qt::Key_Space);  // the same address in other case
    type(p, "not an address", Qt::Key_Return);
    // Four entries leave two chips: the third repeats the second in other case and the fourth is
    // no address. The spelling first typed is the one kept.
    EXPECT_EQ(chips(), (std::vector<std::string>{"B@Example.com", "a@example.com"}));
    EXPECT_NE(p->sharepop_error_label->text().indexOf("Invalid/Incomplete Email Id"), -1);
    // Rejected text stays in the field so that the user can correct it.
    EXPECT_EQ(p->link_email->text(), "not an address");
    EXPECT_TRUE(p->sharepop_button->isEnabled());
    p->remove_content("a@example.com");
    EXPECT_EQ(chips(), std::vector<std::string>{"B@Example.com"});
}

TEST_F(ServicePopupTest, SuccessfulSendMailsEveryChipAndRecordsTheEvent) {
    auto* p = open_share("https://l.test/s?k=KEY1=x");
    type(p, "a@example.com", Qt::Key_Return);
    // Typed without a closing separator key: pressing the button must pick up this pending text as
    // a second recipient.
    p->link_email->setText("last@example.com");
    // After a successful send the popup deletes itself; the guard turning null marks the end of
    // the send, and p must not be used from then on.
    QPointer<main::SharePop> guard(p);
    p->sharepop_button_press();
    ASSERT_TRUE(wait_until([&] { return guard.isNull(); }));
    auto sent = double_->requests("linkEmailShareAPI");
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0]["body"].get<std::string>());
    // The model holds the whole link, while the request carries what follows its first equals
    // sign, here "KEY1=x" with its own equals sign intact.
    EXPECT_EQ(body["shareKey"], "KEY1=x");
    EXPECT_EQ(body["recipients"], Json::parse(R"([{"emailId": "a@example.com"},
                                                  {"emailId": "last@example.com"}])"));
    EXPECT_TRUE(main::openlink_model().open_link_email_data.empty());
    EXPECT_EQ(analytics_rows(), 1);
    auto notices = popups_of<main::PvtSharePop>(app_->window());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->share_message->text().toStdString(),
              "File Plan [1].pdf shared successfully via OrvaCloud.");
    // A public link's notice, not a private share's.
    EXPECT_EQ(notices[0]->windowTitle(), "Public Share");
}

TEST_F(ServicePopupTest, FailedSendKeepsTheAddressesAndRecordsNothing) {
    // Makes the double answer the send with a failure, so everything that follows success
    // (clearing the chips, the event, the notice) must stay undone.
    double_->script("linkEmailShareAPI", Json::array({{{"status", 500}, {"code", "NMS500"}}}));
    auto* p = open_share("https://l.test/s?k=KEY1");
    type(p, "a@example.com", Qt::Key_Return);
    p->sharepop_button_press();
    ASSERT_TRUE(
        wait_until([&] { return p->sharepop_error_label->text().contains("share failed"); }));
    EXPECT_EQ(chips(), std::vector<std::string>{"a@example.com"});
    EXPECT_EQ(analytics_rows(), 0);
    EXPECT_FALSE(p->dismissed());
    EXPECT_TRUE(popups_of<main::PvtSharePop>(app_->window()).empty());
}

// With neither link nor address, the missing address is reported first; once a chip exists, the
// missing link is. The chip survives that refusal.
TEST_F(ServicePopupTest, SendWithoutLinkOrAddressesAsksNothingOfTheService) {
    auto* p = open_share("");
    p->sharepop_button_press();  // no chips
    EXPECT_NE(p->sharepop_error_label->text().indexOf("Please Enter Email Id"), -1);
    type(p, "a@example.com", Qt::Key_Return);
    p->sharepop_button_press();  // no link yet
    EXPECT_NE(p->sharepop_error_label->text().indexOf("Create the link"), -1);
    EXPECT_TRUE(logged("Share key is None"));
    EXPECT_EQ(chips(), std::vector<std::string>{"a@example.com"});
    // The request would be made in the background, so pending work has to finish before an empty
    // request list proves anything.
    main::wait_for_background_work();
    drain_events();
    EXPECT_TRUE(double_->requests("linkEmailShareAPI").empty());
}

TEST_F(ServicePopupTest, RefusedLeaveKeepsThePopupWithItsMessage) {
    double_->script("leaveFamily", Json::array({{{"status", 500}, {"code", "X"}}}));
    auto* p = dynamic_cast<main::PaidPlanRemoveConfirmPop*>(
        main::open_popup_by_name("PaidPlanRemoveConfirmPop", Json::object()));
    p->on_ok();
    ASSERT_TRUE(wait_until([&] { return !p->error_label->text().isEmpty(); }));
    EXPECT_EQ(p->error_label->text().toStdString(), "Something went wrong. Please try again.");
    EXPECT_FALSE(p->dismissed());
    // The self-care page is requested after a successful leave, so a refused one must not get that
    // far.
    EXPECT_TRUE(double_->requests("selfCareRedirectionAPI").empty());
}

TEST_F(ServicePopupTest, LeavingOpensTheSelfCarePageFromAPrivateFileThatGoesAway) {
    root().push("setting_screen");
    auto* p = dynamic_cast<main::PaidPlanRemoveConfirmPop*>(
        main::open_popup_by_name("PaidPlanRemoveConfirmPop", Json::object()));
    p->on_ok();
    // The hook has both recorded the URL and read the page by the time this wait ends.
    ASSERT_TRUE(wait_until([&] { return !browsed_.empty(); }));
    ASSERT_EQ(browsed_.size(), 1u);
    EXPECT_EQ(browsed_[0].rfind("file://", 0), 0u);
    EXPECT_NE(page_.find("Manage storage"), std::string::npos);
    const std::string file = QUrl(QString::fromStdString(browsed_[0])).toLocalFile().toStdString();
    // The file goes by itself after the shortened lifetime; it may already be gone here, which is
    // why the page text above comes from the hook's copy.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(file); }));
    ASSERT_TRUE(wait_until([&] { return root().current() == "orva_cloud_tray"; }));
    EXPECT_EQ(double_->requests("leaveFamily").size(), 1u);
}

TEST_F(ServicePopupTest, FamilyMembersAreListed) {
    auto* p = main::open_popup_by_name("FamilyStoragePop", Json::object());
    auto* list = p->findChild<QListWidget*>("rv_family_storage");
    // The list fills when the service's answer arrives, not when the popup opens, hence the wait.
    ASSERT_TRUE(wait_until([&] { return list->count() == 2; }));
    ASSERT_EQ(main::setting_model().family_storage_data.size(), 2u);
    EXPECT_EQ(main::setting_model().family_storage_data[0]["member_name"], "Meera Rao");
    EXPECT_EQ(main::setting_model().family_storage_data[0]["data_used"], "2 GB");
}

TEST_F(ServicePopupTest, PromotionsAreListedWhenThePopupOpens) {
    // A leftover entry shows that the answer replaces the list and is not added to it: one row is
    // expected, not two.
    main::setting_model().promo_data = {Json("stale")};
    auto* p = main::open_popup_by_name("PromotionsPop", Json::object());
    auto* list = p->findChild<QListWidget*>("rv_PromotionalStorage");
    ASSERT_TRUE(wait_until([&] { return list->count() == 1; }));
    EXPECT_EQ(p->findChild<QLabel*>("pop_title")->text(), "<b>Promotional Storage (1024 MB)</b>");
    ASSERT_EQ(main::setting_model().promo_data.size(), 1u);
    EXPECT_EQ(main::setting_model().promo_data[0]["promo_data"], "Welcome bonus (1024 MB)");
    EXPECT_TRUE(list->item(0)->text().startsWith("Welcome bonus (1024 MB)\nExpiring on "));
}

TEST_F(ServicePopupTest, ARefusedOrBrokenPromotionsAnswerLeavesTheListAsItWas) {
    main::setting_model().promo_data = {Json("kept")};
    double_->script("usersPromotionAPI", Json::array({Json{{"status", 500}}}));
    auto* p = main::open_popup_by_name("PromotionsPop", Json::object());
    // Seeing the request arrive is not enough: the answer still has to be handled in the
    // background and on the event loop before "nothing changed" means anything.
    ASSERT_TRUE(wait_until([&] { return !double_->requests("usersPromotionAPI").empty(); }));
    main::wait_for_background_work();
    drain_events();
    EXPECT_EQ(main::setting_model().promo_data, std::vector<Json>{Json("kept")});
    EXPECT_EQ(p->findChild<QLabel*>("pop_title")->text(), "");

    // A successful status whose body has the total but no list of promotions. The title is set
    // from the total, "10 B", before the missing part raises the logged error, and the model's
    // list stays untouched.
    double_->script(
        "usersPromotionAPI",
        Json::array(
            {Json{{"status", 200}, {"body", Json{{"summary", {{"totalPromotionQuota", 10}}}}}}}));
    auto* q = main::open_popup_by_name("PromotionsPop", Json::object());
    ASSERT_TRUE(
        wait_until([&] { return logged("Error occurred while opening promotions pop - "); }));
    EXPECT_EQ(q->findChild<QLabel*>("pop_title")->text(), "<b>Promotional Storage (10 B)</b>");
    EXPECT_EQ(main::setting_model().promo_data, std::vector<Json>{Json("kept")});
}

TEST_F(ServicePopupTest, FamilyPopupWithoutNetworkWaitsAndReturnsToSettings) {
    root().push("setting_screen");
    // The window's own network check on entry ends first: only the popup's
    // check meets the lost network.
    main::wait_for_background_work();
    drain_events();
    // Names under .invalid are reserved and never resolve, so the popup's network check fails
    // without depending on the machine's real network.
    initialize::set_config_key("testNetworkHost3", "no-such-host.invalid");
    initialize::set_config_key("testNetworkHost4", "no-such-host.invalid");
    // The popup may be deleted when the network notice takes over, so a plain pointer could dangle
    // by the time it is checked.
    QPointer<main::Popup> p = main::open_popup_by_name("FamilyStoragePop", Json::object());
    ASSERT_TRUE(wait_until([&] { return root().current() == "popup"; }));
    EXPECT_TRUE(p.isNull() || p->dismissed());
    auto* text = root().get_screen("popup")->findChild<QLabel*>("popup_text");
    EXPECT_TRUE(text->text().contains("Retrying in 5 secs"));
    // Pointing the hosts at the local machine again lets a later retry succeed, which should lead
    // back to the settings screen by itself.
    initialize::set_config_key("testNetworkHost3", "127.0.0.1");
    initialize::set_config_key("testNetworkHost4", "127.0.0.1");
    ASSERT_TRUE(wait_until([&] { return root().current() == "setting_screen"; }));
}

}  // namespace
}  // namespace orvacloud::testing
