/*
 * Tests connectivity with short-lived sockets. tcp_probe resolves the host, then tries its
 * addresses in turn with a non-blocking connect and a poll, stopping at the first success;
 * otherwise the error of the last address tried is reported. ipv6_sockets_available keeps its
 * first answer for the life of the process.
 */
#include "platform/net_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvacloud::platform {

ProbeResult tcp_probe(const std::string& host, int port, double timeout_seconds) {
    ProbeResult result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // A system error says nothing about the name, so the kind stays `failed` and the text
        // comes from errno.
        if (rc == EAI_SYSTEM) {
            result.error = std::strerror(errno);
        } else {
            result.kind = ProbeResult::Kind::unresolved;
            result.error = ::gai_strerror(rc);
        }
        return result;
    }
    // Stands only if the loop has no address to try.
    result.error = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            result.error = std::strerror(errno);
            continue;
        }
        bool connected = false;
        int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (c == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // The timeout applies to each address, so a host with three silent addresses can take
            // three times as long. 2.5 seconds give 2500 ms; the cap of one hour keeps the value
            // within int.
            int ms = static_cast<int>(std::min(timeout_seconds * 1000.0, 3600000.0));
            int pr = ::poll(&p, 1, ms);
            if (pr == 0) {
                result.error = "timed out";
            } else if (pr < 0) {
                result.error = std::strerror(errno);
            } else {
                // A ready socket only means the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    connected = true;
                } else {
                    result.error = std::strerror(err);
                }
            }
        } else {
            result.error = std::strerror(errno);
        }
        ::close(fd);
        if (connected) {
            result.kind = ProbeResult::Kind::connected;
            // Clears what earlier addresses left behind.
            result.error.clear();
            break;
        }
    }
    ::freeaddrinfo(res);
    return result;
}

bool ipv6_sockets_available() {
    static const bool available = [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        // The port is left at 0, so the system picks a free one and the bind cannot clash with a
        // running service. Opening the socket alone is not enough: the loopback address may be
        // missing.
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }();
    return available;
}

}  // namespace orvacloud::platform
