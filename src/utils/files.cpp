/*
 * Helpers for paths, names, content hashes, file icons and size texts, mostly free functions that
 * keep no state. Text is measured in UTF-8 characters by counting the bytes that do not continue
 * one. File hashes end in hash_of_descriptor, which feeds an open descriptor to Md5; get_file_hash
 * differs by how the file gets opened, and the folder given to read_sync_folder_files_through
 * decides whether that goes through FileBelow. That folder, the open probe and the disk-full alert
 * are process-wide, each behind its own mutex.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/common.h"
#include "base/json.h"
#include "base/logger.h"
#include "platform/disk_usage.h"
#include "platform/platform.h"
#include "utils/open_below.h"

namespace orvacloud::utils {

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* glyph;  // UTF-8
    IconColor color;
};

constexpr Kind kSound{"B", {0.82, 0.27, 0.78, 1}};
constexpr Kind kFilm{"g", {0.06, 0.7, 0.98, 1}};
constexpr Kind kPicture{"\xC8\xB4", {0.94, 0.52, 0.04, 1}};  // U+0234
constexpr Kind kFolder{"{", {1, 0.78, 0.08, 1}};
constexpr Kind kText{"\xC3\xB6", {0.5, 0.24, 0.59, 1}};       // U+00F6
constexpr Kind kDocument{"\xC2\xAA", {0.14, 0.44, 0.88, 1}};  // U+00AA
constexpr Kind kSlides{"\xC3\xB7", {0.82, 0.26, 0.13, 1}};    // U+00F7
constexpr Kind kSheet{"\xC3\xB8", {0, 0.57, 0.27, 1}};        // U+00F8
constexpr Kind kPdf{"\xC3\xA6", {0.86, 0.13, 0.04, 1}};       // U+00E6
constexpr Kind kOther{"\xC3\xB3", {0, 0, 0, 1}};              // U+00F3

// Extension of the last component, dot included, lower case; "" when the
// component has no dot or only dots before its last dot.
std::string extension_of(std::string_view name) {
    // Both slashes count here on every platform, unlike in is_separator.
    auto slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    // ".gitignore" has nothing before its last dot and gives "", while "a.tar.GZ" gives ".gz".
    if (last.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
    return ascii_lower(last.substr(dot));
}

// '/' everywhere; '\\' too where it separates (Windows), not where it is a
// character a file name may hold.
bool is_separator(char c) { return c == '/' || (c == '\\' && platform::separator() == '\\'); }

}  // namespace

// Takes the main type alone: "image" matches, but "image/png" matches no branch and gets kOther.
std::pair<std::string, IconColor> get_file_icon(std::string_view file_name,
                                                std::string_view mime_type) {
    const std::string main = ascii_lower(mime_type);
    const Kind* kind = &kOther;
    if (main == "audio") {
        kind = &kSound;
    } else if (main == "video") {
        kind = &kFilm;
    } else if (main == "image") {
        kind = &kPicture;
    } else if (main == "folder") {
        kind = &kFolder;
    } else if (main == "text") {
        kind = &kText;
    } else if (main == "application") {
        // Under "application" the extension decides, and an unknown one keeps kOther. The entries
        // must be lower case, because extension_of lowers what it returns. The table is built
        // once, on the first call that needs it.
        static const std::vector<std::pair<std::vector<std::string>, const Kind*>> lists{
            {{".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff"}, &kPicture},
            {{".doc", ".docx"}, &kDocument},
            {{".mp4", ".mov", ".flv", ".webm", ".mkv", ".avi", ".3gp"}, &kFilm},
            {{".mp3", ".m4a", ".flac", ".wav", ".wma", ".aac"}, &kSound},
            {{".ppt", ".pptx"}, &kSlides},
            {{".xls", ".xlsx"}, &kSheet},
            {{".pdf"}, &kPdf},
            {{".txt"}, &kText},
        };
        const std::string ext = extension_of(file_name);
        if (!ext.empty()) {
            for (const auto& [exts, k] : lists) {
                if (std::find(exts.begin(), exts.end(), ext) != exts.end()) {
                    kind = k;
                    break;
                }
            }
        }
    }
    return {kind->glyph, kind->color};
}

// Works on the text and, for a relative path, the current folder: links are not resolved and the
// path need not exist. "/a/b/../c/" gives "/a/c", a root keeps its separator, and an empty path
// gives the current folder.
std::string normalised_path(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    if (p.is_relative()) p = (fs::current_path() / p).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && is_separator(s.back())) s.pop_back();
    return s;
}

// Tests the path itself first and then each folder above it up to the root, so an entry equal to
// filepath counts as found.
bool find_parent_exists(const std::string& filepath, const std::set<std::string>& dir_set) {
    if (dir_set.empty()) return false;
    // Where names ignore letter case, so does the comparison (whole
    // components still: the normalised texts are compared as a whole).
    const bool fold = platform::paths_ignore_case();
    std::set<std::string> folded;
    if (fold) {
        for (const auto& d : dir_set) folded.insert(ascii_lower(normalised_path(d)));
    }
    // Without folding, the entries are compared as they stand, so dir_set must already hold paths
    // in the form normalised_path gives: an entry "/a/b/" is not matched by the folder "/a/b".
    const std::set<std::string>& set = fold ? folded : dir_set;
    auto contains = [&](const fs::path& p) {
        return set.count(fold ? ascii_lower(p.string()) : p.string()) != 0;
    };
    fs::path current(normalised_path(filepath));
    if (contains(current)) return true;
    while (true) {
        fs::path parent = current.parent_path();
        // The parent of a root is the root itself, which ends the walk.
        if (parent == current || parent.empty()) return false;
        if (contains(parent)) return true;
        current = parent;
    }
}

// Counts the bytes that do not have the form 10xxxxxx. "é" is C3 A9: C3 counts and A9 does not,
// which makes one character. A combining mark counts as a character of its own.
std::size_t char_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string char_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts at the first byte of the character after the last one wanted, so a sequence is
            // not split. For "añb" and count 2 that is the byte of "b" at index 3, and the three
            // bytes of "añ" are returned.
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::string char_suffix(std::string_view text, std::size_t count) {
    std::size_t total = char_length(text);
    if (total <= count) return std::string(text);
    // The number of characters to pass over: with five characters and count 4, skip is 1 and the
    // text is cut at the second character.
    std::size_t skip = total - count, seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == skip) return std::string(text.substr(i));
            ++seen;
        }
    }
    // Reached for count 0, where skip equals total and no character is left to stop at.
    return {};
}

// Goes over the input once, so the "&" of a replacement is not escaped again: "[a&b]" becomes
// "&bl;a&amp;b&br;".
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '[')
            out += "&bl;";
        else if (c == ']')
            out += "&br;";
        else
            out += c;
    }
    return out;
}

// Both slashes are refused on every platform, so a name joined to a folder does not split into
// further elements. Bytes from 0x80 up pass without a test that they form valid UTF-8.
bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

namespace {

// Leaves out control bytes and the characters Windows refuses in file names. They are dropped, not
// replaced, so the result can be shorter than the text or empty.
std::string file_name_chars(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) continue;
        if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string sync_folder_name(const std::optional<std::string>& first_name,
                             const std::string& user_id) {
    // On macOS the name is the same for every user and the arguments are not used.
    if (platform::is_darwin()) return "OrvaCloud";
    return windows_sync_folder_name(first_name, user_id);
}

// "Alexandria" with the id "user-12345" gives "OC-Alexandr-2345": at most eight characters of the
// name and the last four of the id. Without a first name it is "OC--2345". The trimming of the end
// stops at three characters, so "OC-" remains.
std::string windows_sync_folder_name(const std::optional<std::string>& first_name,
                                     const std::string& user_id) {
    std::string first = char_prefix(first_name.value_or(""), 8);
    // A first name that a file name cannot hold is left out whole.
    if (file_name_chars(first) != first) first.clear();
    std::string name = "OC-" + first + "-" + file_name_chars(char_suffix(user_id, 4));
    // Windows drops trailing dots and blanks from names.
    while (name.size() > 3 && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name;
}

// An empty folder gives the name alone, not a path at the root. The name is appended as text, so
// one that starts with a separator does not replace the folder as it would with the / operator of
// std::filesystem.
std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && !is_separator(out.back())) out += platform::separator();
    out += name;
    return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "". A trailing separator counts as an empty
// last component, so "/a/b/" gives "/a/b".
std::string local_dirname(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    if (i == 0) return {};
    // Drop the separators before the last component, but keep a root.
    std::size_t end = i - 1;
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return path.substr(0, 1);
    return path.substr(0, end);
}

// Returns what follows the last separator, so "/a/b/" gives "", where last_component gives "b".
std::string local_basename(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    return path.substr(i);
}

namespace {

// Whether `p` is an absolute path already in the form lexically_normal
// gives, with no trailing separator: no empty, "." or ".." element.  Its
// text then compares and splits as its elements do.
bool plainly_normal(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    // Each turn measures the element from `at` to the next slash or the end. A length of 0 means a
    // doubled slash; names such as "..." or ".a" pass, because just "." and ".." have a special
    // meaning.
    for (std::size_t at = 1; at <= p.size();) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        const std::size_t n = end - at;
        if (n == 0 || (n == 1 && p[at] == '.') || (n == 2 && p[at] == '.' && p[at + 1] == '.'))
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

// Answers from the disk as well as from the text. The root must be a directory, possibly through a
// link, and each element below it must be a directory by lstat, so a symbolic link along the path
// gives false. For "/s" and "/s/a/b", "/s/a" and then "/s/a/b" are tested. The root itself counts.
bool is_folder_below(const fs::path& root, const fs::path& path) {
    // Asked for each entry of a delta run: paths in normal form (as the
    // store keeps them) are compared and walked as text, without taking
    // them apart into elements.
    if (const std::string& r = root.native(), &p = path.native();
        plainly_normal(r) && plainly_normal(p)) {
        // The character after the root must be a slash, or "/sync2" would count as below "/sync".
        // The root "/" already ends in one.
        const bool below = p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
                           (r.size() == 1 || p[r.size()] == '/');
        if (p != r && !below) return false;
        std::error_code ec;
        if (!fs::is_directory(root, ec)) return false;
        struct stat st {};
        std::string at;
        // Starts behind the slash that follows the root, and each turn tests the path up to the
        // next slash. When the path is the root itself, end is not below the size and no turn
        // runs.
        for (std::size_t end = r.size() == 1 ? 1 : r.size() + 1; end < p.size();) {
            end = std::min(p.find('/', end), p.size());
            at.assign(p, 0, end);
            if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
            ++end;
        }
        return true;
    }
    // Other spellings, such as those with "..", doubled slashes or a trailing slash, take this
    // slower way with the same tests on their normal form.
    if (root.empty() || !path.is_absolute() || !is_within(root, path)) return false;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return false;
    fs::path at = root.lexically_normal();
    struct stat st {};
    for (const auto& part : path.lexically_normal().lexically_relative(at)) {
        // Equal paths give "." as the relative path and a trailing separator gives an empty
        // element; neither names a folder to test.
        if (part.empty() || part == ".") continue;
        at /= part;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// Compares element by element, so "/a/bc" is not within "/a/b", while the root is within itself.
// Looks at the text alone: links are not followed and nothing has to exist.
bool is_within(const fs::path& root, const fs::path& path) {
    const fs::path r = root.lexically_normal();
    const fs::path p = path.lexically_normal();
    auto ri = r.begin(), pi = p.begin();
    for (; ri != r.end(); ++ri) {
        if (ri->empty()) continue;  // trailing separator of the root
        if (pi == p.end() || *ri != *pi) return false;
        ++pi;
    }
    // In normal form ".." can remain at the front of a relative path. With the root ".." and the
    // path "../../x" the first elements match, and the second ".." leads out of the root.
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

// Normalises before taking the name, so "/a/b/.." gives "a".
std::string last_component(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && is_separator(s.back())) s.pop_back();
    return fs::path(s).filename().string();
}

// A plain text comparison for paths spelled alike: neither side is normalised apart from trailing
// separators of the base, and letter case counts. An empty base matches nothing.
bool is_same_or_below(std::string_view path, std::string_view base) {
    while (base.size() > 1 && is_separator(base.back())) base.remove_suffix(1);
    if (base.empty()) return false;
    if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
    if (path.size() == base.size()) return true;
    // "/ab" starts with "/a" but is not below it, hence the look at the next character. A base
    // still ending in a separator is a root and needs no such test.
    return is_separator(base.back()) || path[base.size()] == platform::separator();
}

// ---- content hashes ----

namespace {

// High half of the byte first, with leading zeros kept: 0x0F gives "0f", so the text is twice as
// long as len.
std::string hex_of(const unsigned char* bytes, unsigned int len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::runtime_error("no MD5 context");
    reset();
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Starts the existing context afresh and drops whatever was fed to it before.
void Md5::reset() {
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("cannot start an MD5 digest");
    }
}

void Md5::update(std::string_view data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
        throw std::runtime_error("cannot update an MD5 digest");
    }
}

// Finishing ends the digest, so the context is started again for the next content. A second call
// right after the first gives the MD5 of empty input.
std::string Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1) {
        throw std::runtime_error("cannot finish an MD5 digest");
    }
    reset();
    return hex_of(digest, len);
}

// Finishes a copy, because EVP_DigestFinal_ex ends the context it is given; later update calls on
// this object go on from where they were.
std::string Md5::hex_so_far() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr) throw std::runtime_error("no MD5 context");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool done = EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx_)) == 1 &&
                      EVP_DigestFinal_ex(copy, digest, &len) == 1;
    // Freed before the result is tested, so that the throw below does not leak the copy.
    EVP_MD_CTX_free(copy);
    if (!done) throw std::runtime_error("cannot finish an MD5 digest");
    return hex_of(digest, len);
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot compute a SHA-256 digest");
    }
    return hex_of(digest, len);
}

namespace {

// Throws and catches on the spot so that the logger's exception() runs while an exception with the
// text of `err` is being handled. Step "a" stands for a failed open, "b" for a failed read.
void log_hash_failure(const char* step, int err, const fs::path& file_path) {
    try {
        throw std::system_error(err, std::generic_category(), file_path.string());
    } catch (const std::exception&) {
        logger::logger().exception(
            fill("Exception during hash calc({}) for file: {}", {step, file_path.string()}),
            &log_params);
    }
}

// Counts hashes that were started, including those whose read then fails; a file that cannot be
// opened is not counted.
std::atomic<std::uint64_t> g_hashed_files{0};
std::atomic<std::uint64_t> g_hash_buffer_bytes{0};

// The read buffer of a hash: the file's size and one byte more (a file
// read whole takes one read, and the one that finds its end), within 16 KiB
// (on the stack) to 1 MiB, and not filled before the reads.  A start with
// no kept record of the disk checks every file it finds against its record
// this way, most of them far smaller than the largest block: a block of
// 1 MiB cleared for each was a sixth of such a start's CPU.
constexpr std::size_t kSmallHashBlock = 16 * 1024;
constexpr std::size_t kLargeHashBlock = 1 << 20;

// The MD5 of what the descriptor `fd` (taken over) reads from its start;
// `size` is the file's size when known (else it is asked).
std::optional<std::string> hash_of_descriptor(int fd, const fs::path& file_path,
                                              std::optional<std::int64_t> size = std::nullopt) {
    // The size just picks the buffer: reading goes on until read returns 0, so a file that grows
    // or shrinks meanwhile is hashed as it was read. If fstat fails too, the small block is used.
    if (!size) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) size = st.st_size;
    }
    std::size_t block_size = kSmallHashBlock;
    if (size && *size >= 0) {
        // A file of 3 bytes gets 16,384, one of 100,000 bytes gets 100,001, and one of 5,000,000
        // bytes gets 1,048,576.
        block_size = static_cast<std::size_t>(std::clamp<std::int64_t>(
            *size + 1, kSmallHashBlock, static_cast<std::int64_t>(kLargeHashBlock)));
    }
    ++g_hashed_files;
    g_hash_buffer_bytes += block_size;
    char small[kSmallHashBlock];
    std::unique_ptr<char[]> large;
    char* block = small;
    if (block_size > kSmallHashBlock) {
        // A plain new[] leaves the bytes unset, where make_unique would clear them.
        large.reset(new char[block_size]);
        block = large.get();
    }
    Md5 md5;
    int err = 0;
    while (true) {
        const ssize_t n = ::read(fd, block, block_size);
        if (n > 0) {
            md5.update(std::string_view(block, static_cast<std::size_t>(n)));
            continue;
        }
        // A signal can interrupt the read before any byte arrives; the same read is then tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Kept now, because the close below may change errno.
        if (n < 0) err = errno;
        break;
    }
    ::close(fd);
    // After a read error no hash is returned, since the digest would cover just the part read so
    // far.
    if (err != 0) {
        log_hash_failure("b", err, file_path);
        return std::nullopt;
    }
    return md5.hex();
}

}  // namespace

// The two counters are loaded one after the other, so a hash that starts in between may show in
// the second alone.
HashCounts hash_counts() { return {g_hashed_files.load(), g_hash_buffer_bytes.load()}; }

namespace {

std::mutex g_sync_folder_mutex;
fs::path g_sync_folder;

}  // namespace

// Applies to later calls of the one-argument get_file_hash; an empty path turns the detour through
// FileBelow off.
void read_sync_folder_files_through(const fs::path& sync_folder) {
    std::lock_guard lock(g_sync_folder_mutex);
    g_sync_folder = sync_folder;
}

// Returns nullopt after logging when the file cannot be opened or read. The registered folder is
// copied under the lock, so no lock is held while a file is being read.
std::optional<std::string> get_file_hash(const fs::path& file_path) {
    fs::path sync_folder;
    {
        std::lock_guard lock(g_sync_folder_mutex);
        sync_folder = g_sync_folder;
    }
    // Paths below the registered folder go through FileBelow; the folder itself and anything
    // elsewhere take the plain open that follows.
    if (!sync_folder.empty() && file_path.is_absolute() &&
        is_same_or_below(file_path.string(), sync_folder.string()) &&
        file_path.lexically_normal() != sync_folder.lexically_normal()) {
        return get_file_hash(sync_folder, file_path);
    }
    // Opened without waiting: a FIFO in a file's place is refused, never
    // waited on.
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        log_hash_failure("a", errno, file_path);
        return std::nullopt;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    // A folder opens and fails at the read, as ever.
    const bool readable_kind = stated && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    // The flag served the open alone and is taken off again, so that the reads wait for their data
    // as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (!readable_kind || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        // A refused kind, such as a FIFO or a device, sets no errno of its own, so EINVAL is
        // logged for it; otherwise the error of the failed call is.
        log_hash_failure("a", readable_kind || !stated ? err : EINVAL, file_path);
        return std::nullopt;
    }
    return hash_of_descriptor(
        fd, file_path,
        S_ISREG(st.st_mode) ? std::optional<std::int64_t>(st.st_size) : std::nullopt);
}

std::optional<std::string> get_file_hash(const fs::path& folder, const fs::path& file_path) {
    return get_file_hash(FileBelow::open(folder, file_path), file_path);
}

// Takes over the opened file: release() passes the descriptor on to hash_of_descriptor, which
// closes it. A failed open also arrives here, and its reason is logged.
std::optional<std::string> get_file_hash(FileBelow file, const fs::path& file_path) {
    if (!file) {
        try {
            throw std::runtime_error(file_path.string() + ": " + file.why());
        } catch (const std::exception&) {
            logger::logger().exception(
                "Exception during hash calc(a) for file: " + file_path.string(), &log_params);
        }
        return std::nullopt;
    }
    return hash_of_descriptor(file.release(), file_path);
}

namespace {

std::mutex g_open_probe_mutex;
// When set, its answer replaces the real open in both forms of is_locked; true means the file
// opens.
std::function<bool(const fs::path&)> g_open_probe;

bool opens(const fs::path& filepath) {
    {
        std::lock_guard lock(g_open_probe_mutex);
        // The probe runs while the mutex is held, so it must not call set_open_probe or is_locked
        // itself.
        if (g_open_probe) return g_open_probe(filepath);
    }
    // Never waits: a FIFO opens at once.
    const int fd = ::open(filepath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8_sequence(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // Bounds of the second byte, narrowed below for some first bytes: after E0 and F0 lower values
    // would be overlong forms, and after F4 higher ones would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could begin nothing but overlong forms of ASCII, so the two-byte range starts at
    // C2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed; this test must precede the
    // reads of the bytes that follow.
    if (i + n > t.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

void set_open_probe(std::function<bool(const fs::path&)> probe) {
    std::lock_guard lock(g_open_probe_mutex);
    g_open_probe = std::move(probe);
}

// A missing file is not locked. For an existing one every failed open counts as a lock, a refused
// permission included.
bool is_locked(const fs::path& filepath) {
    std::error_code ec;
    if (!fs::exists(filepath, ec)) return false;
    if (opens(filepath)) return false;
    logger::logger().info(filepath.string() + " File is locked", &log_params);
    return true;
}

bool is_locked(const fs::path& folder, const fs::path& filepath) {
    {
        std::unique_lock lock(g_open_probe_mutex);
        if (g_open_probe) {
            // Released first, because is_locked reaches opens(), which takes this same mutex, and
            // std::mutex cannot be locked twice by one thread.
            lock.unlock();
            return is_locked(filepath);
        }
    }
    const FileBelow file = FileBelow::open(folder, filepath);
    // Gone, a link on its path or no regular file: not a lock; the open
    // for the upload refuses it and says why.
    if (file || file.error() != BelowError::unreadable) return false;
    logger::logger().info(filepath.string() + " File is locked", &log_params);
    return true;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) {
            // One U+FFFD stands for one byte, and the scan resumes at the next byte. A three-byte
            // character cut after two bytes therefore gives two marks. The result is always valid
            // UTF-8.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// nullopt means the name can sync. UTF-8 is tested first, so in the loop a byte below 0x80 is a
// whole character and never part of a longer one.
std::optional<std::string> unsyncable_name_reason(std::string_view name) {
    if (!is_valid_utf8(name)) return "its name is not valid UTF-8 text";
    for (unsigned char c : name) {
        if (c == '\\') return "its name contains a backslash (\\)";
        if (c < 0x20 || c == 0x7F) return "its name contains a control character";
    }
    return std::nullopt;
}

// The tests of unsyncable_name_reason without the backslash: "a\b" gets a reason there and nullopt
// here.
std::optional<std::string> unmendable_name_reason(std::string_view name) {
    if (!is_valid_utf8(name)) return "its name is not valid UTF-8 text";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "its name contains a control character";
    }
    return std::nullopt;
}

// Judges by the first 12 bytes alone, so a picture damaged further on still passes. A file that is
// shorter or cannot be opened fails the read and gives false. WebP is a RIFF container: its name
// stands at offset 8, after four bytes of size.
bool is_valid_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head)) return false;
    const std::string_view h(head, sizeof head);
    return h.starts_with("\x89PNG\r\n\x1a\n") || h.starts_with("\xff\xd8\xff") ||
           h.starts_with("GIF87a") || h.starts_with("GIF89a") || h.starts_with("BM") ||
           (h.starts_with("RIFF") && h.substr(8, 4) == "WEBP");
}

// ---- disk full ----

namespace {

std::mutex g_alert_mutex;
// A static inside the function is built on first use, so an alert can be installed even while
// other globals are being set up. Callers hold g_alert_mutex.
std::function<void()>& installed_alert() {
    static std::function<void()> alert;
    return alert;
}

}  // namespace

// Calls a copy after the lock is released, so a long-running alert does not block
// set_disk_full_alert and may itself install another.
void disk_full_alert() {
    std::function<void()> alert;
    {
        std::lock_guard lock(g_alert_mutex);
        alert = installed_alert();
    }
    if (alert) {
        alert();
    } else {
        logger::logger().error("The disk is full; no disk-full flow is installed", &log_params);
    }
}

void set_disk_full_alert(std::function<void()> alert) {
    std::lock_guard lock(g_alert_mutex);
    installed_alert() = std::move(alert);
}

}  // namespace orvacloud::utils

namespace orvacloud::utils {

namespace {

// Rounds the exact double to `places` decimals, an exact half to the even
// digit (printf rounds the exact binary value, ties to even).
double round_to(double value, int places) {
    if (!std::isfinite(value)) return value;
    if (places < 0) {
        // Negative places round before the decimal point: 1250 with -2 is 12.5 hundreds, which
        // goes to the even 12 and gives 1200 in the default rounding mode.
        const double scale = std::pow(10.0, -places);
        return std::nearbyint(value / scale) * scale;
    }
    char buf[512];
    // Two places turn 0.125 into 0.12 and 0.375 into 0.38, both exact halves.
    std::snprintf(buf, sizeof buf, "%.*f", std::min(places, 300), value);
    return std::strtod(buf, nullptr);
}

// Shortest text that reads back as the same double, with a decimal point.
std::string shortest_text(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, ec == std::errc() ? end : buf);
    // 5.0 comes out of to_chars as "5" and becomes "5.0". The "n" in the set keeps "nan" and "inf"
    // from getting decimals.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A whole value without decimals, others in their shortest form.
std::string unit_text(double value) {
    // The bound stays below the largest long long, about 9.22e18; converting a larger double would
    // be undefined. NaN and infinity fail the tests and take the other form.
    if (value == std::floor(value) && std::fabs(value) < 9.2e18) {
        return std::to_string(static_cast<long long>(value));
    }
    return shortest_text(value);
}

std::string size_text(double bytes, const std::string& bytes_text, int decimal_places,
                      double divisor) {
    // Each unit is worked out from the rounded value of the one below, so rounding carries
    // upwards.
    const double kb = round_to(bytes / divisor, decimal_places);
    const double mb = round_to(kb / divisor, decimal_places);
    const double gb = round_to(mb / divisor, decimal_places);
    // The comparisons are strict, so exactly one unit is shown in the smaller one: with 1024 as
    // divisor, 1024 bytes give "1024 B" and 1048576 give "1024 KB". 1536 bytes with two decimals
    // give "1.5 KB".
    if (gb > 1) return unit_text(gb) + " GB";
    if (mb > 1) return unit_text(mb) + " MB";
    if (kb > 1) return unit_text(kb) + " KB";
    return bytes_text + " B";
}

std::string size_text(const Json& bytes, int decimal_places, double divisor) {
    if (!bytes.is_number()) {
        logger::logger().info("Error occurred while fetching file size string - not a number: " +
                              bytes.dump());
        return "0 B";
    }
    // Used when the size stays in bytes. An integer keeps its own digits, while a floating 500.0
    // shows as "500.0 B"; the overload taking a double shows "500 B".
    const std::string text =
        bytes.is_number_float() ? shortest_text(bytes.get<double>()) : bytes.dump();
    return size_text(bytes.get<double>(), text, decimal_places, divisor);
}

// macOS shows sizes in decimal units, so a kilobyte is 1000 bytes there and 1024 elsewhere.
double mac_divisor() { return platform::is_darwin() ? 1000.0 : 1024.0; }

}  // namespace

std::string get_file_size_string(double file_size_in_bytes, int decimal_places) {
    return size_text(file_size_in_bytes, unit_text(file_size_in_bytes), decimal_places, 1024.0);
}

std::string get_file_size_string(const Json& file_size_in_bytes, int decimal_places) {
    return size_text(file_size_in_bytes, decimal_places, 1024.0);
}

std::string get_mac_disk_size(double file_size_in_bytes, int decimal_places) {
    return size_text(file_size_in_bytes, unit_text(file_size_in_bytes), decimal_places,
                     mac_divisor());
}

std::string get_mac_disk_size(const Json& file_size_in_bytes, int decimal_places) {
    return size_text(file_size_in_bytes, decimal_places, mac_divisor());
}

// Returns the DPI and its ratio to 96: 144 gives a scale of 1.5. Zero, negative and non-finite
// values fall back to 96 and 1.
std::pair<double, double> scaling_from_dpi(double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0) return {96.0, 1.0};
    return {dpi, dpi / 96.0};
}

std::optional<StorageInfo> get_storage_info(const std::filesystem::path& drive) {
    // Without a drive, the one that holds the local application data is measured.
    const auto where = drive.empty() ? platform::local_app_data() : drive;
    auto usage = platform::disk_usage(where);
    if (!usage) return std::nullopt;
    StorageInfo info{usage->total, usage->used, usage->free, 0.0};
    if (usage->total > 0) {
        // Rounds to one decimal: 1 used of 3 is 333.3 thousandths, rounded to 333, which gives
        // 33.3. A total of 0 skips the division and leaves 0.
        info.percent = std::round(1000.0 * static_cast<double>(usage->used) /
                                  static_cast<double>(usage->total)) /
                       10.0;
    }
    return info;
}

}  // namespace orvacloud::utils
