// The upload service client: one local file into a folder of the service,
// in a single multipart request for files up to 5242880 bytes or as a
// chunked transaction (an initiation, then chunks of 4 to 20 MiB whose size
// follows the measured speed), and the MD5 digests the requests carry.
//
// Everything runs synchronously on the caller's thread and keeps no state
// between calls: the pause flags, the configuration and the application's
// access token are read at the moment each request goes out.  Token
// refreshes are serialised inside the account client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/common.h"
#include "base/json.h"
#include "http_calls/http_calls.h"
#include "orvacloud_services/login.h"
#include "utils/files.h"

namespace orvacloud::upload {

// Files up to this size go in one request; larger ones in chunks.
inline constexpr std::int64_t kSingleUploadLimit = 5242880;
// Bounds and start of the chunk size, in MiB.
inline constexpr int kMinChunkMb = 4;
inline constexpr int kMaxChunkMb = 20;
inline constexpr std::int64_t kFirstChunkSize = 4194304;

// Outcome of an upload.
// - success: `record` is the service's record of the stored file (callers
//   read its `objectKey` and store it);
// - abort_thread: a pause flag was set when a request was due, or the
//   network is gone;
// - failure: `response` holds the refusal when the service said the user's
//   storage is full (HTTP 412, see storage_full()), and is empty otherwise.
struct UploadResult {
    ReturnCode code = ReturnCode::failure;
    Json record;
    std::optional<http_calls::HttpResponse> response;

    // HTTP 412 with the JSON `code` "VEKUM0409" or "VEKQU1009".
    bool storage_full() const;
};

// ---- the file sent ----

// A file opened once for its upload: read-only, through the sync folder and
// never through a link anywhere below it (utils/open_below.h).  The size,
// the digest and every byte sent are read from this descriptor, so what the
// path names meanwhile changes nothing that goes up.
class SourceFile {
public:
    // The regular file at `path` below `folder`; with `device`, only one on
    // that file system.  nullopt, with the reason in `why`, for a file
    // reached through a link, outside `folder`, anything but a regular
    // file, another file system or a file that cannot be opened.
    static std::optional<SourceFile> open(const std::filesystem::path& folder,
                                          const std::filesystem::path& path,
                                          std::optional<std::uint64_t> device, std::string& why);
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&& other) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Its size now, from the descriptor; nullopt when that cannot be read.
    std::optional<std::int64_t> size() const;
    // The MD5 of its content now (as get_file_hash gives it); nullopt after
    // a logged error.
    std::optional<std::string> hash() const;

private:
    SourceFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// ---- entry points ----

// A file of the sync folder: up to three attempts, each a whole upload;
// the size at each attempt chooses one request or the chunked transaction.
// A full storage ends the attempts at once.  Never throws.
UploadResult orvacloud_upload(const std::string& user_id, const std::string& file_name,
                              const std::filesystem::path& file_path,
                              const std::optional<std::string>& file_hash,
                              const std::string& parent_key);
// The same for a file opened beforehand: nothing is read through its path.
UploadResult orvacloud_upload(const std::string& user_id, const std::string& file_name,
                              const SourceFile& source, const std::optional<std::string>& file_hash,
                              const std::string& parent_key);
// A file of a backup folder: always the chunked transaction, up to three
// attempts.  Never throws.
UploadResult orvacloud_upload_backup(const std::string& user_id, const std::string& file_name,
                                     const std::filesystem::path& file_path,
                                     const std::optional<std::string>& file_hash,
                                     const std::string& parent_key);

// ---- digests ----

// The one whole-file MD5 of the client (32 lower-case hex characters, or
// nullopt after a logged error).
using utils::get_file_hash;
// MD5 of at most `chunk_size` bytes from `offset` (the digest of nothing
// past the end); nullopt after a logged error.
std::optional<std::string> get_chunk_hash(const std::filesystem::path& file_path,
                                          std::int64_t offset, std::int64_t chunk_size);

// ---- the steps (exposed for the tests) ----

// One multipart POST, with one token refresh and resend on an expired token.
UploadResult orvacloud_single_file_upload(const std::string& user_id, const std::string& file_name,
                                          const std::filesystem::path& file_path,
                                          const std::optional<std::string>& file_hash,
                                          const std::string& parent_key);
// The initiation request: the answer (any status), none when the HTTP layer
// had no answer, or failure after a logged error.  The digest is computed
// here only when `file_hash` is nullopt.
login::RawResult orvacloud_chunk_initiate(const std::string& user_id, const std::string& file_name,
                                          const std::filesystem::path& file_path,
                                          const std::optional<std::string>& file_hash,
                                          const std::string& parent_key);
// The chunks of an open transaction from `offset` on, each at the offset the
// service asked for.  An offset beyond the file, or one that does not move
// forward, ends the transfer as a failure.
UploadResult orvacloud_chunk_upload(const std::string& user_id,
                                    const std::filesystem::path& file_path, std::int64_t offset,
                                    const std::string& transaction_id);
// Initiation, one token refresh on an expired token, then the chunks.
// Throws when the service's answer cannot be read (the entry points catch).
UploadResult orvacloud_file_upload(const std::string& user_id, const std::string& file_name,
                                   const std::filesystem::path& file_path,
                                   const std::optional<std::string>& file_hash,
                                   const std::string& parent_key);

// Size in bytes of the next chunk after one of `current_chunk_size` bytes
// took `chunk_upload_time` seconds: doubled (at most 20 MiB) when the speed
// carries the doubled size in 30 s, halved (at least 4 MiB) when it carries
// less than the current size, else kept.  A duration of zero or less counts
// as fast.
std::int64_t get_chunk_size(double chunk_upload_time, std::int64_t current_chunk_size);

// The clock that times the chunks; tests install a scripted one (nullptr
// restores the steady clock).
void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace orvacloud::upload

namespace orvacloud {
namespace upl = upload;
}
