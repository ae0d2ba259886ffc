// What the single and chunked uploads share: file access that reports a
// missing or unreadable file as FileError, the pause test, the request
// headers and addresses, and the common ending after an error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http_calls.h"
#include "orvacloud_services/login.h"
#include "orvacloud_services/upload.h"

namespace orvacloud::upload::detail {

// The file cannot be read: missing, not readable, or an input/output error.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Size of the file from its status; throws FileError.
std::int64_t file_size(const std::filesystem::path& path);

// A file opened for reading, closed on every way out.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);  // throws FileError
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

private:
    // Reads up to `count` bytes from `offset` into `out`; gives how many.
    std::size_t read_at(std::int64_t offset, std::int64_t count, char* out);

    std::filesystem::path path_;
    std::FILE* f_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_size_ = 0;
};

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
