// A loopback HTTP server of the tests' own that answers as a hostile or
// broken service would: headers a byte at a time, a body trickled a few
// bytes a second, or a large body sent at once.  Every request gets the
// same answer.  Stops (and cuts every connection) when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvacloud::testing {

class HostileServer {
public:
    struct Answer {
        int status = 200;
        // Written before the body; Content-Length is added when set.
        std::string content_type = "application/json";
        std::optional<std::size_t> content_length;
        // The header lines go out one byte per `header_pause` when it is set.
        std::chrono::milliseconds header_pause{0};
        // The body: `body` as it stands, `trickle_bytes` at a time with
        // `trickle_pause` between (a pause of 0 sends it at once).
        std::shared_ptr<const std::string> body = std::make_shared<std::string>();
        std::size_t trickle_bytes = 0;
        std::chrono::milliseconds trickle_pause{0};
        // Lines "X-Pad-<n>: xxx..." of `pad_line_bytes` each: `header_lines`
        // of them among the headers and, in a chunked answer (`chunked`: the
        // body goes as chunks of the trickle's size, without a length),
        // `trailer_lines` after the last chunk.
        std::size_t header_lines = 0;
        bool chunked = false;
        std::size_t trailer_lines = 0;
        std::size_t pad_line_bytes = 64;
    };

    explicit HostileServer(Answer answer);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // "http://127.0.0.1:PORT/".
    std::string base_url() const;
    int requests() const { return requests_.load(); }

private:
    void serve();
    void answer(int fd);
    bool pause(std::chrono::milliseconds how_long) const;
    std::string pad_line(std::size_t n) const;

    Answer answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace orvacloud::testing
