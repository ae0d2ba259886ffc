// Reading JSON texts of the shapes that cost a reader the most.  An object
// of 131,072 keys, all distinct or each repeated, and the same followed by
// text that is not JSON (the throwing form reads it twice): the time grows
// with the text, not with the square of its keys ("ns_per_key" stays flat
// from 16,384 keys to 131,072).  Then what a parsed value holds in memory
// for each byte of its text, as the allocator counts its blocks
// ("heap_per_text_byte", against kJsonBytesPerTextByte; 0 when the text is
// refused as too costly).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>

#include "base/json.h"

using namespace orvacloud;

namespace {

// `{"k0": 100000000000000000, ...}` of `keys` members, naming `distinct`
// keys in turn, then `tail` before the closing brace.  The values are
// numbers of 18 digits: with shorter ones the text would cost more than
// its bound and be refused before the object ends.
std::string object_of(int keys, int distinct, const std::string& tail = "") {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) {
        text += (i ? ", \"k" : "\"k") + std::to_string(i % distinct) +
                "\": " + std::to_string(100000000000000000LL + i);
    }
    return text + tail + "}";
}

// Times `read` over the benchmark's iterations; "ns_per_key" is the time of
// one read over its keys.
template <typename Read>
void time_keys(benchmark::State& state, int keys, std::size_t bytes, Read read) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        read();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["ns_per_key"] = seconds * 1e9 / static_cast<double>(state.iterations()) / keys;
}

void BM_ObjectOfDistinctKeys(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = object_of(keys, keys);
    if (parse_json(text).size() != static_cast<std::size_t>(keys)) {
        state.SkipWithError("the object was not read whole");
        return;
    }
    time_keys(state, keys, text.size(), [&] { benchmark::DoNotOptimize(parse_json(text)); });
}

void BM_ObjectOfRepeatedKeys(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = object_of(keys, keys / 4);
    time_keys(state, keys, text.size(), [&] { benchmark::DoNotOptimize(parse_json(text)); });
}

void BM_ObjectOfKeysThenNotJson(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = object_of(keys, keys, ", x");
    time_keys(state, keys, text.size(), [&] {
        try {
            benchmark::DoNotOptimize(parse_json_or_throw(text));
        } catch (const Json::exception&) {
        }
    });
}

BENCHMARK(BM_ObjectOfDistinctKeys)->Arg(16384)->Arg(131072)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectOfRepeatedKeys)->Arg(16384)->Arg(131072)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectOfKeysThenNotJson)->Arg(16384)->Arg(131072)->Unit(benchmark::kMillisecond);

// A text of about 8 MiB: `[` item, item, ... `]`.
std::string array_of(const std::string& item) {
    std::string text = "[";
    while (text.size() < (8u << 20)) text += (text.size() > 1 ? "," : "") + item;
    return text + "]";
}

void heap_per_text_byte(benchmark::State& state, const std::string& text) {
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = ::mallinfo2().uordblks;
        const Json value = parse_json(text);
        const std::size_t after = ::mallinfo2().uordblks;
        ratio = value.is_discarded() ? 0 : static_cast<double>(after - before) / text.size();
    }
    state.counters["heap_per_text_byte"] = ratio;
    state.counters["limit"] = static_cast<double>(kJsonBytesPerTextByte);
}

void BM_HeapOfShortStrings(benchmark::State& state) {
    heap_per_text_byte(state, array_of("\"" + std::string(state.range(0), 's') + "\""));
}

void BM_HeapOfListingObjects(benchmark::State& state) {
    heap_per_text_byte(
        state, array_of(R"({"objectKey": "folder-1-file-123", "objectName": "photo 123.jpg", )"
                        R"("objectType": "FE", "parentObjectKey": "folder-1", "status": "A", )"
                        R"("mimeType": "image", "sizeInBytes": 1048699, )"
                        R"("hash": "0123456789abcdef0123456789abcdef", )"
                        R"("url": "http://127.0.0.1/download/files/folder-1-file-123"})"));
}

BENCHMARK(BM_HeapOfShortStrings)->Arg(1)->Arg(8)->Arg(15)->Arg(64)->Iterations(1);
BENCHMARK(BM_HeapOfListingObjects)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
