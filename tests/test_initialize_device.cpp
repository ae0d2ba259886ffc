/*
 * Checks how load_device_info fills the device and version details from hardware queries, the
 * registry, the saved login file and the shipped configuration. The fixture picks the Windows
 * branch and loads the configuration; each test then replaces the hardware answers, runs the load
 * and reads the shared details. Once filled, the details are kept, so a test that loads afresh has
 * to reset the state and load the configuration again.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "platform/machine_identity.h"
#include "platform/registry.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::write_file;

namespace {

class DeviceIdentity : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        // The hardware queries and the registry's version of the Windows branch.
        ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
        load_started_config();
    }
    // Replaces the hardware queries with fixed answers, where nullopt plays a failed query. The
    // lambda copies its values because it is called after this function has returned.
    static void hardware(std::optional<std::string> name, std::optional<std::string> vendor,
                         std::optional<std::string> uuid) {
        platform::set_hardware_query_override(
            [=](const std::string& f) -> std::optional<std::string> {
                if (f == "name") return name;
                if (f == "vendor") return vendor;
                return uuid;
            });
    }
};

// The third group must start with 1, the version for time-based UUIDs, and the fourth with 8, 9, a
// or b, the standard variant.
const std::regex kUuid1("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST_F(DeviceIdentity, FillsFromHardwareWithBlanksRemovedAndComposesTheUserAgent) {
    // Blanks are removed inside the text as well as at its ends: "Model 15 X\n" becomes
    // "Model15X", and the key loses its trailing space and carriage return.
    hardware("Model 15 X\n", "Acme Corp", "4C4C4544-0042 \r");
    platform::registry::create_key(platform::registry::kUninstallKey);
    // The value is stored under the appId and split at "~": the first part is the app version, the
    // second the database version, and further parts are ignored. It takes precedence over the
    // appVersion in the configuration.
    platform::registry::set_value(platform::registry::kUninstallKey, *init::config_text("appId"),
                                  "2.00.30~1.8~extra");
    init::load_device_info();
    auto& dd = init::device_details();
    const auto os = platform::os_identity();
    EXPECT_EQ(dd.text("model"), "Model15X");
    EXPECT_EQ(dd.text("make"), "AcmeCorp");
    EXPECT_EQ(dd.text("deviceKey"), "4C4C4544-0042");
    EXPECT_EQ(dd.text("hardwareUUID"), "4C4C4544-0042");
    EXPECT_EQ(dd.text("deviceName"), os.node);
    EXPECT_EQ(dd.text("platformType"), os.system + os.release);
    EXPECT_EQ(init::version_details().text("app_version"), "2.00.30");
    EXPECT_EQ(init::version_details().text("db_version"), "1.8");
    EXPECT_EQ(dd.text("user_agent"), "OCDesktop/ 2.00.30 (" + os.system + os.release + "; " +
                                         *dd.text("platformVersion") + ";)");
    EXPECT_EQ(count("device_details = "), 1);

    // A second call changes nothing and logs nothing.
    hardware("Other", "Other", "Other");
    const Json before = dd.snapshot();
    init::load_device_info();
    EXPECT_EQ(dd.snapshot(), before);
    EXPECT_EQ(count("device_details = "), 1);
}

TEST_F(DeviceIdentity, FailedQueriesFallBackAndTheUserAgentIsStillSet) {
    struct Case {
        const char* name;
        // With nullopt no logged_detail.json exists at all, which is a different case from a file
        // without a usable key.
        std::optional<std::string> logged_detail;
        std::optional<std::string> expected_key;  // nullopt: a new time-based UUID
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"key in file", R"({"last_logged_user": null, "device_key": "dk-1"})", "dk-1"},
        {"null key", R"({"device_key": null})", std::nullopt},
        {"no key entry", R"({"last_logged_user": "u1"})", std::nullopt},
        {"damaged file", "{\"device_key\": \"dk", std::nullopt},
    };
    for (const auto& c : cases) {
        // Without the reset, the details filled by the previous case would be kept and this one
        // would test nothing.
        init::reset_state();
        load_started_config();
        std::filesystem::remove(app_files() / "logged_detail.json");
        if (c.logged_detail) write_file(app_files() / "logged_detail.json", *c.logged_detail);
        hardware(std::nullopt, std::nullopt, std::nullopt);
        init::load_device_info();
        auto& dd = init::device_details();
        const auto os = platform::os_identity();
        EXPECT_EQ(dd.text("model"), os.system + " " + os.release) << c.name;
        EXPECT_EQ(dd.text("make"), "xxx") << c.name;
        const auto key = dd.text("deviceKey");
        // An assertion, because the key is dereferenced below.
        ASSERT_TRUE(key) << c.name;
        if (c.expected_key) {
            EXPECT_EQ(*key, *c.expected_key) << c.name;
        } else {
            EXPECT_TRUE(std::regex_match(*key, kUuid1)) << c.name << " " << *key;
        }
        // Both fields must hold the same value, so a newly made UUID is generated once and not
        // once for each field.
        EXPECT_EQ(dd.text("hardwareUUID"), key) << c.name;
        // No registry value on Linux: the shipped appVersion is the source.
        EXPECT_EQ(init::version_details().text("app_version"), "2.00.21") << c.name;
        EXPECT_TRUE(dd.present("user_agent")) << c.name;
    }
    // The counts run over all five cases, hence "at least one". Each query's failure is handled by
    // itself; the last check shows that none of them aborted the load as a whole.
    EXPECT_GE(count("Exception occurred model fetching"), 1);
    EXPECT_GE(count("Exception occurred make fetching"), 1);
    EXPECT_GE(count("Exception occurred deviceKey fetching"), 1);
    EXPECT_EQ(count("Exception occurred during load_device_info"), 0);
}

// On Linux a machine without DMI data (a virtual one, a container) is no
// fault: the system's name stands in, nothing is logged as an error, the
// registry is not read, and the shipped appVersion is the installed version.
TEST_F(DeviceIdentity, LinuxWithoutHardwareDataStartsQuietly) {
    ::unsetenv("ORVACLOUD_PLATFORM");
    platform::registry::create_key(platform::registry::kUninstallKey);
    // A decoy: if the registry were read here, the app version would come out as 9.9.9 instead of
    // 2.00.21.
    platform::registry::set_value(platform::registry::kUninstallKey, *init::config_text("appId"),
                                  "9.9.9~1.8");
    write_file(app_files() / "logged_detail.json", R"({"device_key": "dk-7"})");
    hardware(std::nullopt, std::nullopt, std::nullopt);
    init::load_device_info();
    auto& dd = init::device_details();
    const auto os = platform::os_identity();
    EXPECT_EQ(dd.text("model"), os.system + " " + os.release);
    EXPECT_EQ(dd.text("make"), "xxx");
    EXPECT_EQ(dd.text("deviceKey"), "dk-7");
    EXPECT_EQ(dd.text("hardwareUUID"), "dk-7");
    EXPECT_EQ(dd.text("platformVersion"), os.release);
    EXPECT_EQ(init::version_details().text("app_version"), "2.00.21");
    EXPECT_EQ(count("[ERROR]"), 0);

    // A second start on the same branch, now with hardware answers: they are used and stripped of
    // blanks just as on Windows.
    init::reset_state();
    load_started_config();
    hardware("Model 15 X\n", "Acme Corp", "4C4C4544-0042 \r");
    init::load_device_info();
    EXPECT_EQ(init::device_details().text("model"), "Model15X");
    EXPECT_EQ(init::device_details().text("make"), "AcmeCorp");
    EXPECT_EQ(init::device_details().text("deviceKey"), "4C4C4544-0042");
}

TEST_F(DeviceIdentity, VersionWithoutSecondPartKeepsDefaultDbVersion) {
    hardware("M", "V", "U");
    Json c = init::orvacloud_config();
    // With appVersion gone from the configuration, the version found below can only have come from
    // the registry.
    c.erase("appVersion");
    init::set_orvacloud_config(c);
    platform::registry::create_key(platform::registry::kUninstallKey);
    // There is no "~", so the second part is missing. The app version is still taken, the database
    // version keeps its default of 1.8, and the failure is logged once without stopping the user
    // agent from being set.
    platform::registry::set_value(platform::registry::kUninstallKey, *init::config_text("appId"),
                                  "2.00.30");
    init::load_device_info();
    EXPECT_EQ(init::version_details().text("app_version"), "2.00.30");
    EXPECT_EQ(init::version_details().text("db_version"), "1.8");
    EXPECT_EQ(count("Exception occurred fetching app and db version"), 1);
    EXPECT_TRUE(init::device_details().present("user_agent"));
}

TEST(Uuid1, IsTimeBasedAndUnique) {
    // The set merges duplicates, so its size reaches 1000 only if calls in quick succession,
    // perhaps within one clock tick, still give different values.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto u = platform::uuid1();
        EXPECT_TRUE(std::regex_match(u, kUuid1)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
