/*
 * Checks how the answer of the settings service is merged into the configuration file and the
 * configuration in memory. One group of tests passes built answers straight to
 * init::apply_device_settings and compares the Json object it changes in place. The other starts a
 * local service double, usually scripts its replies, and follows init::schedule_app_settings from
 * the request through to the file, the log and the re-armed timer. Both groups work on
 * process-wide state reached through init::app() and the configuration, so the fixtures must
 * prepare it before a test body runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "support/init_env.h"
#include "support/service_double.h"

using namespace orvacloud;
using orvacloud::testing::read_file;

namespace {

class DeviceSettings : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        // Selects which dcUrls entry applies. The tests use it with entries coded "dc2" as well,
        // so the comparison must ignore letter case.
        init::app().set_userDCCode("DC2");
    }
    // One test sets ORVACLOUD_PLATFORM to darwin. The environment belongs to the process, so
    // without this line later tests would also run as macOS; here it is undone even when an
    // assertion ended the test early.
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        InitEnvironment::TearDown();
    }
    static Json entry(const std::string& code, const std::string& host) {
        Json e = Json::object({{"dcGroupCode", code}});
        for (const char* k :
             {"baseURL", "securityURL", "nmsURL", "shareURL", "uploadURL", "downloadURL",
              "trashURL", "privacyPolicyURL", "faqURL", "termofServiceURL"}) {
            e[k] = "https://" + host + "/" + k;
        }
        return e;
    }
    // A complete windowsConfig without the optional members, such as testNetworkHost3 and the
    // sign-in switches; tests add those themselves. The numbers differ from those in file_dict, so
    // a copied value can be told from a kept one.
    static Json windows_config() {
        return Json::object({{"appSettingScheduleTime", 7200},
                             {"selfDiagnoseScheduleTime", 1800},
                             {"networkScheduleTime", 20},
                             {"deltaSyncSchedulerTime", 90},
                             {"qrPollingInterval", 4},
                             {"maxQRPollingCount", 30},
                             {"maxSocialPollingCount", 40},
                             {"socialPollingInterval", 6},
                             {"testNetworkTimeout", 5},
                             {"regexIgnoreEvents", "~$.*"},
                             {"testNetworkHost", "h1.example.net"},
                             {"testNetworkHost2", "h2.example.net"}});
    }
    // The state before the merge. It mixes keys the answer replaces, keys the answer may leave out
    // and one key the service never sends, which shows that the merge does not rebuild the object
    // from nothing.
    static Json file_dict() {
        return Json::object({{"baseURL", "https://old.example.net/base"},
                             {"faqURL", "https://old.example.net/faq"},
                             {"appSettingScheduleTime", 3600},
                             {"testNetworkHost4", "old-fallback.example.net"},
                             {"paidPlanEnable", "N"},
                             {"orvaIdEnable", "N"},
                             {"onlyInFile", 1}});
    }
};

}  // namespace

TEST_F(DeviceSettings, CopiesTheFirstMatchingDataCentreAndTheDesktopSettings) {
    Json wc = windows_config();
    wc["testNetworkHost3"] = "probe.example.net";
    wc["orvaIdLoginEnable"] = "Y";
    // Both "dc2" and "DC2" fit the user's code. The earlier entry has to win, so two.example.net
    // is expected and second-two.example.net must not appear.
    const Json answer = Json::object(
        {{"dcUrls", Json::array({entry("dc1", "one.example.net"), entry("dc2", "two.example.net"),
                                 entry("DC2", "second-two.example.net")})},
         {"windowsConfig", wc}});
    Json d = file_dict();
    init::apply_device_settings(d, answer, init::app());
    EXPECT_EQ(d["baseURL"], "https://two.example.net/baseURL");
    EXPECT_EQ(d["termofServiceURL"], "https://two.example.net/termofServiceURL");
    EXPECT_EQ(d["appSettingScheduleTime"], 7200);
    EXPECT_EQ(d["regexIgnoreEvents"], "~$.*");
    EXPECT_EQ(d["testNetworkHost3"], "probe.example.net");
    EXPECT_EQ(d["testNetworkHost4"], "dns.google");  // absent: the default fallback host
    EXPECT_EQ(d["paidPlanEnable"], "N");             // absent: kept
    // The names differ on the two sides: orvaIdLoginEnable in the answer is stored as
    // orvaIdEnable, here turning the file's N into Y.
    EXPECT_EQ(d["orvaIdEnable"], "Y");
    // In neither the answer nor the file, so the merge must not invent a value for it.
    EXPECT_FALSE(d.contains("enterpriseEnable"));
    EXPECT_EQ(d["onlyInFile"], 1);
    // The whole list is kept, not just the matching entry, because a later answer may come without
    // dcUrls.
    EXPECT_EQ(init::app().dcUrl_data().size(), 3u);

    // Without dcUrls the kept list is searched again.
    Json again = file_dict();
    init::apply_device_settings(again, Json::object({{"windowsConfig", windows_config()}}),
                                init::app());
    EXPECT_EQ(again["baseURL"], "https://two.example.net/baseURL");
    // The sign-in switches are not copied on macOS.
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // The same answer carries orvaIdLoginEnable Y, so the N expected below can only be the file's
    // own value.
    Json mac = file_dict();
    init::apply_device_settings(mac, answer, init::app());
    EXPECT_EQ(mac["orvaIdEnable"], "N");
}

TEST_F(DeviceSettings, InvalidValuesKeepTheOldOnes) {
    Json e = entry("dc2", "two.example.net");
    e.erase("faqURL");
    // Each bad value breaks a different rule: a missing member, a plain http URL, a relative path
    // and a scheme that is not for the web.
    e["baseURL"] = "http://plain.example.net/base";  // no TLS
    e["nmsURL"] = "/relative/path";
    e["uploadURL"] = "javascript:alert(1)";
    Json wc = windows_config();
    wc["appSettingScheduleTime"] = 0;
    wc["networkScheduleTime"] = "soon";
    // A member that is present but null counts as invalid and is skipped. The same member missing
    // altogether makes the merge throw, as the next test shows.
    wc["maxQRPollingCount"] = nullptr;
    wc["testNetworkHost3"] = "bad host/";
    Json d = file_dict();
    init::apply_device_settings(
        d, Json::object({{"dcUrls", Json::array({e})}, {"windowsConfig", wc}}), init::app());
    EXPECT_EQ(d["faqURL"], "https://old.example.net/faq");
    EXPECT_EQ(d["baseURL"], "https://old.example.net/base");
    // The file had no nmsURL to fall back on, so keeping the old value means that the key stays
    // absent.
    EXPECT_FALSE(d.contains("nmsURL"));
    EXPECT_FALSE(d.contains("uploadURL"));
    // Values are judged one by one: the bad URLs beside it do not stop a valid one of the same
    // entry from being taken.
    EXPECT_EQ(d["shareURL"], "https://two.example.net/shareURL");
    EXPECT_EQ(d["appSettingScheduleTime"], 3600);
    EXPECT_FALSE(d.contains("networkScheduleTime"));
    EXPECT_FALSE(d.contains("maxQRPollingCount"));
    EXPECT_FALSE(d.contains("testNetworkHost3"));
    EXPECT_EQ(d["deltaSyncSchedulerTime"], 90);
    // Four URLs (faqURL, baseURL, nmsURL, uploadURL) and four desktop settings were spoiled above,
    // which makes 4 + 4 = 8 messages at least.
    EXPECT_GE(count("is not valid; the old value is kept"), 8);
}

TEST_F(DeviceSettings, UnusableAnswersChangeNothingInTheFile) {
    struct Case {
        const char* name;
        Json answer;
        // True when the answer's dcUrls reach init::app() before the error is raised. The kept
        // list may change on a failed merge; the file's object may not.
        bool replaces_dc_list;
    };
    Json missing = windows_config();
    missing.erase("maxQRPollingCount");
    const Case cases[] = {
        {"not an object", Json::array({1}), false},
        {"required member missing",
         Json::object({{"dcUrls", Json::array({entry("dc2", "new.example.net")})},
                       {"windowsConfig", missing}}),
         true},
        {"entry without a code before the match",
         Json::object({{"dcUrls", Json::array({Json::object({{"baseURL", "https://x.example.net"}}),
                                               entry("dc2", "new.example.net")})}}),
         true},
    };
    for (const auto& c : cases) {
        // Starts each case with an empty list, so that a non-empty one afterwards can only come
        // from this case's answer.
        init::app().set_dcUrl_data(Json::array());
        Json d = file_dict();
        EXPECT_ANY_THROW(init::apply_device_settings(d, c.answer, init::app())) << c.name;
        // The merge is all or nothing for the caller's object: a throw halfway must not leave some
        // keys new and others old.
        EXPECT_EQ(d, file_dict()) << c.name;
        EXPECT_EQ(init::app().dcUrl_data().empty(), !c.replaces_dc_list) << c.name;
    }
}

namespace {

// Runs of the job against the local service double.
class DeviceSettingsRun : public orvacloud::testing::InitEnvironment {
protected:
    // The double must run before the configuration is written, since apply_config() is asked of
    // the running double. The two "kept" members, one only in the file and one only in memory,
    // later show that a run merges into both places and overwrites neither.
    void SetUp() override {
        InitEnvironment::SetUp();
        double_ = std::make_unique<orvacloud::testing::ServiceDouble>(options());
        Json c = double_->apply_config();
        c["memberOnlyInFile"] = "kept";
        write_config_file(c);
        init::set_config_key("onlyInMemory", "kept");
        init::device_details().set("deviceKey", "dk-1");
        init::device_details().set("user_agent", "OCDesktop/ 2.00.21 (Linux6; 6;)");
    }
    void TearDown() override {
        double_.reset();
        InitEnvironment::TearDown();
    }
    // Called from SetUp rather than a constructor, where a virtual call would not yet reach the
    // override of a derived fixture.
    virtual orvacloud::testing::ServiceDouble::Options options() { return {}; }
    // A valid answer whose URLs all lead back to the double, so a run that follows the new
    // addresses still stays on this computer.
    Json answer() const {
        Json dc = Json::object({{"dcGroupCode", "DC1"}});
        for (const char* k :
             {"baseURL", "securityURL", "nmsURL", "shareURL", "uploadURL", "downloadURL",
              "trashURL", "privacyPolicyURL", "faqURL", "termofServiceURL"}) {
            dc[k] = double_->base_url() + "dc1/" + k;
        }
        Json wc = Json::object({{"appSettingScheduleTime", 7200},
                                {"selfDiagnoseScheduleTime", 1800},
                                {"networkScheduleTime", 20},
                                {"deltaSyncSchedulerTime", 90},
                                {"qrPollingInterval", 4},
                                {"maxQRPollingCount", 30},
                                {"maxSocialPollingCount", 40},
                                {"socialPollingInterval", 6},
                                {"testNetworkTimeout", 5},
                                {"regexIgnoreEvents", ""},
                                {"testNetworkHost", "h1.example.net"},
                                {"testNetworkHost2", "h2.example.net"}});
        return Json::object({{"dcUrls", Json::array({dc})}, {"windowsConfig", wc}});
    }
    // Held by pointer because it can only be built once options() is known, and so that TearDown
    // can end it before the base fixture cleans up.
    std::unique_ptr<orvacloud::testing::ServiceDouble> double_;
};

// Serves the double over https, with a certificate that the client has no reason to trust.
class DeviceSettingsTls : public DeviceSettingsRun {
protected:
    orvacloud::testing::ServiceDouble::Options options() override {
        orvacloud::testing::ServiceDouble::Options o;
        o.https = true;
        return o;
    }
};

// The double as the run command starts it.
class DeviceSettingsOfTheRunDouble : public DeviceSettingsRun {
protected:
    orvacloud::testing::ServiceDouble::Options options() override {
        orvacloud::testing::ServiceDouble::Options o;
        o.client_settings = true;
        return o;
    }
};

}  // namespace

// The run command's double answers the settings in full: the client takes
// them without an error at each start, and its probes stay on this computer.
TEST_F(DeviceSettingsOfTheRunDouble, AnswerIsTakenWhole) {
    // Nothing is scripted here, so the settings under test are the double's own answer.
    init::schedule_app_settings();
    const Json file = read_config_file();
    EXPECT_EQ(count("Exception occurred"), 0);
    EXPECT_EQ(count("is not valid"), 0);
    EXPECT_EQ(file["faqURL"], double_->base_url() + "pages/faq");
    EXPECT_EQ(file["testNetworkHost3"], "127.0.0.1");
    // Must be given explicitly: when testNetworkHost4 is left out, the client fills in dns.google
    // and would probe outside this computer.
    EXPECT_EQ(file["testNetworkHost4"], "127.0.0.1");
    EXPECT_EQ(file["deltaSyncSchedulerTime"], 60);
}

TEST_F(DeviceSettingsRun, AnswerReachesTheFileAndTheConfiguration) {
    double_->script("deviceSettingAPI",
                    Json::array({Json::object({{"status", 200}, {"body", answer()}})}));
    // The request and the file write are done when this returns, so the file can be read at once.
    init::schedule_app_settings();
    const Json file = read_config_file();
    EXPECT_EQ(file["baseURL"], double_->base_url() + "dc1/baseURL");
    EXPECT_EQ(file["appSettingScheduleTime"], 7200);
    EXPECT_EQ(file["testNetworkHost4"], "dns.google");
    // Not part of the answer: the run itself adds the path keys to what it writes.
    EXPECT_EQ(file["membersPicsPath"], (app_files() / "familyPics").string());
    EXPECT_EQ(file["memberOnlyInFile"], "kept");
    EXPECT_EQ(init::config_text("baseURL"), double_->base_url() + "dc1/baseURL");
    EXPECT_EQ(init::config_text("onlyInMemory"), "kept");
    EXPECT_EQ(init::app().dcUrl_data().size(), 1u);
    EXPECT_EQ(count("Exception occurred"), 0);

    const Json reqs = double_->requests("deviceSettingAPI");
    ASSERT_EQ(reqs.size(), 1u);
    const std::vector<std::string> expected = {
        "X-API-Key",     "X-App-Secret", "X-Client-Details", "X-Device-Key",
        "X-Device-Type", "Content-Type", "Accept-Language",  "User-Agent"};
    // Asks for two more names than expected. The result must still equal the expected list, which
    // proves that X-User-Id and Authorization are not sent with this request.
    std::vector<std::string> asked = expected;
    asked.insert(asked.end(), {"X-User-Id", "Authorization"});
    EXPECT_EQ(orvacloud::testing::header_names(reqs[0], asked), expected);
    EXPECT_EQ(orvacloud::testing::header_of(reqs[0], "X-Client-Details"),
              "clientType:windows;appVersion:2.00.21");
    EXPECT_EQ(orvacloud::testing::header_of(reqs[0], "X-Device-Key"), "dk-1");
    // The next run goes to the data centre's security service.
    EXPECT_EQ(file["securityURL"], double_->base_url() + "dc1/securityURL");
    EXPECT_TRUE(init::scheduler_ids().pending("app_settings"));
}

TEST_F(DeviceSettingsRun, FailuresChangeNothingAndEveryRunReArmsOneTimer) {
    struct Case {
        const char* name;
        Json script;
        // Separates two kinds of failure. An error status lets the run go on and write its path
        // keys, while an unusable answer or a lost connection is logged and leaves the file
        // untouched.
        const char* message;  // nullptr: none, the path keys are written
    };
    const Case cases[] = {
        {"not found", Json::object({{"status", 404}, {"code", "X404"}}), nullptr},
        {"not JSON", Json::object({{"status", 200}, {"non_json", true}}),
         "Exception occurred during settings url call => "},
        {"connection dropped", Json::object({{"drop", true}}),
         "Exception occurred during settings url call => "},
        {"answer without a required member",
         Json::object(
             {{"status", 200}, {"body", Json::object({{"windowsConfig", Json::object()}})}}),
         "Exception occurred during settings url call => "},
    };
    for (const auto& c : cases) {
        // Read again for each case, because the 404 case changes the file by adding the path keys.
        const Json before = read_config_file();
        log_->clear();
        double_->script("deviceSettingAPI", Json::array({c.script}));
        init::schedule_app_settings();
        const Json after = read_config_file();
        if (c.message) {
            EXPECT_EQ(after, before) << c.name;
            EXPECT_EQ(count(c.message), 1) << c.name;
        } else {
            EXPECT_EQ(after["appFilesPath"], app_files().string()) << c.name;
            EXPECT_EQ(after["baseURL"], before["baseURL"]) << c.name;
            EXPECT_EQ(count("Exception occurred"), 0) << c.name;
        }
        // Still one after several runs: arming again replaces the earlier timer instead of adding
        // a second chain.
        EXPECT_EQ(init::scheduler_ids().pending_count(), 1u) << c.name;
    }
    // After exit began, a run does not re-arm.
    init::scheduler_ids().stop({"app_settings"});
    init::schedule_app_settings();
    EXPECT_FALSE(init::scheduler_ids().pending("app_settings"));
}

TEST_F(DeviceSettingsRun, SlowFirstAnswerIsAskedOnceMoreWithTheLongerTimeOut) {
    // The stall has to outlast the first attempt's time-out. With a limit above 1600 ms the first
    // reply would be accepted and only one request would be counted below.
    double_->script(
        "deviceSettingAPI",
        Json::array({Json::object({{"stall_ms", 1600}, {"status", 200}, {"body", answer()}}),
                     Json::object({{"status", 200}, {"body", answer()}})}));
    init::schedule_app_settings();
    EXPECT_EQ(read_config_file()["appSettingScheduleTime"], 7200);
    EXPECT_EQ(count("Exception occurred"), 0);
    EXPECT_EQ(double_->requests("deviceSettingAPI").size(), 2u);
}

TEST_F(DeviceSettingsTls, UntrustedCertificateIsRefusedEvenWithSslDisabled) {
    Json c = read_config_file();
    // A precondition: the test means something only while the configuration has certificate use
    // switched off.
    ASSERT_EQ(c["sslEnabled"], false);
    const Json before = c;
    init::schedule_app_settings();
    EXPECT_EQ(count("SSL exception occurred during settings url call => "), 1);
    EXPECT_EQ(read_config_file(), before);
    // The handshake fails before any HTTP is sent, so the double records no request and the
    // device's headers never leave the client.
    EXPECT_TRUE(double_->requests("deviceSettingAPI").empty());
}

TEST_F(DeviceSettings, PathKeysOfEveryRun) {
    // Starting from an empty object shows that the path keys depend on the folders alone, not on
    // values already in the file.
    Json d = Json::object();
    init::set_settings_path_keys(d);
    EXPECT_EQ(d["appFilesPath"], app_files().string());
    EXPECT_EQ(d["watcherFilePath"], app_files().string());
    EXPECT_EQ(d["appFilesBackUpPath"], backup_files().string());
    EXPECT_EQ(d["membersPicsPath"], (app_files() / "familyPics").string());
    EXPECT_EQ(d["peerSharePicsPath"], (app_files() / "peerSharePics").string());
    EXPECT_EQ(d["downloadPath"], (app_files() / "temp").string());
}
