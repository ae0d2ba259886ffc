// A delta run applying 100,000 listed changes (new folders and files)
// served page by page by the local service double, in objects per second, against plain
// batched SQLite inserts of the same rows on the same machine in the same
// run: every row the run stored (the tree's rows and the download queue's
// row of each file), every column as stored, read back from its file and
// inserted with the bare C interface into a file of the client's schema
// (the same tables and indexes), one transaction per 5000 rows.  Sizes 10x
// apart show how the cost grows.  Both are measured warm: one run and one
// set of raw inserts go first, unmeasured (the connection to the service
// made, the files and caches of both in use), then 5 rounds of a run and
// the raw inserts of its rows.  The median of the rounds' ratios in CPU of
// the whole process ("run_to_raw_cpu") stands beside its limit of 3, and
// "within" is 1 when it holds.  "run_to_tree_rows_cpu" gives the ratio to
// the tree's rows alone, the limit this benchmark once had.
#include <sqlite3.h>

#include <algorithm>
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
// Every column of the download queue's rows.
const char* const kQueueColumns =
    "object_name, object_key, mime_type, path, url, last_downloaded_bytes, is_downloaded, "
    "is_uploaded, download_priority, size_in_bytes, file_hash";

// The rows of one table, in the order they were stored.
struct StoredTable {
    std::string table;
    std::string insert;  // the statement that stores one row
    int columns = 0;
    std::vector<std::vector<std::unique_ptr<sqlite3_value, void (*)(sqlite3_value*)>>> rows;
};

StoredTable read_stored_rows(sqlite3* db, const std::string& table, const std::string& columns,
                             const std::string& insert_verb) {
    StoredTable t;
    t.table = table;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM " + table + " ORDER BY rowid").c_str(), -1,
                       &stmt, nullptr);
    t.columns = stmt == nullptr ? 0 : sqlite3_column_count(stmt);
    std::string marks;
    for (int c = 0; c < t.columns; ++c) marks += c == 0 ? "?" : ",?";
    t.insert = insert_verb + " INTO " + table + "(" + columns + ") VALUES(" + marks + ")";
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        auto& row = t.rows.emplace_back();
        for (int c = 0; c < t.columns; ++c)
            row.emplace_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)), sqlite3_value_free);
    }
    sqlite3_finalize(stmt);
    return t;
}

// The rows the run stored: the tree's, then the download queue's.
std::vector<StoredTable> read_stored_tables(const fs::path& file) {
    std::vector<StoredTable> tables;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    tables.push_back(read_stored_rows(db, "object_metadata", kColumns, "INSERT OR REPLACE"));
    tables.push_back(read_stored_rows(db, "object_download", kQueueColumns, "INSERT OR IGNORE"));
    sqlite3_close(db);
    return tables;
}

std::int64_t count_of(sqlite3* db, const std::string& table) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &count, nullptr);
    const std::int64_t n =
        count != nullptr && sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    return n;
}

// The limit: the rows of `tables` inserted into an empty file of the
// client's schema with the bare C interface, one transaction per 5000 rows
// of a table.  CPU seconds of the process for the inserts alone, each
// table's in `cpu`; false when a table did not get every row.
bool raw_insert(const fs::path& file, const std::vector<StoredTable>& tables,
                std::vector<double>& cpu) {
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
        sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    bool all = true;
    cpu.clear();
    for (const auto& t : tables) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, t.insert.c_str(), -1, &stmt, nullptr);
        const double before = process_cpu_seconds();
        for (std::size_t start = 0; start < t.rows.size(); start += 5000) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (std::size_t i = start; i < std::min(t.rows.size(), start + 5000); ++i) {
                sqlite3_reset(stmt);
                for (int c = 0; c < t.columns; ++c)
                    sqlite3_bind_value(stmt, c + 1, t.rows[i][static_cast<std::size_t>(c)].get());
                sqlite3_step(stmt);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        cpu.push_back(process_cpu_seconds() - before);
        sqlite3_finalize(stmt);
        all = all && count_of(db, t.table) == static_cast<std::int64_t>(t.rows.size());
    }
    sqlite3_close(db);
    return all;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DeltaRunAgainstRawInserts(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    // CPU seconds of one run into the emptied mirror.
    auto one_run = [&] {
        f.reset_mirror(true);
        {
            // The service's answers are the double's, not the client's: made
            // for each round and gone before the run.
            const Json answers = ListingFixture::pages(f.tree(objects), [](int page) {
                return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
            });
            f.service->script("nmsSyncDeltaAPI", answers);
        }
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
    std::vector<double> cpu;
    if (const auto tables = read_stored_tables(f.dir / "data" / "store.db");
        tables.at(1).rows.empty() || !raw_insert(raw_file, tables, cpu)) {
        state.SkipWithError("the raw inserts did not store every row");
        return;
    }
    std::vector<double> run, raw, ratio, tree_ratio;
    std::size_t rows = 0;
    for (auto _ : state) {
        const double r = one_run();
        // Read back after each run: the limit's rows are not in the
        // client's memory while it runs.
        const auto tables = read_stored_tables(f.dir / "data" / "store.db");
        const bool all = raw_insert(raw_file, tables, cpu);
        const double l = cpu.at(0) + cpu.at(1);
        if (f.stored() < objects || !all || cpu.at(0) <= 0) {
            state.SkipWithError("a round did not store every row");
            return;
        }
        rows = tables.at(0).rows.size() + tables.at(1).rows.size();
        run.push_back(r);
        raw.push_back(l);
        ratio.push_back(r / l);
        tree_ratio.push_back(r / cpu.at(0));
    }
    state.SetItemsProcessed(state.iterations() * objects);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["run_cpu_s"] = median(run);
    state.counters["raw_cpu_s"] = median(raw);
    state.counters["run_to_raw_cpu"] = median(ratio);
    state.counters["run_to_tree_rows_cpu"] = median(tree_ratio);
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
