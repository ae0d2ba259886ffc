/*
 * Carries file-manager commands to the running client over a local stream socket, with one
 * connection per message. start() prepares the secret, a stop pipe and the listener, then a single
 * thread polls them together with the open connections. Bytes gather per connection until the
 * sender shuts its side down; the whole text is then parsed, its paths are checked and the handler
 * is called on that same thread. The connection list belongs to that thread alone, while the
 * counters are shared under a mutex. stop() wakes the thread through the pipe and joins it before
 * the listener is closed. send_command() is the sending end and relies on the same default paths.
 */
#include "command_server/command_server.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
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

// Turns 32 random bytes into 64 lowercase hex characters, high half first: the byte 0xA7 becomes
// "a7". Hex keeps the secret plain text, so it fits both the file and the JSON message. Throws
// when OpenSSL has no randomness; start() catches that and returns false, so no server runs with a
// predictable secret.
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

// A missing record, a missing key, a value that is not a string and an empty string all count as
// signed out. The type test must come before get<std::string>().
bool user_signed_in() {
    const auto record = initialize::read_logged_detail();
    if (!record) return false;
    auto it = record->find("last_logged_user");
    return it != record->end() && it->is_string() && !it->get<std::string>().empty();
}

// Owns one descriptor and closes it on destruction; -1 stands for none. Copying is deleted because
// two owners would close the same number twice, and by then it might belong to another file.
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

    // Gives the descriptor up without closing it, so the caller must own it from here on.
    // accept_one() uses this to move an accepted socket into its list entry.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The address of the socket file `path`; false when the path does not fit.
bool socket_address(const fs::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero has to fit too, so a path exactly as long as sun_path is refused. On
    // Linux the array has 108 bytes, which leaves 107 for the path.
    if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The user id of the process at the other end of a local socket.
std::optional<uid_t> peer_uid(int fd) {
    // The kernel supplies these credentials, not the peer, so a sender cannot claim another user's
    // id in its message.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text) {
    // Reads the lead byte to learn how many continuation bytes follow, checks them, then jumps
    // past the sequence. For C3 A9 the lead gives n = 1, A9 lies in 80..BF, and i moves on by 2.
    // An empty text is valid.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        // Bounds for the first continuation byte; later ones use the full 80..BF. The narrower
        // cases below shut out overlong forms (after E0 and F0), surrogates (after ED) and values
        // above U+10FFFF (after F4).
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong
            // forms, and by F5 and above.
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is invalid: E2 82 alone needs a third byte
            // and fails at k = 2.
            if (i + k >= text.size()) return false;
            const auto d = static_cast<unsigned char>(text[i + k]);
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// Kernel file systems whose files are no user data: their sizes say
// nothing, and a copy of one is empty or partial.
bool on_kernel_file_system(const fs::path& p) {
    struct statfs fsinfo {};
    // A failed query counts as an ordinary file system, so the caller's other checks decide about
    // the path.
    if (::statfs(p.c_str(), &fsinfo) != 0) return false;
    switch (static_cast<unsigned long>(fsinfo.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEVPTS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Log lines about refused connections and messages, at most `kBurst` per
// minute: a flood cannot push the log's history out.
class RefusalLog {
public:
    void warning(const std::string& text) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // The window is renewed only when a refusal arrives, so the summary of suppressed lines
        // waits for the next one. With 25 refusals in one window, 20 are logged and 5 counted; the
        // first refusal after the minute writes "5 more" and then its own line.
        if (now - window_start_ >= std::chrono::minutes(1)) {
            if (suppressed_ > 0) {
                logger::logger().warning(
                    fill("{} more refused context-menu connections or "
                         "messages were not logged",
                         {std::to_string(suppressed_)}));
            }
            window_start_ = now;
            logged_ = 0;
            suppressed_ = 0;
        }
        if (logged_ < kBurst) {
            ++logged_;
            logger::logger().warning(text);
        } else {
            ++suppressed_;
        }
    }

private:
    static constexpr int kBurst = 20;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int logged_ = 0;
    long suppressed_ = 0;
};

}  // namespace

// Default for both ends: the server writes the secret here and send_command() reads it from here,
// so a change moves both together.
fs::path secret_path() { return platform::app_folder() / "context_menu.secret"; }

// Client and handler program each work this path out for themselves, so they meet only when both
// see the same XDG_RUNTIME_DIR. An empty or relative value is passed over as if it were unset.
fs::path socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute()) {
        return fs::path(runtime) / "orvacloud" / "context-menu.sock";
    }
    return platform::app_folder() / "context-menu.sock";
}

// Checks run from the text of the path to the file it names, and the first failure gives the
// reason. serve() puts the reason after the path in its log line, which is why most of them read
// as the end of a sentence.
std::string refused_path_reason(const std::string& path, const fs::path& sync_folder) {
    const fs::path p(path);
    if (path.empty() || !p.is_absolute()) return "not an absolute path";
    // The zero byte has to be caught before the system calls, which stop reading there: "/a\0b"
    // would be examined as "/a" while the command still carried the longer text.
    if (path.find('\0') != std::string::npos || !valid_utf8(path)) return "not a path";
    struct stat st {};
    // lstat looks at the named entry itself, so that a symbolic link can be recognised and refused
    // rather than replaced by its target.
    if (::lstat(p.c_str(), &st) != 0) return "does not exist";
    if (st.st_uid != ::geteuid()) return "does not belong to the user";
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "is not a regular file or a folder";
    std::error_code ec;
    // From here the checks use the resolved path, since links in parent folders may lead to
    // another place than the text suggests. Type and owner are therefore tested a second time.
    const fs::path item = fs::weakly_canonical(p, ec);
    if (ec) return "cannot be resolved";
    // Links in the folders above (/proc/self) lead to the same checks.
    if (::stat(item.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return "is not a regular file or a folder";
    if (st.st_uid != ::geteuid()) return "does not belong to the user";
    if (on_kernel_file_system(item)) return "is not a file of a disk";
    // Both sides are resolved before they are compared, as two spellings of the same folder would
    // otherwise look unrelated.
    const fs::path sync = fs::weakly_canonical(sync_folder, ec);
    if (ec) return "the sync folder cannot be resolved";
    if (utils::is_within(item, sync)) return "is the sync folder or holds it";
    return "";
}

void process_app_interface_commands(const Json& cmd_dict) {
    auto& log = logger::logger();
    log.info("Process commands received");
    const auto it = cmd_dict.find("cmd");
    // A missing or non-string code becomes "", which matches no command and falls through to the
    // log line below.
    const std::string cmd = (it != cmd_dict.end() && it->is_string()) ? it->get<std::string>() : "";
    if (cmd == kPrivateShare || cmd == kPublicShare) {
        share::process_orvacloud_share(cmd_dict);
    } else if (cmd == kMove) {
        share::process_orvacloud_move(cmd_dict);
    } else {
        // An unknown code is no error: the function returns normally, and serve() then counts the
        // message as served.
        log.info(fill("Unsupported command {}",
                      {it == cmd_dict.end() ? std::string("None") : dump_compact(*it)}));
    }
}

// ---- the server ----

struct CommandServer::Impl {
    Options options;
    // Set in start() before the thread exists and only read by the thread afterwards, so it needs
    // no lock.
    std::string secret;
    Fd listener;
    // The thread polls the read end [0] and stop() writes to [1]. Without it a poll with no open
    // connection would wait without limit and could not be ended.
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    // Guards counts, which the server thread changes while counts() may read from another thread.
    mutable std::mutex counts_mutex;
    Counts counts;
    RefusalLog refusals;
    bool first_connection = true;

    // A connection being read.
    struct Connection {
        Fd fd;
        // Set once on accept and not extended by later data, so a sender that trickles single
        // bytes still runs out of time.
        std::chrono::steady_clock::time_point deadline;
        std::string data;
    };
    // Kept in order of arrival: new entries go to the back and the oldest is at the front, which
    // is what makes pop_front() evict the longest waiting one.
    std::list<Connection> connections;

    ~Impl() {
        for (int fd : stop_pipe) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Takes the counter as a member pointer, so one locked function serves all three:
    // count(&Counts::failed) raises failed.
    void count(int Counts::*field) {
        std::lock_guard lock(counts_mutex);
        ++(counts.*field);
    }

    // The log line may be suppressed by the rate limit, but the counter rises for each drop.
    void drop(const std::string& why) {
        refusals.warning(why);
        count(&Counts::dropped);
    }

    // Takes one waiting connection: another user's is closed at once.  A
    // message already there in whole is served at once.  With every place
    // taken, the connection that has waited longest makes room: senders
    // that stall can never keep a whole message waiting in the listen
    // queue.  False when none was waiting.
    bool accept_one() {
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) {
            // An interrupted call or a peer that gave up says nothing about the rest of the queue,
            // so true lets the caller go on accepting.
            if (errno == EINTR || errno == ECONNABORTED) return true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            throw std::system_error(errno, std::generic_category(), "accept");
        }
        const auto uid = peer_uid(conn.get());
        if (!uid || *uid != options.own_uid) {
            drop(fill("Refused a context-menu connection of another user ({})",
                      {uid ? std::to_string(*uid) : std::string("unknown")}));
            return true;  // closed here, before a byte is read
        }
        if (first_connection) {
            logger::logger().info("Connected to client at " + options.socket_file.string());
            first_connection = false;
        }
        // Makes room before adding: at 64 entries the front one goes, leaving 63, and the new one
        // makes it 64 again. Erasing the entry closes its socket.
        if (connections.size() >= kMaxConnections) {
            drop("Dropped a context-menu message still incomplete when newer ones came");
            connections.pop_front();
        }
        auto& c = connections.emplace_back();
        // Without release() the local Fd would close the socket at the end of this function while
        // the list entry still held its number.
        c.fd.reset(conn.release());
        c.deadline = std::chrono::steady_clock::now() + options.read_timeout;
        // Reading at once saves a poll round for a message that has already arrived. The entry
        // just added is still the last one, so pop_back() removes exactly that.
        if (read_some(c)) connections.pop_back();
        return true;
    }

    // Reads what `c` has sent; true when the connection is done with (its
    // message served or dropped).
    bool read_some(Connection& c) {
        char buffer[4096];
        // Drains the socket until it would block. False keeps the connection for a later round; on
        // true the caller must erase the entry, which closes the socket.
        while (true) {
            const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n < 0) {
                drop(fill("Dropped a context-menu connection: {}", {std::strerror(errno)}));
                return true;
            }
            if (n == 0) {  // the peer closed its end: the message is complete
                serve(c.data);
                return true;
            }
            // Tested before appending, so the buffer cannot grow past the cap. With the default of
            // 16384, 16000 bytes held plus 500 new ones are dropped, while a message of exactly
            // 16384 passes.
            if (c.data.size() + static_cast<std::size_t>(n) > options.max_bytes) {
                drop("Dropped a context-menu message longer than " +
                     std::to_string(options.max_bytes) + " bytes");
                return true;
            }
            c.data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Runs the command on the server thread, so no other connection is read until the handler
    // returns. Exceptions derived from std::exception stop here and cost just this message, not
    // the server.
    void serve(const std::string& bytes) {
        auto& log = logger::logger();
        const auto parsed = parse_command_message(bytes, secret);
        if (!parsed.cmd_dict) {
            // Without an error text the message ends unlogged and uncounted. Empty messages do
            // arrive here: the probe in start() connects and closes without sending a byte.
            if (!parsed.error.empty()) drop("Dropped a context-menu message: " + parsed.error);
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
            // The move code is tested separately from the share codes, so that both kinds have
            // their paths checked.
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
                        drop(fill("Refused a context-menu command: {} {}", {path, reason}));
                        // One refused path drops the whole command; the handler sees either the
                        // complete selection or nothing.
                        return;
                    }
                }
            }
            if (options.handler) {
                options.handler(cmd_dict);
            } else {
                process_app_interface_commands(cmd_dict);
            }
            // Reached only after the handler has returned, so a command that throws is counted as
            // failed and not also as served.
            count(&Counts::served);
        } catch (const std::exception& e) {
            log.exception(fill("Exception during processing app interface command: cmd_dict={}",
                               {dump_compact(cmd_dict)}));
            count(&Counts::failed);
        }
    }

    void run() {
        logger::logger().info("Listening for client . . .");
        std::vector<pollfd> fds;
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            // Connections past their time are dropped.
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->deadline <= now) {
                    drop("Dropped a context-menu message that did not end in time");
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            // -1 lets poll wait without limit, which is right while no connection has a deadline
            // to keep.
            int timeout_ms = -1;
            for (const auto& c : connections) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
                // The cast cuts off fractions, so one millisecond is added to avoid waking just
                // before the deadline: 0.4 ms left becomes 0 and then 1. The floor of 1 keeps the
                // value from being read as "do not wait" or "wait for ever".
                const int ms = static_cast<int>(std::max<long long>(1, left + 1));
                if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
            }
            fds.clear();
            // The order is fixed: stop pipe at 0, listener at 1, connections from 2 on in list
            // order. The code after poll finds them by these positions.
            fds.push_back({stop_pipe[0], POLLIN, 0});
            fds.push_back({listener.get(), POLLIN, 0});
            for (const auto& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
            // Looked at first, so a stop request wins over messages that became readable in the
            // same round.
            if (fds[0].revents & POLLIN) return;
            std::size_t i = 2;
            // i advances with each entry, erased or not, because fds still describes the list as
            // it was before poll. Accepting must come after this loop: it adds and evicts entries,
            // and the positions would no longer match.
            for (auto it = connections.begin(); it != connections.end(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && read_some(*it)) {
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            // The listen queue is emptied each time: a whole message never
            // waits behind connections that are slow to send theirs.
            if (fds[1].revents & POLLIN) {
                // Bounded so that a stream of new connections cannot keep the loop from the stop
                // pipe and the deadlines. What is left in the queue makes the next poll return at
                // once.
                for (std::size_t k = 0; k < kMaxConnections && accept_one(); ++k) {
                }
            }
        }
    }
};

CommandServer::CommandServer() : impl_(std::make_unique<Impl>()) {}

// The thread holds a reference to *impl_, so it has to be joined before that object is destroyed.
CommandServer::~CommandServer() { stop(); }

namespace {

// The socket's folder, created for the user alone; refused when it is
// another user's or open to others (they could replace the socket).
void prepare_socket_folder(const fs::path& folder) {
    // Creates just the last folder of the path; its parent must exist. An existing folder is fine
    // here and is judged by the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + folder.string());
    }
    // lstat makes a symbolic link fail the folder test. The mask 0022 covers write permission for
    // group and others: mode 0755 passes, 0775 is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
        throw std::runtime_error("the socket's folder " + folder.string() +
                                 " is not the user's alone");
    }
}

}  // namespace

// Must not be called while the thread runs, since assigning to a joinable std::thread ends the
// process.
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
        const fs::path& path = d.options.socket_file;
        sockaddr_un addr{};
        if (!socket_address(path, addr)) {
            throw std::runtime_error("the socket path is too long: " + path.string());
        }
        prepare_socket_folder(path.parent_path());
        d.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (d.listener.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
        // A socket left by an earlier run is replaced; one that answers
        // belongs to a client that is running.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // A successful connect shows that somebody is listening, so the address is reported as
            // in use. Otherwise the entry is removed, because bind fails on a path that exists.
            if (S_ISSOCK(st.st_mode) &&
                ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
            }
            ::unlink(path.c_str());
        }
        // bind creates the socket file with the mode left by the umask: 0777 without 0177 is 0600,
        // so other users cannot connect. The umask belongs to the whole process and is put back
        // straight after.
        const mode_t old_mask = ::umask(0177);
        const int bound = ::bind(d.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Kept at once, before a later call can change errno.
        const int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) throw std::system_error(bind_errno, std::generic_category(), "bind");
        if (::listen(d.listener.get(), 16) != 0) {
            throw std::system_error(errno, std::generic_category(), "listen");
        }
    } catch (const std::exception& e) {
        log.exception(std::string("Exception start_context_menu_server: ") + e.what());
        // No thread was started, so a later stop() returns at its first test and leaves the socket
        // file alone.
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
        // Closes the connections still open when the loop ends, on the thread that owns the list.
        d.connections.clear();
    });
    return true;
}

void CommandServer::stop() {
    auto& d = *impl_;
    // Covers a server that failed to start and a second stop(): neither has a thread, and neither
    // may remove the socket file.
    if (!d.thread.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(d.stop_pipe[1], &byte, 1);
    // Waits for a command in progress to finish. The listener is closed only afterwards, as the
    // thread may still be polling its descriptor.
    d.thread.join();
    d.listener.reset();
    ::unlink(d.options.socket_file.c_str());
}

CommandServer::Counts CommandServer::counts() const {
    std::lock_guard lock(impl_->counts_mutex);
    return impl_->counts;
}

namespace {

// The client's single server with the mutex that guards creating and stopping it.
struct ClientServer {
    std::mutex mutex;
    std::unique_ptr<CommandServer> server;
};
ClientServer& client_server() {
    // Never destroyed: the process may end while a thread still asks.
    static auto* s = new ClientServer();
    return *s;
}

}  // namespace

void start_context_menu_server() {
    auto& s = client_server();
    std::lock_guard lock(s.mutex);
    // The pointer stays set after a failed start and after a stop, so this process makes no second
    // attempt.
    if (s.server) return;
    s.server = std::make_unique<CommandServer>();
    s.server->start({});
}

void stop_context_menu_server() {
    auto& s = client_server();
    std::lock_guard lock(s.mutex);
    // A server that did not start (another client holds the socket) leaves
    // the socket to its owner.
    if (s.server) s.server->stop();
}

// ---- the handler program's side ----

bool send_command(const std::string& cmd, const std::vector<std::string>& paths, std::string& error,
                  const fs::path& socket_file, const fs::path& secret_file, bool* client_absent) {
    bool absent_here = false;
    // Gives the code below one variable to write to, whether or not the caller asked for the
    // answer.
    bool& absent = client_absent != nullptr ? *client_absent : absent_here;
    absent = false;
    std::string joined;
    for (const auto& p : paths) {
        // The comma is the separator inside the single "objects" string: "/a" and "/b" travel as
        // "/a,/b", and a comma within a name would split it at the other end.
        if (p.find(',') != std::string::npos) {
            error = "a path that holds \",\" cannot be sent: " + p;
            return false;
        }
        if (!valid_utf8(p)) {
            error = "a path whose name is not UTF-8 cannot be sent";
            return false;
        }
        if (!joined.empty()) joined += ',';
        joined += p;
    }
    std::string secret;
    try {
        secret = trim_blanks(platform::read_whole_file(secret_file));
    } catch (const std::exception& e) {
        std::error_code ec;
        // Separates a missing file, which means no client has written one, from a file that exists
        // but cannot be read.
        absent = !fs::exists(secret_file, ec);
        error =
            std::string("the client's secret cannot be read (is the client running?): ") + e.what();
        return false;
    }
    Json message = Json::object();
    message["cmd"] = cmd;
    message["data"] = {{"objects", Json::array({joined})}};
    message["secret"] = secret;
    std::string text;
    try {
        text = dump_compact(message);
    } catch (const std::exception& e) {
        error = std::string("the command cannot be written: ") + e.what();
        return false;
    }

    sockaddr_un addr{};
    if (!socket_address(socket_file, addr)) {
        error = "the client's socket path is too long: " + socket_file.string();
        return false;
    }
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
        // listens. Other errors do not show that the client is absent.
        absent = errno == ENOENT || errno == ECONNREFUSED;
        error = std::string("the client cannot be reached: ") + std::strerror(errno);
        return false;
    }
    // The paths and the secret go only to a listener of the user's own.
    const auto listener_uid = peer_uid(sock.get());
    if (!listener_uid || *listener_uid != ::geteuid()) {
        error = "the socket " + socket_file.string() + " is served by another user";
        return false;
    }
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take part of the text, so the loop goes on from the offset reached: of 300
        // bytes with 200 taken, the last 100 follow. MSG_NOSIGNAL turns a closed peer into an
        // error return; otherwise SIGPIPE would by default end the program.
        const ssize_t n = ::send(sock.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("the command could not be sent: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock.get(), SHUT_WR);  // the end of the message
    // True means the message was handed over, not that it was carried out: the server sends no
    // answer, and may still drop it for its size, secret or paths.
    return true;
}

}  // namespace orvacloud::command_server
