/*
 * Gives each download test its own folders, configuration and transfer settings, and turns files
 * seeded on the service double into download-queue items. A test seeds a path first and then asks
 * item() for it, since the item's fields are read back from the double's object. SetUp changes
 * settings outside the fixture's own members, so TearDown resets them before the next test runs.
 */
#include "support/download_env.h"

#include <openssl/evp.h>

#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::testing {

void DownloadTest::SetUp() {
    AccountClientTest::SetUp();
    std::filesystem::create_directories(downloads());
    std::filesystem::create_directories(members_pics());
    std::filesystem::create_directories(share_pics());
    initialize::set_config_key("downloadPath", downloads().string());
    initialize::set_config_key("membersPicsPath", members_pics().string());
    initialize::set_config_key("peerSharePicsPath", share_pics().string());
    auto& ts = initialize::thread_state();
    ts.network_pause = false;
    ts.manual_pause = false;
    ts.suspend = false;
    download::set_transfer_timeouts({10, 10, 10, 10});
    // The callback holds this fixture's address, so TearDown must clear it before the fixture is
    // destroyed.
    utils::set_disk_full_alert([this] { ++disk_alerts_; });
}

void DownloadTest::TearDown() {
    auto& ts = initialize::thread_state();
    ts.network_pause = false;
    ts.manual_pause = false;
    ts.suspend = false;
    utils::set_disk_full_alert(nullptr);
    download::set_free_space_query(nullptr);
    download::set_transfer_timeouts({});
    AccountClientTest::TearDown();
}

void DownloadTest::seed_files(const std::vector<std::pair<std::string, std::string>>& files) {
    Json items = Json::array();
    for (const auto& [path, content] : files) {
        // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence
        // the + 1. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize below drops
        // the NUL.
        std::string b64(4 * ((content.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(content.data()),
                                static_cast<int>(content.size()));
        b64.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        items.push_back(Json{{"path", path}, {"type", "file"}, {"contentBase64", b64}});
    }
    double_->seed(user_, items);
}

void DownloadTest::seed_sized(const std::vector<std::pair<std::string, long long>>& files) {
    Json items = Json::array();
    for (const auto& [path, size] : files) {
        items.push_back(Json{{"path", path}, {"type", "file"}, {"size", size}});
    }
    double_->seed(user_, items);
}

download::DownloadItem DownloadTest::item(const std::string& path) {
    Json o = double_->object_at(user_, path);
    if (o.is_null()) throw std::runtime_error("no object at " + path);
    download::DownloadItem it;
    it.object_name = o.value("objectName", "");
    it.object_key = o.value("objectKey", "");
    it.mime_type = o.value("mimeType", "");
    it.path = path;
    it.url = o.value("url", "");
    it.size_in_bytes = o.value("sizeInBytes", 0LL);
    // A missing or non-string hash leaves file_hash at its default, where a plain get would throw.
    if (o.contains("hash") && o["hash"].is_string()) it.file_hash = o["hash"].get<std::string>();
    return it;
}

std::filesystem::path DownloadTest::file_of(const download::DownloadItem& it) const {
    return download::download_file_path(downloads(), it);
}

Json DownloadTest::download_requests() { return double_->requests("fileDownload"); }

std::vector<std::string> DownloadTest::ranges() {
    std::vector<std::string> out;
    // A request without a Range header still adds an entry, so the indexes match those of
    // download_requests().
    for (const auto& r : download_requests()) out.push_back(header_of(r, "Range").value_or(""));
    return out;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat in
        // very short cycles. The unsigned arithmetic wraps by design, so a seed gives the same
        // bytes on each run.
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

}  // namespace orvacloud::testing
