// The start-up sequence against the service double: each way from the
// recorded user to the first screen.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QSettings>
#include <QStandardPaths>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/entry.h"
#include "app/lifecycle.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "command_server/command_server.h"
#include "initialize/initialize.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/screens/registry.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

using app_phase::StateEnum;

// A loopback port that nothing listens on.
int closed_port() {
    // The port in the zeroed address is 0, so bind lets the kernel pick a free one and getsockname
    // tells which. The socket never listens and is closed before the return, so a connection to
    // the port is refused as long as no other program takes it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // In and out value: getsockname reads the size of the buffer from it and writes back the size
    // of the address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel stores the port in network byte order. The bytes 0x1F 0x90 mean 8080; read
    // without the conversion on a little-endian machine they would give 36895.
    return ntohs(a.sin_port);
}

// Screen without content or entry work. The tests compare screen names and arguments, so the real
// fault and tray screens would add nothing but work of their own.
class FaultWinStandIn : public root::Screen {};

// What seed() leaves on disk before a start. The defaults describe a user whose start goes
// straight to the tray, and the tests change single fields from there. The case tables fill it by
// position, so a new field belongs at the end, or the existing initialisers shift.
struct Seed {
    StateEnum state = StateEnum::delta_sync_end;
    bool first_init = true;
    std::optional<std::string> next_link;
    // Stores the parent path in the database; it creates no directory. With sync_folder false the
    // client therefore has a stored path and nothing behind it.
    bool parent_folder = true;
    bool sync_folder = true;
    // Stored as folderState in the app phase. When it is set and the sync folder exists, the start
    // compares the two sides before it chooses a screen.
    bool folder_state = false;
    bool user_row = true;
};

class StartupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start_service_double({{"testNetworkTimeout", 2}});
        root::register_screen_class("FaultWin", [] { return std::make_unique<FaultWinStandIn>(); });
    }
    void TearDown() override {
        root::unregister_screen_class("FaultWin");
        main::register_all_screens();
        AppTest::TearDown();
    }

    std::filesystem::path parent() const { return tmp().path() / "home"; }
    // The name holds the first eight letters of the first name that seed() stores,
    // Meenakshisundaram, and the digits of the user id u1001. A change to either belongs here too.
    std::filesystem::path sync_folder() const { return parent() / "OC-Meenaksh-1001"; }

    // Writes a recorded user to disk and then forgets everything in memory, so that the following
    // start() has to read it all back. It returns void because ASSERT_EQ compiles only in a void
    // function.
    void seed(const Seed& s) {
        // Closed before the file is removed: on Linux an open handle keeps working on an unlinked
        // file, and rows of the previous case could live on. Removing a file that does not exist
        // is no error, so the first call works as well.
        app_phase::AppPhase::close_instance();
        database::DesktopDB::reset();
        std::filesystem::remove(app_files() / ("orvacloud_" + user_ + ".db"));
        database::DesktopDB::set_data_folder(app_files());
        database::DesktopDB::set_user_id(user_);
        // Called for its effect, which needs the data folder and the user id set above: the stores
        // below write to this database.
        database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
        // The tokens come from the double itself, so it knows them when the start asks for a
        // refresh. The user row and the login state get the same pair.
        const Json tokens = double_->session(user_, "dev-1");
        if (s.user_row) {
            Json record{{"userId", user_},
                        {"firstName", "Meenakshisundaram"},
                        {"lastName", "Iyer"},
                        {"emailId", "m@example.com"},
                        {"authToken",
                         {{"accessToken", tokens["accessToken"]},
                          {"refreshToken", tokens["refreshToken"]},
                          {"expiresIn", tokens["expiresIn"]}}}};
            ASSERT_EQ(local_store::store_login_details(record), ReturnCode::success);
        }
        app_phase::set_user_login_state(s.state, user_, tokens["accessToken"],
                                        tokens["refreshToken"]);
        app_phase::set_app_phase(s.state, 0, std::nullopt, s.next_link);
        app_phase::update_first_initialized_state(s.first_init);
        app_phase::update_folder_state(s.folder_state);
        if (s.parent_folder) {
            local_store::update_selected_folder_path(user_, parent().string());
        }
        // Creates the parent directory too, and does nothing when the folder is already there.
        if (s.sync_folder) std::filesystem::create_directories(sync_folder());
        // Names the last user. NoRecordedUserShowsSignIn never calls seed(), so this record is
        // missing there and the start ends at the sign-in screen.
        write_file(app_files() / "logged_detail.json",
                   Json{{"last_logged_user", user_}, {"last_logged_type", "OTP"}}.dump());
        // From here on the seeded data exists on disk alone. A token or database left in memory
        // would let a start pass without reading what was stored.
        app_phase::AppPhase::close_instance();
        initialize::app().clear_tokens();
        database::DesktopDB::reset();
    }

    // Builds the application object and waits for the first screen.
    std::string start() {
        // The new object is built before the assignment destroys an old one. Tests that start more
        // than once therefore reset app_ first, so that two applications never overlap.
        auto& app = *(app_ = std::make_unique<main::OrvaCloud>());
        // Which screen comes first is what counts here, not what the tray starts.
        root::register_screen_class("OrvaCloudTray",
                                    [] { return std::make_unique<FaultWinStandIn>(); });
        // Set before build(), so a result reported during the build is not lost. The reported word
        // is not always a screen name: signed_out goes with the login screen, and no_network and
        // database_unusable with the popup.
        app.on_first_screen = [this](const std::string& what) { first_ = what; };
        app.build();
        app.root()->transition().duration_ms = 0;
        // Turns the event loop until the callback has run. On a timeout the test goes on with an
        // empty result, which then fails the caller's comparison as well.
        EXPECT_TRUE(wait_until([this] { return !first_.empty(); })) << "no first screen";
        drain_events();
        return first_;
    }
    std::string current() const { return app_->root()->current(); }

    std::string user_ = "u1001";
    // Empty means that nothing was reported yet. It has to be cleared before a second start, or
    // the wait in start() ends at once with the old result.
    std::string first_;
};

TEST_F(StartupTest, NoRecordedUserShowsSignIn) {
    EXPECT_EQ(start(), "login");
    EXPECT_EQ(current(), "login");
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());
}

TEST_F(StartupTest, FirstScreenFollowsTheStoredState) {
    // Neighbouring rows differ in little, which shows what decides. With state initial_logged_in
    // and no sync folder, first_init false gives the folder picker and true gives the tray. With
    // first_init true and the folder missing, delta_sync_end gives the fault screen where
    // initial_logged_in gives the tray.
    struct Case {
        const char* name;
        Seed seed;
        const char* screen;
    } cases[] = {
        {"tray", Seed{}, "orva_cloud_tray"},
        {"no parent folder", Seed{StateEnum::initial_logged_in, true, std::nullopt, false, false},
         "home_loc"},
        {"first listing never started",
         Seed{StateEnum::initial_logged_in, false, std::nullopt, true, false}, "folder_picker"},
        {"interrupted first listing resumes on the tray",
         Seed{StateEnum::delta_sync_end, false, std::string("http://x/next"), true, true},
         "orva_cloud_tray"},
        {"sync folder missing", Seed{StateEnum::delta_sync_end, true, std::nullopt, true, false},
         "faultwin"},
        {"state 103 skips the fault test",
         Seed{StateEnum::initial_logged_in, true, std::nullopt, true, false}, "orva_cloud_tray"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.seed);
        first_.clear();
        EXPECT_EQ(start(), c.screen);
        EXPECT_EQ(current(), c.screen);
        EXPECT_TRUE(app_->window()->isVisible());
        // Compared as an optional, so a flag that was never set fails too.
        EXPECT_EQ(app_->is_window_hidden, std::optional<bool>(false));
        // Two missing tokens would also be equal; the next check rules that out.
        EXPECT_EQ(app_->access_token(), initialize::app().access_token());
        EXPECT_TRUE(app_->access_token().has_value());
        EXPECT_EQ(log_params.userid(), user_);
        // One refresh at start, with the stored token.
        EXPECT_EQ(double_->requests("tokenRefreshAPI").size(), 1u);
        // The count above is per start, so the recorded requests are dropped before the next case.
        double_->clear_requests();
        // The application goes first and its pending events run, so nothing of it is alive when
        // the folders and the shared state are taken away below.
        app_.reset();
        drain_events();
        // The fourth case creates the sync folder and the fifth expects it to be missing; without
        // this removal the fifth would not reach the fault screen.
        std::filesystem::remove_all(parent());
        // The lock and the scheduled job ids belong to the process, not to the application object.
        // They are given back so that the next case can start in the same process.
        initialize::release_instance_lock();
        initialize::scheduler_ids().reset();
    }
}

TEST_F(StartupTest, MissingFolderShowsTheFaultScreenWithoutComparing) {
    int compared = 0;
    main::set_delta_for_resync([&](const std::string&, const std::string&) {
        ++compared;
        return main::ResyncDelta{};
    });
    // The folder is missing and the fault flag is set. The missing folder decides first: the fault
    // screen comes with no differences, and the hook above is not called.
    seed(Seed{StateEnum::delta_sync_end, true, std::nullopt, true, false, true});
    EXPECT_EQ(start(), "faultwin");
    auto* fault = app_->root()->get_screen("faultwin");
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->args()["delta_dwn_data"].empty());
    EXPECT_EQ(compared, 0);
}

TEST_F(StartupTest, FaultFlagWithDifferencesShowsThem) {
    // The hook puts its own arguments into the answer, so the checks below prove both which user
    // and folder were compared and that the result reached the screen.
    main::set_delta_for_resync([](const std::string& user, const std::string& folder) {
        main::ResyncDelta d;
        d.dwn_data = Json{{"k1", folder}};
        d.upl_folders = Json::array({user});
        return d;
    });
    // Same flag as in the test before, but now the sync folder exists, so the comparison runs.
    seed(Seed{StateEnum::delta_sync_end, true, std::nullopt, true, true, true});
    EXPECT_EQ(start(), "faultwin");
    auto* fault = app_->root()->get_screen("faultwin");
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->args()["delta_dwn_data"]["k1"], sync_folder().string());
    EXPECT_EQ(fault->args()["delta_upl_folders"], Json::array({user_}));
}

TEST_F(StartupTest, StaleFaultFlagIsClearedAndTheStartGoesOn) {
    // Flag set and folder present, but no hook supplies differences here. The start then drops the
    // flag, removes the file named after the user id and opens the tray.
    seed(Seed{StateEnum::delta_sync_end, true, std::nullopt, true, true, true});
    write_file(app_files() / user_, "snapshot");
    EXPECT_EQ(start(), "orva_cloud_tray");
    EXPECT_FALSE(std::filesystem::exists(app_files() / user_));
    EXPECT_FALSE(truthy(app_phase::get_app_phase()["folderState"]));
}

TEST_F(StartupTest, StoredBannersAreQueuedAndTheTableEmptied) {
    seed(Seed{});
    // seed() ends by closing the database, so it is opened again for the banners and closed once
    // more, leaving the start to read them from disk.
    database::DesktopDB::set_data_folder(app_files());
    database::DesktopDB::set_user_id(user_);
    // The later banner is stored first. That "high", with number 1, still comes out on top of
    // "low", with number 5, shows that the queue goes by the number and not by the order of
    // storing.
    local_store::add_notifications_to_db("low", 5, "Later", "b");
    local_store::add_notifications_to_db("high", 1, "First", "a");
    database::DesktopDB::reset();
    EXPECT_EQ(start(), "orva_cloud_tray");
    ASSERT_EQ(main::tray_model().notification_queue.size(), 2u);
    EXPECT_EQ(main::tray_model().notification_queue.top()->message, "high");
    auto rows = local_store::retrieve_notifications_from_db();
    // An optional without a value would be a failed read, which is not the same as an empty table.
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
}

TEST_F(StartupTest, RecordedUserWithoutUserRowSignsInAgain) {
    Seed s;
    // The record of the last user, the app phase and the folder path are still written; the user
    // row alone is missing, and that is enough to ask for a new sign-in.
    s.user_row = false;
    seed(s);
    EXPECT_EQ(start(), "login");
    EXPECT_EQ(current(), "login");
}

TEST_F(StartupTest, RefusedRefreshStopsTheStartAndSignsOut) {
    seed(Seed{});
    // Scripts one refused answer for the refresh that the start sends.
    double_->script("tokenRefreshAPI", Json::array({{{"status", 401}, {"code", "VEKGA0401"}}}));
    EXPECT_EQ(start(), "signed_out");
    // The result signed_out is reported before the login screen has to be up, hence a second wait.
    ASSERT_TRUE(wait_until([this] { return current() == "login"; }));
    drain_events();
    // Checks that the tray was not even created, which the current screen alone would not tell.
    EXPECT_FALSE(app_->root()->has_screen("orva_cloud_tray"));
}

// The recorded user's database file is empty and has no backup: the start
// stops on the message screen before any request, and the file is kept as
// it is, also when the user quits from there.
TEST_F(StartupTest, DamagedDatabaseWithoutBackupStopsTheStart) {
    seed(Seed{});
    const auto db = app_files() / ("orvacloud_" + user_ + ".db");
    // Possible because seed() has closed the database; the start finds a file of zero bytes.
    write_file(db, "");
    EXPECT_EQ(start(), "database_unusable");
    EXPECT_EQ(current(), "popup");
    auto* popup = app_->root()->get_screen("popup");
    EXPECT_NE(utils_ui::widget_attribute(popup->widget("popup_title"), "text")
                  .get<std::string>()
                  .find("Initialization Error"),
              std::string::npos);
    EXPECT_TRUE(logged("is damaged and there is no backup to rebuild it from"));
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());
    EXPECT_FALSE(initialize::scheduler_ids().occupied("self_diagnose"));
    auto* quit = qobject_cast<QAbstractButton*>(popup->widget("quit_btn"));
    ASSERT_NE(quit, nullptr);
    quit->click();
    drain_events();
    // The fixture's exit handler counts the exit instead of ending the test process.
    EXPECT_EQ(exits_, 1);
    EXPECT_TRUE(std::filesystem::exists(db));
    // Still zero bytes: quitting wrote nothing into the damaged file.
    EXPECT_EQ(std::filesystem::file_size(db), 0u);
}

// Quitting goes through the client's own exit: a signed-in start is
// cleaned up (its work stopped) before the process ends; a start that
// stopped on an unusable database ends at once and leaves the file alone.
TEST_F(StartupTest, QuitCleansUpOnlyAfterAStartThatWentAhead) {
    struct Case {
        const char* name;
        bool damaged_database;
        const char* first_screen;
        bool cleaned_up;
    } cases[] = {
        // First: the clean-up of the other case leaves a backup to rebuild from.
        {"unusable database", true, "database_unusable", false},
        {"signed in", false, "orva_cloud_tray", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(Seed{});
        const auto db = app_files() / ("orvacloud_" + user_ + ".db");
        if (c.damaged_database) write_file(db, "");
        first_.clear();
        EXPECT_EQ(start(), c.first_screen);
        // Cleared right before the exit, so that its value afterwards tells whether the clean-up
        // ran.
        initialize::thread_state().suspend = false;
        int kills = 0;
        // The current hooks are copied and one is replaced. Without the counting kill_process, the
        // client's own exit would end the test process.
        auto hooks = lifecycle::lifecycle_hooks();
        hooks.kill_process = [&kills] { ++kills; };
        lifecycle::set_lifecycle_hooks(hooks);
        // With no handler set, exit_app() takes the client's real way out instead of the fixture's
        // counter.
        main::set_exit_handler(nullptr);

        main::exit_app();

        EXPECT_EQ(kills, 1);
        EXPECT_EQ(initialize::thread_state().suspend.load(), c.cleaned_up);
        if (c.damaged_database) {
            EXPECT_EQ(std::filesystem::file_size(db), 0u);
        }
        main::set_exit_handler([this] { ++exits_; });
        // The case without clean-up has left this false. Setting it makes background work stop, so
        // that the wait below ends before the application is destroyed; it is cleared again for
        // the next start.
        initialize::thread_state().suspend = true;
        main::wait_for_background_work();
        app_.reset();
        drain_events();
        initialize::release_instance_lock();
        initialize::scheduler_ids().reset();
        initialize::thread_state().suspend = false;
    }
}

// Quitting removes the command server's socket: the file managers' actions
// find no client then, rather than a socket nobody answers on.
TEST_F(StartupTest, QuitRemovesTheCommandSocket) {
    const auto socket = command_server::socket_path();
    // The server runs here without an application object, so the exit has to remove the socket
    // even when no start took place.
    command_server::start_context_menu_server();
    ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
    int kills = 0;
    auto hooks = lifecycle::lifecycle_hooks();
    hooks.kill_process = [&kills] { ++kills; };
    lifecycle::set_lifecycle_hooks(hooks);
    main::set_exit_handler(nullptr);

    main::exit_app();

    EXPECT_EQ(kills, 1);
    EXPECT_FALSE(std::filesystem::exists(socket));
    main::set_exit_handler([this] { ++exits_; });
}

// The folder chooser's history (Qt's own settings) stays in the client's
// application folder: the desktop's configuration folder, which every
// program shares and an uninstall leaves alone, gets nothing of it.
TEST_F(StartupTest, TheFolderChooserKeepsItsHistoryInTheApplicationFolder) {
    const std::filesystem::path desktop =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
        "/QtProject.conf";
    // A file that does not exist gives the default time. Missing before and after thus compares
    // equal, while a file created or written in between shows as a difference.
    const auto state = [&] {
        std::error_code ec;
        const auto time = std::filesystem::last_write_time(desktop, ec);
        return ec ? std::filesystem::file_time_type{} : time;
    };
    const auto before = state();
    // Has to come before the dialog is built, because Qt takes the place of its settings from what
    // is set at that time.
    main::keep_toolkit_settings_in_app_folder();
    {
        // The dialog is never shown. Qt's own dialog saves its history when it is destroyed, which
        // happens at the end of this block, before the checks.
        QFileDialog dialog(nullptr, "Add Folder", QString::fromStdString(tmp().path().string()));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::Directory);
    }
    EXPECT_TRUE(std::filesystem::exists(platform::app_folder() / "QtProject.conf"));
    EXPECT_EQ(state(), before) << desktop;
}

TEST_F(StartupTest, StartWithoutNetworkResumesOnceTheNetworkIsBack) {
    seed(Seed{});
    initialize::set_config_key("testNetworkPort", closed_port());
    // The configuration file also names the closed port: the start reads it.
    Json config = Json::parse(read_file(install_dir() / "resource" / "config.json"));
    // Copied from the running configuration, so file and memory name the same closed port.
    config["testNetworkPort"] = initialize::config_value("testNetworkPort").value();
    write_file(install_dir() / "resource" / "config.json", dump_indented(config));

    EXPECT_EQ(start(), "no_network");
    EXPECT_EQ(current(), "popup");
    auto* popup = app_->root()->get_screen("popup");
    EXPECT_NE(utils_ui::widget_attribute(popup->widget("popup_title"), "text")
                  .get<std::string>()
                  .find("Network Error"),
              std::string::npos);
    EXPECT_NE(utils_ui::widget_attribute(popup->widget("popup_text"), "text")
                  .get<std::string>()
                  .find("Retrying in 5 secs"),
              std::string::npos);
    // The start stopped before it used the stored token.
    EXPECT_TRUE(double_->requests("tokenRefreshAPI").empty());

    // Changes the port in memory while the file keeps the closed one, so the retry succeeds
    // through the running configuration.
    initialize::set_config_key("testNetworkPort", double_->port());
    ASSERT_TRUE(wait_until([this] { return current() == "orva_cloud_tray"; }));
    // One in total: the resumed start refreshes once, and the stopped one had sent nothing.
    EXPECT_EQ(double_->requests("tokenRefreshAPI").size(), 1u);
}

// A start of a signed-in user against the double, on the Linux branch:
// no Windows registry work and nothing logged as an error, and the sync
// folder in the file manager's side pane.
TEST_F(StartupTest, ALinuxStartLogsNoError) {
    seed(Seed{});
    // The version record that every database the client makes holds.
    {
        auto db = database::DesktopDB::get_instance(
            (app_files() / ("orvacloud_" + user_ + ".db")).string(), true);
        // The fixed id 0 together with OR REPLACE keeps this a single row, whether or not one is
        // there already.
        db->insert_query(
            "INSERT OR REPLACE INTO version_control(id, app_version, db_version) VALUES(0, ?, ?)",
            {std::string("2.00.21"), std::string("1.8")});
        db->close_connection();
    }
    // Drops what seeding logged, so that the checks below judge the start alone.
    log_->clear();
    EXPECT_EQ(start(), "orva_cloud_tray");
    // What the tray's entry starts: the device, the network check and the
    // side-pane check.
    bool network_up = false;
    root::host().orvacloud_init("orvacloud_init_tray", [&network_up] { network_up = true; });
    ASSERT_TRUE(wait_until([&network_up] { return network_up; }));
    // The lines are collected rather than counted, so a failure prints the errors themselves.
    std::vector<std::string> errors;
    for (const auto& line : log_->lines()) {
        if (line.find("] [ERROR] [") != std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_FALSE(logged("registry"));
    EXPECT_TRUE(platform::desktop::has_bookmark(sync_folder()));
}

}  // namespace
}  // namespace orvacloud::testing
