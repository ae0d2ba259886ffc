// Trees as users hold them, for the benchmarks that prepare a whole synced
// state (the service's drive, the client's store and the sync folder):
// - "flat": folders of 99 files of distinct content, as the listing
//   benchmarks use;
// - "mixed": the same folders, with what real trees add to them: in every
//   folder one empty file (`__init__.py`, all of them identical) and a file
//   copied from a photo of the folder before (groups of identical content),
//   one file in fifty with a long name (200 characters), and one chain of
//   folders 30 deep, with a file at the bottom, for every 10,000 objects.
// Each item is a path below the sync folder with its content (files) or none
// (folders); folders come before what they hold.
#pragma once

#include <string>
#include <vector>

namespace orvacloud::bench {

struct TreeItem {
    std::string path;
    bool folder = false;
    std::string content;
};

enum class TreeShape { flat, mixed };

inline constexpr int kShapeFilesPerFolder = 99;
inline constexpr int kShapeChainDepth = 30;

inline const char* shape_name(TreeShape shape) {
    return shape == TreeShape::flat ? "flat" : "mixed";
}

// About `objects` items (folders and files counted alike) of `shape`.
inline std::vector<TreeItem> make_tree(int objects, TreeShape shape) {
    std::vector<TreeItem> items;
    items.reserve(static_cast<std::size_t>(objects) + 64);
    const bool mixed = shape == TreeShape::mixed;
    const std::string long_tail(180, 'x');
    int n = 0;
    for (int folder = 0; n < objects; ++folder) {
        const std::string dir = "Folder " + std::to_string(folder);
        items.push_back({dir, true, {}});
        ++n;
        if (mixed && folder % 100 == 99) {
            // A chain of folders 30 deep with a file at its bottom.
            std::string deep = dir;
            for (int d = 1; d <= kShapeChainDepth && n < objects; ++d, ++n) {
                deep += "/level " + std::to_string(d);
                items.push_back({deep, true, {}});
            }
            if (n < objects) {
                items.push_back({deep + "/bottom.txt", false, "the bottom of " + deep + "\n"});
                ++n;
            }
        }
        for (int f = 0; f < kShapeFilesPerFolder && n < objects; ++f, ++n) {
            const std::string id = std::to_string(n);
            if (mixed && f == 0) {
                items.push_back({dir + "/__init__.py", false, {}});
            } else if (mixed && f == 1 && folder > 0) {
                // A copy of a photo of the folder before: same size, same MD5.
                items.push_back({dir + "/copy of photo.jpg", false,
                                 "photo of folder " + std::to_string(folder - 1) + "\n"});
            } else if (mixed && f == 2) {
                items.push_back({dir + "/photo.jpg", false,
                                 "photo of folder " + std::to_string(folder) + "\n"});
            } else if (mixed && n % 50 == 0) {
                items.push_back({dir + "/notes " + id + " " + long_tail + ".txt", false,
                                 "long-named file " + id + "\n"});
            } else {
                items.push_back({dir + "/photo " + id + ".jpg", false, "photo " + id + "\n"});
            }
        }
    }
    return items;
}

}  // namespace orvacloud::bench
