// libFuzzer target: the tree caches' image kept over a restart.  Any bytes,
// with their checksum made right (so that the checks behind it are
// reached), are refused or give caches whose lookups and changes stay
// within their tables; what is taken is written again to an image that
// reads as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "local_store/tree_caches.h"

namespace {

using orvacloud::local_store::TreeCaches;

constexpr std::string_view kMark = "fuzz";

bool take(TreeCaches& tree, const std::string& bytes) { return tree.read_image(kMark, bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    TreeCaches::seal_image(bytes);
    TreeCaches tree;
    if (!take(tree, bytes)) {
        if (tree.path_count() != 0 || tree.list_count() != 0) std::abort();
        return 0;
    }
    // Rows made to pass (two of one path, say) need not be found again as
    // a whole read would find them: only that every lookup stays within
    // the tables, which the sanitizers watch.
    const auto paths = tree.paths();
    const auto lists = tree.lists();
    for (const auto& [path, record] : paths) (void)tree.path(path);
    for (const auto& [key, files] : lists) (void)tree.list(key);
    std::string again;
    tree.write_image(kMark, [&](std::string_view piece) { again.append(piece); });
    TreeCaches copy;
    if (!take(copy, again) || copy.paths() != paths || copy.lists() != lists) std::abort();
    // Changes reach only rows within the tables.
    for (const auto& [path, record] : paths) tree.erase_path(path);
    for (const auto& [key, files] : lists) {
        tree.append_file(key, "added", "/fuzz/");
        tree.set_list(key, {});
    }
    tree.put_path("/fuzz/added", {});
    tree.shrink();
    return 0;
}
