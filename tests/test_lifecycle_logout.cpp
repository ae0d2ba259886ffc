/*
 * Drives the logout and the exit of the client against the service double, while the window, the
 * process kill and the pending notifications are replaced by recording ones. logout() does its
 * work on another thread, so a test waits with wait_for_logout() before it reads the results:
 * state file, users row, secret store, workers, timers and bridge calls. Workers and shutdown
 * share the suspend flag, which has to be set before an ordinary worker can be joined. The exit
 * tests show that an exit waits for a running logout, but neither endlessly for a busy worker nor
 * for its own thread.
 */
#include <atomic>
#include <memory>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/logout.h"
#include "lifecycle/shutdown.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"
#include "sync_engine/state.h"
#include "token_store/token_store.h"

using namespace orvacloud;
using namespace std::chrono_literals;
using orvacloud::testing::AccountClientTest;
using orvacloud::testing::RecordingBridge;

namespace {

// A signed-in client with a recording UI, recorded process kills and
// pending notifications, against the service double.
class LifecycleTest : public AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        app_phase::AppPhase::close_instance();  // bound to an earlier test's database
        bridge_ = std::make_shared<RecordingBridge>();
        ui_bridge::install(bridge_);
        app_phase::set_user_login_state(app_phase::StateEnum::logged_in, user_,
                                        tokens_["accessToken"].get<std::string>(),
                                        tokens_["refreshToken"].get<std::string>());
        // An UPDATE changes nothing if the user has no row, so this has to come after the sign-in
        // above.
        database::DesktopDB::get_instance()->update_query(
            "UPDATE users SET device_key=? WHERE user_id=?", {std::string("dev-1"), user_});
        initialize::set_config_key("appFilesBackUpPath", (tmp().path() / "backup").string());
        std::filesystem::create_directories(tmp().path() / "backup");
        // Points the network check at the double itself, so the client counts as online while the
        // double listens. A test goes offline by changing the port.
        initialize::set_config_key("testNetworkHost3", "127.0.0.1");
        initialize::set_config_key("testNetworkPort", double_->port());
        // Logout and exit learn from this file who is signed in. If it is missing or names nobody,
        // logout() ends early and exit_client() skips the clean-up.
        orvacloud::testing::write_file(app_files() / "logged_detail.json",
                                       Json{{"last_logged_user", user_},
                                            {"last_logged_type", "OTP"},
                                            {"device_key", "dev-1"},
                                            {"last_user_dc", "dc1"},
                                            {"root_folder_path", "/x"},
                                            {"version_info", "2.00.21~1.8"}}
                                           .dump());
        lifecycle::LifecycleHooks hooks;
        // The swap leaves notifications_ empty, so a second taker gets nothing, and a test can
        // tell from the size whether a clean-up has run.
        hooks.take_notifications = [this] {
            std::vector<lifecycle::PendingNotification> out;
            std::swap(out, notifications_);
            return out;
        };
        // Only counted, so that the test process lives on. The counter is atomic because the call
        // can come from the logout's thread or from a worker.
        hooks.kill_process = [this] { ++kills_; };
        lifecycle::set_lifecycle_hooks(hooks);
    }
    void TearDown() override {
        // Set first so that workers still looping can end. The logout is waited for next, because
        // its thread may still use the hooks, the bridge and the database that are taken away
        // after it.
        initialize::thread_state().suspend = true;
        lifecycle::wait_for_logout(30s);
        initialize::reset_shared_state();
        lifecycle::set_lifecycle_hooks({});
        ui_bridge::install(nullptr);
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
    // A worker that runs until `suspend` is set, as every registered one does.
    void start_worker(const std::string& slot) {
        // The worker captures nothing from the fixture and looks at the shared flag every 5 ms, so
        // it ends shortly after suspend is set and can be joined then.
        initialize::thread_ids().start(slot, [] {
            while (!initialize::thread_state().suspend) std::this_thread::sleep_for(5ms);
        });
    }
    std::string state_file() const {
        return orvacloud::testing::read_file(app_files() / "logged_detail.json");
    }
    std::vector<std::string> stored_notifications() {
        std::vector<std::string> out;
        for (auto& r : database::DesktopDB::get_instance()->select_query(
                 "SELECT notification_code FROM notification_details ORDER BY priority")) {
            out.push_back(r[0].as_text());
        }
        return out;
    }
    bool popup_closed() const { return !bridge_->calls_of("close_popup").empty(); }
    std::shared_ptr<RecordingBridge> bridge_;
    // The list is not in order of priority, so the expected order, Extension (3) before Upload
    // (4), comes from the sorting in stored_notifications().
    std::vector<lifecycle::PendingNotification> notifications_ = {
        {"Pause", 2, "Paused", ""},
        {"Upload", 4, "Upload", "u"},
        {"Extension", 3, "Extension", "e"},
        {"Disk Full", 1, "Disk Full", ""}};
    std::atomic<int> kills_{0};
};

// Compared as raw text, so the order of the keys and the spacing count too. The device_key
// outlives the sign-out, while root_folder_path and version_info from the set-up are gone.
const char* kSignedOut =
    R"({"last_logged_user": null, "last_logged_type": null, "device_key": "dev-1", "last_user_dc": null})";

// The full path with the service answering and the network up: the work stops, pending data is
// sent or saved, the tokens go, and the sign-in screen comes up without the process being ended.
TEST_F(LifecycleTest, LogoutStopsTheWorkSignsOutAndLeavesNoTokenAnywhere) {
    start_worker("monitor");
    start_worker("upload");
    core::state().state = 90;  // a disk-space alert was raised for this user
    auto& timers = initialize::scheduler_ids();
    // The bodies are empty because the timers are not meant to run; what counts is that the logout
    // stops the first and leaves the second armed.
    timers.arm("analytics_schd", 3600, [] {});
    timers.arm("app_settings", 3600, [] {});
    // An event recorded before the logout, which must be sent along with the logout's own events
    // and ahead of them.
    local_store::insert_analytics_data("Earlier", Json::object());
    // Shows that there is a token to remove; without this, the check for its absence further down
    // would prove nothing.
    ASSERT_TRUE(token_store::load(user_).has_value());

    lifecycle::logout();
    // logout() returns while its thread may still be working, so nothing below may be read before
    // this wait succeeds.
    ASSERT_TRUE(lifecycle::wait_for_logout(30s));

    EXPECT_FALSE(lifecycle::logout_in_progress());
    EXPECT_EQ(kills_, 0);
    EXPECT_EQ(state_file(), kSignedOut);
    // No token in memory, in the secret store or in the database.
    EXPECT_FALSE(initialize::app().access_token());
    EXPECT_FALSE(token_store::load(user_).has_value());
    auto row = database::DesktopDB::get_instance()->select_query(
        "SELECT access_token, refresh_token FROM users WHERE user_id=?", {user_});
    // The user's row stays and just its token columns are emptied.
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0][0].as_text().empty());
    EXPECT_TRUE(row[0][1].as_text().empty());
    EXPECT_EQ(double_->requests("userLogoutAPI").size(), 1u);

    // Work stopped: workers joined, four timers stopped, app_settings armed.
    EXPECT_TRUE(initialize::thread_state().suspend);
    // Back from 90 to 0, so the alert raised for this user does not carry over to the next one.
    EXPECT_EQ(core::state().state.load(), 0);
    EXPECT_FALSE(initialize::thread_ids().occupied("upload"));
    EXPECT_FALSE(initialize::thread_ids().occupied("monitor"));
    EXPECT_TRUE(timers.stopped("analytics_schd"));
    EXPECT_FALSE(timers.stopped("app_settings"));
    EXPECT_TRUE(timers.pending("app_settings"));

    // Analytics sent with the logout events; notifications saved but two.
    std::vector<std::string> sent;
    // A request body is an array of events and there may be several requests, so the names are
    // gathered across them in the order of sending.
    for (const auto& call : double_->requests("nmsAnalyticsAPI")) {
        for (const auto& e : Json::parse(call["body"].get<std::string>())) {
            sent.push_back(e["evtName"].get<std::string>());
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"Earlier", "User_App_Logout",
                                              "User_Launch_SystemStartup_Disabled"}));
    // Of the four pending notifications, the two logged below as not needed are not stored.
    EXPECT_EQ(stored_notifications(), (std::vector<std::string>{"Extension", "Upload"}));
    EXPECT_TRUE(logged("Disk Full not needed"));
    EXPECT_TRUE(logged("Pause not needed"));
    EXPECT_TRUE(std::filesystem::exists(tmp().path() / "backup" / ("orvacloud_" + user_ + ".bkp")));

    // The popup closes before the sign-in screen shows.
    auto calls = bridge_->calls();
    auto at = [&](const std::string& kind) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].kind == kind) return static_cast<long>(i);
        }
        return -1L;
    };
    // A call that was not made has the index -1, which would pass the less-than check below, so
    // the popup call must be shown to exist first.
    ASSERT_GE(at("close_popup"), 0);
    EXPECT_LT(at("close_popup"), at("switch_screen"));
    EXPECT_EQ(bridge_->calls_of("switch_screen").back().args["screen"], "login");

    // The next sign-in re-opens the timers.
    lifecycle::resume_client_work();
    EXPECT_FALSE(initialize::thread_state().suspend);
    // While a slot is stopped it cannot be armed; a true result here shows that
    // resume_client_work() has lifted the stop.
    EXPECT_TRUE(timers.arm("analytics_schd", 3600, [] {}));
}

// In each row the logout turns back before it stops anything, either because the state file yields
// no user or because the network check fails. The client must then be as it was: suspend off, the
// worker alive, the mutex free and no kill.
TEST_F(LifecycleTest, ExitsThatKeepTheUserSignedInCloseThePopup) {
    struct Case {
        const char* name;
        const char* state;  // nullptr: no file
        bool online;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no state file", nullptr, true, "User already logged out"},
        {"null user", R"({"last_logged_user": null, "last_logged_type": null})", true,
         "User already logged out"},
        {"damaged state file", "{\"last_logged_user\": ", true, "User already logged out"},
        {"network down", nullptr, false, "Logout Network Check failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_->clear();
        const auto file = app_files() / "logged_detail.json";
        // The file left by the set-up or the row before would otherwise name a user or hold the
        // wrong content.
        std::filesystem::remove(file);
        if (c.state) orvacloud::testing::write_file(file, c.state);
        // The offline row needs a recorded user, or the logout would end as "already logged out"
        // before it came to the network. The changed port then leads the check away from the
        // double.
        if (!c.online) {
            orvacloud::testing::write_file(file, Json{{"last_logged_user", user_}}.dump());
            initialize::set_config_key("testNetworkPort", 1);
        }
        start_worker("upload");
        lifecycle::logout();
        ASSERT_TRUE(lifecycle::wait_for_logout(30s));
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(popup_closed());
        EXPECT_FALSE(lifecycle::logout_in_progress());
        EXPECT_FALSE(initialize::thread_state().suspend);
        EXPECT_TRUE(initialize::thread_ids().is_alive("upload"));
        // Fails if an early return had kept the mutex. It is given back at once so that the next
        // row can log out.
        EXPECT_TRUE(initialize::state().logout_mutex.try_lock());
        initialize::state().logout_mutex.unlock();
        EXPECT_EQ(kills_, 0);
        if (!c.online) {
            auto err = bridge_->calls_of("create_graphics");
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.back().args["value"], "Logout unsuccessful. Please try again.");
            // A failed network check must leave the token in place, because the user is still
            // signed in and can try again.
            EXPECT_TRUE(token_store::load(user_).has_value());
        }
        // Ends this row's worker by hand: suspend on, join, suspend off again, since the next row
        // expects the flag off and the slot free. The last two lines clear what a failed network
        // check can leave behind.
        initialize::thread_state().suspend = true;
        initialize::thread_ids().join("upload");
        initialize::thread_state().suspend = false;
        initialize::thread_state().network_pause = false;
        initialize::scheduler_ids().clear("network");
    }
}

// A worker whose token refresh is refused asks for the logout and goes on;
// the logout runs on its own thread, joins that worker and signs out.
TEST_F(LifecycleTest, RefusedRefreshInAWorkerSignsOutWithoutDeadlock) {
    // Gives the login code its two links to the logout: the first tells whether one is already
    // running, the second starts one.
    login::set_sign_out_hooks(
        {[] { return lifecycle::logout_in_progress(); }, [] { lifecycle::logout(true); }});
    // Both steps are needed: the expired token makes the worker's request try a refresh, and the
    // revocation makes the service refuse it.
    double_->expire_tokens(user_);
    double_->control("POST", "/__control/revoke", Json{{"userId", user_}}.dump());
    std::atomic<bool> refused{false};
    // The worker holds a reference to a local of this test, so it has to end before the body does.
    // The logout joins it, which the check on the "download" slot confirms.
    initialize::thread_ids().start("download", [this, &refused] {
        auto answer = login::orvacloud_user_profile(user_);
        refused = answer.first != ReturnCode::success;
        while (!initialize::thread_state().suspend) std::this_thread::sleep_for(5ms);
    });

    // Waits up to 30 seconds (3000 times 10 ms) for the refusal, which happens on the worker's
    // thread.
    for (int i = 0; i < 3000 && !refused; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(lifecycle::wait_for_logout(60s));
    for (int i = 0; i < 3000 && lifecycle::logout_in_progress(); ++i)
        std::this_thread::sleep_for(10ms);
    // Waiting again after the flag has fallen also covers a logout that began between the first
    // wait and the loop.
    ASSERT_TRUE(lifecycle::wait_for_logout(60s));

    EXPECT_EQ(kills_, 0);
    EXPECT_FALSE(initialize::thread_ids().occupied("download"));
    EXPECT_EQ(state_file(), kSignedOut);
    EXPECT_FALSE(token_store::load(user_).has_value());
    EXPECT_EQ(bridge_->calls_of("switch_screen").back().args["screen"], "login");
    // No upload of analytics and no profile request after a refused refresh
    // (the worker's own request was the only one).
    EXPECT_TRUE(double_->requests("nmsAnalyticsAPI").empty());
    EXPECT_EQ(double_->requests("userProfileAPI").size(), 1u);
    int clearing = 0;
    for (const auto& l : log_lines()) {
        if (l.find("Logout clearing last logged in user details") != std::string::npos) ++clearing;
    }
    // The lines are counted and not just searched for, so that a further round of clearing would
    // be noticed.
    EXPECT_EQ(clearing, 2);
}

// The state file still names the user, so the logout gets past its early exits and then fails on
// the deleted row. Even so it must mark the user signed out, make the backup, close the popup and
// end the process.
TEST_F(LifecycleTest, UnexpectedFailureMarksSignedOutBacksUpAndEndsTheProcess) {
    database::DesktopDB::get_instance()->delete_query("DELETE FROM users");
    lifecycle::logout();
    ASSERT_TRUE(lifecycle::wait_for_logout(30s));
    EXPECT_EQ(kills_, 1);
    EXPECT_TRUE(logged("exception during logout: no row for the user"));
    // Unlike kSignedOut, the device_key is null here too, although the file held "dev-1" before
    // the logout.
    EXPECT_EQ(
        state_file(),
        R"({"last_logged_user": null, "last_logged_type": null, "device_key": null, "last_user_dc": null})");
    EXPECT_TRUE(std::filesystem::exists(tmp().path() / "backup" / ("orvacloud_" + user_ + ".bkp")));
    EXPECT_TRUE(popup_closed());
    EXPECT_FALSE(lifecycle::logout_in_progress());
    // The failing path must release the mutex as well, or a later logout could not take it.
    EXPECT_TRUE(initialize::state().logout_mutex.try_lock());
    initialize::state().logout_mutex.unlock();
}

// ---- shutdown ----

// An exit while the logout talks to the service waits for the logout: the
// two never stop the same work or back up and close the same database side
// by side, and the signed-out user leaves nothing for the exit to clean up.
TEST_F(LifecycleTest, ExitDuringALogoutWaitsForItAndCleansUpOnce) {
    // Holds the service's answer back for 600 ms, so that the exit begins while the logout is
    // still in its request.
    double_->script("userLogoutAPI", Json::array({Json{{"stall_ms", 600}}}));
    start_worker("upload");
    lifecycle::logout();
    // This log line shows that the logout is under way. An exit called before it could overtake
    // the logout, and the test would then check a different case.
    for (int i = 0; i < 3000 && !logged("Logout fetch user details again"); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(logged("Logout fetch user details again"));

    lifecycle::exit_client();

    EXPECT_FALSE(lifecycle::logout_in_progress());
    // A wait of 0 ms succeeds only if the logout has already ended, so the waiting must have been
    // done inside exit_client().
    EXPECT_TRUE(lifecycle::wait_for_logout(0ms));
    // The one kill is the exit's own, as a logout that succeeds does not end the process.
    EXPECT_EQ(kills_, 1);
    EXPECT_TRUE(logged("The logout signed the user out; nothing left to clean up"));
    EXPECT_EQ(state_file(), kSignedOut);
    EXPECT_FALSE(token_store::load(user_).has_value());
    // Saved once, by the logout.
    EXPECT_EQ(stored_notifications(), (std::vector<std::string>{"Extension", "Upload"}));
    EXPECT_EQ(bridge_->calls_of("switch_screen").back().args["screen"], "login");
}

// One worker obeys suspend and one ignores it. The exit must join the first, give up on the second
// after its bound, log that, and still stop the timers, save the notifications and make the
// backup.
TEST_F(LifecycleTest, ExitWithBusyWorkersEndsWithinItsBound) {
    start_worker("monitor");
    // The exit leaves the deaf worker running: its flag is its own, not the
    // test body's, so it outlives the body whenever the worker ends.
    auto release = std::make_shared<std::atomic<bool>>(false);
    initialize::thread_ids().start("download", [release] {
        while (!*release) std::this_thread::sleep_for(5ms);  // deaf to suspend
    });
    initialize::scheduler_ids().arm("app_update_schd", 3600, [] {});

    const auto start = std::chrono::steady_clock::now();
    lifecycle::cleanup_on_exit(false, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the release below; afterwards the worker could end at any moment and the
    // check would prove nothing.
    EXPECT_TRUE(initialize::thread_ids().is_alive("download"));
    *release = true;

    // Far above the 300 ms bound, to leave room for slow machines; it is there to catch an exit
    // that waits on the deaf worker without end.
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(initialize::thread_ids().occupied("monitor"));
    EXPECT_TRUE(logged("The worker download did not stop in time"));
    // The worker left behind still ends and is joined once it lets go.
    EXPECT_TRUE(initialize::thread_ids().join_for("download", 20s));
    EXPECT_EQ(initialize::scheduler_ids().pending_count(), 0u);
    EXPECT_EQ(stored_notifications(), (std::vector<std::string>{"Extension", "Upload"}));
    EXPECT_TRUE(std::filesystem::exists(tmp().path() / "backup" / ("orvacloud_" + user_ + ".bkp")));
}

// The exit runs on a registered worker, and the clean-up joins registered workers. A thread that
// joined itself would wait forever, so the exit must pass over its own slot.
TEST_F(LifecycleTest, ExitFromAWorkerThreadNeverWaitsForItself) {
    initialize::thread_ids().start("download", [] { lifecycle::exit_client(); });
    // Polls for up to 30 seconds because the exit runs on the worker's thread. The backup is
    // looked for as soon as the kill is counted, so it has to be made before the kill.
    for (int i = 0; i < 3000 && kills_ == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(kills_, 1);
    EXPECT_TRUE(std::filesystem::exists(tmp().path() / "backup" / ("orvacloud_" + user_ + ".bkp")));
}

// Without the state file there is no user to clean up for: the exit still ends the process, but
// suspend stays off and the four notifications are not taken.
TEST_F(LifecycleTest, ExitCleansUpOnlyForARecordedUser) {
    std::filesystem::remove(app_files() / "logged_detail.json");
    lifecycle::exit_client();
    EXPECT_EQ(kills_, 1);
    EXPECT_FALSE(initialize::thread_state().suspend);
    EXPECT_EQ(notifications_.size(), 4u);

    // The sync folder has gone: the same stop, but the database stays open.
    lifecycle::cleanup_on_exit(true);
    // cleanup_on_exit() does not depend on a recorded user: the state file is still missing, yet
    // the work is stopped and the notifications are taken.
    EXPECT_TRUE(initialize::thread_state().suspend);
    EXPECT_TRUE(notifications_.empty());
    EXPECT_FALSE(
        std::filesystem::exists(tmp().path() / "backup" / ("orvacloud_" + user_ + ".bkp")));
    // No backup was made either, so the database can go on being used after this kind of stop.
    EXPECT_TRUE(database::DesktopDB::get_instance()->is_open());
}

}  // namespace
