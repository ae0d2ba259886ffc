/*
 * Checks the three event queues of the local store, nms_events, upload_events and backup_events,
 * together with the listings, existence tests, purges and truncation built on them. What the
 * queues share is tested through one table of functions, so the same steps run against each queue.
 * What differs per queue, such as log texts or which queue a purge touches, has its own tests. A
 * worker is expected to read the head, handle it and then delete it by its row id; reading alone
 * changes nothing. The last test covers the record of uploads sent, which is kept per key outside
 * the queues.
 */
#include <algorithm>
#include <functional>

#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

namespace {

// One queue as a set of functions, so a test can loop over all three. The table name serves for
// counting rows, for dropping the table and for naming the queue in a failure message.
struct QueueApi {
    const char* table;
    // Takes event id, folder flag, source path and optional destination, in that order.
    std::function<ReturnCode(std::int64_t, bool, const std::string&,
                             const std::optional<std::string>&)>
        append;
    // Empty both when the queue has no rows and when the read fails, so a caller cannot tell the
    // two apart by the result.
    std::function<std::optional<ls::QueuedEvent>()> head;
    // Takes the row id found in QueuedEvent::id, not the event id such as 800, which many rows can
    // share.
    std::function<ReturnCode(std::int64_t)> remove;
};

// A new queue with the same functions gets the shared tests by being added here; its log texts
// need their own expectations.
std::vector<QueueApi> queues() {
    return {
        {"nms_events",
         [](auto e, auto d, auto& s, auto& t) { return ls::set_nms_events(e, d, s, t); },
         ls::get_nms_event, ls::delete_nms_event},
        {"upload_events",
         [](auto e, auto d, auto& s, auto& t) { return ls::set_upload_event(e, d, s, t); },
         ls::get_upload_event, ls::delete_upload_event},
        {"backup_events",
         [](auto e, auto d, auto& s, auto& t) { return ls::set_backup_event(e, d, s, t); },
         ls::get_backup_event, ls::delete_backup_event},
    };
}

}  // namespace

class LocalStoreQueues : public LocalStoreTest {};

TEST_F(LocalStoreQueues, EachQueueIsFifoWithRequeueToTailAndDeleteByKey) {
    for (const auto& q : queues()) {
        SCOPED_TRACE(q.table);
        EXPECT_FALSE(q.head().has_value());

        ASSERT_EQ(q.append(802, true, "/s/old", std::string("/s/new")), ReturnCode::success);
        ASSERT_EQ(q.append(800, false, "/s/a.txt", std::nullopt), ReturnCode::success);
        ASSERT_EQ(q.append(803, false, "/s/b.txt", std::nullopt), ReturnCode::success);

        auto head = q.head();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->eventId, 802);
        EXPECT_EQ(head->isDir, 1);
        EXPECT_EQ(head->srcPath, "/s/old");
        EXPECT_EQ(head->destPath, std::optional<std::string>("/s/new"));
        EXPECT_EQ(q.head(), head) << "a read does not consume the head";

        // Requeue: append a copy, delete the head; the event goes to the tail.
        ASSERT_EQ(q.append(head->eventId, head->isDir != 0, head->srcPath, head->destPath),
                  ReturnCode::success);
        // Deletes by row id, so the fresh copy with the same content stays. Appending comes first:
        // a stop between the two steps leaves the event twice rather than not at all.
        ASSERT_EQ(q.remove(head->id), ReturnCode::success);

        std::vector<std::string> order;
        std::vector<std::int64_t> ids;
        // Drains the queue. The loop ends because each pass deletes the head it has just read;
        // without the delete it would see the same row forever.
        while (auto e = q.head()) {
            order.push_back(e->srcPath);
            ids.push_back(e->id);
            if (e->srcPath == "/s/a.txt") {
                EXPECT_FALSE(e->destPath.has_value());
            }
            ASSERT_EQ(q.remove(e->id), ReturnCode::success);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"/s/a.txt", "/s/b.txt", "/s/old"}));
        // Ids rise from head to tail, so the requeued copy of "/s/old" got a higher id than the
        // rows that were queued before it.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

        // An unknown key deletes nothing and is no failure.
        ASSERT_EQ(q.append(800, false, "/s/c", std::nullopt), ReturnCode::success);
        EXPECT_EQ(q.remove(999999), ReturnCode::success);
        EXPECT_EQ(count(q.table), 1);
    }
    // The record is written although no row had that id: it tells that the statement ran, not that
    // a row went away.
    EXPECT_TRUE(logged("Upload event with id 999999 deleted"));
}

TEST_F(LocalStoreQueues, FailuresAreLoggedAndReportedPerQueue) {
    for (const auto& q : queues()) {
        SCOPED_TRACE(q.table);
        break_table(q.table);
        // A failed append or delete is reported through the return code, while a failed read shows
        // as an empty head.
        EXPECT_EQ(q.append(800, false, "/p", std::nullopt), ReturnCode::exception);
        EXPECT_FALSE(q.head().has_value());
        EXPECT_EQ(q.remove(1), ReturnCode::exception);
    }
    EXPECT_TRUE(logged("Exception occurred while setting nms event for event id: 800 with error:"));
    EXPECT_TRUE(logged("Exception occurred while getting upload event "));
    EXPECT_TRUE(logged("Exception occurred while deleting backup event for id: 1 with error:"));
    // After a failure the success record must be absent, otherwise the log would claim a delete
    // that did not happen.
    EXPECT_FALSE(logged("Upload event with id 1 deleted"));
}

// An empty file is queued like any other, and so is a path gone meanwhile:
// the upload worker looks at the file when it takes the row.
TEST_F(LocalStoreQueues, UploadQueueTakesEmptyFilesAndPathsGoneMeanwhile) {
    auto empty = tmp().path() / "empty.txt";
    auto full = tmp().path() / "full.txt";
    orvacloud::testing::write_file(empty, "");
    orvacloud::testing::write_file(full, "x");
    EXPECT_EQ(ls::set_upload_event(EventEnum::evt_create, false, empty.string(), std::nullopt),
              ReturnCode::success);
    EXPECT_EQ(count("upload_events"), 1);
    ls::set_upload_event(EventEnum::evt_create, false, full.string(), std::nullopt);
    // This path never existed on disk, and the next call queues a folder. With the empty and the
    // full file that makes four rows, so queueing neither looks at the disk nor filters by size.
    ls::set_upload_event(EventEnum::evt_create, false, (tmp().path() / "gone").string(),
                         std::nullopt);
    ls::set_upload_event(EventEnum::evt_create, true, tmp().path().string(), std::nullopt);
    EXPECT_EQ(count("upload_events"), 4);
}

TEST_F(LocalStoreQueues, ListingsAndClearDeleteEvents) {
    EXPECT_TRUE(ls::get_dirs_moved_or_deleted().empty());
    // An empty queue is a known 0. The same call gives no value once the table is gone, so 0 can
    // be trusted as a count.
    EXPECT_EQ(ls::get_bkp_created_or_modified(), std::optional<std::int64_t>(0));

    ls::set_nms_events(EventEnum::evt_create, false, "/s/c", std::nullopt);
    // A file and a folder with the same path are removed, so that the listings below show whether
    // they look at the folder flag.
    ls::set_nms_events(EventEnum::evt_delete, false, "/s/d", std::nullopt);
    ls::set_nms_events(EventEnum::evt_delete, true, "/s/d", std::nullopt);
    ls::set_nms_events(EventEnum::evt_moved, true, "/s/m", std::string("/s/n"));
    ls::set_nms_events(EventEnum::evt_modify, false, "/s/f", std::nullopt);
    // Five rows of four kinds, 803 twice; the count further down takes three of them.
    for (auto e : {800, 801, 802, 803, 803}) ls::set_backup_event(e, false, "/b/x", std::nullopt);

    // A file's removal is no folder's.
    EXPECT_EQ(ls::get_dirs_moved_or_deleted(), (std::vector<std::string>{"/s/d", "/s/m"}));
    // Lists one entry per row, so "/s/d" comes twice: once for the file, once for the folder. The
    // folder listings give it once.
    EXPECT_EQ(ls::get_deleted_event_path(), (std::vector<std::string>{"/s/d", "/s/d"}));
    EXPECT_EQ(ls::get_folders_deleted(), (std::vector<std::string>{"/s/d"}));
    EXPECT_EQ(ls::get_folders_moved(), (std::vector<std::string>{"/s/m"}));
    EXPECT_EQ(ls::get_bkp_created_or_modified(), std::optional<std::int64_t>(3));

    // The four listings a run reads, in one read; a move whose kind is not
    // known is no folder's.
    ls::set_nms_events(EventEnum::evt_moved, false, "/s/g", std::string("/s/h"));
    // Written with plain SQL because set_nms_events takes a bool and so cannot store an unknown
    // folder flag.
    db()->insert_query("INSERT INTO nms_events(event_id, is_dir, src_path) VALUES (802, NULL, ?)",
                       {std::string("/s/k")});
    // Each list must equal the one its own call gives. "/s/g" is a file and "/s/k" has no known
    // kind, so both are among the moves but not among the folder moves.
    const auto queued = ls::get_removals_and_moves();
    EXPECT_EQ(queued.removed, ls::get_deleted_event_path());
    EXPECT_EQ(queued.moved, ls::get_moved_event_sources());
    EXPECT_EQ(queued.moved, (std::vector<std::string>{"/s/m", "/s/g", "/s/k"}));
    EXPECT_EQ(queued.folders_removed, ls::get_folders_deleted());
    EXPECT_EQ(queued.folders_moved, ls::get_folders_moved());
    // Takes the two extra moves out again, so that the row counts below start from the five events
    // queued first.
    db()->delete_query("DELETE FROM nms_events WHERE src_path IN ('/s/g', '/s/k')");

    // A delete event in another queue, to show that clearing works on nms_events alone. The backup
    // queue holds an 801 as well and keeps all its five rows.
    ls::set_upload_event(801, false, "/s/u", std::nullopt);
    EXPECT_EQ(ls::clear_delete_events(), ReturnCode::success);
    EXPECT_TRUE(ls::get_deleted_event_path().empty());
    // The five events less the two removals: the create, the folder move and the modify are left.
    EXPECT_EQ(count("nms_events"), 3);
    EXPECT_EQ(count("upload_events"), 1);
    EXPECT_EQ(count("backup_events"), 5);

    break_table("backup_events");
    EXPECT_EQ(ls::get_bkp_created_or_modified(), std::nullopt);
    break_table("nms_events");
    const auto unread = ls::get_removals_and_moves();
    // A failed read gives four empty lists, as if nothing were queued; the log record is the only
    // sign of the error.
    EXPECT_TRUE(unread.removed.empty() && unread.moved.empty() && unread.folders_removed.empty() &&
                unread.folders_moved.empty());
    EXPECT_TRUE(logged("Exception occurred while getting nms event  with error:"));
}

TEST_F(LocalStoreQueues, ExistenceTestsMatchExactPathAndNeverGuessOnError) {
    ls::set_nms_events(EventEnum::evt_modify, false, "/s/A/b", std::nullopt);
    // The destination "/s/A/c" is there to prove that the tests look at source paths only.
    ls::set_nms_events(EventEnum::evt_moved, false, "/s/X", std::string("/s/A/c"));
    ls::set_nms_events(EventEnum::evt_create, false, "/s/new", std::nullopt);
    ls::set_upload_event(EventEnum::evt_create, false, "/s/up", std::nullopt);

    // One call with its path and the answer wanted, so cases for different functions can share a
    // loop.
    struct Case {
        std::function<Presence(const std::string&)> test;
        const char* path;
        Presence want;
    };
    const Case cases[] = {
        {ls::if_event_exists_in_nms, "/s/A/b", Presence::yes},
        {ls::if_event_exists_in_nms, "/s/A", Presence::no},
        {ls::if_event_exists_in_nms, "/s/A/b/c", Presence::no},
        {ls::if_event_exists_in_nms, "/s/A/c", Presence::no},  // only a dest_path
        {ls::if_event_exists_in_nms, "/s/a/b", Presence::no},
        {ls::if_create_event_exists_in_nms, "/s/A/b", Presence::no},  // a modify
        {ls::if_create_event_exists_in_nms, "/s/X", Presence::no},    // a move
        {ls::if_create_event_exists_in_nms, "/s/new", Presence::yes},
        {ls::if_event_exists_in_upload, "/s/up", Presence::yes},
        {ls::if_event_exists_in_upload, "/s/A/b", Presence::no},
    };
    // The cases cover a parent, a child and another spelling in case of a queued path, none of
    // which may count as that path. The test for create events also wants the right kind of event,
    // not just the right path.
    for (const auto& c : cases) EXPECT_EQ(c.test(c.path), c.want) << c.path;

    break_table("nms_events");
    break_table("upload_events");
    // A failed query answers unknown, not no. A caller that took an error for no could act as if
    // the event were not queued.
    EXPECT_EQ(ls::if_event_exists_in_nms("/s/A/b"), Presence::unknown);
    EXPECT_EQ(ls::if_create_event_exists_in_nms("/s/new"), Presence::unknown);
    EXPECT_EQ(ls::if_event_exists_in_upload("/s/up"), Presence::unknown);
    EXPECT_TRUE(logged_at("ERROR",
                          "Exception occurred checking existence of event in nms for src "
                          "path:/s/A/b with error as"));
}

TEST_F(LocalStoreQueues, FolderPurgeRemovesOnlyLiteralDescendants) {
    // Rows queued in both tables; the purge of "/s/my_docs" must take only
    // what lies below that folder, literally and case-sensitively.
    struct Row {
        // The purge goes by src; dest is filled for one row to show that a destination inside the
        // folder does not matter.
        const char* src;
        const char* dest;
        bool purged;
    };
    // The slash after the folder name is the border: "/s/my_docs/" with nothing behind it already
    // counts as below, "/s/my_docs" does not. Source paths are all different, so a set of the
    // remaining paths tells exactly which rows went.
    const Row table[] = {
        {"/s/my_docs/x", nullptr, true},
        {"/s/my_docs/x/y/z", nullptr, true},
        {"/s/my_docs/", nullptr, true},
        {"/s/my_docs", nullptr, false},     // the folder itself
        {"/s/my_docsB/x", nullptr, false},  // a sibling sharing the prefix
        {"/s/myXdocs/x", nullptr, false},   // '_' is no wildcard
        {"/s/MY_DOCS/x", nullptr, false},   // other case
        {"/s/my_Docs/x", nullptr, false},
        {"/s/B", "/s/my_docs/x", false},  // only the destination is inside
        {"/s/other/my_docs/x", nullptr, false},
    };
    for (const auto& r : table) {
        std::optional<std::string> dest;
        if (r.dest) dest = r.dest;
        // Both queues get the same rows, so one list of expectations serves for both purges.
        ls::set_nms_events(EventEnum::evt_modify, false, r.src, dest);
        ls::set_upload_event(EventEnum::evt_modify, false, r.src, dest);
    }
    EXPECT_EQ(ls::delete_entries_from_nms_events("/s/my_docs"), ReturnCode::success);
    EXPECT_EQ(ls::delete_entries_from_upload_events("/s/my_docs"), ReturnCode::success);
    for (const char* t : {"nms_events", "upload_events"}) {
        auto left = rows(std::string("SELECT src_path FROM ") + t);
        std::set<std::string> remaining;
        for (auto& r : left) remaining.insert(r[0].as_text());
        // Looks at every row in both directions: one marked as purged must be gone, and any other
        // must still be there.
        for (const auto& r : table)
            EXPECT_EQ(remaining.count(r.src) == 0, r.purged) << t << " " << r.src;
    }

    // Wildcards in the folder name are literal too.
    ls::set_nms_events(EventEnum::evt_modify, false, "/s/abc/x", std::nullopt);
    // If '%' worked as a wildcard, purging "/s/a%" would take "/s/abc/x" too. Only the path that
    // really contains the sign may go.
    ls::set_nms_events(EventEnum::evt_modify, false, "/s/a%/x", std::nullopt);
    ls::delete_entries_from_nms_events("/s/a%");
    EXPECT_EQ(ls::if_event_exists_in_nms("/s/abc/x"), Presence::yes);
    EXPECT_EQ(ls::if_event_exists_in_nms("/s/a%/x"), Presence::no);

    // Logged with the folder, even when nothing matched.
    ls::delete_entries_from_upload_events("/nothing");
    EXPECT_TRUE(logged("Entries deleted recursively from upload_events: /nothing"));
    EXPECT_TRUE(logged("Entries deleted recursively from nms_events: /s/my_docs"));
}

TEST_F(LocalStoreQueues, TruncateTakesTableEnumAndNotificationsHaveTheirOwnCall) {
    ls::set_nms_events(800, false, "/a", std::nullopt);
    ls::set_upload_event(800, false, "/a", std::nullopt);
    ls::set_backup_event(800, false, "/a", std::nullopt);
    ls::add_notifications_to_db("Upload", 2, "t", "c");
    // The two event tables hold a row and the two object tables are empty here, so truncating an
    // empty table counts as success too.
    for (auto t : {TableEnum::upload_events, TableEnum::nms_events, TableEnum::object_download,
                   TableEnum::object_metadata}) {
        EXPECT_EQ(ls::truncate_tables(t), ReturnCode::success);
    }
    EXPECT_EQ(count("nms_events"), 0);
    EXPECT_EQ(count("upload_events"), 0);
    // Backup events and notifications were not named in the loop and keep their row.
    EXPECT_EQ(count("backup_events"), 1);
    EXPECT_EQ(count("notification_details"), 1);
    EXPECT_EQ(ls::truncate_notification_details(), ReturnCode::success);
    // The second call meets an empty table and must still succeed.
    EXPECT_EQ(ls::truncate_notification_details(), ReturnCode::success);
    EXPECT_EQ(count("notification_details"), 0);

    break_table("analytics");
    EXPECT_EQ(ls::truncate_tables(TableEnum::analytics), ReturnCode::exception);
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred while truncating table analytics"));
}

// The uploads noted as sent are kept per key and content; looking them up
// or forgetting them writes nothing the tree's change stamp counts, so the
// folder map and the tree caches kept beside it stay in step (an echo of
// an own upload must not make them be read whole).
TEST_F(LocalStoreQueues, UploadsSentAreKeptByKeyAndReadWithoutTouchingTheTree) {
    // This local variable hides the fixture's db() method for the rest of the test.
    auto db = database::DesktopDB::get_instance();
    EXPECT_EQ(ls::uploads_sent("k1"), std::vector<std::string>{});
    // Forgetting a key that was never noted must do nothing, and must not upset the notes that
    // follow.
    ls::forget_uploads_sent("k1");
    ls::note_upload_sent("k1", "h1");
    ls::note_upload_sent("k1", "h2");
    // The same key and content a second time adds no entry, so k1 ends up with h1 and h2 only.
    ls::note_upload_sent("k1", "h1");
    ls::note_upload_sent("k2", "h3");
    // Taken after the notes are written, so the comparison at the end covers just the lookups and
    // the forgetting.
    const auto stamp = db->change_stamp({TableEnum::object_metadata});
    auto sent = ls::uploads_sent("k1");
    // Sorted first because the order in which the hashes come back is not part of what is tested.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"h1", "h2"}));
    ls::forget_uploads_sent("k1");
    EXPECT_EQ(ls::uploads_sent("k1"), std::vector<std::string>{});
    // Forgetting k1 leaves the notes of other keys alone.
    EXPECT_EQ(ls::uploads_sent("k2"), std::vector<std::string>{"h3"});
    EXPECT_EQ(db->change_stamp({TableEnum::object_metadata}), stamp);
}
