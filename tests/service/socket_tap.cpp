// Sees the request head as the client sent it, so that the record keeps the
// order of the headers (the HTTP library hands them over sorted).  The
// library reads its sockets with recv(); this file's recv() stands in for
// the C library's, copies what it reads into a per-socket buffer and parses
// each complete head.  Only plain HTTP is tapped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "double.h"

namespace orvacloud::service_double {

namespace {

struct Conn {
    int peer_port = -1;
    std::string buffer;
    std::size_t body_left = 0;
};

std::atomic<bool> g_tap{false};
std::mutex g_mutex;
std::map<int, Conn> g_conns;  // fd -> state
// A parsed head: its request line and its headers.
struct Head {
    std::string request_line;
    HeaderList headers;
};
std::map<int, std::deque<Head>> g_heads;  // peer port -> parsed heads

int peer_port_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

void feed(int fd, const char* data, std::size_t n) {
    int port = peer_port_of(fd);
    std::lock_guard lock(g_mutex);
    Conn& c = g_conns[fd];
    if (c.peer_port != port) c = Conn{port, {}, 0};
    std::size_t i = 0;
    while (i < n) {
        if (c.body_left > 0) {
            std::size_t take = std::min(c.body_left, n - i);
            c.body_left -= take;
            i += take;
            continue;
        }
        c.buffer.append(data + i, n - i);
        i = n;
        auto end = c.buffer.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string head = c.buffer.substr(0, end);
        std::string rest = c.buffer.substr(end + 4);
        c.buffer.clear();
        HeaderList headers;
        std::size_t pos = head.find("\r\n");
        std::string request_line = head.substr(0, pos);
        std::size_t content_length = 0;
        while (pos != std::string::npos) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (lowercase(name) == "content-length") content_length = std::stoul(value);
                headers.emplace_back(name, value);
            }
            pos = next;
        }
        g_heads[port].push_back(Head{std::move(request_line), std::move(headers)});
        c.body_left = content_length;
        // What followed the head in this read belongs to the body (or to
        // the next request): run it through again.
        if (!rest.empty()) {
            std::string more = std::move(rest);
            std::size_t skip = std::min(c.body_left, more.size());
            c.body_left -= skip;
            c.buffer = more.substr(skip);
        }
    }
}

}  // namespace

void enable_header_tap(bool on) { g_tap = on; }

std::optional<HeaderList> take_ordered_headers(int remote_port, const std::string& method,
                                               const std::string& target) {
    const std::string line = method + " " + target + " ";
    std::lock_guard lock(g_mutex);
    auto it = g_heads.find(remote_port);
    if (it == g_heads.end()) return std::nullopt;
    auto& heads = it->second;
    // The request's own head is queued before its handler runs, behind any
    // the port left untaken; the heads after it are of later requests.
    const auto own = std::find_if(heads.begin(), heads.end(), [&](const Head& h) {
        return h.request_line.compare(0, line.size(), line) == 0;
    });
    if (own == heads.end()) return std::nullopt;
    HeaderList h = std::move(own->headers);
    heads.erase(heads.begin(), own + 1);
    if (heads.empty()) g_heads.erase(it);
    return h;
}

void drop_connection(int remote_port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        if (peer_port_of(fd) == remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace orvacloud::service_double

// Stands in for the C library's recv() for the whole program.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    ssize_t got = ::recvfrom(fd, buf, n, flags, nullptr, nullptr);
    if (got > 0 && (flags & MSG_PEEK) == 0 && orvacloud::service_double::g_tap.load()) {
        orvacloud::service_double::feed(fd, static_cast<const char*>(buf),
                                        static_cast<std::size_t>(got));
    }
    return got;
}
