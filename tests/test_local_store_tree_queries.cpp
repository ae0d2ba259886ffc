// Sizes, folder queries, lookups by place, by key and by content, and the
// folder map.
#include "test_local_store_tree_fixture.h"

using namespace orvacloud;
using namespace orvacloud::testing;
using database::Value;
namespace ls = orvacloud::local_store;

namespace {

// Groups the tests of the tree table's read queries. It adds nothing to TreeTest, which supplies
// the store, the user's row and helpers such as put_row, batch and log_count.
class TreeQueries : public TreeTest {};

TEST_F(TreeQueries, SizesAndSubfoldersOfTheTree) {
    // A tree without rows answers with zero sums and empty lists, not with an error code, so a
    // caller can read the result on a fresh store.
    EXPECT_EQ(*ls::get_total_file_size(), 0);
    EXPECT_EQ(*ls::get_root_file_size(kRootKey), 0);
    EXPECT_TRUE(ls::get_sub_folders_details(kRootKey)->empty());
    EXPECT_TRUE(ls::get_selected_root_folders(kRootKey)->empty());

    // The arguments of put_row run key, name, type, parent key, path, status, size, hash, selected
    // flag. SMALL leaves the last ones at their defaults and counts as selected; BIG passes 0 as
    // its flag and does not.
    put_row("SMALL", "small", "FR", kRootKey, "/s");
    put_row("s1", "a", "FE", "SMALL", "/s/small", "A", 10);
    put_row("BIG", "big", "FR", kRootKey, "/s", "A", 0, {}, 0);
    put_row("b1", "b", "FE", "BIG", "/s/big", "A", 100);
    put_row("bsub", "sub", "FR", "BIG", "/s/big");
    put_row("b2", "c", "FE", "bsub", "/s/big/sub", "T", 1000);  // trashed rows still count
    put_row("NULLS", "nulls", "FR", kRootKey, "/s");
    put_row("n1", "n", "FE", "NULLS", "/s/nulls");
    // A null size must count as zero. Without that, the sum of NULLS, whose one file has no size,
    // would be null and could not be read as the integer 0 expected further down.
    db()->update_query(
        "UPDATE object_metadata SET size_in_bytes=NULL WHERE object_key IN ('n1', 'NULLS')");
    // A trashed folder and one with status I, both of which the subfolder list leaves out: the
    // root holds five folders and the list has three.
    put_row("TR", "tr", "FR", kRootKey, "/s", "T");
    put_row("IN", "in", "FR", kRootKey, "/s", "I");
    put_row("r1", "r", "FE", kRootKey, "/s", "A", 7);
    // 1715936621207 ms is 2024-05-17 09:03 UTC, so the day stays the 17th in zones from UTC-9 to
    // UTC+14 should the query convert to local time.
    db()->update_query(
        "UPDATE object_metadata SET created_date_ms=1715936621207, file_created_date=? WHERE "
        "object_key='BIG'",
        {"2024-05-17"});
    // SMALL (2023) and NULLS (2025) get different file_created_date values, because the list of
    // selected folders is ordered by date and its order is checked below.
    db()->update_query(
        "UPDATE object_metadata SET file_created_date='2023-01-01' WHERE object_key='SMALL'");
    db()->update_query(
        "UPDATE object_metadata SET file_created_date='2025-01-01' WHERE object_key='NULLS'");

    // 10 + 100 + 7 = 117: the 1000 bytes of b2 are trashed and do not count here. The sum for BIG
    // below is 100 + 1000 = 1100, since folder sums descend into subfolders and take trashed rows
    // along.
    EXPECT_EQ(*ls::get_total_file_size(), 117);  // active files only
    EXPECT_EQ(*ls::get_root_file_size(kRootKey), 7);
    auto sub = ls::get_sub_folders_details(kRootKey);
    ASSERT_TRUE(sub.ok());
    ASSERT_EQ(sub->size(), 3u);
    // Subfolders come largest first: BIG with 1100, SMALL with 10, NULLS with 0.
    EXPECT_EQ((*sub)[0][0].as_text(), "BIG");
    EXPECT_EQ((*sub)[0][2].as_int(), 1100);
    EXPECT_EQ((*sub)[0][3].as_int(), 0);
    EXPECT_EQ((*sub)[0][4].as_text(), "17");
    EXPECT_EQ((*sub)[0][5].as_text(), "05");
    EXPECT_EQ((*sub)[0][6].as_text(), "2024");
    EXPECT_EQ((*sub)[1][0].as_text(), "SMALL");
    EXPECT_EQ((*sub)[2][0].as_text(), "NULLS");
    EXPECT_EQ((*sub)[2][2].as_int(), 0);
    // NULLS has a file_created_date and still gives a null day, so the day, month and year columns
    // are not read from that field.
    EXPECT_TRUE((*sub)[2][4].is_null());

    auto selected = ls::get_selected_root_folders(kRootKey);
    ASSERT_EQ(selected->size(), 2u);                  // BIG is not selected
    EXPECT_EQ((*selected)[0][0].as_text(), "NULLS");  // newest first
    EXPECT_EQ((*selected)[1][0].as_text(), "SMALL");
}

TEST_F(TreeQueries, SimilarFilesByContent) {
    // A1 and A2 share size and hash but differ in type and in the selected flag; A3 is trashed and
    // N has no hash. The plain query therefore finds two rows, type making no difference, and the
    // selective one drops A2.
    put_row("A1", "a.txt", "FE", kRootKey, "/s", "A", 5, std::string("h"), 1);
    put_row("A2", "a copy.txt", "FR", kRootKey, "/s/x", "A", 5, std::string("h"), 0);
    put_row("A3", "gone.txt", "FE", kRootKey, "/s", "T", 5, std::string("h"), 1);
    put_row("N", "n.txt", "FE", kRootKey, "/s", "A", 5, std::nullopt, 1);
    EXPECT_EQ(ls::fetch_similar_files(false, Value(5), Value("h"))->size(), 2u);
    EXPECT_EQ(ls::fetch_similar_files(true, Value(5), Value("h"))->size(), 1u);
    // In SQL an equality with null is not true even for null against null, so a lookup without a
    // hash must not return N, although its size matches.
    EXPECT_TRUE(ls::fetch_similar_files(false, Value(5), Value())->empty());

    // At most one row comes back, and either A1 or A2 may be it. The check therefore asks only
    // that the trashed twin is not chosen. The lookup with size 6 shows that the hash alone does
    // not match.
    auto one = ls::get_object_via_hash_size(Value(5), Value("h"));
    ASSERT_EQ(one->size(), 1u);
    EXPECT_NE((*one)[0][0].as_text(), "gone.txt");
    EXPECT_TRUE(ls::get_object_via_hash_size(Value(6), Value("h"))->empty());
}

TEST_F(TreeQueries, LookupsByPlaceSeeActiveObjectsOfTheirKind) {
    put_row(kRootKey, "OC-x", "FU", std::nullopt, "/home");
    // A folder and a file share one path and one name, so the is_dir argument alone decides which
    // of the two a lookup returns.
    put_row("DIR", "same", "FR", kRootKey, "/s");
    put_row("FILE", "same", "FE", kRootKey, "/s", "A", 3, std::string("h"));
    db()->update_query(
        "UPDATE object_metadata SET share_key='sk', created_date_ms=1, modified_date_ms=2 WHERE "
        "object_key='FILE'");
    put_row("TRASHED", "old", "FE", kRootKey, "/s", "T");
    put_row("DELDIR", "olddir", "FR", kRootKey, "/s", "D");
    put_row("LONG", "long", "FE", kRootKey, "/s", "I");

    // The kind is part of the lookup: true finds DIR, false finds FILE. The root row of type FU
    // counts as a folder too, as the lookup in /home shows.
    auto dir = ls::fetch_object_metadata(true, "/s", "same");
    auto file = ls::fetch_object_metadata(false, "/s", "same");
    ASSERT_TRUE(dir.ok() && file.ok());
    EXPECT_EQ((*dir)["objectKey"], "DIR");
    EXPECT_EQ((*file)["objectKey"], "FILE");
    std::vector<std::string> keys;
    for (auto it = file->begin(); it != file->end(); ++it) keys.push_back(it.key());
    // The comparison covers the order of the keys as well as the set. The list is not
    // alphabetical, so the JSON object has to keep the order in which its fields were added.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "objectName",      "objectKey",       "objectType",  "parentKey",
                        "mimeType",        "mimeSubType",     "sizeInBytes", "hash",
                        "sourceName",      "status",          "isReadonly",  "isHidden",
                        "isLocked",        "version",         "createdDate", "lastModifiedDate",
                        "lastUpdatedDate", "fileCreatedDate", "path",        "is_sync_enable"}));
    EXPECT_EQ((*file)["createdDate"], 1);
    EXPECT_EQ((*file)["lastModifiedDate"], 2);
    EXPECT_EQ((*ls::fetch_object_metadata(true, "/home", "OC-x"))["objectKey"], kRootKey);

    // This lookup takes no kind, so with two objects of the same name either one is a valid
    // answer.
    auto details = ls::fetch_object_details("/s", "same");
    ASSERT_TRUE(details.ok());
    EXPECT_EQ(details->size(), 8u);
    EXPECT_TRUE((*details)["objectKey"] == "DIR" || (*details)["objectKey"] == "FILE");

    struct Case {
        bool is_dir;
        const char* name;
        bool deleted;
    } removed[] = {{false, "old", true},
                   {true, "olddir", true},
                   {true, "old", false},
                   {false, "long", false},
                   {false, "nothing", false}};
    for (const auto& c : removed) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ls::fetch_object_metadata(c.is_dir, "/s", c.name)->empty());
        EXPECT_EQ(*ls::is_deleted_object(c.is_dir, "/s", c.name), c.deleted);
    }
    EXPECT_TRUE(ls::fetch_object_details("/s", "old")->empty());
    EXPECT_TRUE(ls::fetch_object_details("/s", "long")->empty());
}

TEST_F(TreeQueries, LookupsByKey) {
    put_row("F", "f.txt", "FR", kRootKey, "/s");
    // C is trashed, unselected and a file, yet GC hangs below it. The recursive read follows
    // parent keys whatever the row's type or status, so it still reaches GC.
    put_row("C", "c.txt", "FE", "F", "/s/f", "T", 0, {}, 0);
    put_row("GC", "g", "FE", "C", "/s/f/c");

    auto children = ls::fetch_children_recursively("F");
    // The starting object is part of its own result: F, C and GC make three rows. A leaf gives one
    // row and an unknown key none.
    ASSERT_EQ(children->size(), 3u);
    EXPECT_EQ((*children)[0],
              (database::Row{Value("f.txt"), Value("F"), Value("/s"), Value(kRootKey)}));
    EXPECT_EQ(ls::fetch_children_recursively("GC")->size(), 1u);
    EXPECT_TRUE(ls::fetch_children_recursively("NOPE")->empty());

    // The row holds the path, the name and the selected flag. A miss gives a row of three nulls,
    // not an empty row, so callers have to test the values.
    EXPECT_EQ(*ls::get_folderpath("C"), (database::Row{Value("/s/f"), Value("c.txt"), Value(0)}));
    EXPECT_EQ(*ls::get_folderpath("C", true), (database::Row{Value(), Value(), Value()}));
    EXPECT_EQ(*ls::get_folderpath("NOPE"), (database::Row{Value(), Value(), Value()}));
    // The second value is the status of C itself, T, and not that of its parent F, which is
    // active.
    EXPECT_EQ(ls::get_parent_key("C"), (database::Rows{{Value("F"), Value("T")}}));
    EXPECT_TRUE(ls::get_parent_key("NOPE").empty());
}

// Records by a list of keys, over several statements' worth of keys:
// each stored key once with its own record, absent keys left out, a
// repeated key and one with JSON's quote and backslash found like any.
TEST_F(TreeQueries, RecordsOfManyKeys) {
    std::vector<std::string> keys;
    batch([&] {
        for (int n = 0; n < 1203; ++n) {
            const std::string key = "k" + std::to_string(n);
            keys.push_back(key);
            // Every third key is left out, from k0 to k1200. That makes 401 absent keys and 802
            // stored ones, spread over the whole list so that each part of it holds both kinds.
            if (n % 3 != 0) put_row(key, "f" + std::to_string(n), "FE", kRootKey, "/s", "A", n);
        }
    });
    const std::string odd = "a\"b\\c";
    put_row(odd, "odd", "FE", kRootKey, "/s", "A", 5);
    keys.push_back(odd);
    keys.push_back("k1");
    keys.push_back("k1203");

    auto found = ls::cached_db_objects_of(keys);
    ASSERT_TRUE(found.ok());
    // The 802 stored keys plus the odd one. The repeated k1 adds nothing and k1203 was not stored.
    EXPECT_EQ(found->size(), 802u + 1u);
    for (int n = 0; n < 1203; ++n) {
        const auto it = found->find("k" + std::to_string(n));
        if (n % 3 == 0) {
            EXPECT_EQ(it, found->end()) << n;
            continue;
        }
        ASSERT_NE(it, found->end()) << n;
        EXPECT_EQ(it->second.objectName, "f" + std::to_string(n));
        EXPECT_EQ(it->second.sizeInBytes, n);
    }
    ASSERT_TRUE(found->count(odd));
    EXPECT_EQ(found->at(odd).objectName, "odd");
    EXPECT_TRUE(ls::cached_db_objects_of({})->empty());
    EXPECT_EQ(ls::cached_db_objects_of({"k2", "k2"})->size(), 1u);
}

TEST_F(TreeQueries, FailuresAreLoggedOnceAndReported) {
    // Without the table each query below fails in the database. The functions must turn that into
    // a return code and must not let the exception through.
    db()->execute_script("DROP TABLE object_metadata");
    EXPECT_EQ(ls::get_total_file_size().code(), ReturnCode::exception);
    EXPECT_EQ(ls::get_sub_folders_details("K").code(), ReturnCode::exception);
    EXPECT_EQ(ls::fetch_similar_files(false, Value(1), Value("hh")).code(), ReturnCode::exception);
    EXPECT_EQ(
        log_count("Exception occurred while fetching similar files for file hash: hh with error: "),
        1u);
    EXPECT_EQ(ls::fetch_object_metadata(true, "/s", "nm").code(), ReturnCode::exception);
    EXPECT_EQ(
        log_count(
            "Exception occurred while fetching object metadata for object name: nm with error: "),
        1u);
    EXPECT_EQ(ls::is_deleted_object(true, "/s", "nm").code(), ReturnCode::exception);
    EXPECT_EQ(ls::fetch_object_details("/s", "nm").code(), ReturnCode::exception);
    EXPECT_EQ(ls::fetch_children_recursively("K").code(), ReturnCode::exception);
    EXPECT_EQ(ls::get_folderpath("K").code(), ReturnCode::exception);
    // This function returns bare rows without a code, so a failure shows as one row of two nulls.
    // An unknown key gives no rows at all, which keeps the two cases apart.
    EXPECT_EQ(ls::get_parent_key("K"), (database::Rows{{Value(), Value()}}));
    EXPECT_EQ(ls::get_object_via_hash_size(Value(1), Value("h")).code(), ReturnCode::exception);
    EXPECT_EQ(ls::load_directory_data(kUser).code(), ReturnCode::exception);
}

TEST_F(TreeQueries, FolderMapHoldsTheRootAndActiveOrLongFolders) {
    put_row("A", "a", "FR", kRootKey, "/s", "A", 0, {}, 0);
    put_row("I", "i", "FR", "A", "/s/a", "I");
    put_row("T", "t", "FR", kRootKey, "/s", "T");
    put_row("D", "d", "FR", kRootKey, "/s", "D");
    put_row("FILE", "f", "FE", kRootKey, "/s");
    // The stored root row has a wrong name and path on purpose: the map takes the root's name from
    // the user's row and its path from the folder that holds the sync folder.
    put_row(kRootKey, "whatever", "FU", std::nullopt, "/elsewhere");
    auto map = ls::load_directory_data(kUser);
    ASSERT_TRUE(map.ok());
    // The root, A and I. The trashed folder, the deleted one and the plain file stay out, whereas
    // A stays in although it is not selected.
    ASSERT_EQ(map->size(), 3u);
    const auto& root = *map->begin();
    EXPECT_EQ(root.to_json(), (Json{{"objectKey", kRootKey},
                                    {"parentKey", nullptr},
                                    {"folderPath", holder().string()},
                                    {"folderName", "OC-Sunflowe-9f3c"},
                                    {"is_sync_enable", 0}}));
    EXPECT_EQ(map->find("A")->is_sync_enable.as_int(), 0);
    EXPECT_EQ(*map->find("I")->folderPath, "/s/a");
    EXPECT_EQ(map->find("T"), nullptr);

    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // Without a folder name in the user's row the root falls back to a fixed default name. The
    // platform is set through the environment for this check and cleared afterwards, so later
    // tests do not see it.
    db()->update_query("UPDATE users SET sync_folder_name=NULL");
    EXPECT_EQ(ls::load_directory_data(kUser)->begin()->folderName, "OrvaCloud");
    ::unsetenv("ORVACLOUD_PLATFORM");

    // An unknown user is an error, not a map without a root. The doubled word and the two spaces
    // in the message belong to the logged text and must match it.
    EXPECT_EQ(ls::load_directory_data("someone else").code(), ReturnCode::exception);
    EXPECT_EQ(log_count("Exception occurred while while loading directory data  with error: "), 1u);
}

// The map comes in row order (a folder's row before those of the folders in
// it), read from the index that holds its columns, or from the table in a
// store that lacks that index.
TEST_F(TreeQueries, FolderMapComesInRowOrderWithOrWithoutItsIndex) {
    // The keys Z, B, M are stored out of alphabetical order, so a map sorted by key would fail the
    // comparison. B lies inside Z and has to come after it.
    put_row("Z", "z", "FR", kRootKey, "/s", "A");
    put_row("B", "b", "FR", "Z", "/s/z", "I");
    put_row("FILE", "f", "FE", kRootKey, "/s");
    put_row("M", "m", "FR", kRootKey, "/s", "A");
    const auto keys = [&] {
        std::vector<std::string> out;
        auto map = ls::load_directory_data(kUser);
        if (!map.ok()) return out;
        for (const auto& e : *map) out.push_back(e.objectKey);
        return out;
    };
    const std::vector<std::string> in_row_order{kRootKey, "Z", "B", "M"};
    EXPECT_EQ(keys(), in_row_order);
    // With the index gone the same query has to read the table, and a caller must see no
    // difference in content or order.
    db()->execute_script("DROP INDEX idx_object_metadata_folder_map");
    EXPECT_EQ(keys(), in_row_order);
}

}  // namespace
