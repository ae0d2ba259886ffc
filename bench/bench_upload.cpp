// Upload and digest speed against their limits measured in the same run:
// - a chunked upload to the service double on loopback, against the curl
//   command sending the same file to the same server as one chunk of one
//   open transaction (8 MiB and 80 MiB); the double keeps every byte, so
//   these rows show the double's own pace as much as the client's;
// - the same upload to a sink that throws the bytes away, against
//   `curl -T` of the same file to the same sink: what the client itself
//   costs per byte (it also takes the MD5 of every chunk, which curl does
//   not);
// - MD5 of a file by the client, against the md5sum command on the same
//   file (100 MiB and 1 GiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_service.h"
#include "discard_sink.h"
#include "orvacloud_services/upload.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace {

namespace upload = orvacloud::upload;
namespace initialize = orvacloud::initialize;
using orvacloud::Json;

const std::string kUser = "u1001";
constexpr long long kMiB = 1048576;

// A file of `size` bytes that no two blocks alike.
void write_pattern(const std::filesystem::path& path, long long size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(kMiB, '\0');
    unsigned x = 12345;
    for (long long written = 0; written < size; written += kMiB) {
        for (auto& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - written)));
    }
}

std::string quoted(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args) cmd.append(cmd.empty() ? "'" : " '").append(a).append("'");
    return cmd;
}

struct Fixture : orvacloud::bench::ServiceSession {
    std::string folder_key;
    std::map<long long, std::filesystem::path> files;
    int uploads = 0;

    Fixture() : ServiceSession(kUser, Json::object()) {
        service->set_quota(kUser, 1LL << 40);
        service->seed(kUser, Json::array({{{"path", "bench"}, {"type", "folder"}}}));
        folder_key = service->object_at(kUser, "bench")["objectKey"].get<std::string>();
    }
    const std::filesystem::path& file(long long size) {
        auto it = files.find(size);
        if (it != files.end()) return it->second;
        auto p = dir / ("f" + std::to_string(size) + ".bin");
        write_pattern(p, size);
        return files[size] = p;
    }
    // A name the service holds no file of yet (else it answers "already
    // uploaded" without a chunk).
    std::string fresh_name() { return "up" + std::to_string(++uploads) + ".bin"; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Upload_Client(benchmark::State& state) {
    auto& f = fixture();
    const auto& path = f.file(state.range(0));
    const auto hash = upload::get_file_hash(path);
    for (auto _ : state) {
        auto r = upload::orvacloud_upload_backup(kUser, f.fresh_name(), path, hash, f.folder_key);
        if (r.code != orvacloud::ReturnCode::success) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Upload_CurlCommand(benchmark::State& state) {
    auto& f = fixture();
    const auto& path = f.file(state.range(0));
    const std::string hash = *upload::get_file_hash(path);
    const Json config = f.service->service_config();
    const std::string upload_url = config["uploadURL"].get<std::string>();
    auto headers = orvacloud::testing::signed_headers(f.tokens, kUser);
    for (auto _ : state) {
        state.PauseTiming();
        // The transaction is opened outside the timing: curl sends the bytes.
        auto opened = f.service->request(
            "POST", upload_url + config["chunkInitiateAPI"].get<std::string>(), headers,
            Json{{"name", f.fresh_name()},
                 {"size", state.range(0)},
                 {"hash", hash},
                 {"folderKey", f.folder_key},
                 {"isProfilePic", false},
                 {"isAutoUpload", false},
                 {"isBoardCoverPic", false}}
                .dump());
        std::string target = upload_url + config["chunkUploadAPI"].get<std::string>();
        target.replace(target.find("{transaction_id}"), 16,
                       opened.json()["transactionId"].get<std::string>());
        std::vector<std::string> args = {"curl",
                                         "-s",
                                         "-f",
                                         "-o",
                                         "/dev/null",
                                         "-X",
                                         "PUT",
                                         "--data-binary",
                                         "@" + path.string()};
        for (const auto& [name, value] : headers) {
            if (name == "Content-Type") continue;
            if (value) args.insert(args.end(), {"-H", name + ": " + *value});
        }
        args.insert(args.end(), {"-H", "Content-Type: application/octet-stream", "-H",
                                 "X-Offset: 0", "-H", "Content-MD5: " + hash, target});
        const std::string cmd = quoted(args);
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

orvacloud::bench::DiscardSink& sink() {
    static orvacloud::bench::DiscardSink s;
    return s;
}

void BM_Upload_ClientToSink(benchmark::State& state) {
    auto& f = fixture();
    const auto& path = f.file(state.range(0));
    const auto hash = upload::get_file_hash(path);
    f.service->apply_config({{"uploadURL", sink().base_url() + "/upload/"}});
    for (auto _ : state) {
        const auto before = sink().bytes_taken();
        auto r = upload::orvacloud_upload_backup(kUser, f.fresh_name(), path, hash, f.folder_key);
        if (r.code != orvacloud::ReturnCode::success ||
            sink().bytes_taken() - before != state.range(0)) {
            state.SkipWithError("the upload to the sink failed or sent too little");
            break;
        }
    }
    f.service->apply_config(Json::object());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Upload_CurlToSink(benchmark::State& state) {
    auto& f = fixture();
    const auto& path = f.file(state.range(0));
    const std::string cmd =
        quoted({"curl", "-s", "-f", "-o", "/dev/null", "-T", path.string(), "-H", "X-Offset: 0",
                sink().base_url() + "/upload/files/chunk/upload/sink"});
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("curl to the sink failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Md5_Client(benchmark::State& state) {
    auto& f = fixture();
    const auto& path = f.file(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(upload::get_file_hash(path));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Md5_Md5sumCommand(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = quoted({"md5sum", f.file(state.range(0)).string()}) + " > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Upload_Client)
    ->Arg(8 * kMiB)
    ->Arg(80 * kMiB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Upload_CurlCommand)
    ->Arg(8 * kMiB)
    ->Arg(80 * kMiB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Upload_ClientToSink)
    ->Arg(8 * kMiB)
    ->Arg(80 * kMiB)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Upload_CurlToSink)
    ->Arg(8 * kMiB)
    ->Arg(80 * kMiB)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Md5_Client)->Arg(100 * kMiB)->Arg(1024 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5_Md5sumCommand)
    ->Arg(100 * kMiB)
    ->Arg(1024 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
