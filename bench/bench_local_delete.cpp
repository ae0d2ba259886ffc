// 1,000 files deleted in the sync folder, sent to the service's trash by the
// change processor, on a stored tree of 10,000 and of 1,000,000 objects
// (folders of 99 downloaded files): the CPU of the whole process over the
// processing (its pauses between steps left out), and the figure at
// 1,000,000 against 1.5 times the one at 10,000 (the work of a deletion must
// not grow with the tree).  "within" is 1 when the figure holds.

#include <map>
#include <mutex>
#include <string>

#include "change_event_handler/change_event_handler.h"
#include "listing_fixture.h"
#include "local_store/records.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr int kDeletions = 1000;
constexpr double kGrowthLimit = 1.5;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

void BM_LocalDeletions(benchmark::State& state) {
    static std::map<int, double> seconds_by_size;
    const int objects = static_cast<int>(state.range(0));
    auto& f = fixture();
    change_event_handler::set_sleep([](double) {});
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.store_tree(objects);
        // The caches hold the tree, as after the client's own runs.
        local_store::cache_object_metadata();
        const std::string home = f.tree_home();
        Json answers = Json::array();
        int queued = 0;
        for (int n = 1; queued < kDeletions; ++n) {
            if (n % (kFilesPerFolder + 1) == 0) continue;
            const std::string folder =
                utils::join_path(home, "Folder " + std::to_string(n / (kFilesPerFolder + 1)));
            local_store::set_nms_events(
                EventEnum::evt_delete, false,
                utils::join_path(folder, "photo " + std::to_string(n) + ".jpg"), std::nullopt);
            answers.push_back({{"status", 200}, {"body", Json::object()}});
            ++queued;
        }
        f.service->script("nmsMetadataOperationAPI", answers);
        std::mutex engine_lock;
        state.ResumeTiming();
        const double before = process_cpu_seconds();
        change_event_handler::process_nms_events(kUser, "Bench", engine_lock);
        cpu += process_cpu_seconds() - before;
    }
    const auto trashed = DesktopDB::get_instance()
                             ->select_query("SELECT count(*) FROM object_metadata WHERE status='T'")
                             .at(0)
                             .at(0)
                             .as_int();
    if (trashed != kDeletions) state.SkipWithError("not every deletion reached the trash");
    const double per_run = cpu / static_cast<double>(state.iterations());
    seconds_by_size[objects] = per_run;
    state.counters["cpu_s"] = per_run;
    if (objects > 10000 && seconds_by_size.count(10000)) {
        const double growth = per_run / seconds_by_size[10000];
        state.counters["growth_from_10k"] = growth;
        state.counters["growth_limit"] = kGrowthLimit;
        state.counters["within"] = growth <= kGrowthLimit ? 1 : 0;
    }
    state.counters["stored"] = objects;
}

}  // namespace

BENCHMARK(BM_LocalDeletions)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_MAIN();
