// A loopback HTTP server that speaks just enough of the chunked upload to
// take a whole transfer and throws every byte away: the opening POST
// answers a transaction at offset 0, each PUT reads its body into one
// reused buffer and answers the next offset, the last one answers 201.  It
// costs next to nothing per byte, so a benchmark against it sees the
// sender (the client, or the curl command), not the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace orvacloud::bench {

class DiscardSink {
public:
    DiscardSink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("bind/listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DiscardSink() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : workers_) t.join();
    }
    DiscardSink(const DiscardSink&) = delete;
    DiscardSink& operator=(const DiscardSink&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Bytes of request bodies taken so far.
    std::int64_t bytes_taken() const { return taken_; }

private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One connection, kept alive for as many requests as the sender makes.
    void serve(int fd) {
        std::vector<char> buf(1 << 20);
        std::string head;
        while (true) {
            // Read up to the end of the headers.
            std::size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) return finish(fd);
                head.append(buf.data(), static_cast<std::size_t>(n));
            }
            const std::string headers = head.substr(0, end + 4);
            std::string body = head.substr(end + 4);
            head.clear();
            const std::int64_t length = header_int(headers, "content-length");
            const bool expect = lower(headers).find("expect: 100-continue") != std::string::npos;
            if (expect && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return finish(fd);
            std::int64_t have = static_cast<std::int64_t>(body.size());
            const bool is_put = headers.rfind("PUT ", 0) == 0;
            // The opening request's JSON is kept; a chunk's bytes are not.
            if (is_put && have > length) {
                head = body.substr(static_cast<std::size_t>(length));
                have = length;
            }
            while (have < length) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(length - have, buf.size()));
                const ssize_t n = ::recv(fd, buf.data(), want, 0);
                if (n <= 0) return finish(fd);
                if (!is_put) body.append(buf.data(), static_cast<std::size_t>(n));
                have += n;
            }
            if (!is_put && static_cast<std::int64_t>(body.size()) > length) {
                head = body.substr(static_cast<std::size_t>(length));
                body.resize(static_cast<std::size_t>(length));
            }
            Json answer;
            int status = 200;
            if (!is_put) {
                const Json opened = Json::parse(body, nullptr, false);
                total_ = opened.is_object() ? opened.value("size", std::int64_t{0}) : 0;
                answer = {{"offset", 0}, {"transactionId", "sink"}};
            } else {
                taken_ += length;
                const std::int64_t next = header_int(headers, "x-offset") + length;
                if (next >= total_) {
                    status = 201;
                    answer = {{"objectKey", "sink-object"}};
                } else {
                    answer = {{"offset", next}};
                }
            }
            const std::string text = answer.dump();
            const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                      (status == 201 ? " Created" : " OK") +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(text.size()) + "\r\n\r\n" + text;
            if (!send_all(fd, reply)) return finish(fd);
        }
    }

    void finish(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
    }

    static bool send_all(int fd, const std::string& s) {
        std::size_t sent = 0;
        while (sent < s.size()) {
            const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    static std::int64_t header_int(const std::string& headers, const std::string& name) {
        const std::string l = lower(headers);
        const auto at = l.find("\r\n" + name + ":");
        if (at == std::string::npos) return 0;
        return std::strtoll(headers.c_str() + at + name.size() + 3, nullptr, 10);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> taken_{0};
    // The size the last opening request announced (its chunks may come on
    // another connection).
    std::atomic<std::int64_t> total_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace orvacloud::bench
