// The context-menu command server and the handler program's sender talking
// over the user's local socket: only connections of the user's own, and of
// those only complete, size-bounded messages that carry the client's secret
// and name the user's own files and folders, are served; everything else is
// dropped and the server goes on serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "command_server/command_server.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"
#include "support/notice_bus.h"
#include "support/recording_bridge.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using command_server::CommandServer;

class CommandServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(sync_);
        write_file(outside_ / "note.txt", "note");
        bridge_ = std::make_shared<RecordingBridge>();
        ui_bridge::install(bridge_);
        logger::logger().add_handler(log_);
    }
    void TearDown() override {
        server_.stop();
        logger::logger().remove_handler(log_);
        ui_bridge::install(nullptr);
    }

    CommandServer::Options options() {
        CommandServer::Options o;
        o.socket_file = socket_;
        o.secret_file = tmp_ / "app" / "context_menu.secret";
        o.read_timeout = std::chrono::milliseconds(300);
        o.signed_in = [this] { return signed_in_.load(); };
        o.sync_folder = [this] { return sync_; };
        o.handler = [this](const Json& cmd) {
            std::lock_guard lock(mutex_);
            served_.push_back(cmd);
            cv_.notify_all();
        };
        return o;
    }
    void start() { ASSERT_TRUE(server_.start(options())); }

    bool send(const std::string& cmd, const std::vector<std::string>& paths) {
        std::string error;
        return command_server::send_command(cmd, paths, error, socket_,
                                            tmp_ / "app" / "context_menu.secret");
    }
    // A raw connection that writes `bytes` and closes its sending end; what
    // the server wrote back before closing.
    std::string raw(const std::string& bytes, bool close_write = true) {
        const int fd = connect_to(socket_);
        EXPECT_GE(fd, 0);
        if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (close_write) ::shutdown(fd, SHUT_WR);
        std::string back;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            back.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return back;
    }
    // A connection to the socket at `path` (-1 when refused).
    static int connect_to(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string secret() const {
        return platform::read_whole_file(tmp_ / "app" / "context_menu.secret");
    }
    std::string message(const std::string& cmd, const std::string& objects,
                        const std::string& secret_text) const {
        return dump_compact(Json{{"cmd", cmd},
                                 {"data", {{"objects", Json::array({objects})}}},
                                 {"secret", secret_text}});
    }
    // Waits until `n` commands were served (a bounded wait).
    bool served(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return served_.size() >= n; });
    }
    // Every message sent so far has been handled one way or another.
    void settle(int handled) {
        for (int i = 0; i < 500; ++i) {
            const auto c = server_.counts();
            if (c.served + c.dropped + c.failed >= handled) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the server did not handle " << handled << " messages";
    }
    int logged(const std::string& text) const {
        int n = 0;
        for (const auto& line : log_->lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    TempDir tmp_;
    fs::path sync_ = tmp_ / "home" / "OC-Asha-1001";
    fs::path outside_ = tmp_ / "home" / "Documents";
    fs::path socket_ = tmp_ / "run" / "context-menu.sock";
    CommandServer server_;
    std::shared_ptr<RecordingBridge> bridge_;
    std::shared_ptr<logger::MemoryHandler> log_ = std::make_shared<logger::MemoryHandler>();
    std::atomic<bool> signed_in_{true};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> served_;
};

TEST_F(CommandServerTest, HandlerProgramsMessageIsServedWithoutItsSecret) {
    start();
    const auto mode = fs::status(tmp_ / "app" / "context_menu.secret").permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string(), outside_.string()}));
    ASSERT_TRUE(served(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(served_[0]["cmd"], "0xA0");
    EXPECT_EQ(served_[0]["data"]["objects"][0],
              (outside_ / "note.txt").string() + "," + outside_.string());
    EXPECT_FALSE(served_[0].contains("secret"));
}

// Every bad message is dropped, nothing is written back, and the server
// serves the good message that follows each one.
TEST_F(CommandServerTest, BadMessagesAreDroppedAndTheServerGoesOn) {
    write_file(tmp_ / "elsewhere" / "private.txt", "private");
    fs::create_symlink(tmp_ / "elsewhere" / "private.txt", outside_ / "link");
    ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
    start();
    const std::string good_path = (outside_ / "note.txt").string();
    const std::string ok = secret();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"no secret", dump_compact(Json{{"cmd", "0xA0"}, {"data", {{"objects", {good_path}}}}})},
        {"wrong secret", message("0xA0", good_path, std::string(ok.size(), 'a'))},
        {"empty secret", message("0xA0", good_path, "")},
        {"not JSON", "{\"cmd\": \"0xA0\", \"data\": "},
        {"not an object", "[\"0xA0\"]"},
        {"binary", std::string("\xff\xfe\x00\x01", 4)},
        {"oversized", message("0xA0", good_path + std::string(20000, 'x'), ok)},
        {"relative path", message("0xA0", "note.txt", ok)},
        {"missing path", message("0xA0", (outside_ / "gone.txt").string(), ok)},
        {"the sync folder", message("0xA0", sync_.string(), ok)},
        {"a folder holding the sync folder", message("0xA0", sync_.parent_path().string(), ok)},
        {"a good and a bad path", message("0xA0", good_path + ",/nowhere/x", ok)},
        {"the user's link to a file elsewhere", message("0xA0", (outside_ / "link").string(), ok)},
        {"a file of /proc", message("0xA0", "/proc/self/environ", ok)},
        {"a named pipe", message("0xA0", (outside_ / "pipe").string(), ok)},
    };
    int handled = 0;
    std::size_t good = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.bytes), "");
        settle(++handled);
        EXPECT_EQ(raw(message("0xA0", good_path, ok)), "");
        ASSERT_TRUE(served(++good));
        ++handled;
    }
    EXPECT_EQ(server_.counts().dropped, static_cast<int>(cases.size()));
    EXPECT_EQ(server_.counts().served, static_cast<int>(cases.size()));
}

TEST_F(CommandServerTest, DisconnectTextsBeforeTheMessageAreSkipped) {
    start();
    const std::string msg = message("0xA0", (outside_ / "note.txt").string(), secret());
    raw("disconnect");           // alone: nothing to serve
    raw(" disconnect\n" + msg);  // then the command on the same connection
    raw("disconnect\r\ndisconnect " + msg);
    ASSERT_TRUE(served(2));
    EXPECT_EQ(server_.counts().dropped, 0);
}

// A sender that stalls is cut off after the time-out, and one that closes
// without a byte costs nothing: the next sender is served at once.
TEST_F(CommandServerTest, SlowOrSilentSendersDoNotHoldTheServer) {
    start();
    std::thread slow([this] { raw("{\"cmd\": \"0xA0\"", /*close_write=*/false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raw("");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string()}));
    ASSERT_TRUE(served(1));
    slow.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(logged("did not end in time"), 1);
}

TEST_F(CommandServerTest, NothingIsServedWhileNoUserIsSignedIn) {
    signed_in_ = false;
    start();
    ASSERT_TRUE(send("0xA1", {(outside_ / "note.txt").string()}));
    settle(1);
    EXPECT_TRUE(served_.empty());
    const auto notes = bridge_->calls_of("notify");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].args["message"], "Please Login to Continue");
}

TEST_F(CommandServerTest, AFailedCommandIsLoggedWithoutTheSecret) {
    auto o = options();
    o.handler = [](const Json&) { throw std::runtime_error("no data"); };
    ASSERT_TRUE(server_.start(o));
    const std::string s = secret();
    raw(message("0xA0", (outside_ / "note.txt").string(), s));
    settle(1);
    EXPECT_EQ(server_.counts().failed, 1);
    EXPECT_EQ(logged("Exception during processing app interface command: cmd_dict="), 1);
    EXPECT_EQ(logged(s), 0);
}

// A socket left behind by a client that ended without stopping is taken
// over; one that a running client serves is not.
TEST_F(CommandServerTest, ASocketLeftBehindIsTakenOverAndAServedOneIsNot) {
    fs::create_directories(socket_.parent_path());
    {
        const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(left);
    }
    start();
    const auto mode = fs::status(socket_).permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    auto o = options();
    o.secret_file = tmp_ / "other" / "secret";
    CommandServer second;
    EXPECT_FALSE(second.start(o));
    EXPECT_EQ(logged("Exception start_context_menu_server"), 1);
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string()}));
    EXPECT_TRUE(served(1)) << "the first server still serves";
}

TEST_F(CommandServerTest, ASocketFolderOpenToOthersIsRefused) {
    fs::create_directories(socket_.parent_path());
    fs::permissions(socket_.parent_path(), fs::perms::all);
    CommandServer server;
    EXPECT_FALSE(server.start(options()));
    EXPECT_EQ(logged("is not the user's alone"), 1);
}

// Connections of another user are closed before a byte is read, a flood of
// them logs a bounded number of lines, and the user's own command is served
// all the while.
TEST_F(CommandServerTest, AnotherUsersConnectionsAreClosedAtOnceAndLoggedAtABoundedRate) {
    auto o = options();
    o.own_uid = ::geteuid() + 1;  // every connection of the test is a stranger's
    ASSERT_TRUE(server_.start(o));
    const std::string msg = message("0xA0", (outside_ / "note.txt").string(), secret());
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(socket_);
        ASSERT_GE(fd, 0);
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    settle(200);
    EXPECT_EQ(server_.counts().dropped, 200);
    EXPECT_EQ(server_.counts().served, 0);
    const int lines = logged("Refused a context-menu connection of another user");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 20);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(served_.empty());
}

// The same with a real process of another user, where the test may change
// its user id: it reaches the socket (opened for the test) and sends a
// message with the right secret, and is closed without being served.
TEST_F(CommandServerTest, AProcessOfAnotherUserIsNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    start();
    for (const fs::path& p : {tmp_.path(), socket_.parent_path()}) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec);
    }
    fs::permissions(socket_, fs::perms::all);
    const std::string msg = message("0xA0", (outside_ / "note.txt").string(), secret());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = connect_to(socket_);
        if (fd < 0) ::_exit(4);
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char byte;
        // Closed by the server: readable with an end of file.
        ::_exit(::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    settle(1);
    EXPECT_EQ(server_.counts().served, 0);
    EXPECT_EQ(logged("Refused a context-menu connection of another user (65534)"), 1);
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string()}));
    EXPECT_TRUE(served(1));
}

// Idle connections and one that trickles junk are read side by side with the
// user's command, which is served while they still wait for their time-out.
TEST_F(CommandServerTest, IdleAndJunkConnectionsDoNotHoldUpTheUsersCommand) {
    auto o = options();
    o.read_timeout = std::chrono::seconds(60);
    ASSERT_TRUE(server_.start(o));
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(connect_to(socket_));
    const int junk = connect_to(socket_);
    ::send(junk, "{{{{", 4, MSG_NOSIGNAL);
    held.push_back(junk);
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string()}));
    EXPECT_TRUE(served(1));
    for (int fd : held) ::close(fd);
}

// More senders than the server reads at once, each stalled half-way through
// its message: the user's whole command is served while they wait, long
// before any of them runs out of time, and a slow sender that still has its
// place is served once it ends its message.
TEST_F(CommandServerTest, ManyHalfSentMessagesDoNotDelayAWholeCommand) {
    auto o = options();
    o.read_timeout = std::chrono::seconds(60);
    ASSERT_TRUE(server_.start(o));
    const std::string whole = message("0xA0", (outside_ / "note.txt").string(), secret());
    const std::string first_half = whole.substr(0, whole.size() / 2);
    struct Held {
        std::vector<int> fds;
        ~Held() {
            for (int fd : fds) ::close(fd);
        }
    } held;
    const std::size_t senders = command_server::kMaxConnections + 16;
    for (std::size_t i = 0; i < senders; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
        // A server that stops taking connections leaves the connect waiting.
        const timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << "sender " << i << " was not taken: " << std::strerror(errno);
        ASSERT_EQ(::send(fd, first_half.data(), first_half.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(first_half.size()));
    }
    ASSERT_TRUE(send("0xA0", {(outside_ / "note.txt").string()}));
    ASSERT_TRUE(served(1));
    EXPECT_EQ(logged("did not end in time"), 0);

    const int last = held.fds.back();
    const std::string rest = whole.substr(first_half.size());
    ASSERT_EQ(::send(last, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    ::shutdown(last, SHUT_WR);
    ASSERT_TRUE(served(2));
    EXPECT_EQ(logged("did not end in time"), 0);
}

TEST(CommandSender, PathsThatCannotBeSentAreRefusedWithAMessage) {
    TempDir tmp;
    write_file(tmp / "secret", "s");
    const fs::path socket = tmp / "none.sock";
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {"/a,b", "\",\""}, {"/home/a/\xff\xfe.txt", "not UTF-8"}, {"/x/\xc3(", "not UTF-8"}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(command_server::send_command("0xA0", {c.path}, error, socket, tmp / "secret"));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(command_server::send_command("0xA0", {"/a"}, error, socket, tmp / "missing"));
}

// The sender hands the paths and the secret only to a listener of its own
// user: a socket that another user listens on gets nothing.
TEST(CommandSender, NothingGoesToAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    TempDir tmp;
    write_file(tmp / "secret", "s3cret");
    fs::create_directories(tmp / "run");
    for (const fs::path& p : {tmp.path(), tmp / "run"}) fs::permissions(p, fs::perms::all);
    const fs::path socket = tmp / "run" / "cm.sock";
    int ready[2], got[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(got), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0)
            ::_exit(4);
        ::chmod(socket.c_str(), 0777);
        char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(5);
        pollfd p{l, POLLIN, 0};
        long total = 0;
        if (::poll(&p, 1, 5000) == 1) {
            const int c = ::accept(l, nullptr, nullptr);
            char buf[256];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) total += n;
        }
        if (::write(got[1], &total, sizeof total) != sizeof total) ::_exit(6);
        ::_exit(0);
    }
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    std::string error;
    EXPECT_FALSE(
        command_server::send_command("0xA0", {"/home/a/b.txt"}, error, socket, tmp / "secret"));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    long total = -1;
    EXPECT_EQ(::read(got[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, 0) << "the listener received bytes";
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], got[0], got[1]}) ::close(fd);
}

// The handler program as the file manager starts it: the command reaches
// the client, and what it did and why it failed land in its own log.
class ContextMenuProgram : public FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        ::setenv("XDG_RUNTIME_DIR", (tmp() / "run").c_str(), 1);
        // The program tells the user through the session bus: never the
        // desktop's own in a test.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = bus;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        fs::create_directories(tmp() / "run");
        fs::permissions(tmp() / "run", fs::perms::owner_all);
        write_file(tmp() / "Documents" / "résumé 1.txt", "cv");
    }
    void TearDown() override {
        server_.stop();
        ::unsetenv("XDG_RUNTIME_DIR");
        if (saved_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
        FreshEnvironment::TearDown();
    }
    // The program's exit status for the selected `items`.
    int run(const std::vector<std::string>& items, const std::string& cmd = "0xA0") {
        std::string line = ORVACLOUD_CONTEXT_MENU;
        for (const auto& item : items) line += " '" + item + "'";
        line += " /sync 1.0 linux 6 " + cmd + " 2>/dev/null";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string program_log() const {
        const fs::path file = platform::local_app_data() / "OrvaCloud" / "oc-context-menu.log";
        return fs::exists(file) ? read_file(file) : std::string();
    }
    CommandServer server_;
    std::optional<std::string> saved_bus_;
};

TEST_F(ContextMenuProgram, SendsTheSelectionAndLogsToItsOwnFile) {
    std::vector<Json> served;
    CommandServer::Options o;
    o.signed_in = [] { return true; };
    o.sync_folder = [this] { return tmp() / "sync"; };
    o.handler = [&](const Json& cmd) { served.push_back(cmd); };
    ASSERT_TRUE(server_.start(o));
    const std::string item = (tmp() / "Documents" / "résumé 1.txt").string();
    EXPECT_EQ(run({item}), 0);
    for (int i = 0; i < 500 && server_.counts().served == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server_.stop();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["data"]["objects"][0], item);
    EXPECT_NE(program_log().find("Sent the command 0xA0 for 1 item"), std::string::npos);
}

TEST_F(ContextMenuProgram, ErrorsLandInItsLogAndEndWithAStatus) {
    struct Case {
        std::vector<std::string> items;
        int status;
        const char* logged;
    } cases[] = {{{"/home/a/\xff.txt"}, 1, "not UTF-8"},
                 {{(tmp() / "Documents").string()}, 1, "is the client running?"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(run(c.items), c.status);
        EXPECT_NE(program_log().find(c.logged), std::string::npos) << program_log();
    }
    EXPECT_EQ(run({"/a"}, "0xB0"), 2);
    EXPECT_NE(program_log().find("unknown command 0xB0"), std::string::npos);
}

// After the client has ended, its menu entries stay in the file managers:
// choosing one tells the user on the desktop that OrvaCloud is not running,
// ends with a failure status and leaves the selection where it was.
TEST_F(ContextMenuProgram, WithNoClientRunningTheUserIsToldAndNothingMoves) {
    if (!NoticeBus::usable_here()) GTEST_SKIP() << NoticeBus::kNotUsableHere;
    NoticeBus bus(tmp() / "run", true);
    ASSERT_TRUE(bus.ready()) << bus.error();
    const fs::path item = tmp() / "Documents" / "résumé 1.txt";
    EXPECT_EQ(run({item.string()}, "0xA0"), 1);
    const auto notices = bus.wait_for(1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].app_name, "OrvaCloud");
    EXPECT_EQ(notices[0].title, "OrvaCloud is not running");
    EXPECT_NE(program_log().find("Told the user that OrvaCloud is not running"), std::string::npos)
        << program_log();
    EXPECT_EQ(read_file(item), "cv");

    // A refused selection is no absent client: nothing is shown for it.
    EXPECT_EQ(run({"/home/a/\xff.txt"}), 1);
    EXPECT_EQ(bus.received().size(), 1u);
}

}  // namespace
}  // namespace orvacloud::testing
