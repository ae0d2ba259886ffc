// Ingest of a listing of 100,000 objects through store_object_details,
// against plain batched SQLite inserts of the same rows on the same machine
// in the same run.  The program prints the ratio of the two at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/database.h"
#include "base/logger.h"
#include "bench_support.h"
#include "initialize/initialize.h"
#include "local_store/local_store.h"

using namespace orvacloud;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 99;  // with the folders: 100,000 objects
const char* const kUser = "bench-user-0000000000000000000000";

using bench::work_dir;

const std::vector<Json>& listing() {
    static const std::vector<Json> objects = [] {
        std::vector<Json> out;
        out.reserve(kFolders * (kFilesPerFolder + 1));
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = "folder-" + std::to_string(f);
            out.push_back(Json{{"objectKey", folder},
                               {"objectName", "Folder " + std::to_string(f)},
                               {"objectType", "FR"},
                               {"parentObjectKey", "ROOT"},
                               {"status", "A"},
                               {"mimeType", "folder"},
                               {"createdDate", 1715936621207},
                               {"lastModifiedDate", 1715936621207},
                               {"shareKey", nullptr}});
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const std::string key = folder + "-file-" + std::to_string(i);
                out.push_back(Json{{"objectKey", key},
                                   {"objectName", "photo " + std::to_string(i) + ".jpg"},
                                   {"objectType", "FE"},
                                   {"parentObjectKey", folder},
                                   {"status", "A"},
                                   {"mimeType", "image"},
                                   {"mimeSubType", "jpeg"},
                                   {"sourceName", "phone"},
                                   {"storageId", "st-1"},
                                   {"isReadonly", false},
                                   {"isHidden", false},
                                   {"isLocked", false},
                                   {"createdDate", 1715936621207},
                                   {"lastModifiedDate", 1715936621207},
                                   {"lastUpdatedDate", "2024-05-17T09:03:41Z"},
                                   {"fileCreatedDate", "2024-05-17T09:03:41Z"},
                                   {"version", 1},
                                   {"isBoardFile", false},
                                   {"url", "https://files.example.test/" + key},
                                   {"sizeInBytes", 1048576 + i},
                                   {"hash", "0123456789abcdef0123456789abcdef"},
                                   {"imageTranscodeUrl", nullptr},
                                   {"playbackUrl", nullptr},
                                   {"latitude", 52.1},
                                   {"longitude", 4.3},
                                   {"shareKey", nullptr}});
            }
        }
        return out;
    }();
    return objects;
}

void setup_store() {
    static bool done = false;
    if (done) return;
    done = true;
    const fs::path dir = work_dir();
    bench::prepare_environment();
    DesktopDB::get_instance()->insert_query(
        "INSERT OR REPLACE INTO users(user_id, first_name, root_folder_key, is_selective_sync, "
        "sync_root_files, user_folder_path) VALUES(?, 'Bench', 'ROOT', 0, 1, ?)",
        {kUser, (dir / "home").string()});
}

void BM_StoreObjectDetails(benchmark::State& state) {
    setup_store();
    const auto& objects = listing();
    for (auto _ : state) {
        state.PauseTiming();
        DesktopDB::get_instance()->delete_query("DELETE FROM object_metadata");
        local_store::state().pending_objects.clear();
        state.ResumeTiming();
        local_store::store_object_details(kUser, objects);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(objects.size()));
}

// The same 31 values per row, bound and inserted with the bare C interface in
// one transaction per 5000 rows.
void BM_RawBatchedInsert(benchmark::State& state) {
    setup_store();
    const auto& objects = listing();
    const fs::path file = work_dir() / "data" / "raw.db";
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
        sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    const char* sql =
        "INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, "
        "mime_sub_type, object_type, source_name, status, storage_id, readonly, hidden, locked, "
        "created_date, created_date_ms, modified_date, modified_date_ms, parent_key, version, "
        "is_folder, is_board_file, path, url, size_in_bytes, image_transcode_url, play_back_url, "
        "last_updated_date, file_created_date, latitude, longitude, file_hash, share_key, "
        "is_sync_enable) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    // Rows prepared ahead with their native types: the limit measures the
    // database work alone.
    std::vector<database::Row> rows;
    rows.reserve(objects.size());
    const std::string sync_root = (work_dir() / "home" / "OC-Bench-0000").string();
    for (const auto& o : objects) {
        database::Row r;
        for (const char* k : {"objectName",
                              "objectKey",
                              "mimeType",
                              "mimeSubType",
                              "objectType",
                              "sourceName",
                              "status",
                              "storageId",
                              "isReadonly",
                              "isHidden",
                              "isLocked",
                              "",
                              "createdDate",
                              "",
                              "lastModifiedDate",
                              "parentObjectKey",
                              "version",
                              "objectType",
                              "isBoardFile",
                              "path",
                              "url",
                              "sizeInBytes",
                              "imageTranscodeUrl",
                              "playbackUrl",
                              "lastUpdatedDate",
                              "fileCreatedDate",
                              "latitude",
                              "longitude",
                              "hash",
                              "shareKey",
                              "objectType"}) {
            auto it = o.find(k);
            if (it == o.end() || it->is_null()) {
                r.emplace_back();
            } else if (it->is_string()) {
                r.emplace_back(it->get<std::string>());
            } else if (it->is_boolean()) {
                r.emplace_back(it->get<bool>());
            } else if (it->is_number_float()) {
                r.emplace_back(it->get<double>());
            } else {
                r.emplace_back(static_cast<long long>(it->get<std::int64_t>()));
            }
        }
        r[17] = database::Value(o["objectType"] == "FR");
        // The local folder that the ingest computes for the same object.
        const std::string parent = o["parentObjectKey"].get<std::string>();
        r[19] = database::Value(parent == "ROOT"
                                    ? sync_root
                                    : sync_root + "/Folder " + parent.substr(parent.find('-') + 1));
        r[30] = database::Value(0);
        rows.push_back(std::move(r));
    }
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM object_metadata", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        for (std::size_t start = 0; start < rows.size(); start += 5000) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (std::size_t i = start; i < std::min(rows.size(), start + 5000); ++i) {
                sqlite3_reset(stmt);
                for (int c = 0; c < 31; ++c) {
                    const auto& v = rows[i][static_cast<std::size_t>(c)].storage();
                    if (auto p = std::get_if<std::int64_t>(&v)) {
                        sqlite3_bind_int64(stmt, c + 1, *p);
                    } else if (auto d = std::get_if<double>(&v)) {
                        sqlite3_bind_double(stmt, c + 1, *d);
                    } else if (auto t = std::get_if<std::string>(&v)) {
                        sqlite3_bind_text(stmt, c + 1, t->data(), static_cast<int>(t->size()),
                                          SQLITE_STATIC);
                    } else {
                        sqlite3_bind_null(stmt, c + 1);
                    }
                }
                sqlite3_step(stmt);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

BENCHMARK(BM_StoreObjectDetails)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawBatchedInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps the mean real time of each run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                seconds[r.benchmark_name()] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.seconds.find("BM_StoreObjectDetails/iterations:3");
    const auto raw = reporter.seconds.find("BM_RawBatchedInsert/iterations:3");
    if (ours != reporter.seconds.end() && raw != reporter.seconds.end() && raw->second > 0)
        std::cout << "ingest / raw batched insert = " << ours->second / raw->second << "\n";
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
