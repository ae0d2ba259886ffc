// The network gate and the start gate with a scripted probe: retries with
// growing waits, the return to the screen shown before, giving up at the
// ninth failure, and gates of different works kept apart.
#include <atomic>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/network_gate.h"
#include "app/start_gate.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"

namespace orvacloud::testing {
namespace {

// A probe that answers from a script shared by every gate: `failures` calls
// fail, then every call succeeds.
class ScriptedProbe {
public:
    explicit ScriptedProbe(int failures) : failures_(failures) {}
    bool operator()() {
        ++calls_;
        return failures_-- <= 0;
    }
    int calls() const { return calls_; }

private:
    std::atomic<int> failures_;
    std::atomic<int> calls_{0};
};

class NetworkGateTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        load_config();
        make_app();
        main::reset_network_gates();
    }
    void TearDown() override {
        main::set_network_probe(nullptr);
        main::reset_network_gates();
        AppTest::TearDown();
    }
    std::shared_ptr<ScriptedProbe> script(int failures) {
        auto probe = std::make_shared<ScriptedProbe>(failures);
        main::set_network_probe([probe](const std::string&) { return (*probe)(); });
        return probe;
    }
    std::string popup_text(const char* id) const {
        auto* popup = app_->root()->get_screen("popup");
        if (popup == nullptr) return {};
        return utils_ui::widget_attribute(popup->widget(id), "text").get<std::string>();
    }
};

TEST_F(NetworkGateTest, RetriesWhileUnreachableThenRunsTheWorkAndReturnsToTheScreen) {
    app_->root()->push("updatewin");
    auto probe = script(3);
    int runs = 0;
    std::string screen_during_run;
    main::monitor_network_thread("work", [&] {
        ++runs;
        screen_during_run = app_->root()->current();
    });
    ASSERT_TRUE(wait_until([&] { return probe->calls() >= 1 && popup_text("popup_text") != ""; }));
    EXPECT_EQ(app_->root()->current(), "popup");
    EXPECT_EQ(popup_text("popup_title"), "Network Error");
    EXPECT_EQ(popup_text("popup_text"), "No internet available, Retrying in 5 secs");

    ASSERT_TRUE(wait_until([&] { return runs == 1; }));
    drain_events();
    EXPECT_EQ(probe->calls(), 4);
    EXPECT_EQ(popup_text("popup_text"), "No internet available, Retrying in 15 secs");
    // The work runs while the message still shows; then the screen returns.
    EXPECT_EQ(screen_during_run, "popup");
    EXPECT_EQ(app_->root()->current(), "updatewin");
    // A success keeps the count of the outage.
    EXPECT_EQ(main::network_fail_count("work"), 3);
    EXPECT_FALSE(main::network_gate_waiting("work"));
    EXPECT_EQ(exits_, 0);
}

TEST_F(NetworkGateTest, GivesUpAtTheNinthFailureInARow) {
    auto probe = script(1000);
    int runs = 0;
    main::monitor_network_thread("work", [&] { ++runs; });
    ASSERT_TRUE(wait_until([&] { return exits_ == 1; }));
    EXPECT_EQ(probe->calls(), 9);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(popup_text("popup_text"), "No internet available, Closing app");
    EXPECT_EQ(main::network_fail_count("work"), 0);
}

TEST_F(NetworkGateTest, CountLeftByAnEarlierOutageShortensTheChain) {
    // The start-up's own first check counts as the first failure.
    auto probe = script(1000);
    main::set_network_fail_count("work", 1);
    main::monitor_network_thread("work", [] {});
    ASSERT_TRUE(wait_until([&] { return exits_ == 1; }));
    EXPECT_EQ(probe->calls(), 8);
}

TEST_F(NetworkGateTest, AskingAgainForAWaitingWorkReplacesItsCallback) {
    auto probe = script(2);
    int first = 0, second = 0;
    main::monitor_network_thread("work", [&] { ++first; });
    ASSERT_TRUE(wait_until([&] { return main::network_fail_count("work") == 1; }));
    main::monitor_network_thread("work", [&] { ++second; });
    ASSERT_TRUE(wait_until([&] { return second == 1; }));
    // Leave time for a second chain to show itself.
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(probe->calls(), 3);
}

TEST_F(NetworkGateTest, GatesOfDifferentWorksCountTheirOwnFailures) {
    // Five failures each: together more than the limit, each below it.
    std::mutex m;
    std::map<std::string, int> left{{"a", 5}, {"b", 5}};
    main::set_network_probe([&](const std::string& work) {
        std::lock_guard lock(m);
        return left[work]-- <= 0;
    });
    int a = 0, b = 0;
    main::monitor_network_thread("a", [&] { ++a; });
    main::monitor_network_thread("b", [&] { ++b; });
    ASSERT_TRUE(wait_until([&] { return a == 1 && b == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(exits_, 0);
}

TEST_F(NetworkGateTest, StartGateRunsTheWorkOnALaterTurnAndResetsTheCount) {
    script(0);
    main::set_network_fail_count("tray", 7);
    int runs = 0;
    main::orvacloud_init("tray", [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(main::network_fail_count("tray"), 0);
    ASSERT_TRUE(wait_until([&] { return runs == 1; }));
    EXPECT_TRUE(logged("orvacloud_init ends"));
}

}  // namespace
}  // namespace orvacloud::testing
