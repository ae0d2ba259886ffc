// A delta run that brings 10 new files into a tree the client already
// holds, at 10,000, 100,000 and 1,000,000 stored objects, against the same
// run on an empty tree (the limit: what the 10 changes cost by themselves).
// The stored tree is written straight into the database (folders of 99
// downloaded files, their folders present on disk), shaped like the rows a
// listing stores: the first folder is ingested by the client itself and the
// rest is generated from its rows.
//
// The same run into a 10,000-object tree whose files all share one content
// (and a group of empty files, a folder 30 deep, long names), against the
// run into that tree with every file distinct: the limit is 1.5 times the
// distinct tree's figure, in CPU and in peak resident memory, both medians
// of 5 runs ("within" is 1 when both hold).
#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr int kChanges = 10;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// The delta listing of ten changes: a new folder and nine files of `size`
// plus their index (or `size` each with `same_size`) and content `hash`.
Json ten_changes(const ListingFixture& f, std::int64_t size, bool same_size,
                 const std::string& hash) {
    std::vector<Json> changes = {{{"objectKey", "new-folder"},
                                  {"objectName", "New photos"},
                                  {"objectType", "FR"},
                                  {"parentObjectKey", f.root_key},
                                  {"status", "A"},
                                  {"mimeType", "folder"}}};
    for (int i = 0; i < kChanges - 1; ++i) {
        const std::string key = "new-file-" + std::to_string(i);
        changes.push_back({{"objectKey", key},
                           {"objectName", "new " + std::to_string(i) + ".jpg"},
                           {"objectType", "FE"},
                           {"parentObjectKey", "new-folder"},
                           {"status", "A"},
                           {"mimeType", "image"},
                           {"sizeInBytes", same_size ? size : size + i},
                           {"hash", hash},
                           {"url", "http://127.0.0.1/download/files/" + key}});
    }
    return ListingFixture::pages(
        changes, [](int page) { return "sync/delta?lastSyncDate=1&page=" + std::to_string(page); });
}

// Takes the ten changes out of the store and scripts their listing again:
// the user's row for the next run.
auto rerun(ListingFixture& f, const Json& answers) {
    return [&f, &answers] {
        auto db = DesktopDB::get_instance();
        db->delete_query("DELETE FROM object_metadata WHERE object_key LIKE 'new-%'");
        db->delete_query("DELETE FROM object_download WHERE object_key LIKE 'new-%'");
        f.service->script("nmsSyncDeltaAPI", answers);
        return local_store::fetch_user_data(kUser);
    };
}

void BM_TenChanges(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    f.store_tree(objects);
    // Ten new files in a folder of their own.
    const Json answers = ten_changes(f, 2048, false, "fedcba9876543210fedcba9876543210");
    auto run = rerun(f, answers);
    // The tree was written past the client: one run first sees all of it,
    // as the client's own earlier runs would have.
    sync_engine::fetch_delta_objects(kUser, *run(), std::string("1"), false);
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = run();
        state.ResumeTiming();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
    }
    if (DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM object_metadata WHERE object_key LIKE 'new-%'")
            .at(0)
            .at(0)
            .as_int() != kChanges) {
        state.SkipWithError("the run did not store the ten changes");
    }
    state.counters["stored"] = objects;
}

// The highest resident memory since reset_peak(), in MiB.
double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

constexpr double kIdenticalLimit = 1.5;

struct Figures {
    double cpu = 0;
    double peak = 0;
};
std::map<bool, Figures>& identical_figures() {
    static std::map<bool, Figures> m;
    return m;
}

void BM_TenChangesAmongIdenticalFiles(benchmark::State& state) {
    auto& f = fixture();
    const bool identical = state.range(0) != 0;
    f.store_tree(10000, {identical, true});
    const Json answers = identical
                             ? ten_changes(f, 4096, true, "feedfacefeedfacefeedfacefeedface")
                             : ten_changes(f, 2048, false, "fedcba9876543210fedcba9876543210");
    auto run = rerun(f, answers);
    sync_engine::fetch_delta_objects(kUser, *run(), std::string("1"), false);
    std::vector<double> cpu, peak;
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = run();
        reset_peak();
        state.ResumeTiming();
        const double before = process_cpu_seconds();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
        cpu.push_back(process_cpu_seconds() - before);
        peak.push_back(peak_mib());
    }
    const Figures mine{median(cpu), median(peak)};
    identical_figures()[identical] = mine;
    state.counters["cpu_s"] = mine.cpu;
    state.counters["peak_mib"] = mine.peak;
    state.counters["same_content_files"] = static_cast<double>(
        DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM object_metadata WHERE file_hash = "
                           "'feedfacefeedfacefeedfacefeedface' AND object_key NOT LIKE 'new-%'")
            .at(0)
            .at(0)
            .as_int());
    if (identical && identical_figures().count(false)) {
        const Figures base = identical_figures()[false];
        const double cpu_ratio = base.cpu > 0 ? mine.cpu / base.cpu : 0;
        const double peak_ratio = base.peak > 0 ? mine.peak / base.peak : 0;
        state.counters["cpu_to_distinct"] = cpu_ratio;
        state.counters["peak_to_distinct"] = peak_ratio;
        state.counters["limit"] = kIdenticalLimit;
        state.counters["within"] =
            cpu_ratio <= kIdenticalLimit && peak_ratio <= kIdenticalLimit ? 1 : 0;
    }
}

}  // namespace

BENCHMARK(BM_TenChangesAmongIdenticalFiles)
    ->ArgName("identical")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_TenChanges)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
