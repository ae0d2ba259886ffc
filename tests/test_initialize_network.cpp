/*
 * Checks the network probe and what the client does with its verdict. A real listener on one
 * loopback address and a held, refusing port on another stand for a reachable and an unreachable
 * host, so no outside network is needed. The tests switch between the two by changing the
 * configured probe hosts, then look at the pause flag for the workers, the recheck timer, the log
 * and the tray calls caught by a recording bridge. The pause flag, timers, configuration and TLS
 * setting are shared by the process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/ui_bridge.h"
#include "http_calls/http_calls.h"
#include "initialize/initialize.h"
#include "support/init_env.h"
#include "support/ports.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"
#include "support/temp_dir.h"

using namespace orvacloud;

namespace {

// A TCP listener on one loopback address, with the same port held on a
// second address without listening: a connection there is refused, whatever
// else runs on the machine (another program's server could otherwise take
// that port there and answer).  Closed when the object goes.
class Listener {
public:
    Listener(const char* address, const char* refusing) {
        // Port 0 lets the system pick a free port on the first address, and that number is then
        // tried on the second. If it is taken there, a new round picks another, up to 100 times.
        // port_ stays 0 until both sockets are held, so it also serves as the loop's success flag.
        for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
            const int fd = orvacloud::testing::bind_tcp(address, 0, true);
            if (fd < 0 || ::listen(fd, 8) != 0) throw std::runtime_error("cannot listen");
            sockaddr_in a{};
            // The system chose the port, so it has to be read back from the socket; it comes in
            // network byte order.
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            const int port = ntohs(a.sin_port);
            // Bound but never listening, which makes the system refuse connections and keeps other
            // programs off the port.
            const int hold = orvacloud::testing::bind_tcp(refusing, port, false);
            if (hold < 0) {
                ::close(fd);  // taken there: another port
                continue;
            }
            fd_ = fd;
            hold_ = hold;
            port_ = port;
        }
        if (port_ == 0) throw std::runtime_error("no port free on both addresses");
    }
    ~Listener() {
        ::close(fd_);
        ::close(hold_);
    }
    // The same number on both addresses, and never 0 once the constructor has returned.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int hold_ = -1;
    int port_ = 0;
};

class NetworkProbe : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        ui_bridge::install(bridge_);
        // By default the first host refuses and the fallback answers. The recheck time of 3600
        // seconds keeps an armed timer from firing while a test looks at it.
        init::set_orvacloud_config(Json::object({{"testNetworkHost3", "127.0.0.1"},
                                                 {"testNetworkHost4", "127.0.0.2"},
                                                 {"testNetworkPort", listener_.port()},
                                                 {"testNetworkTimeout", 1},
                                                 {"networkScheduleTime", 3600}}));
    }
    void TearDown() override {
        // Takes the recording bridge out of the process-wide slot, so later tests do not report to
        // it.
        ui_bridge::install(nullptr);
        InitEnvironment::TearDown();
    }
    // Listens on 127.0.0.2 only, so 127.0.0.1 on the same port refuses.
    Listener listener_{"127.0.0.2", "127.0.0.1"};
    std::shared_ptr<orvacloud::testing::RecordingBridge> bridge_ =
        std::make_shared<orvacloud::testing::RecordingBridge>();
};

}  // namespace

TEST_F(NetworkProbe, AnswersByConnectingAndFallsBackAfterTwoFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::string> fallback;
        bool expected;
        // Each host is tried twice and each failed try logs one line: a refusing first host gives
        // 2, and two refusing hosts give 2 + 2 = 4.
        int failure_lines;
    };
    const Case cases[] = {
        {"first host answers", "127.0.0.2", "127.0.0.1", true, 0},
        {"fallback answers", "127.0.0.1", "127.0.0.2", true, 2},
        {"both refuse", "127.0.0.1", "127.0.0.1", false, 4},
        {"name not resolved", "nonexistent.invalid", "127.0.0.2", false, 0},
        {"no hosts configured", std::nullopt, std::nullopt, false, 4},
    };
    for (const auto& c : cases) {
        log_->clear();
        EXPECT_EQ(init::monitor_network_connectivity(c.host, c.fallback, 1.0), c.expected)
            << c.name;
        EXPECT_EQ(count("Exception occurred in network check"), c.failure_lines) << c.name;
    }
    // The probe only returns its verdict; pausing the workers is left to
    // schedule_network_check_thread.
    EXPECT_FALSE(init::thread_state().network_pause.load());
}

TEST_F(NetworkProbe, OfflinePausesWorkersShowsTheTrayStateAndArmsOneRecheck) {
    init::set_config_key("testNetworkHost3", "127.0.0.1");
    init::set_config_key("testNetworkHost4", "127.0.0.1");
    // The tray does not exist yet on the login screen, so going offline pauses the workers and
    // arms the recheck but draws nothing.
    init::app().set_current_screen("login");
    EXPECT_FALSE(init::schedule_network_check_thread());
    EXPECT_TRUE(init::thread_state().network_pause.load());
    EXPECT_TRUE(bridge_->calls_of("create_graphics").empty());
    EXPECT_TRUE(init::scheduler_ids().pending("network"));

    init::app().set_current_screen("orva_cloud_tray");
    EXPECT_FALSE(init::schedule_network_check_thread());
    const auto calls = bridge_->calls_of("create_graphics");
    // One offline answer makes two tray calls, first the state and then the reason.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.dump().find("OrvaCloud isn't connected") != std::string::npos, true);
    EXPECT_EQ(calls[1].args.dump().find("Internet connectivity lost") != std::string::npos, true);
    // The second offline answer replaced the first timer.
    EXPECT_EQ(init::scheduler_ids().pending_count(), 1u);
    // The log is not cleared in between, so both offline answers are counted.
    EXPECT_EQ(count("No network connectivity.. pausing all threads"), 2);

    init::set_config_key("testNetworkHost3", "127.0.0.2");
    EXPECT_TRUE(init::schedule_network_check_thread());
    EXPECT_FALSE(init::thread_state().network_pause.load());
    // Going online must also remove the timer armed by the last offline answer, or a needless
    // recheck would still run.
    EXPECT_FALSE(init::scheduler_ids().occupied("network"));
    EXPECT_EQ(init::scheduler_ids().pending_count(), 0u);
    EXPECT_EQ(count("Network OK.. threads active"), 1);
}

TEST_F(NetworkProbe, RecheckTimerRunsTheMonitorAgainUntilTheNetworkIsBack) {
    init::set_config_key("testNetworkHost3", "127.0.0.1");
    init::set_config_key("testNetworkHost4", "127.0.0.1");
    // Shortens the recheck to one second, so that the timer really fires during the test.
    init::set_config_key("networkScheduleTime", 1);
    EXPECT_FALSE(init::schedule_network_check_thread());
    // Changed after the timer was armed: the recheck has to read the hosts when it runs, not when
    // it was scheduled.
    init::set_config_key("testNetworkHost3", "127.0.0.2");
    // Waits at most 300 x 10 ms = 3 seconds for the one-second timer and stops as soon as the
    // pause is lifted.
    for (int i = 0; i < 300 && init::thread_state().network_pause.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(init::thread_state().network_pause.load());
    EXPECT_EQ(count("Network OK.. threads active"), 1);
}

// A certificate setting that cannot be loaded fails every request: the
// probe does not call that online, and the tray says why.
TEST_F(NetworkProbe, ACertificateSettingThatCannotBeLoadedShowsAsNotConnected) {
    const auto install = tmp().path() / "cert-test";
    // The named certificate file is never created, which is what makes the setting impossible to
    // load.
    orvacloud::testing::write_file(install / "resource" / "config.json",
                                   Json{{"sslEnabled", true}, {"sslCertName", "gone.pem"}}.dump());
    EXPECT_FALSE(http_calls::load_ssl_setting((install / "resource" / "config.json").string(),
                                              install.string()));
    EXPECT_EQ(count("The certificate setting cannot be loaded"), 1);
    init::set_config_key("testNetworkHost3", "127.0.0.2");  // the probe itself answers
    init::app().set_current_screen("orva_cloud_tray");
    EXPECT_FALSE(init::schedule_network_check_thread());
    // The TLS setting outlives the test, so it is restored before the ASSERT below, which could
    // return early and leave later tests with every request failing.
    orvacloud::testing::restore_tls_setting();
    EXPECT_TRUE(init::thread_state().network_pause.load());
    const auto calls = bridge_->calls_of("create_graphics");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].args.dump().find("OrvaCloud isn't connected"), std::string::npos);
    // The second tray call carries the real cause in place of the usual text about lost
    // connectivity.
    EXPECT_NE(calls[1].args.dump().find("The certificate setting cannot be loaded"),
              std::string::npos);
    EXPECT_TRUE(init::schedule_network_check_thread()) << "a loaded setting probes as before";
}
