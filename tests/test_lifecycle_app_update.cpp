/*
 * Runs the update check against a service double, with a recording bridge in place of the real
 * window. A test sets the service's version answer with offer(), calls schedule_app_update(), then
 * reads what was put on "updatewin" through screen() and last(). The check has three results: true
 * when a form was shown, false when none was needed, nullopt when it could not finish. Other tests
 * cover version comparison by itself and the removal of earlier installs, which works from
 * folders, config values and a registry entry planted beforehand.
 */
#include <cstdlib>

#include "base/database.h"
#include "lifecycle/app_update.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"

using namespace orvacloud;
using orvacloud::testing::AccountClientTest;
using orvacloud::testing::RecordingBridge;

namespace {

// Components are compared as numbers from left to right, and one missing at the end counts as
// zero: "2.1" equals "2.1.0", and "2.00.10" is above "2.00.9" although it sorts lower as text.
TEST(AppUpdateVersions, CompareComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{"2.00.21", "2.00.21", 0},
                                           {"2.00.21", "2.00.22", -1},
                                           {"2.00.22", "2.00.21", 1},
                                           {"2.1", "2.00.21", 1},  // not 21 against 20021
                                           {"2.1", "2.1.0", 0},
                                           {"10.0", "9.9", 1},
                                           {"2.00.9", "2.00.10", -1}}) {
        EXPECT_EQ(lifecycle::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    // A doubled or trailing dot leaves an empty component, which must throw instead of counting as
    // zero the way a missing one does. Letters throw as well, in "2.x" as in "v2.1".
    for (const char* bad : {"", "2..1", "2.x", "v2.1", "2.1."}) {
        EXPECT_THROW(lifecycle::version_components(bad), std::invalid_argument) << bad;
    }
}

class AppUpdateCheck : public AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        bridge_ = std::make_shared<RecordingBridge>();
        ui_bridge::install(bridge_);
        // The installed version goes both into the config and into row 0 of version_control, and
        // the two must agree. Every offer below is judged against this 2.00.21.
        initialize::set_config_key("appVersion", "2.00.21~1.8");
        initialize::set_config_key("appUpdateScheduleTime", 3600);
        database::DesktopDB::get_instance()->insert_query(
            "INSERT OR REPLACE INTO version_control(id, app_version, db_version) VALUES(0,?,?)",
            {std::string("2.00.21"), std::string("1.8")});
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_SYSTEM_BITS");
        ::unsetenv("ORVACLOUD_PLATFORM");
        // The check arms a timer for its next run, so the timers are reset before the bridge and
        // the base fixture go away; otherwise one could fire into the next test.
        initialize::scheduler_ids().reset();
        ui_bridge::install(nullptr);
        AccountClientTest::TearDown();
    }
    // Sets the double's answer to the version request through its control route. It sends all
    // three fields; a test that needs an incomplete answer posts its own body instead.
    void offer(const std::string& latest, const std::string& lowest,
               const std::string& url = "https://downloads.example.com/OrvaCloudSetup.exe") {
        double_->control("POST", "/__control/version",
                         Json{{"latestAppVersion", latest},
                              {"lowestSupportedVersion", lowest},
                              {"downloadURL", url}}
                             .dump());
    }
    // What the check set on the update window: "widget.attribute" -> values.
    std::multimap<std::string, Json> screen() const {
        // The same attribute may be set more than once. A multimap keeps each value, and equal
        // keys stay in the order of insertion, which last() depends on.
        std::multimap<std::string, Json> out;
        for (const auto& c : bridge_->calls_of("create_graphics")) {
            // Calls for other screens are passed over, so an empty result means the update window
            // was left alone, not that nothing was drawn.
            if (c.args["screen"] != "updatewin") continue;
            out.emplace(
                c.args["id"].get<std::string>() + "." + c.args["attribute"].get<std::string>(),
                c.args["value"]);
        }
        return out;
    }
    // Gives the value set last, the one the window ends up with. A key that was never set gives a
    // null Json; that check must come first, because std::prev on an empty range would step
    // outside it.
    static Json last(const std::multimap<std::string, Json>& m, const std::string& key) {
        auto range = m.equal_range(key);
        if (range.first == range.second) return Json();
        return std::prev(range.second)->second;
    }
    std::shared_ptr<RecordingBridge> bridge_;
};

// The latest version decides whether there is a form, the lowest supported one which form it is.
// With 2.00.21 installed, latest 2.00.22 and lowest 2.00.21 give Skip, while lowest 2.00.22 gives
// Quit. Latest 2.00.20 with lowest 2.00.22 shows nothing: the installed version is below the
// lowest, but there is nothing newer to move to.
TEST_F(AppUpdateCheck, ChoosesTheFormByVersions) {
    struct Case {
        const char* latest;
        const char* lowest;
        bool is_64bit;
        std::optional<bool> result;
        const char* title;  // nullptr: no screen
        // A nullptr here beside a title stands for the 32-bit notice, which has neither of the two
        // update buttons.
        const char* btn1;
    };
    const std::vector<Case> cases = {
        {"2.00.21", "2.00.21", true, false, nullptr, nullptr},
        {"2.00.22", "2.00.21", true, true, "OrvaCloud Update", "Skip"},
        {"2.00.22", "2.00.22", true, true, "OrvaCloud Update", "Quit"},
        {"2.00.20", "2.00.22", true, false, nullptr, nullptr},
        {"2.1", "2.00.21", true, true, "OrvaCloud Update", "Skip"},
        {"2.00.22", "2.00.22", false, true, "Windows 32-bit not supported", nullptr},
        {"2.00.21", "2.00.21", false, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.latest) + " / " + c.lowest + (c.is_64bit ? "" : " 32-bit"));
        // The bridge keeps its calls from row to row; without this, the count of exactly one
        // switch_screen would include the rows before.
        bridge_->clear();
        // The 32-bit notice is Windows's: those cases run its branch.
        if (c.is_64bit) {
            ::unsetenv("ORVACLOUD_SYSTEM_BITS");
            ::unsetenv("ORVACLOUD_PLATFORM");
        } else {
            ::setenv("ORVACLOUD_SYSTEM_BITS", "32", 1);
            ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
        }
        offer(c.latest, c.lowest);
        EXPECT_EQ(lifecycle::schedule_app_update(), c.result);
        auto s = screen();
        if (c.title == nullptr) {
            EXPECT_TRUE(s.empty());
            EXPECT_TRUE(bridge_->calls_of("switch_screen").empty());
            continue;
        }
        ASSERT_EQ(bridge_->calls_of("switch_screen").size(), 1u);
        EXPECT_EQ(last(s, "updatewin_title.text"), c.title);
        EXPECT_EQ(last(s, "updatewin_progress.removed"), true);
        // The 32-bit notice leaves a single button, OK, which quits. The loop goes on to the next
        // row here because the checks below describe the update form.
        if (c.btn1 == nullptr) {
            EXPECT_EQ(last(s, "updatewin_btn1.removed"), true);
            EXPECT_EQ(last(s, "updatewin_btn2.removed"), true);
            EXPECT_EQ(last(s, "updatewin_btn3.text"), "OK");
            EXPECT_EQ(last(s, "updatewin_btn3.on_press"), "quit");
            continue;
        }
        EXPECT_EQ(last(s, "updatewin_btn3.removed"), true);
        EXPECT_EQ(last(s, "updatewin_btn1.text"), c.btn1);
        EXPECT_EQ(last(s, "updatewin_btn2.text"), "Update Now");
        EXPECT_EQ(last(s, "updatewin_btn2.on_press"), "update_orvacloud");
        EXPECT_EQ(last(s, "download_url.text"), "https://downloads.example.com/OrvaCloudSetup.exe");
        // Button 1 serves both forms. Skip sets both press attributes, Quit only on_press. Since
        // last() gives null for a key never set, the null check accepts an off_press that is unset
        // as well as one set to null.
        if (std::string(c.btn1) == "Skip") {
            EXPECT_EQ(last(s, "updatewin_btn1.off_press"), "logout");
            EXPECT_EQ(last(s, "updatewin_btn1.on_press"), "cancel_app_update");
        } else {
            EXPECT_EQ(last(s, "updatewin_btn1.on_press"), "quit");
            EXPECT_TRUE(last(s, "updatewin_btn1.off_press").is_null());
        }
    }
    // A 32-bit Linux system runs the client built for it: the update is offered.
    ::setenv("ORVACLOUD_SYSTEM_BITS", "32", 1);
    ::unsetenv("ORVACLOUD_PLATFORM");
    bridge_->clear();
    offer("2.00.22", "2.00.21");
    EXPECT_EQ(lifecycle::schedule_app_update(), true);
    EXPECT_EQ(last(screen(), "updatewin_title.text"), "OrvaCloud Update");
}

// An address that is not https is replaced by an empty text and logged, but the form still appears
// and the result stays true: a refused address does not hide that a newer version exists.
TEST_F(AppUpdateCheck, InstallerAddressMustBeSafeToFetch) {
    offer("2.00.22", "2.00.21", "ftp://elsewhere.example.com/OrvaCloudSetup.exe");
    EXPECT_EQ(lifecycle::schedule_app_update(), true);
    EXPECT_EQ(last(screen(), "download_url.text"), "");
    EXPECT_TRUE(logged("is not https and is not offered"));
}

// If a way out armed no timer, a running client would stop checking for updates; if it added one
// to the timer already there, the checks would multiply. The runs share one test so that the count
// must stay at 1 and not climb to 3.
TEST_F(AppUpdateCheck, EveryWayOutLeavesExactlyOneTimer) {
    auto& timers = initialize::scheduler_ids();
    const Json refuse = Json{{"status", 500}, {"code", "X"}};

    // Two refusals end the check with nullopt, while the single refusal further down still gives
    // true, so one failed request is followed by another try.
    double_->script("appVersionAPI", Json::array({refuse, refuse}));
    EXPECT_EQ(lifecycle::schedule_app_update(), std::nullopt);
    EXPECT_EQ(timers.pending_count(), 1u);
    EXPECT_TRUE(screen().empty());

    offer("2.00.22", "2.00.21");
    double_->script("appVersionAPI", Json::array({refuse}));
    EXPECT_EQ(lifecycle::schedule_app_update(), true);
    EXPECT_EQ(timers.pending_count(), 1u);

    // An answer holding only the latest version makes the check fail inside. The exception is
    // logged and turned into nullopt, and the next timer is armed all the same.
    double_->control("POST", "/__control/version", Json{{"latestAppVersion", "2.00.22"}}.dump());
    EXPECT_EQ(lifecycle::schedule_app_update(), std::nullopt);
    EXPECT_TRUE(logged("Exception occurred during schedule_app_update"));
    EXPECT_EQ(timers.pending_count(), 1u);
    // The count alone would also accept a timer of another name.
    EXPECT_TRUE(timers.pending("app_update_schd"));
}

// The event is written only if logged_detail.json names a user. The second run, with a null user,
// still gives its result but adds no row, so the count stays at one.
TEST_F(AppUpdateCheck, RecordsTheCheckOnlyForASignedInUser) {
    offer("2.00.21", "2.00.21");
    auto events = [] {
        return database::DesktopDB::get_instance()->select_query(
            "SELECT event_data FROM analytics WHERE event_name='App_Version_Check'");
    };
    lifecycle::schedule_app_update();
    auto rows = events();
    ASSERT_EQ(rows.size(), 1u);
    const Json data = Json::parse(rows[0][0].as_text());
    std::vector<std::string> keys;
    // The keys are compared in order, and the expected order is not alphabetical ("Platform" comes
    // before "OS Version"), so this holds only while Json keeps the order of insertion.
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"App Version", "DB Version", "Device Make", "Device Model",
                                        "Platform", "OS Version", "Device Key"}));
    EXPECT_EQ(data["App Version"], "2.00.21");
    EXPECT_EQ(data["Device Key"], "dev-1");

    orvacloud::testing::write_file(app_files() / "logged_detail.json",
                                   "{\"last_logged_user\": null}");
    EXPECT_EQ(lifecycle::schedule_app_update(), false);
    EXPECT_EQ(events().size(), 1u);
}

// Only earlier installs that the installer recorded go, never a folder
// that merely shares the name prefix or holds the user's data.
TEST_F(AppUpdateCheck, CleanUpRemovesOnlyRecordedEarlierInstalls) {
    namespace fs = std::filesystem;
    // Of these folders only old_install may go. The current one is in use, unrecorded shares the
    // prefix but is not in the registry, data is recorded yet holds the app files, and outside is
    // recorded but has another parent.
    const fs::path parent = tmp().path() / "programs";
    const fs::path current = parent / "OrvaCloud-2.00.21";
    const fs::path old_install = parent / "OrvaCloud-2.00.20";
    const fs::path unrecorded = parent / "OrvaCloud-Photos";
    const fs::path data = parent / "OrvaCloudData";
    const fs::path outside = tmp().path() / "OrvaCloud-elsewhere";
    for (const auto& f : {current / "bin", old_install / "bin", unrecorded, data, outside}) {
        fs::create_directories(f);
    }
    // Puts the app files inside the data folder, so removing that folder would take them along.
    initialize::set_config_key("appFilesPath", (data / "appfiles").string());
    const fs::path downloads = tmp().path() / "downloads";
    // The extension matches in either case but the stem only as written, so "orvacloudsetup.exe"
    // stays. The names differ in case alone, so the test needs a case-sensitive file system.
    for (const char* name : {"OrvaCloudSetup.exe", "OrvaCloudSetup.EXE", "Setup.exe",
                             "OrvaCloud.msi", "orvacloudsetup.exe"}) {
        orvacloud::testing::write_file(downloads / name, "x");
    }
    initialize::set_config_key("downloadPath", downloads.string());
    namespace reg = platform::registry;
    reg::create_key(reg::kUninstallKey);
    // Entries are separated by semicolons. The last one, "programs/..", leads back to the
    // temporary folder that holds everything here, so following it would delete the whole tree.
    reg::set_value(reg::kUninstallKey, lifecycle::kPreviousInstallsValue,
                   old_install.string() + ";" + current.string() + ";" + data.string() + ";" +
                       outside.string() + ";" + (parent / "..").string());

    // The argument is the program's path inside bin, so the install to keep lies two levels above
    // it.
    lifecycle::remove_previous_installs(current / "bin" / "orvacloud");

    EXPECT_FALSE(fs::exists(old_install));
    for (const auto& f : {current, unrecorded, data, outside}) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(downloads / "OrvaCloudSetup.exe"));
    EXPECT_FALSE(fs::exists(downloads / "OrvaCloudSetup.EXE"));
    for (const char* kept : {"Setup.exe", "OrvaCloud.msi", "orvacloudsetup.exe"}) {
        EXPECT_TRUE(fs::exists(downloads / kept)) << kept;
    }
    // The whole list is cleared, including the entries whose folders were kept.
    EXPECT_EQ(reg::try_read(reg::kUninstallKey, lifecycle::kPreviousInstallsValue), "");
}

}  // namespace
