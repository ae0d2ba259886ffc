// Subtree renames, moves, trashes and removals.
#include "test_local_store_tree_fixture.h"

using namespace orvacloud;
using namespace orvacloud::testing;
using database::Value;
namespace ls = orvacloud::local_store;

namespace {

// A three-level tree under the folder "/s" (paths are only texts here):
//   a/            A
//     b/          B
//       f1.txt    F1
//       t.txt     FT  (trashed)
//       d.txt     FD  (deleted)
//       long...   L   (its local path has 240 characters)
//       s/        S2
//         a/      SA
//           deep.txt DEEP
//     c/          C   (trashed)
//       g.txt     G   (trashed)
//     w.txt       W   (a stray path "/s/ab": not below "/s/a")
//   z/            Z   (outside the subtree)
//     o.txt       O   (path "/s/a/b" although it lies elsewhere)
class TreeUpdates : public TreeTest {
protected:
    // put_row takes key, name, type, parent key and path, then status, size and hash. The path
    // column holds the folder a row lies in, without the row's own name: f1.txt in /s/a/b is
    // stored with path "/s/a/b". Rows given no status read back as "A".
    void SetUp() override {
        TreeTest::SetUp();
        put_row("A", "a", "FR", kRootKey, "/s");
        put_row("B", "b", "FR", "A", "/s/a");
        put_row("F1", "f1.txt", "FE", "B", "/s/a/b", "A", 5, std::string("h1"));
        put_row("FT", "t.txt", "FE", "B", "/s/a/b", "T");
        put_row("FD", "d.txt", "FE", "B", "/s/a/b", "D");
        // The folder "/s/a/b" has 6 characters and the separator adds one, so a name of 240 - 7 =
        // 233 brings the local path to 240.
        put_row("L", std::string(240 - 7, 'l'), "FE", "B", "/s/a/b");
        put_row("S2", "s", "FR", "B", "/s/a/b");
        put_row("SA", "a", "FR", "S2", "/s/a/b/s");
        put_row("DEEP", "deep.txt", "FE", "SA", "/s/a/b/s/a", "A", 7, std::string("h7"));
        put_row("C", "c", "FR", "A", "/s/a", "T");
        put_row("G", "g.txt", "FE", "C", "/s/a/c", "T");
        // W has A as parent, so a walk by parent key reaches it, but "/s/ab" merely shares
        // characters with "/s/a". A prefix match that ignored the separator would turn it into
        // "/s/nb" in the rename test.
        put_row("W", "w.txt", "FE", "A", "/s/ab");
        put_row("Z", "z", "FR", kRootKey, "/s");
        // O repeats F1's path, size and hash under another parent, which shows whether an
        // operation picks rows by parent key, by path or by content.
        put_row("O", "o.txt", "FE", "Z", "/s/a/b", "A", 5, std::string("h1"));
    }
    std::string path(const char* key) { return col(key, "path").as_text(); }
    std::string status(const char* key) { return col(key, "status").as_text(); }
};

// In a rename the old and new path name the renamed folder itself. A's own row stores its parent
// "/s", which does not start with "/s/a", so A gets the new name but keeps its path, while B goes
// from "/s/a" to "/s/n".
TEST_F(TreeUpdates, RenameRewritesTheLeadingFolderOfDescendantsOnly) {
    EXPECT_EQ(ls::rename_path_recursively("A", "n", "A", std::string("/s/a"), std::string("/s/n")),
              ReturnCode::success);
    EXPECT_EQ(col("A", "object_name").as_text(), "n");
    EXPECT_EQ(col("B", "object_name").as_text(), "b");
    struct Case {
        const char* key;
        const char* path;
        const char* status;
    } cases[] = {
        {"A", "/s", "A"},      {"B", "/s/n", "A"},
        {"F1", "/s/n/b", "A"}, {"FT", "/s/n/b", "T"},
        {"FD", "/s/n/b", "D"}, {"C", "/s/n", "T"},
        {"G", "/s/n/c", "T"},  {"DEEP", "/s/n/b/s/a", "A"},
        {"W", "/s/ab", "A"},   // not below /s/a: left alone
        {"O", "/s/a/b", "A"},  // outside the subtree
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(path(c.key), c.path);
        // FT, FD, C and G get the new path as well, yet keep T or D: rewriting paths must not
        // touch the status of removed rows.
        EXPECT_EQ(status(c.key), c.status);
    }
    EXPECT_EQ(log_count("Object_name: n updated successfully "), 1u);
    EXPECT_EQ(log_count("Child path renamed successfully for object key A"), 1u);
}

// In a move the two paths name the old and the new parent folder, not the folder being moved. A
// stores "/s" itself, so its own row is rewritten together with its descendants.
TEST_F(TreeUpdates, MoveCarriesPathsAndPerRowStatusOverTheSubtree) {
    // Moving under /s/zzzzz makes L's local path 245 + 5 characters long.
    ASSERT_EQ(
        ls::update_path_recursively("A", "A", "Z", std::string("/s"), std::string("/s/zzzzz")),
        ReturnCode::success);
    EXPECT_EQ(col("A", "parent_key").as_text(), "Z");
    EXPECT_EQ(path("A"), "/s/zzzzz");
    // The leading "/s" is replaced and the later one stays: "/s/a/b/s/a" becomes "/s/zzzzz"
    // followed by "/a/b/s/a". Replacing every match would also alter the inner folder s.
    EXPECT_EQ(path("DEEP"), "/s/zzzzz/a/b/s/a");
    // W does change here, unlike in the rename, because "/s/ab" really lies below "/s".
    EXPECT_EQ(path("W"), "/s/zzzzz/ab");
    EXPECT_EQ(status("L"), "I");
    EXPECT_EQ(status("F1"), "A");
    EXPECT_EQ(status("FT"), "T");  // trashed and deleted rows are not revived
    EXPECT_EQ(status("FD"), "D");
    EXPECT_EQ(status("G"), "T");
    // O's path starts with "/s" too, but its parent Z is not below A, so the walk does not reach
    // it.
    EXPECT_EQ(path("O"), "/s/a/b");
    EXPECT_EQ(path("Z"), "/s");

    // And back: the long row becomes active again.
    ASSERT_EQ(
        ls::update_path_recursively("I", "A", kRootKey, std::string("/s/zzzzz"), std::string("/s")),
        ReturnCode::success);
    // The call passed "I", yet L ends as A: once its path is back at 240 characters, the row's own
    // length decides.
    EXPECT_EQ(status("L"), "A");
    EXPECT_EQ(path("DEEP"), "/s/a/b/s/a");
}

// B leaves A for Z, so "/s/a" is the old parent folder and F1's "/s/a/b" becomes "/s/z/b". The
// last argument goes into is_sync_enable of B and the rows below it, trashed FT included.
TEST_F(TreeUpdates, MoveWithSyncFlagWritesTheFlagOverTheSubtree) {
    ASSERT_EQ(ls::update_path_n_sync_flag_recursively("A", "B", "Z", std::string("/s/a"),
                                                      std::string("/s/z"), Value(0)),
              ReturnCode::success);
    EXPECT_EQ(col("B", "parent_key").as_text(), "Z");
    EXPECT_EQ(path("B"), "/s/z");
    EXPECT_EQ(path("F1"), "/s/z/b");
    for (const char* key : {"B", "F1", "FT", "DEEP"})
        EXPECT_EQ(col(key, "is_sync_enable").as_int(), 0) << key;
    // The former parent A, the siblings C and W, and O, which now shares the parent Z with B, keep
    // their flag of 1.
    for (const char* key : {"A", "C", "O", "W"})
        EXPECT_EQ(col(key, "is_sync_enable").as_int(), 1) << key;
    EXPECT_EQ(status("FT"), "T");
}

TEST_F(TreeUpdates, EmptyOrNullPathsAndUnknownKeys) {
    // An empty old path rewrites nothing; the status rule still runs.
    ASSERT_EQ(ls::update_path_recursively("A", "B", "A", std::string(""), std::string("/x")),
              ReturnCode::success);
    // Every text starts with an empty one, so without a special case for "" the new path would be
    // put in front of each path.
    EXPECT_EQ(path("F1"), "/s/a/b");
    // A null new path empties the paths below the old folder only.
    ASSERT_EQ(ls::update_path_recursively("A", "B", "A", std::string("/s/a/b"), std::nullopt),
              ReturnCode::success);
    EXPECT_TRUE(col("F1", "path").is_null());
    // B's "/s/a" lies above the old folder "/s/a/b" and does not match it, so it is kept although
    // B is the row being moved.
    EXPECT_EQ(path("B"), "/s/a");
    // A key that no row holds changes nothing and still succeeds.
    const auto before = db()->select_query("SELECT * FROM object_metadata ORDER BY object_key");
    EXPECT_EQ(ls::update_path_recursively("A", "NOPE", "A", std::string("/s"), std::string("/t")),
              ReturnCode::success);
    EXPECT_EQ(ls::rename_path_recursively("A", "x", "NOPE", std::string("/s"), std::string("/t")),
              ReturnCode::success);
    // Both queries sort by key, so the results compare row by row and a change in any column of
    // any row would show.
    EXPECT_EQ(db()->select_query("SELECT * FROM object_metadata ORDER BY object_key"), before);
}

TEST_F(TreeUpdates, RefusedNamesAndFailuresReturnException) {
    EXPECT_EQ(
        ls::rename_path_recursively("A", "../x", "A", std::string("/s/a"), std::string("/s/x")),
        ReturnCode::exception);
    EXPECT_EQ(col("A", "object_name").as_text(), "a");
    // A name with a separator is refused here as well, since it would read as two path levels.
    EXPECT_EQ(ls::update_rename_move_metadata(Json{{"objectKey", "A"}, {"objectName", "a/b"}}),
              ReturnCode::exception);
    // Two refusals but a count of one: the metadata update does not log under the rename's text.
    EXPECT_EQ(log_count("Exception occurred while renaming object : "), 1u);

    // The two statements of a move are one change: when the subtree update
    // fails, the parent key does not change either.
    db()->execute_script(
        "CREATE TRIGGER fail_paths BEFORE UPDATE OF path ON object_metadata BEGIN SELECT "
        "RAISE(ABORT, 'no paths today'); END;");
    // The trigger fires for statements that set path, so the one that sets the parent key can
    // still go through. ABORT undoes just the failing statement, which is why both need a shared
    // transaction for the parent key to return to the root.
    EXPECT_EQ(ls::update_path_recursively("A", "A", "Z", std::string("/s"), std::string("/s/z")),
              ReturnCode::exception);
    EXPECT_EQ(col("A", "parent_key").as_text(), kRootKey);
    EXPECT_EQ(log_count("Exception occurred while updating object and child "), 1u);
}

TEST_F(TreeUpdates, RenameMoveMetadataChangesOneRow) {
    ASSERT_EQ(ls::update_rename_move_metadata(
                  Json{{"objectKey", "B"}, {"objectName", "bb"}, {"parentKey", "Z"}}),
              ReturnCode::success);
    EXPECT_EQ(col("B", "object_name").as_text(), "bb");
    // The Json has no path, and the column becomes null instead of keeping "/s/a".
    EXPECT_TRUE(col("B", "path").is_null());
    EXPECT_EQ(col("B", "parent_key").as_text(), "Z");
    // F1 keeps its path, because this update does not walk down to the children of B.
    EXPECT_EQ(path("F1"), "/s/a/b");
    EXPECT_EQ(log_count("object record updated for objectkey B"), 1u);
}

TEST_F(TreeUpdates, TrashMarksTheSubtreeAndNeverRevives) {
    EXPECT_EQ(ls::update_object_status("TRASH", Json{{"objectKey", "B"}, {"status", "T"}}),
              ReturnCode::success);
    // FD was D before and is T now: trashing overwrites the deleted status too.
    for (const char* key : {"B", "F1", "FT", "FD", "L", "S2", "SA", "DEEP"})
        EXPECT_EQ(status(key), "T") << key;
    for (const char* key : {"A", "W", "O"}) EXPECT_EQ(status(key), "A") << key;

    // A status other than trashed or deleted leaves removed rows alone.
    EXPECT_EQ(ls::update_object_status("TRASH", Json{{"objectKey", "A"}, {"status", "A"}}),
              ReturnCode::success);
    EXPECT_EQ(status("F1"), "T");
    EXPECT_EQ(status("A"), "A");

    // MOVE takes the new name, path and parent key from the Json and writes them to the row in one
    // call.
    EXPECT_EQ(ls::update_object_status("MOVE", Json{{"objectKey", "W"},
                                                    {"objectName", "w2.txt"},
                                                    {"path", "/s/z"},
                                                    {"parentKey", "Z"}}),
              ReturnCode::success);
    EXPECT_EQ(path("W"), "/s/z");
    EXPECT_EQ(col("W", "object_name").as_text(), "w2.txt");
    EXPECT_EQ(col("W", "parent_key").as_text(), "Z");

    memory_->clear();
    // Operation names are case-sensitive: "trash" is rejected before A is touched.
    EXPECT_EQ(ls::update_object_status("trash", Json{{"objectKey", "A"}, {"status", "T"}}),
              ReturnCode::exception);
    EXPECT_EQ(status("A"), "A");
    EXPECT_EQ(log_count("Exception occurred updating object record "), 1u);
    // An unknown key is reported and logged as success, so a caller cannot take success as proof
    // that a row was changed.
    EXPECT_EQ(ls::update_object_status("TRASH", Json{{"objectKey", "NOPE"}, {"status", "T"}}),
              ReturnCode::success);
    EXPECT_EQ(log_count("object record updated successfully for object key: NOPE "), 1u);
}

TEST_F(TreeUpdates, RemovalsMarkTrashedAndClearTheQueue) {
    // The type argument decides the reach, not the stored type: B is a folder with children, but
    // "FE" marks B alone.
    EXPECT_EQ(ls::delete_object_recursively(std::string("FE"), "B"), ReturnCode::success);
    EXPECT_EQ(status("B"), "T");
    EXPECT_EQ(status("F1"), "A");  // "FE" touches the one row only

    // "FR" walks down by parent key, so W is marked despite its stray path. Rows stay in the table
    // with status T.
    EXPECT_EQ(ls::delete_object_recursively(std::string("FR"), "A"), ReturnCode::success);
    for (const char* key : {"A", "B", "F1", "FT", "FD", "L", "C", "G", "W", "DEEP"})
        EXPECT_EQ(status(key), "T") << key;
    EXPECT_EQ(status("O"), "A");
    EXPECT_EQ(status("Z"), "A");

    // Without a type the reach is unknown, so the call fails and leaves Z as it was.
    EXPECT_EQ(ls::delete_object_recursively(std::nullopt, "Z"), ReturnCode::exception);
    EXPECT_EQ(status("Z"), "A");
    EXPECT_EQ(log_count("Exception occurred while deleting objects recursively: "), 1u);
}

TEST_F(TreeUpdates, QueueRowsGoByKeyOrByContent) {
    auto queue = [&](const std::string& key, std::int64_t size, const Value& hash, int done) {
        db()->insert_query(
            "INSERT INTO object_download(object_key, size_in_bytes, file_hash, is_downloaded) "
            "VALUES(?,?,?,?)",
            {key, size, hash, done});
    };
    auto queued = [&](const std::string& key) {
        return !db()->select_query("SELECT 1 FROM object_download WHERE object_key=?", {key})
                    .empty();
    };
    queue("F1", 5, Value("h1"), 1);
    queue("DEEP", 7, Value("h7"), 0);
    queue("O", 5, Value("h1"), 0);  // same content as F1, elsewhere
    queue("NULLHASH", 5, Value(), 0);
    queue("NOMETA", 1, Value("x"), 0);

    // This removal goes by object key within the subtree of B, so O stays queued although its size
    // and hash equal F1's.
    EXPECT_EQ(ls::delete_download_object_recursively(std::string("FR"), "B"), ReturnCode::success);
    EXPECT_FALSE(queued("F1"));
    EXPECT_FALSE(queued("DEEP"));
    EXPECT_TRUE(queued("O"));
    EXPECT_TRUE(queued("NOMETA"));
    // NOMETA has no row in object_metadata, so its entry can be found by its own key alone.
    EXPECT_EQ(ls::delete_download_object_recursively(std::string("FE"), "NOMETA"),
              ReturnCode::success);
    EXPECT_FALSE(queued("NOMETA"));

    // The removal by key above took F1 out, so it is queued again for the removal by content.
    queue("F1", 5, Value("h1"), 1);
    ls::delete_is_downloaded_recursively("B");
    EXPECT_FALSE(queued("F1"));
    EXPECT_FALSE(queued("O"));  // a copy of F1's content elsewhere goes too
    // NULLHASH has F1's size of 5, but in SQL a null hash equals nothing, so it matches no
    // content.
    EXPECT_TRUE(queued("NULLHASH"));
    EXPECT_EQ(log_count("object and childs deleted successfully from object_download for object "
                        "key B"),
              1u);
}

// A walk that did not drop rows it had already visited would go from P1 to P2 and back without
// end. The calls below run such walks from either side of the cycle.
TEST_F(TreeUpdates, ParentKeyCycleDoesNotMakeWalksEndless) {
    // P1 and P2 name each other as parent; K lies below P1.
    put_row("P1", "p1", "FR", "P2", "/c/p2");
    put_row("P2", "p2", "FR", "P1", "/c/p1");
    put_row("K", "k.txt", "FE", "P1", "/c/p2/p1", "A", 3, std::string("hk"));
    db()->insert_query(
        "INSERT INTO object_download(object_key, size_in_bytes, file_hash) VALUES('K', 3, 'hk')");

    auto children = ls::fetch_children_recursively("P1");
    ASSERT_TRUE(children.ok());
    // P1, P2 and K appear once each, with the starting row first.
    ASSERT_EQ(children->size(), 3u);
    EXPECT_EQ((*children)[0][1].as_text(), "P1");
    auto sub = ls::get_sub_folders_details("P2");
    ASSERT_TRUE(sub.ok());
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ((*sub)[0][2].as_int(), 3);
    EXPECT_EQ(ls::update_path_recursively("A", "P1", "P2", std::string("/c"), std::string("/d")),
              ReturnCode::success);
    EXPECT_EQ(col("K", "path").as_text(), "/d/p2/p1");
    EXPECT_EQ(ls::update_object_status("TRASH", Json{{"objectKey", "P2"}, {"status", "T"}}),
              ReturnCode::success);
    ls::delete_is_downloaded_recursively("P1");
    EXPECT_EQ(ls::delete_download_object_recursively(std::string("FR"), "P2"), ReturnCode::success);
    EXPECT_EQ(ls::delete_object_recursively(std::string("FR"), "P1"), ReturnCode::success);
    // From P2, K is reached by way of P1; the trash and the delete both mark it T.
    EXPECT_EQ(status("K"), "T");
}

}  // namespace
