// What the listing benchmarks share: a signed-in client against the local
// service double, a tree of folders of 99 files each served in pages of
// 5000 objects, and the limit of the database alone (the same rows inserted
// with the bare C interface in one transaction per 5000 rows).
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "bench_service.h"
#include "local_store/local_store.h"
#include "sync_engine/delta.h"
#include "utils/files.h"

namespace orvacloud::bench {

namespace fs = std::filesystem;

inline const std::string kUser = "u1001";
// With its folder, each group takes 100 consecutive numbers. store_tree() writes that 100 as a
// literal in its SQL, so a different count here needs the same change there.
inline constexpr int kFilesPerFolder = 99;
// The page size handed to the service in the constructor and the batch size in
// raw_batched_insert() are separate literals of 5000. The three have to move together for the
// comparison to hold.
inline constexpr std::size_t kPageSize = 5000;

// What a stored tree holds besides its folders of distinct files.
struct TreeShape {
    // Every file of the same content (one size and MD5), except those of
    // the second folder: empty files, a group of their own.
    bool identical_files = false;
    // A chain of 30 nested folders, each with one file of a 200-letter
    // name, under the root.
    bool deep_and_long = false;
};

struct ListingFixture : ServiceSession {
    std::string root_key;

    // The base session comes first, because the body already uses its service and its folder. The
    // database is then pointed at a file below that folder before the first get_instance() here,
    // and the user's row is written with the root key the service reports, so that client and
    // service agree on the root.
    ListingFixture()
        : ServiceSession(kUser, {{"appFilesPath", (work_dir() / "appfiles").string()}}) {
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

    // `objects` objects under the root: a folder, then its 99 files.
    std::vector<Json> tree(int objects, bool folders = true, bool files = true) const {
        std::vector<Json> out;
        for (int n = 0; n < objects; ++n) {
            // Object numbers run through folders and files alike: 0 is folder 0, 1 to 99 are its
            // files, 100 is folder 1. Object 250 is therefore "folder-2-file-250". Leaving out
            // folders or files skips numbers without renumbering, so two calls, one for each kind,
            // together give the same objects as a full one.
            const int folder = n / (kFilesPerFolder + 1);
            const std::string fkey = "folder-" + std::to_string(folder);
            if (n % (kFilesPerFolder + 1) == 0) {
                if (!folders) continue;
                out.push_back({{"objectKey", fkey},
                               {"objectName", "Folder " + std::to_string(folder)},
                               {"objectType", "FR"},
                               {"parentObjectKey", root_key},
                               {"status", "A"},
                               {"mimeType", "folder"}});
            } else if (files) {
                const std::string key = fkey + "-file-" + std::to_string(n);
                // The hash is the same for every file, and only the size tells their contents
                // apart: file 1 has 1048577 bytes, file 2 has 1048578. The generated rows in
                // store_tree() follow the same formula.
                out.push_back({{"objectKey", key},
                               {"objectName", "photo " + std::to_string(n) + ".jpg"},
                               {"objectType", "FE"},
                               {"parentObjectKey", fkey},
                               {"status", "A"},
                               {"mimeType", "image"},
                               {"sizeInBytes", 1048576 + n},
                               {"hash", "0123456789abcdef0123456789abcdef"},
                               {"url", "http://127.0.0.1/download/files/" + key}});
            }
        }
        return out;
    }

    // Scripted answers that serve `objects` 5000 a page; `link(page)` is
    // the next-page link of the page before `page`.
    static Json pages(const std::vector<Json>& objects,
                      const std::function<std::string(int)>& link) {
        Json answers = Json::array();
        int page_no = 1;
        // The second condition lets an empty list through once, so it still gives one answer, with
        // no objects and a null link. 12,000 objects give pages of 5000, 5000 and 2000, and `link`
        // is asked for pages 2 and 3. Exactly 5000 give a single page, since the end of the list
        // is then reached at once.
        for (std::size_t start = 0; start < objects.size() || start == 0; start += kPageSize) {
            const std::size_t end = std::min(objects.size(), start + kPageSize);
            const bool last = end == objects.size();
            ++page_no;
            Json page = Json::array();
            for (std::size_t i = start; i < end; ++i) page.push_back(objects[i]);
            answers.push_back({{"status", 200},
                               {"body",
                                {{"objects", std::move(page)},
                                 {"nextLink", last ? Json(nullptr) : Json(link(page_no))},
                                 {"lastSyncDate", 2},
                                 {"usedSpace", 1},
                                 {"allocatedSpace", 2}}}});
            if (last) break;
        }
        return answers;
    }

    // The mirror is empty and so is the sync folder; `with_root` stores the
    // root again.
    void reset_mirror(bool with_root) {
        // Rows, pending objects in memory and files on disk are cleared together, since anything
        // left in one of them would carry over into the next run. The user's row stays, so the
        // fixture remains signed in. Without `with_root` even the root has no row afterwards.
        auto db = DesktopDB::get_instance();
        db->delete_query("DELETE FROM object_metadata");
        db->delete_query("DELETE FROM object_download");
        local_store::state().pending_objects.clear();
        std::error_code ec;
        fs::remove_all(dir / "home", ec);
        fs::create_directories(dir / "home");
        if (!with_root) return;
        // The root goes in through the client's own store call, as a "FU" object without a parent.
        // store_tree() relies on it as the parent of its top folders.
        local_store::store_object_details(kUser, {Json{{"objectKey", root_key},
                                                       {"objectName", "Root"},
                                                       {"objectType", "FU"},
                                                       {"parentObjectKey", nullptr},
                                                       {"status", "A"}}});
    }

    // Stores `objects` downloaded objects (folders of 99 files, the folders
    // present on disk) besides the root, written straight into the database
    // shaped like the rows a listing stores: the first folder is ingested by
    // the client itself and the rest is generated from its rows.
    void store_tree(int objects, TreeShape shape = {}) {
        // Works in stages whose order matters: the client ingests folder 0, the paths and URLs it
        // stored become the pattern for the generated rows, the shape options alter those rows,
        // and only then are the files copied to the download table. On disk this function itself
        // creates folders only, not the files. With zero objects, just the root remains.
        reset_mirror(true);
        if (objects == 0) return;
        const auto first = tree(kFilesPerFolder + 1);
        // The answer has to be scripted before the fetch below asks for it. A hundred objects fit
        // on one page, so the link function is passed but not called.
        service->script("nmsSyncDeltaAPI", pages(first, [](int page) {
                            return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                        }));
        auto rows = local_store::fetch_user_data(kUser);
        sync_engine::fetch_delta_objects(kUser, *rows, std::string("1"), false);
        auto db = DesktopDB::get_instance();
        auto text_at = [&](const std::string& sql, const std::string& key) {
            return db->select_query(sql, {key}).at(0).at(0).as_text();
        };
        // The path column holds the folder an object lies in, not the object's own path. The path
        // of folder-0 is thus the sync folder itself, and that of its files is the sync folder
        // plus "Folder 0", which the check below confirms before any row is generated on that
        // assumption.
        const std::string home =
            text_at("SELECT path FROM object_metadata WHERE object_key=?", "folder-0");
        const std::string url =
            text_at("SELECT url FROM object_metadata WHERE object_key=?", "folder-0-file-1");
        // Keeps everything up to and including the last slash, so that a key can be appended
        // directly: ".../files/folder-0-file-1" becomes ".../files/".
        const std::string url_base = url.substr(0, url.rfind('/') + 1);
        if (text_at("SELECT path FROM object_metadata WHERE object_key=?", "folder-0-file-1") !=
            utils::join_path(home, "Folder 0")) {
            throw std::runtime_error("the stored rows are not shaped as this benchmark expects");
        }
        // Rounds up, so that a partly filled last folder counts: 250 objects give 349 / 100 = 3
        // folders, and 200 give 299 / 100 = 2.
        const int folders = (objects + kFilesPerFolder) / (kFilesPerFolder + 1);
        // Counting starts at 1 because folder-0 is already there from the client's run. All these
        // folders share the path `home`, as they lie directly in the sync folder.
        db->insert_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
            "parent_key, status, path, is_folder, is_sync_enable, mime_type) "
            "SELECT 'folder-' || i, 'Folder ' || i, 'FR', ?, 'A', ?, 1, 1, 'folder' FROM n",
            {folders - 1, root_key, home});
        // The filter drops the multiples of 100, which are folder numbers, and everything below
        // 100, which the client stored itself. For 250 objects that leaves 101 to 199 and 201 to
        // 249, or 148 files; with the first 99 files and 3 folders the total is 250. 'Folder ' is
        // joined straight onto the second parameter, so that one must end in a separator.
        db->insert_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
            "parent_key, status, path, size_in_bytes, file_hash, url, is_folder, is_sync_enable, "
            "mime_type) "
            "SELECT 'folder-' || (i / 100) || '-file-' || i, 'photo ' || i || '.jpg', 'FE', "
            "'folder-' || (i / 100), 'A', ? || 'Folder ' || (i / 100), 1048576 + i, "
            "'0123456789abcdef0123456789abcdef', ? || 'folder-' || (i / 100) || '-file-' || i, "
            "0, 1, 'image' FROM n WHERE i % 100 != 0 AND i >= 100",
            {objects - 1, utils::join_path(home, ""), url_base});
        // The chain comes on top of `objects`: 30 folders and 30 files more.
        if (shape.deep_and_long) {
            std::string path = home;
            std::string parent = root_key;
            for (int depth = 1; depth <= 30; ++depth) {
                const std::string key = "deep-" + std::to_string(depth);
                const std::string name = "level " + std::to_string(depth);
                db->insert_query(
                    "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
                    "parent_key, status, path, is_folder, is_sync_enable, mime_type) "
                    "VALUES(?, ?, 'FR', ?, 'A', ?, 1, 1, 'folder')",
                    {key, name, parent, path});
                // The path moves down between the two inserts, because the folder's row names the
                // place it lies in while the file's row names the folder itself. At depth 1 the
                // folder has `home` and its file has `home` plus "level 1".
                path = utils::join_path(path, name);
                fs::create_directories(path);
                // The name is 196 letters plus ".txt", 200 in all. The size, 100 plus the depth,
                // keeps the contents distinct unless identical files are asked for.
                db->insert_query(
                    "INSERT OR REPLACE INTO object_metadata(object_key, object_name, object_type, "
                    "parent_key, status, path, size_in_bytes, file_hash, url, is_folder, "
                    "is_sync_enable, mime_type) VALUES(?, ?, 'FE', ?, 'A', ?, ?, "
                    "'0123456789abcdef0123456789abcdef', ?, 0, 1, 'text')",
                    {key + "-file", std::string(196, 'l') + ".txt", key, path, 100 + depth,
                     url_base + key + "-file"});
                parent = key;
            }
        }
        // Runs after the chain is stored, so its files get the common content too, and before the
        // copy into the download table, which then takes over the new sizes and hashes.
        if (shape.identical_files) {
            // md5 of nothing for the empty files.
            db->update_query(
                "UPDATE object_metadata SET size_in_bytes = CASE WHEN parent_key = 'folder-1' "
                "THEN 0 ELSE 4096 END, file_hash = CASE WHEN parent_key = 'folder-1' THEN "
                "'d41d8cd98f00b204e9800998ecf8427e' ELSE 'feedfacefeedfacefeedfacefeedface' END "
                "WHERE object_type = 'FE'");
        }
        // Rows already queued by the client's run are left as they are by OR IGNORE. The update
        // that follows marks those as downloaded as well.
        db->insert_query(
            "INSERT OR IGNORE INTO object_download(object_name, object_key, mime_type, path, url, "
            "size_in_bytes, file_hash, is_downloaded) SELECT object_name, object_key, mime_type, "
            "path, url, size_in_bytes, file_hash, 1 FROM object_metadata WHERE object_type='FE'");
        db->update_query("UPDATE object_download SET is_downloaded=1");
        if (shape.identical_files) {
            // The first folder's rows were queued by the client's own run.
            db->update_query(
                "UPDATE object_download SET (size_in_bytes, file_hash) = (SELECT size_in_bytes, "
                "file_hash FROM object_metadata AS m WHERE m.object_key = "
                "object_download.object_key)");
        }
        for (int i = 0; i < folders; ++i)
            fs::create_directories(fs::path(home) / ("Folder " + std::to_string(i)));
    }

    // The folder that holds the stored tree's folders (the sync folder).
    std::string tree_home() const {
        // Works because folder-0's path column names its containing folder. It needs a tree stored
        // beforehand with at least one object, or there is no such row.
        return DesktopDB::get_instance()
            ->select_query("SELECT path FROM object_metadata WHERE object_key='folder-0'")
            .at(0)
            .at(0)
            .as_text();
    }

    // Counts rows of every type with status 'A', so folders, the root and the extra chain are
    // included, not files alone.
    std::int64_t stored() const {
        return DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM object_metadata WHERE status='A'")
            .at(0)
            .at(0)
            .as_int();
    }
};

// CPU seconds of the whole process so far.
inline double process_cpu_seconds() {
    // User and system time of all threads in the process are added, so background work counts too.
    // Only the difference of two readings is meaningful. User 1 s 500,000 us and system 0 s
    // 750,000 us give 1 + 1.25 = 2.25.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The rows a listing stores, inserted with the bare C interface in one
// transaction per 5000 rows: the limit of the database alone.  `cpu` (when
// given) takes the process's CPU seconds of the timed part, per iteration.
inline void raw_batched_insert(benchmark::State& state, const fs::path& file,
                               double* cpu = nullptr) {
    const int objects = static_cast<int>(state.range(0));
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The client's own schema is used, so the cost of whatever it defines on the table is part of
    // the measured limit. It must exist before the insert is prepared, since preparing fails on an
    // unknown table.
    for (const auto& s : database::schema_statements(database::kCurrentDbVersion))
        sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO object_metadata(object_key, object_name, "
                       "object_type, parent_key, status, path, size_in_bytes, file_hash, url, "
                       "is_folder, is_sync_enable) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        // Emptying the table is kept out of the measured time. Each pass therefore inserts into an
        // empty table rather than replacing the rows of the pass before.
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM object_metadata", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        const double cpu_before = process_cpu_seconds();
        // 12,000 rows make three transactions, of 5000, 5000 and 2000. BEGIN IMMEDIATE takes the
        // write lock up front instead of at the first insert.
        for (int start = 0; start < objects; start += 5000) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = start; i < std::min(objects, start + 5000); ++i) {
                const std::string key = "key-" + std::to_string(i);
                const std::string name = "photo " + std::to_string(i) + ".jpg";
                const std::string path = "/home/OC-Bench/set/d" + std::to_string(i / 100);
                // A statement that has been stepped must be reset before it is bound again,
                // otherwise SQLite refuses the new values.
                sqlite3_reset(stmt);
                // SQLITE_TRANSIENT makes SQLite copy the text, because these strings end with the
                // loop pass while bindings outlive a reset. The literals below last for the whole
                // program and need no copy.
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
        // Overwritten on every pass, so the caller ends up with the last iteration's value, not a
        // sum.
        if (cpu) *cpu = process_cpu_seconds() - cpu_before;
    }
    // The statement goes before the connection, as sqlite3_close() refuses to close while one is
    // still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * objects);
}

}  // namespace orvacloud::bench
