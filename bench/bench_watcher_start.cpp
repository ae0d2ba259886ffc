// The memory of a persistent observer's start on a large tree whose state
// was saved by an earlier run (nothing changed since): the resident memory
// before the start, its peak during the start and its level once watching
// runs, and the bytes each recorded entry takes.
//
// Usage: bench_watcher_start [ENTRIES] (default 100000).  The tree (folders
// of 100 entries) is made in a scratch folder and removed at the end; set
// ORVACLOUD_BENCH_START_TREE to an existing folder to make it there once and
// keep it for the next run (a tree of a million entries takes minutes).
// Notifications are off (the folders are polled) so that the figures hold
// the observer's own memory only.
#include <stdlib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_support.h"
#include "polling/observer.h"
#include "polling/snapshot.h"
#include "watcher/observer.h"

using namespace orvacloud;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kPerFolder = 100;

class NoHandler : public polling::EventHandler {};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void trim() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Folders of 100 entries (the folder and 99 files) below `root`; a folder
// marks the tree complete.
void make_tree(const fs::path& root, long entries) {
    if (fs::exists(root / ".complete")) return;
    const long folders = std::max(1L, entries / kPerFolder);
    for (long f = 0; f < folders; ++f) {
        const fs::path folder =
            root / ("folder " + std::to_string(f / 100)) / ("album " + std::to_string(f % 100));
        fs::create_directories(folder);
        for (long i = 0; i + 1 < kPerFolder; ++i) {
            std::ofstream(folder / ("photo " + std::to_string(i) + ".jpg")) << i;
        }
    }
    fs::create_directories(root / ".complete");
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    bench::prepare_environment();
    const char* kept = std::getenv("ORVACLOUD_BENCH_START_TREE");
    const fs::path root =
        kept ? fs::path(kept) / std::to_string(entries) : bench::work_dir() / "tree";
    auto t0 = Clock::now();
    make_tree(root, entries);
    std::cout << "tree ready in " << std::chrono::duration<double>(Clock::now() - t0).count()
              << " s\n";

    polling::ObserverOptions options;
    options.make_notifier = [] { return nullptr; };
    const std::string saved = (bench::work_dir() / "watcher-state").string();
    {
        // The earlier run: its state is saved at its stop.
        watcher::PersistantObserver earlier(saved, -1, options);
        earlier.schedule(std::make_shared<NoHandler>(), root.string());
        earlier.start();
        earlier.stop();
        earlier.join();
    }
    trim();
    const long before = status_kib("VmRSS");
    reset_peak();
    t0 = Clock::now();
    watcher::PersistantObserver observer(saved, -1, options);
    observer.schedule(std::make_shared<NoHandler>(), root.string());
    observer.start();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = status_kib("VmHWM");
    const long steady = status_kib("VmRSS");

    const polling::DirSnapshot snap = polling::DirSnapshot::take(root.string());
    const double per_entry =
        static_cast<double>(snap.memory_bytes()) / static_cast<double>(snap.size());
    observer.stop_on_corrupt();  // ends watching, writes nothing
    observer.join();

    std::printf("entries                  %zu\n", snap.size());
    std::printf("snapshot file            %.1f MiB\n",
                static_cast<double>(fs::file_size(saved)) / (1 << 20));
    std::printf("recorded entry           %zu bytes (snapshot: %.1f bytes per entry)\n",
                sizeof(polling::Node), per_entry);
    std::printf("start                    %.2f s\n", took);
    std::printf("resident before start    %.1f MiB\n", mib(before));
    std::printf("peak during start        %.1f MiB (+%.1f)\n", mib(peak), mib(peak - before));
    std::printf("resident once watching   %.1f MiB (+%.1f)\n", mib(steady), mib(steady - before));
    std::printf("peak / watching          %.2f (added: %.2f)\n",
                static_cast<double>(peak) / static_cast<double>(steady),
                static_cast<double>(peak - before) / static_cast<double>(steady - before));

    std::error_code ec;
    fs::remove_all(bench::work_dir(), ec);
    return 0;
}
