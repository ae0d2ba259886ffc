/*
 * Replaces files through a temporary neighbour and reads whole files with stdio. An AtomicFile
 * creates its temporary file under a random name, takes the output through write or stream, and
 * puts it in the target's place on commit. Until the rename succeeds the target is untouched, and
 * the destructor removes the temporary file. Commit ends the object's use for writing, since it
 * closes the stream.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/atomic_file.h"

namespace orvacloud::platform {

namespace {

// Twelve hexadecimal digits from the low 48 bits of one random number, lowest digit first: a value
// ending in 3a gives a tag starting "a3". Each thread has its own generator, so no lock is needed.
std::string random_tag() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string tag(12, '0');
    auto v = rng();
    for (auto& c : tag) {
        c = digits[v & 0xf];
        v >>= 4;
    }
    return tag;
}

// Syncing the folder makes the rename itself last through a crash. A bare file name has an empty
// parent, hence ".". Failures are ignored, as the new content is already in place.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::filesystem::path make_temp_beside(const std::filesystem::path& target,
                                       const std::string& suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p = target;
        p += "." + random_tag() + suffix;
        // O_EXCL makes the call fail if the name exists, so no other file is opened or truncated;
        // only that clash leads to a new name, up to 100 tries.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return p;
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a temporary file beside " + target.string());
        }
    }
    throw std::runtime_error("no free temporary name beside " + target.string());
}

AtomicFile::AtomicFile(const std::filesystem::path& target, FileAccess access) : target_(target) {
    temp_ = make_temp_beside(target, ".tmp");
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) {
        int err = errno;
        std::error_code ec;
        // A constructor that throws gets no destructor call, so the file is removed here; errno
        // was saved first because the removal may change it.
        std::filesystem::remove(temp_, ec);
        throw std::system_error(err, std::generic_category(), "cannot open " + temp_.string());
    }
    // Keep the target's permissions when it exists; new files are the user's alone.
    struct stat st {};
    // The file was created with 0600, which owner_only simply leaves. For keep, the mask drops the
    // file type: 0100644 becomes 0644.
    if (access == FileAccess::keep && ::stat(target.c_str(), &st) == 0) {
        ::fchmod(::fileno(file_), st.st_mode & 07777);
    }
}

AtomicFile::~AtomicFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void AtomicFile::write(std::string_view data) {
    if (data.empty()) return;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write " + temp_.string());
    }
}

void AtomicFile::commit() {
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot flush " + temp_.string());
    }
    int rc = std::fclose(file_);
    // Cleared before the result is checked, because the stream is gone even when fclose fails and
    // the destructor must not close it again.
    file_ = nullptr;
    if (rc != 0) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot close " + temp_.string());
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot rename " + temp_.string() + " to " + target_.string());
    }
    committed_ = true;
    sync_folder(target_.parent_path());
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // A read count of zero means either the end or an error; ferror tells them apart, and errno is
    // saved before fclose can change it.
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed)
        throw std::system_error(err ? err : EIO, std::generic_category(),
                                "cannot read " + path.string());
    return out;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           FileAccess access) {
    AtomicFile f(target, access);
    f.write(content);
    f.commit();
}

}  // namespace orvacloud::platform
