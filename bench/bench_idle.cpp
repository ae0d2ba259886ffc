// What a signed-in client with nothing to do costs, on stored trees of
// 10,000 to 1,000,000 objects (folders of 99 downloaded files):
// - one scheduled tick (a delta run that lists no change, then the tick's
//   own statements), the median of 20 in CPU milliseconds of the whole
//   process, against the limit of 10 ms and against 1.5 times the tick at
//   10,000 objects (the tick must not grow with the tree);
// - the idle client: the watcher on the same tree on disk plus one tick a
//   minute, in percent of a core over the period against 0.1%.  The period
//   is 60 s; ORVACLOUD_BENCH_IDLE_SECONDS sets another.
// Each figure is given beside its limit ("..._limit"), and "within" is 1
// when the figure holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "listing_fixture.h"
#include "shared_state/config.h"
#include "sync_engine/schedule.h"
#include "watcher/observer.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr double kTickLimitMs = 10;
constexpr double kTickGrowthLimit = 1.5;
constexpr double kIdleLimitPercent = 0.1;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// The stored tree of the last call, kept while the size stays.
void stored_tree(int objects) {
    static int stored = -1;
    if (stored == objects) return;
    auto& f = fixture();
    f.store_tree(objects);
    stored = objects;
}

// The listing has nothing new: one empty page.
void script_empty_listing() {
    fixture().service->script("nmsSyncDeltaAPI", ListingFixture::pages({}, [](int page) {
                                  return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                              }));
}

void tick() {
    script_empty_listing();
    sync_engine::run_scheduled_tick(kUser);
}

std::map<int, double>& tick_ms_by_size() {
    static std::map<int, double> m;
    return m;
}

void BM_NoChangeTick(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    stored_tree(objects);
    // The tree was written past the client: the first ticks see all of it,
    // as the client's own earlier runs would have.
    tick();
    tick();
    // The median tick: one tick slowed by the loaded machine must not move it.
    std::vector<double> ticks;
    for (auto _ : state) {
        state.PauseTiming();
        script_empty_listing();
        state.ResumeTiming();
        const double before = process_cpu_seconds();
        sync_engine::run_scheduled_tick(kUser);
        ticks.push_back(process_cpu_seconds() - before);
    }
    std::sort(ticks.begin(), ticks.end());
    const double ms = ticks.empty() ? 0 : 1000 * ticks[ticks.size() / 2];
    tick_ms_by_size()[objects] = ms;
    state.counters["tick_cpu_ms"] = ms;
    state.counters["tick_cpu_ms_limit"] = kTickLimitMs;
    bool within = ms <= kTickLimitMs;
    auto& by_size = tick_ms_by_size();
    if (objects > 10000 && by_size.count(10000)) {
        const double growth = ms / by_size[10000];
        state.counters["growth_from_10k"] = growth;
        state.counters["growth_limit"] = kTickGrowthLimit;
        within = within && growth <= kTickGrowthLimit;
    }
    state.counters["within"] = within ? 1 : 0;
    state.counters["stored"] = objects;
}

// The files of the stored tree on disk (empty), where they are missing.
void files_on_disk(int objects) {
    const std::string home = fixture().tree_home();
    for (int n = 1; n < objects; ++n) {
        if (n % (kFilesPerFolder + 1) == 0) continue;
        const std::string path = utils::join_path(
            utils::join_path(home, "Folder " + std::to_string(n / (kFilesPerFolder + 1))),
            "photo " + std::to_string(n) + ".jpg");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
}

class NoHandler : public polling::EventHandler {};

void BM_IdleClient(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    stored_tree(objects);
    files_on_disk(objects);
    tick();
    tick();
    const char* env = std::getenv("ORVACLOUD_BENCH_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    const std::string root = fixture().tree_home();
    const auto snapshot = (fixture().dir / "watcher-snapshot").string();
    {
        // The state of the tree as an earlier run left it: no replay at start.
        watcher::PersistantObserver earlier(snapshot, -1);
        earlier.schedule(std::make_shared<NoHandler>(), root);
        earlier.start();
        earlier.stop();
        earlier.join();
    }
    for (auto _ : state) {
        watcher::PersistantObserver observer(snapshot, -1);
        observer.schedule(std::make_shared<NoHandler>(), root);
        observer.start();
        const double cpu0 = process_cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        const auto end = w0 + std::chrono::duration<double>(seconds);
        // One tick at the start of every minute, as the schedule runs them.
        for (auto next = w0; next < end; next += std::chrono::seconds(60)) {
            std::this_thread::sleep_until(next);
            tick();
        }
        std::this_thread::sleep_until(end);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double percent = 100.0 * (process_cpu_seconds() - cpu0) / wall;
        state.counters["idle_percent_of_core"] = percent;
        state.counters["idle_percent_limit"] = kIdleLimitPercent;
        state.counters["within"] = percent < kIdleLimitPercent ? 1 : 0;
        state.counters["idle_seconds"] = wall;
        observer.stop_on_corrupt();
        observer.join();
    }
    state.counters["stored"] = objects;
}

}  // namespace

BENCHMARK(BM_NoChangeTick)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_IdleClient)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
