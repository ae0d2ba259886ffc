/*
 * Checks the download queue, the sync flags and the pending-size sums of the local store against a
 * real database. A test lays out folders and files as raw rows, marks some of them as queued,
 * calls a store function and reads the rows back with SQL, so a fault in one store function is not
 * hidden by another. The rows live in the database that the fixture renews per test. Where a test
 * drops a table to force an error, it does so last, because nothing puts the table back.
 */
#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

class LocalStoreDownload : public LocalStoreTest {
protected:
    // The defaults describe an active, selected, empty object, so a test spells out just what
    // differs. The name falls back to the key, which keeps lookups by name possible without
    // passing one.
    void object(const std::string& key, const std::string& parent, const std::string& type,
                const std::string& status = "A", std::int64_t size = 0,
                const std::string& hash = "", std::int64_t sync = 1, const std::string& name = "",
                const std::string& path = "") {
        db()->insert_query(
            "INSERT INTO object_metadata(object_key, parent_key, object_type, status, "
            "size_in_bytes, file_hash, is_sync_enable, object_name, path) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            {key, parent, type, status, size, hash, sync, name.empty() ? key : name, path});
    }
    // Mind the order of the last three numbers: downloaded, uploaded, priority. queued("up", 4,
    // "h4", 0, 1, 100) is thus an uploaded row with priority 100 that was not downloaded.
    void queued(const std::string& key, std::int64_t size, const std::string& hash,
                std::int64_t downloaded = 0, std::int64_t uploaded = 0, std::int64_t priority = 0) {
        db()->insert_query(
            "INSERT INTO object_download(object_key, size_in_bytes, file_hash, is_downloaded, "
            "is_uploaded, download_priority) VALUES(?,?,?,?,?,?)",
            {key, size, hash, downloaded, uploaded, priority});
    }
    // Gives the pair (is_downloaded, download_priority) and expects the row to exist, so it cannot
    // be used to show that a row is gone.
    std::pair<std::int64_t, std::int64_t> state_of(const std::string& key) {
        auto r =
            rows("SELECT is_downloaded, download_priority FROM object_download WHERE object_key=?",
                 {key});
        return {r.at(0)[0].as_int(), r.at(0)[1].as_int()};
    }
    std::int64_t flag(const std::string& key) {
        return rows("SELECT is_sync_enable FROM object_metadata WHERE object_key=?", {key})
            .at(0)[0]
            .as_int();
    }
    using P = std::pair<std::int64_t, std::int64_t>;
};

TEST_F(LocalStoreDownload, QueueStatusChangesTouchOnlyTheirRows) {
    queued("p1", 1, "h1", 0, 0, 1);
    queued("p5", 2, "h2", 0, 0, 5);
    queued("d5", 3, "h3", 1, 0, 5);
    queued("up", 4, "h4", 0, 1, 100);
    // Priority 5 goes back to 0 whether the row is waiting (p5) or downloaded (d5), while
    // priorities 1 and 100 keep their value.
    ls::reset_download_priority();
    EXPECT_EQ(state_of("p1"), P(0, 1));
    EXPECT_EQ(state_of("p5"), P(0, 0));
    EXPECT_EQ(state_of("d5"), P(1, 0)) << "stays downloaded";
    EXPECT_EQ(state_of("up"), P(0, 100));

    // The flag reads the other way round than one may expect: false marks the row as downloaded
    // and keeps its priority, true makes it wait again with priority 5. For p1 that is (0,1), then
    // (1,1), then (0,5).
    ls::set_download_status(false, "p1");
    EXPECT_EQ(state_of("p1"), P(1, 1));
    ls::set_download_status(true, "p1");
    EXPECT_EQ(state_of("p1"), P(0, 5));
    EXPECT_EQ(ls::set_download_status(false, "nobody"), ReturnCode::success);

    // Re-queue by name, folder and size: every row with that content.
    object("m1", "R", "FE", "T", 4, "h4", 1, "a.txt", "/s");
    // m1 is not queued itself. It leads from name, folder and size to the hash h4, and the reset
    // then reaches both queue rows with size 4 and that hash, "up" and "same", even though m1 has
    // status T.
    queued("same", 4, "h4", 1, 0, 3);
    ls::reset_download_status("a.txt", "/s", 4);
    EXPECT_EQ(state_of("up"), P(0, 0));
    EXPECT_EQ(state_of("same"), P(0, 0));
    ls::reset_download_status("b.txt", "/s", 4);  // no such object: nothing

    ls::clear_downloaded_record(4, "h4");
    EXPECT_TRUE(rows("SELECT 1 FROM object_download WHERE file_hash='h4'").empty());
    ls::clear_modified_download_record("p5");
    // Five rows were queued; two went with the hash h4 and one with the key p5, which leaves p1
    // and d5.
    EXPECT_EQ(count("object_download"), 2);

    break_table("object_download");
    EXPECT_EQ(ls::reset_download_priority(), ReturnCode::exception);
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred while updating download priority :: "));
}

TEST_F(LocalStoreDownload, FolderAndFileCountsCountActiveRowsOnly) {
    EXPECT_EQ(ls::fetch_folders_files_count(), P(0, 0));
    object("root", "", "FU");
    object("f1", "root", "FR");
    object("f2", "root", "FR", "T");
    object("e1", "f1", "FE");
    object("e2", "f1", "FE");
    object("e3", "f1", "FE", "D");
    // The pair is folders, then files. The FU root is not counted as a folder, f2 has status T and
    // e3 has status D, so f1, e1 and e2 remain.
    EXPECT_EQ(ls::fetch_folders_files_count(), P(1, 2));
    break_table("object_metadata");
    // A failed read gives the same pair as an empty table, so the log record is what tells the two
    // apart.
    EXPECT_EQ(ls::fetch_folders_files_count(), P(0, 0));
    EXPECT_TRUE(logged("Exception occurred fetching folder and file count, error as"));
}

TEST_F(LocalStoreDownload, SyncFlagsCoverFilesInFolderSubtreeOrOneRow) {
    // Every flag starts at 0, so a 1 further down can come from nothing but the calls under test.
    // The chain is root, top, sub, deep, with "other" beside top.
    object("root", "", "FU", "A", 0, "", 0);
    object("top", "root", "FR", "A", 0, "", 0);
    object("file", "root", "FE", "A", 1, "h", 0);
    object("trashed", "root", "FE", "T", 1, "h", 0);
    object("sub", "top", "FR", "A", 0, "", 0);
    object("deep", "sub", "FE", "T", 1, "h", 0);
    object("other", "root", "FR", "A", 0, "", 0);

    // Reaches active files directly below the root: not the trashed one, not the folder top, nor
    // anything deeper.
    ls::update_root_files_sync_status("root", 1);
    EXPECT_EQ(flag("file"), 1);
    EXPECT_EQ(flag("trashed"), 0);
    EXPECT_EQ(flag("top"), 0);
    EXPECT_EQ(flag("deep"), 0);

    ls::update_sync_flag_folders("top", 1);
    EXPECT_EQ(flag("top"), 1);
    EXPECT_EQ(flag("sub"), 0);

    // Unlike the call for root files, the recursive one does not look at the status: "deep" has
    // status T and still gets the flag.
    ls::update_sync_flag_recursively("top", 1);
    EXPECT_EQ(flag("sub"), 1);
    EXPECT_EQ(flag("deep"), 1);
    EXPECT_EQ(flag("other"), 0);
    EXPECT_EQ(ls::update_sync_flag_recursively("missing", 1), ReturnCode::success);
    EXPECT_TRUE(logged("Sync flag updated successfully for object key missing"));
}

TEST_F(LocalStoreDownload, WalksOverParentKeyEndEvenOnACycle) {
    // A cycle that the service should never send: a -> b -> a.
    object("a", "b", "FR", "A", 0, "", 0);
    object("b", "a", "FR", "A", 0, "", 0);
    object("f", "b", "FE", "A", 5, "h", 1);
    queued("f", 5, "h");
    // Going down from a leads to b and back to a, so a walk that did not stop at keys already seen
    // would run forever.
    EXPECT_EQ(ls::update_sync_flag_recursively("a", 1), ReturnCode::success);
    EXPECT_EQ(flag("b"), 1);
    auto size = ls::get_sync_file_size("a");
    ASSERT_TRUE(size);
    // The file f is counted once, however often the cycle leads past its folder.
    EXPECT_EQ(*size, (ls::SyncSize{5, 1}));
}

// The size below a folder is summed by walking up from the waiting files
// while few wait, and down the folder's subtree while many do: both give
// the same sums, cycles and deep chains included.
TEST_F(LocalStoreDownload, PendingSizeIsTheSameWhetherFewOrManyFilesWait) {
    object("root", "", "FU");
    object("top", "root", "FR");
    object("sub", "top", "FR");
    object("deep", "sub", "FR");
    object("a", "top", "FE", "A", 10, "ha");
    object("b", "deep", "FE", "A", 20, "hb");
    object("b2", "deep", "FE", "A", 2, "hb2");  // a second waiting file in the same folder
    object("done", "deep", "FE", "A", 40, "hd");
    object("x", "y", "FR");  // a cycle the service should never send
    object("y", "x", "FR");
    object("c", "y", "FE", "A", 5, "hc");
    object("orphan", "gone", "FE", "A", 7, "ho");
    object("inside", "a", "FE", "A", 3, "hi");  // below a file: never in a sound tree
    queued("a", 10, "ha");
    queued("inside", 3, "hi");
    queued("b", 20, "hb");
    queued("b2", 2, "hb2");
    queued("done", 40, "hd", 1);
    queued("c", 5, "hc");
    queued("orphan", 7, "ho");
    // A SyncSize holds the sum and the number of files. For top that is a, b, b2 and inside: 10 +
    // 20 + 2 + 3 = 35 in 4 files, with "done" left out as downloaded. The start key itself is not
    // counted, so "a" gives only the 3 of "inside". "gone" has no row of its own, yet its child is
    // found. Where nothing waits, the sum is absent and not 0.
    const std::vector<std::pair<std::string, ls::SyncSize>> expected = {
        {"top", {35, 4}},
        {"sub", {22, 2}},
        {"deep", {22, 2}},
        {"x", {5, 1}},
        {"y", {5, 1}},
        {"gone", {7, 1}},
        {"a", {3, 1}},
        {"inside", {std::nullopt, 0}},
        {"nowhere", {std::nullopt, 0}}};
    for (const auto& [key, size] : expected) EXPECT_EQ(ls::get_sync_file_size(key), size) << key;

    // Many files waiting elsewhere: the sums below these folders stay.
    db()->insert_query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20001) "
        "INSERT INTO object_metadata(object_key, parent_key, object_type, status, "
        "size_in_bytes, file_hash, is_sync_enable, object_name) "
        "SELECT 'many-' || i, 'other', 'FE', 'A', 1, 'h', 1, 'many-' || i FROM n");
    // The downloaded and uploaded flags and the priority are left to the column defaults, which
    // must stand for a waiting row, or the last sum would not reach 20001.
    db()->insert_query(
        "INSERT INTO object_download(object_key, size_in_bytes, file_hash) "
        "SELECT object_key, size_in_bytes, file_hash FROM object_metadata "
        "WHERE parent_key = 'other'");
    // The same expectations now run with 20007 files waiting instead of 6.
    for (const auto& [key, size] : expected) EXPECT_EQ(ls::get_sync_file_size(key), size) << key;
    EXPECT_EQ(ls::get_sync_file_size("other"), (ls::SyncSize{20001, 20001}));
}

TEST_F(LocalStoreDownload, PendingSizesCountOnlyFilesStillToDownload) {
    object("root", "", "FU");
    object("top", "root", "FR");
    object("sub", "top", "FR");
    // Sizes differ between most files so that a row counted by mistake shows in the sum.
    object("a", "top", "FE", "A", 10, "same");
    object("b", "sub", "FE", "A", 10, "same");  // same content as a
    object("c", "sub", "FE", "A", 7, "hc");
    object("uploaded", "sub", "FE", "A", 100, "hu");
    object("held", "sub", "FE", "A", 200, "hh");
    object("done", "sub", "FE", "A", 300, "hd");
    object("trashed", "sub", "FE", "T", 400, "ht");
    object("unsynced", "sub", "FE", "A", 500, "hn", 0);
    object("rootfile", "root", "FE", "A", 3, "hr");
    queued("a", 10, "same");
    queued("b", 10, "same");
    queued("c", 7, "hc", 0, 0, 4);
    queued("uploaded", 100, "hu", 0, 1, 0);  // uploaded here: never to download
    queued("held", 200, "hh", 0, 0, 5);
    queued("done", 300, "hd", 1);
    queued("trashed", 400, "ht");
    queued("unsynced", 500, "hn");
    queued("rootfile", 3, "hr");

    // A queued file counts whatever its selection flag: a full sync stores
    // its objects unselected.
    EXPECT_EQ(ls::get_sync_file_size("top"), (ls::SyncSize{527, 4}));
    // b, c and unsynced give 10 + 7 + 500 = 517; top adds the 10 of a, so equal content counts
    // once per file. Left out are the uploaded, downloaded and trashed files and "held" with
    // priority 5, while priority 4 on c does not matter.
    EXPECT_EQ(ls::get_sync_file_size("sub"), (ls::SyncSize{517, 3}));
    // Takes files directly below the root, so the 527 waiting under top are not part of it.
    EXPECT_EQ(ls::get_root_sync_file_size("root"), (ls::SyncSize{3, 1}));
    // Nothing left below: the sum of nothing, not 0.
    EXPECT_EQ(ls::get_sync_file_size("rootfile"), (ls::SyncSize{std::nullopt, 0}));

    break_table("object_download");
    // An error gives no SyncSize at all, which differs from a SyncSize whose sum is absent because
    // nothing waits.
    EXPECT_EQ(ls::get_sync_file_size("top"), std::nullopt);
    EXPECT_EQ(ls::get_root_sync_file_size("root"), std::nullopt);
    EXPECT_TRUE(logged_at("INFO", "Exception occurred while calculating size of"));
}
