// SQL-text backup and restore of a database with 100,000 objects, against
// the sqlite3 command's .dump of the same file (and its rebuild from that
// dump) on the same machine in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/database.h"

namespace {

using orvacloud::database::DesktopDB;
using orvacloud::database::Params;

constexpr int kObjects = 100000;

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path db;
    Fixture() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvacloud-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = dir / "orvacloud_bench.db";
        auto d = DesktopDB::get_instance(db.string(), true, 1.8);
        std::vector<Params> rows;
        rows.reserve(kObjects);
        // A hundred objects share a parent: number 12345 gets parent folder-123, the path
        // /Photos/2024/123/file-12345.jpg and a size of 13345. The values must stay in the order
        // of the insert's eleven columns.
        for (int i = 0; i < kObjects; ++i) {
            const std::string n = std::to_string(i);
            rows.push_back({"file-" + n + ".jpg", "key-" + n, "image", "jpeg",
                            "folder-" + std::to_string(i / 100),
                            "/Photos/2024/" + std::to_string(i / 100) + "/file-" + n + ".jpg",
                            1000 + i, "d41d8cd98f00b204e9800998ecf8427e" + n, 1702540000000LL + i,
                            0, 1});
        }
        d->insertmany_query(
            "INSERT INTO object_metadata(object_name, object_key, mime_type, mime_sub_type, "
            "parent_key, path, "
            "size_in_bytes, file_hash, modified_date_ms, is_folder, is_sync_enable) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
            rows);
        // Stored as O'Brien, so the dump has to escape a quote inside a text value.
        d->insert_query("INSERT INTO users(user_id, first_name) VALUES('u1', 'O''Brien')");
        d->insert_query("INSERT INTO app_phase(id, user_id, state) VALUES(0, 'u1', 3)");
        // Closed here because the benchmarks work on the file itself, some of them from another
        // process.
        d->close_connection();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and shared by the benchmarks after it, so the rows are inserted once,
// outside the timed loops. The folder goes when the process ends.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Makes a path one word for the shell. It holds only for paths without a single quote in them.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void BM_Backup_Client(benchmark::State& state) {
    auto& f = fixture();
    const auto out = f.dir / "client.bkp";
    for (auto _ : state) orvacloud::database::dump_database_file(f.db, out);
    // Read after the loop, when the file holds the last round's dump. Comparing it with the
    // shell's count shows how far the two formats differ in size.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
}

void BM_Backup_Sqlite3Dump(benchmark::State& state) {
    auto& f = fixture();
    const auto out = f.dir / "shell.sql";
    // The shell does the redirection, so the time includes starting a shell and the sqlite3
    // process as well as the dump.
    const std::string cmd = "sqlite3 " + quoted(f.db) + " .dump > " + quoted(out);
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 .dump failed");
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
}

void BM_Restore_Client(benchmark::State& state) {
    auto& f = fixture();
    const auto dump = f.dir / "client.bkp";
    // Made here, untimed, so that this benchmark also works when a filter leaves the backup ones
    // out.
    orvacloud::database::dump_database_file(f.db, dump);
    const auto target = f.dir / "restored.db";
    for (auto _ : state) {
        state.PauseTiming();
        // Each round restores into a file that does not exist yet. On the first round there is
        // nothing to remove, which is not an error.
        std::filesystem::remove(target);
        state.ResumeTiming();
        orvacloud::database::restore_database_file(target, dump);
    }
}

void BM_Restore_Sqlite3(benchmark::State& state) {
    auto& f = fixture();
    const auto dump = f.dir / "shell.sql";
    std::system(("sqlite3 " + quoted(f.db) + " .dump > " + quoted(dump)).c_str());
    const auto target = f.dir / "shell-restored.db";
    const std::string cmd = "sqlite3 " + quoted(target) + " < " + quoted(dump);
    for (auto _ : state) {
        state.PauseTiming();
        // The dump creates its tables and inserts its rows anew, so a target left from the round
        // before would clash with it.
        std::filesystem::remove(target);
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 restore failed");
    }
}

}  // namespace

// The iteration count is fixed because one iteration already handles all 100,000 objects.
BENCHMARK(BM_Backup_Client)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Backup_Sqlite3Dump)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Restore_Client)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Restore_Sqlite3)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
