#include "command_server/command_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/common.h"
#include "base/logger.h"
#include "base/ui_bridge.h"
#include "command_server/message.h"
#include "menu_commands/menu_commands.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "shared_state/files.h"
#include "utils/files.h"

namespace orvacloud::command_server {

namespace fs = std::filesystem;

namespace {

std::string new_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes for the command secret");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool user_signed_in() {
    const auto record = initialize::read_logged_detail();
    if (!record) return false;
    auto it = record->find("last_logged_user");
    return it != record->end() && it->is_string() && !it->get<std::string>().empty();
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

fs::path secret_path() { return platform::app_folder() / "context_menu.secret"; }

std::string refused_path_reason(const std::string& path, const fs::path& sync_folder) {
    const fs::path p(path);
    if (path.empty() || !p.is_absolute()) return "not an absolute path";
    if (path.find('\0') != std::string::npos) return "not a path";
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "does not exist";
    if (st.st_uid != ::geteuid()) return "does not belong to the user";
    std::error_code ec;
    const fs::path item = fs::weakly_canonical(p, ec);
    if (ec) return "cannot be resolved";
    const fs::path sync = fs::weakly_canonical(sync_folder, ec);
    if (ec) return "the sync folder cannot be resolved";
    if (utils::is_within(item, sync)) return "is the sync folder or holds it";
    return "";
}

void process_app_interface_commands(const Json& cmd_dict) {
    auto& log = logger::logger();
    log.info("Process commands received");
    const auto it = cmd_dict.find("cmd");
    const std::string cmd = (it != cmd_dict.end() && it->is_string()) ? it->get<std::string>() : "";
    if (cmd == kPrivateShare || cmd == kPublicShare) {
        share::process_orvacloud_share(cmd_dict);
    } else if (cmd == kMove) {
        share::process_orvacloud_move(cmd_dict);
    } else {
        log.info(fill("Unsupported command {}",
                      {it == cmd_dict.end() ? std::string("None") : dump_compact(*it)}));
    }
}

// ---- the server ----

struct CommandServer::Impl {
    Options options;
    std::string secret;
    Fd listener;
    int stop_pipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread thread;
    mutable std::mutex counts_mutex;
    Counts counts;
    bool first_connection = true;

    ~Impl() {
        for (int fd : stop_pipe) {
            if (fd >= 0) ::close(fd);
        }
    }

    void count(int Counts::*field) {
        std::lock_guard lock(counts_mutex);
        ++(counts.*field);
    }

    // Whether the stop pipe was written (or the wait failed for good).
    bool wait_readable(int fd, int timeout_ms, bool& stop) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        while (true) {
            const int n = ::poll(fds, 2, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
            stop = (fds[1].revents & POLLIN) != 0;
            return n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }

    // Reads what the peer sends until it closes its end.  nullopt (logged)
    // when the message is too long or does not end in time.
    std::optional<std::string> read_message(int fd, bool& stop) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + options.read_timeout;
        char buffer[2048];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()), stop)) {
                if (stop) return std::nullopt;
                logger::logger().warning("Dropped a context-menu message that did not end in time");
                return std::nullopt;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                logger::logger().warning(
                    fill("Dropped a context-menu connection: {}", {std::strerror(errno)}));
                return std::nullopt;
            }
            if (n == 0) return data;  // the peer closed its end: the message is complete
            if (data.size() + static_cast<std::size_t>(n) > options.max_bytes) {
                logger::logger().warning("Dropped a context-menu message longer than " +
                                         std::to_string(options.max_bytes) + " bytes");
                return std::nullopt;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve(const std::string& bytes) {
        auto& log = logger::logger();
        const auto parsed = parse_command_message(bytes, secret);
        if (!parsed.cmd_dict) {
            if (!parsed.error.empty()) {
                log.warning("Dropped a context-menu message: " + parsed.error);
                count(&Counts::dropped);
            }
            return;
        }
        log.info("Message received from client:");
        const Json& cmd_dict = *parsed.cmd_dict;
        try {
            if (!(options.signed_in ? options.signed_in() : user_signed_in())) {
                log.info("A context-menu command came while no user is signed in");
                if (auto b = ui_bridge::bridge())
                    b->notify("OrvaCloud", "Please Login to Continue", 4, 64);
                count(&Counts::dropped);
                return;
            }
            // Every path the command names is checked before any command
            // sees it.
            const auto it = cmd_dict.find("cmd");
            const std::string cmd =
                (it != cmd_dict.end() && it->is_string()) ? it->get<std::string>() : "";
            if (cmd == kMove || share::supported_cmds().count(cmd) > 0) {
                const fs::path sync =
                    options.sync_folder ? options.sync_folder() : share::user_sync_folder();
                std::vector<std::string> paths;
                try {
                    paths = share::command_paths(cmd_dict);
                } catch (const std::exception&) {
                    // No paths: the command itself tells what is missing.
                }
                for (const auto& path : paths) {
                    const auto reason = refused_path_reason(path, sync);
                    if (!reason.empty()) {
                        log.warning(fill("Refused a context-menu command: {} {}", {path, reason}));
                        count(&Counts::dropped);
                        return;
                    }
                }
            }
            if (options.handler) {
                options.handler(cmd_dict);
            } else {
                process_app_interface_commands(cmd_dict);
            }
            count(&Counts::served);
        } catch (const std::exception& e) {
            log.exception(fill("Exception during processing app interface command: cmd_dict={}",
                               {dump_compact(cmd_dict)}));
            count(&Counts::failed);
        }
    }

    void run() {
        auto& log = logger::logger();
        while (true) {
            log.info("Listening for client . . .");
            bool stop = false;
            if (!wait_readable(listener.get(), -1, stop) && stop) return;
            if (stop) return;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            Fd conn(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
            if (conn.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                log.error(fill("Exception start_context_menu_server: accept failed: {}",
                               {std::strerror(errno)}));
                return;
            }
            if (first_connection) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                log.info(fill("Connected to client at {}",
                              {std::string(text) + ":" + std::to_string(ntohs(peer.sin_port))}));
                first_connection = false;
            }
            auto bytes = read_message(conn.get(), stop);
            if (stop) return;
            if (bytes) {
                serve(*bytes);
            } else {
                count(&Counts::dropped);
            }
            // Nothing is ever written back; the connection closes here.
        }
    }
};

CommandServer::CommandServer() : impl_(std::make_unique<Impl>()) {}

CommandServer::~CommandServer() { stop(); }

bool CommandServer::start(Options options) {
    auto& log = logger::logger();
    auto& d = *impl_;
    try {
        d.options = std::move(options);
        d.secret = new_secret();
        fs::create_directories(d.options.secret_file.parent_path());
        platform::write_file_atomically(d.options.secret_file, d.secret,
                                        platform::FileAccess::owner_only);
        if (::pipe2(d.stop_pipe, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        d.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (d.listener.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
        const int yes = 1;
        ::setsockopt(d.listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(d.options.port);
        if (::bind(d.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind");
        }
        if (::listen(d.listener.get(), 5) != 0) {
            throw std::system_error(errno, std::generic_category(), "listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(d.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        d.port = ntohs(addr.sin_port);
    } catch (const std::exception& e) {
        log.exception(std::string("Exception start_context_menu_server: ") + e.what());
        d.listener.reset();
        return false;
    }
    d.thread = std::thread([&d] {
        try {
            d.run();
        } catch (const std::exception& e) {
            logger::logger().exception(std::string("Exception start_context_menu_server: ") +
                                       e.what());
        }
    });
    return true;
}

void CommandServer::stop() {
    auto& d = *impl_;
    if (!d.thread.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(d.stop_pipe[1], &byte, 1);
    d.thread.join();
    d.listener.reset();
}

std::uint16_t CommandServer::port() const { return impl_->port; }

CommandServer::Counts CommandServer::counts() const {
    std::lock_guard lock(impl_->counts_mutex);
    return impl_->counts;
}

std::uint16_t context_menu_port() {
    const char* text = std::getenv("ORVACLOUD_CONTEXT_MENU_PORT");
    if (text == nullptr || *text < '0' || *text > '9') return kPort;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return kPort;
    return static_cast<std::uint16_t>(port);
}

void start_context_menu_server() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives until the process ends, as the client never stops it.
        static auto* server = new CommandServer();
        server->start({});
    });
}

// ---- the handler program's side ----

bool send_command(const std::string& cmd, const std::vector<std::string>& paths, std::string& error,
                  std::uint16_t port, const fs::path& secret_file) {
    std::string joined;
    for (const auto& p : paths) {
        if (p.find(',') != std::string::npos) {
            error = "a path that holds \",\" cannot be sent: " + p;
            return false;
        }
        if (!joined.empty()) joined += ',';
        joined += p;
    }
    std::string secret;
    try {
        secret = trim_blanks(platform::read_whole_file(secret_file));
    } catch (const std::exception& e) {
        error =
            std::string("the client's secret cannot be read (is the client running?): ") + e.what();
        return false;
    }
    Json message = Json::object();
    message["cmd"] = cmd;
    message["data"] = {{"objects", Json::array({joined})}};
    message["secret"] = secret;
    const std::string text = dump_compact(message);

    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = std::string("the client cannot be reached: ") + std::strerror(errno);
        return false;
    }
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(sock.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("the command could not be sent: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock.get(), SHUT_WR);  // the end of the message
    return true;
}

}  // namespace orvacloud::command_server
