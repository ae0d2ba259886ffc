// What the single and chunked uploads share: file access that reports a
// missing or unreadable file as FileError, the pause test, the request
// headers and addresses, and the common ending after an error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_calls/http_calls.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/upload.h"

namespace orvacloud::upload::detail {

// The file cannot be read: missing, not readable, or an input/output error.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file a transfer reads: by its path, or through a descriptor opened
// beforehand (`fd` not -1), which the transfer never closes.
struct Source {
    std::filesystem::path path;
    int fd = -1;
};

// Size of the file from its status; throws FileError.
std::int64_t file_size(const std::filesystem::path& path);
std::int64_t file_size(const Source& source);

// A file opened for reading, closed on every way out.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);  // throws FileError
    // Reads through its own duplicate of the source's descriptor, if any.
    explicit InputFile(const Source& source);  // throws FileError
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `count` bytes from `offset` (fewer at the end, none past it);
    // throws FileError.
    std::string read(std::int64_t offset, std::int64_t count);
    // The same bytes in a buffer the file keeps and reuses (never cleared
    // first); the view holds until the next call.  Throws FileError.
    std::string_view read_view(std::int64_t offset, std::int64_t count);
    // Everything from the start to the end.
    std::string read_all();
    // Reads up to `count` bytes from `offset` into `out`; gives how many
    // (fewer only at the end).  Safe from several threads at once.
    std::size_t read_at(std::int64_t offset, std::int64_t count, char* out) const;

private:
    std::filesystem::path path_;
    std::FILE* f_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_size_ = 0;
};

// Memory for a chunk's bytes.  Fresh pages cost the system a fault and a
// clearing each, more than reading the chunk into them, so blocks go back
// to a supply shared by all transfers (at most two wait there, their
// contents given up to the system) and the next transfer takes them again.
class ChunkBlock {
public:
    ChunkBlock() = default;
    ~ChunkBlock();
    ChunkBlock(const ChunkBlock&) = delete;
    ChunkBlock& operator=(const ChunkBlock&) = delete;
    // Room for at least `size` bytes; what the block held is lost.  Throws
    // std::bad_alloc.
    char* reserve(std::size_t size);
    char* data() const { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The chunks of one transfer.  Each is read from the file once, into
// memory, and digested as it is read; the digest that goes with a chunk is
// always that of the very bytes handed out.  While one chunk is sent, the
// next ones can be read and digested on helper threads, each on its own, at
// the offsets where the service will most likely ask for them, with the
// digest of every whole MiB they may be cut to.  The helpers read the file
// at their own offsets, side by side.
class ChunkReader {
public:
    explicit ChunkReader(InputFile& file);
    ~ChunkReader();  // waits for the helpers
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // At most this many stretches of the file are held, the chunk being
    // sent among them.
    static constexpr int kStretches = 3;

    struct Chunk {
        std::string_view bytes;  // holds until the next take() or read_ahead()
        std::string md5;         // lower-case hexadecimal MD5 of `bytes`
    };
    // Up to `count` bytes from `offset` (fewer at the end of the file) with
    // their digest: the bytes read ahead when they start at `offset` and
    // reach far enough, else read now.  Throws FileError.
    Chunk take(std::int64_t offset, std::int64_t count);

    // A stretch of the file a later take() will likely ask for.
    struct Span {
        std::int64_t offset;
        std::int64_t count;
    };
    // Starts reading each span (most likely first; at most kStretches) on a
    // helper of its own, unless a stretch read or being read already starts
    // there and reaches as far.  Stretches no span needs are given up, the
    // chunk last taken among them.  A failure on a helper only means take()
    // reads again.
    void read_ahead(const std::vector<Span>& spans);
    void read_ahead(std::int64_t offset, std::int64_t count) { read_ahead({{offset, count}}); }

private:
    struct Stretch {
        // What was asked of the helper (offset -1: nothing).
        Span asked{-1, 0};
        // What the read gave, valid once `reading` is done.
        std::int64_t offset = -1;
        std::size_t length = 0;
        bool at_end = false;  // the read stopped at the end of the file
        bool failed = false;
        ChunkBlock block;
        // Digests of the first `length` bytes, by ascending length.
        std::vector<std::pair<std::size_t, std::string>> digests;
        std::future<void> reading;
    };
    void fill(Stretch& s, std::int64_t offset, std::int64_t count);
    static void wait(Stretch& s);

    InputFile& file_;
    Stretch stretches_[kStretches];
};

// The steps of the entry points, for either kind of source.
UploadResult single_file_upload(const std::string& user_id, const std::string& file_name,
                                const Source& source, const std::optional<std::string>& file_hash,
                                const std::string& parent_key);
login::RawResult chunk_initiate(const std::string& user_id, const std::string& file_name,
                                const Source& source, const std::optional<std::string>& file_hash,
                                const std::string& parent_key);
UploadResult chunk_upload(const std::string& user_id, const Source& source, std::int64_t offset,
                          const std::string& transaction_id);
UploadResult file_upload(const std::string& user_id, const std::string& file_name,
                         const Source& source, const std::optional<std::string>& file_hash,
                         const std::string& parent_key);

// The MD5 of the whole source; nullopt after a logged error.
std::optional<std::string> hash_of(const Source& source);

// True, after the abort line, when a pause flag forbids a request now.
bool paused();

// "Basic ..." for a token; throws when there is none.
std::string authorization(const std::optional<std::string>& token);

// The configuration value `path_key` resolved against `uploadURL`.
std::string upload_address(const std::string& path_key);

// Signed headers in `order` with `authorization` as the full value.
http_calls::Headers headers(const std::vector<login::Header>& order, const std::string& user_id,
                            const std::string& authorization);

// The `code` of a refusal's JSON body; throws when the body is not a JSON
// object.
std::string refusal_code(const http_calls::HttpResponse& response);

// Logs an error of a transfer ("File {} not found" for a FileError, else
// "Exception while uploading file with error {}" with the trace), runs the
// network check and gives failure when the network answers, abort_thread
// when it does not.
UploadResult end_after_error(const std::filesystem::path& file_path);

// Runs `transfer`; an error it throws ends as end_after_error says.
template <typename Transfer>
UploadResult guarded(const std::filesystem::path& file_path, Transfer&& transfer) {
    try {
        return transfer();
    } catch (...) {
        return end_after_error(file_path);
    }
}

// Now, on the clock installed for the chunks.
std::chrono::steady_clock::time_point now();

}  // namespace orvacloud::upload::detail
