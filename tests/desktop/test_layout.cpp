// Every screen of the screens table, the settings window's tabs and every
// popup, with sample content, at the window size the client takes on this
// display (xsession.sh gives it 1366x768 or 2560x1440): the layout rules of
// layout_check.h hold on each, and so do those of screen_check.h on the
// picture the X server shows of it; a character typed into each text box
// shows.  A failure saves that picture under ORVACLOUD_CAPTURE_DIR.  With
// ORVACLOUD_GALLERY_DIR set, each picture is also saved there as <name>.png
// (scripts/gallery.sh).
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "app/app.h"
#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "client/client.h"
#include "client/share.h"
#include "desktop/desktop_fixture.h"
#include "desktop/layout_check.h"
#include "desktop/screen_check.h"
#include "lifecycle/app_update.h"
#include "lifecycle/logout.h"
#include "shared_state/config.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/banners.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/screens/setting_screen/setting_about.h"
#include "ui/screens/trivia/trivia_screen.h"
#include "ui/shell/root.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// What the popups' callers put in them.
Json popup_sample(const std::string& name) {
    static const std::map<std::string, Json> samples = {
        {"BackupPop",
         {{"pop_title", "Cannot add folder"},
          {"popup_content", "This folder is already backed up."}}},
        {"BackupRemoveConfirmPop",
         {{"pop_title", "Remove folder from backup"},
          {"popup_content", "Are you sure you don\u2019t want to backup this folder?"}}},
        {"BuyStoragePop",
         {{"pop_title", "Buy Storage"},
          {"popup_content",
           "Current subscriptions are open for Orva SIM customers\nonly. Please check this "
           "page later for updates in our\npolicy"}}},
        {"PaidPlanRemoveConfirmPop",
         {{"pop_title", "Manage Subscription"},
          {"popup_content",
           "You are part of family storage share\n\nIf you want to buy paid plan you first "
           "need to leave\nfamily storage share."},
          {"popup_content2", "* Terms and Conditions apply"}}},
        {"ConfirmSyncPop",
         {{"popup_content",
           "Are you sure you want to sync all your files from OrvaCloud to\nyour computer? "
           "This will consume 2 KB of disk space."}}},
        {"PvtSharePop", {{"noti_message", "File plan.pdf shared."}}},
    };
    auto it = samples.find(name);
    return it == samples.end() ? Json::object() : it->second;
}

class DesktopLayout : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        main::TriviaPage::set_delays_ms(300, 3600 * 1000);
        // Pictures the same from run to run: no blinking text cursor.
        QApplication::setCursorFlashTime(0);
        const char* dir = std::getenv("ORVACLOUD_GALLERY_DIR");
        if (dir != nullptr && *dir != '\0') gallery_ = dir;
        if (!gallery_.empty()) fs::create_directories(gallery_);
    }

    // Checks `window` under `name` on the display, and saves its picture
    // into the gallery.
    void check(const std::string& name, QWidget* window) {
        ASSERT_TRUE(wait_until([&] { return x_viewable(window); }, kEventWait))
            << name << " is not on screen";
        settle();
        // A window whose texts just changed lays itself out again over a
        // few turns of the event loop: what is judged is where it comes
        // to rest.
        auto faults = layout_faults(window);
        for (int i = 0; i < 20 && !faults.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            settle();
            faults = layout_faults(window);
        }
        for (const auto& f : faults) ADD_FAILURE() << name << ": " << f;
        checked_.push_back(name);
        const QImage shot = expect_on_screen(name, window);
        if (name.rfind("login", 0) == 0) {
            // The white heading keeps off the window's top: nothing of it in
            // the top 3 % of the window.
            int white = 0;
            for (int y = 0; y < shot.height() * 3 / 100; ++y) {
                for (int x = 0; x < shot.width(); ++x) white += qGray(shot.pixel(x, y)) > 230;
            }
            EXPECT_EQ(white, 0) << name << ": the heading touches the window's top";
        }
        if (!gallery_.empty()) {
            const std::string file = save_capture(shot, gallery_.string(), name);
            EXPECT_FALSE(file.empty()) << gallery_ / (name + ".png");
        }
        ASSERT_NO_FATAL_FAILURE(expect_typing_shows(name, window, shot));
    }

    void show_screen(const std::string& name, const Json& args) {
        auto* root = app_->root();
        if (name == "updatewin") {
            lifecycle::logout_win();
        } else {
            root->push(name, args, "left");
        }
        settle();
        if (name == "openlink") {
            // A link name and expiry of their own, not today's.
            auto* screen = root->get_screen("openlink");
            utils_ui::set_widget_attribute(screen->widget("link_name_input"), "text", "plan-link");
            utils_ui::set_widget_attribute(screen->widget("link_expiry_date"), "text",
                                           "15 Jun 2027");
        }
        if (name == "popup") {
            auto* screen = root->get_screen("popup");
            utils_ui::set_widget_attribute(screen->widget("popup_title"), "text", "OrvaCloud");
            utils_ui::set_widget_attribute(screen->widget("popup_text"), "text",
                                           "Loading please wait...");
        }
        ASSERT_TRUE(wait_until([&] { return root->current() == name; }, kEventWait)) << name;
        app_->show_window();
    }

    fs::path gallery_;
    std::vector<std::string> checked_;
};

TEST_F(DesktopLayout, EveryScreenAndPopupFitsTheWindow) {
    // The sync folder is only a name on the screens: it is not made.
    sign_in_with_drive(
        Json::array({{{"path", "Documents"}, {"type", "folder"}},
                     {{"path", "Photos"}, {"type", "folder"}},
                     {{"path", "Documents/plan.pdf"}, {"type", "file"}, {"size", 2048}}}),
        "/home/asha");
    auto& app = show_app();

    const Json plan = double_->object_at("u1001", "Documents/plan.pdf");
    Json item{{"objectName", "plan.pdf"}, {"objectKey", plan["objectKey"]}, {"objectType", "FE"}};
    client::save_share(Json{{"objectKey", plan["objectKey"]},
                            {"objectType", "FE"},
                            {"shareMessage", ""},
                            {"shareType", "R"},
                            {"shareRecipients", Json::parse(R"([
        {"recipientId": "ravi@corp.example.com", "recipientRole": "V", "operation": "A"},
        {"recipientId": "gita@example.com", "recipientRole": "E", "operation": "A"}])")}});
    item["shareKey"] = double_->object_at("u1001", "Documents/plan.pdf")["shareKey"];
    main::openlink_model().share_key = "https://l.orvacloud.test/s?k=SAMPLE";
    main::openlink_model().obj_details = Json{{"objectType", "FE"}, {"objectName", "plan.pdf"}};

    for (const auto& [name, entry] : app.root()->screens_data().items()) {
        if (!entry.is_object()) continue;
        const bool shares = name == "peershare" || name == "openlink";
        const Json args = shares             ? item
                          : name == "otpwin" ? Json{{"login_id", "asha@example.com"}}
                          : name == "qrmark" ? Json{{"qr_unique", "QR-SAMPLE-0001"}}
                                             : Json::object();
        ASSERT_NO_FATAL_FAILURE(show_screen(name, args));
        ASSERT_NO_FATAL_FAILURE(check(name, app.window()));
    }

    // The update window as the version check opens it: two messages that
    // wrap, and two buttons.
    initialize::set_config_key("appVersion", "2.00.21~1.8");
    initialize::set_config_key("appUpdateScheduleTime", 3600);
    double_->control("POST", "/__control/version",
                     Json{{"latestAppVersion", "2.00.22"},
                          {"lowestSupportedVersion", "2.00.01"},
                          {"downloadURL", "https://downloads.example.com/Setup.exe"}}
                         .dump());
    ASSERT_EQ(lifecycle::schedule_app_update(), true);
    ASSERT_TRUE(wait_until([&] { return app.root()->current() == "updatewin"; }, kEventWait));
    app.show_window();
    settle();
    ASSERT_NO_FATAL_FAILURE(check("updatewin_update", app.window()));
    // The installed version is the latest again, for the about tab's check.
    double_->control(
        "POST", "/__control/version",
        Json{{"latestAppVersion", "2.00.21"}, {"lowestSupportedVersion", "2.00.01"}}.dump());

    // The states a click leads to: the sign-in screen's personal and
    // enterprise tabs, and the tray panel's backup tab.
    const std::pair<const char*, std::vector<std::pair<const char*, const char*>>> states[] = {
        {"login", {{"ent_btn", "login_enterprise"}, {"personal_btn", "login_personal"}}},
        {"orva_cloud_tray", {{"backup_btn", "orva_cloud_tray_backup"}}},
    };
    for (const auto& [screen, clicks] : states) {
        ASSERT_NO_FATAL_FAILURE(show_screen(screen, Json::object()));
        for (const auto& [id, state] : clicks) {
            auto* button =
                qobject_cast<QAbstractButton*>(app.root()->get_screen(screen)->widget(id));
            ASSERT_NE(button, nullptr) << id;
            // Pressed in the process: the walk looks at layouts (the journey
            // clicks them as a user does).
            button->click();
            if (std::string(state) == "orva_cloud_tray_backup") {
                // The backup status line fills in from its own check.
                QWidget* header = app.root()->get_screen(screen)->widget("backup_status_header");
                auto* label = qobject_cast<QLabel*>(header);
                EXPECT_TRUE(label != nullptr &&
                            wait_until([&] { return !label->text().isEmpty(); }, kEventWait));
            }
            settle();
            ASSERT_NO_FATAL_FAILURE(check(state, app.window()));
        }
    }

    // The settings window's other tabs.
    ASSERT_NO_FATAL_FAILURE(show_screen("setting_screen", Json::object()));
    auto* settings = app.root()->get_screen("setting_screen");
    // Its storage tab shows all it holds: nothing lies cut below its bottom.
    {
        auto* storage = settings->findChild<QScrollArea*>();
        ASSERT_NE(storage, nullptr);
        EXPECT_EQ(storage->verticalScrollBar()->maximum(), 0)
            << "the storage tab is " << storage->widget()->height() << " px high in a view of "
            << storage->viewport()->height();
    }
    for (const auto& [tab, picture] :
         {std::pair{"oc_account", "setting_account"}, {"oc_about", "setting_about"}}) {
        auto* button = qobject_cast<QAbstractButton*>(settings->widget(tab));
        ASSERT_NE(button, nullptr) << tab;
        button->click();
        settle();
        ASSERT_NO_FATAL_FAILURE(check(picture, app.window()));
    }

    // The link screen's calendar, and the tray panel's menu.
    ASSERT_NO_FATAL_FAILURE(show_screen("openlink", item));
    auto* change = qobject_cast<QAbstractButton*>(
        app.root()->get_screen("openlink")->widget("openlink_date_button"));
    ASSERT_NE(change, nullptr);
    change->click();
    QDialog* calendar = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto* dialog : app.window()->findChildren<QDialog*>("CalendarPopup")) {
                if (dialog->isVisible()) calendar = dialog;
            }
            return calendar != nullptr;
        },
        kEventWait))
        << "no calendar";
    ASSERT_NO_FATAL_FAILURE(check("calendar", calendar));
    calendar->reject();
    ASSERT_NO_FATAL_FAILURE(show_screen("orva_cloud_tray", Json::object()));
    auto* dots = qobject_cast<QAbstractButton*>(
        app.root()->get_screen("orva_cloud_tray")->widget("three_dot_btn"));
    ASSERT_NE(dots, nullptr);
    dots->click();
    auto* menu = app.window()->findChild<QMenu*>("oc_dropdown");
    ASSERT_TRUE(menu != nullptr && wait_until([&] { return menu->isVisible(); }, kEventWait));
    ASSERT_NO_FATAL_FAILURE(check("tray_menu", menu));
    menu->close();
    drain_events();

    // The storage tab of a family share's owner.
    double_->script("usersAPI", Json::array({{{"status", 200},
                                              {"body",
                                               {{"firstName", "Asha"},
                                                {"lastName", "Rao"},
                                                {"emailId", "asha@example.com"},
                                                {"mobileNumber", "+919876543210"},
                                                {"ocUid", "OC1001"},
                                                {"userType", "PA"},
                                                {"allowStoragePurchase", "Y"},
                                                {"isFamilyMember", "Y"},
                                                {"familyMemberType", "O"},
                                                {"paidPlan", {{"endDate", 1893456000000LL}}},
                                                {"quota",
                                                 {{"totalAllocatedQuota", 107374182400LL},
                                                  {"totalUsedQuota", 32212254720LL},
                                                  {"defaultStorageSpace", 5368709120LL},
                                                  {"totalPromotionalQuota", 1073741824LL},
                                                  {"photoUsage", 10737418240LL},
                                                  {"videoUsage", 8589934592LL},
                                                  {"audioUsage", 2147483648LL},
                                                  {"documentUsage", 4294967296LL},
                                                  {"familyMembersUsedQuota", 6442450944LL},
                                                  {"familyPlanQuota", 107374182400LL}}}}}}}));
    ASSERT_NO_FATAL_FAILURE(show_screen("popup", Json::object()));
    ASSERT_NO_FATAL_FAILURE(show_screen("setting_screen", Json::object()));
    ASSERT_NO_FATAL_FAILURE(check("setting_family", app.window()));

    // The tray panel's activity list with rows in it.
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.display_data.clear();
        for (const char* name : {"plan.pdf", "Budget 2027.xlsx", "photo.jpg"}) {
            const bool downloaded = std::string(name) == "photo.jpg";
            // The glyph and colour the upload worker gives such a row.
            const auto [icon, color] = utils::get_file_icon(name, "application");
            m.display_data.push_back(
                Json{{"object_key", std::string("k-") + name},
                     {"file_icon", icon},
                     {"file_color", Json::array({color[0], color[1], color[2], color[3]})},
                     {"file_text", std::string("[b]") + name + "[/b]"},
                     {"file_path", "/home/asha/OrvaCloud/Documents"},
                     // A download's status names its folder, as a link.
                     {"file_status", downloaded ? "Downloaded to [b][color=#2D65CC][ref=<str>]"
                                                  "OC-Asha-1001[/ref][/color][/b]"
                                                : "Uploaded"},
                     {"status_opacity", 1},
                     {"status_disabled", false}});
        }
    }
    ASSERT_NO_FATAL_FAILURE(show_screen("orva_cloud_tray", Json::object()));
    auto* tray = app.root()->get_screen("orva_cloud_tray");
    if (auto* sync = qobject_cast<QAbstractButton*>(tray->widget("sync_btn"))) sync->click();
    auto* rows = tray->findChild<QListWidget*>();
    ASSERT_TRUE(rows != nullptr && wait_until([&] { return rows->count() == 3; }, kEventWait));
    settle();
    ASSERT_NO_FATAL_FAILURE(check("orva_cloud_tray_rows", app.window()));

    // The banner of a first sign-in, over each tab: the backup tab without
    // backup folders has the least room.
    main::tray_model().notification_queue.push({"Upload", 4, "", ""});
    utils_ui::show_pop_notification(tray, main::tray_model().notification_queue);
    ASSERT_TRUE(wait_until([&] { return tray->widget("tray_info_pop")->isEnabled(); }, kEventWait));
    settle();
    ASSERT_NO_FATAL_FAILURE(check("orva_cloud_tray_banner", app.window()));
    auto* backup_tab = qobject_cast<QAbstractButton*>(tray->widget("backup_btn"));
    ASSERT_NE(backup_tab, nullptr);
    backup_tab->click();
    settle();
    ASSERT_NO_FATAL_FAILURE(check("orva_cloud_tray_banner_backup", app.window()));
    if (auto* sync = qobject_cast<QAbstractButton*>(tray->widget("sync_btn"))) sync->click();
    settle();

    // The shared popups, over the tray panel.
    for (const auto& name : main::popup_class_names()) {
        QPointer<main::Popup> popup = main::open_popup_by_name(name, popup_sample(name));
        ASSERT_TRUE(popup) << name;
        settle();
        ASSERT_TRUE(popup) << name << " closed itself";
        // A busy bar stands still in the pictures.
        for (auto* bar : popup->findChildren<QProgressBar*>()) {
            if (bar->maximum() == 0) {
                bar->setRange(0, 100);
                bar->setValue(60);
            }
        }
        ASSERT_NO_FATAL_FAILURE(check(name, popup));
        popup->dismiss();
        drain_events();
    }

    // The popups of their own: the root files question of the folder
    // picker, and the loading popup.
    {
        QPointer<main::Popup> popup = new main::RootFilesConfirmPop([] {});
        popup->open_popup();
        settle();
        ASSERT_NO_FATAL_FAILURE(check("RootFilesConfirmPop", popup));
        popup->dismiss();
        drain_events();
        QPointer<main::PopupWindow> loading = new main::PopupWindow("", "");
        loading->open_popup();
        settle();
        ASSERT_NO_FATAL_FAILURE(check("PopupWindow", loading));
        loading->close_popup();
        drain_events();
    }

    // Popups as their screens open them: "Sync everything" after choosing
    // folders, and the about tab's update check.
    const auto shown_popup = [&app](const char* name) {
        QWidget* found = nullptr;
        wait_until(
            [&] {
                for (auto* popup : app.window()->findChildren<QWidget*>(name)) {
                    if (popup->isVisible()) found = popup;
                }
                return found != nullptr;
            },
            kEventWait);
        return found;
    };
    ASSERT_NO_FATAL_FAILURE(show_screen("folder_picker", Json::object()));
    auto* picker = app.root()->get_screen("folder_picker");
    auto* selective = qobject_cast<QAbstractButton*>(picker->widget("sync_selective"));
    ASSERT_NE(selective, nullptr);
    if (!selective->isChecked()) selective->click();
    ASSERT_TRUE(selective->isChecked());
    auto* everything = qobject_cast<QAbstractButton*>(picker->widget("sync_all"));
    ASSERT_NE(everything, nullptr);
    everything->click();
    QWidget* confirm = shown_popup("ConfirmSyncPop");
    ASSERT_NE(confirm, nullptr) << "Sync everything asked nothing";
    ASSERT_NO_FATAL_FAILURE(check("folder_picker_ConfirmSyncPop", confirm));
    static_cast<main::Popup*>(confirm)->dismiss();
    drain_events();

    ASSERT_NO_FATAL_FAILURE(show_screen("setting_screen", Json::object()));
    settings = app.root()->get_screen("setting_screen");
    auto* about = qobject_cast<QAbstractButton*>(settings->widget("oc_about"));
    ASSERT_NE(about, nullptr);
    about->click();
    settle();
    auto* update = qobject_cast<QAbstractButton*>(settings->widget("software_update_btn"));
    ASSERT_TRUE(update != nullptr && update->isVisible());
    update->click();
    QWidget* up_to_date = shown_popup("AppUpdatePop");
    ASSERT_NE(up_to_date, nullptr) << "Check for Updates showed nothing";
    ASSERT_NO_FATAL_FAILURE(check("AppUpdatePop", up_to_date));
    static_cast<main::Popup*>(up_to_date)->dismiss();
    drain_events();
    EXPECT_GT(checked_.size(), 25u);
}

}  // namespace
}  // namespace orvacloud::testing
