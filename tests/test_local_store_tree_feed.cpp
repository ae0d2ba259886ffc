// The rows a listing ingest writes reach the tree caches as they are
// written: the refresh that takes them leaves the caches as a whole refill
// of the tree would, whatever else changed meanwhile.
#include <functional>

#include "support/cache_checks.h"
#include "test_local_store_tree_fixture.h"

using namespace orvacloud;
using namespace orvacloud::testing;
namespace ls = orvacloud::local_store;

namespace {

class TreeFeedTest : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        set_first_init(true);
        ls::store_object_details(kUser, {root_obj(), obj("D", "Docs", "FR", kRootKey),
                                         obj("E", "Empty", "FR", kRootKey)});
        ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
    }
    // A file of the given content (size and hash) under `parent`.
    static Json file(const std::string& key, const std::string& name, const std::string& parent,
                     std::int64_t size, const std::string& hash) {
        Json o = obj(key, name, "FE", parent);
        o["sizeInBytes"] = size;
        o["hash"] = hash;
        return o;
    }
    void store(std::vector<Json> objects) { ls::store_object_details(kUser, std::move(objects)); }
    ls::MetadataCaches& caches() { return ls::state().caches; }
};

TEST_F(TreeFeedTest, RefreshAfterIngestsEqualsAWholeRefill) {
    using R = ls::TreeCacheRefresh;
    const std::string docs = (sync_root() / "Docs").string();
    auto db = this->db();
    struct Case {
        const char* name;
        std::function<void()> change;
        R refresh;
    } cases[] = {
        {"nothing", [] {}, R::unchanged},
        {"new folder and files",
         [&] {
             store({obj("N", "New", "FR", kRootKey), file("n1", "n1.txt", "N", 3, "h3"),
                    file("n2", "n2.txt", "N", 4, "h4")});
         },
         R::narrowed},
        {"same content in several places, one of them stored before",
         [&] {
             put_row("old", "old.txt", "FE", "E", (sync_root() / "Empty").string(), "A", 5, "h5");
             store({file("s1", "s1.txt", "D", 5, "h5"), file("s2", "s2.txt", "N", 5, "h5"),
                    file("s3", "s3.txt", kRootKey, 5, "h5")});
         },
         R::narrowed},
        {"a file listed again at a new place with a new content (replaced under its key)",
         [&] { store({file("n1", "n1.txt", "E", 6, "h6")}); }, R::narrowed},
        {"a second row at a place an older row holds (the later row wins)",
         [&] { store({file("s1b", "s1.txt", "D", 7, "h7")}); }, R::narrowed},
        {"that later row removed before the refresh (the older shows again)",
         [&] {
             store({file("x1", "x1.txt", "D", 8, "h8")});
             db->delete_query("DELETE FROM object_metadata WHERE object_key='s1b'");
         },
         R::narrowed},
        {"stored rows changed and removed before the refresh",
         [&] {
             store({file("c1", "c1.txt", "D", 9, "h9"), file("c2", "c2.txt", "D", 9, "h9"),
                    file("c3", "c3.txt", "D", 9, "h9")});
             db->update_query(
                 "UPDATE object_metadata SET size_in_bytes=10, file_hash='h10' "
                 "WHERE object_key='c1'");
             db->update_query("UPDATE object_metadata SET status='T' WHERE object_key='c2'");
             db->delete_query("DELETE FROM object_metadata WHERE object_key='c3'");
         },
         R::narrowed},
        {"a folder moved with its files, and a file stored into it",
         [&] {
             const std::string moved = (sync_root() / "Empty" / "Docs").string();
             db->transaction([&](DesktopDB& d) {
                 d.update_query(
                     "UPDATE object_metadata SET parent_key='E', path=? WHERE "
                     "object_key='D'",
                     {(sync_root() / "Empty").string()});
                 d.update_query("UPDATE object_metadata SET path=? WHERE path=?", {moved, docs});
             });
             store({file("m1", "m1.txt", "D", 5, "h5")});
         },
         R::narrowed},
        {"a name too long for a local path (kept inactive)",
         [&] { store({file("long", std::string(300, 'l') + ".txt", "E", 1, "h1")}); },
         R::unchanged},
        {"rows handed over, then a whole refill before the refresh",
         [&] {
             store({file("w1", "w1.txt", "E", 11, "h11")});
             ASSERT_EQ(ls::cache_object_metadata(), ReturnCode::success);
         },
         R::unchanged},
        {"a size the service sent as text (stored as a number)",
         [&] {
             Json o = file("t1", "t1.txt", "E", 0, "h12");
             o["sizeInBytes"] = "12";
             store({o});
         },
         R::rebuilt},
        {"a listing of several hundred files, one past the first few hundred with a size "
         "sent as text",
         [&] {
             std::vector<Json> files;
             for (int i = 0; i < 600; ++i) {
                 Json o = file("b" + std::to_string(i), "b" + std::to_string(i) + ".txt", "E",
                               20 + i % 7, "h2" + std::to_string(i % 7));
                 if (i == 400) o["sizeInBytes"] = "21";
                 files.push_back(std::move(o));
             }
             store(std::move(files));
         },
         R::rebuilt},
        {"after that refill the rows are handed over again",
         [&] { store({file("t2", "t2.txt", "E", 12, "h12")}); }, R::narrowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        expect_refresh_equals_refill(c.refresh);
    }
    // The stored files are in the caches (the comparison above is not of
    // two empty caches).
    EXPECT_EQ(caches().metadata_size_hash({5, "h5", 0}).size(), 4u);
}

// A file's new version stored under its key takes the place of its old
// row: the refresh knows that place from the handed row and the logged
// removal, without reading it again.  It still comes out as a whole refill
// when the place holds another row too, when the content stayed the same,
// or when the handed row went again.
TEST_F(TreeFeedTest, AFileStoredInPlaceOfItsOldRowIsTakenWithoutReadingThePlace) {
    using R = ls::TreeCacheRefresh;
    const std::string docs = (sync_root() / "Docs").string();
    auto db = this->db();
    store({file("a", "a.txt", "D", 1, "h1"), file("b", "b.txt", "D", 1, "h1"),
           file("c", "c.txt", "E", 1, "h1")});
    expect_refresh_equals_refill(R::narrowed);
    const std::string unread = "in place of the rows they replaced";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool read;  // the changed place read again
    } cases[] = {
        {"a new content in place of the old", [&] { store({file("a", "a.txt", "D", 2, "h2")}); },
         false},
        {"the same content listed again", [&] { store({file("a", "a.txt", "D", 2, "h2")}); }, true},
        {"another row at that place with the old content stays in its list",
         [&] {
             put_row("a2", "a.txt", "FE", "D", docs, "A", 2, "h2", 0);
             expect_refresh_equals_refill(R::narrowed);
             store({file("a", "a.txt", "D", 3, "h3")});
         },
         false},
        {"a row stored beside the old one at its place, then the old one removed",
         [&] {
             store({file("n", "b.txt", "D", 4, "h4")});
             db->delete_query("DELETE FROM object_metadata WHERE object_key='b'");
         },
         false},
        {"a row stored beside the old one at its place, then removed again",
         [&] {
             store({file("m", "c.txt", "E", 5, "h5")});
             db->delete_query("DELETE FROM object_metadata WHERE object_key='m'");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t unread_before = log_count(unread);
        c.change();
        expect_refresh_equals_refill(R::narrowed);
        EXPECT_EQ(log_count(unread) - unread_before, c.read ? 0u : 1u);
    }
    // The other row at a.txt kept the old content's list.
    EXPECT_EQ(caches().metadata_size_hash({2, "h2", 0}).size(), 1u);
}

// The ingest's rows stay out of the refresh's log, so a listing larger than
// the log follows is still taken row by row, not by reading the whole tree.
TEST_F(TreeFeedTest, ALargeIngestIsTakenWithoutReadingTheTree) {
    std::vector<Json> objects;
    for (int i = 0; i < 6000; ++i) {
        objects.push_back(file("f" + std::to_string(i), "f" + std::to_string(i) + ".txt", "D",
                               i % 50, "h" + std::to_string(i % 50)));
    }
    store(std::move(objects));
    const auto refreshed = expect_refresh_equals_refill(ls::TreeCacheRefresh::narrowed);
    EXPECT_EQ(refreshed.first.size(), 6003u);
}

}  // namespace

namespace {

// A log asked to leave inserts out still keeps what an insert replaces, and
// keeps inserts again once asked.
TEST_F(TreeFeedTest, ALogLeavesOutOnlyTheInsertsItIsAskedTo) {
    auto db = this->db();
    db->start_change_log("test inserts", TableEnum::object_metadata, {"object_key"}, 100);
    EXPECT_FALSE(db->keep_inserts_in_change_log("no such log", false));
    ASSERT_TRUE(db->keep_inserts_in_change_log("test inserts", false));
    put_row("k1", "one.txt", "FE", "D", "/s");
    put_row("D", "Docs", "FR", kRootKey, "/s");  // replaces the stored folder
    db->update_query("UPDATE object_metadata SET status='T' WHERE object_key='k1'");
    ASSERT_TRUE(db->keep_inserts_in_change_log("test inserts", true));
    put_row("k2", "two.txt", "FE", "D", "/s");
    const auto changes = db->restart_change_log("test inserts");
    ASSERT_TRUE(changes);
    std::vector<std::string> seen;
    for (const auto& c : *changes) {
        seen.push_back((c.before ? c.before->at(0).as_text() : "-") + ">" +
                       (c.after ? c.after->at(0).as_text() : "-"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"D>-", "k1>k1", "->k2"}));
}

}  // namespace
