// A delta run that brings 10 new files into a tree the client already
// holds, at 10,000, 100,000 and 1,000,000 stored objects, against the same
// run on an empty tree (the limit: what the 10 changes cost by themselves).
// The stored tree is written straight into the database (folders of 99
// downloaded files, their folders present on disk), shaped like the rows a
// listing stores: the first folder is ingested by the client itself and the
// rest is generated from its rows.
#include <string>

#include "listing_fixture.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"
#include "utils/files.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr int kChanges = 10;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

std::string text_at(const std::string& sql, const std::string& key) {
    return DesktopDB::get_instance()->select_query(sql, {key}).at(0).at(0).as_text();
}

// Stores `objects` objects (folders of 99 downloaded files) besides the root.
void store_tree(ListingFixture& f, int objects) {
    f.reset_mirror(true);
    if (objects == 0) return;
    // The first folder through the client, for the shape of the rows.
    const auto first = f.tree(kFilesPerFolder + 1);
    f.service->script("nmsSyncDeltaAPI", ListingFixture::pages(first, [](int page) {
                          return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                      }));
    auto rows = local_store::fetch_user_data(kUser);
    sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
    const std::string home =
        text_at("SELECT path FROM object_metadata WHERE object_key=?", "folder-0");
    const std::string url =
        text_at("SELECT url FROM object_metadata WHERE object_key=?", "folder-0-file-1");
    const std::string url_base = url.substr(0, url.rfind('/') + 1);
    if (text_at("SELECT path FROM object_metadata WHERE object_key=?", "folder-0-file-1") !=
        utils::join_path(home, "Folder 0")) {
        throw std::runtime_error("the stored rows are not shaped as this benchmark expects");
    }
    auto db = DesktopDB::get_instance();
    const int folders = (objects + kFilesPerFolder) / (kFilesPerFolder + 1);
    db->insert_query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
        "parent_key, status, path, is_folder, is_sync_enable, mime_type) "
        "SELECT 'folder-' || i, 'Folder ' || i, 'FR', ?, 'A', ?, 1, 1, 'folder' FROM n",
        {folders - 1, f.root_key, home});
    db->insert_query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
        "parent_key, status, path, size_in_bytes, file_hash, url, is_folder, is_sync_enable, "
        "mime_type) "
        "SELECT 'folder-' || (i / 100) || '-file-' || i, 'photo ' || i || '.jpg', 'FE', "
        "'folder-' || (i / 100), 'A', ? || 'Folder ' || (i / 100), 1048576 + i, "
        "'0123456789abcdef0123456789abcdef', ? || 'folder-' || (i / 100) || '-file-' || i, 0, 1, "
        "'image' FROM n WHERE i % 100 != 0 AND i >= 100",
        {objects - 1, utils::join_path(home, ""), url_base});
    db->insert_query(
        "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, url, "
        "size_in_bytes, file_hash, is_downloaded) SELECT object_name, object_key, mime_type, "
        "path, url, size_in_bytes, file_hash, 1 FROM object_metadata WHERE object_type='FE'");
    db->update_query("UPDATE object_download SET is_downloaded=1");
    for (int i = 0; i < folders; ++i)
        fs::create_directories(fs::path(home) / ("Folder " + std::to_string(i)));
}

void BM_TenChanges(benchmark::State& state) {
    auto& f = fixture();
    const int objects = static_cast<int>(state.range(0));
    store_tree(f, objects);
    // Ten new files in a folder of their own.
    std::vector<Json> changes = {{{"objectKey", "new-folder"},
                                  {"objectName", "New photos"},
                                  {"objectType", "FR"},
                                  {"parentObjectKey", f.root_key},
                                  {"status", "A"},
                                  {"mimeType", "folder"}}};
    for (int i = 0; i < kChanges - 1; ++i) {
        const std::string key = "new-file-" + std::to_string(i);
        changes.push_back({{"objectKey", key},
                           {"objectName", "new " + std::to_string(i) + ".jpg"},
                           {"objectType", "FE"},
                           {"parentObjectKey", "new-folder"},
                           {"status", "A"},
                           {"mimeType", "image"},
                           {"sizeInBytes", 2048 + i},
                           {"hash", "fedcba9876543210fedcba9876543210"},
                           {"url", "http://127.0.0.1/download/files/" + key}});
    }
    const Json answers = ListingFixture::pages(
        changes, [](int page) { return "sync/delta?lastSyncDate=1&page=" + std::to_string(page); });
    auto run = [&] {
        auto db = DesktopDB::get_instance();
        db->delete_query("DELETE FROM object_metadata WHERE object_key LIKE 'new-%'");
        db->delete_query("DELETE FROM object_download WHERE object_key LIKE 'new-%'");
        f.service->script("nmsSyncDeltaAPI", answers);
        return local_store::fetch_user_data(kUser);
    };
    // The tree was written past the client: one run first sees all of it,
    // as the client's own earlier runs would have.
    sync_engine::fetch_delta_objects(kUser, *run(), std::string("1"), false);
    for (auto _ : state) {
        state.PauseTiming();
        auto rows = run();
        state.ResumeTiming();
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
    }
    if (DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM object_metadata WHERE object_key LIKE 'new-%'")
            .at(0)
            .at(0)
            .as_int() != kChanges) {
        state.SkipWithError("the run did not store the ten changes");
    }
    state.counters["stored"] = objects;
}

}  // namespace

BENCHMARK(BM_TenChanges)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
