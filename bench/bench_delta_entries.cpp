// Delta runs of a few entries in a large stored tree, served by the local
// service double: N files changed on the service (new size and content),
// and N of the client's own uploads listed back (their content noted as
// sent), N = 25 and 1,000, in a tree of 10,000 objects and in a large one
// (100,000 objects, or ORVACLOUD_BENCH_BIG_TREE), folders of 99 files.
// Each case is measured warm: one run goes first, unmeasured, then 5
// rounds, each a run of the N entries (a new version each round) and one
// that lists nothing, in CPU seconds of the whole process; the medians
// stand beside their limits.
//
// - Own uploads listed back: a run costs in proportion to its entries,
//   not to the tree: "big_to_10k_cpu", the run in the large tree against
//   the same run in the 10,000-object tree, limit 2.
// - Edits from the service: "entries_to_raw_cpu", what the entries add to
//   a run (the run of N entries less the run that lists nothing, in the
//   same tree) against the same rows inserted with the bare C interface
//   into a copy of the store the run wrote (the changed tree rows and the
//   download queue's rows of those files, in one transaction), limit 3.
//   The copy keeps the store's own rollback journal, as bench_delta's raw
//   inserts do; "entries_to_raw_wal_cpu" gives the same against a copy in
//   write-ahead-log mode (a commit there syncs one file once, where a
//   rollback journal's commit syncs the journal, its folder and the store).
//   "run_to_raw_cpu" gives the whole run against the first, fixed costs
//   (the profile and listing requests, the phase, the end-of-run passes)
//   included.
//
// "within" is 1 when the case's limit holds.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr int kSmallTree = 10000;
constexpr double kOwnLimit = 2;
constexpr double kEditLimit = 3;
constexpr int kRounds = 5;

int big_tree() {
    const char* text = std::getenv("ORVACLOUD_BENCH_BIG_TREE");
    const int n = text ? std::atoi(text) : 0;
    return n >= 20000 ? n : 100000;
}

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The key of the n-th file of the stored tree (0-based), spread over its
// folders.
std::string file_key(int n, int objects) {
    // Files 1..99 of folder f have the numbers f*100+1 .. f*100+99.
    const int folders = std::max(1, objects / 100 - 1);
    const int folder = 1 + n % folders;
    const int index = 1 + n / folders % 99;
    const int i = folder * 100 + index;
    return "folder-" + std::to_string(folder) + "-file-" + std::to_string(i);
}

struct Case {
    int objects = 0;
    int entries = 0;
    bool own = false;
};

// The listed entries of round `round`: the files with a new content.
std::vector<Json> changed_entries(const Case& c, int round) {
    std::vector<Json> out;
    for (int n = 0; n < c.entries; ++n) {
        const std::string key = file_key(n, c.objects);
        const std::string folder = key.substr(0, key.find("-file-"));
        const std::string number = key.substr(key.find("-file-") + 6);
        char hash[33];
        std::snprintf(hash, sizeof hash, "%08x%08x%016x", round + 1, n, 0xabcdefu);
        out.push_back({{"objectKey", key},
                       {"objectName", "photo " + number + ".jpg"},
                       {"objectType", "FE"},
                       {"parentObjectKey", folder},
                       {"status", "A"},
                       {"mimeType", "image"},
                       {"version", 2 + round},
                       {"sizeInBytes", 2048 + round},
                       {"hash", std::string(hash)},
                       {"url", "http://127.0.0.1/download/files/" + key}});
    }
    return out;
}

// CPU seconds of one run that lists `entries`.
double one_run(ListingFixture& f, const std::vector<Json>& entries) {
    f.service->script("nmsSyncDeltaAPI", ListingFixture::pages(entries, [](int page) {
                          return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                      }));
    auto rows = local_store::fetch_user_data(kUser);
    const double before = process_cpu_seconds();
    sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
    return process_cpu_seconds() - before;
}

// The rows of the entries' files in the store at `store` (their tree rows
// and download rows), inserted again with the bare C interface in one
// transaction into `copy`, a copy of that store (made on the first call of
// a case, in write-ahead-log mode when `wal`): CPU seconds of the inserts;
// negative when a row is missing.
double raw_reinsert(const fs::path& store, const fs::path& copy, const std::vector<Json>& entries,
                    bool wal) {
    std::error_code ec;
    if (!fs::exists(copy, ec)) {
        sqlite3* src = nullptr;
        sqlite3* dst = nullptr;
        sqlite3_open_v2(store.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open(copy.c_str(), &dst);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        if (b) {
            sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
        }
        sqlite3_close(src);
        sqlite3_close(dst);
    }
    sqlite3* db = nullptr;
    sqlite3_open(copy.c_str(), &db);
    if (wal) sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e["objectKey"].get<std::string>());
    // The rows as the run left them, read before the clock starts.
    struct Table {
        std::string insert;
        int columns = 0;
        std::vector<std::vector<std::unique_ptr<sqlite3_value, void (*)(sqlite3_value*)>>> rows;
    };
    std::vector<Table> tables;
    for (const char* table : {"object_metadata", "object_download"}) {
        Table t;
        sqlite3_stmt* read = nullptr;
        sqlite3_prepare_v2(db,
                           (std::string("SELECT * FROM ") + table + " WHERE object_key=?").c_str(),
                           -1, &read, nullptr);
        if (!read) return -1;
        t.columns = sqlite3_column_count(read);
        std::string marks;
        for (int c = 0; c < t.columns; ++c) marks += c == 0 ? "?" : ",?";
        t.insert = std::string("INSERT OR REPLACE INTO ") + table + " VALUES(" + marks + ")";
        for (const auto& key : keys) {
            sqlite3_reset(read);
            sqlite3_bind_text(read, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(read) == SQLITE_ROW) {
                auto& row = t.rows.emplace_back();
                for (int c = 0; c < t.columns; ++c)
                    row.emplace_back(sqlite3_value_dup(sqlite3_column_value(read, c)),
                                     sqlite3_value_free);
            }
        }
        sqlite3_finalize(read);
        tables.push_back(std::move(t));
    }
    if (tables[0].rows.size() != keys.size()) {
        sqlite3_close(db);
        return -1;
    }
    const double before = process_cpu_seconds();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& t : tables) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, t.insert.c_str(), -1, &stmt, nullptr);
        for (const auto& row : t.rows) {
            sqlite3_reset(stmt);
            for (int c = 0; c < t.columns; ++c)
                sqlite3_bind_value(stmt, c + 1, row[static_cast<std::size_t>(c)].get());
            sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double cpu = process_cpu_seconds() - before;
    sqlite3_close(db);
    return cpu;
}

struct Measured {
    double run = 0;      // median CPU of the runs of the entries
    double empty = 0;    // median CPU of the runs that list nothing
    double raw = 0;      // median CPU of the raw inserts (edits only)
    double raw_wal = 0;  // the same into a copy in write-ahead-log mode
    bool ok = true;
};

// A stored tree of `c.objects`, then the rounds.
Measured measure(const Case& c) {
    auto& f = fixture();
    f.store_tree(c.objects);
    // The caches follow the stored tree, as after the start's read.
    local_store::refresh_object_metadata_cache();
    Measured m;
    std::vector<double> run, empty, raw, raw_wal;
    const fs::path raw_file = f.dir / "data" / "raw.db";
    const fs::path raw_wal_file = f.dir / "data" / "raw-wal.db";
    std::error_code ec;
    for (const auto& file : {raw_file, raw_wal_file}) {
        for (const char* side : {"", "-journal", "-wal", "-shm"})
            fs::remove(file.string() + side, ec);
    }
    for (int round = 0; round <= kRounds; ++round) {
        const auto entries = changed_entries(c, round);
        if (c.own) {
            for (const auto& e : entries)
                local_store::note_upload_sent(e["objectKey"].get<std::string>(),
                                              e["hash"].get<std::string>());
        }
        const double r = one_run(f, entries);
        const double e = one_run(f, {});
        const auto stored = DesktopDB::get_instance()->select_query(
            "SELECT count(*) FROM object_metadata WHERE size_in_bytes = ? AND object_type='FE'",
            {2048 + round});
        if (stored.at(0).at(0).as_int() != c.entries) {
            std::fprintf(stderr, "round %d stored %lld of %d\n", round,
                         static_cast<long long>(stored.at(0).at(0).as_int()), c.entries);
            m.ok = false;
        }
        if (round == 0) continue;  // warm-up
        run.push_back(r);
        empty.push_back(e);
        if (!c.own) {
            const double l = raw_reinsert(f.dir / "data" / "store.db", raw_file, entries, false);
            const double w = raw_reinsert(f.dir / "data" / "store.db", raw_wal_file, entries, true);
            if (l <= 0 || w <= 0) m.ok = false;
            raw.push_back(l);
            raw_wal.push_back(w);
        }
    }
    m.run = median(run);
    m.empty = median(empty);
    m.raw = median(raw);
    m.raw_wal = median(raw_wal);
    return m;
}

void BM_OwnUploadsListedBack(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    Measured small, big;
    for (auto _ : state) {
        small = measure({kSmallTree, entries, true});
        big = measure({big_tree(), entries, true});
    }
    if (!small.ok || !big.ok) {
        state.SkipWithError("a run did not store every entry");
        return;
    }
    const double ratio = small.run > 0 ? big.run / small.run : 0;
    state.counters["tree_objects"] = big_tree();
    state.counters["run_10k_cpu_ms"] = small.run * 1e3;
    state.counters["run_big_cpu_ms"] = big.run * 1e3;
    state.counters["empty_big_cpu_ms"] = big.empty * 1e3;
    state.counters["big_to_10k_cpu"] = ratio;
    state.counters["big_to_10k_cpu_limit"] = kOwnLimit;
    state.counters["within"] = small.run > 0 && ratio <= kOwnLimit ? 1 : 0;
}

void BM_EditsFromTheService(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    Measured small, big;
    for (auto _ : state) {
        small = measure({kSmallTree, entries, false});
        big = measure({big_tree(), entries, false});
    }
    if (!small.ok || !big.ok) {
        state.SkipWithError("a run did not store every entry");
        return;
    }
    const double added = big.run - big.empty;
    const double ratio = big.raw > 0 ? added / big.raw : 0;
    state.counters["tree_objects"] = big_tree();
    state.counters["run_10k_cpu_ms"] = small.run * 1e3;
    state.counters["run_big_cpu_ms"] = big.run * 1e3;
    state.counters["empty_big_cpu_ms"] = big.empty * 1e3;
    state.counters["raw_big_cpu_ms"] = big.raw * 1e3;
    state.counters["raw_wal_big_cpu_ms"] = big.raw_wal * 1e3;
    state.counters["entries_to_raw_wal_cpu"] = big.raw_wal > 0 ? added / big.raw_wal : 0;
    state.counters["big_to_10k_cpu"] = small.run > 0 ? big.run / small.run : 0;
    state.counters["run_to_raw_cpu"] = big.raw > 0 ? big.run / big.raw : 0;
    state.counters["entries_to_raw_cpu"] = ratio;
    state.counters["entries_to_raw_cpu_limit"] = kEditLimit;
    state.counters["within"] = big.raw > 0 && ratio <= kEditLimit ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_OwnUploadsListedBack)
    ->Arg(25)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_EditsFromTheService)->Arg(25)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
