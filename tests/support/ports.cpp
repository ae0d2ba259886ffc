/*
 * Binds IPv4 TCP sockets without listening on them. RefusingPort keeps such a socket open for its
 * whole life and reports the port number the kernel picked for it.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orvacloud::testing {

int bind_tcp(const char* address, int port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RefusingPort::RefusingPort() : fd_(bind_tcp("127.0.0.1", 0, false)) {
    if (fd_ < 0) throw std::runtime_error("no loopback port to hold");
    // Binding port 0 left the choice to the kernel, so the number is read back.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace orvacloud::testing
