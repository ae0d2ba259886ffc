// Entry points of the upload client, the digests, the chunk-size rule and
// what the single and chunked transfers share.
#include "orvacloud_services/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "orvacloud_services/upload_internal.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "utils/open_below.h"

namespace orvacloud::upload {

namespace fs = std::filesystem;

namespace {

// Guards clock_override, which set_clock may replace while transfers read the time through
// detail::now.
std::mutex clock_mutex;
std::function<std::chrono::steady_clock::time_point()> clock_override;

const char* py_bool(bool value) { return value ? "True" : "False"; }

// The rounding of the size rule: to the nearest whole number, a half to the
// even neighbour.
double round_half_even(double value) { return std::nearbyint(value); }

}  // namespace

// Status 412 alone is not enough: the body must be an object whose text `code` is one of the two
// below. Any other 412 gives false, and the upload loops then treat it as an ordinary failure and
// try again.
bool UploadResult::storage_full() const {
    if (!response || response->status_code != 412) return false;
    Json body = parse_json(response->body);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return false;
    const auto code = body["code"].get<std::string>();
    return code == "VEKUM0409" || code == "VEKQU1009";
}

// ---- entry points ----

namespace {

// Makes up to three attempts and returns the result of the last one. Success and a full storage
// end the loop early on both paths; an abort ends it only for a chunked transfer.
UploadResult upload_sync_file(const std::string& user_id, const std::string& file_name,
                              const detail::Source& source,
                              const std::optional<std::string>& file_hash,
                              const std::string& parent_key) {
    try {
        UploadResult last;
        for (int count = 0; count < 3; ++count) {
            // The size is read anew for each attempt, so a file that grew past the limit in
            // between switches from the single request to chunks.
            const std::int64_t size = detail::file_size(source);
            if (size <= kSingleUploadLimit) {
                // An abort of the single request counts as a failed attempt.
                last =
                    detail::single_file_upload(user_id, file_name, source, file_hash, parent_key);
                if (last.code == ReturnCode::success) return last;
            } else {
                last = detail::file_upload(user_id, file_name, source, file_hash, parent_key);
                if (last.code == ReturnCode::success || last.code == ReturnCode::abort_thread)
                    return last;
            }
            // Sending the file again cannot help while the storage is full.
            if (last.storage_full()) return last;
        }
        return last;
    } catch (const std::exception& e) {
        logger::logger().exception(fill("Exception during file upload, error {}", {e.what()}),
                                   &log_params);
        return {};
    }
}

}  // namespace

UploadResult orvacloud_upload(const std::string& user_id, const std::string& file_name,
                              const fs::path& file_path,
                              const std::optional<std::string>& file_hash,
                              const std::string& parent_key) {
    return upload_sync_file(user_id, file_name, detail::Source{file_path}, file_hash, parent_key);
}

// The descriptor is only lent to the upload: `source` keeps ownership and must stay alive until
// this returns.
UploadResult orvacloud_upload(const std::string& user_id, const std::string& file_name,
                              const SourceFile& source, const std::optional<std::string>& file_hash,
                              const std::string& parent_key) {
    return upload_sync_file(user_id, file_name, detail::Source{source.path(), source.fd()},
                            file_hash, parent_key);
}

UploadResult orvacloud_upload_backup(const std::string& user_id, const std::string& file_name,
                                     const fs::path& file_path,
                                     const std::optional<std::string>& file_hash,
                                     const std::string& parent_key) {
    try {
        UploadResult last;
        for (int count = 0; count < 3; ++count) {
            last = orvacloud_file_upload(user_id, file_name, file_path, file_hash, parent_key);
            if (last.code == ReturnCode::success || last.code == ReturnCode::abort_thread)
                return last;
            if (last.storage_full()) return last;
        }
        // Reached only after three attempts without success or abort; whatever code the last one
        // had, the caller sees a plain failure with the last response still attached.
        last.code = ReturnCode::failure;
        return last;
    } catch (const std::exception& e) {
        logger::logger().exception(fill("Exception during backup upload, error {}", {e.what()}),
                                   &log_params);
        return {};
    }
}

// ---- the file sent ----

std::optional<SourceFile> SourceFile::open(const fs::path& folder, const fs::path& path,
                                           std::optional<std::uint64_t> device, std::string& why) {
    utils::FileBelow below = utils::FileBelow::open(folder, path);
    if (!below) {
        why = below.why();
        return std::nullopt;
    }
    // Without a `device` the check is skipped. `why` is written only on the refusing paths.
    if (device && static_cast<std::uint64_t>(below.status().st_dev) != *device) {
        why = "it lies on another file system than the sync folder";
        return std::nullopt;
    }
    // release() hands the descriptor to the new SourceFile, which closes it from now on.
    return SourceFile(path, below.release());
}

// The source is left with -1, so that only one of the two objects closes the descriptor.
SourceFile::SourceFile(SourceFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
    // Without this test a self-assignment would close the very descriptor that is to be kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Asks the open descriptor rather than the path, so the answer concerns the file that was opened
// even if the path now names another one.
std::optional<std::int64_t> SourceFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> SourceFile::hash() const {
    return detail::hash_of(detail::Source{path_, fd_});
}

// ---- digests ----

std::optional<std::string> get_chunk_hash(const fs::path& file_path, std::int64_t offset,
                                          std::int64_t chunk_size) {
    auto& log = logger::logger();
    try {
        detail::InputFile file(file_path);
        utils::Md5 md5;
        // Near the end of the file the view is shorter than `chunk_size`, and the digest covers
        // just the bytes read.
        md5.update(file.read_view(offset, chunk_size));
        return md5.hex();
    } catch (const detail::FileError&) {
        log.error(fill("Chunk with file_path {} not found", {file_path.string()}), &log_params);
    } catch (const std::exception&) {
        log.error(fill("Exception occurred during get chunk hash for file path: {}",
                       {file_path.string()}),
                  &log_params);
    }
    return std::nullopt;
}

// ---- chunk size ----

std::int64_t get_chunk_size(double chunk_upload_time, std::int64_t current_chunk_size) {
    // Estimates how many MiB would pass in 30 seconds at the measured speed and moves at most one
    // step towards it. With 8 MiB sent in 15 s the estimate is 16, which reaches the doubled size,
    // so 16 is next if the maximum allows; in 20 s it is 12, short of 16, so 8 stays; in 60 s it
    // is 4, so the size is halved, but not below the minimum.
    constexpr double kMiB = 1048576.0;
    const double current_mb = round_half_even(static_cast<double>(current_chunk_size) / kMiB);
    const double next_mb =
        current_mb < kMaxChunkMb ? std::min(2 * current_mb, double(kMaxChunkMb)) : kMaxChunkMb;
    double result_mb = current_mb;
    // A chunk that took no measurable time is as fast as it gets.
    const bool fast = chunk_upload_time <= 0.0;
    const double speed_kbps = fast ? 0.0 : current_mb * 1024 * 8 / chunk_upload_time;
    const double estimated_mb = fast ? 0.0 : round_half_even(speed_kbps * 0.125 * 30 / 1024);
    if (fast || (estimated_mb > current_mb && estimated_mb >= next_mb)) {
        result_mb = next_mb;
    } else if (estimated_mb < current_mb) {
        result_mb = current_mb > kMinChunkMb
                        ? std::max(round_half_even(current_mb / 2), double(kMinChunkMb))
                        : kMinChunkMb;
    }
    return static_cast<std::int64_t>(result_mb) * 1048576;
}

// An empty function brings the real steady clock back, since now() tests the override before
// calling it.
void set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(now);
}

// ---- shared steps ----

namespace detail {

std::chrono::steady_clock::time_point now() {
    {
        // The override runs with the mutex held, so it must not call now() or set_clock itself:
        // the mutex is not recursive and the thread would wait for itself.
        std::lock_guard lock(clock_mutex);
        if (clock_override) return clock_override();
    }
    return std::chrono::steady_clock::now();
}

std::int64_t file_size(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw FileError(path.string() + ": " + ec.message());
    return static_cast<std::int64_t>(size);
}

std::int64_t file_size(const Source& source) {
    // A negative descriptor means that the source is known by path only; otherwise the size comes
    // from the open file and the path serves just for the error text.
    if (source.fd < 0) return detail::file_size(source.path);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) {
        throw FileError(source.path.string() + ": " + std::generic_category().message(errno));
    }
    return static_cast<std::int64_t>(st.st_size);
}

InputFile::InputFile(const fs::path& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) {
        throw FileError(path.string() + ": " + std::generic_category().message(errno));
    }
}

InputFile::InputFile(const Source& source) : path_(source.path) {
    if (source.fd < 0) {
        f_ = std::fopen(path_.c_str(), "rb");
    } else {
        // The stream gets its own duplicate, because the destructor's fclose closes the descriptor
        // under it and the caller's must stay open. If fdopen fails, no stream owns the duplicate
        // and it is closed by hand.
        const int fd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            f_ = ::fdopen(fd, "rb");
            if (f_ == nullptr) ::close(fd);
        }
    }
    if (f_ == nullptr) {
        throw FileError(path_.string() + ": " + std::generic_category().message(errno));
    }
}

std::optional<std::string> hash_of(const Source& source) {
    if (source.fd < 0) return get_file_hash(source.path);
    try {
        InputFile file(source);
        utils::Md5 md5;
        constexpr std::int64_t kBlock = 1 << 20;
        // A block shorter than 1 MiB marks the end. A file of exactly 2 MiB therefore takes a
        // third read that gives nothing, which adds nothing to the digest and ends the loop.
        for (std::int64_t offset = 0;; offset += kBlock) {
            const std::string_view block = file.read_view(offset, kBlock);
            md5.update(block);
            if (static_cast<std::int64_t>(block.size()) < kBlock) return md5.hex();
        }
    } catch (const std::exception& e) {
        logger::logger().error(
            fill("The digest of {} could not be read: {}", {source.path.string(), e.what()}),
            &log_params);
        return std::nullopt;
    }
}

InputFile::~InputFile() {
    if (f_ != nullptr) std::fclose(f_);
}

// May give fewer bytes than `count`; the callers here take a short result as the end of the file.
// `out` must have room for `count` bytes.
std::size_t InputFile::read_at(std::int64_t offset, std::int64_t count, char* out) const {
    if (offset < 0 || count < 0) throw std::invalid_argument("negative offset or size");
    const std::int64_t n = platform::read_at(f_, offset, static_cast<std::size_t>(count), out);
    if (n < 0) throw FileError(path_.string() + ": " + std::generic_category().message(errno));
    return static_cast<std::size_t>(n);
}

std::string InputFile::read(std::int64_t offset, std::int64_t count) {
    return std::string(read_view(offset, count));
}

// The view points into the one buffer of this object, so the next read or read_view overwrites it
// or, when it needs more room, frees it. read() makes a copy for callers that must keep the bytes.
std::string_view InputFile::read_view(std::int64_t offset, std::int64_t count) {
    if (offset < 0 || count < 0) throw std::invalid_argument("negative offset or size");
    const auto wanted = static_cast<std::size_t>(count);
    if (buffer_size_ < wanted) {
        // Not zero-filled: the read overwrites what it gives back.
        buffer_ = std::make_unique_for_overwrite<char[]>(wanted);
        buffer_size_ = wanted;
    }
    return {buffer_.get(), read_at(offset, count, buffer_.get())};
}

std::string InputFile::read_all() {
    std::string all;
    constexpr std::int64_t kBlock = 1 << 20;
    for (std::int64_t offset = 0;; offset += kBlock) {
        std::string block = read(offset, kBlock);
        all += block;
        if (static_cast<std::int64_t>(block.size()) < kBlock) return all;
    }
}

namespace {

// The blocks no transfer uses now, by address and size.
std::mutex idle_blocks_mutex;
// Each entry has size kBlockSize, because the destructor of ChunkBlock parks no other. That is why
// reserve can take whichever is last without looking at its size.
std::vector<std::pair<char*, std::size_t>> idle_blocks;
// At most as many blocks are kept as one ChunkReader has stretches, which bounds the memory held
// while nothing is being sent.
constexpr std::size_t kIdleBlocks = ChunkReader::kStretches;
// Every block holds the largest chunk, in whole huge pages.
constexpr std::size_t kBlockSize =
    (static_cast<std::size_t>(kMaxChunkMb) * 1048576 + (2 << 20) - 1) / (2 << 20) * (2 << 20);

}  // namespace

ChunkBlock::~ChunkBlock() {
    if (data_ == nullptr) return;
    // Only a block of the standard size can serve a later transfer. Its contents are discarded
    // before it is parked and before the lock is taken; when the list is full, the block is
    // unmapped instead.
    if (size_ == kBlockSize) {
        platform::discard_contents(data_, size_);
        std::lock_guard lock(idle_blocks_mutex);
        if (idle_blocks.size() < kIdleBlocks) {
            idle_blocks.emplace_back(data_, size_);
            return;
        }
    }
    platform::unmap_large_block(data_, size_);
}

// Gives a block of at least `size` bytes. The old contents are lost when it has to grow, so
// callers reserve before they read.
char* ChunkBlock::reserve(std::size_t size) {
    if (data_ != nullptr && size_ >= size) return data_;
    if (data_ != nullptr) {
        platform::unmap_large_block(data_, size_);
        // Cleared at once, so that a failed mapping below does not leave the destructor an address
        // that is already unmapped.
        data_ = nullptr;
    }
    if (size <= kBlockSize) {
        std::lock_guard lock(idle_blocks_mutex);
        if (!idle_blocks.empty()) {
            std::tie(data_, size_) = idle_blocks.back();
            idle_blocks.pop_back();
            return data_;
        }
    }
    // Even a small request maps the full standard size, so the block fits the idle list
    // afterwards.
    const std::size_t want = std::max(size, kBlockSize);
    data_ = static_cast<char*>(platform::map_large_block(want));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = want;
    return data_;
}

ChunkReader::ChunkReader(InputFile& file) : file_(file) {}

ChunkReader::~ChunkReader() {
    // A helper thread uses `this` and its stretch, so each must have ended before the members are
    // destroyed.
    for (auto& s : stretches_) wait(s);
}

void ChunkReader::wait(Stretch& s) {
    // get() leaves the future invalid, so a second wait returns at once. It also makes the
    // helper's writes visible here, which is why the other fields of a stretch may be read after a
    // wait without a lock. The helper catches its own exceptions, so none arrives through get().
    if (s.reading.valid()) s.reading.get();
}

void ChunkReader::fill(Stretch& s, std::int64_t offset, std::int64_t count) {
    if (offset < 0 || count < 0) throw std::invalid_argument("negative offset or size");
    // Read and digested in pieces that stay in the processor's cache between
    // the two.
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr std::size_t kMiB = 1048576;
    // The stretch counts as unfilled until the offset is set as the last step. An exception on the
    // way thus leaves -1, and take() cannot mistake half-read bytes for a chunk.
    s.offset = -1;
    s.failed = false;
    s.digests.clear();
    const auto wanted = static_cast<std::size_t>(count);
    char* data = s.block.reserve(wanted);
    utils::Md5 md5;
    std::size_t length = 0;
    bool at_end = false;
    while (length < wanted) {
        const std::size_t piece = std::min(kPiece, wanted - length);
        const std::size_t n = file_.read_at(offset + static_cast<std::int64_t>(length),
                                            static_cast<std::int64_t>(piece), data + length);
        md5.update({data + length, n});
        length += n;
        if (n < piece) {
            at_end = true;
            break;
        }
        // Digests are noted at each full MiB so that a shorter chunk cut from this stretch needs
        // no second pass. For 2.5 MiB the entries are at 1 and 2 MiB here and at 2.5 MiB after the
        // loop; the test against `wanted` keeps a full-length end from being entered twice. The
        // piece size divides a MiB evenly, so no boundary is stepped over.
        if (length % kMiB == 0 && length < wanted) s.digests.emplace_back(length, md5.hex_so_far());
    }
    s.digests.emplace_back(length, md5.hex());
    s.length = length;
    s.at_end = at_end;
    s.offset = offset;
}

// Gives the bytes at `offset` with their digest, from a stretch read ahead if one fits and by
// reading on this thread otherwise. The bytes are a view into the stretch's block and hold only
// until a later take or read_ahead refills that stretch.
ChunkReader::Chunk ChunkReader::take(std::int64_t offset, std::int64_t count) {
    if (offset < 0 || count < 0) throw std::invalid_argument("negative offset or size");
    const auto wanted = static_cast<std::size_t>(count);
    // The stretch asked to start here, if any; else the one that starts
    // furthest back (most likely of no use any more).
    int pick = -1;
    for (int i = 0; i < kStretches; ++i) {
        if (stretches_[i].asked.offset == offset &&
            (pick < 0 || stretches_[i].asked.count > stretches_[pick].asked.count)) {
            pick = i;
        }
    }
    bool usable = false;
    if (pick >= 0) {
        Stretch& s = stretches_[pick];
        wait(s);
        // A stretch shorter than asked for still serves if it ended at the end of the file, since
        // there is nothing more to read.
        usable = !s.failed && s.offset == offset && (s.length >= wanted || s.at_end);
    } else {
        // A stretch whose request was withdrawn has offset -1 and is therefore reused before those
        // with a real position.
        pick = 0;
        for (int i = 1; i < kStretches; ++i) {
            if (stretches_[i].asked.offset < stretches_[pick].asked.offset) pick = i;
        }
    }
    Stretch& s = stretches_[pick];
    if (!usable) {
        // The stretch chosen for reuse may still be filled by a helper, and two threads must not
        // write one block. If it was waited for above, this does nothing.
        wait(s);
        s.asked = {offset, count};
        fill(s, offset, count);
    }
    // A stretch may be longer than the chunk: with 4 MiB read ahead and 2 MiB now wanted, the
    // digest noted at 2 MiB is used. A length that has no entry is digested anew below.
    const std::size_t n = std::min(s.length, wanted);
    Chunk chunk{{s.block.data(), n}, {}};
    const auto at = std::find_if(s.digests.begin(), s.digests.end(),
                                 [n](const auto& d) { return d.first == n; });
    if (at != s.digests.end()) {
        chunk.md5 = at->second;
    } else {
        utils::Md5 md5;
        md5.update(chunk.bytes);
        chunk.md5 = md5.hex();
    }
    return chunk;
}

// Starts a helper for each wanted span that no stretch was asked for yet. Only `asked` is
// compared: it is written by the calling thread alone, so it can be read while a helper is still
// filling the other fields. A stretch whose reading failed also counts as covered; take() finds it
// unusable and reads the chunk itself.
void ChunkReader::read_ahead(const std::vector<Span>& spans) {
    const auto covers = [](const Stretch& s, const Span& span) {
        return s.asked.offset == span.offset && s.asked.count >= span.count;
    };
    // A stretch is kept for one span only, and no more spans are considered than there are
    // stretches. So a free stretch is left for each missing span, and the search below stays
    // within the array.
    bool kept[kStretches] = {};
    std::vector<Span> missing;
    for (std::size_t k = 0; k < spans.size() && k < kStretches; ++k) {
        const Span& span = spans[k];
        if (span.offset < 0 || span.count < 0) continue;
        bool found = false;
        for (int i = 0; i < kStretches && !found; ++i) {
            if (!kept[i] && covers(stretches_[i], span)) kept[i] = found = true;
        }
        if (!found) missing.push_back(span);
    }
    int next = 0;
    for (const Span& span : missing) {
        while (kept[next]) ++next;
        kept[next] = true;
        Stretch& s = stretches_[next];
        wait(s);
        // The old request is withdrawn before the helper starts and the new one entered only after
        // it did. If no thread can be started, nothing matches this stretch and take() does not
        // wait for a reading that never began.
        s.asked = {-1, 0};
        s.offset = -1;
        try {
            s.reading = std::async(std::launch::async, [this, &s, span] {
                try {
                    fill(s, span.offset, span.count);
                } catch (...) {
                    s.failed = true;
                }
            });
            s.asked = span;
        } catch (const std::system_error&) {
            // No helper thread now: take() reads the chunk itself.
        }
    }
}

bool paused() {
    auto& ts = initialize::thread_state();
    // Each flag is read once into a local, so the logged values are the ones the decision was made
    // on.
    const bool network = ts.network_pause, manual = ts.manual_pause, suspend = ts.suspend;
    if (!network && !manual && !suspend) return false;
    logger::logger().info(fill("Abort Download=> network_pause:{}, manual_pause: {}, suspend:{}",
                               {py_bool(network), py_bool(manual), py_bool(suspend)}),
                          &log_params);
    return true;
}

std::string authorization(const std::optional<std::string>& token) {
    return login::authorization_for(token);
}

std::string upload_address(const std::string& path_key) {
    const auto base = initialize::config_text("uploadURL");
    const auto path = initialize::config_text(path_key);
    // Callers get an exception rather than an empty address, so a missing setting cannot lead to a
    // request to the wrong place.
    if (!base || !path)
        throw std::runtime_error("configuration value '" + path_key +
                                 "' or 'uploadURL' is missing");
    return http_calls::resolve_url(*base, *path);
}

http_calls::Headers headers(const std::vector<login::Header>& order, const std::string& user_id,
                            const std::string& authorization) {
    return login::build_headers(order, user_id, authorization);
}

// Gives an empty string when `code` is missing or not text, but throws when the body is no object,
// so callers must be ready for both.
std::string refusal_code(const http_calls::HttpResponse& response) {
    const Json body = response.json();
    if (!body.is_object()) throw std::runtime_error("the refusal is not a JSON object");
    const auto it = body.find("code");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

UploadResult end_after_error(const fs::path& file_path) {
    auto& log = logger::logger();
    try {
        // Rethrows the exception being handled to sort it by type, so this may be called only from
        // within a catch block; with no exception in flight, a bare throw ends the program.
        throw;
    } catch (const FileError&) {
        log.error(fill("File {} not found", {file_path.string()}), &log_params);
    } catch (const std::exception& e) {
        log.exception(fill("Exception while uploading file with error {}", {e.what()}),
                      &log_params);
    } catch (...) {
        log.exception("Exception while uploading file with error unknown", &log_params);
    }
    UploadResult result;
    // The network decides what the error means: with a connection it is a failure, which the
    // upload loops may try again, and without one an abort, which ends a chunked transfer at once.
    result.code = http_calls::check_network() ? ReturnCode::failure : ReturnCode::abort_thread;
    return result;
}

}  // namespace detail

}  // namespace orvacloud::upload
