// The folder picker against the service double, and the first sync of a
// new user from the password screen to the tray panel.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/sign_in.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/folder_picker/folder_picker_screen.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

class FolderPickerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Every test starts from its own database.
        app_phase::AppPhase::close_instance();
        database::DesktopDB::reset();
        database::DesktopDB::set_data_folder(app_files());
        start_service_double({{"testNetworkTimeout", 2}});
        double_->seed("u1001", Json::array({
                                   {{"path", "Docs"}, {"type", "folder"}},
                                   {{"path", "Docs/a.txt"}, {"type", "file"}, {"content", "a"}},
                                   {{"path", "Photos"}, {"type", "folder"}},
                                   {{"path", "Photos/p.jpg"}, {"type", "file"}, {"size", 2048}},
                                   {{"path", "top.txt"}, {"type", "file"}, {"content", "root"}},
                               }));
        make_app();
        // The tray panel the picker hands over to is a plain page here.
        root::register_screen_class("OrvaCloudTray",
                                    [] { return std::make_unique<root::Screen>(); });
    }
    void TearDown() override {
        root::unregister_screen_class("OrvaCloudTray");
        // The first listing ends before the database goes.
        initialize::thread_ids().join_all();
        main::wait_for_background_work();
        AppTest::TearDown();
    }

    root::Root& manager() { return *app_->root(); }
    root::Screen* screen(const char* name) { return manager().get_screen(name); }
    std::filesystem::path parent() const { return tmp().path() / "home"; }
    std::filesystem::path sync_folder() const { return parent() / "OC-Asha-1001"; }
    void click(QWidget* w) {
        auto* b = qobject_cast<QAbstractButton*>(w);
        ASSERT_NE(b, nullptr);
        b->click();
    }
    bool loader_open() {
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (p->is_open()) return true;
        }
        return false;
    }
    // Signs the sample user in as the password screen would hand it over,
    // then stores where the sync folder goes, as the location screen does.
    void signed_in() {
        const std::string email = "asha@example.com";
        ASSERT_TRUE(client::request_otp(email, ""));
        auto answer = client::verify_otp(double_->otp(email), email, "");
        ASSERT_TRUE(answer);
        Json details = *answer;
        details["loginMode"] = "EMAIL";
        main::on_login_success(app_->root(), details);
        ASSERT_EQ(manager().current(), "home_loc");
        std::filesystem::create_directories(parent());
        local_store::update_selected_folder_path("u1001", parent().string());
    }
    // Enters the picker from `from` and waits for its list.
    main::SelectFoldersWin* open_picker(const std::string& from) {
        manager().push(from);
        drain_events();
        manager().push("folder_picker");
        EXPECT_TRUE(wait_until([&] { return manager().current() == "folder_picker"; }));
        auto* picker = dynamic_cast<main::SelectFoldersWin*>(screen("folder_picker"));
        EXPECT_TRUE(wait_until([&] { return picker->rules().total_root_folders > 0; }));
        EXPECT_TRUE(wait_until([&] { return !loader_open(); }));
        drain_events();
        return picker;
    }
    QCheckBox* row(main::SelectFoldersWin* picker, const std::string& name) {
        for (auto* box : picker->findChildren<QCheckBox*>()) {
            if (box->objectName().startsWith("row_") && box->text().toStdString() == name)
                return box;
        }
        return nullptr;
    }
    std::optional<local_store::UserData> user_row() {
        auto r = local_store::fetch_user_data("u1001");
        if (!r || !r.value()) return std::nullopt;
        return *r.value();
    }
};

// "Sync everything" reads as the text of the box before it, as the check
// boxes' texts below it do: at the same place, in their font and colour
// (not a grey label set off to the right).
TEST_F(FolderPickerTest, SyncEverythingStandsAsTheCheckBoxesTextsDo) {
    ASSERT_NO_FATAL_FAILURE(signed_in());
    app_->window()->show();
    auto* picker = open_picker("home_loc");
    auto* label = qobject_cast<QLabel*>(picker->widget("sync_label1"));
    auto* selective = qobject_cast<QCheckBox*>(picker->widget("sync_selective"));
    ASSERT_TRUE(label != nullptr && selective != nullptr);
    QStyleOptionButton option;
    option.initFrom(selective);
    option.text = selective->text();
    const QRect text =
        selective->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, selective);
    const int text_left = selective->mapTo(picker, text.topLeft()).x();
    const int label_left = label->mapTo(picker, label->contentsRect().topLeft()).x();
    EXPECT_NEAR(label_left, text_left, 1);
    EXPECT_EQ(label->font().pixelSize(), selective->font().pixelSize());
    EXPECT_EQ(label->font().pointSize(), selective->font().pointSize());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor("#1F2A44"));
}

TEST_F(FolderPickerTest, NewUserSignsInPicksAFolderAndTheFirstSyncStarts) {
    // From the password screen the sign-in screen pushed, as a user would.
    ASSERT_TRUE(client::request_otp("asha@example.com", ""));
    manager().push("login");
    drain_events();
    manager().push("otpwin", Json{{"login_id", "asha@example.com"}}, "left");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "otpwin"; }));
    drain_events();
    const std::string otp = double_->otp("asha@example.com");
    for (int i = 0; i < 6; ++i) {
        qobject_cast<QLineEdit*>(screen("otpwin")->widget("otp_" + std::to_string(i + 1)))
            ->setText(QString(otp[i]));
    }
    click(screen("otpwin")->widget("otp_login_btn"));
    ASSERT_TRUE(wait_until([&] { return manager().current() == "home_loc"; }));
    std::filesystem::create_directories(parent());
    local_store::update_selected_folder_path("u1001", parent().string());

    auto* picker = open_picker("home_loc");
    EXPECT_FALSE(picker->widget("folderwin_skip")->isEnabled());
    // The location splits at this system's separator: a crumb for each folder.
    const QString location = qobject_cast<QLabel*>(picker->widget("folder_loc_label"))->text();
    std::size_t folders = 0;
    for (const auto& part : parent()) folders += part != "/" ? 1 : 0;
    EXPECT_EQ(static_cast<std::size_t>(location.count("&gt;")), folders) << location.toStdString();
    EXPECT_TRUE(location.contains(QString::fromStdString(parent().filename().string())));
    ASSERT_NE(row(picker, "Docs"), nullptr);
    ASSERT_NE(row(picker, "Photos"), nullptr);
    click(picker->widget("sync_selective"));
    drain_events();
    click(row(picker, "Docs"));
    drain_events();
    click(picker->widget("cont_btn"));
    drain_events();
    // The root files are not ticked: the user confirms going on without them.
    auto confirm = popups_of<main::RootFilesConfirmPop>(app_->window());
    ASSERT_EQ(confirm.size(), 1u);
    confirm[0]->on_ok();
    ASSERT_TRUE(wait_until([&] { return manager().current() == "orva_cloud_tray"; }));

    const auto stored = user_row();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->is_selective_sync);
    EXPECT_FALSE(stored->sync_root_files);
    // The first listing starts and makes the chosen folder.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_directory(sync_folder() / "Docs"); },
                           std::chrono::seconds(30)));
    EXPECT_FALSE(double_->requests("nmsRootFoldersAPI").empty());
    // The picker is a new object for every visit.
    ASSERT_TRUE(wait_until([&] { return screen("folder_picker") == nullptr; }));
    EXPECT_FALSE(main::folder_picker_model().on_skip);
}

TEST_F(FolderPickerTest, AFailedSaveStoresNothingAndStaysOnThePicker) {
    signed_in();
    auto* picker = open_picker("setting_screen");
    EXPECT_TRUE(picker->widget("folderwin_skip")->isEnabled());
    ASSERT_FALSE(user_row()->is_selective_sync);
    database::DesktopDB::get_instance()->execute_script(
        "CREATE TRIGGER refuse_flags BEFORE UPDATE OF is_sync_enable ON object_metadata "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    click(picker->widget("sync_selective"));
    drain_events();
    click(picker->widget("select_all"));
    drain_events();
    click(picker->widget("cont_btn"));
    ASSERT_TRUE(wait_until([&] { return !loader_open(); }));
    drain_events();
    EXPECT_EQ(manager().current(), "folder_picker");
    EXPECT_EQ(utils_ui::widget_attribute(picker->widget("alert_msg"), "text"),
              "Your folder selection could not be saved. Please try again.");
    // One transaction: the choice written before the refused flag is gone too.
    EXPECT_FALSE(user_row()->is_selective_sync);
}

// Once the choice is stored, a failure to make its folders here (a file
// where the sync folder goes) does not undo it: no "could not be saved",
// and the user goes on to the tray with the choice kept.
TEST_F(FolderPickerTest, AFailureAfterTheChoiceIsStoredStillLeadsToTheTray) {
    signed_in();
    auto* picker = open_picker("setting_screen");
    app_phase::update_first_initialized_state(true);
    write_file(sync_folder(), "in the way");
    click(picker->widget("sync_selective"));
    drain_events();
    click(picker->widget("select_all"));
    drain_events();
    click(picker->widget("cont_btn"));
    ASSERT_TRUE(wait_until([&] { return manager().current() == "orva_cloud_tray"; }));
    EXPECT_FALSE(loader_open());
    EXPECT_TRUE(user_row()->is_selective_sync);
    // Each folder that cannot be made is logged and tried again by a later
    // pass; none of them ends the start of the sync.
    EXPECT_TRUE(logged("error occurred while creating directory"));
    EXPECT_FALSE(logged("Exception occurred while updating the selected folders sync flag"));
}

TEST_F(FolderPickerTest, StoredSelectionIsTickedAndEverythingAsksFirst) {
    signed_in();
    auto* picker = open_picker("setting_screen");
    // The row images come from the resource folder.
    EXPECT_EQ(picker->rules().rows[1]["folder_line"],
              (client::resource_dir() / "uix" / "line.png").string());
    click(picker->widget("sync_selective"));
    drain_events();
    click(row(picker, "Photos"));
    drain_events();
    click(picker->widget("folderwin_skip"));  // leaves the stored choice alone
    ASSERT_TRUE(wait_until([&] { return manager().current() == "orva_cloud_tray"; }));
    EXPECT_FALSE(user_row()->is_selective_sync);

    picker = open_picker("setting_screen");
    click(picker->widget("sync_selective"));
    drain_events();
    EXPECT_TRUE(row(picker, "Photos")->isChecked());  // the last visit's ticks
    click(picker->widget("sync_all"));
    drain_events();
    auto confirm = popups_of<main::ConfirmSyncPop>(app_->window());
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_NE(utils_ui::widget_attribute(confirm[0]->popup_content, "text")
                  .get<std::string>()
                  .find("This will consume"),
              std::string::npos);
    confirm[0]->on_ok();
    ASSERT_TRUE(wait_until([&] { return picker->rules().sync_all; }));
    drain_events();
    EXPECT_FALSE(row(picker, "Photos")->isEnabled());
    EXPECT_TRUE(picker->widget("cont_btn")->isEnabled());
}

TEST_F(FolderPickerTest, ListFailuresShowTheirMessage) {
    signed_in();
    double_->script("nmsRootFoldersAPI", Json::array({{{"status", 500}}, {{"status", 500}}}));
    manager().push("setting_screen");
    drain_events();
    manager().push("folder_picker");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "popup"; }));
    drain_events();
    auto* popup = screen("popup");
    EXPECT_EQ(utils_ui::widget_attribute(popup->widget("popup_title"), "text"),
              "Folder Selection Error");
    EXPECT_FALSE(loader_open());
}

TEST_F(FolderPickerTest, WithoutNetworkTheGateBringsThePickerBack) {
    signed_in();
    manager().push("setting_screen");
    // The settings window's own network check on entry ends first: only the
    // picker's check meets the lost network.
    main::wait_for_background_work();
    drain_events();
    initialize::set_config_key("testNetworkPort", 1);
    manager().push("folder_picker");
    ASSERT_TRUE(wait_until([&] { return manager().current() == "popup"; }));
    drain_events();
    EXPECT_NE(utils_ui::widget_attribute(screen("popup")->widget("popup_text"), "text")
                  .get<std::string>()
                  .find("Retrying in 5 secs"),
              std::string::npos);
    initialize::set_config_key("testNetworkPort", double_->port());
    ASSERT_TRUE(wait_until([&] {
        auto* p = dynamic_cast<main::SelectFoldersWin*>(screen("folder_picker"));
        return manager().current() == "folder_picker" && p && p->rules().total_root_folders == 3;
    }));
}

}  // namespace
}  // namespace orvacloud::testing
