// Whole files: read in one call, and written the way the client writes every
// file: to a temporary file in the same folder, flushed to disk and renamed
// over the target, so a reader sees the old content or the new one, never a
// part of either.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvacloud::platform {

// The whole content of a file.  Throws std::system_error when it cannot be
// opened or read.
std::string read_whole_file(const std::filesystem::path& path);

// Who may read a file written atomically: `keep` keeps the permissions of
// the file it replaces (a new file is the user's alone); `owner_only` makes
// it the user's alone in every case (secrets).
enum class FileAccess { keep, owner_only };

// Writes `content` to `target` atomically.  Throws std::system_error (or
// std::runtime_error) on failure; `target` is then unchanged and the
// temporary file removed.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           FileAccess access = FileAccess::keep);

// A temporary file beside `target` for callers that stream their output.
// `commit()` flushes, syncs and renames it over the target; an uncommitted
// file is removed when the object goes.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target, FileAccess access = FileAccess::keep);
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
