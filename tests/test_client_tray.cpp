// What the tray panel asks of the core (client/tray.h), against the service
// double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_phase/app_phase.h"
#include "client/tray.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

// Checks what the tray panel gets from the core for a signed-in user with a stored row and a home
// folder: the header, the sync on request and the Explorer verbs. The header joins the service's
// profile answer with the local row, so tests vary one while the other stays. The sync test holds
// the named worker thread busy, and the verb test switches the platform by an environment variable
// that the teardown clears again.
class TrayFacade : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens_["accessToken"], tokens_["refreshToken"]);
        std::filesystem::create_directories(tmp() / "home");
        local_store::update_selected_folder_path(user_, (tmp() / "home").string());
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        // Closed before the base teardown, which the login state set in SetUp was built on top of.
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
};

TEST_F(TrayFacade, HeaderRingFollowsThePlanAndTheStoredRowFillsIn) {
    struct Case {
        const char* name;
        Json answer;
        std::array<double, 4> ring;
        std::string email;
    } cases[] = {
        {"premium",
         {{"status", 200}, {"body", {{"userType", "PA"}, {"allowStoragePurchase", "Y"}}}},
         {0, 0.47, 0.68, 1},
         "u1001@example.com"},
        {"the sample account, free", Json::object(), {0, 0, 0, 0.16}, "asha@example.com"},
        {"premium without purchases",
         {{"status", 200}, {"body", {{"userType", "PA"}, {"allowStoragePurchase", "n"}}}},
         {0, 0, 0, 0.16},
         "u1001@example.com"},
        {"brand id account",
         {{"status", 200},
          {"body", {{"userType", "PA"}, {"authProviderId", "orvaid"}, {"emailId", "b@x.in"}}}},
         {0, 0, 0, 0.16},
         "b@x.in"},
        {"free plan",
         {{"status", 200}, {"body", {{"userType", "FR"}}}},
         {0, 0, 0, 0.16},
         "u1001@example.com"},
        {"refused", {{"status", 500}, {"code", "X"}}, {0, 0, 0, 0}, "u1001@example.com"},
        {"not JSON", {{"status", 200}, {"non_json", true}}, {0, 0, 0, 0}, "u1001@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty answer means that nothing is scripted and the double replies with its own
        // sample account.
        if (!c.answer.empty()) double_->script("usersAPI", Json::array({c.answer}));
        auto h = client::tray_header();
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(h->ring, c.ring);
        EXPECT_EQ(h->first_name, std::optional<std::string>("Test"));
        if (std::string(c.name) != "premium") {
            EXPECT_EQ(h->email, c.email);
        }
        EXPECT_TRUE(h->picture.empty());
    }
}

TEST_F(TrayFacade, AHeaderWithoutAUserRowFails) {
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, "nobody",
                                    tokens_["accessToken"], tokens_["refreshToken"]);
    EXPECT_FALSE(client::tray_header());
    EXPECT_FALSE(client::start_tray_work());
    EXPECT_TRUE(logged("There is no user row for nobody"));
}

TEST_F(TrayFacade, ASyncOnRequestIsRefusedWhileThePreviousOneRuns) {
    // The worker reads this local by reference, so it has to be released and joined before the
    // test ends.
    std::atomic<bool> release{false};
    ASSERT_TRUE(initialize::thread_ids().start("manual_delta_sync", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }));
    auto second = client::start_manual_delta_sync();
    // An EXPECT and not an ASSERT: leaving the test here would keep the worker spinning on a flag
    // that no longer exists.
    EXPECT_FALSE(second);
    release = true;
    initialize::thread_ids().join("manual_delta_sync");
}

// The verbs are registry entries of the Windows branch.
TEST_F(TrayFacade, VerbsWrittenByThisProgramAreLeftAlone) {
    // The Explorer verbs of the Windows branch.
    ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
    ASSERT_TRUE(platform::is_win32());
    const std::string key = "Software\\Classes\\*\\shell\\OrvaPeerShare";
    // Missing: the failed read is logged and the verbs are registered again.
    client::add_context_n_navigation_pane();
    EXPECT_TRUE(logged("Exception occurred reading OrvaMove key Error:: "));
    // Written by this program: nothing is read as missing.
    platform::registry::create_key("Software\\Classes\\*\\shell");
    platform::registry::create_key(key);
    platform::registry::set_value(key, "", "Private Share");
    platform::registry::set_value(key, "Icon", platform::executable_path().string());
    // The first run logged the failed read, which would otherwise still be found after the second
    // one.
    log_->clear();
    client::add_context_n_navigation_pane();
    EXPECT_FALSE(logged("Exception occurred reading OrvaMove key"));
    // The label is unchanged, so the second run did not overwrite an entry that was already there.
    EXPECT_EQ(platform::registry::read_value(key, "").data, "Private Share");
}

}  // namespace
}  // namespace orvacloud
