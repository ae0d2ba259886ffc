/*
 * Serves one prepared answer over raw loopback sockets, written by hand so that its pace, size and
 * framing are under the test's control. serve() accepts connections on one thread and gives each
 * to a worker running answer(), which reads the request head, sends the answer and waits for the
 * client to close. Polls and pauses are cut into short steps that check stopping_, so the
 * destructor can join the threads. mutex_ guards open_fds_, through which the destructor cuts
 * connections still in use.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace orvacloud::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result; without it SIGPIPE would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string HostileServer::pad_line(std::size_t n) const {
    std::string line = "X-Pad-" + std::to_string(n) + ": ";
    // The 2 is the closing CRLF, which counts towards the line's length. For n = 7 and 64 bytes,
    // "X-Pad-7: " has 9 characters, so 53 x's are added. A limit shorter than the prefix adds
    // none, and the line is then longer than asked.
    if (line.size() + 2 < answer_.pad_line_bytes) {
        line.append(answer_.pad_line_bytes - line.size() - 2, 'x');
    }
    return line + "\r\n";
}

HostileServer::HostileServer(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back for base_url().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("the hostile server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

HostileServer::~HostileServer() {
    // The order matters: once the acceptor is joined, no new worker or descriptor can appear. The
    // shutdown then wakes workers blocked in a send. The lock is released before they are joined,
    // since each takes it to remove its descriptor.
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
}

std::string HostileServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool HostileServer::pause(std::chrono::milliseconds how_long) const {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
}

void HostileServer::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the worker is stored, so the worker cannot remove its descriptor before the
        // list has it.
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { answer(fd); });
    }
}

void HostileServer::answer(int fd) {
    // The request's head; its body, if any, is not read.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A client that closes early still counts as a request, and the answer is still tried.
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    std::string lines = "HTTP/1.1 " + std::to_string(answer_.status) + " Answer\r\n";
    lines += "Content-Type: " + answer_.content_type + "\r\n";
    // The length is sent as given, without comparing it with the body, so a test can announce more
    // or less than it sends.
    if (answer_.content_length) {
        lines += "Content-Length: " + std::to_string(*answer_.content_length) + "\r\n";
    }
    if (answer_.chunked) lines += "Transfer-Encoding: chunked\r\n";
    for (std::size_t i = 0; i < answer_.header_lines; ++i) lines += pad_line(i);
    lines += "Connection: close\r\n\r\n";
    bool ok = true;
    if (answer_.header_pause.count() > 0) {
        for (std::size_t i = 0; ok && i < lines.size(); ++i) {
            ok = send_all(fd, &lines[i], 1) && pause(answer_.header_pause);
        }
    } else {
        ok = send_all(fd, lines.data(), lines.size());
    }
    const std::string& body = *answer_.body;
    // Without a trickle size the whole body is one step. An empty body makes the step 0, but then
    // the loop below does not run.
    const std::size_t step = answer_.trickle_bytes > 0 ? answer_.trickle_bytes : body.size();
    for (std::size_t at = 0; ok && at < body.size(); at += step) {
        const std::size_t n = std::min(step, body.size() - at);
        if (answer_.chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
            ok = send_all(fd, size, static_cast<std::size_t>(len));
        }
        ok = ok && send_all(fd, body.data() + at, n);
        if (ok && answer_.chunked) ok = send_all(fd, "\r\n", 2);
        if (ok && answer_.trickle_pause.count() > 0) ok = pause(answer_.trickle_pause);
    }
    if (ok && answer_.chunked) {
        // Only the last chunk's size line goes out here; the blank line that ends the message must
        // follow the trailers.
        ok = send_all(fd, "0\r\n", 3);
        // The trailers go in blocks, so that a client that takes them all
        // is sent megabytes quickly.
        std::string block;
        for (std::size_t i = 0; ok && i < answer_.trailer_lines; ++i) {
            block += pad_line(i);
            if (block.size() >= 65536) {
                ok = send_all(fd, block.data(), block.size());
                block.clear();
            }
        }
        block += "\r\n";
        ok = ok && send_all(fd, block.data(), block.size());
    }
    ::shutdown(fd, SHUT_WR);
    // Wait until the client closes, so that it reads everything sent.
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    std::lock_guard lock(mutex_);
    // The descriptor leaves the list and is closed under one lock, so the destructor cannot shut
    // down a number the system has since given to another socket.
    std::erase(open_fds_, fd);
    ::close(fd);
}

}  // namespace orvacloud::testing
