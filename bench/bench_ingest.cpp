// The store at scale: ingest of listings of 10,000 / 100,000 / 1,000,000
// objects through store_object_details (in calls of 1,000, in listing order
// and with every file before its folder; and in one call), each against
// plain batched SQLite inserts of the same rows in the same run; a full walk
// of the download queue and of the tree in pages, and the same-content pairs
// at 100,000 rows.  The program ends with a table of the figures.
//
// Folders nest (folder f lies in folder (f - 1) / 10), 99 files per folder.
// The first sync is not complete, so no folder is made on disk: the figures
// are those of the store.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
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

constexpr std::int64_t kObjectsPerFolder = 100;  // the folder and its 99 files
constexpr std::int64_t kCall = 1000;
const char* const kUser = "bench-user-0000000000000000000000";

using bench::work_dir;

enum Order : std::int64_t { listing_order = 0, files_first = 1 };

// The listing of `n` objects: object i in listing order.
class Listing {
public:
    explicit Listing(std::int64_t n) : n_(n), folders_(n / kObjectsPerFolder) {
        paths_.reserve(static_cast<std::size_t>(folders_));
        const std::string root = (work_dir() / "home" / "OrvaCloud").string();
        for (std::int64_t f = 0; f < folders_; ++f) {
            const std::string parent =
                f == 0 ? root : paths_[static_cast<std::size_t>(parent_of(f))];
            paths_.push_back(parent + "/Folder " + std::to_string(f));
        }
    }

    std::int64_t size() const { return n_; }

    // The object at position `pos` of the listing in `order`.
    Json object(Order order, std::int64_t pos) const {
        std::int64_t folder = 0, file = -1;  // file -1: the folder itself
        if (order == listing_order) {
            folder = pos / kObjectsPerFolder;
            file = pos % kObjectsPerFolder - 1;
        } else if (pos < folders_ * (kObjectsPerFolder - 1)) {
            folder = pos / (kObjectsPerFolder - 1);
            file = pos % (kObjectsPerFolder - 1);
        } else {
            folder = pos - folders_ * (kObjectsPerFolder - 1);
        }
        return file < 0 ? folder_object(folder) : file_object(folder, file);
    }

    std::vector<Json> page(Order order, std::int64_t start, std::int64_t count) const {
        std::vector<Json> out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = start; i < std::min(n_, start + count); ++i)
            out.push_back(object(order, i));
        return out;
    }

    // The 31 values the ingest writes for the object, with their native
    // types, for the plain inserts.
    database::Row row(Order order, std::int64_t pos) const {
        const Json o = object(order, pos);
        database::Row r;
        r.reserve(31);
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
        const std::string parent = o["parentObjectKey"].get<std::string>();
        r[19] = database::Value(
            parent == "ROOT" ? (work_dir() / "home" / "OrvaCloud").string()
                             : paths_[static_cast<std::size_t>(std::stoll(parent.substr(7)))]);
        r[30] = database::Value(0);
        return r;
    }

private:
    static std::int64_t parent_of(std::int64_t f) { return (f - 1) / 10; }

    Json folder_object(std::int64_t f) const {
        return Json{{"objectKey", "folder-" + std::to_string(f)},
                    {"objectName", "Folder " + std::to_string(f)},
                    {"objectType", "FR"},
                    {"parentObjectKey",
                     f == 0 ? std::string("ROOT") : "folder-" + std::to_string(parent_of(f))},
                    {"status", "A"},
                    {"mimeType", "folder"},
                    {"createdDate", 1715936621207},
                    {"lastModifiedDate", 1715936621207},
                    {"shareKey", nullptr}};
    }

    Json file_object(std::int64_t f, std::int64_t i) const {
        const std::string key = "folder-" + std::to_string(f) + "-file-" + std::to_string(i);
        return Json{{"objectKey", key},
                    {"objectName", "photo " + std::to_string(i) + ".jpg"},
                    {"objectType", "FE"},
                    {"parentObjectKey", "folder-" + std::to_string(f)},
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
                    {"shareKey", nullptr}};
    }

    std::int64_t n_;
    std::int64_t folders_;
    std::vector<std::string> paths_;
};

const Listing& listing(std::int64_t n) {
    static std::map<std::int64_t, Listing> made;
    auto it = made.find(n);
    if (it == made.end()) it = made.emplace(n, Listing(n)).first;
    return it->second;
}

void setup_store() {
    static bool done = false;
    if (done) return;
    done = true;
    bench::prepare_environment();
    initialize::set_orvacloud_config(
        Json{{"defaultRootFolderPath", (work_dir() / "home").string()}});
    DesktopDB::get_instance()->insert_query(
        "INSERT OR REPLACE INTO users(user_id, first_name, root_folder_key, is_selective_sync, "
        "sync_root_files, user_folder_path, sync_folder_name) VALUES(?, 'Bench', 'ROOT', 0, 0, ?, "
        "'OrvaCloud')",
        {kUser, (work_dir() / "home").string()});
}

// Each run starts from a compact file: a run after a larger one would
// otherwise take its pages from the free list the larger one left.
void empty_tree() {
    DesktopDB::get_instance()->delete_query("DELETE FROM object_metadata");
    DesktopDB::get_instance()->execute_script("VACUUM");
    local_store::state().pending_objects.clear();
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// How the listing reaches the store.
enum Kind : std::int64_t { calls_listing_order = 0, calls_files_first = 1, one_call = 2 };

// One ingest of the whole listing into an empty tree; the seconds spent in
// store_object_details.  The pages are made ahead and given away, as the
// initial listing gives away the pages it reads.
double time_ingest(const Listing& l, Kind kind) {
    empty_tree();
    double spent = 0;
    const std::int64_t call = kind == one_call ? l.size() : kCall;
    const Order order = kind == calls_files_first ? files_first : listing_order;
    for (std::int64_t start = 0; start < l.size(); start += call) {
        std::vector<Json> page = l.page(order, start, call);
        const auto t0 = Clock::now();
        local_store::store_object_details(kUser, std::move(page));
        spent += seconds_since(t0);
    }
    if (!local_store::state().pending_objects.empty())
        throw std::runtime_error("objects were left waiting");
    return spent;
}

// The same rows bound and inserted with the bare C interface into a file
// of the same schema, one transaction per `batch` rows; the seconds spent
// in SQLite.  The rows are made ahead: the time is the database's work.
double time_plain(const Listing& l, std::int64_t batch) {
    static sqlite3* db = [] {
        const fs::path file = work_dir() / "data" / "plain.db";
        fs::remove(file);
        sqlite3* d = nullptr;
        sqlite3_open(file.c_str(), &d);
        for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
            sqlite3_exec(d, s.c_str(), nullptr, nullptr, nullptr);
        return d;
    }();
    static sqlite3_stmt* stmt = [] {
        const char* sql =
            "INSERT OR REPLACE INTO object_metadata(object_name, object_key, mime_type, "
            "mime_sub_type, object_type, source_name, status, storage_id, readonly, hidden, "
            "locked, created_date, created_date_ms, modified_date, modified_date_ms, "
            "parent_key, version, is_folder, is_board_file, path, url, size_in_bytes, "
            "image_transcode_url, play_back_url, last_updated_date, file_created_date, "
            "latitude, longitude, file_hash, share_key, is_sync_enable) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        return st;
    }();
    sqlite3_exec(db, "DELETE FROM object_metadata; VACUUM", nullptr, nullptr, nullptr);
    double spent = 0;
    for (std::int64_t start = 0; start < l.size(); start += batch) {
        std::vector<database::Row> rows;
        for (std::int64_t i = start; i < std::min(l.size(), start + batch); ++i)
            rows.push_back(l.row(listing_order, i));
        const auto t0 = Clock::now();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& row : rows) {
            sqlite3_reset(stmt);
            for (int c = 0; c < 31; ++c) {
                const auto& v = row[static_cast<std::size_t>(c)].storage();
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
        spent += seconds_since(t0);
    }
    return spent;
}

// The fastest of the runs of each size and kind: the ingest and the plain
// inserts it is held against.
struct Best {
    double ours = 1e300;
    double plain = 1e300;
};
std::map<std::pair<std::int64_t, std::int64_t>, Best> g_best;

// A run of 10,000 objects takes a tenth of a second, where one slow write to
// the disk or a busy neighbour on the machine shows: the small sizes run
// several times and the table takes the fastest run of each.
int runs_for(std::int64_t n) { return n <= 10000 ? 8 : n <= 100000 ? 3 : 1; }

// Arguments: objects, kind.  Each run times the plain inserts and then the
// ingest of the same listing, one after the other, so that both meet the
// same state of the machine.
void BM_Ingest(benchmark::State& state) {
    setup_store();
    const Listing& l = listing(state.range(0));
    const auto kind = static_cast<Kind>(state.range(1));
    const std::int64_t batch =
        kind == one_call ? static_cast<std::int64_t>(local_store::kIngestSlice) : kCall;
    Best& best = g_best[{state.range(0), state.range(1)}];
    for (auto _ : state) {
        double ours = 0;
        try {
            best.plain = std::min(best.plain, time_plain(l, batch));
            ours = time_ingest(l, kind);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        best.ours = std::min(best.ours, ours);
        state.SetIterationTime(ours);
    }
    state.counters["plain_ms"] = best.plain * 1e3;
    state.counters["ratio"] = best.ours / best.plain;
    state.SetItemsProcessed(state.iterations() * l.size());
}

const bool registered = [] {
    for (std::int64_t n : {10000, 100000, 1000000})
        for (std::int64_t kind : {calls_listing_order, calls_files_first, one_call})
            benchmark::RegisterBenchmark("BM_Ingest", BM_Ingest)
                ->Args({n, kind})
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(runs_for(n));
    return true;
}();

// 100,000 rows in the tree and in the queue, half of each content shared by
// two objects, every queue row downloaded or still pending by turns.
void fill_queue(bool downloaded) {
    static int filled = -1;
    if (filled == static_cast<int>(downloaded)) return;
    filled = static_cast<int>(downloaded);
    setup_store();
    empty_tree();
    auto db = DesktopDB::get_instance();
    db->delete_query("DELETE FROM object_download");
    std::vector<database::Params> tree, queue;
    for (int i = 0; i < 100000; ++i) {
        const std::string key = "k" + std::to_string(i * 7919 % 100003);  // not in key order
        const std::string hash = "h" + std::to_string(i / 2);
        const std::string path = "/sync/folder " + std::to_string(i / 100);
        tree.push_back({key, "file " + std::to_string(i), "FE", "A", path, 1000 + i / 2, hash});
        queue.push_back({key, "file " + std::to_string(i), path, 1000 + i / 2, hash,
                         downloaded ? 1 : 0, i % 3});
    }
    db->insertmany_query(
        "INSERT INTO object_metadata(object_key, object_name, object_type, status, path, "
        "size_in_bytes, file_hash) VALUES(?,?,?,?,?,?,?)",
        tree);
    db->insertmany_query(
        "INSERT INTO object_download(object_key, object_name, path, size_in_bytes, file_hash, "
        "is_downloaded, download_priority) VALUES(?,?,?,?,?,?,?)",
        queue);
}

template <typename Walk>
void walk_pages(benchmark::State& state, TableEnum table, Walk next_page) {
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        std::optional<database::Row> after;
        do {
            auto page = next_page(table, after);
            if (!page.ok()) {
                state.SkipWithError("a page could not be read");
                return;
            }
            rows += static_cast<std::int64_t>(page->rows.size());
            after = page->next;
        } while (after);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_WalkQueue(benchmark::State& state) {
    fill_queue(false);
    walk_pages(state, TableEnum::object_download, [](TableEnum t, const auto& after) {
        return local_store::fetch_table_page(t, 500, after);
    });
}

void BM_WalkTree(benchmark::State& state) {
    fill_queue(false);
    walk_pages(state, TableEnum::object_metadata, [](TableEnum t, const auto& after) {
        return local_store::fetch_table_page(t, 500, after);
    });
}

// The same walk of the queue by offset, the form whose pages grow dearer.
void BM_WalkQueueByOffset(benchmark::State& state) {
    fill_queue(false);
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        for (std::int64_t offset = 0;; offset += 500) {
            auto page = local_store::fetch_table_records(TableEnum::object_download, 500, offset);
            if (!page.ok() || page->empty()) break;
            rows += static_cast<std::int64_t>(page->size());
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SameContentPairs(benchmark::State& state) {
    fill_queue(true);
    std::size_t pairs = 0;
    for (auto _ : state) {
        auto all = local_store::get_not_downloaded_similar_objects(false);
        pairs = all.ok() ? all->size() : 0;
    }
    state.counters["pairs"] = static_cast<double>(pairs);
}

BENCHMARK(BM_WalkQueue)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkQueueByOffset)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SameContentPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_table() {
    std::printf("\n%-9s %-18s %10s %10s %7s %10s\n", "objects", "ingest", "ms", "plain ms", "ratio",
                "us/object");
    const char* what[] = {"calls, listing", "calls, files 1st", "one call"};
    for (const auto& [key, best] : g_best) {
        if (best.ours > 1e299) continue;
        std::printf("%-9lld %-18s %10.0f %10.0f %7.2f %10.2f\n", static_cast<long long>(key.first),
                    what[key.second], best.ours * 1e3, best.plain * 1e3, best.ours / best.plain,
                    best.ours * 1e6 / static_cast<double>(key.first));
    }
    for (std::int64_t kind : {calls_listing_order, calls_files_first, one_call}) {
        auto small = g_best.find({10000, kind}), large = g_best.find({1000000, kind});
        if (small == g_best.end() || large == g_best.end()) continue;
        const double ours = (large->second.ours / 1e6) / (small->second.ours / 1e4);
        const double plain = (large->second.plain / 1e6) / (small->second.plain / 1e4);
        std::printf("time per object, 1,000,000 against 10,000, %s: %.2fx (plain inserts: %.2fx)\n",
                    what[kind], ours, plain);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
