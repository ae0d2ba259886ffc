// A delta run applying 100,000 listed changes (new folders and files)
// served page by page by the local service double, in objects per second, against plain
// batched SQLite inserts of the same rows on the same machine in the same
// run: the rows the run stored, every column as stored, read back from its
// file and inserted with the bare C interface in one transaction per 5000
// rows.  Sizes 10x apart show how the cost grows.  Both are measured warm:
// one run and one set of raw inserts go first, unmeasured (the connection
// to the service made, the files and caches of both in use), then 5 rounds
// of a run and the raw inserts of its rows.  The median of the rounds'
// ratios in CPU of the whole process ("run_to_raw_cpu") stands beside its
// limit of 3, and "within" is 1 when it holds.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr double kRatioLimit = 3;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// The columns the client writes for a listed object.
const char* const kColumns =
    "object_name, object_key, mime_type, mime_sub_type, object_type, source_name, status, "
    "storage_id, readonly, hidden, locked, created_date, created_date_ms, modified_date, "
    "modified_date_ms, parent_key, version, is_folder, is_board_file, path, url, size_in_bytes, "
    "image_transcode_url, play_back_url, last_updated_date, file_created_date, latitude, "
    "longitude, file_hash, share_key, is_sync_enable";
constexpr int kColumnCount = 31;

struct ValueFree {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using StoredRow = std::vector<std::unique_ptr<sqlite3_value, ValueFree>>;

std::vector<StoredRow> read_stored_rows(const fs::path& file) {
    std::vector<StoredRow> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, (std::string("SELECT ") + kColumns + " FROM object_metadata ORDER BY rowid").c_str(),
        -1, &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        StoredRow row;
        for (int c = 0; c < kColumnCount; ++c)
            row.emplace_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The limit: `rows` inserted into an empty file of the client's schema with
// the bare C interface, one transaction per 5000 rows.  CPU seconds of the
// process for the inserts alone.
double raw_insert(const fs::path& file, const std::vector<StoredRow>& rows) {
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
        sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    std::string marks;
    for (int c = 0; c < kColumnCount; ++c) marks += c == 0 ? "?" : ",?";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       (std::string("INSERT OR REPLACE INTO object_metadata(") + kColumns +
                        ") VALUES(" + marks + ")")
                           .c_str(),
                       -1, &stmt, nullptr);
    const double before = process_cpu_seconds();
    for (std::size_t start = 0; start < rows.size(); start += 5000) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t i = start; i < std::min(rows.size(), start + 5000); ++i) {
            sqlite3_reset(stmt);
            for (int c = 0; c < kColumnCount; ++c)
                sqlite3_bind_value(stmt, c + 1, rows[i][static_cast<std::size_t>(c)].get());
            sqlite3_step(stmt);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double cpu = process_cpu_seconds() - before;
    sqlite3_finalize(stmt);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM object_metadata", -1, &count, nullptr);
    const bool all = count != nullptr && sqlite3_step(count) == SQLITE_ROW &&
                     sqlite3_column_int64(count, 0) == static_cast<sqlite3_int64>(rows.size());
    sqlite3_finalize(count);
    sqlite3_close(db);
    return all ? cpu : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DeltaRunAgainstRawInserts(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    const Json answers = ListingFixture::pages(f.tree(objects), [](int page) {
        return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
    });
    // CPU seconds of one run into the emptied mirror.
    auto one_run = [&] {
        f.reset_mirror(true);
        f.service->script("nmsSyncDeltaAPI", answers);
        // The caches follow the emptied mirror, as they would after any
        // run: an earlier run's files must not look like copies to make.
        local_store::refresh_object_metadata_cache();
        auto rows = local_store::fetch_user_data(kUser);
        const double before = process_cpu_seconds();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
        return process_cpu_seconds() - before;
    };
    const fs::path raw_file = f.dir / "data" / "raw.db";
    one_run();
    if (f.stored() < objects) {
        state.SkipWithError("the run did not store every listed object");
        return;
    }
    const auto rows = read_stored_rows(f.dir / "data" / "store.db");
    if (raw_insert(raw_file, rows) < 0) {
        state.SkipWithError("the raw inserts did not store every row");
        return;
    }
    std::vector<double> run, raw, ratio;
    for (auto _ : state) {
        const double r = one_run();
        const double l = raw_insert(raw_file, rows);
        if (f.stored() < objects || l <= 0) {
            state.SkipWithError("a round did not store every row");
            return;
        }
        run.push_back(r);
        raw.push_back(l);
        ratio.push_back(r / l);
    }
    state.SetItemsProcessed(state.iterations() * objects);
    state.counters["run_cpu_s"] = median(run);
    state.counters["raw_cpu_s"] = median(raw);
    state.counters["run_to_raw_cpu"] = median(ratio);
    state.counters["run_to_raw_cpu_limit"] = kRatioLimit;
    state.counters["within"] = median(ratio) <= kRatioLimit ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_DeltaRunAgainstRawInserts)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
