// The backup folder picker driven as a user would, with the client talking
// to the service double.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <mutex>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/look_checks.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/ui_bridge.h"
#include "client/backup.h"
#include "client/client.h"
#include "local_store/local_store.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/backup_picker/backup_picker_screen.h"
#include "ui/screens/backup_picker/ids.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
namespace bids = main::backup_picker_ids;

// Drives the backup folder picker through its own buttons and checks what each click leaves in the
// model, the widgets, the local store and the folder watcher. The fixture signs a user in against
// the service double and replaces two outside hooks: the folder chooser answers with next_choice_,
// and watcher restarts are recorded in restarts_ instead of being carried out. A test normally
// calls enter() first, since the widget helpers look their widgets up on the current picker
// screen. Both enter() and click() end in settle(), so background work and its answers are done
// before anything is checked.
class BackupPickerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double();
        user_ = sign_in_sample_user();
        ASSERT_FALSE(user_.empty());
        local_store::update_selected_folder_path(user_, home().string());
        // Each restart is recorded with its whole folder list, so tests can check both how often
        // the watcher restarts and with what. The lock is there because the call may come from
        // another thread than the test's.
        client::set_backup_watcher_restart(
            [this](const std::string&, const std::vector<std::string>& folders) {
                std::lock_guard lock(mutex_);
                restarts_.push_back(folders);
            });
        // Stands in for the folder dialog, which would otherwise wait for a person. The lambda
        // reads next_choice_ at the moment of the call, so the choice must be set before the
        // button is clicked.
        main::BackupFoldersWin::set_folder_chooser(
            [this] { return QString::fromStdString(next_choice_); });
        auto& app = make_app();
        app.root()->transition().none = true;
        // The picker is entered from another screen, as from the tray.
        app.root()->push("popup");
    }
    void TearDown() override {
        // Both hooks capture this fixture, so they are cleared before it goes; a later call would
        // otherwise reach a destroyed object.
        main::BackupFoldersWin::set_folder_chooser(nullptr);
        client::set_backup_watcher_restart(nullptr);
        AppTest::TearDown();
    }

    fs::path home() const { return tmp().path() / "home"; }
    // Asking for a folder also creates it on disk, parents included. To get a path that does not
    // exist yet, build it with the / operator instead.
    fs::path folder(const std::string& rel) const {
        fs::create_directories(home() / rel);
        return home() / rel;
    }
    root::Root* root() { return main::running_root(); }
    // Lets the screen's hooks, its background work and their answers run.
    void settle() {
        // The first drain lets queued screen hooks start their background work, the wait lets that
        // work finish, and the second drain delivers the answers it posted to this thread. Without
        // the second one, checks would see the screen before its update.
        drain_events();
        main::wait_for_background_work();
        drain_events();
    }
    root::Screen* enter() {
        root()->push(bids::kScreen);
        settle();
        return root()->get_screen(bids::kScreen);
    }
    // The screen is looked up on every call because each visit gets a fresh one. A widget pointer
    // kept from an earlier visit must not be reused.
    QWidget* w(const char* id) { return root()->get_screen(bids::kScreen)->widget(id); }
    void click(const char* id) {
        // The cast is unchecked, so the id must belong to a push button. Qt ignores click() on a
        // disabled button, so the click then changes nothing.
        static_cast<QPushButton*>(w(id))->click();
        settle();
    }
    void add(const fs::path& p) {
        next_choice_ = p.string();
        click(bids::add_folder_btn);
    }
    // Reads the model, while rows_shown() counts the rows of the list widget. Checking both
    // catches a list that was not redrawn after the model changed.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& r : main::backup_picker_model().backup_data)
            out.push_back(r["folder_path"]);
        return out;
    }
    Json attr(const char* id, const char* attribute) {
        return utils_ui::widget_attribute(w(id), attribute);
    }
    // The text of the one open message popup (then closes it).
    std::string popup_text() {
        // Gives "title|text", or an empty string when no message is open. Popups already dismissed
        // can still be found under the window, so they are skipped.
        auto pops = popups_of<main::BackupPop>(app_->window());
        std::string out;
        for (auto* p : pops) {
            if (p->dismissed()) continue;
            out = p->pop_title->text().toStdString() + "|" + p->popup_content->text().toStdString();
            p->dismiss();
        }
        drain_events();
        return out;
    }
    int rows_shown() { return static_cast<QListWidget*>(w(bids::rv_backupfolders))->count(); }

    std::string user_;
    std::string next_choice_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> restarts_;
};

TEST_F(BackupPickerTest, EmptyListShowsTheHintAndAddingTurnsBackupOn) {
    ASSERT_NE(enter(), nullptr);
    EXPECT_NE(static_cast<QLabel*>(w(bids::no_data_label))
                  ->text()
                  .toStdString()
                  .find("The folders you select for backup will appear here"),
              std::string::npos);
    EXPECT_EQ(attr(bids::cont_btn, "disabled"), true);
    EXPECT_EQ(attr(bids::rv_backupfolders, "disabled"), true);
    EXPECT_EQ(attr(bids::add_folder_btn, "disabled"), false);
    EXPECT_FALSE(static_cast<QPushButton*>(w(bids::toggle_backup))->isChecked());

    const fs::path docs = folder("Docs");
    add(docs);
    EXPECT_EQ(listed(), std::vector<std::string>{docs.string()});
    EXPECT_EQ(rows_shown(), 1);
    EXPECT_TRUE(static_cast<QPushButton*>(w(bids::toggle_backup))->isChecked());
    EXPECT_EQ(attr(bids::cont_btn, "disabled"), false);
    EXPECT_EQ(static_cast<QLabel*>(w(bids::no_data_label))->text(), "");

    // A refused folder shows why and leaves the list as it was.
    add(docs / "Inner");
    folder("Docs/Inner");
    add(docs / "Inner");
    EXPECT_NE(popup_text().find("Cannot add folder|Can't add path"), std::string::npos);
    EXPECT_EQ(listed(), std::vector<std::string>{docs.string()});
}

// A muted or disabled Continue still reads as a button, and the switch is a
// pill of the look, not a plain grey button: at both sizes of the look.
TEST_F(BackupPickerTest, MutedContinueAndTheBackupPillRead) {
    // The scale outlives a screen, so the value found here is put back at the end for the tests
    // that follow.
    const double before = utils_ui::look::scale();
    for (double scale : {1.0, 1440.0 / 768}) {
        SCOPED_TRACE(scale);
        utils_ui::look::apply(scale);
        ASSERT_NE(enter(), nullptr);
        auto* cont = w(bids::cont_btn);
        ASSERT_FALSE(cont->isEnabled());
        EXPECT_GE(text_contrast(cont, QPalette::Disabled), 4.5);
        // Disabled, it shows as a filled control with an edge on the page.
        EXPECT_NE(fill_on_page(cont, QPalette::Disabled), utils_ui::look::kPage);
        // Muted yet usable (stored folders with backup off) it reads too.
        cont->setEnabled(true);
        utils_ui::look::set_state(cont, "faded", true);
        EXPECT_GE(text_contrast(cont, QPalette::Active), 4.5);
        // A graphics effect such as opacity would change the painted colours without changing the
        // palette, so the muting has to come from the colours themselves.
        EXPECT_EQ(cont->graphicsEffect(), nullptr);

        auto* pill = static_cast<QPushButton*>(w(bids::toggle_backup));
        EXPECT_EQ(utils_ui::look::role_of(pill), "pill");
        for (bool on : {false, true}) {
            pill->setChecked(on);
            // Unpolishing and polishing again makes the style work out its rules anew for the
            // checked state just set.
            pill->style()->unpolish(pill);
            pill->style()->polish(pill);
            EXPECT_GE(text_contrast(pill, QPalette::Active), 4.5) << on;
            EXPECT_NE(fill_on_page(pill, QPalette::Active), utils_ui::look::kPage) << on;
            // Round ends: a corner is nearer the page than the fill is.
            QImage image(pill->size(), QImage::Format_ARGB32);
            // Starting from the page colour, and rendering without the window background, leaves
            // the pixels outside the round ends as page. The corner at (1, 1) then has less
            // contrast than the top edge at mid-width; on a square button the two would match.
            image.fill(utils_ui::look::kPage);
            pill->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            const auto away = [&](QPoint at) {
                return utils_ui::look::contrast(image.pixelColor(at), utils_ui::look::kPage);
            };
            EXPECT_LT(away(QPoint(1, 1)), away(QPoint(pill->width() / 2, 2))) << on;
        }
        pill->setChecked(false);
        // Leaving the picker makes the next round's enter() build a new screen at the new scale.
        root()->push("popup");
        settle();
    }
    utils_ui::look::apply(before);
}

TEST_F(BackupPickerTest, ContinueSavesAndOpensTheTrayOnItsBackupView) {
    enter();
    const fs::path a = folder("A"), b = folder("B");
    add(a);
    add(b);
    click(bids::cont_btn);
    EXPECT_EQ(root()->current(), "orva_cloud_tray");
    EXPECT_TRUE(ui_bridge::models().backup_mode);
    EXPECT_EQ(local_store::get_backup_details()->size(), 2u);
    EXPECT_EQ(app_phase::get_app_phase()["backUpEnable"], 1);
    // Two folders saved together cause one restart carrying both, in the order they were added,
    // not one restart per folder.
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0], (std::vector<std::string>{a.string(), b.string()}));

    // The next visit lists the stored folders, a fresh screen each time.
    auto* again = enter();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::string>{a.string(), b.string()}));
    EXPECT_TRUE(static_cast<QPushButton*>(w(bids::toggle_backup))->isChecked());
}

// A folder the service refuses is named and dropped, the user stays, and
// what was stored before it is watched already.
TEST_F(BackupPickerTest, ARefusedFolderShowsBackupErrorAndStays) {
    enter();
    const fs::path a = folder("A"), b = folder("B");
    add(a);
    add(b);
    // The scripted answers are used in order: the empty object leaves the call for A to succeed,
    // and the second makes the call for B fail with status 500.
    double_->script("nmsCreateBackupSystemFolderAPI",
                    Json::array({Json::object(), {{"status", 500}, {"code", "NMS0500"}}}));
    click(bids::cont_btn);
    EXPECT_EQ(root()->current(), bids::kScreen);
    EXPECT_EQ(popup_text(),
              "Backup Error|Could not save the backup folder<br>B<br>Please try again.");
    EXPECT_EQ(listed(), std::vector<std::string>{a.string()});
    EXPECT_EQ(rows_shown(), 1);
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0], std::vector<std::string>{a.string()});
    for (auto* loader : popups_of<main::PopupWindow>(app_->window())) {
        EXPECT_FALSE(loader->is_open());
    }

    // The retry stores the rest.
    click(bids::cont_btn);
    EXPECT_EQ(root()->current(), "orva_cloud_tray");
    // B left the list when it was refused, so the retry has only A to save and one row is stored.
    EXPECT_EQ(local_store::get_backup_details()->size(), 1u);
}

TEST_F(BackupPickerTest, RemovingAfterConfirmationAndSwitchingOff) {
    const fs::path a = folder("A");
    // Saved before the screen is entered, so the picker finds A already stored; false stores it
    // with backup switched off.
    ASSERT_TRUE(client::save_backup_selection({{"A", a.string(), std::nullopt}}, false).ok());
    enter();
    // Stored but switched off: dimmed and Continue dimmed yet usable.
    EXPECT_EQ(listed(), std::vector<std::string>{a.string()});
    EXPECT_FALSE(static_cast<QPushButton*>(w(bids::toggle_backup))->isChecked());
    EXPECT_EQ(attr(bids::rv_backupfolders, "disabled"), true);
    EXPECT_EQ(attr(bids::add_folder_btn, "disabled"), true);
    EXPECT_TRUE(w(bids::cont_btn)->property("faded").toBool());
    EXPECT_EQ(attr(bids::cont_btn, "disabled"), false);

    click(bids::toggle_backup);  // on: everything usable
    EXPECT_EQ(attr(bids::rv_backupfolders, "disabled"), false);
    EXPECT_FALSE(w(bids::cont_btn)->property("faded").toBool());

    // Finds the first row's button, which is A's since it is the only row. The confirmation popup
    // has its own remove button, clicked further down, and nothing is removed until then.
    auto* remove = w(bids::rv_backupfolders)->findChild<QPushButton*>(bids::remove_btn);
    ASSERT_NE(remove, nullptr);
    remove->click();
    drain_events();
    auto confirms = popups_of<main::BackupRemoveConfirmPop>(app_->window());
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0]->pop_title->text(), "Remove folder from backup");
    confirms[0]->findChild<QPushButton*>("remove_btn")->click();
    // Objects handed to deleteLater() are not reliably freed by ordinary event processing outside
    // a running event loop, so their deletion is forced here before the rows are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drain_events();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(rows_shown(), 0);
    click(bids::cont_btn);
    EXPECT_TRUE(local_store::get_backup_details()->empty());
}

}  // namespace
}  // namespace orvacloud::testing
