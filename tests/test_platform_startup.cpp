// Starting the client at login through the platform layer: each system's
// registration written, read back, replaced and removed, and the program
// path always one quoted command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registry.h"
#include "platform/startup.h"
#include "support/temp_dir.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;
namespace startup = platform::startup;

// Fixture for tests that switch platform midway. The platform variable and the registry's fault
// hook are both global to the process, so each is reset after a test, before the base class tears
// down its own environment.
class PlatformStartup : public testing::FreshEnvironment {
protected:
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        platform::registry::set_fault_hook(nullptr);
        FreshEnvironment::TearDown();
    }
    // Selects the platform for the calls that follow. An empty name removes the variable instead
    // of setting it to an empty string, and the tests then expect the XDG autostart mechanism.
    void use(const char* platform) {
        if (*platform == '\0') {
            ::unsetenv("ORVACLOUD_PLATFORM");
        } else {
            ::setenv("ORVACLOUD_PLATFORM", platform, 1);
        }
    }
};

TEST_F(PlatformStartup, RegistrationIsReadBackReplacedAndRemovedOnEverySystem) {
    // The first path has a space and the second has none, yet both must read back in quotes.
    const fs::path first = "/opt/Orva Cloud/orvacloud";
    const fs::path moved = "/srv/apps/orvacloud";
    // A login item reads back as the launcher's bundle id whatever path was registered, so its two
    // expected values are equal. Removing it twice is also accepted, where the other two
    // mechanisms throw.
    struct Case {
        const char* platform;
        startup::Mechanism mechanism;
        std::string first, moved;  // what reads back
        bool missing_is_error;     // removing twice
    } cases[] = {
        {"win32", startup::Mechanism::run_value, "\"/opt/Orva Cloud/orvacloud\"",
         "\"/srv/apps/orvacloud\"", true},
        {"", startup::Mechanism::xdg_autostart, "\"/opt/Orva Cloud/orvacloud\"",
         "\"/srv/apps/orvacloud\"", true},
        {"darwin", startup::Mechanism::login_item, startup::kLauncherBundleId,
         startup::kLauncherBundleId, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        use(c.platform);
        EXPECT_EQ(startup::mechanism(), c.mechanism);
        // Each system must start with nothing registered, although the cases run one after another
        // in the same environment.
        EXPECT_EQ(startup::registered(), std::nullopt);
        startup::register_program(first);
        EXPECT_EQ(startup::registered(), c.first);
        if (c.mechanism == startup::Mechanism::login_item) {
            // The stand-in switch lies in the test's own home, never the user's.
            EXPECT_TRUE(fs::exists(home_dir() / "Library" / "Application Support" / "OrvaCloud" /
                                   "login_item.json"));
        }
        // No removal comes first: registering again must overwrite the earlier path.
        startup::register_program(moved);  // a moved installation registers afresh
        EXPECT_EQ(startup::registered(), c.moved);
        startup::unregister_program();
        EXPECT_EQ(startup::registered(), std::nullopt);
        if (c.missing_is_error) {
            EXPECT_THROW(startup::unregister_program(), startup::NotRegistered);
        } else {
            EXPECT_NO_THROW(startup::unregister_program());
        }
    }
}

TEST_F(PlatformStartup, TheRunValueAndTheEntryHoldOneQuotedProgram) {
    use("win32");
    startup::register_program("/opt/Orva Cloud/orvacloud");
    // Reads the registry directly instead of through registered(), so that the stored type is
    // checked along with the text.
    const auto value = platform::registry::read_value(startup::kRunKey, startup::kRunValue);
    EXPECT_EQ(value.type, "REG_SZ");
    EXPECT_EQ(value.data, "\"/opt/Orva Cloud/orvacloud\"");

    use("");
    EXPECT_EQ(startup::autostart_entry(),
              tmp().path() / "xdg-config" / "autostart" / "orvacloud.desktop");
    startup::register_program("/opt/Orva Cloud/orvacloud");
    const std::string entry = testing::read_file(startup::autostart_entry());
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // The newlines on both sides make this match a whole line, so nothing may follow the closing
    // quote.
    EXPECT_NE(entry.find("\nExec=\"/opt/Orva Cloud/orvacloud\"\n"), std::string::npos);
    // Written through a temporary file: nothing else is left in the folder.
    int files = 0;
    for (const auto& e : fs::directory_iterator(startup::autostart_dir())) {
        (void)e;
        ++files;
    }
    // A leftover temporary file would make this 2.
    EXPECT_EQ(files, 1);
}

TEST_F(PlatformStartup, ReservedCharactersOfTheEntryAreEscaped) {
    // Two layers of escaping add up. Quoting turns $ into \$, and the entry's string escaping then
    // doubles the backslash, giving \\$. A backslash in the path is doubled twice, so one becomes
    // four. A percent sign is doubled because a single one starts a field code.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/Orva Cloud/orvacloud", R"("/opt/Orva Cloud/orvacloud")"},
        {"/opt/$HOME/`id`/orvacloud", R"("/opt/\\$HOME/\\`id\\`/orvacloud")"},
        {"/opt/a\\b/orvacloud", R"("/opt/a\\\\b/orvacloud")"},
        {"/opt/say \"hi\"/orvacloud", R"("/opt/say \\"hi\\"/orvacloud")"},
        {"/opt/100%u/orvacloud", R"("/opt/100%%u/orvacloud")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startup::desktop_exec(c.path), c.exec) << c.path;
    }
    // A line break cannot be kept inside the value: the rest of the path would be read as a second
    // Exec line. It is refused, not escaped.
    EXPECT_THROW(startup::desktop_exec("/opt/a\nExec=rm/orvacloud"), startup::StartupError);
    // The run command refuses a double quote, which would end the quoted program early, while the
    // desktop entry above escapes it.
    EXPECT_THROW(startup::run_command("/opt/a\"b/orvacloud"), startup::StartupError);
    EXPECT_THROW(startup::run_command("/opt/a\r\nb/orvacloud"), startup::StartupError);
}

TEST_F(PlatformStartup, AFailedWriteRegistersNothing) {
    use("win32");
    // Only the write fails. Reads still work with the hook in place, so registered() can be asked
    // straight afterwards. The hook's RegistryError must reach the caller as a StartupError.
    platform::registry::set_fault_hook(
        [](const std::string& op, const std::string&, const std::string&) {
            if (op == "set_value") throw platform::registry::RegistryError("access denied");
        });
    EXPECT_THROW(startup::register_program("/opt/orvacloud"), startup::StartupError);
    EXPECT_EQ(startup::registered(), std::nullopt);

    use("");
    // A plain file at this path keeps the autostart folder from being created below it. Unlike a
    // permission change, this also stops the super-user.
    testing::write_file(tmp().path() / "xdg-config", "a file where the folder should be");
    EXPECT_THROW(startup::register_program("/opt/orvacloud"), startup::StartupError);
    EXPECT_EQ(startup::registered(), std::nullopt);
}

}  // namespace
}  // namespace orvacloud
