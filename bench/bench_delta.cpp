// A delta run applying 100,000 listed changes (new folders and files)
// served page by page by the local service double, in objects per second, against plain
// batched SQLite inserts of the same rows on the same machine in the same
// run.  Sizes 10x apart show how the cost grows.  The raw inserts give the
// ratio of the two in CPU of the whole process ("run_to_raw_cpu") beside its
// limit of 3, and "within" is 1 when it holds.
#include <map>
#include <string>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr double kRatioLimit = 3;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// CPU seconds of one delta run, by size.
std::map<int, double>& run_cpu() {
    static std::map<int, double> m;
    return m;
}

void BM_DeltaRun(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    const Json answers = ListingFixture::pages(f.tree(objects), [](int page) {
        return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
    });
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_mirror(true);
        f.service->script("nmsSyncDeltaAPI", answers);
        // The caches follow the emptied mirror, as they would after any
        // run: an earlier size's files must not look like copies to make.
        local_store::refresh_object_metadata_cache();
        auto rows = local_store::fetch_user_data(kUser);
        state.ResumeTiming();
        const double before = process_cpu_seconds();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
        run_cpu()[objects] = process_cpu_seconds() - before;
    }
    if (f.stored() < objects) state.SkipWithError("the run did not store every listed object");
    state.SetItemsProcessed(state.iterations() * objects);
}

void BM_RawBatchedInsert(benchmark::State& state) {
    double cpu = 0;
    raw_batched_insert(state, fixture().dir / "data" / "raw.db", &cpu);
    const int objects = static_cast<int>(state.range(0));
    if (run_cpu().count(objects) && cpu > 0) {
        const double ratio = run_cpu()[objects] / cpu;
        state.counters["run_to_raw_cpu"] = ratio;
        state.counters["run_to_raw_cpu_limit"] = kRatioLimit;
        state.counters["within"] = ratio <= kRatioLimit ? 1 : 0;
    }
}

}  // namespace

BENCHMARK(BM_DeltaRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawBatchedInsert)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_MAIN();
