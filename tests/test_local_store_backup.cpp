/*
 * Checks the backup part of the local store: the list of backed-up folders and the records of the
 * objects inside them. The tests store rows through the store's own functions, change them by
 * removal, rename or move, and then look them up again both through the store and with plain SQL.
 * An object's row holds its parent folder in path and its full place in source_path, so a rename
 * or move has to rewrite both for the whole subtree. Tables are broken at the end of a test to
 * check the failure results.
 */
#include "test_local_store_fixture.h"
#include "utils/files.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

namespace {

// Stands in for the object description the service sends; only the key, parent, type and name
// vary, and the fixed values, such as createdDate 1000, reappear in the expectations.
Json detail(const std::string& key, const std::string& parent, const std::string& type,
            const std::string& name) {
    return Json{{"objectName", name},       {"objectKey", key},         {"parentObjectKey", parent},
                {"mimeType", "text/plain"}, {"objectType", type},       {"status", "A"},
                {"createdDate", 1000},      {"lastModifiedDate", 2000}, {"lastUpdatedDate", "2024"},
                {"version", "1"},           {"sizeInBytes", 12}};
}

}  // namespace

class LocalStoreBackup : public LocalStoreTest {
protected:
    // Stores a backed-up object found at local `source_path`.
    void store(bool is_dir, const std::string& source_path, const std::string& key,
               const std::string& parent) {
        // The name comes from the path, so "/b/Docs/a.txt" is stored as "a.txt" and the two cannot
        // disagree.
        std::string name = utils::local_basename(source_path);
        ASSERT_EQ(ls::store_backup_object_details(
                      is_dir, source_path, name,
                      is_dir ? std::nullopt : std::optional<std::string>("md5"), 1,
                      detail(key, parent, is_dir ? "BR" : "BE", name)),
                  ReturnCode::success);
    }
    // Splits the path the way the store keeps it, "/b/z" into "/b" and "z". A failed lookup also
    // returns false, but it is recorded as a test failure first, so it cannot pass for a plain
    // absence.
    bool found(bool is_dir, const std::string& path) {
        auto r = ls::fetch_backup_object_metadata(is_dir, utils::local_dirname(path),
                                                  utils::local_basename(path));
        EXPECT_TRUE(r.ok());
        return r.ok() && !r->empty();
    }
    // at(0) throws when no row has the key, which ends the test instead of reading past the
    // result.
    std::string path_of(const std::string& key) {
        return rows("SELECT path FROM backup_objects WHERE object_key=?", {key}).at(0)[0].as_text();
    }
    std::string source_of(const std::string& key) {
        return rows("SELECT source_path FROM backup_objects WHERE object_key=?", {key})
            .at(0)[0]
            .as_text();
    }
};

TEST_F(LocalStoreBackup, FoldersAreListedWhileActiveAndRemovedByExactPath) {
    auto none = ls::get_backup_details();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ls::add_folder_4_backup(Json{{"objectKey", "K1"}, {"objectName", "Docs"}, {"createdDate", 5}},
                            "/home/u/Docs", database::Blob{{7, 7}});
    ls::add_folder_4_backup(Json{{"objectKey", "K2"}, {"objectName", "Pics"}}, "/home/u/Pics",
                            nullptr);
    EXPECT_TRUE(logged("Backup details inserted successfully"));
    auto row = rows(
        "SELECT cloud_path, status, is_backup_enable, last_sync_time, created_date_ms "
        "FROM backup_details WHERE object_key='K1'");
    // A newly added folder has no cloud path and no sync time yet; both are null rather than empty
    // text or zero.
    EXPECT_TRUE(row[0][0].is_null());
    EXPECT_EQ(row[0][1].as_text(), "A");
    EXPECT_EQ(row[0][2].as_int(), 1);
    EXPECT_TRUE(row[0][3].is_null());
    EXPECT_EQ(row[0][4].as_int(), 5);

    auto listed = ls::get_backup_details();
    ASSERT_TRUE(listed && listed->size() == 2);
    EXPECT_EQ((*listed)[0][2].as_text(), "/home/u/Docs");
    EXPECT_EQ((*listed)[0][6].as_blob(), (database::Blob{{7, 7}}));

    for (const char* p : {"/home/u/docs", "/home/u/Docs/", "/nowhere"}) {
        // Another letter case, a trailing separator and an unknown path match no row, because the
        // path is compared exactly.
        ls::remove_folder_from_backup(p);
    }
    // The message is written even though no row matched, so it does not prove that a folder was
    // removed.
    EXPECT_TRUE(logged("Backup folder /nowhere removed successfully"));
    EXPECT_EQ(ls::get_backup_details()->size(), 2u);
    ls::remove_folder_from_backup("/home/u/Docs");
    listed = ls::get_backup_details();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0][0].as_text(), "K2");
    // Removal only takes the folder off the list: its row stays in the table, so two rows remain
    // while one is listed.
    EXPECT_EQ(count("backup_details"), 2);

    // A folder is also left out when its backup is switched off, without being removed.
    db()->update_query("UPDATE backup_details SET is_backup_enable=0 WHERE object_key='K2'");
    EXPECT_TRUE(ls::get_backup_details()->empty());
    break_table("backup_details");
    EXPECT_FALSE(ls::get_backup_details().has_value());
}

TEST_F(LocalStoreBackup, ObjectsAreFoundByKindFolderAndLocalName) {
    store(true, "/b/Docs", "d", "root");
    store(false, "/b/Docs/a.txt", "f", "d");
    auto rec = ls::fetch_backup_object_metadata(false, "/b/Docs", "a.txt");
    ASSERT_TRUE(rec.ok());
    const char* keys[] = {"objectName",
                          "objectKey",
                          "parentKey",
                          "mimeType",
                          "objectType",
                          "deviceKey",
                          "sourceName",
                          "sourceObjectName",
                          "sourcePath",
                          "status",
                          "createdDate",
                          "fileCreatedDate",
                          "lastModifiedDate",
                          "lastUpdatedDate",
                          "version",
                          "isFolder",
                          "path",
                          "sizeInBytes",
                          "hash",
                          "shareKey"};
    // Must be an ASSERT: the loop below indexes keys by the record's own length and would run past
    // the array if the record were longer. The loop then checks that the keys come in exactly this
    // order.
    ASSERT_EQ(rec->size(), std::size(keys));
    std::size_t i = 0;
    for (auto it = rec->begin(); it != rec->end(); ++it) EXPECT_EQ(it.key(), keys[i++]);
    EXPECT_EQ((*rec)["objectKey"], "f");
    // Values that were not supplied differ in form: deviceKey is empty text, while sourceName,
    // fileCreatedDate and shareKey are null.
    EXPECT_EQ((*rec)["deviceKey"], "");
    EXPECT_TRUE((*rec)["sourceName"].is_null());
    EXPECT_TRUE((*rec)["fileCreatedDate"].is_null());
    EXPECT_TRUE((*rec)["shareKey"].is_null());
    EXPECT_EQ((*rec)["isFolder"], 0);
    EXPECT_EQ((*rec)["path"], "/b/Docs");
    EXPECT_EQ((*rec)["hash"], "md5");
    EXPECT_EQ((*rec)["createdDate"], 1000);

    EXPECT_FALSE(found(true, "/b/Docs/a.txt")) << "a file is not a folder";
    EXPECT_FALSE(found(false, "/b/Docs"));
    // Only the status changes here, so the lookup must filter on it and not just on the name and
    // folder.
    db()->update_query("UPDATE backup_objects SET status='D' WHERE object_key='f'");
    EXPECT_FALSE(found(false, "/b/Docs/a.txt"));

    // A path without a separator has no folder part, so the stored folder is empty text.
    store(false, "plain.txt", "p", "d");
    EXPECT_EQ(path_of("p"), "");

    break_table("backup_objects");
    EXPECT_FALSE(ls::fetch_backup_object_metadata(false, "/b", "x").ok());
    EXPECT_EQ(ls::store_backup_object_details(false, "/b/x", "x", std::nullopt, 1,
                                              detail("x", "", "BE", "x")),
              ReturnCode::exception);
    EXPECT_TRUE(
        logged("Exception occurred while storing details for backup object: x with error:"));
}

TEST_F(LocalStoreBackup, RenameAndMoveFollowTheObjectAndRewriteOnlyTheLeadingFolder) {
    // /b/a holds a folder also named "a" and a look-alike sibling /b/ab.
    store(true, "/b/a", "A", "root");
    store(true, "/b/a/x/a", "XA", "A");  // stored with a deeper parent for the path test
    // The path now holds "a" twice below /b, so replacing each match, not just the leading folder,
    // would show up in the checks.
    store(false, "/b/a/x/a/f.txt", "F", "XA");
    store(true, "/b/ab", "AB", "root");
    store(false, "/b/ab/g.txt", "G", "AB");

    ASSERT_EQ(ls::rename_backup_path_recursively("A", "z", "A", "/b/a", "/b/z"),
              ReturnCode::success);
    EXPECT_TRUE(found(true, "/b/z")) << "found under its new local name";
    EXPECT_FALSE(found(true, "/b/a"));
    // The renamed folder's own path stays "/b" because path names the parent; only rows below it
    // get a new one, such as F from "/b/a/x/a" to "/b/z/x/a".
    EXPECT_EQ(path_of("A"), "/b");
    EXPECT_EQ(path_of("XA"), "/b/z/x") << "only the leading folder changes";
    EXPECT_EQ(path_of("F"), "/b/z/x/a");
    EXPECT_EQ(source_of("F"), "/b/z/x/a/f.txt");
    EXPECT_TRUE(found(false, "/b/z/x/a/f.txt"));
    EXPECT_EQ(path_of("AB"), "/b");
    // "/b/ab" begins with the text "/b/a" but does not lie under it, so a plain prefix match would
    // wrongly turn it into "/b/zb".
    EXPECT_EQ(path_of("G"), "/b/ab") << "a sibling sharing the prefix is untouched";
    EXPECT_TRUE(logged("Object_name: z updated successfully "));

    // Move /b/z into /b/ab under the same name.
    ASSERT_EQ(ls::update_backup_path_recursively("A", "A", "AB", "/b", "/b/ab"),
              ReturnCode::success);
    // A move is given the old and new parent folders, not the object's own paths as a rename is.
    // The name z stays, and F goes from "/b/z/x/a" to "/b/ab/z/x/a".
    EXPECT_TRUE(found(true, "/b/ab/z"));
    EXPECT_EQ(rows("SELECT parent_key FROM backup_objects WHERE object_key='A'")[0][0].as_text(),
              "AB");
    EXPECT_EQ(path_of("F"), "/b/ab/z/x/a");
    EXPECT_TRUE(found(false, "/b/ab/z/x/a/f.txt"));
    // G already lies in the target folder and its path also starts with the old parent "/b", yet
    // it stays, because only the moved object and its descendants change.
    EXPECT_EQ(path_of("G"), "/b/ab");
    EXPECT_TRUE(logged("Object and child backup path updated successfully"));

    break_table("backup_objects");
    EXPECT_EQ(ls::rename_backup_path_recursively("A", "q", "A", "/b/z", "/b/q"),
              ReturnCode::exception);
    EXPECT_EQ(ls::update_backup_path_recursively("A", "A", "AB", "/b", "/c"),
              ReturnCode::exception);
}

TEST_F(LocalStoreBackup, SubtreeWalkEndsOnACycle) {
    // P names Q as its parent and Q names P, so following parent keys downwards comes back to the
    // start; the rename must still return.
    store(true, "/b/p", "P", "Q");
    store(true, "/b/p/q", "Q", "P");  // a cycle the service should never send
    ASSERT_EQ(ls::rename_backup_path_recursively("A", "r", "P", "/b/p", "/b/r"),
              ReturnCode::success);
    // Q is a child of P and was still rewritten, from "/b/p" to "/b/r", so the walk did its work
    // before it stopped.
    EXPECT_EQ(path_of("Q"), "/b/r");
}
