// Socket probes: one TCP connection attempt (nothing sent), and whether the
// system can open IPv6 sockets.
#pragma once

#include <string>

namespace orvacloud::platform {

struct ProbeResult {
    enum class Kind { connected, unresolved, failed };
    Kind kind = Kind::failed;
    std::string error;  // why it did not connect
};

// Resolves `host` (IPv4) and tries each address until one accepts a TCP
// connection within `timeout_seconds`.
ProbeResult tcp_probe(const std::string& host, int port, double timeout_seconds);

// Whether an IPv6 socket can be opened and bound to the loopback address.
// Probed once per process.
bool ipv6_sockets_available();

}  // namespace orvacloud::platform
