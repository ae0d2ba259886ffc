// The download queue, table counts and pages, and same-content copies.
#include <algorithm>
#include <map>
#include <random>

#include "local_store/tree_detail.h"
#include "platform/platform.h"
#include "service/md5.h"
#include "test_local_store_tree_fixture.h"

using namespace orvacloud;
using namespace orvacloud::testing;
using database::Value;
namespace fs = std::filesystem;
namespace ls = orvacloud::local_store;

namespace {

// Adds access to single rows of the download queue. The tests read queue_row by position: 0 is
// is_downloaded, 1 is_uploaded, 2 download_priority and 3 path, so the column order of the SELECT
// must not change.
class TreeQueue : public TreeTest {
protected:
    // Gives an empty row for a key that is not queued. Tests that index into the result rely on
    // the row being there.
    database::Row queue_row(const std::string& key) {
        auto rows = db()->select_query(
            "SELECT is_downloaded, is_uploaded, download_priority, path FROM object_download "
            "WHERE object_key=?",
            {key});
        return rows.empty() ? database::Row{} : rows[0];
    }
    // Updates an existing row and does nothing for a key that is not queued, so the row has to be
    // created by a queueing pass first.
    void set_queue(const std::string& key, int downloaded, int uploaded, int priority) {
        db()->update_query(
            "UPDATE object_download SET is_downloaded=?, is_uploaded=?, download_priority=? "
            "WHERE object_key=?",
            {downloaded, uploaded, priority, key});
    }
};

TEST_F(TreeQueue, QueueingKeepsExistingRowsAndFollowsTheSelection) {
    put_row("F1", "a.txt", "FE", kRootKey, "/s", "A", 1, std::string("h1"), 1);
    put_row("F2", "b.txt", "FE", kRootKey, "/s", "A", 2, std::string("h2"), 0);
    put_row("FI", "i.txt", "FE", kRootKey, "/s", "I");
    put_row("FT", "t.txt", "FE", kRootKey, "/s", "T");
    put_row("FD", "d.txt", "FE", kRootKey, "/s", "D");
    put_row("DIR", "d", "FR", kRootKey, "/s");
    put_row("OTHER", "x", "XX", kRootKey, "/s");  // any type but FU/FR is a file

    // The selective run comes first and queues F1 but not the unselected F2. The full run after it
    // adds the rest without touching what is already there.
    ls::store_object_download(true);
    EXPECT_FALSE(queue_row("F1").empty());
    EXPECT_TRUE(queue_row("F2").empty());
    ls::store_object_download(false);
    for (const char* k : {"F1", "F2", "OTHER"}) EXPECT_FALSE(queue_row(k).empty()) << k;
    // Files with status I, T or D, folders and the root key get no queue row even in the full run.
    for (const char* k : {"FI", "FT", "FD", "DIR", kRootKey})
        EXPECT_TRUE(queue_row(k).empty()) << k;
    EXPECT_EQ(queue_row("F1")[2].as_int(), 0);

    // F1 is marked downloaded and F2 gets priority 5. The next run must leave both rows as they
    // are; resetting them would fetch F1 again and lose the priority of F2.
    set_queue("F1", 1, 0, 0);
    set_queue("F2", 0, 0, 5);
    ls::store_object_download(false);
    EXPECT_EQ(queue_row("F1")[0].as_int(), 1);
    EXPECT_EQ(queue_row("F2")[2].as_int(), 5);
    // A row counts as pending when it is not downloaded and its priority is below 5. F1 fails the
    // first condition and F2 the second.
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_download), 1);  // OTHER only

    // An uploaded file recorded before queueing is never queued as pending.
    put_row("UP", "u.txt", "FE", kRootKey, "/s");
    // UP has no queue row yet, so recording the upload creates one that is marked uploaded, with
    // priority 100. The full run then finds the row and leaves it alone, which keeps the file from
    // being downloaded back.
    ls::store_upload_details("UP");
    ls::store_object_download(false);
    EXPECT_EQ(queue_row("UP")[1].as_int(), 1);
    EXPECT_EQ(queue_row("UP")[2].as_int(), 100);
    // ...and a pending row stays pending when its upload is recorded.
    ls::store_upload_details("OTHER");
    EXPECT_EQ(queue_row("OTHER")[1].as_int(), 0);
    // A key without a tree row gets no queue row, since there is no object to describe.
    ls::store_upload_details("NO-ROW");
    EXPECT_TRUE(queue_row("NO-ROW").empty());

    EXPECT_EQ(*ls::fetch_download_object_count(), 1);
    EXPECT_EQ(*ls::fetch_uploaded_count(), 1);
    // Clearing removes the rows that are neither downloaded nor uploaded, whatever their priority:
    // F2 and OTHER go, F1 and UP stay.
    EXPECT_EQ(ls::clear_pending_data(), ReturnCode::success);
    EXPECT_FALSE(queue_row("F1").empty());
    EXPECT_FALSE(queue_row("UP").empty());
    EXPECT_TRUE(queue_row("F2").empty());
    EXPECT_TRUE(queue_row("OTHER").empty());
}

TEST_F(TreeQueue, CountsAndQueueFailuresAreReported) {
    EXPECT_EQ(*ls::fetch_download_object_count(), 0);
    EXPECT_EQ(*ls::fetch_uploaded_count(), 0);
    db()->execute_script("DROP TABLE object_download");
    EXPECT_EQ(ls::fetch_download_object_count().code(), ReturnCode::exception);
    EXPECT_EQ(ls::fetch_uploaded_count().code(), ReturnCode::exception);
    EXPECT_EQ(ls::clear_pending_data(), ReturnCode::exception);
    // This function returns nothing, so the log line is the one sign of its failure.
    // store_object_download, in contrast, lets the database error through to its caller.
    ls::store_upload_details("K");
    EXPECT_EQ(log_count("Exception occurred while storing upload details for object key: K with "
                        "error: "),
              1u);
    EXPECT_THROW(ls::store_object_download(false), database::DbError);
}

TEST_F(TreeQueue, FolderDetailsRewritePathsInBatchesOf500) {
    std::vector<ls::DirectoryEntry> folders;
    batch([&] {
        // 501 folders are one more than a batch holds. D500 falls into the second batch, and the
        // checks on it fail if the remainder is dropped.
        for (int i = 0; i < 501; ++i) {
            const std::string key = "D" + std::to_string(i);
            put_row(key, "d" + std::to_string(i), "FR", kRootKey, "/old");
            put_row("C" + std::to_string(i), "c", "FE", key, "/old/x");
            ls::DirectoryEntry e;
            e.objectKey = key;
            e.folderPath = "/new";
            e.folderName = "d" + std::to_string(i);
            folders.push_back(e);
        }
    });
    ls::store_folder_details(folders);
    EXPECT_EQ(col("D500", "path").as_text(), "/new");
    // A folder's own row takes folderPath as it is, while the rows directly in it get folderPath,
    // a separator and the folder's name: /new and d500 give /new/d500.
    EXPECT_EQ(col("C500", "path").as_text(), "/new/d500");
    EXPECT_EQ(col("C0", "path").as_text(), "/new/d0");
    // One log line per batch: 500 folders, then 1. An empty list runs no batch, so after the log
    // is cleared the count must stay at zero.
    EXPECT_EQ(log_count("Folder details inserted "), 2u);
    memory_->clear();
    ls::store_folder_details({});
    EXPECT_EQ(log_count("Folder details inserted "), 0u);
}

TEST_F(TreeQueue, RecordCountsPerTable) {
    put_row("F", "f", "FE", kRootKey, "/s");
    // The pending count takes a and b, with priorities 0 and 4. It leaves out c at 5, d as
    // downloaded, and e at 100.
    db()->insert_query(
        "INSERT INTO object_download(object_key, is_downloaded, download_priority) VALUES "
        "('a',0,0),('b',0,4),('c',0,5),('d',1,0),('e',0,100)");
    db()->insert_query("INSERT INTO nms_events(event_id) VALUES (801),(802)");
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_download), 2);
    EXPECT_EQ(*ls::get_record_count(TableEnum::object_metadata), 1);
    EXPECT_EQ(*ls::get_record_count(TableEnum::users), 1);
    EXPECT_EQ(*ls::get_record_count(TableEnum::nms_events), 2);
    EXPECT_EQ(*ls::get_record_count(TableEnum::upload_events), 0);
    EXPECT_EQ(*ls::get_record_count(TableEnum::backup_events), 0);
    // Not every table can be counted. Asking for this one is an error with a log line that holds
    // the enum's full name, not a count of zero.
    EXPECT_EQ(ls::get_record_count(TableEnum::analytics).code(), ReturnCode::exception);
    EXPECT_EQ(log_count("Exception occurred while getting record count for table name: "
                        "TableEnum.analytics with error: "),
              1u);
}

TEST_F(TreeQueue, PagesOfTheTreeTheQueueAndAnalytics) {
    // Queue: lowest priority first, then smallest file.
    db()->insert_query(
        "INSERT INTO object_download(object_key, download_priority, size_in_bytes, "
        "is_downloaded) VALUES ('big',0,900,0),('small',0,10,0),('retry',2,1,0),('held',5,1,0),"
        "('done',0,1,1)");
    auto page = ls::fetch_table_records(TableEnum::object_download, 50, 0);
    ASSERT_TRUE(page.ok());
    // The row held at priority 5 and the downloaded one are not in the page. Of the rest, small
    // (10 bytes) precedes big (900 bytes) at priority 0, and retry comes last with priority 2
    // although it is the smallest.
    ASSERT_EQ(page->size(), 3u);
    EXPECT_EQ((*page)[0][1].as_text(), "small");
    EXPECT_EQ((*page)[1][1].as_text(), "big");
    EXPECT_EQ((*page)[2][1].as_text(), "retry");
    EXPECT_EQ((*page)[0].size(), 11u);

    // Tree: active non-folders (selected ones under selective sync), by path.
    for (int i = 0; i < 30; ++i) {
        char p[8];
        std::snprintf(p, sizeof p, "/p%02d", i);
        // Of the 30 files, those with i divisible by 3 have the type XX, which leaves 20 of type
        // FE. Those with an odd i are selected, which makes 15. The two-digit paths make text
        // order equal to number order.
        put_row("f" + std::to_string(i), "f", i % 3 ? "FE" : "XX", kRootKey, p, "A", 1, {}, i % 2);
    }
    put_row("dir", "d", "FR", kRootKey, "/p00");
    put_row("gone", "g", "FE", kRootKey, "/p00", "T");
    auto sel = ls::fetch_table_records(TableEnum::object_metadata, 5, 5, std::nullopt, true);
    ASSERT_EQ(sel->size(), 5u);
    EXPECT_EQ((*sel)[0][4].as_text(), "/p11");  // 6th selected: 1,3,5,7,9,11
    EXPECT_EQ(ls::fetch_table_records(TableEnum::object_metadata, 500, 0)->size(), 30u);
    EXPECT_EQ(
        ls::fetch_table_records(TableEnum::object_metadata, 500, 0, std::string("FE"))->size(),
        20u);
    // Asking for type FR gives folders instead of files. Only the active one counts.
    EXPECT_EQ(
        ls::fetch_table_records(TableEnum::object_metadata, 500, 0, std::string("FR"))->size(), 1u);
    // The root type FU does not narrow the listing: the result is the same 30 files as without a
    // type.
    EXPECT_EQ(
        ls::fetch_table_records(TableEnum::object_metadata, 500, 0, std::string("FU"))->size(),
        30u);
    // An offset just past the last row gives an empty page and no error, so a caller can page
    // until nothing comes back.
    EXPECT_EQ(ls::fetch_table_records(TableEnum::object_metadata, 10, 30)->size(), 0u);
    // A negative offset returns every row, whatever the limit.
    EXPECT_EQ(ls::fetch_table_records(TableEnum::object_metadata, 1)->size(), 30u);

    for (int i = 0; i < 25; ++i)
        db()->insert_query("INSERT INTO analytics(event_name) VALUES(?)",
                           {"e" + std::to_string(i)});
    auto events = ls::fetch_table_records(TableEnum::analytics, 20, 0);
    // Events come in the order they were stored, and the limit of 20 leaves the last five for a
    // later page.
    ASSERT_EQ(events->size(), 20u);
    EXPECT_EQ((*events)[0][1].as_text(), "e0");
    EXPECT_EQ((*events)[19][1].as_text(), "e19");

    EXPECT_EQ(ls::fetch_table_records(TableEnum::users, 5, 0).code(), ReturnCode::exception);
    EXPECT_EQ(log_count("Exception occurred while fetching table record for table name: "
                        "TableEnum.users with error: "),
              1u);
}

// Sets up real files beside the rows, so the copying of identical content can be checked on disk.
// Its src and dst folders lie inside the recorded sync folder.
class SameContent : public TreeQueue {
protected:
    // The base set-up has to run first, because the store and the paths used here come from it.
    void SetUp() override {
        TreeQueue::SetUp();
        // The recorded sync folder; same-content copies stay inside it.
        put_row(kRootKey, "OC-Sunflowe-9f3c", "FU", std::nullopt, holder().string());
        fs::create_directories(root() / "src");
        fs::create_directories(root() / "dst");
    }
    fs::path root() const { return sync_root(); }
    // A downloaded file `key` at src/<name> and an object `target` of the same
    // content at <folder>/<name>.
    void pair(const std::string& key, const std::string& target, const std::string& folder,
              const std::string& content, bool on_disk = true) {
        const std::string name = key + ".bin";
        // The rows carry the true MD5 of the content. The copying pass compares the source on disk
        // with the recorded size and hash, and with an invented hash it would refuse the file.
        const std::string hash = service_double::md5_of(content);
        put_row(key, name, "FE", kRootKey, (root() / "src").string(), "A",
                static_cast<std::int64_t>(content.size()), hash);
        // Only the source gets a queue row, marked downloaded. The target has just its tree row,
        // which makes it a place still to fill.
        db()->insert_query(
            "INSERT INTO object_download(object_name, object_key, path, size_in_bytes, file_hash, "
            "is_downloaded) VALUES(?,?,?,?,?,1)",
            {name, key, (root() / "src").string(), static_cast<std::int64_t>(content.size()),
             hash});
        put_row(target, target + ".bin", "FE", kRootKey, (root() / folder).string(), "A",
                static_cast<std::int64_t>(content.size()), hash);
        // With on_disk false the rows still claim a downloaded file, but the file is missing, as
        // when it was removed after its download.
        if (on_disk) write_file(root() / "src" / name, content);
    }
    // Lists the files whose names contain the marker of a copy in progress. After a pass there
    // must be none, whether its copies succeeded or were skipped.
    std::vector<std::string> leftovers(const fs::path& dir) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".oc-copy-") != std::string::npos)
                out.push_back(e.path().string());
        return out;
    }

    // (source, target) of each pair.
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Keeps the first two columns, the source path and the target path, and drops the size and
    // hash, so expected pairs can be written briefly.
    static Pairs pairs_of(const database::Rows& rows) {
        Pairs out;
        for (const auto& r : rows) out.emplace_back(r[0].as_text(), r[1].as_text());
        return out;
    }
    std::string src(const std::string& key) const {
        return (root() / "src" / (key + ".bin")).string();
    }
    std::string dst(const std::string& key) const {
        return (root() / "dst" / (key + ".bin")).string();
    }
    // The pairs of the pass over the changed rows.
    database::Rows changed_rows(bool selective) {
        database::Rows rows;
        // The pass hands its pairs to the callback one at a time. This one stores each row and
        // returns true, so nothing is copied and the targets stay unfilled for the next pass.
        EXPECT_EQ(ls::queue_changed_downloads(selective,
                                              [&](const database::Row& r) {
                                                  rows.push_back(r);
                                                  return true;
                                              }),
                  ReturnCode::success);
        return rows;
    }
};

TEST_F(SameContent, CopiesOnlyWhereItIsSafe) {
    pair("S1", "T1", "dst", "hello");         // copied
    pair("S2", "T2", "dst", "other", false);  // source gone: skipped
    pair("S3", "T3", "missing", "third");     // target folder missing: skipped
    pair("S4", "T4", "dst", "fourth");        // target exists: never replaced
    write_file(root() / "dst" / "T4.bin", "mine");
    pair("S5", "T5", "dst", "fifth");  // source changed since: skipped
    // The new text has 16 bytes where 5 are recorded, so the size alone shows that the source no
    // longer holds the content.
    write_file(root() / "src" / "S5.bin", "fifth but longer");
    pair("S6", "T6", "dst", "sixth");  // changed since, same size: skipped
    // Still 5 bytes, so the size check passes and only the hash tells that the content differs.
    write_file(root() / "src" / "S6.bin", "SIXTH");

    // The result counts the files really copied, not the pairs looked at: six pairs, one copy.
    EXPECT_EQ(ls::select_objects_for_download(false), 1u);
    EXPECT_EQ(read_file(root() / "dst" / "T1.bin"), "hello");
    EXPECT_FALSE(fs::exists(root() / "dst" / "T2.bin"));
    // A missing target folder is not created by the pass.
    EXPECT_FALSE(fs::exists(root() / "missing"));
    EXPECT_EQ(read_file(root() / "dst" / "T4.bin"), "mine");
    EXPECT_FALSE(fs::exists(root() / "dst" / "T5.bin"));
    EXPECT_FALSE(fs::exists(root() / "dst" / "T6.bin"));
    EXPECT_TRUE(leftovers(root() / "dst").empty());
    // The queue rows of the copies stay pending for the download worker.
    auto t1 = queue_row("T1");
    // The copy itself does not mark the row as downloaded, so the row of T1 must exist and still
    // say 0.
    ASSERT_FALSE(t1.empty());
    EXPECT_EQ(t1[0].as_int(), 0);
    // A second run finds everything in place.
    EXPECT_EQ(ls::select_objects_for_download(false), 0u);
}

TEST_F(SameContent, SelectionAndKeysDecideThePairs) {
    pair("S1", "T1", "dst", "hello");
    // With T1 unselected, the full query still offers the pair and the selective one drops it.
    db()->update_query("UPDATE object_metadata SET is_sync_enable=0 WHERE object_key='T1'");
    auto all = ls::get_not_downloaded_similar_objects(false);
    auto selected = ls::get_not_downloaded_similar_objects(true);
    ASSERT_TRUE(all.ok() && selected.ok());
    ASSERT_EQ(all->size(), 1u);
    // The columns are source path, target path, size and hash. The 5 is the length of "hello".
    EXPECT_EQ((*all)[0][0].as_text(), (root() / "src" / "S1.bin").string());
    EXPECT_EQ((*all)[0][1].as_text(), (root() / "dst" / "T1.bin").string());
    EXPECT_EQ((*all)[0][2].as_int(), 5);
    EXPECT_TRUE(selected->empty());
    // A tree row never pairs with the queue row of its own key.
    db()->delete_query("DELETE FROM object_metadata WHERE object_key='T1'");
    EXPECT_TRUE(ls::get_not_downloaded_similar_objects(false)->empty());
    EXPECT_EQ(log_count("length not downloaded similar_object_list = 0"),
              2u);  // selected, then this
}

TEST_F(SameContent, ManyPairsArePagedInAStableOrder) {
    // One downloaded file and 700 places of the same content.
    pair("S0", "T000", "dst", "same");
    batch([&] {
        // Starts at 1, because pair has already made T000. Together that is 700 targets, more than
        // one page of 500.
        for (int i = 1; i < 700; ++i) {
            char key[8];
            std::snprintf(key, sizeof key, "T%03d", i);
            put_row(key, std::string(key) + ".bin", "FE", kRootKey, (root() / "dst").string(), "A",
                    4, service_double::md5_of("same"));
        }
    });
    auto all = ls::get_not_downloaded_similar_objects(false);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 700u);
    // A set drops repeats, so 700 distinct targets among 700 rows means that no row was read twice
    // at the page end and none was lost.
    std::set<std::string> targets;
    for (auto& r : *all) targets.insert(r[1].as_text());
    EXPECT_EQ(targets.size(), 700u);
    // The single-page reader gives the same rows in the same order.
    database::Rows paged;
    // The offsets 0, 500 and 1000 give 500, 200 and 0 rows, and the empty page ends the loop.
    // Without a fixed order two pages could overlap or leave a gap.
    for (std::int64_t off = 0;; off += 500) {
        auto page = ls::fetch_similar_objects_already_downloaded(500, off, false);
        ASSERT_TRUE(page.ok());
        if (page->empty()) break;
        paged.insert(paged.end(), page->begin(), page->end());
    }
    EXPECT_EQ(paged, *all);
    EXPECT_EQ(ls::select_objects_for_download(false), 700u);
    // T699 lies on the second page, so its content shows that the copying went past the first one.
    EXPECT_EQ(read_file(root() / "dst" / "T699.bin"), "same");
}

TEST_F(SameContent, TargetsOutsideTheSyncFolderAreRefused) {
    pair("S1", "T1", "dst", "hello");
    const fs::path outside = tmp().path() / "outside";
    fs::create_directories(outside);
    // The path begins with the sync folder as text but climbs out of it with its two parent steps.
    // A comparison of prefixes would accept it; the parts have to be resolved first.
    db()->update_query("UPDATE object_metadata SET path=? WHERE object_key='T1'",
                       {(root() / ".." / ".." / "outside").string()});
    // The pair is refused with one log line, and nothing is written in the folder outside.
    EXPECT_EQ(ls::select_objects_for_download(false), 0u);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(log_count("Skipping a same-content copy outside the sync folder"), 1u);

    // With the queue gone, both the single-page reader and the full reader report the failure
    // through their code.
    db()->execute_script("DROP TABLE object_download");
    EXPECT_EQ(ls::fetch_similar_objects_already_downloaded().code(), ReturnCode::exception);
    EXPECT_EQ(ls::get_not_downloaded_similar_objects(false).code(), ReturnCode::exception);
}

// Each place still to fill comes once, in key order, with the first
// downloaded copy of its content by key, whatever order the rows were
// written in and across page ends; downloaded files are never targets.
TEST_F(SameContent, EachTargetComesOnceInKeyOrderWithItsFirstCopy) {
    // The sources are stored as S2, S0, S1. The first by key is S0, which is neither the first nor
    // the last one written, so a choice by row order would show.
    std::vector<std::string> targets, sources{"S2", "S0", "S1"};
    for (int i = 0; i < 1250; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "T%04d", i);
        targets.push_back(key);
    }
    // A fixed seed shuffles the targets the same way in every run of the same build, so a failure
    // can be repeated.
    std::mt19937 rng(7);
    std::shuffle(targets.begin(), targets.end(), rng);
    batch([&] {
        for (const auto& s : sources) {
            // The hash is just a shared label and no file is written, because this test reads the
            // pairs and copies nothing.
            put_row(s, s + ".bin", "FE", kRootKey, (root() / "src").string(), "A", 4,
                    std::string("h-same"));
            db()->insert_query(
                "INSERT INTO object_download(object_name, object_key, path, size_in_bytes, "
                "file_hash, is_downloaded) VALUES(?,?,?,4,'h-same',1)",
                {s + ".bin", s, (root() / "src").string()});
        }
        for (const auto& t : targets)
            put_row(t, t + ".bin", "FE", kRootKey, (root() / "dst").string(), "A", 4,
                    std::string("h-same"));
    });
    auto all = ls::get_not_downloaded_similar_objects(false);
    ASSERT_TRUE(all.ok());
    // Every file is named after its key plus an extension, so the stem of the path gives the key
    // back.
    auto key_of = [](const Value& path) { return fs::path(path.as_text()).stem().string(); };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : *all) got.emplace_back(key_of(r[1]), key_of(r[0]));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& a : targets) expected.emplace_back(a, "S0");
    // Only the expected list is sorted. The rows read stay as they came, so the comparison checks
    // their order too. The 1250 targets fill pages of 500, 500 and 250.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);  // two page ends crossed
}

// Many files of one content, nearly all downloaded (empty files, copied
// photos): the few still to download give one pair each, never a pair for
// every two files of the group.
TEST_F(SameContent, AGroupOfIdenticalFilesGivesOnePairPerFileStillToDownload) {
    const std::string hash = service_double::md5_of("");
    batch([&] {
        for (int i = 0; i < 400; ++i) {
            // Counting from 1000 keeps all keys the same length, so G1000 is the first in text
            // order as well.
            const std::string key = "G" + std::to_string(1000 + i);
            put_row(key, key + ".py", "FE", kRootKey, (root() / "src").string(), "A", 0, hash);
            // The first 397 files are marked downloaded; G1397, G1398 and G1399 stay pending.
            db()->insert_query(
                "INSERT INTO object_download(object_name, object_key, path, size_in_bytes, "
                "file_hash, is_downloaded) VALUES(?,?,?,0,?,?)",
                {key + ".py", key, (root() / "src").string(), hash, i < 397 ? 1 : 0});
        }
    });
    auto all = ls::get_not_downloaded_similar_objects(false);
    ASSERT_TRUE(all.ok());
    // Three places to fill give three rows. Pairing each with every downloaded copy would give 3 *
    // 397 = 1191.
    ASSERT_EQ(all->size(), 3u);
    for (const auto& r : *all)
        EXPECT_EQ(r[0].as_text(), (root() / "src" / "G1000.py").string()) << r[1].as_text();
    // Counts the pairs offered by the changed-rows pass. The first pass sees the whole group as
    // new and must still offer three.
    std::size_t offered = 0;
    auto changed = ls::queue_changed_downloads(false, [&](const database::Row&) {
        ++offered;
        return true;
    });
    EXPECT_EQ(changed, ReturnCode::success);
    EXPECT_EQ(offered, 3u);
    // One more downloaded file of the group: its places still to fill (the
    // same three) are offered again, not every file of the group.
    db()->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='G1397'");
    offered = 0;
    EXPECT_EQ(ls::queue_changed_downloads(false,
                                          [&](const database::Row&) {
                                              ++offered;
                                              return true;
                                          }),
              ReturnCode::success);
    // G1397 is downloaded now and no longer a place to fill, so G1398 and G1399 remain.
    EXPECT_EQ(offered, 2u);
}

// The pass that pairs each place still to fill with one downloaded copy
// ends as the pass it replaced, which paired every file with every
// downloaded copy of its content: the same copies from the same sources,
// over groups of identical files in every state.
TEST_F(SameContent, OnePairPerPlaceCopiesWhatEveryPairCopied) {
    // One file of a case: what the tree says of it, what the queue says, and what is on disk.
    // These can disagree, as for a file marked downloaded that is missing.
    struct File {
        const char* key;
        const char* content;
        char queue;  // 'd' downloaded, 'p' pending, '-' not queued yet
        char disk;   // 'y' on disk, 'n' missing, 'c' changed here
        const char* status = "A";
        const char* hash = nullptr;  // when not the content's
    };
    // A group of files to lay out afresh and run both passes on. left_to_download lists the keys
    // whose copies the pairing of every file makes and the pass under test must not make.
    struct Case {
        const char* name;
        std::vector<File> files;
        // Places the old pass filled and this one leaves to the download.
        std::vector<std::string> left_to_download = {};
    } cases[] = {
        {"some of a group downloaded",
         {{"A", "x", 'd', 'y'},
          {"B", "x", 'd', 'y'},
          {"C", "x", 'p', 'n'},
          {"D", "x", 'p', 'n'},
          {"E", "x", '-', 'n'},
          {"F", "y", 'p', 'n'}}},
        {"none of a group downloaded", {{"A", "x", 'p', 'n'}, {"B", "x", 'p', 'n'}}},
        {"all of a group downloaded",
         {{"A", "x", 'd', 'y'}, {"B", "x", 'd', 'y'}, {"C", "x", 'd', 'y'}}},
        {"empty files",
         {{"E1", "", 'd', 'y'},
          {"E2", "", 'p', 'n'},
          {"E3", "", '-', 'n'},
          {"E4", "", 'd', 'y'},
          {"X1", "x", 'p', 'n'}}},
        {"trashed rows",
         {{"T1", "t", 'd', 'y', "T"},
          {"T2", "t", 'p', 'n', "T"},
          {"T3", "t", 'p', 'n'},
          {"T4", "t", '-', 'n', "D"}}},
        {"same hash, another size", {{"S1", "aaa", 'd', 'y'}, {"S2", "aaaa", 'p', 'n', "A", "h"}}},
        {"same size, another hash", {{"D1", "abc", 'd', 'y'}, {"D2", "abd", 'p', 'n'}}},
        {"first copy gone from disk",
         {{"M1", "m", 'd', 'n'}, {"M2", "m", 'd', 'y'}, {"M3", "m", 'p', 'n'}},
         {"M1"}},
        {"first copy changed here",
         {{"C1", "q", 'd', 'c'}, {"C2", "q", 'd', 'y'}, {"C3", "q", 'p', 'n'}}},
        {"no copy serves", {{"N1", "n", 'd', 'n'}, {"N2", "n", 'd', 'c'}, {"N3", "n", 'p', 'n'}}},
        // A downloaded file gone from disk was removed here: bringing it back
        // from its twin would undo that removal.
        {"a downloaded file gone from disk",
         {{"R1", "r", 'd', 'y'}, {"R2", "r", 'd', 'n'}},
         {"R2"}},
    };
    // A folder of its own, so that listing it shows the files of the current case and nothing
    // else.
    const fs::path group = root() / "g";
    // The label "h" stands for the hash of "aaa". S2 thus has the hash of S1 but four bytes
    // instead of three, which checks that the size must match as well. Any other given hash is
    // used as written.
    auto hash_of = [](const File& f) {
        return f.hash ? std::string(f.hash) == "h" ? service_double::md5_of("aaa") : f.hash
                      : service_double::md5_of(f.content);
    };
    // Both passes run on the same starting state, so this clears all rows but the root's, empties
    // the folder and builds the case anew.
    auto lay_out = [&](const Case& c) {
        db()->delete_query("DELETE FROM object_metadata WHERE object_type != 'FU'");
        db()->delete_query("DELETE FROM object_download");
        fs::remove_all(group);
        fs::create_directories(group);
        for (const auto& f : c.files) {
            const std::string name = std::string(f.key) + ".bin";
            const auto size = static_cast<std::int64_t>(std::string(f.content).size());
            put_row(f.key, name, "FE", kRootKey, group.string(), f.status, size, hash_of(f));
            // A file marked '-' gets no queue row here. The queueing step of either pass has to
            // add it.
            if (f.queue != '-') {
                db()->insert_query(
                    "INSERT INTO object_download(object_name, object_key, path, size_in_bytes, "
                    "file_hash, is_downloaded) VALUES(?,?,?,?,?,?)",
                    {name, f.key, group.string(), size, hash_of(f), f.queue == 'd' ? 1 : 0});
            }
            if (f.disk == 'y') write_file(group / name, f.content);
            // One added character changes both the size and the hash, so the file no longer serves
            // as a source for its recorded content.
            if (f.disk == 'c') write_file(group / name, std::string(f.content) + "?");
        }
    };
    // Maps file names to contents, so comparing two results finds a missing file, an extra one and
    // a wrong content alike.
    auto tree = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(group))
            out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old pass: every pair, copied in order where the checks hold.
        lay_out(c);
        ls::store_object_download(false);
        const std::string sep(1, platform::separator());
        // Joins every active file with each downloaded copy of the same hash and size under
        // another key. The parameter ?1 is used twice but bound once. Ordering by target key and
        // then source key decides which copy is tried first.
        const auto every_pair = db()->select_query(
            "SELECT b1.path || ?1 || b1.object_name, a1.path || ?1 || a1.object_name, "
            "a1.size_in_bytes, a1.file_hash, a1.object_key, b1.object_key FROM object_metadata "
            "AS a1 INNER JOIN object_download AS b1 ON a1.file_hash = b1.file_hash and "
            "a1.size_in_bytes = b1.size_in_bytes and b1.is_downloaded=1 and a1.object_key != "
            "b1.object_key and a1.status in ('A') ORDER BY a1.object_key, b1.object_key",
            {sep});
        // The first copy of each place still to fill is this pass's pair.
        database::Rows first_pairs;
        for (const auto& r : every_pair) {
            const auto own = queue_row(r[4].as_text());
            // A target whose own queue row says downloaded is not a place to fill, even if its
            // file is gone from disk.
            if (!own.empty() && own[0].as_int() == 1) continue;
            // The rows of one target stand next to each other, lowest source key first, so
            // comparing with the last row kept is enough. In the first case A to C is kept and B
            // to C is dropped.
            if (!first_pairs.empty() && r[1] == first_pairs.back()[1]) continue;
            first_pairs.push_back({r[0], r[1], r[2], r[3]});
        }
        auto pairs = ls::get_not_downloaded_similar_objects(false);
        ASSERT_TRUE(pairs.ok());
        EXPECT_EQ(*pairs, first_pairs);
        std::size_t old_copies = 0;
        for (const auto& r : every_pair) {
            const fs::path src(r[0].as_text()), dst(r[1].as_text());
            // The target may have been filled by an earlier pair. The exists check then skips the
            // later copies, so each place is filled at most once.
            if (!fs::is_regular_file(src) || fs::exists(dst)) continue;
            if (read_file(src).size() != static_cast<std::size_t>(r[2].as_int()) ||
                service_double::md5_of(read_file(src)) != r[3].as_text()) {
                continue;
            }
            fs::copy_file(src, dst);
            ++old_copies;
        }
        auto old_tree = tree();
        // In the case "first copy gone from disk" the old pass first brings back M1 from M2. M1
        // counts as downloaded, so the new pass leaves it alone, and it is taken out of the
        // expected tree.
        for (const auto& key : c.left_to_download) old_tree.erase(key + ".bin");

        lay_out(c);
        // In that same case the pair for M3 names M1, which is missing. The pass must still fill
        // M3, and so has to turn to M2: one copy, where the old pass made two.
        const std::size_t copies = ls::select_objects_for_download(false);
        EXPECT_EQ(tree(), old_tree);
        EXPECT_EQ(copies, old_copies - c.left_to_download.size());
        EXPECT_TRUE(leftovers(group).empty());
    }
}

// A walk page by page sees every row once, in order, with null sizes and
// paths, ties and rows of no interest between them.
TEST_F(TreeQueue, KeysetPagesWalkEveryRowOnceInOrder) {
    batch([&] {
        // A fixed seed keeps the rows, and with them any failure, the same from run to run.
        std::mt19937 rng(3);
        for (int i = 0; i < 60; ++i) {
            const int priority = static_cast<int>(rng() % 3) * 2;  // 0, 2, 4
            // About one size in five is null and the others lie between 0 and 3, so rows often tie
            // on priority and size and the key has to decide. SQLite sorts nulls first, and a
            // plain comparison with null is not true, so a page that ends on a null needs its own
            // condition to go on.
            const Value size = rng() % 5 == 0 ? Value() : Value(static_cast<int>(rng() % 4));
            const int downloaded = rng() % 6 == 0 ? 1 : 0;
            db()->insert_query(
                "INSERT INTO object_download(object_key, download_priority, size_in_bytes, "
                "is_downloaded) VALUES(?,?,?,?)",
                {"q" + std::to_string(rng()), priority, size, downloaded});
        }
        // Priority 5 lies outside the queue listing, so this row must not turn up on any page.
        db()->insert_query(
            "INSERT INTO object_download(object_key, download_priority) VALUES('held', 5)");
        for (int i = 0; i < 50; ++i) {
            // Paths repeat over four values and names over three, with every seventh path null.
            // Many files therefore share both, and the row id is what orders them.
            const std::optional<std::string> path =
                i % 7 == 0 ? std::nullopt
                           : std::optional<std::string>("/p" + std::to_string(i % 4));
            put_row("m" + std::to_string(i), "n" + std::to_string(i % 3), i % 5 ? "FE" : "FR",
                    kRootKey, path, i % 11 ? "A" : "T");
        }
    });
    // expected_sql reads the whole listing in a single statement. The pages put together must
    // equal it row for row.
    struct Case {
        const char* name;
        TableEnum table;
        std::optional<std::string> type;
        const char* expected_sql;
    } cases[] = {
        {"queue", TableEnum::object_download, std::nullopt,
         "SELECT object_name, object_key, mime_type, path, url, last_downloaded_bytes, "
         "is_downloaded, is_uploaded, download_priority, size_in_bytes, file_hash FROM "
         "object_download WHERE is_downloaded=0 AND download_priority<5 ORDER BY "
         "download_priority, size_in_bytes, object_key"},
        {"files", TableEnum::object_metadata, std::nullopt,
         "SELECT object_name, mime_type, size_in_bytes, file_hash, path FROM object_metadata "
         "WHERE object_type NOT IN ('FU','FR') AND status='A' ORDER BY path, object_name, rowid"},
        {"folders", TableEnum::object_metadata, std::string("FR"),
         "SELECT object_name, mime_type, size_in_bytes, file_hash, path FROM object_metadata "
         "WHERE object_type='FR' AND status='A' ORDER BY path, object_name, rowid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = db()->select_query(c.expected_sql);
        // Enough rows that the limits 1 and 2 need several pages; with fewer the walk would prove
        // little.
        ASSERT_GT(expected.size(), 4u);
        // Limit 1 ends a page on every row, so each tie and each null becomes a place to resume
        // from. The larger limits put the page ends elsewhere.
        for (std::int64_t limit : {1, 2, 7}) {
            database::Rows walked;
            // Empty for the first page. After that it holds the position the last page returned,
            // passed back as it came, and a page that returns none ends the walk.
            std::optional<database::Row> after;
            int pages = 0;
            do {
                auto page = ls::fetch_table_page(c.table, limit, after, c.type);
                ASSERT_TRUE(page.ok());
                ASSERT_LE(static_cast<std::int64_t>(page->rows.size()), limit);
                walked.insert(walked.end(), page->rows.begin(), page->rows.end());
                after = page->next;
                // Stops a walk whose position does not advance, which would otherwise loop
                // forever.
                ASSERT_LT(++pages, 200);
            } while (after);
            EXPECT_EQ(walked, expected) << "limit " << limit;
        }
    }
    EXPECT_EQ(ls::fetch_table_page(TableEnum::users, 5).code(), ReturnCode::exception);
}

}  // namespace

namespace {

// After each kind of change, the pass from the changed rows leaves the
// queue as the whole pass would (nothing is left for a whole pass to add)
// and gives the pairs the changed rows take part in, in the whole pass's
// order; pairs of unchanged rows were given before.
TEST_F(SameContent, PassFromChangedRowsQueuesAsTheWholePassAndGivesTheNewPairs) {
    pair("S1", "T1", "dst", "hello");
    put_row("F1", "f1.bin", "FE", kRootKey, (root() / "src").string(), "A", 3, "h-abc");
    auto db = this->db();
    // Reads the queued keys in a fixed order, so two snapshots can be compared as a whole.
    auto queue = [&] {
        return db->select_query("SELECT object_key FROM object_download ORDER BY object_key");
    };
    auto changed_pairs = [&](bool selective) { return changed_rows(selective); };
    // The first pass has nothing to build on and gives all pairs. It is also the starting point
    // from which the cases below count their changes.
    EXPECT_EQ(pairs_of(changed_pairs(false)), (Pairs{{src("S1"), dst("T1")}}));

    // The cases run in order on one store and build on each other: N1 is stored in one and
    // downloaded in a later one. Moving a case changes the pairs the following ones expect.
    struct Case {
        const char* name;
        std::function<void()> change;
        Pairs pairs;
    } cases[] = {
        {"nothing", [] {}, {}},
        {"a new file",
         [&] {
             // No downloaded file has this hash, so the new file is queued but gives no pair.
             put_row("N1", "N1.bin", "FE", kRootKey, (root() / "dst").string(), "A", 9, "h-nine");
         },
         {}},
        {"a new file of a downloaded content (and a folder, never queued)",
         [&] {
             put_row("T2", "T2.bin", "FE", kRootKey, (root() / "dst").string(), "A", 5,
                     service_double::md5_of("hello"));
             put_row("D1", "D1", "FR", kRootKey, root().string(), "A", 0, "");
         },
         {{src("S1"), dst("T2")}}},
        {"a queued file downloaded",
         [&] {
             // The downloaded N1 becomes a source, and T3, stored right after it with the same
             // size and hash, is its one target.
             db->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='N1'");
             put_row("T3", "T3.bin", "FE", kRootKey, (root() / "dst").string(), "A", 9, "h-nine");
         },
         {{(root() / "dst" / "N1.bin").string(), dst("T3")}}},
        {"a queue row removed under an active file",
         [&] { db->delete_query("DELETE FROM object_download WHERE object_key='F1'"); },
         {}},
        {"a file changed to a downloaded content",
         [&] {
             // F1 was queued before under another hash. Its changed tree row makes it a target of
             // S1, although its queue row is not new.
             db->update_query(
                 "UPDATE object_metadata SET size_in_bytes=5, file_hash=? WHERE object_key='F1'",
                 {service_double::md5_of("hello")});
         },
         {{src("S1"), (root() / "src" / "f1.bin").string()}}},
        {"a file trashed",
         [&] { db->update_query("UPDATE object_metadata SET status='T' WHERE object_key='T2'"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Only pairs touched by the change are expected. T1 is still unfilled throughout, but its
        // pair was given in the first pass and does not come again.
        EXPECT_EQ(pairs_of(changed_pairs(false)), c.pairs);
        // Taken between the two passes: if the whole pass adds a key to this list, the narrow pass
        // missed a file.
        const auto queued = queue();
        ls::store_object_download(false);
        EXPECT_EQ(queue(), queued) << "the whole pass would have queued more";
    }
    // A change of sync mode reads the whole tree again, with every pair.
    const auto selected = changed_pairs(true);
    EXPECT_EQ(pairs_of(selected), pairs_of(*ls::get_not_downloaded_similar_objects(true)));
    // T1, F1 and T3 are the places left to fill. T2 was trashed by the last case.
    EXPECT_EQ(selected.size(), 3u);
}

// The whole pass queues the files without a queue row through the keys'
// indexes and finds the places still to fill through their queue rows: it
// queues what the read of the whole tree queues, and gives its pairs in the
// same order, whatever the queue rows say.
TEST_F(SameContent, TheWholePassGivesThePairsOfTheWholeTreesRead) {
    pair("S0", "T0000", "dst", "same");
    pair("S1", "U0", "dst", "other");
    batch([&] {
        // More places than one part of keys, of one content.
        for (int i = 1; i < 1203; ++i) {
            char key[8];
            std::snprintf(key, sizeof key, "T%04d", i);
            put_row(key, std::string(key) + ".bin", "FE", kRootKey, (root() / "dst").string(), "A",
                    4, service_double::md5_of("same"), i % 7 == 0 ? 0 : 1);
        }
        // Places whose queue rows say otherwise: sent from here, downloaded
        // otherwise, waiting; trashed; a folder.
        for (const auto& [key, downloaded, uploaded] :
             {std::tuple{"U1", 0, 1}, std::tuple{"U2", 2, 0}, std::tuple{"U3", 0, 0}}) {
            // All three have the content of S1, so their queue rows alone decide whether they are
            // places to fill.
            put_row(key, std::string(key) + ".bin", "FE", kRootKey, (root() / "dst").string(), "A",
                    5, service_double::md5_of("other"));
            db()->insert_query(
                "INSERT INTO object_download(object_name, object_key, path, size_in_bytes, "
                "file_hash, is_downloaded, is_uploaded) VALUES(?,?,?,?,?,?,?)",
                {std::string(key) + ".bin", std::string(key), (root() / "dst").string(),
                 std::int64_t{5}, service_double::md5_of("other"), std::int64_t{downloaded},
                 std::int64_t{uploaded}});
        }
        // A trashed file of a downloaded content and a folder, neither of which may be queued or
        // paired.
        put_row("U4", "U4.bin", "FE", kRootKey, (root() / "dst").string(), "T", 5,
                service_double::md5_of("other"));
        put_row("D1", "D1", "FR", kRootKey, root().string(), "A", 0, "");
    });
    const auto queue = [&] {
        return db()->select_query("SELECT object_key FROM object_download ORDER BY object_key");
    };
    // The selective run comes first. It leaves the 171 unselected files out of the queue, so the
    // second run still has rows to add and the check that the queue grew holds for both.
    for (const bool selective : {true, false}) {
        SCOPED_TRACE(selective ? "selective" : "whole");
        // Drops what the last pass remembered, so this one has to start from the whole tree and
        // not from the changed rows.
        ls::detail::forget_queue_pass_state();
        const auto before = queue().size();
        const auto pass = changed_rows(selective);
        // It queued what the whole read queues.
        const auto queued = queue();
        EXPECT_GT(queued.size(), before);
        ls::store_object_download(selective);
        EXPECT_EQ(queue(), queued);
        const auto read = ls::get_not_downloaded_similar_objects(selective);
        ASSERT_TRUE(read.ok());
        // Compares complete rows, so the source, the target, the size, the hash and the order must
        // all agree with the full read.
        EXPECT_EQ(pass, *read);
        // All 1203 T files plus U0 and U3 give 1205; without the 171 unselected ones it is 1034.
        // U1, uploaded from here, and U2, whose downloaded value is 2, are not places to fill.
        EXPECT_EQ(pass.size(), selective ? 1034u : 1205u);
    }
}

}  // namespace

namespace {

// The counts of downloaded and uploaded queue rows follow the changed rows
// and stay equal to counting the whole queue, whatever the change.
TEST_F(TreeQueue, DownloadedAndUploadedCountsStayEqualToCountingTheQueue) {
    auto db = this->db();
    // The path is kept so that one case can open a second connection to the same store.
    const auto file = DesktopDB::current_file();
    // A key that already exists is replaced: its old row goes and a new one comes. The counts must
    // take off the old flags as well as add the new ones.
    auto add = [&](const std::string& key, int downloaded, int uploaded) {
        db->insert_query(
            "INSERT OR REPLACE INTO object_download(object_key, is_downloaded, is_uploaded) "
            "VALUES(?,?,?)",
            {key, downloaded, uploaded});
    };
    // Returns a function to run later. It captures by copy, so the statement text outlives the
    // temporary string it was made from.
    auto sql = [&](const std::string& text) { return [=] { db->update_query(text); }; };
    add("a", 1, 0);
    add("b", 0, 1);
    add("c", 0, 0);
    // The cases build on each other. Before the bulk insert the downloaded count runs 1, 2, 2, 3,
    // 2, 2, 1, 1, 1, 2 and the uploaded count 1, 1, 1, 2, 3, 3, 3, 4, 4, 4, starting with the case
    // that changes nothing.
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"nothing", [] {}},
        {"downloaded", sql("UPDATE object_download SET is_downloaded=1 WHERE object_key='c'")},
        {"set again to what it was",
         sql("UPDATE object_download SET is_downloaded=1 WHERE object_key='c'")},
        {"new rows",
         [&] {
             add("d", 1, 1);
             add("e", 0, 0);
         }},
        {"replaced by a row not downloaded", [&] { add("a", 0, 1); }},
        {"key changed", sql("UPDATE object_download SET object_key='d2' WHERE object_key='d'")},
        {"removed", sql("DELETE FROM object_download WHERE object_key='c'")},
        {"changed back and forth",
         [&] {
             // The downloaded flag ends where it began, so only the upload counts. Adding one for
             // each write, without regard to the row's final state, would let the count drift.
             db->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='e'");
             db->update_query("UPDATE object_download SET is_downloaded=0 WHERE object_key='e'");
             db->update_query("UPDATE object_download SET is_uploaded=1 WHERE object_key='e'");
         }},
        {"rolled back",
         [&] {
             try {
                 // The throw undoes both statements and then leaves transaction, which is why it
                 // is caught here. The counts must not keep anything of the undone changes.
                 db->transaction([](DesktopDB& d) {
                     d.update_query("UPDATE object_download SET is_downloaded=1");
                     d.delete_query("DELETE FROM object_download WHERE object_key='b'");
                     throw std::runtime_error("undo");
                 });
             } catch (const std::runtime_error&) {
             }
         }},
        {"another connection",
         [&] {
             // A write through a second connection to the same file must show in the counts of the
             // first one too.
             auto other = DesktopDB::get_instance(file.string(), true);
             other->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='b'");
             other->close_connection();
         }},
        {"more rows than the log follows",
         [&] {
             // Adds 5000 rows in a single statement, 2500 of them downloaded and 1666 uploaded.
             // Past what the log follows, the counts have to come from the table again.
             db->insert_query(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                 "INSERT INTO object_download(object_key, is_downloaded, is_uploaded) SELECT 'n' "
                 "|| i, i % 2, i % 3 = 0 FROM n");
         }},
        {"and after it", sql("UPDATE object_download SET is_downloaded=0 WHERE object_key='n1'")},
    };
    // Counts the table directly, as the value to compare with. The column name is joined into the
    // text because SQL cannot bind a name as a parameter.
    auto counted = [&](const char* column) {
        return db
            ->select_query(std::string("SELECT count(*) FROM object_download WHERE ") + column +
                           "=1")[0][0]
            .as_int();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(*ls::fetch_download_object_count(), counted("is_downloaded"));
        EXPECT_EQ(*ls::fetch_uploaded_count(), counted("is_uploaded"));
    }
}

}  // namespace

namespace {

// The record of the last pass kept over a restart: the first pass of the
// next process, narrowed to the rows it names and those changed after it
// was taken, queues what the whole pass would and offers the pairs that
// pass of the same process would have offered.  A write after the record
// was kept (a session killed in a run, another connection) is named in it;
// past what it names it is gone, and the whole tree is read.
TEST_F(SameContent, PassAfterARestartWithTheKeptRecordIsThePassItReplaces) {
    pair("S1", "T1", "dst", "hello");
    put_row("F1", "f1.bin", "FE", kRootKey, (root() / "src").string(), "A", 3, "h-abc");
    const auto file = DesktopDB::current_file();
    auto pass = [&](bool selective) { return pairs_of(changed_rows(selective)); };
    auto queue = [&] {
        return db()->select_query(
            "SELECT object_key, is_downloaded FROM object_download ORDER BY object_key");
    };
    // Writes through a second connection that is opened and closed around the script, as another
    // process would.
    auto elsewhere = [&](const std::string& sql) {
        auto other = DesktopDB::get_instance(file.string(), true);
        other->execute_script(sql);
        other->close_connection();
    };
    // A new process: nothing of the last one in memory, the file opened
    // again.
    auto restart = [&] {
        // The connection is closed and the state in memory dropped, so whatever the next calls
        // know must come from the file.
        db()->close_connection();
        ls::reset_state();
    };
    // A record can be kept only after a pass, and this is the pass the first case builds on.
    EXPECT_EQ(pass(false), (Pairs{{src("S1"), dst("T1")}}));

    // Some rows uploaded from here, which the counts take in.
    db()->insert_query(
        "INSERT INTO object_download(object_name, object_key, path, is_uploaded, is_downloaded) "
        "VALUES ('u', 'U1', '/u', 1, 1), ('v', 'U2', '/v', 1, 0)");
    auto nothing = [] {};
    // One stop and start: changes before the record is kept, changes while it lies in the store,
    // and changes after it is taken. taken says whether the record must still be there. The cases
    // share one store, so each starts from what the earlier ones left.
    struct Case {
        const char* name;
        std::function<void()> before_the_end;  // after the last pass
        std::function<void()> while_stopped;   // between the processes
        std::function<void()> after_the_take;
        bool taken;
        Pairs pairs;  // empty with `whole`: every pair of the whole pass
        bool whole = false;
    } cases[] = {
        {"nothing", nothing, nothing, nothing, true, {}},
        {"a new file of a downloaded content before the end",
         [&] {
             // Written after the last pass but before the record is kept, so the record has to
             // name this row for the next process to offer the pair.
             put_row("T2", "T2.bin", "FE", kRootKey, (root() / "dst").string(), "A", 5,
                     service_double::md5_of("hello"));
         },
         nothing,
         nothing,
         true,
         {{src("S1"), dst("T2")}}},
        {"a new file before the end, downloaded after the take beside a copy of it",
         [&] {
             put_row("N1", "N1.bin", "FE", kRootKey, (root() / "dst").string(), "A", 9, "h-nine");
         },
         nothing,
         [&] {
             // N1 has no queue row yet, and the update below would match nothing. Queueing it
             // first creates the row that is then marked as downloaded.
             ls::store_object_download(false);
             db()->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='N1'");
             put_row("T3", "T3.bin", "FE", kRootKey, (root() / "dst").string(), "A", 9, "h-nine");
         },
         true,
         {{(root() / "dst" / "N1.bin").string(), dst("T3")}}},
        {"a file downloaded before the end and undone after the take",
         [&] {
             db()->update_query("UPDATE object_download SET is_downloaded=1 WHERE object_key='T3'");
         },
         nothing,
         [&] {
             // T3 ends as it was, a place still to fill. Its queue row was written all the same,
             // so its pair is offered again.
             db()->update_query("UPDATE object_download SET is_downloaded=0 WHERE object_key='T3'");
         },
         true,
         {{(root() / "dst" / "N1.bin").string(), dst("T3")}}},
        {"a file changed to a downloaded content before the end, one trashed after the take",
         [&] {
             db()->update_query(
                 "UPDATE object_metadata SET size_in_bytes=5, file_hash=? WHERE object_key='F1'",
                 {service_double::md5_of("hello")});
         },
         nothing,
         [&] { db()->update_query("UPDATE object_metadata SET status='T' WHERE object_key='T2'"); },
         true,
         {{src("S1"), (root() / "src" / "f1.bin").string()}}},
        // A session killed in a run that wrote, or another connection: the
        // record names what was written after it.
        {"a queue row removed by another connection while stopped",
         nothing,
         [&] { elsewhere("DELETE FROM object_download WHERE object_key='T3'"); },
         nothing,
         true,
         {}},
        {"a tree row changed by another connection while stopped",
         nothing,
         [&] { elsewhere("UPDATE object_metadata SET size_in_bytes=3 WHERE object_key='F1'"); },
         nothing,
         true,
         {}},
        {"a queue row added by this connection after the record was kept",
         nothing,
         [&] {
             // X1 has no tree row. The write must be noticed, but it has no content to pair with.
             db()->insert_query(
                 "INSERT INTO object_download(object_name, object_key, path) VALUES ('x', 'X1', "
                 "'/x')");
         },
         nothing,
         true,
         {}},
        {"a file of a downloaded content stored after the record was kept",
         nothing,
         [&] {
             put_row("T5", "T5.bin", "FE", kRootKey, (root() / "dst").string(), "A", 5,
                     service_double::md5_of("hello"));
         },
         nothing,
         true,
         {{src("S1"), dst("T5")}}},
        {"a downloaded file's queue row undone by another connection while stopped",
         nothing,
         [&] {
             // T1 is set and reset, which leaves it pending and offers its pair again. U2 changes
             // from uploaded to downloaded, so one count falls and the other rises, and the counts
             // kept with the record must follow both.
             elsewhere(
                 "UPDATE object_download SET is_downloaded=1 WHERE object_key='T1';"
                 "UPDATE object_download SET is_downloaded=0 WHERE object_key='T1';"
                 "UPDATE object_download SET is_uploaded=0, is_downloaded=1 WHERE object_key='U2'");
         },
         nothing,
         true,
         {{src("S1"), dst("T1")}}},
        {"a queue row replaced by an insert of its key after the record was kept",
         nothing,
         [&] {
             // The replaced U1 loses both its flags, so each count falls by one. SQLite fires no
             // delete trigger for a row removed by a replace unless recursive triggers are on, so
             // noting deletes alone would miss the old flags. The ignored insert of U2 changes
             // nothing.
             elsewhere(
                 "INSERT OR REPLACE INTO object_download(object_name, object_key, path, "
                 "is_uploaded, is_downloaded) VALUES ('u', 'U1', '/u', 0, 0);"
                 "INSERT OR IGNORE INTO object_download(object_name, object_key, path) VALUES "
                 "('v', 'U2', '/v')");
         },
         nothing,
         true,
         {}},
        {"a write that changes no row",
         nothing,
         [&] { elsewhere("UPDATE object_download SET is_downloaded=1 WHERE object_key='none'"); },
         nothing,
         true,
         {}},
        {"more rows written after the record was kept than it names",
         nothing,
         [&] {
             // 17000 rows are more than the record names, so it must be gone at the next start,
             // and the pass then has to give every pair again.
             elsewhere(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                 "17000) INSERT INTO object_download(object_key, is_downloaded) SELECT 'm' || i, "
                 "i % 2 FROM n");
         },
         [&] { db()->delete_query("DELETE FROM object_download WHERE object_key LIKE 'm%'"); },
         false,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of these steps is the point of each case: change, keep the record, change
        // while stopped, restart, take the record, change again, and only then run the pass.
        c.before_the_end();
        ASSERT_TRUE(ls::keep_queue_pass_record(false, "ctx"));
        c.while_stopped();
        restart();
        const auto kept = ls::take_queue_pass_record();
        EXPECT_EQ(kept.has_value(), c.taken);
        if (kept) {
            // The context string comes back as it was handed in when the record was kept.
            EXPECT_EQ(kept->context, "ctx");
        }
        // Taken once: a second start finds nothing.
        EXPECT_FALSE(ls::take_queue_pass_record().has_value());
        c.after_the_take();
        // The queue's counts come with the record and follow the changes.
        for (const char* flag : {"is_downloaded", "is_uploaded"}) {
            const auto counted = std::string(flag) == "is_downloaded"
                                     ? ls::fetch_download_object_count()
                                     : ls::fetch_uploaded_count();
            // Compared with a direct count of the table, before the pass runs, so the pass cannot
            // hide a wrong number.
            EXPECT_EQ(*counted, db()->select_query(
                                        std::string("SELECT count(*) FROM object_download WHERE ") +
                                        flag + "=1")[0][0]
                                    .as_int())
                << flag;
        }
        // Read before the pass, as the expected result for the case in which the record is gone
        // and the whole tree is read.
        const auto every_pair = pairs_of(*ls::get_not_downloaded_similar_objects(false));
        const auto pairs = pass(false);
        EXPECT_EQ(pairs, c.whole ? every_pair : c.pairs);
        // As after a pass in one process, a whole pass that follows must find nothing left to
        // queue.
        const auto queued = queue();
        ls::store_object_download(false);
        EXPECT_EQ(queue(), queued) << "the whole pass would have queued more";
    }

    // A store of the version before, whose triggers removed the record with
    // any write: a record standing under them is taken, and they give way
    // to those that name the writes.
    const auto triggers = [&](const char* prefix) {
        // Counts the triggers whose names begin with the prefix, which tells which of the two sets
        // is installed.
        return db()
            ->select_query(
                "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE ?",
                {std::string(prefix) + "%"})[0][0]
            .as_int();
    };
    ASSERT_TRUE(ls::keep_queue_pass_record(false, "ctx"));
    std::string before;
    // Builds the six older triggers, one for each of insert, update and delete on the two tables.
    // Each deletes the record at any such write.
    for (const char* table : {"object_metadata", "object_download"}) {
        for (const char* op : {"insert", "update", "delete"}) {
            before += std::string("CREATE TRIGGER queue_pass_record_") + table + "_" + op +
                      " AFTER " + op + " ON " + table +
                      " BEGIN DELETE FROM queue_pass_record; END;";
        }
    }
    // The names are read from the schema, so every trigger of the current set is dropped whatever
    // tables it belongs to.
    for (const auto& r : db()->select_query("SELECT name FROM sqlite_master WHERE type='trigger' "
                                            "AND name LIKE 'queue_pass_log_%'"))
        before += "DROP TRIGGER " + r[0].as_text() + ";";
    // Runs after the record was kept. Creating and dropping triggers writes no row in the two
    // tables, so the record survives and can be taken.
    elsewhere(before);
    restart();
    ASSERT_TRUE(ls::take_queue_pass_record().has_value());
    // Taking the record has replaced the older set: none of the six is left and the ten current
    // ones are back.
    EXPECT_EQ(triggers("queue_pass_record_"), 0);
    EXPECT_EQ(triggers("queue_pass_log_"), 10);
    // Written under the triggers just put back. If they were not working, the next start would not
    // learn of T6.
    put_row("T6", "T6.bin", "FE", kRootKey, (root() / "dst").string(), "A", 5,
            service_double::md5_of("hello"));
    restart();
    // No record was kept since the last take: the one taken there is found again by the next
    // process, now with the write of T6 named in it. tree_written says that the tree table was
    // written, and the pass offers that one pair.
    const auto after = ls::take_queue_pass_record();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->tree_written);
    EXPECT_EQ(pass(false), (Pairs{{src("S1"), dst("T6")}}));

    // A record of another sync mode is followed by the whole pass.
    ASSERT_TRUE(ls::keep_queue_pass_record(false, "ctx"));
    restart();
    ASSERT_TRUE(ls::take_queue_pass_record().has_value());
    // The record was kept for the full mode, so it cannot narrow a selective pass, and all
    // selected pairs are given.
    EXPECT_EQ(pass(true), pairs_of(*ls::get_not_downloaded_similar_objects(true)));
    // No record without a pass of this process whose changes since can be
    // told row by row.
    restart();
    // The process has just started and has run no pass, so there is nothing to record and the call
    // answers false.
    EXPECT_FALSE(ls::keep_queue_pass_record(true, "ctx"));
    pass(true);
    // A write of this connection alone can still be recorded, as in the cases above. The write
    // from another connection that follows, between the pass and the keeping, is what makes the
    // call refuse.
    db()->update_query("UPDATE object_metadata SET status='T' WHERE object_key='F1'");
    elsewhere("UPDATE object_download SET is_downloaded=1 WHERE object_key='T3'");
    EXPECT_FALSE(ls::keep_queue_pass_record(true, "ctx"));
}

}  // namespace
