// The preferences through the client facade: start at login registered,
// read back and recorded in that order, and Select & Sync against the
// service double, leaving the pause and disk-guard flags as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/onboarding.h"
#include "client/settings_prefs.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/startup.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/whole_sync.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;

// (event name, event data) of every stored analytics event, in order.
std::vector<std::pair<std::string, Json>> analytics_events() {
    std::vector<std::pair<std::string, Json>> out;
    // Sorting by event_id lets the tests take events by position, such as events[0] for switching
    // on and events[1] for switching off.
    for (const auto& row : database::DesktopDB::get_instance()->select_query(
             "SELECT event_name, event_data FROM analytics ORDER BY event_id")) {
        out.emplace_back(row[0].as_text(), Json::parse(row[1].as_text()));
    }
    return out;
}

// The keys come in the order in which the object holds them. The test of the toggle compares that
// order, and "Platform" before "OS Version" is not alphabetical, so the order of insertion is part
// of what is checked.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// A signed-in user on a device described as Windows. The tests choose the platform branch through
// ORVACLOUD_PLATFORM, and look at the registration, the stored choice, the events and the log to
// see how far a call got.
class StartAtLogin : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens_["accessToken"], tokens_["refreshToken"]);
        initialize::device_details().replace(
            Json{{"platformType", "windows"}, {"platformVersion", "10.0"}});
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        // The hook is not part of the fixture object, so a test that sets one would leave its
        // faults to the next test if it were not removed here.
        platform::registry::set_fault_hook(nullptr);
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
    // Whether a line about the start at login was logged as an error.
    bool startup_error_logged() const {
        for (const auto& line : log_lines()) {
            // Both marks must be on the same line. An error about something else, or a startup
            // line at a lower level, does not count.
            if (line.find("[ERROR]") != std::string::npos &&
                line.find("startup") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string program() const {
        // The program is expected beside the running executable. The quotes are part of the
        // registered value and keep a path with spaces together as one program name.
        return "\"" + (platform::executable_path().parent_path() / "orvacloud").string() + "\"";
    }
};

TEST_F(StartAtLogin, TheToggleRegistersThenStoresAndRecordsTheChoice) {
    auto on = client::set_start_at_login(true);
    ASSERT_TRUE(on) << on.error();
    // The result holds two answers: whether the call worked, and the state that now applies.
    // Switching off below therefore succeeds with a value of false, and the two must not be mixed
    // up.
    EXPECT_TRUE(*on);
    EXPECT_EQ(client::start_at_login_registration(), program());
    EXPECT_TRUE(client::open_at_start());
    EXPECT_TRUE(logged("app added to startup apps"));

    auto off = client::set_start_at_login(false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    // Switched off means that no value is left at all, not an empty one.
    EXPECT_EQ(client::start_at_login_registration(), std::nullopt);
    EXPECT_FALSE(client::open_at_start());

    const auto events = analytics_events();
    // Exactly one event for each switch, so neither call may record twice.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "User_Launch_SystemStartup_Enabled");
    EXPECT_EQ(events[1].first, "User_Launch_SystemStartup_Disabled");
    EXPECT_EQ(keys_of(events[0].second),
              (std::vector<std::string>{"App Version", "DB Version", "Platform", "OS Version"}));
    EXPECT_EQ(events[0].second["Platform"], "windows");
}

// A registration the system refuses stores nothing: the toggle then still
// shows what the system holds.
TEST_F(StartAtLogin, ARefusedRegistrationStoresNothing) {
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    platform::registry::set_fault_hook(
        [](const std::string& op, const std::string&, const std::string&) {
            // Only writing fails; reading still works, so the checks below can ask for the
            // registration while the hook is in place. The stored choice stays false and no event
            // is recorded, which holds only if registering comes before both.
            if (op == "set_value") throw platform::registry::RegistryError("access denied");
        });
    auto refused = client::set_start_at_login(true);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_FALSE(client::open_at_start());
    EXPECT_EQ(client::start_at_login_registration(), std::nullopt);
    EXPECT_TRUE(analytics_events().empty());
    EXPECT_TRUE(logged("exception while adding app during startup : access denied"));

    // Without the program's name nothing is registered either.
    platform::registry::set_fault_hook(nullptr);
    // The hook is gone by now, so the refusals from here on come from the name alone: first null,
    // then one that would lead out of the program's folder.
    initialize::set_config_key("appName", Json());
    EXPECT_FALSE(client::set_start_at_login(true));
    EXPECT_FALSE(client::open_at_start());
    initialize::set_config_key("appName", "../orvacloud");
    EXPECT_FALSE(client::set_start_at_login(true));
    EXPECT_EQ(client::start_at_login_registration(), std::nullopt);
}

TEST_F(StartAtLogin, SwitchingOffWithNothingRegisteredIsLoggedNotFatal) {
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    // The stored choice starts as true with nothing registered. Without this line, the false
    // checked below would not show that the call had stored anything.
    app_phase::update_open_at_start_state(true);
    auto off = client::set_start_at_login(false);
    // Removing a value that is not there is logged, but the call goes on: it stores false, logs
    // the removal and records its one event.
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(client::open_at_start());
    EXPECT_TRUE(logged("exception while adding app during startup : the value orvacloud_desktop"));
    EXPECT_TRUE(logged("app removed from startup apps"));
    ASSERT_EQ(analytics_events().size(), 1u);
    // Nothing was registered, and it stays so: no error is logged of it.
    EXPECT_FALSE(startup_error_logged());
}

TEST_F(StartAtLogin, OnMacOsTheLoginItemIsSwitchedAndTheRegistryLeftAlone) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    ASSERT_TRUE(client::set_start_at_login(true));
    EXPECT_TRUE(platform::startup::login_item_enabled());
    EXPECT_TRUE(logged("OrvaCloud added successfully to login items"));
    ASSERT_TRUE(client::set_start_at_login(false));
    EXPECT_FALSE(platform::startup::login_item_enabled());
    EXPECT_TRUE(logged("OrvaCLoud removed successfully from login items"));
    // The login item takes the place of the registry value on macOS, so the Run key must not hold
    // one after both switches.
    EXPECT_FALSE(
        platform::registry::value_exists(platform::startup::kRunKey, platform::startup::kRunValue));
}

// The onboarding's Continue follows the stored choice, on Windows only.
TEST_F(StartAtLogin, TheOnboardingRegistersTheStoredChoice) {
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    // This only stores the choice; the call after it brings the registration in line. Both steps
    // are needed, in this order.
    client::set_open_at_start(true);
    client::apply_stored_start_choice();
    EXPECT_EQ(client::start_at_login_registration(), program());
    client::apply_stored_start_choice();  // registered afresh, still one value
    EXPECT_EQ(client::start_at_login_registration(), program());

    client::set_open_at_start(false);
    client::apply_stored_start_choice();
    EXPECT_EQ(client::start_at_login_registration(), std::nullopt);
    // The second call finds nothing to delete. That is logged as an exception text but not at
    // error level, since the wanted state is already there.
    client::apply_stored_start_choice();
    EXPECT_TRUE(logged("exception while deleting app from startup : "));
    EXPECT_FALSE(startup_error_logged());

    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // The login item is switched on by hand, and the stored choice is true as well. Only then does
    // finding it off show that the call itself switched it off, whatever was stored.
    platform::startup::set_login_item(true);
    client::set_open_at_start(true);
    client::apply_stored_start_choice();  // macOS: always off
    EXPECT_FALSE(platform::startup::login_item_enabled());
}

// Select & Sync first looks for the network and then runs against the service. The set-up points
// that network check at the double's own port, so it passes without any outside host, and a test
// can make it fail by changing the port.
class SelectAndSync : public testing::WholeSyncTest {
protected:
    void SetUp() override {
        WholeSyncTest::SetUp();
        initialize::set_config_key("testNetworkHost3", "127.0.0.1");
        initialize::set_config_key("testNetworkHost4", "127.0.0.1");
        initialize::set_config_key("testNetworkPort", double_->port());
        initialize::set_config_key("testNetworkTimeout", 1);
        initialize::device_details().replace(
            Json{{"platformType", "windows"}, {"platformVersion", "10.0"}});
        // Select & Sync has to leave this first-sync mark set, so it is set here and read back
        // through first_init().
        app_phase::update_first_initialized_state(true);
    }
    void TearDown() override {
        // Both flags live in state shared by the whole process and outlast the fixture, so they
        // are cleared even if a test stopped halfway.
        initialize::thread_state().manual_pause = false;
        initialize::state().selectnsync_clicked = false;
        WholeSyncTest::TearDown();
    }
    // A missing key reads as 0, so a mark that was never written counts as not set.
    bool first_init() { return phase().value("firstInitComp", Json(0)) == 1; }
};

// The service's changes arrive, and syncing is as the user left it.
TEST_F(SelectAndSync, RunsOneDeltaRunAndLeavesTheFlagsAsTheyWere) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E"}, {"type", "folder"}}}));
    // The second pass builds on the first: a.txt becomes b.txt, then b.txt becomes c.txt, and
    // x.txt is followed by y.txt. The passes cannot be swapped or run alone.
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        initialize::thread_state().manual_pause = paused;
        double_->change(user_, {{"op", "rename"},
                                {"path", paused ? "D/b.txt" : "D/a.txt"},
                                {"name", paused ? "c.txt" : "b.txt"}});
        double_->change(
            user_,
            {{"op", "add"}, {"path", paused ? "E/y.txt" : "E/x.txt"}, {"content", "new here"}});
        auto done = client::select_and_sync();
        ASSERT_TRUE(done) << done.error();
        // The flag must come back as it was, not simply as false. The pass with paused set to true
        // is the one that tells the two apart.
        EXPECT_EQ(initialize::thread_state().manual_pause, paused);
        EXPECT_FALSE(initialize::state().selectnsync_clicked);
        EXPECT_TRUE(first_init());
        // The rename is applied at once; the new file is recorded and comes
        // with the next run, once the first-sync mark is back.
        EXPECT_TRUE(fs::exists(at(paused ? "D/c.txt" : "D/b.txt")));
        EXPECT_FALSE(fs::exists(at(paused ? "D/b.txt" : "D/a.txt")));
        initialize::thread_state().manual_pause = false;  // the download worker waits otherwise
        sync_down();
        // After the further run the local folder and the service agree, so the added file has
        // arrived too.
        EXPECT_EQ(differences(), std::vector<std::string>{});
    }
    int views = 0;
    for (const auto& [name, data] : analytics_events()) {
        // Other events may be stored as well; only the screen views are counted, one for each of
        // the two passes.
        if (name != "User_Screen_View") continue;
        ++views;
        EXPECT_EQ(data["Screen"], "SelectnSync");
    }
    EXPECT_EQ(views, 2);
}

TEST_F(SelectAndSync, WithoutTheNetworkNothingIsTouched) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    // A change waits on the service, so a run that went ahead without the network check would show
    // up as a renamed file.
    double_->change(user_, {{"op", "rename"}, {"path", "D/a.txt"}, {"name", "b.txt"}});
    const int port = double_->port();
    // Only the port of the network check moves, to one where no answer is expected. The double
    // itself stays up, so the refusal comes from the check and not from a failed request.
    initialize::set_config_key("testNetworkPort", 1);
    initialize::state().selectnsync_clicked = false;
    auto down = client::select_and_sync();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), client::kNoNetwork);
    EXPECT_FALSE(initialize::thread_state().manual_pause);
    EXPECT_FALSE(initialize::state().selectnsync_clicked);
    EXPECT_TRUE(first_init());
    EXPECT_TRUE(fs::exists(at("D/a.txt")));
    // The screen view is recorded only once the network is there, so a refused attempt leaves
    // none.
    for (const auto& [name, data] : analytics_events()) EXPECT_NE(name, "User_Screen_View");
    initialize::set_config_key("testNetworkPort", port);
}

}  // namespace
}  // namespace orvacloud
