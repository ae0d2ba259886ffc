// The tray panel driven as a user would, with the client talking to the
// service double: the start, the header, the activity rows, pause and
// resume, the banners and the links.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QTextDocument>
#include <QUrl>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/ui_bridge.h"
#include "client/client.h"
#include "client/tray.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "support/ports.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/icon_font.h"
#include "ui/kit/look.h"
#include "ui/kit/ui_utils.h"
#include "ui/popups/popups.h"
#include "ui/screens/orva_cloud_tray/ids.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/screens/orva_cloud_tray/tray_screen.h"
#include "ui/shell/host.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

namespace tids = main::tray_ids;
using main::OrvaCloudTray;

// Gives the words a user reads: the "text" attribute may hold rich text, so it is rendered as HTML
// and taken back as plain text. A widget without a text attribute gives an empty string, which is
// why waiting for a non-empty result works before the header is filled.
std::string tray_text(QWidget* w) {
    const Json t = utils_ui::widget_attribute(w, "text");
    if (!t.is_string()) return {};
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(t.get<std::string>()));
    return doc.toPlainText().toStdString();
}

// Makes one activity row in the shape the models hold. The name goes into the bold markup
// unescaped, so a test whose name has brackets or an ampersand must set `file_text` itself.
Json tray_row(const std::string& name) {
    return Json{{"object_key", "k-" + name},
                {"file_icon", ""},
                {"file_color", Json::array({0, 0, 0, 1})},
                {"file_text", "[b]" + name + "[/b]"},
                {"file_path", "/tmp"},
                {"file_status", "Downloaded"},
                {"status_opacity", 1},
                {"status_disabled", false}};
}

// Runs the whole application for a signed-in user against the service double. The user's database,
// stored login and phase state are ready before the application is made, so a test may enter the
// panel straight away; `w` and `tray` look the panel up on each call and need it to be loaded.
class TrayTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double();
        database::DesktopDB::set_data_folder(app_files());
        database::DesktopDB::set_user_id(user_);
        database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
        const Json tokens = double_->session(user_, "dev-1");
        // The stored address is unlike the one the service answers with, so a test can tell which
        // source filled the header.
        Json record{{"userId", user_},
                    {"firstName", "asha"},
                    {"lastName", "rao"},
                    {"emailId", "stored@example.com"},
                    {"rootFolderKey", "root-1"},
                    {"authToken",
                     {{"accessToken", tokens["accessToken"]},
                      {"refreshToken", tokens["refreshToken"]},
                      {"expiresIn", tokens["expiresIn"]}}}};
        ASSERT_EQ(local_store::store_login_details(record), ReturnCode::success);
        // The running state gets the same tokens as the stored record, both from the double's
        // session.
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens["accessToken"], tokens["refreshToken"]);
        app_phase::update_first_initialized_state(true);
        std::filesystem::create_directories(tmp().path() / "home");
        local_store::update_selected_folder_path(user_, (tmp().path() / "home").string());
        write_file(app_files() / "logged_detail.json", Json{{"last_logged_user", user_}}.dump());
        utils_ui::set_browser_hook([this](const QString& url) {
            opened_.push_back(url.toStdString());
            return true;
        });
        auto& app = make_app();
        // Without transitions a pushed screen is in place at once and no animation has to be
        // waited for.
        app.root()->transition().none = true;
        {
            // The models belong to the process and not to the application object, so rows and the
            // tab's mode left by an earlier test are cleared. The block ends the lock before the
            // test starts.
            auto& m = ui_bridge::models();
            std::lock_guard lock(m.models_mutex);
            m.display_data.clear();
            m.backup_display_data.clear();
            m.backup_mode = false;
        }
    }
    void TearDown() override {
        // The flag comes first so that the long-running threads can stop; joining them before it
        // is set could wait without end. The base class takes the application away after the last
        // of them is gone.
        initialize::thread_state().suspend = true;
        main::wait_for_background_work();
        drain_events();
        initialize::thread_ids().join_all();
        AppTest::TearDown();
    }

    // Enters the tray from the settings window: no start of the work.
    OrvaCloudTray* enter_from_settings() {
        app_->root()->push("setting_screen");
        app_->root()->push("orva_cloud_tray");
        return tray();
    }
    OrvaCloudTray* tray() {
        return dynamic_cast<OrvaCloudTray*>(app_->root()->get_screen("orva_cloud_tray"));
    }
    QWidget* w(const char* id) { return tray()->widget(id); }
    // Waits for running workers before each look at `done`, and delivers the remaining events
    // whatever the result. A false return means the time ran out, so callers wrap it in an ASSERT
    // or EXPECT.
    bool settle(const std::function<bool()>& done) {
        const bool ok = wait_until([&] {
            main::wait_for_background_work();
            return done();
        });
        drain_events();
        return ok;
    }
    // Reads the recorded clicks from the analytics table, so workers that still write there must
    // be waited for first.
    Json option_events() {
        Json out = Json::array();
        auto db = database::DesktopDB::get_instance();
        for (const auto& r : db->select_query(
                 "SELECT event_data FROM analytics WHERE event_name='User_Option_Clicked'")) {
            out.push_back(Json::parse(r[0].as_text())["Option"]);
        }
        return out;
    }
    // A failed ASSERT leaves just this helper: the test goes on after a widget that is missing or
    // not a button.
    void click(const char* id) {
        auto* b = dynamic_cast<QAbstractButton*>(w(id));
        ASSERT_NE(b, nullptr) << id;
        b->click();
    }
    // The notices are counted by emptying the queue and pushing each one back. Another reader
    // would find it empty meanwhile, so call this when the panel has settled.
    std::size_t queued(const std::string& kind) {
        std::size_t n = 0;
        auto all = main::tray_model().notification_queue.drain();
        for (auto& x : all) {
            if (x.message == kind) ++n;
            main::tray_model().notification_queue.push(x);
        }
        return n;
    }

    std::string user_ = "u1001";
    std::vector<std::string> opened_;
};

// The aspect is rounded to one decimal and picks the fractions of the display to use: 1920 / 1080
// is 1.78, so 1.8, giving a width of 0.20 x 1920 = 384 and a left edge of 0.77 x 1920 = 1478.4.
// Height and top are 0.60 and 0.33 of the display in each row. The 1.5 display has no entry and
// gets the same fractions as 1.8.
TEST(TrayPlacement, FollowsTheDisplaysAspectClass) {
    struct Case {
        double w, h, width, height, left, top;
    } cases[] = {
        {1920, 1080, 384, 648, 1478.4, 356.4},       // 1.8
        {1536, 864, 307.2, 518.4, 1182.72, 285.12},  // 1920 x 1080 at 1.25
        {1920, 1200, 422.4, 720, 1440, 396},         // 1.6
        {2560, 1200, 486.4, 720, 1996.8, 396},       // 2.13 -> 2.1
        {2560, 1080, 512, 648, 1971.2, 356.4},       // 2.37 -> 2.4
        {1280, 1024, 345.6, 614.4, 896, 337.92},     // 1.25 -> 1.2 (tie to even)
        {1024, 768, 276.48, 460.8, 716.8, 253.44},   // 1.33 -> 1.3
        {1920, 1280, 384, 768, 1478.4, 422.4},       // 1.5 has no row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto p = main::tray_placement(c.w, c.h);
        EXPECT_NEAR(p.width, c.width, 1e-6);
        EXPECT_NEAR(p.height, c.height, 1e-6);
        EXPECT_NEAR(p.left, c.left, 1e-6);
        EXPECT_NEAR(p.top, c.top, 1e-6);
    }
}

// A first name is cut to 15 letters; if the full name is still too long, or there is no last name,
// the first name stands alone with dots. "Abcdefghijklmno Xy" has 18 characters and stays,
// "Christopher Montgomery" has 22 and does not. Without a last name the initials are the first two
// letters. An address is put in lower case and, at 25 characters, cut to 22 plus three dots; one
// of 24 stays whole.
TEST(TrayHeaderTexts, ShortenCapitaliseAndMakeInitials) {
    using S = std::optional<std::string>;
    struct Case {
        S first, last, email;
        std::optional<QString> name;
        QString initials;
        std::optional<QString> mail;
    } cases[] = {
        {"anna", "lee", S{}, QString("Anna Lee"), "AL", std::nullopt},
        {"christopher", "montgomery", S{}, QString("Christopher..."), "CM", std::nullopt},
        {"abcdefghijklmnop", "xy", S{}, QString("Abcdefghijklmno Xy"), "AX", std::nullopt},
        {"MARY", S{}, S{}, QString("Mary..."), "MA", std::nullopt},
        {S{}, "lee", S{}, std::nullopt, "", std::nullopt},
        // An empty stored name counts as none instead of failing.
        {"", "", S{}, std::nullopt, "", std::nullopt},
        {"anna", "", "Abcdefghijklmnopqrs@x.com", QString("Anna..."), "AN",
         QString("abcdefghijklmnopqrs@x.com").left(22) + "..."},
        {"anna", "lee", "ABCDEFGHIJKLMNOPQRS@x.co", QString("Anna Lee"), "AL",
         QString("abcdefghijklmnopqrs@x.co")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.value_or("(none)") + " " + c.last.value_or("(none)"));
        const auto t = main::header_texts(c.first, c.last, c.email);
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.initials, c.initials);
        EXPECT_EQ(t.email, c.mail);
    }
}

TEST_F(TrayTest, FirstEntryStartsTheWorkAndFillsTheHeader) {
    // This is the first screen entered, which is what starts the work; the tests that come through
    // the settings window avoid that.
    app_->root()->push("orva_cloud_tray");
    // On a timeout the whole log is printed, since the cause lies in a worker and not in the
    // header.
    ASSERT_TRUE(settle([&] { return !tray_text(w(tids::user_name)).empty(); })) << [&] {
        std::string all;
        for (auto& l : log_->lines()) all += l + "\n";
        return all;
    }();
    EXPECT_EQ(tray_text(w(tids::user_name)), "Asha Rao");
    EXPECT_EQ(tray_text(w(tids::user_initials)), "AR");
    // The service's address wins over the stored one; its plan is free.
    EXPECT_NE(tray_text(w(tids::user_email)), "stored@example.com");
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::ring_widget), "background_color"),
              Json::array({0, 0, 0, 0.16}));
    // This request belongs to the start of the work: an entry from the settings window sends none.
    EXPECT_FALSE(double_->requests("deviceSettingAPI").empty());
    EXPECT_TRUE(initialize::thread_ids().occupied("monitor"));

    // The initials sit on a disc inside the ring, not on a square.
    QWidget* ring = w(tids::ring_widget);
    QWidget* disc = w(tids::user_initials);
    ring->show();
    drain_events();
    // The picture is in device pixels while the geometry is in logical ones, so the points are
    // multiplied by the ratio before a pixel is read.
    const QImage shot = ring->grab().toImage();
    // Between the disc's edge and the ring's border (both blue here).
    const QPoint corner = disc->geometry().topLeft() + QPoint(4, 4);
    // Two pixels in from the left edge at half height, a round disc is already filled. The corner
    // point, 4 pixels in on both axes, lies outside it: with a radius of 20 its distance from the
    // centre is 16 x 1.41 = 22.6. A square would fill both points.
    const QPoint middle_left = disc->geometry().topLeft() + QPoint(2, disc->height() / 2);
    const QColor blue("#0078AD");
    EXPECT_EQ(shot.pixelColor(middle_left * ring->devicePixelRatioF()).name(), blue.name());
    EXPECT_NE(shot.pixelColor(corner * ring->devicePixelRatioF()).name(), blue.name());
}

// The core's header refresh names the picture through the screen's own
// `profile_pic` (after an empty value, so the same path shows again): the
// avatar shows it in place of the initials; initials written later show
// again; a file that is no picture leaves the avatar as it is.
TEST_F(TrayTest, TheCoresProfilePictureShowsInTheAvatar) {
    // Made, not entered: no worker of the panel writes the header meanwhile.
    app_->root()->load_screen("orva_cloud_tray");
    auto* avatar = dynamic_cast<QLabel*>(w(tids::user_initials));
    ASSERT_NE(avatar, nullptr);
    const auto pic = tmp().path() / "profile.png";
    // The picture is wider than high, so the later check for equal sides shows that the avatar
    // makes it square and does not just copy it.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(pic.string())));
    write_file(tmp().path() / "broken.png", "not a picture");
    auto bridge = ui_bridge::bridge();
    // Writes the way the core does, through the bridge, so the result is visible after the events
    // are delivered and not when the call returns.
    auto core_writes = [&](const std::string& id, const std::string& attribute, const Json& v) {
        bridge->create_graphics(screen_ids::tray::kScreen, id, attribute, v);
    };

    // The order is the core's: initials, then an empty text, an empty picture, and the path. The
    // avatar must not take the empty writes for content.
    core_writes(tids::user_initials, "text", "AR");
    core_writes(tids::user_initials, "text", "");
    core_writes(screen_ids::kScreenItself, "profile_pic", "");
    core_writes(screen_ids::kScreenItself, "profile_pic", pic.string());
    ASSERT_TRUE(settle([&] { return !avatar->pixmap().isNull(); }));
    EXPECT_EQ(tray()->property("profile_pic").toString().toStdString(), pic.string());
    EXPECT_TRUE(avatar->text().isEmpty());
    const QImage shown = avatar->pixmap().toImage();
    EXPECT_EQ(shown.width(), shown.height());
    EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(Qt::red));
    // The corner is transparent while the centre is red, which a square picture could not give.
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);  // cut round

    // The file exists but holds no image, so it fails on reading; the red picture stays and the
    // log names the failure.
    core_writes(screen_ids::kScreenItself, "profile_pic", (tmp().path() / "broken.png").string());
    drain_events();
    EXPECT_FALSE(avatar->pixmap().isNull());
    EXPECT_TRUE(logged("The profile picture cannot be read"));

    // A text written later removes the picture, so the label shows one or the other and not both.
    core_writes(tids::user_initials, "text", "AR");
    drain_events();
    EXPECT_TRUE(avatar->pixmap().isNull());
    EXPECT_EQ(tray_text(w(tids::user_initials)), "AR");
}

// The core names the status icons by the glyphs of the client's icon set;
// the panel draws them with the icon font, a size the core sets included.
TEST_F(TrayTest, StatusIconsAreDrawnWithTheIconFont) {
    // Made, not entered: no worker of the panel writes the icons meanwhile.
    app_->root()->load_screen("orva_cloud_tray");
    auto bridge = ui_bridge::bridge();
    // The core sends a character of its own icon set; the label ends up with a single code point
    // of the icon font.
    bridge->create_graphics(tids::kScreen, tids::syncing_icon, "text", "\xC2\xA6");
    bridge->create_graphics(tids::kScreen, tids::syncing_icon, "font_size", 24);
    bridge->create_graphics(tids::kScreen, tids::backup_icon, "text", "q");
    drain_events();
    const QString family = utils_ui::icon_font_family();
    // An empty family name would make the comparison below say nothing, so it stops the test here.
    ASSERT_FALSE(family.isEmpty());
    for (const auto& [id, code] :
         {std::pair{tids::syncing_icon, 0xF058u}, std::pair{tids::backup_icon, 0xF0EEu}}) {
        SCOPED_TRACE(id);
        auto* label = dynamic_cast<QLabel*>(w(id));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->font().family(), family);
        EXPECT_EQ(label->text().toUcs4(), QList<uint>({code}));
    }
    // The size arrives after the glyph and counts in pixels; drawing the icon must not reset it.
    EXPECT_EQ(dynamic_cast<QLabel*>(w(tids::syncing_icon))->font().pixelSize(), 24);
}

TEST_F(TrayTest, EntryFromAnotherScreenRefreshesOnlyAndAFailedUsersAnswerHidesTheRing) {
    // With this answer failing, name and address can come from the stored login alone, and the
    // ring, whose colour depends on the plan, stays fully transparent.
    double_->script("usersAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    enter_from_settings();
    ASSERT_TRUE(settle([&] { return !tray_text(w(tids::user_name)).empty(); }));
    EXPECT_EQ(tray_text(w(tids::user_email)), "stored@example.com");
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::ring_widget), "background_color"),
              Json::array({0, 0, 0, 0}));
    EXPECT_TRUE(double_->requests("deviceSettingAPI").empty());
    // The monitor thread starts on this entry too, though the sync work does not.
    EXPECT_TRUE(settle([&] { return initialize::thread_ids().occupied("monitor"); }));
}

// While the panel exists the automatic delta runs know it: they refresh
// its header instead of logging a missing first name every minute.
TEST_F(TrayTest, TheDeltaRunsKnowWhileThePanelExists) {
    EXPECT_FALSE(client::tray_loaded());
    enter_from_settings();
    EXPECT_TRUE(client::tray_loaded());
    // Another screen is shown first, so the panel is no longer the current one when it is
    // unloaded.
    app_->root()->push("popup");
    drain_events();
    app_->root()->unload_screen(tray());
    EXPECT_TRUE(wait_until([] {
        // Unloading leaves the deletion to a posted event, and posted deletions have to be
        // delivered explicitly here. Until the panel object is gone, `tray_loaded` stays true.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !client::tray_loaded();
    }));
}

// The exit's clean-up unbinds the panel's focus handler through the
// application's hook, so losing the focus no longer hides the window.
TEST_F(TrayTest, TheExitUnbindsThePanelsFocusHandler) {
    enter_from_settings();
    ASSERT_TRUE(tray()->focus_handler_bound());
    // Called through the hook, as the exit does it. The log check below would catch a hook that
    // was left without a handler and just reported that.
    lifecycle::lifecycle_hooks().unbind_focus_handler();
    EXPECT_FALSE(tray()->focus_handler_bound());
    EXPECT_FALSE(logged("is not installed"));
}

// A logout leaves the panel as a fresh start shows it: no header, no
// rows, no banner, "Initializing ..." and the Pause face.
TEST_F(TrayTest, TheLogoutResetsThePanel) {
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.display_data = {tray_row("a.txt")};
    }
    // Gives the panel a banner, so that the reset has one to take away.
    main::tray_model().notification_queue.push({"Upload", 4, "", ""});
    // Entered from the settings window: no sync work starts that could
    // write to the panel after the reset, as the logout stops it first.
    enter_from_settings();
    // All three must be in view first: a header, banner or row that arrived after the reset would
    // undo it and blur the checks.
    ASSERT_TRUE(settle([&] {
        return !tray_text(w(tids::user_name)).empty() && tray()->is_oc_alert() &&
               tray()->list()->count() == 1;
    }));
    // The face is written directly and the toggle is not pressed, which would start a switch on a
    // worker and could write to the panel during the reset.
    utils_ui::set_widget_attribute(w(tids::pause_resume_toggle), "text", tray()->resume_face());
    ASSERT_NE(tray_text(w(tids::pause_resume_toggle)).find("Resume"), std::string::npos);
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // The shared rows are emptied before the hook runs, so nothing is left there to fill the
        // list again.
        m.display_data.clear();
    }
    // The hook returns before all its changes show, so the events are delivered before the checks.
    lifecycle::lifecycle_hooks().reset_screens();
    drain_events();
    for (const char* id :
         {tids::user_name, tids::user_email, tids::user_initials, tids::app_status_msg}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tray_text(w(id)), "");
    }
    EXPECT_EQ(tray_text(w(tids::app_status_header)), "Initializing ...");
    EXPECT_NE(tray_text(w(tids::pause_resume_toggle)).find("Pause"), std::string::npos);
    EXPECT_FALSE(tray()->is_oc_alert());
    EXPECT_FALSE(w(tids::tray_info_pop)->isEnabled());
    // With no banner the list takes 0.75 of the height, the same share it gets back when a user
    // closes the last banner.
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::rv_box), "size_hint"), Json::array({1, 0.75}));
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::syncing_gif), "opacity"), 1.0);
    EXPECT_EQ(tray()->list()->count(), 0);
    EXPECT_FALSE(tray()->focus_handler_bound());
}

TEST_F(TrayTest, AHeaderWhoseUserRowCannotBeReadIsTriedAgain) {
    const Json tokens = double_->session(user_, "dev-1");
    // The tokens stay valid but this user has no row in the database, so the header fails on the
    // local read and not on the service.
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, "u-no-row",
                                    tokens["accessToken"], tokens["refreshToken"]);
    enter_from_settings();
    // A retry after 20 ms keeps the test short; the failing attempt is waited for before the user
    // is put back, so a retry really is needed.
    tray()->retry_ms = 20;
    ASSERT_TRUE(settle([&] { return logged("The tray header could not be filled"); }));
    EXPECT_TRUE(tray_text(w(tids::user_name)).empty());
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                    tokens["accessToken"], tokens["refreshToken"]);
    // The header itself comes back: its ring is the users answer's (a
    // free plan's).
    EXPECT_TRUE(settle([&] {
        // The wait is for the ring and not the name, because its colour comes with the service's
        // answer, after which the name is there as well.
        return utils_ui::widget_attribute(w(tids::ring_widget), "background_color") ==
               Json::array({0, 0, 0, 0.16});
    }));
    EXPECT_EQ(tray_text(w(tids::user_name)), "Asha Rao");
}

TEST_F(TrayTest, AnEntryWhileTheStartRunsStartsNoSecondOne) {
    // Without the shared network gate, each entry starts the work itself.
    root::host().orvacloud_init = nullptr;
    // A stall of 600 ms keeps the first start running while the panel is left and entered again.
    double_->script("deviceSettingAPI", Json::array({{{"stall_ms", 600}}}));
    app_->root()->push("orva_cloud_tray");
    drain_events();
    app_->root()->push("popup");
    app_->root()->push("orva_cloud_tray");
    // The second entry logs that it found the start running, which proves that the two did
    // overlap.
    ASSERT_TRUE(settle([&] { return logged("The tray start still runs"); }));
    EXPECT_TRUE(settle([&] { return !tray_text(w(tids::user_name)).empty(); }));
    // One request for two entries: the start in progress is used and the header is still filled.
    EXPECT_EQ(double_->requests("deviceSettingAPI").size(), 1u);
}

// A double click opens the row's own file, whose name may hold the text of
// the markup's escapes, and not the file that name would decode to.
TEST_F(TrayTest, DoubleClickOpensTheRowsOwnFileWhateverItsName) {
    // The name holds the five characters "&amp;" as they are. Decoding them gives "a&b [x].txt",
    // which exists as well, so opening the wrong file would not end in an error but show up in the
    // path.
    const std::string name = "a&amp;b [x].txt";
    write_file(tmp() / "rows" / name, "mine");
    write_file(tmp() / "rows" / "a&b [x].txt", "another");
    Json row = tray_row(name);
    // Escaped as the client does it, so the brackets in the name are not read as markup.
    row["file_text"] = "[b]" + client::escape_markup(name) + "[/b]";
    row["file_path"] = (tmp() / "rows").string();
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.display_data = {row};
    }
    std::vector<QString> opened;
    // This hook writes to a local list, so it is removed again before the list goes out of scope.
    utils_ui::set_browser_hook([&](const QString& url) {
        opened.push_back(url);
        return true;
    });
    auto* t = enter_from_settings();
    ASSERT_TRUE(settle([&] { return t->list()->count() == 1; }));
    QWidget* view = t->list()->itemWidget(t->list()->item(0));
    // The event goes straight to the row's widget and is handled before `sendEvent` returns, so
    // the address can be checked without waiting.
    QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5), view->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &click);
    utils_ui::set_browser_hook(nullptr);
    ASSERT_EQ(opened.size(), 1u);
    // Back through QUrl, so characters encoded for the address compare as they are on the disk.
    EXPECT_EQ(QUrl(opened[0]).toLocalFile().toStdString(), (tmp() / "rows" / name).string());
}

TEST_F(TrayTest, ActivityRowsShowNewestFirstAndPrependingKeepsTheBound) {
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.display_data = {tray_row("new.txt"), tray_row("old.txt")};
    }
    auto* t = enter_from_settings();
    ASSERT_TRUE(settle([&] { return t->list()->count() == 2; }));
    // Reads the label inside the row's widget, so the order checked is the one drawn and not the
    // one stored.
    auto name_of = [&](int i) {
        return tray_text(
            t->list()->itemWidget(t->list()->item(i))->findChild<QLabel*>("file_text"));
    };
    EXPECT_EQ(name_of(0), "new.txt");
    EXPECT_EQ(name_of(1), "old.txt");
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::sync_complete_layout), "opacity"), 0.0);

    // Below 50 rows in all, both lists are kept: 48 + 1 gives 49. From 50 on, as many old rows are
    // dropped as new ones come: 49 + 1 keeps 48 old and gives 49, 40 + 10 keeps 30 and gives 40.
    // New rows are not cut, so 5 + 60 gives 60.
    struct Case {
        std::size_t old_rows, new_rows, expected;
    } cases[] = {{0, 10, 10}, {49, 1, 49}, {48, 1, 49}, {40, 10, 40}, {50, 0, 50}, {5, 60, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.old_rows) + "+" + std::to_string(c.new_rows));
        std::vector<Json> old_rows, new_rows;
        for (std::size_t i = 0; i < c.old_rows; ++i) {
            old_rows.push_back(tray_row("o" + std::to_string(i)));
        }
        for (std::size_t i = 0; i < c.new_rows; ++i) {
            new_rows.push_back(tray_row("n" + std::to_string(i)));
        }
        // Replacing first makes each case independent of the rows left by the one before.
        t->replace_data(old_rows);
        t->prepend_data(new_rows);
        drain_events();
        ASSERT_EQ(t->data().size(), c.expected);
        if (c.new_rows > 0) {
            EXPECT_EQ(t->data().front(), new_rows.front());
        }
        if (c.expected > c.new_rows) {
            // The newest old row follows directly after the new ones, which shows that rows are
            // dropped from the end.
            EXPECT_EQ(t->data()[c.new_rows], old_rows.front());
        }
    }
}

TEST_F(TrayTest, PauseAndResumeFlipTheFlagTheBannerAndTheToggle) {
    enter_from_settings();
    click(tids::pause_resume_toggle);
    // A second press while the first is switched is ignored.
    click(tids::pause_resume_toggle);
    // The switch runs on a worker and the banner follows through the queue, so the wait is for
    // both.
    ASSERT_TRUE(settle([&] { return !tray()->pause_switch_running() && tray()->is_oc_alert(); }));
    EXPECT_TRUE(client::sync_paused());
    // Two quick presses leave one notice and, further down, one "Pause" event.
    EXPECT_EQ(queued("Pause"), 1u);
    EXPECT_EQ(tray_text(w(tids::pop_title)), "Syncing Paused");
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::btn_1), "text"), "Resume Syncing");
    EXPECT_NE(tray_text(w(tids::pause_resume_toggle)).find("Resume"), std::string::npos);
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::syncing_gif), "opacity"), 0.0);
    EXPECT_TRUE(logged("thread_state['manual_pause'] value: True "));

    click(tids::pause_resume_toggle);
    // Set by the click itself, before the worker has answered, so no wait is needed.
    EXPECT_EQ(tray_text(w(tids::pause_resume_toggle)), "Calculating...");
    ASSERT_TRUE(settle([&] { return !tray()->pause_switch_running() && !tray()->is_oc_alert(); }));
    EXPECT_FALSE(client::sync_paused());
    // Resuming takes the pause notice out of the queue; otherwise its banner would come back.
    EXPECT_TRUE(main::tray_model().notification_queue.empty());
    EXPECT_NE(tray_text(w(tids::pause_resume_toggle)).find("Pause"), std::string::npos);
    main::wait_for_background_work();
    EXPECT_EQ(option_events(), Json::array({"Pause", "Resume"}));
}

// Another banner stays in view over the pause notice; the toggle still
// offers to resume.
TEST_F(TrayTest, APauseUnderTheUploadBannerShowsTheResumeFace) {
    main::tray_model().notification_queue.push({"Upload", 4, "", ""});
    enter_from_settings();
    ASSERT_TRUE(settle([&] { return tray()->is_oc_alert(); }));
    ASSERT_EQ(tray_text(w(tids::pop_title)), "Upload files easily to OrvaCloud");
    // The upload banner already makes `is_oc_alert` true, so the wait below looks at the switch
    // alone.
    click(tids::pause_resume_toggle);
    ASSERT_TRUE(settle([&] { return !tray()->pause_switch_running(); }));
    EXPECT_TRUE(client::sync_paused());
    EXPECT_NE(tray_text(w(tids::pause_resume_toggle)).find("Resume"), std::string::npos);
}

TEST_F(TrayTest, APauseWithTheNetworkDownChangesNothing) {
    enter_from_settings();
    const orvacloud::testing::RefusingPort refusing;
    // Loaded after the entry, so the panel starts with a working network and the probe of the
    // click is what meets the refusing port. The short timeout keeps the failure quick.
    load_config({{"testNetworkHost3", "127.0.0.1"},
                 {"testNetworkHost4", "127.0.0.1"},
                 {"testNetworkPort", refusing.port()},
                 {"testNetworkTimeout", 0.2}});
    click(tids::pause_resume_toggle);
    ASSERT_TRUE(settle([&] { return !tray()->pause_switch_running(); }));
    EXPECT_FALSE(client::sync_paused());
    EXPECT_TRUE(main::tray_model().notification_queue.empty());
    EXPECT_EQ(option_events(), Json::array());
    // The probe paused the workers and showed the offline status (which
    // the supervisor may have rewritten since).
    EXPECT_TRUE(initialize::thread_state().network_pause);
    EXPECT_TRUE(logged("No network connectivity.. pausing all threads"));
}

TEST_F(TrayTest, BannersShowByPriorityAndAClosedBannerRemovesOnlyItsNotice) {
    auto& queue = main::tray_model().notification_queue;
    queue.push({"Upload", 4, "", ""});
    // Pushed second but shown first: the lower number goes ahead, 2 before 4.
    queue.push({"Pause", 2, "", ""});
    enter_from_settings();
    ASSERT_TRUE(settle([&] { return tray()->is_oc_alert(); }));
    EXPECT_EQ(tray_text(w(tids::pop_title)), "Syncing Paused");
    click(tids::cross_btn);
    ASSERT_TRUE(settle(
        [&] { return tray_text(w(tids::pop_title)) == "Upload files easily to OrvaCloud"; }));
    // Just the notice on view was removed; the upload one stays queued while its banner shows,
    // until it is closed in turn.
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::btn_1), "text"), "Try Now");
    click(tids::cross_btn);
    ASSERT_TRUE(settle([&] { return !tray()->is_oc_alert(); }));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::rv_box), "size_hint"), Json::array({1, 0.75}));
}

TEST_F(TrayTest, ResumeSyncingOnTheBannerKeepsTheNextNotice) {
    auto& queue = main::tray_model().notification_queue;
    queue.push({"Pause", 2, "", ""});
    queue.push({"Upload", 4, "", ""});
    // Sync is really paused before the entry, so the flag turning false below is the work of the
    // button.
    client::pause_sync();
    enter_from_settings();
    ASSERT_TRUE(settle([&] { return tray()->is_oc_alert(); }));
    tray()->oc_tray_pop_cta("Resume Syncing");
    // The flag changes during the call, while the banner follows later and has to be waited for.
    EXPECT_FALSE(client::sync_paused());
    ASSERT_TRUE(settle(
        [&] { return tray_text(w(tids::pop_title)) == "Upload files easily to OrvaCloud"; }));
    // Delivers whatever is still posted, so a late close meant for the pause banner would show up
    // as a missing upload banner.
    drain_events();
    EXPECT_TRUE(tray()->is_oc_alert());
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queued("Upload"), 1u);
}

TEST_F(TrayTest, ClosingTheCoresDiskBannerKeepsTheQueuedNotices) {
    auto& queue = main::tray_model().notification_queue;
    queue.push({"Upload", 4, "", ""});
    auto* t = enter_from_settings();
    ASSERT_TRUE(settle([&] { return t->is_oc_alert(); }));
    // The first notice is closed and gone, so the one pushed next must wait behind the core's
    // banner instead of being on view already.
    click(tids::cross_btn);
    ASSERT_TRUE(settle([&] { return queue.empty(); }));
    // A banner of the core that is not a queued notice, then its close.
    queue.push({"Upload", 4, "", ""});
    ui_bridge::bridge()->open_popup("oc_pop", Json{{"title", "Low disk space"}, {"content", "c"}});
    ASSERT_TRUE(settle([&] { return tray_text(w(tids::pop_title)) == "Low disk space"; }));
    ui_bridge::bridge()->close_popup("oc_pop");
    // Closing makes the panel look at the queue again. The disk banner was not queued, so the
    // close must not remove the upload notice in its place.
    ASSERT_TRUE(settle(
        [&] { return tray_text(w(tids::pop_title)) == "Upload files easily to OrvaCloud"; }));
    EXPECT_EQ(queued("Disk Full"), 0u);
    EXPECT_EQ(queued("Upload"), 1u);
}

TEST_F(TrayTest, TheBannersButtonsActByTheirText) {
    enter_from_settings();
    client::pause_sync();
    // The text holds both "Manage" and "Learn"; one address opened shows that a single action was
    // taken.
    tray()->oc_tray_pop_cta("[ref=]Manage disk space[/ref] Learn");
    EXPECT_TRUE(client::sync_paused());  // "Manage" wins and does not resume
    ASSERT_EQ(opened_.size(), 1u);
    tray()->oc_tray_pop_cta("Learn More");
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_NE(opened_[1].find("faq"), std::string::npos);
    // The match minds the case: "Resume Syncing" resumes, the small "s" here does not.
    tray()->oc_tray_pop_cta("Resume syncing");  // not a resume text
    EXPECT_TRUE(client::sync_paused());
    // The words are found inside the link markup, and "Continue Syncing" has the same effect as
    // "Resume Syncing".
    tray()->oc_tray_pop_cta("[ref=]Continue Syncing[/ref]");
    EXPECT_FALSE(client::sync_paused());
}

TEST_F(TrayTest, ViewOnlineOpensTheOneTimeLinkOrThePublicSite) {
    enter_from_settings();
    tray()->view_online();
    ASSERT_TRUE(settle([&] { return opened_.size() == 1; }));
    // The nonce is the service's, so the check covers the start of the address and not its value.
    EXPECT_EQ(opened_[0].rfind("https://web.orvacloud.test/allfiles?nonce=", 0), 0u) << opened_[0];
    EXPECT_EQ(option_events(), Json::array({"View Online"}));

    // Each answer breaks one condition: a good address with status 200 instead of 201, a 201 with
    // a file address, and a 201 without JSON. All three fall back to the public site, so a local
    // file named by an answer is not opened.
    for (const Json& answer :
         {Json{{"status", 200}, {"body", {{"url", "https://web.orvacloud.test/x"}}}},
          Json{{"status", 201}, {"body", {{"url", "file:///etc/passwd"}}}},
          Json{{"status", 201}, {"non_json", true}}}) {
        SCOPED_TRACE(answer.dump());
        // Emptied before each answer, so the count of one belongs to this round.
        opened_.clear();
        double_->script("nonceAPI", Json::array({answer}));
        tray()->view_online();
        ASSERT_TRUE(settle([&] { return opened_.size() == 1; }));
        EXPECT_EQ(opened_[0], client::public_web_site());
    }
    // The loading popup closed on every path.
    EXPECT_TRUE(settle([&] {
        // A popup that is closed may still exist, so each one is asked whether it is open instead
        // of expecting none.
        for (auto* p : popups_of<main::PopupWindow>(app_->window())) {
            if (p->is_open()) return false;
        }
        return true;
    }));
}

TEST_F(TrayTest, BackupTabWithoutBackupsShowsThePlaceholder) {
    {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        // One sync row, so an empty list on the backup tab shows that the tabs do not share rows.
        m.display_data = {tray_row("a.txt")};
    }
    enter_from_settings();
    click(tids::backup_btn);
    drain_events();
    EXPECT_TRUE(tray()->backup_mode());
    EXPECT_EQ(tray()->list()->count(), 0);
    // The placeholder and its button come on together and the browse button goes off; the sync tab
    // swaps all three back below.
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::no_data_image), "opacity"), 0.3);
    EXPECT_FALSE(utils_ui::widget_attribute(w(tids::enable_backup_btn), "disabled").get<bool>());
    EXPECT_TRUE(utils_ui::widget_attribute(w(tids::browse_btn), "disabled").get<bool>());
    // No backup to pause: no Pause.
    EXPECT_TRUE(w(tids::pause_resume_toggle)->isHidden());
    // The status line and the paragraph show whole, the paragraph above
    // its button, in a panel of the size it takes on a 1366x768 display.
    tray()->window()->resize(utils_ui::look::px(280), utils_ui::look::px(470));
    tray()->window()->show();
    drain_events();
    auto* status = static_cast<QLabel*>(w(tids::backup_status_msg));
    // Longer than the panel is wide, so the line has to wrap; a label that kept one line's height
    // would cut it.
    status->setText("Folder backup disabled in OrvaCloud settings, turn it on to back up");
    drain_events();
    EXPECT_TRUE(status->wordWrap());
    // `heightForWidth` is the height the wrapped text needs at the present width, so a smaller
    // label hides part of it.
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    auto* paragraph = static_cast<QLabel*>(w(tids::no_data_label));
    QWidget* button = w(tids::enable_backup_btn);
    EXPECT_GE(paragraph->height(), paragraph->heightForWidth(paragraph->width()));
    // Both points are mapped into the panel, as the two widgets may have different parents and
    // their own positions could not be compared.
    EXPECT_LE(paragraph->mapTo(tray(), QPoint(0, paragraph->height())).y(),
              button->mapTo(tray(), QPoint(0, 0)).y());
    click(tids::sync_btn);
    drain_events();
    EXPECT_FALSE(w(tids::pause_resume_toggle)->isHidden());
    EXPECT_EQ(tray()->list()->count(), 1);
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::no_data_image), "opacity"), 0.0);
    EXPECT_TRUE(utils_ui::widget_attribute(w(tids::enable_backup_btn), "disabled").get<bool>());
    EXPECT_FALSE(utils_ui::widget_attribute(w(tids::browse_btn), "disabled").get<bool>());
    // The chosen tab is filled with red 0, green 120, blue 173, the same blue as the avatar's
    // disc.
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::sync_btn), "background_color"),
              Json::array({0, 120.0 / 255, 173.0 / 255, 1}));
}

// Widgets sharing one place never show together: the sync and backup
// status lines go by the mode, "You're all synced up" only over the sync
// mode's empty list.
TEST_F(TrayTest, SharedPlacesShowOneWidgetAtATime) {
    enter_from_settings();
    QWidget* done = w(tids::sync_complete_layout);
    QWidget* sync_line = tray()->findChild<QWidget*>("sync_status_line");
    QWidget* backup_line = tray()->findChild<QWidget*>("backup_status_line");
    ASSERT_NE(sync_line, nullptr);
    ASSERT_NE(backup_line, nullptr);
    // Puts new rows into the shared model and presses the sync tab, which makes the panel show
    // them. The inner block releases the mutex before the click, so code that the click runs can
    // take it.
    const auto rows = [&](std::vector<Json> r) {
        {
            auto& m = ui_bridge::models();
            std::lock_guard lock(m.models_mutex);
            m.display_data = std::move(r);
        }
        click(tids::sync_btn);
        drain_events();
    };
    rows({});
    EXPECT_EQ(tray()->list()->count(), 0);
    EXPECT_FALSE(done->isHidden());
    EXPECT_FALSE(sync_line->isHidden());
    EXPECT_TRUE(backup_line->isHidden());

    rows({tray_row("a.txt")});
    EXPECT_EQ(tray()->list()->count(), 1);
    EXPECT_TRUE(done->isHidden());

    // The sync list is empty again before the change of tab, so the "all synced up" message would
    // be on view; the backup tab must hide it although its own list is empty too.
    rows({});
    click(tids::backup_btn);
    drain_events();
    EXPECT_EQ(utils_ui::widget_attribute(w(tids::no_data_image), "opacity"), 0.3);
    EXPECT_TRUE(done->isHidden());
    EXPECT_TRUE(sync_line->isHidden());
    EXPECT_FALSE(backup_line->isHidden());
}

// The two circles lie towards the upper right and the lower left. The points (10, 10) and (45, 45)
// on the other diagonal stay orange, so a mirrored or displaced drawing would fail.
TEST_F(TrayTest, TheDrawnIconIsOrangeWithTwoWhiteCircles) {
    const QImage image = main::drawn_tray_image();
    EXPECT_EQ(image.size(), QSize(50, 50));
    EXPECT_EQ(image.pixelColor(45, 45), QColor(255, 165, 0));
    EXPECT_EQ(image.pixelColor(30, 10), QColor(255, 255, 255));
    EXPECT_EQ(image.pixelColor(10, 30), QColor(255, 255, 255));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(255, 165, 0));
}

}  // namespace
}  // namespace orvacloud::testing
