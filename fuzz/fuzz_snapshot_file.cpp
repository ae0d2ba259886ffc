// libFuzzer target: the watcher's snapshot file.  Any bytes, as they come
// and with their checksum made right (so that the checks behind it are
// reached), are refused by the whole read and by the read a block at a time
// alike, with the same reason; what both accept names the same folders and
// is written back to a file that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "polling/snapshot.h"

namespace {

using orvacloud::polling::DirSnapshot;
using orvacloud::polling::SnapshotCodec;
using orvacloud::polling::SnapshotFile;
using orvacloud::polling::SnapshotFormatError;

// A file in the run's own folder (LOCALAPPDATA, set by scripts/fuzz.sh).
std::string scratch_file() {
    const char* dir = std::getenv("LOCALAPPDATA");
    return std::string(dir ? dir : ".") + "/fuzz-snapshot-file.snap";
}

void check(const std::string& bytes) {
    std::string whole_error;
    std::map<std::string, DirSnapshot> whole;
    try {
        whole = SnapshotCodec::read(bytes);
    } catch (const SnapshotFormatError& e) {
        whole_error = e.what();
    }
    const std::string file = scratch_file();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    try {
        SnapshotFile blocks(file);
        if (!whole_error.empty() || blocks.folder_count() != whole.size()) std::abort();
        for (const auto& [path, snap] : whole) {
            if (!blocks.has_folder(path) || blocks.has_state(path) == snap.empty()) std::abort();
        }
    } catch (const SnapshotFormatError& e) {
        if (whole_error != e.what()) std::abort();
        return;
    }
    std::vector<std::pair<std::string, const DirSnapshot*>> folders;
    for (const auto& [path, snap] : whole) folders.emplace_back(path, &snap);
    const auto again = SnapshotCodec::read(SnapshotCodec::write(folders));
    if (again.size() != whole.size()) std::abort();
    for (const auto& [path, snap] : whole) {
        const auto it = again.find(path);
        if (it == again.end() || it->second.size() != snap.size()) std::abort();
        if (!orvacloud::polling::diff(snap, it->second).empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    check(SnapshotCodec::resign(bytes));
    return 0;
}
