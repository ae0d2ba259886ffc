// The network probe (a TCP connection to a public host, nothing sent) and
// the connectivity monitor that pauses the workers while it fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "initialize_internal.h"
#include "ui_bridge.h"

namespace orvacloud::initialize {

namespace {

// A type of its own lets monitor_network_connectivity tell a name that does not resolve, which
// ends the probe at once, from the failures it retries.
class ResolveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection attempt; throws ResolveError when the name cannot be
// resolved, std::runtime_error for any other failure.
void connect_once(const std::optional<std::string>& host, int port, std::optional<double> timeout) {
    // This check and the next throw std::runtime_error, so a missing setting passes through the
    // caller's retries and ends as false.
    if (!host) throw std::runtime_error("no probe host is configured");
    if (!timeout || !std::isfinite(*timeout) || *timeout <= 0) {
        throw std::runtime_error("the probe time-out is not a positive number");
    }
    addrinfo hints{};
    // Only IPv4 addresses are requested.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host->c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // For EAI_SYSTEM the cause is in errno, not in rc, and it counts as a retryable failure.
        // The address list exists only after success, so neither throw has anything to free.
        if (rc == EAI_SYSTEM) throw std::runtime_error(std::strerror(errno));
        throw ResolveError(::gai_strerror(rc));
    }
    std::string last_error = "no address";
    bool connected = false;
    for (addrinfo* a = res; a && !connected; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll can bound the wait. The time-out
        // applies to each address: three silent ones take three times as long.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (c == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Seconds become milliseconds, 2.5 giving 2500. The cap of one hour keeps a huge
            // setting within the range of int.
            int ms = static_cast<int>(std::min(*timeout * 1000.0, 3600000.0));
            int pr = ::poll(&p, 1, ms);
            if (pr == 0) {
                last_error = "timed out";
            } else if (pr < 0) {
                last_error = std::strerror(errno);
            } else {
                // poll also reports a socket as ready when the connection was refused, so only
                // SO_ERROR tells success from failure.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    connected = true;
                } else {
                    last_error = std::strerror(err);
                }
            }
        } else {
            last_error = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    // With several addresses, the message is that of the last one that failed.
    if (!connected) throw std::runtime_error(last_error);
}

}  // namespace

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
            logger::logger().exception(
                detail::fill("Exception occurred in network check {} :: {}",
                             {target.value_or("None"), e.what()}),
                &log_params);
        }
        // Attempts 1 and 2 use `host`. The switch after the second failure gives attempts 3 and 4
        // to the fallback, and the fourth failure returns false. The three pauses between them add
        // 300 ms.
        if (attempt > 1) target = fallback_host;
        if (attempt >= 4) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool schedule_network_check_thread() {
    auto& log = logger::logger();
    try {
        const auto host = config_text("testNetworkHost3");
        const auto fallback = config_text("testNetworkHost4");
        const auto timeout = config_number("testNetworkTimeout");
        const bool ok = monitor_network_connectivity(host, fallback, timeout);
        if (!ok) {
            log.info("No network connectivity.. pausing all threads", &log_params);
            thread_state().network_pause = true;
            // The pause flag above is set whatever the screen; only these texts need the tray to
            // be showing.
            if (app().current_screen() == "orva_cloud_tray") {
                auto& ui = ui_bridge::bridge();
                ui.create_graphics("orva_cloud_tray", "app_status_header", "text",
                                   "OrvaCloud isn't connected");
                ui.create_graphics("orva_cloud_tray", "app_status_msg", "text",
                                   "Internet connectivity lost");
            }
            // Without a setting the next probe comes after 30 seconds, and a setting of 0 is
            // raised to 1 so that the timer cannot spin.
            const double interval = std::max(1.0, config_number("networkScheduleTime").value_or(30.0));
            scheduler_ids().arm("network", interval, [] { schedule_network_check_thread(); });
        } else {
            log.info("Network OK.. threads active", &log_params);
            // Dropping the timer ends the repeated probing, which is armed only after a failed
            // probe.
            scheduler_ids().clear("network");
            thread_state().network_pause = false;
        }
        return ok;
    } catch (const std::exception& e) {
        log.exception(detail::fill("Exception occurred while schedule network check {} :: {}",
                                   {"schedule_network_check_thread", e.what()}),
                      &log_params);
        return false;
    }
}

}  // namespace orvacloud::initialize
