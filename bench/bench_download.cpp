// Throughput of a download batch from the service double on loopback,
// against the curl command fetching the same files from the same server in
// the same run (all files of a batch in parallel, as the client does).
// Two file sizes ten times apart: 2 MB (one request per file) and 20 MB
// (ranged parts of 8 MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "initialize/initialize.h"
#include "orvacloud_services/download.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace {

namespace download = orvacloud::download;
namespace initialize = orvacloud::initialize;
using orvacloud::Json;

// Files in a batch, and also curl's limit on parallel transfers, so curl can fetch the whole batch
// at once.
constexpr int kFiles = 8;
const std::string kUser = "u1001";

struct Fixture : orvacloud::bench::ServiceSession {
    // Keyed by file size in bytes, the same number the benchmarks take as their argument. An
    // argument with no batch here makes at() throw.
    std::map<long long, download::DownloadBatch> batches;

    Fixture()
        : ServiceSession(kUser,
                         {{"downloadPath", (orvacloud::bench::work_dir() / "client").string()}}) {
        std::filesystem::create_directories(dir / "client");
        std::filesystem::create_directories(dir / "curl");
        for (long long size : {2000000LL, 20000000LL}) {
            Json items = Json::array();
            for (int i = 0; i < kFiles; ++i) {
                // The size is part of the folder name, as in bench2000000/f0.bin, so the two sets
                // do not share paths.
                items.push_back(Json{
                    {"path", "bench" + std::to_string(size) + "/f" + std::to_string(i) + ".bin"},
                    {"type", "file"},
                    {"size", size}});
            }
            service->seed(kUser, items);
            for (const auto& item : items) {
                // Read back after seeding, because the key, URL and hash come from the service and
                // are not known from the items sent.
                Json o = service->object_at(kUser, item["path"].get<std::string>());
                download::DownloadItem it;
                it.object_name = o["objectName"].get<std::string>();
                it.object_key = o["objectKey"].get<std::string>();
                it.url = o["url"].get<std::string>();
                it.size_in_bytes = o["sizeInBytes"].get<long long>();
                it.file_hash = o["hash"].get<std::string>();
                batches[size].push_back(it);
            }
        }
    }
    // Empties a folder but keeps it. Entries must be files or empty folders, since remove throws
    // on a folder that has content.
    void clear(const std::string& folder) {
        for (const auto& e : std::filesystem::directory_iterator(dir / folder)) {
            std::filesystem::remove(e.path());
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Download_Client(benchmark::State& state) {
    auto& f = fixture();
    const auto& batch = f.batches.at(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Copies from the round before are removed off the clock, so each round starts from an
        // empty folder.
        f.clear("client");
        state.ResumeTiming();
        auto r = download::download_files_batch(kUser, batch);
        // One missing file ends the benchmark, as the byte count below assumes that all were
        // fetched.
        if (r.object_status_idxs.success.size() != batch.size()) {
            state.SkipWithError("a download failed");
            break;
        }
    }
    // For the larger size this is 8 x 20,000,000, or 160,000,000 bytes a round.
    state.SetBytesProcessed(state.iterations() * state.range(0) * kFiles);
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_Download_CurlCommand(benchmark::State& state) {
    auto& f = fixture();
    const auto& batch = f.batches.at(state.range(0));
    // With -f an HTTP error gives a failing exit status instead of a saved error page, which is
    // what the check in the loop relies on.
    std::vector<std::string> args = {
        "curl", "-s", "--no-progress-meter", "-f", "-Z", "--parallel-max", std::to_string(kFiles)};
    // Signed once, before the loop, and sent with every file in every round. Headers without a
    // value are left out.
    for (const auto& [name, value] : orvacloud::testing::signed_headers(f.tokens, kUser)) {
        if (value) args.insert(args.end(), {"-H", name + ": " + *value});
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // curl pairs outputs with URLs in order, so each file needs its own -o. The files are
        // named by their index, 0 to 7.
        args.insert(args.end(),
                    {"-o", (f.dir / "curl" / std::to_string(i)).string(), batch[i].url});
    }
    std::string cmd;
    // Each argument is wrapped in single quotes for the shell, which keeps URLs and header values
    // whole as long as none contains a single quote.
    for (const auto& a : args) cmd.append(cmd.empty() ? "'" : " '").append(a).append("'");
    for (auto _ : state) {
        state.PauseTiming();
        f.clear("curl");
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * kFiles);
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// Rates are taken from wall time: a download mostly waits, and curl's work is done in a child
// process whose CPU time this one's clock does not count.
BENCHMARK(BM_Download_Client)
    ->Arg(2000000)
    ->Arg(20000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Download_CurlCommand)
    ->Arg(2000000)
    ->Arg(20000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
