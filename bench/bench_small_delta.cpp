// A delta run that brings 10 new files into a tree the client already
// holds, at 10,000, 100,000 and 1,000,000 stored objects, against the same
// run on an empty tree (the limit: what the 10 changes cost by themselves).
// The stored tree is written straight into the database (folders of 99
// downloaded files, their folders present on disk), shaped like the rows a
// listing stores: the first folder is ingested by the client itself and the
// rest is generated from its rows.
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

void BM_TenChanges(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    f.store_tree(objects);
    // Ten new files in a folder of their own.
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
                           {"sizeInBytes", 2048 + i},
                           {"hash", "fedcba9876543210fedcba9876543210"},
                           {"url", "http://127.0.0.1/download/files/" + key}});
    }
    const Json answers = ListingFixture::pages(
        changes, [](int page) { return "sync/delta?lastSyncDate=1&page=" + std::to_string(page); });
    auto run = [&] {
        auto db = DesktopDB::get_instance();
        db->delete_query("DELETE FROM object_metadata WHERE object_key LIKE 'new-%'");
        db->delete_query("DELETE FROM object_download WHERE object_key LIKE 'new-%'");
        f.service->script("nmsSyncDeltaAPI", answers);
        return local_store::fetch_user_data(kUser);
    };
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

}  // namespace

BENCHMARK(BM_TenChanges)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
