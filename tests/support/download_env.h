// A signed-in client against a fresh service double, set up for the
// download module: download and picture folders, short transfer time-outs,
// the workers' flags cleared and a counting disk-full flow.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "orvacloud_services/download.h"
#include "support/service_double.h"

namespace orvacloud::testing {

class DownloadTest : public AccountClientTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path downloads() const { return app_files() / "temp"; }
    std::filesystem::path members_pics() const { return app_files() / "familyPics"; }
    std::filesystem::path share_pics() const { return app_files() / "peerSharePics"; }

    // Adds files to the user's drive on the double: {path, content}.
    void seed_files(const std::vector<std::pair<std::string, std::string>>& files);
    // The same with pattern bytes of the given sizes (the double's own
    // pattern: two files of one size have the same content).
    void seed_sized(const std::vector<std::pair<std::string, long long>>& files);
    // The download-queue item of the service's file at `path`.
    download::DownloadItem item(const std::string& path);
    // Where the batch puts the item's file.
    std::filesystem::path file_of(const download::DownloadItem& item) const;
    // The file downloads the double received, and their Range headers ("" when none).
    Json download_requests();
    std::vector<std::string> ranges();

    std::atomic<int> disk_alerts_{0};
};

// `n` bytes of a pattern that differs with `seed` (no two parts of a large
// file alike, so a misplaced part shows).
std::string pattern_bytes(std::size_t n, unsigned seed);

}  // namespace orvacloud::testing
