// The platform layer: what the client needs of the operating system, behind
// small functions with a working stand-in on every system we build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace orvacloud::platform {

// "win32", "darwin" or "linux": the names the run-time branches test, from
// the system the program was built for.  The environment variable
// ORVACLOUD_PLATFORM="win32" or "darwin" runs another system's branches
// (with the stand-ins of this layer), which is how tests reach them.
std::string name();
bool is_win32();
bool is_darwin();
bool is_linux();

// Whether the system runs 64-bit programs: on Windows the environment
// variable PROGRAMFILES(X86) is set (not empty); elsewhere the machine name
// says 64 bits.  ORVACLOUD_SYSTEM_BITS=32 forces false (tests).
bool is_64bit_system();

// Whether the file system compares path names without regard to letter
// case: on Windows (ORVACLOUD_PATHS_IGNORE_CASE=1 forces it, for tests).
bool paths_ignore_case();

// Path separator of the platform branch that runs ("\\" for win32 on
// Windows itself; "/" everywhere else, since the stand-ins use the host's).
char separator();

// Value of an environment variable, or nullopt when unset.
std::optional<std::string> env(const char* key);

// The folder named by LOCALAPPDATA; where it is unset, the XDG data home
// ($XDG_DATA_HOME, else $HOME/.local/share) stands in.
std::filesystem::path local_app_data();

// The per-user application folder: win32 and linux LOCALAPPDATA/OrvaCloud
// (on Linux usually unset: the XDG data home's OrvaCloud), darwin
// $HOME/Library/Application Support/OrvaCloud.
std::filesystem::path app_folder();

// The running program's own file; empty when the system cannot tell.
std::filesystem::path executable_path();

// Rename that never replaces an existing target.  Returns false (and sets
// `error`) when the target exists or the rename fails.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error);

// Memory for large file contents, `size` bytes in whole pages, backed by
// huge pages where the system offers them; null when none is left.
void* map_large_block(std::size_t size);
void unmap_large_block(void* block, std::size_t size);
// The block's contents are not needed any more: the system may take its
// pages back whenever it runs short (they then read as zeros), and until
// it does, using them again costs no fresh pages.
void discard_contents(void* block, std::size_t size);

// Reads up to `count` bytes at `offset` of an open file into `out`, without
// its stream position, so several threads may read one file at once; gives
// how many (fewer only at the end of the file), or -1 with errno set.
std::int64_t read_at(std::FILE* file, std::int64_t offset, std::size_t count, char* out);

}  // namespace orvacloud::platform
