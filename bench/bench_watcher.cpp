// The watcher on trees of 10,000 and 100,000 files (in folders of 100):
// - one full poll (a walk into a snapshot and its comparison with the last
//   one) against a plain stat walk of the same tree (opendir, readdir, lstat);
// - the memory of a snapshot;
// - the CPU the running observer takes over a minute with no change (set
//   ORVACLOUD_BENCH_IDLE_SECONDS for another length); goal: under 1% of a core;
// - the delay from a change on disk to its row in the change queue; goal:
//   under 2 s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/database.h"
#include "bench_support.h"
#include "polling/observer.h"
#include "polling/snapshot.h"
#include "shared_state/config.h"
#include "watcher/observer.h"
#include "watcher/watcher.h"

using namespace orvacloud;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerFolder = 100;
const char* const kUser = "bench-user-0000";

using bench::work_dir;

// The sync root of the bench user holds the large tree.
fs::path sync_root() { return work_dir() / "home" / "OC-Bench-0000"; }

// A tree of `files` files in folders of 100, made once per size.
std::string tree(int files) {
    static std::map<int, std::string> made;
    auto it = made.find(files);
    if (it != made.end()) return it->second;
    fs::path root = files >= 100000 ? sync_root() : work_dir() / ("tree-" + std::to_string(files));
    for (int f = 0; f < files / kFilesPerFolder; ++f) {
        fs::path folder = root / ("folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            std::ofstream(folder / ("photo " + std::to_string(i) + ".jpg")) << i;
        }
    }
    return made[files] = root.string();
}

std::size_t stat_walk(const std::string& dir) {
    std::size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) {
            continue;
        }
        std::string p = dir + "/" + e->d_name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        ++n;
        if (S_ISDIR(st.st_mode)) n += stat_walk(p);
    }
    ::closedir(d);
    return n;
}

void BM_PollTree(benchmark::State& state) {
    const std::string root = tree(static_cast<int>(state.range(0)));
    polling::DirSnapshot last = polling::DirSnapshot::take(root);
    std::size_t entries = last.size();
    for (auto _ : state) {
        polling::DirSnapshot now = polling::DirSnapshot::take(root);
        auto d = polling::diff(last, now);
        benchmark::DoNotOptimize(d);
        last = std::move(now);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
    state.counters["snapshot_MiB"] = static_cast<double>(last.memory_bytes()) / (1 << 20);
    state.counters["bytes_per_entry"] =
        static_cast<double>(last.memory_bytes()) / static_cast<double>(entries);
}

void BM_StatWalk(benchmark::State& state) {
    const std::string root = tree(static_cast<int>(state.range(0)));
    std::size_t entries = 0;
    for (auto _ : state) {
        entries = stat_walk(root);
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}

double cpu_seconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class NoHandler : public polling::EventHandler {};

// The running observer of a 100,000-file tree with no change: the CPU of the
// whole process over the period (the benchmark's own thread sleeps).  Arg 1:
// with notifications (the normal case); arg 0: polled, as where notifications
// are not available.
void BM_IdleCpu(benchmark::State& state) {
    const std::string root = tree(100000);
    const char* env = std::getenv("ORVACLOUD_BENCH_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    polling::ObserverOptions options;
    if (state.range(0) == 0) options.make_notifier = [] { return nullptr; };
    for (auto _ : state) {
        polling::PollingObserver observer(options);
        auto watch = observer.schedule(std::make_shared<NoHandler>(), root);
        auto t0 = Clock::now();
        observer.start();
        state.counters["start_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["notifications"] = observer.uses_notifications(watch) ? 1 : 0;
        double cpu0 = cpu_seconds();
        auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        state.counters["idle_cpu_percent_of_core"] = 100.0 * (cpu_seconds() - cpu0) / wall;
        state.counters["idle_seconds"] = wall;
        observer.stop(false);
        observer.join();
    }
}

void setup_store() {
    static bool done = false;
    if (done) return;
    done = true;
    const fs::path dir = work_dir();
    bench::prepare_environment();
    initialize::set_config_key("watcherFilePath", (dir / "watcher").string());
    fs::create_directories(dir / "watcher");
    DesktopDB::get_instance()->insert_query(
        "INSERT OR REPLACE INTO users(user_id, first_name, user_folder_path) VALUES(?, 'Bench', ?)",
        {kUser, (dir / "home").string()});
}

// From a file written in the sync root of a 100,000-file tree to its row in
// `nms_events`, through the running watcher.
void BM_ChangeToQueuedEvent(benchmark::State& state) {
    const std::string root = tree(100000);
    setup_store();
    {
        // The state of the tree as an earlier run left it: no replay at start.
        watcher::PersistantObserver earlier((work_dir() / "watcher" / kUser).string(), -1);
        earlier.schedule(std::make_shared<NoHandler>(), root);
        earlier.start();
        earlier.stop();
        earlier.join();
    }
    watcher::start_orvacloud_watcher(kUser);
    auto db = DesktopDB::get_instance();
    double worst = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string path = root + "/folder 7/new " + std::to_string(n++) + ".txt";
        auto t0 = Clock::now();
        std::ofstream(path) << "x";
        for (;;) {
            auto rows =
                db->select_query("SELECT count(*) FROM nms_events WHERE src_path = ?", {path});
            if (rows[0][0].as_int() > 0) break;
            if (Clock::now() - t0 > std::chrono::seconds(30)) {
                state.SkipWithError("no row within 30 s");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        worst = std::max(worst, took);
        state.SetIterationTime(took);
    }
    state.counters["worst_s"] = worst;
    watcher::stop_orvacloud_watcher();
}

BENCHMARK(BM_PollTree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ChangeToQueuedEvent)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
