// The resident memory of the client after delta runs over a stored tree of
// 0, 10,000, 100,000 and 1,000,000 objects (folders of 99 downloaded
// files), sizes in this order in one process, as a client's tree grows:
// the whole process's resident set after three scheduled ticks, against
// 256 MiB at 1,000,000 objects, and the growth above the empty client per
// object against 250 bytes.  Each figure is given beside its limit
// ("..._limit"), and "within" is 1 when the figures hold.  Where the memory
// is: "heap_in_use_MiB" is what the allocator holds for the process's live
// blocks, "sqlite_MiB" the part SQLite holds (its page caches and prepared
// statements) and "page_cache_KiB" the pages the client's connection keeps
// between calls.  Then the time of a refill of the tree caches from the
// stored tree of 1,000,000 objects, as a start does it, and of the image a
// session's end keeps of them and the next start takes back instead.
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "local_store/tree_caches.h"
#include "sync_engine/schedule.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kRssLimitMiB = 256;
constexpr double kBytesPerObjectLimit = 250;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// VmRSS of /proc/self/status, in bytes.
double resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    }
    return 0;
}

void tick() {
    fixture().service->script("nmsSyncDeltaAPI", ListingFixture::pages({}, [](int page) {
                                  return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                              }));
    sync_engine::run_scheduled_tick(kUser);
}

// The objects the stored tree holds now.
int stored = -1;

void BM_ResidentAfterDeltaRuns(benchmark::State& state) {
    static double empty_client = 0;
    const int objects = static_cast<int>(state.range(0));
    auto& f = fixture();
    for (auto _ : state) {
        f.store_tree(objects);
        for (int i = 0; i < 3; ++i) tick();
    }
    const double rss = resident_bytes();
    if (objects == 0) empty_client = rss;
    state.counters["rss_MiB"] = rss / kMiB;
    state.counters["heap_in_use_MiB"] = static_cast<double>(::mallinfo2().uordblks) / kMiB;
    sqlite3_int64 sqlite_now = 0;
    sqlite3_int64 sqlite_peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_now, &sqlite_peak, 0);
    state.counters["sqlite_MiB"] = static_cast<double>(sqlite_now) / kMiB;
    state.counters["page_cache_KiB"] =
        static_cast<double>(DesktopDB::get_instance()->page_cache_bytes()) / 1024;
    bool within = true;
    if (objects >= 1000000) {
        state.counters["rss_MiB_limit"] = kRssLimitMiB;
        within = rss / kMiB <= kRssLimitMiB;
    }
    if (objects > 0 && empty_client > 0) {
        const double per_object = (rss - empty_client) / objects;
        state.counters["bytes_per_object"] = per_object;
        state.counters["bytes_per_object_limit"] = kBytesPerObjectLimit;
        within = within && per_object <= kBytesPerObjectLimit;
    }
    state.counters["within"] = within ? 1 : 0;
    state.counters["stored"] = objects;
    stored = objects;
}

// The refill a start makes: the whole stored tree read into the tree
// caches, which take the place of the caches held before.
void BM_TreeCacheRefill(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    if (stored != objects) {
        fixture().store_tree(objects);
        stored = objects;
    }
    for (auto _ : state) {
        if (local_store::cache_object_metadata() != ReturnCode::success)
            state.SkipWithError("the refill failed");
    }
    state.counters["rss_MiB"] = resident_bytes() / kMiB;
    state.counters["stored"] = objects;
}

// What a start does instead when the last session kept the caches: the
// same tree's caches written to a file's bytes (as a session's end does)
// and taken back from them, each timed; "image_MiB" is the bytes' size.
void BM_TreeCacheImage(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    if (stored != objects) {
        fixture().store_tree(objects);
        stored = objects;
    }
    if (local_store::cache_object_metadata() != ReturnCode::success) {
        state.SkipWithError("the refill failed");
        return;
    }
    local_store::TreeCaches tree;
    {
        auto [paths, lists] = local_store::state().caches.tree_copy();
        for (const auto& [key, files] : lists)
            for (const auto& f : files) tree.append_file(key, f.objectName, f.path);
        for (const auto& [path, record] : paths) tree.put_path(path, record);
        tree.shrink();
    }
    std::string bytes;
    double write_seconds = 0;
    for (auto _ : state) {
        bytes.clear();
        const auto start = std::chrono::steady_clock::now();
        tree.write_image("bench", [&](std::string_view piece) { bytes.append(piece); });
        write_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        local_store::TreeCaches taken;
        const bool read = taken.read_image("bench", std::string_view(bytes));
        if (!read || taken.path_count() != tree.path_count())
            state.SkipWithError("the image was not taken back");
    }
    state.counters["write_ms"] = 1000 * write_seconds / static_cast<double>(state.iterations());
    state.counters["image_MiB"] = static_cast<double>(bytes.size()) / kMiB;
    state.counters["paths"] = static_cast<double>(tree.path_count());
}

}  // namespace

BENCHMARK(BM_ResidentAfterDeltaRuns)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_TreeCacheRefill)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TreeCacheImage)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
