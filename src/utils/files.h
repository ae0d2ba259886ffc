// Utilities the core calls: file-type glyphs and path helpers.  No Qt here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "utils/open_below.h"

namespace orvacloud::utils {

// Colour of a glyph: red, green, blue, alpha, each from 0 to 1.
using IconColor = std::array<double, 4>;

// The icon-font glyph (UTF-8 text of one code point) and its colour for a
// tray row, chosen by the MIME main type and, for "application", by the
// extension of the name.  "folder" gives "{" in amber.
std::pair<std::string, IconColor> get_file_icon(std::string_view file_name,
                                                std::string_view mime_type);

// True when the absolute, normalised form of `filepath` or any folder above
// it up to the root is an element of `dir_set`: whole components, compared
// exactly, or without regard to letter case where the file system ignores it.
bool find_parent_exists(const std::string& filepath, const std::set<std::string>& dir_set);

// The normalised text of a path as find_parent_exists compares it: absolute,
// "." and ".." resolved lexically, no trailing separator (except the root).
std::string normalised_path(const std::string& path);

// Number of Unicode code points in UTF-8 text (lengths of local paths are
// measured in characters, not bytes).  Invalid bytes count one each.
std::size_t char_length(std::string_view text);
// The first `count` code points of UTF-8 text.
std::string char_prefix(std::string_view text, std::size_t count);
// The last `count` code points of UTF-8 text.
std::string char_suffix(std::string_view text, std::size_t count);

// A name that may become one element of a local path: not empty, not "."
// or "..", and free of '/', '\\', NUL and other control characters.
bool is_safe_component(std::string_view name);

// The sync folder's name: on win32 "OC-" + the first 8 characters of the
// first name + "-" + the last 4 characters of the user id; a first name
// holding a character that a file name cannot hold (separators, ':', '*',
// '?', '"', '<', '>', '|', control characters) is left out, and such
// characters of the id too; "OrvaCloud" on darwin.  Always one path
// component, whatever the names hold.
std::string sync_folder_name(const std::optional<std::string>& first_name,
                             const std::string& user_id);
// The win32 form on every platform.
std::string windows_sync_folder_name(const std::optional<std::string>& first_name,
                                     const std::string& user_id);

// Label markup that shows `text` literally: "&" -> "&amp;", "[" -> "&bl;",
// "]" -> "&br;".  Names from the user or the service are escaped with it
// before they are put into markup, so no name can add a tag.
std::string escape_markup(std::string_view text);

// `folder` joined with `name` by the platform's separator.
std::string join_path(std::string_view folder, std::string_view name);

// The folder part of a local path (empty when it holds no separator; a root
// stays a root).
std::string local_dirname(const std::string& path);
// The last component of a local path, as written (no normalisation).
std::string local_basename(const std::string& path);

// True when `path` is `root` or lies below it, compared component by
// component after lexical normalisation (no file system access).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// True when `path` is a folder reached from `root` without a link on the
// way: `root` is a folder (its own path taken as it is), and `path` is
// `root` or lies below it with it and every folder between a folder on
// disk, none of them a link.
bool is_folder_below(const std::filesystem::path& root, const std::filesystem::path& path);

// The last element of a path after normalisation ("" for a root).
std::string last_component(const std::string& path);

// True when `path` equals `base` or starts with `base` followed by a
// separator: whole components only, so /x/a matches /x/a/b but not /x/ab.
bool is_same_or_below(std::string_view path, std::string_view base);

// Incremental MD5 of content that arrives in pieces.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(std::string_view data);
    // Lower-case hexadecimal digest of everything given since the start or
    // the last reset; the object starts over afterwards.
    std::string hex();
    // The digest of everything given so far, leaving the object to go on.
    std::string hex_so_far() const;
    void reset();

private:
    void* ctx_;  // EVP_MD_CTX
};

// Lower-case hexadecimal SHA-256 of the text.
std::string sha256_hex(std::string_view text);

// Lower-case hexadecimal MD5 of the whole file; nullopt, after an error
// line in the log, when it cannot be opened or read.  A file below the
// sync folder set by `read_sync_folder_files_through` is read through it,
// as the two-argument form below reads it.
std::optional<std::string> get_file_hash(const std::filesystem::path& file_path);
// The sync folder whose files every component hashes through the folder
// itself, so that none follows a link below it (a folder swapped for a link
// to another place); set when the client learns where it is, empty for
// none.
void read_sync_folder_files_through(const std::filesystem::path& sync_folder);
// The same for a file of `folder` (the sync folder), read through it: no
// link on the way from `folder` is followed (see utils/open_below.h).
std::optional<std::string> get_file_hash(const std::filesystem::path& folder,
                                         const std::filesystem::path& file_path);
// The same for a file opened beforehand (which it closes); `file_path`
// names it in the log.
std::optional<std::string> get_file_hash(FileBelow file, const std::filesystem::path& file_path);

// The files hashed so far by the functions above in this process, and the
// bytes of the read buffers set up for them (a file's size, within 16 KiB
// to 1 MiB).
struct HashCounts {
    std::uint64_t files = 0;
    std::uint64_t buffer_bytes = 0;
};
HashCounts hash_counts();

// True when the file exists but cannot be opened for reading (logged as
// "<path> File is locked"); false when it opens or does not exist.
bool is_locked(const std::filesystem::path& filepath);
// The same for a file of `folder`, opened through it as get_file_hash
// does: a file reached only through a link, or that is no regular file,
// is no locked file (whoever opens it next refuses it).
bool is_locked(const std::filesystem::path& folder, const std::filesystem::path& filepath);
// Whether a file opens for reading; default: it opens.  Tests replace it
// (a test that runs as root opens every file); nullptr restores it.
void set_open_probe(std::function<bool(const std::filesystem::path&)> probe);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, fit to show or to put into JSON.
std::string printable_text(std::string_view text);
// Why the service cannot take `name` as the name of a file or folder: not
// UTF-8, a backslash, or a control character; nullopt when it can.
std::optional<std::string> unsyncable_name_reason(std::string_view name);
// The same without the backslash: why no repair of the name by the
// safe-name rule can make the service take it (not UTF-8, or a control
// character); nullopt when the name is fine or the repair mends it.
std::optional<std::string> unmendable_name_reason(std::string_view name);
// The most bytes of one file or folder name that the file systems the
// client runs on take.
inline constexpr std::size_t kMaxNameBytes = 255;

// True when the file starts as a PNG, JPEG, GIF, BMP or WebP image does;
// false for anything else, an empty file or one that cannot be read.
bool is_valid_image(const std::filesystem::path& path);

// The disk-full flow of the user interface (pause syncing, tell the user).
// Callable from any thread; the application installs the flow at start.
// Without one the call only logs.
void disk_full_alert();
void set_disk_full_alert(std::function<void()> alert);

}  // namespace orvacloud::utils

namespace orvacloud::utils {

// Size text in units of 1024: KB, MB and GB are each rounded to
// `decimal_places` from the value before them (an exact half to the even
// digit), and the first of GB, MB, KB that is greater than 1 is shown
// ("1.5 GB", "2 GB", "1075.1 KB"); otherwise the bytes ("500 B").  Exactly
// 1024^3 bytes gives "1024 MB".
std::string get_file_size_string(double file_size_in_bytes, int decimal_places = 1);
// The same for a JSON value; anything but a number logs and gives "0 B".
std::string get_file_size_string(const nlohmann::ordered_json& file_size_in_bytes,
                                 int decimal_places = 1);
// The same with the system's disk units: 1024 on win32, 1000 elsewhere.
std::string get_mac_disk_size(double file_size_in_bytes, int decimal_places = 1);
std::string get_mac_disk_size(const nlohmann::ordered_json& file_size_in_bytes,
                              int decimal_places = 1);

// (dpi, dpi / 96) of a display: the pair the windows are sized by.  A DPI
// the system could not tell (0, negative, not a number) gives (96, 1.0),
// so the factor is never 0.
std::pair<double, double> scaling_from_dpi(double dpi);

// Space of the volume that holds `drive` (any path on it; by default the
// client's data folder): `total`, `used`, `free` in bytes and the used
// share in per cent; nullopt ("unknown") when the volume cannot be asked.
struct StorageInfo {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0.0;
};
std::optional<StorageInfo> get_storage_info(const std::filesystem::path& drive = {});

}  // namespace orvacloud::utils
