// The tree caches keep their content in a compact form; every lookup must
// give what plain maps built from the same rows give.
#include <algorithm>
#include <limits>
#include <random>

#include "local_store/tree_caches.h"
#include "test_local_store_fixture.h"
#include "utils/files.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kHex2 = "fedcba9876543210fedcba9876543210";

// The plain maps a whole read of the active rows gives: the last row of a
// full path wins, and a content lists its files in row order.
std::pair<ls::PathMap, ls::SizeHashMap> reference(database::DesktopDB& db) {
    ls::PathMap paths;
    ls::SizeHashMap lists;
    for (const auto& r : db.select_query(
             "SELECT object_name, path, size_in_bytes, file_hash, is_sync_enable, object_type "
             "FROM object_metadata WHERE status='A' ORDER BY rowid")) {
        const std::string name = r[0].as_text();
        const std::string folder = r[1].as_text();
        paths[utils::join_path(folder, name)] = ls::PathRecord{r[2].opt_int(), r[3].opt_text()};
        if (r[5].is_text() && r[5].as_text() == "FE") {
            lists[{r[2].as_int(), r[3].as_text(), r[4].as_int()}].push_back(
                ls::NamePath{name, folder});
        }
    }
    return {paths, lists};
}

}  // namespace

class LocalStoreCompact : public LocalStoreTest {
protected:
    void row(const std::string& key, const std::string& name, database::Value folder,
             const std::string& type, database::Value size, database::Value hash,
             std::int64_t sync = 1, const std::string& status = "A") {
        db()->insert_query(
            "INSERT OR REPLACE INTO object_metadata(object_key, object_name, path, object_type, "
            "status, size_in_bytes, file_hash, is_sync_enable, parent_key) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            {key, name, std::move(folder), type, status, std::move(size), std::move(hash), sync,
             "P"});
    }
    ls::MetadataCaches& caches() { return ls::state().caches; }

    // The caches against the reference: whole, and each lookup by itself,
    // with near misses of each key.
    void expect_as_reference() {
        const auto [paths, lists] = reference(*db());
        const auto [held_paths, held_lists] = caches().tree_copy();
        EXPECT_EQ(held_paths, paths);
        EXPECT_EQ(held_lists, lists);
        EXPECT_EQ(caches().metadata_path_size(), paths.size());
        EXPECT_EQ(caches().metadata_size_hash_size(), lists.size());
        for (const auto& [path, record] : paths) {
            EXPECT_EQ(caches().metadata_path(path), record) << path;
            EXPECT_FALSE(caches().metadata_path(path + "x")) << path;
            EXPECT_FALSE(caches().metadata_path(path.substr(0, path.size() - 1))) << path;
            if (!paths.count("/" + path)) {
                EXPECT_FALSE(caches().metadata_path("/" + path));
            }
        }
        for (const auto& [key, files] : lists) {
            const auto& [size, hash, sync] = key;
            EXPECT_EQ(caches().metadata_size_hash(key), files) << hash;
            // Next to the key (sizes and sync values reach the limits of
            // their type: wrapped, never overflowed).
            const auto next_size = static_cast<std::int64_t>(static_cast<std::uint64_t>(size) + 1);
            const std::int64_t other_sync = sync == 0 ? 1 : 0;
            for (const ls::SizeHashKey& other :
                 {ls::SizeHashKey{next_size, hash, sync}, ls::SizeHashKey{size, hash, other_sync},
                  ls::SizeHashKey{size, hash + "0", sync}}) {
                if (!lists.count(other)) {
                    EXPECT_TRUE(caches().metadata_size_hash(other).empty());
                }
            }
        }
    }
};

// Rows of every shape the caches meet, read whole and then followed change
// by change through the narrowed refresh: after each step the caches equal
// the reference built from the same rows.
TEST_F(LocalStoreCompact, LookupsEqualPlainMapsOfTheSameRows) {
    row("root", "s", nullptr, "FR", 0, "");
    row("d1", "Docs", "/s", "FR", 0, "");
    row("d2", "Fotos", "/s", "FR", nullptr, nullptr);
    for (int i = 0; i < 30; ++i) {
        // The same name and content in many folders.
        row("same" + std::to_string(i), "same.txt", "/s/f" + std::to_string(i), "FE", 11, kHex);
    }
    row("u1", "résumé.txt", "/s/Docs", "FE", 3, kHex2);
    row("u2", "写真 1.jpg", "/s/Fotos/äöü", "FE", 3, kHex2);
    row("up", "upper.bin", "/s", "FE", 4, "0123456789ABCDEF0123456789ABCDEF");
    row("short", "short.bin", "/s", "FE", 4, "0123456789abcdef0123456789abcde");
    row("text", "text.bin", "/s", "FE", 4, "h4");
    row("empty", "empty.bin", "/s", "FE", 0, "");
    row("nosync", "same.txt", "/s/Docs", "FE", 11, kHex, 0);
    row("root-file", "top.txt", "", "FE", 5, "h5");
    row("trashed", "gone.txt", "/s", "FE", 5, "h5", 1, "T");
    // Sizes and sync values at the ends of their range, a folder's size and
    // hash, and a long folder.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    row("big", "big.bin", "/s", "FE", kMax, kHex, kMin);
    row("big2", "big2.bin", "/s/Docs", "FE", kMin, kHex, kMax);
    row("sync2", "two.bin", "/s", "FE", 4294967296, kHex2, 2);
    row("sync-1", "two.bin", "/s/Docs", "FE", 4294967296, kHex2, -1);
    row("sized-folder", "Sized", "/s", "FR", 0, "");
    const std::string deep = "/s/" + std::string(300, 'd') + "/" + std::string(200, 'e');
    row("long", std::string(250, 'n'), deep, "FE", 4294967295, std::string(100, 'h'));
    ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    {
        SCOPED_TRACE("whole read");
        expect_as_reference();
    }
    auto db = this->db();
    struct Step {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"a later row at a taken path wins",
         [&] { row("u1b", "résumé.txt", "/s/Docs", "FE", 8, "h8"); }},
        {"rows move to another folder",
         [&] {
             db->update_query(
                 "UPDATE object_metadata SET path='/s/Docs' WHERE object_key IN "
                 "('same3', 'same4', 'u2')");
         }},
        {"content of shared files changes",
         [&] {
             db->update_query(
                 "UPDATE object_metadata SET file_hash=? WHERE object_key IN ('same5', 'same6')",
                 {kHex2});
         }},
        {"deletions",
         [&] {
             db->update_query(
                 "DELETE FROM object_metadata WHERE object_key IN ('same0', "
                 "'same1', 'u1b', 'text', 'up')");
         }},
        {"trashed and restored",
         [&] {
             db->update_query("UPDATE object_metadata SET status='T' WHERE object_key='same7'");
             db->update_query("UPDATE object_metadata SET status='A' WHERE object_key='trashed'");
         }},
        {"a removed path comes back", [&] { row("text2", "text.bin", "/s", "FE", 4, "h4"); }},
        {"sync values change",
         [&] {
             db->update_query(
                 "UPDATE object_metadata SET is_sync_enable=is_sync_enable+1 WHERE object_key IN "
                 "('sync2', 'sync-1', 'big', 'same9')");
         }},
        {"every file of a content deleted",
         [&] { db->update_query("DELETE FROM object_metadata WHERE size_in_bytes=11"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto refresh = ls::refresh_object_metadata_cache();
        ASSERT_TRUE(refresh.ok());
        EXPECT_EQ(*refresh, ls::TreeCacheRefresh::narrowed);
        expect_as_reference();
    }
}

// Long runs of patches against the compact form: each erased entry leaves
// room behind, which is taken again or dropped once it outweighs the held
// content; the lookups never change.
TEST(LocalStoreCompactTree, FollowsLongRunsOfChangesLikePlainMaps) {
    std::mt19937 random(7);
    ls::TreeCaches tree;
    ls::PathMap paths;
    ls::SizeHashMap lists;
    const std::vector<std::string> folders = {"", "/s", "/s/", "/s/ä", "C:\\d", "/s/long folder"};
    const std::vector<std::string> hashes = {kHex, kHex2, "h", "",
                                             "ABCDEF0123456789ABCDEF0123456789"};
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::int64_t> sizes = {0, 1, -1, 4294967295, 4294967296, kMax, kMin};
    const std::vector<std::int64_t> syncs = {1, 0, 2, -1, kMax, kMin};
    auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    auto name = [&] { return "n" + std::to_string(random() % 300) + (random() % 2 ? "é" : ""); };
    for (int step = 0; step < 20000; ++step) {
        const auto what = random() % 4;
        if (what == 0) {
            const std::string path = utils::join_path(pick(folders), name());
            ls::PathRecord record;
            if (random() % 4) record.sizeInBytes = pick(sizes);
            if (random() % 4) record.hash = pick(hashes);
            tree.put_path(path, record);
            paths[path] = record;
        } else if (what == 1) {
            const std::string path = utils::join_path(pick(folders), name());
            tree.erase_path(path);
            paths.erase(path);
        } else {
            const ls::SizeHashKey key{pick(sizes), pick(hashes), pick(syncs)};
            std::vector<ls::NamePath> files;
            for (auto n = random() % (what == 2 ? 4 : 1); n > 0; --n)
                files.push_back({name(), pick(folders)});
            if (!files.empty() && random() % 3 == 0) {
                // Added at the end, and a path of the same content with it,
                // as a whole read adds a file.
                for (const auto& f : files) {
                    tree.append_file(key, f.objectName, f.path);
                    const std::string path = utils::join_path(f.path, f.objectName);
                    const ls::PathRecord record{std::get<0>(key), std::get<1>(key)};
                    tree.put_path(path, record);
                    paths[path] = record;
                }
                auto& list = lists[key];
                list.insert(list.end(), files.begin(), files.end());
            } else {
                tree.set_list(key, files);
                if (files.empty()) {
                    lists.erase(key);
                } else {
                    lists[key] = files;
                }
            }
        }
        if (step % 97 == 0) tree.drop_garbage();
        if (step % 1000 == 0) tree.shrink();
        if (step % 500 == 0) {
            ASSERT_EQ(tree.paths(), paths) << step;
            ASSERT_EQ(tree.lists(), lists) << step;
        }
    }
    EXPECT_EQ(tree.path_count(), paths.size());
    EXPECT_EQ(tree.list_count(), lists.size());
    for (const auto& [path, record] : paths) EXPECT_EQ(tree.path(path), record) << path;
    for (const auto& [key, files] : lists) EXPECT_EQ(tree.list(key), files);
    tree.clear_paths();
    EXPECT_FALSE(tree.path(paths.begin()->first));
    EXPECT_EQ(tree.lists(), lists);
}

// A list edited in place gives what the whole list set again gives: the
// files at the changed places go wherever they stood, and the new tail
// (from the first file now at a changed place on) takes the room of the
// list's last files that it lists again.  A tail the list does not end
// with is refused, and nothing changes.
TEST(LocalStoreCompactTree, EditedListsEqualListsSetWhole) {
    std::mt19937 random(11);
    ls::TreeCaches tree;
    ls::SizeHashMap lists;
    const std::vector<std::string> folders = {"", "/s", "/s/", "/s/deep"};
    const std::vector<ls::SizeHashKey> keys = {{0, kHex, 1}, {0, kHex, 0}, {4, "h", 1}};
    auto place = [&] {
        return ls::NamePath{"n" + std::to_string(random() % 12), folders[random() % 4]};
    };
    auto at = [](const std::vector<ls::NamePath>& places, const ls::NamePath& f) {
        return std::find(places.begin(), places.end(), f) != places.end();
    };
    for (int step = 0; step < 3000; ++step) {
        std::vector<ls::NamePath> places;
        for (auto n = random() % 4; n > 0; --n) places.push_back(place());
        std::vector<ls::TreeCaches::ListTail> edits;
        ls::SizeHashMap expected = lists;
        for (const auto& key : keys) {
            if (random() % 3 == 0) continue;
            // The new list: the old one without the changed places, with
            // files at changed places put in anywhere.
            std::vector<ls::NamePath> now;
            for (const auto& f : lists[key]) {
                if (!at(places, f)) now.push_back(f);
            }
            std::size_t first = now.size();
            for (auto n = places.empty() ? 0 : random() % 3; n > 0; --n) {
                const std::size_t pos = random() % (now.size() + 1);
                now.insert(now.begin() + static_cast<std::ptrdiff_t>(pos),
                           places[random() % places.size()]);
                first = std::min(first, pos);
            }
            edits.push_back({key, {now.begin() + static_cast<std::ptrdiff_t>(first), now.end()}});
            if (now.empty()) {
                expected.erase(key);
            } else {
                expected[key] = now;
            }
        }
        std::erase_if(lists, [](const auto& l) { return l.second.empty(); });
        std::erase_if(expected, [](const auto& l) { return l.second.empty(); });
        // A tail whose last file at an unchanged place is not the list's,
        // or that lists a file more than the list holds, is refused first.
        for (std::size_t i = 0; i < edits.size(); ++i) {
            auto& files = edits[i].files;
            auto other = std::find_if(files.rbegin(), files.rend(),
                                      [&](const ls::NamePath& f) { return !at(places, f); });
            auto wrong = edits;
            if (other == files.rend()) {
                if (lists.count(edits[i].key)) continue;
                wrong[i].files.push_back({"never.txt", "/s"});
            } else {
                wrong[i].files[files.rend() - other - 1] = {"never.txt", "/s"};
            }
            ASSERT_FALSE(tree.edit_lists(places, wrong)) << step;
            ASSERT_EQ(tree.lists(), lists) << step;
            break;
        }
        ASSERT_TRUE(tree.edit_lists(places, edits)) << step;
        lists = expected;
        if (step % 50 == 0) tree.drop_garbage();
        ASSERT_EQ(tree.lists(), lists) << step;
    }
    EXPECT_EQ(tree.list_count(), lists.size());
}

// A path's record and a list of the same size and hash share what they
// hold, yet each keeps its own life: a list that goes leaves the paths'
// records, paths that go leave the list, and a record that changes moves
// its path alone.
TEST(LocalStoreCompactTree, PathsAndListsOfOneContentGoTheirOwnWays) {
    ls::TreeCaches tree;
    ls::PathMap paths;
    ls::SizeHashMap lists;
    auto put = [&](const std::string& path, ls::PathRecord record) {
        tree.put_path(path, record);
        paths[path] = record;
    };
    auto erase = [&](const std::string& path) {
        tree.erase_path(path);
        paths.erase(path);
    };
    auto append = [&](const ls::SizeHashKey& key, const std::string& name) {
        tree.append_file(key, name, "/s");
        lists[key].push_back({name, "/s"});
    };
    auto set = [&](const ls::SizeHashKey& key, const std::vector<ls::NamePath>& files) {
        tree.set_list(key, files);
        if (files.empty()) {
            lists.erase(key);
        } else {
            lists[key] = files;
        }
    };
    const ls::SizeHashKey off{5, kHex, 0};
    const ls::SizeHashKey on{5, kHex, 1};
    const ls::SizeHashKey text{5, "h", 7};
    struct Step {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"a file listed with its sync off, then its path",
         [&] {
             append(off, "a");
             put("/s/a", {5, kHex});
         }},
        {"its list goes, its path stays", [&] { set(off, {}); }},
        {"a path of the same content, then a list with the sync on",
         [&] {
             put("/s/b", {5, kHex});
             append(on, "c");
             append(on, "d");
         }},
        {"the paths go, the list stays",
         [&] {
             erase("/s/a");
             erase("/s/b");
         }},
        {"records without a size, a hash or either",
         [&] {
             put("/s/a", {std::nullopt, kHex});
             put("/s/b", {5, std::nullopt});
             put("/s/e", {});
             put("/s/f", {});
         }},
        {"a record moves to another content and back",
         [&] {
             put("/s/c", {5, "h"});
             append(text, "c");
             put("/s/c", {6, kHex2});
             put("/s/d", {5, "h"});
         }},
        {"a list set again over its paths",
         [&] {
             set(text, {{"x", "/s"}, {"y", "/s/t"}});
         }},
        {"every path goes",
         [&] {
             tree.clear_paths();
             paths.clear();
         }},
        {"paths come back to the contents listed",
         [&] {
             put("/s/c", {5, kHex});
             put("/s/x", {5, "h"});
         }},
        {"every list goes",
         [&] {
             set(on, {});
             set(text, {});
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(tree.paths(), paths);
        EXPECT_EQ(tree.lists(), lists);
        EXPECT_EQ(tree.path_count(), paths.size());
        EXPECT_EQ(tree.list_count(), lists.size());
        for (const auto& key : {off, on, text}) {
            const auto it = lists.find(key);
            EXPECT_EQ(tree.list(key), it == lists.end() ? std::vector<ls::NamePath>{} : it->second);
        }
        for (const auto& [path, record] : paths) EXPECT_EQ(tree.path(path), record) << path;
    }
}

namespace {

std::string image_of(const ls::TreeCaches& tree, std::string_view mark = "m1") {
    std::string bytes;
    tree.write_image(mark, [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

bool take_image(ls::TreeCaches& tree, const std::string& bytes, std::string_view mark = "m1") {
    return tree.read_image(mark, std::string_view(bytes));
}

// Random changes of every kind the caches take, the same on each tree.
class TreeChanges {
public:
    explicit TreeChanges(unsigned seed) : random_(seed) {}
    void apply(std::vector<ls::TreeCaches*> trees, int steps) {
        for (int step = 0; step < steps; ++step) {
            const auto what = random_() % 5;
            const std::string folder = pick(kFolders);
            const std::string file = name();
            const std::string path = utils::join_path(folder, file);
            if (what == 0) {
                ls::PathRecord record;
                if (random_() % 4) record.sizeInBytes = pick(kSizes);
                if (random_() % 4) record.hash = pick(kHashes);
                for (auto* t : trees) t->put_path(path, record);
            } else if (what == 1) {
                for (auto* t : trees) t->erase_path(path);
            } else if (what == 2) {
                const ls::SizeHashKey key{pick(kSizes), pick(kHashes), pick(kSyncs)};
                for (auto* t : trees) {
                    t->append_file(key, file, folder);
                    t->put_path(path, {std::get<0>(key), std::get<1>(key)});
                }
            } else {
                const ls::SizeHashKey key{pick(kSizes), pick(kHashes), pick(kSyncs)};
                std::vector<ls::NamePath> files;
                for (auto n = random_() % (what == 3 ? 4 : 1); n > 0; --n)
                    files.push_back({name(), pick(kFolders)});
                for (auto* t : trees) t->set_list(key, files);
            }
            if (step % 211 == 0)
                for (auto* t : trees) t->drop_garbage();
        }
    }

private:
    template <class T>
    const typename T::value_type& pick(const T& from) {
        return from[random_() % from.size()];
    }
    std::string name() {
        return "n" + std::to_string(random_() % 300) + (random_() % 2 ? "é" : "");
    }

    std::mt19937 random_;
    const std::vector<std::string> kFolders = {"", "/s", "/s/", "/s/ä", "C:\\d", "/s/long folder"};
    const std::vector<std::string> kHashes = {kHex, kHex2, "h", "",
                                              "ABCDEF0123456789ABCDEF0123456789"};
    const std::vector<std::int64_t> kSizes = {0,
                                              1,
                                              -1,
                                              4294967296,
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    const std::vector<std::int64_t> kSyncs = {1, 0, 2, -1,
                                              std::numeric_limits<std::int64_t>::min()};
};

void expect_same(const ls::TreeCaches& a, const ls::TreeCaches& b) {
    const auto paths = a.paths();
    const auto lists = a.lists();
    ASSERT_EQ(b.paths(), paths);
    ASSERT_EQ(b.lists(), lists);
    EXPECT_EQ(b.path_count(), a.path_count());
    EXPECT_EQ(b.list_count(), a.list_count());
    for (const auto& [path, record] : paths) ASSERT_EQ(b.path(path), record) << path;
    for (const auto& [key, files] : lists) ASSERT_EQ(b.list(key), files);
}

}  // namespace

// The caches kept over a restart: what is taken back holds the same
// entries, and goes on taking changes as the caches it was made of do (the
// counts and free rows it rebuilds are those the tables rely on).
TEST(LocalStoreCompactTree, AnImageTakenBackGoesOnLikeTheCachesItWasMadeOf) {
    TreeChanges changes(11);
    ls::TreeCaches tree;
    ASSERT_NO_FATAL_FAILURE([&] {
        ls::TreeCaches empty;
        ASSERT_TRUE(take_image(empty, image_of(tree)));
        expect_same(tree, empty);
    }());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        changes.apply({&tree}, 3000);
        if (round % 2) tree.shrink();
        ls::TreeCaches taken;
        ASSERT_TRUE(take_image(taken, image_of(tree)));
        ASSERT_NO_FATAL_FAILURE(expect_same(tree, taken));
        changes.apply({&tree, &taken}, 3000);
        ASSERT_NO_FATAL_FAILURE(expect_same(tree, taken));
    }
}

// An image that is cut, damaged, of another session or of another layout
// is refused, and the caches it was read into are left empty.
TEST(LocalStoreCompactTree, ADamagedOrForeignImageIsRefused) {
    ls::TreeCaches tree;
    TreeChanges(5).apply({&tree}, 2000);
    const std::string image = image_of(tree);
    ASSERT_GT(image.size(), 1000u);
    const auto refused = [&](const std::string& bytes, std::string_view mark = "m1") {
        ls::TreeCaches taken;
        taken.put_path("/left/over", {});
        const bool read = take_image(taken, bytes, mark);
        return !read && taken.path_count() == 0 && taken.list_count() == 0;
    };
    EXPECT_TRUE(refused(image, "m2"));
    EXPECT_TRUE(refused(image, "m"));
    EXPECT_TRUE(refused(image + std::string(1, '\0')));
    for (std::size_t cut = 0; cut < image.size(); cut += 1 + cut / 8)
        ASSERT_TRUE(refused(image.substr(0, cut))) << cut;
    for (std::size_t at = 0; at < image.size(); at += 1 + at / 16) {
        for (const unsigned char bit : {0x01, 0x80}) {
            std::string damaged = image;
            damaged[at] = static_cast<char>(damaged[at] ^ bit);
            ASSERT_TRUE(refused(damaged)) << at;
        }
    }
}

// Bytes with a right checksum but rows that point outside their tables
// (a file made to pass the sum) are refused too, or give caches whose every
// lookup and change stays within them; the sanitizers watch.
TEST(LocalStoreCompactTree, ASealedImageWithRowsOutOfBoundsCannotReachOutside) {
    ls::TreeCaches tree;
    TreeChanges(9).apply({&tree}, 800);
    const std::string image = image_of(tree);
    std::mt19937 random(3);
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
        std::string damaged = image;
        for (auto n = 1 + random() % 4; n > 0; --n) {
            const std::size_t at = 40 + random() % (damaged.size() - 48);
            damaged[at] = static_cast<char>(random() % 3 == 0 ? 0xff : random());
        }
        ls::TreeCaches::seal_image(damaged);
        ls::TreeCaches taken;
        if (!take_image(taken, damaged)) {
            ++refused;
            continue;
        }
        (void)taken.paths();
        (void)taken.lists();
        TreeChanges(i).apply({&taken}, 50);
        (void)taken.lists();
    }
    EXPECT_GT(refused, 0);
}
