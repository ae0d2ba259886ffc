// The batch driver: one loop per batch, every item of the batch in flight
// at once, the interruption flag and the disk check after an interrupted
// batch; and the names of the files the module writes.
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "base/logger.h"
#include "orvacloud_services/download_internal.h"
#include "platform/disk_usage.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::download {

namespace {

// Guards the two settings below, which can be changed while a batch on another thread reads them.
std::mutex g_settings_mutex;
TransferTimeouts g_timeouts;
std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> g_free_space;

// The query is copied under the lock and called after its release, so a slow query holds up no one
// and may itself use the setters.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> query;
    {
        std::lock_guard lock(g_settings_mutex);
        query = g_free_space;
    }
    if (query) return query(folder);
    auto usage = platform::disk_usage(folder);
    if (!usage) return std::nullopt;
    return usage->free;
}

// The configured download folder; throws when there is none.
std::filesystem::path download_folder() {
    auto folder = initialize::config_text("downloadPath");
    if (!folder || folder->empty()) throw std::runtime_error("'downloadPath' is not configured");
    return *folder;
}

// Owns the downloads through pointers because exchanges on the loop keep references to their
// owners; growing the vector must not move them.
struct Downloads {
    std::vector<std::unique_ptr<detail::Download>> tasks;
};

// One download per item, none started: whole files up to kWholeFileLimit
// bytes, ranged parts above.  Throws (before any transfer) for an item that
// cannot be downloaded at all.
Downloads download_files(detail::Loop& loop, const std::string& user_id,
                         const DownloadBatch& download_batch,
                         ObjectStatusIdxs& object_status_idxs) {
    // Paths and sizes of all items are checked while building, so one bad item throws and the
    // whole batch ends with nothing sent.
    Downloads out;
    for (std::size_t idx = 0; idx < download_batch.size(); ++idx) {
        const DownloadItem& item = download_batch[idx];
        if (item.size_in_bytes < 0) {
            throw std::invalid_argument("item " + std::to_string(idx) + " has a negative size");
        }
        std::filesystem::path file_path = download_file_path(download_folder(), item);
        // Exactly 10485760 bytes still go in one request. One byte more, from an empty file, takes
        // two parts: 8388608 and 2097153 bytes.
        if (item.size_in_bytes > kWholeFileLimit) {
            out.tasks.push_back(detail::chunk_file_download(
                loop, idx, item, object_status_idxs, user_id, file_path, item.size_in_bytes));
        } else {
            out.tasks.push_back(detail::single_file_download(loop, idx, item, object_status_idxs,
                                                             user_id, file_path));
        }
    }
    return out;
}

}  // namespace

// ".." becomes "%2E.", which is an ordinary visible name. The length is tested after encoding, as
// that is what lands on disk, but the digest is taken from the raw id and has 64 digits.
std::string file_name_for_id(const std::string& id) {
    if (id.empty()) throw std::invalid_argument("an empty id names no file");
    std::string name = http_calls::percent_encode(id);
    // "." and ".." and hidden names: the leading dot is encoded too.
    if (name.front() == '.') name.replace(0, 1, "%2E");
    if (name.size() > 200) name = utils::sha256_hex(id);
    return name;
}

std::filesystem::path download_file_path(const std::filesystem::path& download_folder,
                                         const DownloadItem& item) {
    std::string name = file_name_for_id(item.object_key);
    if (item.file_hash && !item.file_hash->empty()) {
        name.append("-").append(file_name_for_id(*item.file_hash));
        // Two parts that fit alone can be too long together: 180 characters, a dash and a 32-digit
        // MD5 make 213. The digest then covers both raw values, with a line break between them so
        // that "ab" + "c" and "a" + "bc" differ.
        if (name.size() > 200) name = utils::sha256_hex(item.object_key + "\n" + *item.file_hash);
    }
    // Added after the length limit, so a name reaches at most 209 characters, below the 255 that
    // common file systems allow.
    name += ".download";
    std::filesystem::path path = download_folder / name;
    if (!utils::is_within(download_folder, path)) {
        throw std::invalid_argument("the download file would leave its folder");
    }
    return path;
}

BatchResult download_files_batch(const std::string& user_id, const DownloadBatch& download_batch) {
    BatchResult result;
    try {
        const auto started = std::chrono::system_clock::now();
        http_calls::SslSetting ssl = http_calls::ssl_setting();
        if (!ssl.loaded) throw std::runtime_error("the certificate setting could not be loaded");
        // The loop outlives the downloads; cancelling what is still in
        // flight calls none of them.
        detail::Loop loop(ssl);
        // The downloads write into the lists of `result` by reference as they end, so an exception
        // later on still leaves the caller what was finished until then.
        Downloads downloads =
            download_files(loop, user_id, download_batch, result.object_status_idxs);
        // Starts only after all downloads were built. Nothing is complete until run() returns, so
        // results are read after it.
        for (auto& task : downloads.tasks) task->start();
        loop.run();

        // Only interruptions set a value here; ordinary successes and failures are in the lists.
        // One interrupted item marks the batch, so the search stops at the first.
        for (const auto& task : downloads.tasks) {
            auto value = task->result();
            if (value == ReturnCode::abort_thread || value == ReturnCode::pause_thread) {
                logger::logger().error("Download process has been interrupted ReturnCode." +
                                           std::string(common::to_string(*value)),
                                       &log_params);
                result.is_aborted = true;
                break;
            }
        }
        const std::chrono::duration<double> took = std::chrono::system_clock::now() - started;
        logger::logger().info("Total time for downloading batch of " +
                                  std::to_string(download_batch.size()) + " took " +
                                  std::to_string(took.count()) + " secs",
                              &log_params);
        if (result.is_aborted) {
            // Free space is asked for only after an interruption, because a full disk ends a
            // download as a pause. If the space is unknown, the throw is caught below and
            // `is_aborted` stays set.
            auto free = free_space(download_folder());
            if (!free) throw std::runtime_error("the free space of the download folder is unknown");
            if (*free == 0) utils::disk_full_alert();
        }
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred while downloading: ") + e.what(),
                                   &log_params);
    }
    return result;
}

// Returns the four values as one copy taken under the lock, so a reader cannot see half of an
// update.
TransferTimeouts transfer_timeouts() {
    std::lock_guard lock(g_settings_mutex);
    return g_timeouts;
}

void set_transfer_timeouts(TransferTimeouts timeouts) {
    std::lock_guard lock(g_settings_mutex);
    g_timeouts = timeouts;
}

// An empty function, which nullptr converts to, makes free_space() fall back to the platform's
// figure.
void set_free_space_query(
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> query) {
    std::lock_guard lock(g_settings_mutex);
    g_free_space = std::move(query);
}

}  // namespace orvacloud::download
