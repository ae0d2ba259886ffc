#include <gtest/gtest.h>
#include <stdlib.h>

#include "initialize.h"
#include "logger.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::read_file;

namespace {

class DeviceSettings : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        init::app().set_userDCCode("DC2");
    }
    void TearDown() override {
        ::unsetenv("ORVACLOUD_PLATFORM");
        InitEnvironment::TearDown();
    }
    static Json entry(const std::string& code, const std::string& host) {
        Json e = Json::object({{"dcGroupCode", code}});
        for (const char* k : {"baseURL", "securityURL", "nmsURL", "shareURL", "uploadURL", "downloadURL",
                              "trashURL", "privacyPolicyURL", "faqURL", "termofServiceURL"}) {
            e[k] = "https://" + host + "/" + k;
        }
        return e;
    }
    static Json windows_config() {
        return Json::object({{"appSettingScheduleTime", 7200}, {"selfDiagnoseScheduleTime", 1800},
                             {"networkScheduleTime", 20}, {"deltaSyncSchedulerTime", 90},
                             {"qrPollingInterval", 4}, {"maxQRPollingCount", 30},
                             {"maxSocialPollingCount", 40}, {"socialPollingInterval", 6},
                             {"testNetworkTimeout", 5}, {"regexIgnoreEvents", "~$.*"},
                             {"testNetworkHost", "h1.example.net"}, {"testNetworkHost2", "h2.example.net"}});
    }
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
    EXPECT_EQ(d["paidPlanEnable"], "N");               // absent: kept
    EXPECT_EQ(d["orvaIdEnable"], "Y");
    EXPECT_FALSE(d.contains("enterpriseEnable"));
    EXPECT_EQ(d["onlyInFile"], 1);
    EXPECT_EQ(init::app().dcUrl_data().size(), 3u);

    // Without dcUrls the kept list is searched again.
    Json again = file_dict();
    init::apply_device_settings(again, Json::object({{"windowsConfig", windows_config()}}), init::app());
    EXPECT_EQ(again["baseURL"], "https://two.example.net/baseURL");
    // The sign-in switches are not copied on macOS.
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    Json mac = file_dict();
    init::apply_device_settings(mac, answer, init::app());
    EXPECT_EQ(mac["orvaIdEnable"], "N");
}

TEST_F(DeviceSettings, InvalidValuesKeepTheOldOnes) {
    Json e = entry("dc2", "two.example.net");
    e.erase("faqURL");
    e["baseURL"] = "http://plain.example.net/base";   // no TLS
    e["nmsURL"] = "/relative/path";
    e["uploadURL"] = "javascript:alert(1)";
    Json wc = windows_config();
    wc["appSettingScheduleTime"] = 0;
    wc["networkScheduleTime"] = "soon";
    wc["maxQRPollingCount"] = nullptr;
    wc["testNetworkHost3"] = "bad host/";
    Json d = file_dict();
    init::apply_device_settings(d, Json::object({{"dcUrls", Json::array({e})}, {"windowsConfig", wc}}),
                                init::app());
    EXPECT_EQ(d["faqURL"], "https://old.example.net/faq");
    EXPECT_EQ(d["baseURL"], "https://old.example.net/base");
    EXPECT_FALSE(d.contains("nmsURL"));
    EXPECT_FALSE(d.contains("uploadURL"));
    EXPECT_EQ(d["shareURL"], "https://two.example.net/shareURL");
    EXPECT_EQ(d["appSettingScheduleTime"], 3600);
    EXPECT_FALSE(d.contains("networkScheduleTime"));
    EXPECT_FALSE(d.contains("maxQRPollingCount"));
    EXPECT_FALSE(d.contains("testNetworkHost3"));
    EXPECT_EQ(d["deltaSyncSchedulerTime"], 90);
    EXPECT_GE(count("is not valid; the old value is kept"), 8);
}

TEST_F(DeviceSettings, UnusableAnswersChangeNothingInTheFile) {
    struct Case {
        const char* name;
        Json answer;
        bool replaces_dc_list;
    };
    Json missing = windows_config();
    missing.erase("maxQRPollingCount");
    const Case cases[] = {
        {"not an object", Json::array({1}), false},
        {"required member missing",
         Json::object({{"dcUrls", Json::array({entry("dc2", "new.example.net")})}, {"windowsConfig", missing}}),
         true},
        {"entry without a code before the match",
         Json::object({{"dcUrls", Json::array({Json::object({{"baseURL", "https://x.example.net"}}),
                                               entry("dc2", "new.example.net")})}}),
         true},
    };
    for (const auto& c : cases) {
        init::app().set_dcUrl_data(Json::array());
        Json d = file_dict();
        EXPECT_ANY_THROW(init::apply_device_settings(d, c.answer, init::app())) << c.name;
        EXPECT_EQ(d, file_dict()) << c.name;
        EXPECT_EQ(init::app().dcUrl_data().empty(), !c.replaces_dc_list) << c.name;
    }
}

TEST_F(DeviceSettings, RunWithoutAnAnswerLeavesTheFileAndKeepsOneTimer) {
    // No request layer answers here: the run fails in its guarded part.
    const std::string before = read_file(config_path());
    init::schedule_app_settings();
    init::schedule_app_settings();
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(count("Calling app settings api"), 2);
    EXPECT_EQ(count("Exception occurred during settings url call => "), 2);
    EXPECT_TRUE(init::scheduler_ids().pending("app_settings"));
    EXPECT_EQ(init::scheduler_ids().pending_count(), 1u);
    // After exit began, a run does not re-arm.
    init::scheduler_ids().stop({"app_settings"});
    init::schedule_app_settings();
    EXPECT_FALSE(init::scheduler_ids().pending("app_settings"));
}

TEST_F(DeviceSettings, PathKeysOfEveryRun) {
    Json d = Json::object();
    init::set_settings_path_keys(d);
    EXPECT_EQ(d["appFilesPath"], app_files().string());
    EXPECT_EQ(d["watcherFilePath"], app_files().string());
    EXPECT_EQ(d["appFilesBackUpPath"], backup_files().string());
    EXPECT_EQ(d["membersPicsPath"], (app_files() / "familyPics").string());
    EXPECT_EQ(d["peerSharePicsPath"], (app_files() / "peerSharePics").string());
    EXPECT_EQ(d["downloadPath"], (app_files() / "temp").string());
}
