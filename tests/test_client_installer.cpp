// The update's installer: the progress texts, and the download, check and
// start against an https service double: only a file that matches the
// published digest stays, and nothing of a refused or broken download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>

#include "client/installer.h"
#include "http_calls/http_calls.h"
#include "platform/installer.h"
#include "shared_state/config.h"
#include "support/sync_env.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallerProgress, Texts) {
    struct Case {
        std::int64_t received, total;
        const char* text;
    };
    const std::vector<Case> cases = {
        {250 * 1024, 500 * 1024, "Downloading 250.0 KB out of 500.0 KB"},
        {1048575, 1048575, "Downloading 1024.0 KB out of 1024.0 KB"},
        {524288, 1048576, "Downloading 0.5 MB out of 1.0 MB"},
        {999 * 1024, 3 * 1048576, "Downloading 0.98 MB out of 3.0 MB"},
        {333333, 1000000, "Downloading 325.52 KB out of 976.56 KB"},
        {100, 0, "Downloading Update"},
        {100, -1, "Downloading Update"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client::download_progress_text(c.received, c.total), c.text);
    }
}

class ClientInstaller : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        secure_ = std::make_unique<ServiceDouble>(ServiceDouble::Options{.https = true});
        trust_bundle(app_files().parent_path() / "install", secure_->cert_file());
        initialize::set_config_key("downloadPath", downloads().string());
        initialize::set_config_key("appDownloadURL", "https://127.0.0.1/download");
        url_ = secure_->base_url() + "download/installer";
        platform::clear_recorded_installer_starts();
        client::set_installer_timeouts(5, 2);
    }
    void TearDown() override {
        client::set_installer_timeouts(60, 60);
        http_calls::set_transfer_bounds({});
        platform::refuse_installer_starts(false);
        restore_tls_setting();
        secure_.reset();
        SyncTest::TearDown();
    }
    fs::path downloads() const { return app_files() / "temp"; }
    // The installer on the https double, its digest published on the
    // service with `published` (the installer's own when empty).
    void offer(const std::string& bytes, const std::string& published = "") {
        secure_->control("POST", "/__control/installer", Json{{"content", bytes}}.dump());
        double_->control(
            "POST", "/__control/version",
            Json{{"latestAppVersion", "9.0.0"},
                 {"lowestSupportedVersion", "1.0.0"},
                 {"downloadURL", url_},
                 {"installerSha256", published.empty() ? utils::sha256_hex(bytes) : published}}
                .dump());
    }
    // Every file left under the download folder.
    std::vector<std::string> left_over() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(downloads(), ec);
             it != fs::recursive_directory_iterator(); ++it) {
            out.push_back(it->path().string());
        }
        return out;
    }
    std::unique_ptr<ServiceDouble> secure_;
    std::string url_;
};

// A good installer arrives whole, private, under our own name, and starts
// silently through the platform layer.
TEST_F(ClientInstaller, AGoodInstallerIsKeptPrivateAndStarted) {
    const std::string bytes(300000, 'i');
    offer(bytes);
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    auto file = client::download_installer(
        url_, [&](std::int64_t r, std::int64_t t) { seen.emplace_back(r, t); });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(read_file(*file), bytes);
    EXPECT_EQ(file->filename(), "OrvaCloudSetup.exe");
    struct stat st {};
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>(300000, 300000)));

    ASSERT_TRUE(client::start_installer(*file));
    EXPECT_EQ(
        platform::recorded_installer_starts(),
        (std::vector<std::vector<std::string>>{{file->string(), "/SILENT", "/SUPPRESSMSGBOXES"}}));
    client::discard_installer(*file);
    EXPECT_TRUE(left_over().empty());
}

// Whatever goes wrong, nothing of the download stays and nothing starts.
TEST_F(ClientInstaller, RefusedAndBrokenDownloadsLeaveNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string url;
        const char* text;
        bool fetched;
    };
    const std::string bytes(200000, 'x');
    const std::vector<Case> cases = {
        {"a digest that does not match", [&] { offer(bytes, utils::sha256_hex("other")); }, url_,
         client::kInstallerRefused, true},
        {"no digest published",
         [&] {
             offer(bytes);
             double_->control("POST", "/__control/version",
                              Json{{"latestAppVersion", "9.0.0"}, {"downloadURL", url_}}.dump());
         },
         url_, client::kInstallerRefused, false},
        {"the connection drops",
         [&] {
             offer(bytes);
             secure_->script("installerDownload", Json::array({{{"drop_after", 1000}}}));
         },
         url_, client::kDownloadFailed, true},
        {"an error status",
         [&] {
             offer(bytes);
             secure_->script("installerDownload", Json::array({{{"status", 500}}}));
         },
         url_, client::kDownloadFailed, true},
        {"plain http", [&] { offer(bytes); }, double_->base_url() + "download/installer",
         client::kDownloadFailed, false},
        {"another host", [&] { offer(bytes); },
         "https://localhost:" + std::to_string(secure_->port()) + "/download/installer",
         client::kDownloadFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secure_->clear_requests();
        c.arrange();
        auto file = client::download_installer(c.url, nullptr);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), c.text);
        EXPECT_EQ(secure_->requests("installerDownload").empty(), !c.fetched);
        EXPECT_TRUE(left_over().empty()) << left_over().front();
    }
    EXPECT_TRUE(platform::recorded_installer_starts().empty());
}

// An installer trickled fast enough for the low-speed check (4 KiB/s over
// its 1 KiB/s) is bound by the length it announced, not by the largest
// installer there may be: 256 KiB at a floor of 128 KiB/s may take the
// waits and 2 s more, where the cap's 512 MiB would allow over an hour.  It
// fails as a dropped download.
TEST_F(ClientInstaller, TrickleEndsWithinWhatTheAnnouncedLengthNeeds) {
    using namespace std::chrono_literals;
    http_calls::set_transfer_bounds({1024, 2, 128 * 1024});
    offer(std::string(256 * 1024, 't'));
    secure_->script("installerDownload",
                    Json::array({{{"slow", {{"bytes", 2048}, {"interval_ms", 500}}}}}));
    std::atomic<bool> cancel{false};
    std::int64_t announced = 0;
    auto download = std::async(std::launch::async, [&] {
        return client::download_installer(
            url_, [&](std::int64_t, std::int64_t total) { announced = total; }, &cancel);
    });
    const bool ended = download.wait_for(30s) == std::future_status::ready;
    cancel = true;  // ends a download still held, so that the test goes on
    const auto file = download.get();
    EXPECT_TRUE(ended) << "the download was still held";
    EXPECT_EQ(announced, 256 * 1024);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), client::kDownloadFailed);
    EXPECT_TRUE(logged("bytes did not come within")) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(secure_->requests("installerDownload").size(), 1u);
    EXPECT_TRUE(left_over().empty()) << left_over().front();
}

TEST_F(ClientInstaller, AStartTheSystemRefusesIsReported) {
    offer("setup");
    auto file = client::download_installer(url_, nullptr);
    ASSERT_TRUE(file) << file.error();
    platform::refuse_installer_starts(true);
    auto started = client::start_installer(*file);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), client::kInstallerNotStarted);
}

}  // namespace
}  // namespace orvacloud::testing
