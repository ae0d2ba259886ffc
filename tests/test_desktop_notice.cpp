// Desktop notifications through the session bus's notification service: a
// private bus with a service of our own, one without, and none at all.
#include <cstdlib>
#include <optional>

#include "platform/desktop_notice.h"
#include "support/notice_bus.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {
namespace {

// Sets (or unsets, with nullopt) a variable for the scope, then restores it.
class ScopedEnv {
public:
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // An empty old_ means the variable did not exist before, so it is removed again; setting it to
    // an empty text would be a different state.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer, not copied, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

platform::DesktopNotice sample() {
    platform::DesktopNotice n;
    n.app_name = "OrvaCloud";
    n.icon_path = "/opt/orvacloud/resource/uix/orvacloud.ico";
    n.title = "Private Share";
    n.body = "Shared \"report.pdf\" with 2 people";
    n.timeout_ms = 4000;
    return n;
}

TEST(DesktopNotice, ReachesTheServiceOnceWithItsTextsWhereverTheBusIsNamed) {
    if (!NoticeBus::usable_here()) GTEST_SKIP() << NoticeBus::kNotUsableHere;
    TempDir tmp;
    NoticeBus bus(tmp / "run", true);
    ASSERT_TRUE(bus.ready()) << bus.error();
    // The bus named in the environment, then the one of the runtime folder.
    struct Case {
        const char* how;
        // Each case leaves one way to the bus. The first gives the address and a runtime folder
        // where no bus was started; the second unsets the address, so the bus must be found
        // through the folder.
        std::optional<std::string> address, runtime;
    } cases[] = {{"address", bus.address(), (tmp / "elsewhere").string()},
                 {"runtime folder", std::nullopt, (tmp / "run").string()}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        std::string error;
        ASSERT_TRUE(platform::send_desktop_notice(sample(), error)) << error;
        // The bus collects notices over both cases, so the expected total is 1 and then 2.
        // Comparing the size exactly also catches a notice delivered twice.
        const auto got = bus.wait_for(++sent);
        ASSERT_EQ(got.size(), sent);
        EXPECT_EQ(got.back().app_name, "OrvaCloud");
        EXPECT_EQ(got.back().icon, sample().icon_path);
        EXPECT_EQ(got.back().title, "Private Share");
        EXPECT_EQ(got.back().body, sample().body);
    }
}

// With no one to show the notice, the call has to return false and give a reason, so that a caller
// can tell it apart from success.
TEST(DesktopNotice, FalseWithoutAServiceOrABus) {
    if (!NoticeBus::usable_here()) GTEST_SKIP() << NoticeBus::kNotUsableHere;
    TempDir tmp;
    NoticeBus bus(tmp / "run", false);
    ASSERT_TRUE(bus.ready()) << bus.error();
    struct Case {
        const char* how;
        std::optional<std::string> address, runtime;
        // Text the error has to contain, which keeps a bus without a service distinct from no bus
        // at all.
        const char* said;
    } cases[] = {
        {"a bus without a service", bus.address(), std::nullopt, "no notification service"},
        {"no bus at all", std::nullopt, (tmp / "empty").string(), "no session bus"},
        {"no runtime folder either", std::nullopt, std::nullopt, "no session bus"},
        {"a bus that is gone", "unix:path=" + (tmp / "gone").string(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        std::string error;
        EXPECT_FALSE(platform::send_desktop_notice(sample(), error));
        // The error starts out empty in each round, so a text here was set by this call.
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace orvacloud::testing
