// A delta run applying 100,000 listed changes (new folders and files)
// served page by page by the local service double, in objects per second, against plain
// batched SQLite inserts of the same rows on the same machine in the same
// run.  A second size 10x smaller shows how the cost grows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_phase.h"
#include "base/database.h"
#include "bench_service.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "sync_engine/delta.h"

using namespace orvacloud;
namespace fs = std::filesystem;

namespace {

const std::string kUser = "u1001";
constexpr int kFilesPerFolder = 99;

struct Fixture : bench::ServiceSession {
    std::string root_key;

    Fixture()
        : ServiceSession(kUser, {{"appFilesPath", (bench::work_dir() / "appfiles").string()}}) {
        service->settings({{"pageSize", 5000}});
        DesktopDB::reset();
        DesktopDB::set_data_folder(dir / "data");
        DesktopDB::set_current_file(dir / "data" / "store.db");
        root_key = service->tree(kUser)["rootKey"].get<std::string>();
        DesktopDB::get_instance()->insert_query(
            "INSERT OR REPLACE INTO users(user_id, first_name, root_folder_key, "
            "is_selective_sync, sync_root_files, user_folder_path) VALUES(?, 'Bench', ?, 0, 0, ?)",
            {kUser, root_key, (dir / "home").string()});
        fs::create_directories(dir / "home");
        app_phase::update_first_initialized_state(Json(1));
    }
    // The delta pages of `objects` new objects (folders of 99 files), as
    // the double answers them: 5000 objects a page, linked by `nextLink`.
    Json pages(int objects) const {
        Json answers = Json::array();
        Json page = Json::array();
        int page_no = 1;
        const auto flush = [&](bool last) {
            ++page_no;
            answers.push_back({{"status", 200},
                               {"body",
                                {{"objects", page},
                                 {"nextLink", last ? Json(nullptr)
                                                   : Json("sync/delta?lastSyncDate=1&page=" +
                                                          std::to_string(page_no))},
                                 {"lastSyncDate", 2},
                                 {"usedSpace", 1},
                                 {"allocatedSpace", 2}}}});
            page = Json::array();
        };
        for (int n = 0; n < objects; ++n) {
            const int folder = n / (kFilesPerFolder + 1);
            const std::string fkey = "folder-" + std::to_string(folder);
            if (n % (kFilesPerFolder + 1) == 0) {
                page.push_back({{"objectKey", fkey},
                                {"objectName", "Folder " + std::to_string(folder)},
                                {"objectType", "FR"},
                                {"parentObjectKey", root_key},
                                {"status", "A"},
                                {"mimeType", "folder"}});
            } else {
                const std::string key = fkey + "-file-" + std::to_string(n);
                page.push_back({{"objectKey", key},
                                {"objectName", "photo " + std::to_string(n) + ".jpg"},
                                {"objectType", "FE"},
                                {"parentObjectKey", fkey},
                                {"status", "A"},
                                {"mimeType", "image"},
                                {"sizeInBytes", 1048576 + n},
                                {"hash", "0123456789abcdef0123456789abcdef"},
                                {"url", "http://127.0.0.1/download/files/" + key}});
            }
            if (page.size() == 5000) flush(n + 1 == objects);
        }
        if (!page.empty()) flush(true);
        return answers;
    }
    // The mirror holds only the root again, and the sync folder is empty.
    void reset_mirror() {
        auto db = DesktopDB::get_instance();
        db->delete_query("DELETE FROM object_metadata");
        db->delete_query("DELETE FROM object_download");
        local_store::state().pending_objects.clear();
        std::error_code ec;
        fs::remove_all(dir / "home", ec);
        fs::create_directories(dir / "home");
        local_store::store_object_details(kUser, {Json{{"objectKey", root_key},
                                                       {"objectName", "Root"},
                                                       {"objectType", "FU"},
                                                       {"parentObjectKey", nullptr},
                                                       {"status", "A"}}});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DeltaRun(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    const Json answers = f.pages(objects);
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_mirror();
        f.service->script("nmsSyncDeltaAPI", answers);
        auto rows = local_store::fetch_user_data(kUser);
        state.ResumeTiming();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
    }
    const auto stored = DesktopDB::get_instance()
                            ->select_query("SELECT count(*) FROM object_metadata WHERE status='A'")
                            .at(0)
                            .at(0)
                            .as_int();
    if (stored < objects) state.SkipWithError("the run did not store every listed object");
    state.SetItemsProcessed(state.iterations() * objects);
}

// The rows the run stores, inserted with the bare C interface in one
// transaction per 5000 rows: the limit of the database alone.
void BM_RawBatchedInsert(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    const fs::path file = f.dir / "data" / "raw.db";
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
        sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO object_metadata(object_key, object_name, "
                       "object_type, parent_key, status, path, size_in_bytes, file_hash, url, "
                       "is_folder, is_sync_enable) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM object_metadata", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        for (int start = 0; start < objects; start += 5000) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = start; i < std::min(objects, start + 5000); ++i) {
                const std::string key = "key-" + std::to_string(i);
                const std::string name = "photo " + std::to_string(i) + ".jpg";
                const std::string path = "/home/OC-Bench/set/d" + std::to_string(i / 100);
                sqlite3_reset(stmt);
                sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 3, "FE", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 4, "parent", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 5, "A", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 6, path.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(stmt, 7, 16);
                sqlite3_bind_text(stmt, 8, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 9, "http://127.0.0.1/download/files/x", -1, SQLITE_STATIC);
                sqlite3_bind_int64(stmt, 10, 0);
                sqlite3_bind_int64(stmt, 11, 0);
                sqlite3_step(stmt);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * objects);
}

}  // namespace

BENCHMARK(BM_DeltaRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawBatchedInsert)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_MAIN();
