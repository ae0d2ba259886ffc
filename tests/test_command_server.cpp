// The context-menu command server and the handler program's sender talking
// over loopback: only complete, size-bounded messages that carry the
// client's secret and name the user's own paths are served; everything else
// is dropped and the server goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "command_server/command_server.h"
#include "platform/atomic_file.h"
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
        o.port = 0;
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
        return command_server::send_command(cmd, paths, error, server_.port(),
                                            tmp_ / "app" / "context_menu.secret");
    }
    // A raw connection that writes `bytes` and closes its sending end; what
    // the server wrote back before closing.
    std::string raw(const std::string& bytes, bool close_write = true) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server_.port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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

// The port is bound again at once after a stop, although the server's side
// of its last connection (which the server closed first, on its time-out)
// still waits out its close.
TEST_F(CommandServerTest, RestartBindsThePortAgainAtOnce) {
    start();
    const auto port = server_.port();
    raw("{", /*close_write=*/false);
    settle(1);
    server_.stop();
    auto o = options();
    o.port = port;
    CommandServer again;
    EXPECT_TRUE(again.start(o));
    again.stop();
}

TEST_F(CommandServerTest, ATakenPortIsLoggedAndTheServerDoesNotStart) {
    start();
    auto o = options();
    o.port = server_.port();
    o.secret_file = tmp_ / "other" / "secret";
    CommandServer second;
    EXPECT_FALSE(second.start(o));
    EXPECT_EQ(logged("Exception start_context_menu_server"), 1);
}

TEST(CommandSender, APathHoldingACommaIsNotSent) {
    TempDir tmp;
    write_file(tmp / "secret", "s");
    std::string error;
    EXPECT_FALSE(command_server::send_command("0xA0", {"/a,b"}, error, 1, tmp / "secret"));
    EXPECT_NE(error.find("\",\""), std::string::npos);
    EXPECT_FALSE(command_server::send_command("0xA0", {"/a"}, error, 1, tmp / "missing"));
}

}  // namespace
}  // namespace orvacloud::testing

namespace orvacloud::command_server {
namespace {

TEST(ContextMenuPort, FixedUnlessTheEnvironmentNamesAPort) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint16_t port;
    } cases[] = {
        {nullptr, kPort}, {"", kPort},    {"18498", 18498}, {"0", kPort},
        {"65536", kPort}, {"84x", kPort}, {"-1", kPort},    {" 9000", kPort},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("ORVACLOUD_CONTEXT_MENU_PORT");
        } else {
            ::setenv("ORVACLOUD_CONTEXT_MENU_PORT", c.value, 1);
        }
        EXPECT_EQ(context_menu_port(), c.port) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("ORVACLOUD_CONTEXT_MENU_PORT");
}

}  // namespace
}  // namespace orvacloud::command_server
