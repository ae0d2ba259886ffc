// Files the client writes go to a temporary file in the same folder, are
// flushed to disk and renamed over the target, so a reader sees the old
// content or the new one, never a part of either.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvacloud::platform {

// Writes `content` to `target` atomically.  Throws std::system_error (or
// std::runtime_error) on failure; `target` is then unchanged and the
// temporary file removed.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// A temporary file beside `target` for callers that stream their output.
// `commit()` flushes, syncs and renames it over the target; an uncommitted
// file is removed when the object goes.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::FILE* stream() { return file_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    // Writes all of `data`; throws on a write error.
    void write(std::string_view data);
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// A fresh, unused path beside `target` (same folder) with `suffix`; the file
// is created empty and exclusively.
std::filesystem::path make_temp_beside(const std::filesystem::path& target,
                                       const std::string& suffix);

}  // namespace orvacloud::platform
