// The download service client: a batch of files fetched at once on a
// libcurl multi loop made for the batch (whole files up to 10485760 bytes,
// larger ones in ranged parts that resume from what is already on disk),
// and the profile pictures of the user, of family members and of share
// recipients.
//
// Every file of a batch lands in the download folder (`downloadPath`) under
// a name derived from its object key and hash (`download_file_path`), so a
// partial file is only ever resumed into its own object.  A file counts as
// downloaded only when its length equals `size_in_bytes` and, where
// `file_hash` is known, its MD5 matches.
//
// Credentials (token, API key, app secret) go only to the configured
// service hosts (http_calls::is_service_url); certificate and host checks
// are always on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/json.h"

namespace orvacloud::download {

// Items above this size are fetched in ranged parts.
inline constexpr std::int64_t kWholeFileLimit = 10485760;
// Largest body piece held in memory, and the size of one ranged part.
inline constexpr std::int64_t chunk_size = 8388608;

// One file of a download batch (a row of the download queue).
struct DownloadItem {
    std::string object_name;
    std::string object_key;
    std::string mime_type;
    std::string path;
    std::string url;
    std::int64_t last_downloaded_bytes = 0;
    std::int64_t download_priority = 0;
    std::int64_t size_in_bytes = 0;
    std::optional<std::string> file_hash;  // MD5 hex, when the service gave one
};
using DownloadBatch = std::vector<DownloadItem>;

// Positions in the batch (from 0) of the items that ended, in the order in
// which they ended.  An item that a pause or a stop interrupted is in
// neither list.
struct ObjectStatusIdxs {
    std::vector<std::size_t> success;
    std::vector<std::size_t> failed;
};

struct BatchResult {
    ObjectStatusIdxs object_status_idxs;
    bool is_paused = false;   // always false: a pause counts as an interruption
    bool is_aborted = false;  // a download stopped for a pause or for the client stopping
};

// Downloads every item of the batch at once on the calling thread and
// returns when each transfer has ended or been cancelled.  Raises nothing:
// an error outside the transfers is logged and the result returned as it
// stands.  After an interrupted batch the disk-full flow runs when the
// download folder's volume has no free byte left.
BatchResult download_files_batch(const std::string& user_id, const DownloadBatch& download_batch);

// Where the batch puts the item's file inside `download_folder`.  Throws
// std::invalid_argument for an item without an object key.
std::filesystem::path download_file_path(const std::filesystem::path& download_folder,
                                         const DownloadItem& item);

// A file name for an identifier from the service (an object key, an e-mail
// address, a recipient id): percent-encoded so that it stays one element of
// a path, never "." or "..", never hidden; the SHA-256 hex of the id when
// the encoded form would be too long.  Throws std::invalid_argument for an
// empty id.
std::string file_name_for_id(const std::string& id);

// ---- profile pictures ----
// Each runs on its caller's thread, one request at a time.

// The signed-in user's picture to `profile_pic_path`: success when written.
ReturnCode download_profile_pic(const std::string& user_id, const std::string& profile_url,
                                const std::filesystem::path& profile_pic_path);
// Family members (`familyDetails` of the family answer) into `membersPicsPath`,
// recorded in the process-wide `family_members_pics` by `emailId` (null for a
// member without a picture).  success when every member was handled.
ReturnCode orvacloud_download_family_profile_pics(const std::string& user_id,
                                                  const Json& family_members_list);
// Share recipients (`shareRecipients` of the share answer) into
// `peerSharePicsPath`: (success, recipientId -> path or null), or
// (failure, empty object).
std::pair<ReturnCode, Json> orvacloud_download_peershare_profile_pics(
    const std::string& user_id, const Json& share_members_list);

// ---- settings of the transfers ----

// Seconds to connect and of silence while waiting for data, per kind of
// download (tests shorten them).
struct TransferTimeouts {
    long whole_connect = 30;
    long whole_idle = 90;
    long ranged_connect = 60;
    long ranged_idle = 180;
};
TransferTimeouts transfer_timeouts();
void set_transfer_timeouts(TransferTimeouts timeouts);

// Free bytes of the volume that holds a folder; nullopt when unknown.  By
// default the platform's disk usage; tests install a stand-in (nullptr
// restores the default).
void set_free_space_query(
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> query);

}  // namespace orvacloud::download

namespace orvacloud {
namespace dwn = download;
}
