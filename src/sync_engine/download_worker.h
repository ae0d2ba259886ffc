// The download worker: queued files brought into the sync folder a batch
// at a time, and the bookkeeping that places each downloaded file and
// settles its queue row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orvacloud_services/download.h"

namespace orvacloud::sync_engine {

// Budget of one batch in bytes, and the bounds of a batch's size.
inline constexpr std::int64_t kBatchBytes = 5242880;

// How many rows of a read form one batch by their sizes: all of them when
// they sum to less than the budget, else the rows up to the one that
// reaches it.
std::size_t estimate_download_batch_size(const std::vector<std::int64_t>& sizes);
// The batch size for a read: 3 to 10 rows when the read holds 3 or more.
std::size_t download_batch_size(std::size_t estimate, std::size_t rows_read);

// The body of the thread `download`: reads the pending queue 50 rows at a
// time, settles rows whose file already lies in place, downloads the rest
// in batches and places them.  Ends when the queue is empty, at `suspend`,
// or after an error (logged).  Never throws.
void download_objects(const std::string& user_id, bool is_selective_sync, bool orvacloud_tray);

// The outcome of one item for its queue row: (is_downloaded, priority, key).
using DownloadOutcome = std::tuple<std::int64_t, std::int64_t, std::string>;

// Settles one downloaded batch: places each downloaded file (moved to its
// place, or copied to every place of the same content), marks the activity
// rows, and writes every settled row in one statement.  A file whose
// placement fails is not recorded as downloaded: its row gets a higher
// retry priority and the downloaded file is kept for the retry.  A local
// file at a target whose content differs from its record is kept under a
// conflict name.  A file whose folder the user of `user_id` changed here,
// and whose change is not sent yet, waits as a failed placement does.
// Never throws.
void update_download_batch_status(const std::string& user_id, bool is_selective_sync,
                                  const std::filesystem::path& user_folder,
                                  const download::DownloadBatch& download_batch,
                                  const download::BatchResult& result);

}  // namespace orvacloud::sync_engine
