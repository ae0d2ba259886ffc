// The first listing of a whole tree of 10,000 and 100,000 objects served
// page by page by the local service double into the database, in objects
// per second, against plain batched SQLite inserts of the same rows on the
// same machine in the same run.  Sizes 10x apart show how the cost grows.
#include <string>

#include "app_phase/app_phase.h"
#include "listing_fixture.h"
#include "sync_engine/initial.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

void BM_InitialListing(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    // The root and the folders are listed first, then the files.
    std::vector<Json> folders = f.tree(objects, true, false);
    folders.insert(folders.begin(), Json{{"objectKey", f.root_key},
                                         {"objectName", "Root"},
                                         {"objectType", "FU"},
                                         {"parentObjectKey", nullptr},
                                         {"status", "A"}});
    Json answers = ListingFixture::pages(folders, [&](int page) {
        return "sync/full?objectKey=" + f.root_key + "&type=W&page=" + std::to_string(page);
    });
    for (auto& a : ListingFixture::pages(f.tree(objects, false, true), [](int page) {
             return "sync/full?type=F&page=" + std::to_string(page);
         })) {
        answers.push_back(std::move(a));
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_mirror(false);
        app_phase::set_app_phase(app_phase::StateEnum::initial_logged_in, 0, std::nullopt,
                                 std::nullopt);
        f.service->script("nmsFullSyncAPI", answers);
        state.ResumeTiming();
        if (sync_engine::fetch_initial_objects(kUser, false, std::vector{f.root_key}, {}) !=
            ReturnCode::success) {
            state.SkipWithError("the listing failed");
        }
    }
    // The listed objects and the root.
    if (f.stored() < objects + 1) state.SkipWithError("the listing did not store every object");
    state.SetItemsProcessed(state.iterations() * objects);
}

void BM_RawBatchedInsert(benchmark::State& state) {
    raw_batched_insert(state, fixture().dir / "data" / "raw.db");
}

}  // namespace

// 1,000,000 objects do not fit in one scripted answer list of the double.
BENCHMARK(BM_InitialListing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawBatchedInsert)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_MAIN();
