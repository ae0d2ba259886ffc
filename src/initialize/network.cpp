// The network probe (a TCP connection to a public host, nothing sent) and
// the connectivity monitor that pauses the workers while it fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "http_calls/http_calls.h"
#include "initialize/internal.h"
#include "platform/net_probe.h"

namespace orvacloud::initialize {

namespace tray_ids = screen_ids::tray;

namespace {

// Kept apart from the other probe failures because monitor_network_connectivity gives up at once
// on a name that cannot be resolved but tries again after any other failure. It derives from
// std::runtime_error, so its catch clause has to stand before the one for std::exception.
class ResolveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection attempt; throws ResolveError when the name cannot be
// resolved, std::runtime_error for any other failure.
void connect_once(const std::optional<std::string>& host, int port, std::optional<double> timeout) {
    // A missing host or time-out is thrown as an ordinary failure, so the caller logs it and
    // counts it as one attempt. With no first host, attempts 3 and 4 can still succeed on the
    // fallback.
    if (!host) throw std::runtime_error("no probe host is configured");
    // The isfinite test is needed for NaN, which a comparison with 0 alone would let through.
    if (!timeout || !std::isfinite(*timeout) || *timeout <= 0) {
        throw std::runtime_error("the probe time-out is not a positive number");
    }
    auto r = platform::tcp_probe(*host, port, *timeout);
    switch (r.kind) {
        case platform::ProbeResult::Kind::connected:
            return;
        case platform::ProbeResult::Kind::unresolved:
            throw ResolveError(r.error);
        case platform::ProbeResult::Kind::failed:
            throw std::runtime_error(r.error);
    }
}

}  // namespace

// Blocks the calling thread until the probe is decided: the first connection ends it with true. If
// four attempts each use up a time-out of 5 seconds, the three pauses of 100 ms between them bring
// the total to about 20.3 seconds.
bool monitor_network_connectivity(const std::optional<std::string>& host,
                                  const std::optional<std::string>& fallback_host,
                                  std::optional<double> timeout) {
    const int port = static_cast<int>(config_number("testNetworkPort").value_or(443));
    auto target = host;
    for (int attempt = 1;; ++attempt) {
        try {
            connect_once(target, port, timeout);
            return true;
        } catch (const ResolveError&) {
            return false;
        } catch (const std::exception& e) {
            logger::logger().exception(fill("Exception occurred in network check {} :: {}",
                                            {target.value_or("None"), e.what()}),
                                       &log_params);
        }
        // Runs after a failed attempt, so attempts 1 and 2 use the host and attempts 3 and 4 the
        // fallback.
        if (attempt > 1) target = fallback_host;
        if (attempt >= 4) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Also registered by desktop_initialize as the HTTP layer's network check, so it runs on a lost
// connection as well as on its own timer. Only a failed probe arms that timer, and the first
// success clears it.
bool schedule_network_check_thread() {
    auto& log = logger::logger();
    try {
        const auto host = config_text("testNetworkHost3");
        const auto fallback = config_text("testNetworkHost4");
        const auto timeout = config_number("testNetworkTimeout");
        // Without its certificate setting no request leaves the client:
        // that is no connection, whatever the probe finds.
        const bool tls_ready = http_calls::ssl_setting().loaded;
        // The short circuit skips the probe altogether when the certificate setting is not loaded.
        const bool ok = tls_ready && monitor_network_connectivity(host, fallback, timeout);
        if (!ok) {
            log.info("No network connectivity.. pausing all threads", &log_params);
            thread_state().network_pause = true;
            if (app().current_screen() == "orva_cloud_tray") {
                auto ui = ui_bridge::bridge();
                ui->create_graphics(tray_ids::kScreen, tray_ids::app_status_header, "text",
                                    "OrvaCloud isn't connected");
                ui->create_graphics(tray_ids::kScreen, tray_ids::app_status_msg, "text",
                                    tls_ready ? "Internet connectivity lost"
                                              : "The certificate setting cannot be loaded");
            }
            // The floor of 1 keeps a tiny setting from making the check spin: 0.2 becomes 1, and a
            // missing value becomes 30.
            const double interval =
                std::max(1.0, config_number("networkScheduleTime").value_or(30.0));
            scheduler_ids().arm("network", interval, [] { schedule_network_check_thread(); });
        } else {
            log.info("Network OK.. threads active", &log_params);
            scheduler_ids().clear("network");
            thread_state().network_pause = false;
        }
        return ok;
    } catch (const std::exception& e) {
        log.exception(fill("Exception occurred while schedule network check {} :: {}",
                           {"schedule_network_check_thread", e.what()}),
                      &log_params);
        return false;
    }
}

}  // namespace orvacloud::initialize
