// The delta run against the service double, on a real temporary sync folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "shared_state/state.h"
#include "support/sync_env.h"
#include "sync_engine/delta.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/schedule.h"
#include "sync_engine/state.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

class DeltaRun : public SyncTest {};

const Json kTree = Json::array({
    {{"path", "Docs/a.txt"}, {"type", "file"}, {"content", "alpha"}},
    {{"path", "Docs/Sub/b.txt"}, {"type", "file"}, {"content", "bravo"}},
    {{"path", "Pics/p.jpg"}, {"type", "file"}, {"content", "picture"}},
    {{"path", "Old/x.txt"}, {"type", "file"}, {"content", "x-ray"}},
});

TEST_F(DeltaRun, AppliesRemovalsMovesAndRenamesOfFilesAndFolders) {
    mirror(kTree);
    ASSERT_TRUE(differences().empty());
    const std::string old_date = *cursor();
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/a.txt"}, {"name", "a2.txt"}});
    double_->change(user_, {{"op", "move"}, {"path", "Docs/Sub"}, {"to", "Pics"}});
    double_->change(user_, {{"op", "trash"}, {"path", "Old"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Pics"}, {"name", "Photos"}});
    double_->change(user_,
                    {{"op", "move"}, {"path", "Photos/p.jpg"}, {"to", "Docs"}, {"name", "q.jpg"}});
    run_delta();

    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sync_root() / "Old"));
    // The records follow: the moved folder's child lives under the renamed folder.
    const std::string b = key_of("Photos/Sub/b.txt");
    EXPECT_EQ(col(b, "path").as_text(), (sync_root() / "Photos" / "Sub").string());
    const std::string q = key_of("Docs/q.jpg");
    EXPECT_EQ(col(q, "object_name").as_text(), "q.jpg");
    EXPECT_EQ(col(q, "path").as_text(), (sync_root() / "Docs").string());
    // Cursor: a complete run ends at the service's date; requests carried the old one.
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_EQ(*cursor(), dump_compact(double_->tree(user_)["lastSyncDate"]));
    auto reqs = double_->requests("nmsSyncDeltaAPI");
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0]["path"].get<std::string>().find("lastSyncDate=" + old_date),
              std::string::npos);
    // Activity rows: removal, moves and renames, newest first.
    auto& m = ui_bridge::models();
    std::lock_guard lock(m.models_mutex);
    ASSERT_GE(m.display_data.size(), 4u);
    EXPECT_EQ(m.display_data[0]["file_status"],
              "File Moved [b][color=#2D65CC][ref=<str>]Docs[/ref][/color][/b]");
    EXPECT_EQ(m.display_data[1]["file_status"],
              "Folder Renamed [b][color=#2D65CC][ref=<str>]" +
                  sync_root().filename().string().substr(0, 15) +
                  (sync_root().filename().string().size() > 15 ? "..." : "") +
                  "[/ref][/color][/b]");
}

TEST_F(DeltaRun, StoresAdditionsAndQueuesNewAndChangedFiles) {
    mirror(kTree);
    double_->change(
        user_,
        {{"op", "add"}, {"path", "New/Deep/n.txt"}, {"type", "file"}, {"content", "november"}});
    double_->change(user_, {{"op", "modify"}, {"path", "Docs/a.txt"}, {"content", "alpha 2"}});
    // A file whose content already lies in the sync folder is copied at once.
    double_->change(
        user_, {{"op", "add"}, {"path", "Docs/copy.txt"}, {"type", "file"}, {"content", "bravo"}});
    run_delta();

    EXPECT_TRUE(fs::is_directory(sync_root() / "New" / "Deep"));
    EXPECT_TRUE(queued_for_download(key_of("New/Deep/n.txt")));
    EXPECT_TRUE(queued_for_download(key_of("Docs/a.txt")));
    EXPECT_EQ(col(key_of("Docs/a.txt"), "size_in_bytes").as_int(), 7);
    EXPECT_EQ(read_file(sync_root() / "Docs" / "copy.txt"), "bravo");
    // What is left differs only by the two files still to download.
    auto diff = differences();
    EXPECT_EQ(diff.size(), 2u) << ::testing::PrintToString(diff);
}

TEST_F(DeltaRun, RemovalThatFailsOnDiskKeepsItsRecordAndIsRetried) {
    mirror(kTree);
    const std::string key = key_of("Old/x.txt");
    double_->change(user_, {{"op", "trash"}, {"path", "Old/x.txt"}});
    // The file is held open by another program.
    sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
        return op == "remove"
                   ? std::optional(std::make_error_code(std::errc::device_or_resource_busy))
                   : std::nullopt;
    });
    run_delta();
    EXPECT_TRUE(fs::exists(sync_root() / "Old" / "x.txt"));
    EXPECT_EQ(col(key, "status").as_text(), "A");
    EXPECT_EQ(phase()["state"], 107);  // the run itself went on to its end

    sync_engine::set_disk_fault(nullptr);
    run_delta();
    EXPECT_FALSE(fs::exists(sync_root() / "Old" / "x.txt"));
    EXPECT_EQ(col(key, "status").as_text(), "T");
}

TEST_F(DeltaRun, NameClashKeepsTheLocalFileUnderAConflictName) {
    mirror(kTree);
    write_file(sync_root() / "Docs" / "new.txt", "local only");
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/a.txt"}, {"name", "new.txt"}});
    run_delta();
    EXPECT_EQ(read_file(sync_root() / "Docs" / "new.txt"), "alpha");
    EXPECT_EQ(read_file(sync_root() / "Docs" / "new (conflict).txt"), "local only");
}

TEST_F(DeltaRun, RunCutShortResumesAtThePageItHadNotFinished) {
    mirror(kTree);
    double_->settings({{"pageSize", 2}});
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/a.txt"}, {"name", "a1.txt"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Pics/p.jpg"}, {"name", "p1.jpg"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/Sub/b.txt"}, {"name", "b1.txt"}});
    double_->change(user_, {{"op", "trash"}, {"path", "Old"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/a1.txt"}, {"name", "a2.txt"}});
    const std::string old_date = *cursor();
    // Logout arrives while the first entry of the second page is applied.
    sync_engine::set_delta_hooks({nullptr, [](std::size_t i) {
                                      if (i == 2) initialize::thread_state().suspend = true;
                                  }});
    run_delta();
    EXPECT_EQ(phase()["state"], 106);
    EXPECT_EQ(*cursor(), old_date);
    EXPECT_EQ(phase()["lastSyncPage"], 2);
    EXPECT_TRUE(fs::exists(sync_root() / "Old"));  // fourth change not applied yet

    sync_engine::set_delta_hooks({});
    initialize::thread_state().suspend = false;
    double_->clear_requests();
    run_delta();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(phase()["state"], 107);
    auto reqs = double_->requests("nmsSyncDeltaAPI");
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0]["path"].get<std::string>().find("page=2"), std::string::npos);
}

TEST_F(DeltaRun, FailedRequestLeavesTheCursorAtTheLastFinishedPage) {
    mirror(kTree);
    double_->settings({{"pageSize", 1}});
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/a.txt"}, {"name", "a1.txt"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Pics/p.jpg"}, {"name", "p1.jpg"}});
    double_->script("nmsSyncDeltaAPI",
                    Json::array({Json::object(), {{"status", 500}, {"code", "X"}}}));
    run_delta();
    EXPECT_EQ(phase()["state"], 106);
    EXPECT_EQ(phase()["lastSyncPage"], 2);
    EXPECT_TRUE(fs::exists(sync_root() / "Docs" / "a1.txt"));
    EXPECT_FALSE(fs::exists(sync_root() / "Pics" / "p1.jpg"));
}

TEST_F(DeltaRun, HostileNextLinkAndNamesAreRefused) {
    mirror(kTree);
    const std::string a = key_of("Docs/a.txt");
    const std::string docs = key_of("Docs");
    const Json tree = double_->tree(user_);
    auto page = [&](Json objects, Json next) {
        return Json{{"status", 200},
                    {"body",
                     {{"objects", objects},
                      {"nextLink", next},
                      {"lastSyncDate", 99},
                      {"usedSpace", 1},
                      {"allocatedSpace", 2}}}};
    };
    Json renamed = {{"objectKey", a},     {"objectName", "../../escaped.txt"},
                    {"objectType", "FE"}, {"parentObjectKey", docs},
                    {"status", "A"},      {"sizeInBytes", 5},
                    {"hash", "x"}};
    // A name of several elements that would stay inside the folder is no
    // name either.
    Json nested = {{"objectKey", key_of("Pics/p.jpg")},
                   {"objectName", "Sub/p.jpg"},
                   {"objectType", "FE"},
                   {"parentObjectKey", key_of("Pics")},
                   {"status", "A"},
                   {"sizeInBytes", 7},
                   {"hash", "x"}};
    Json added = {{"objectKey", "evil-1"},
                  {"objectName", ".."},
                  {"objectType", "FR"},
                  {"parentObjectKey", docs},
                  {"status", "A"}};
    double_->script("nmsSyncDeltaAPI",
                    Json::array({page(Json::array({renamed, nested, added}),
                                      "//evil.example/storage/sync/delta?page=2")}));
    run_delta();
    EXPECT_TRUE(fs::exists(sync_root() / "Docs" / "a.txt"));
    EXPECT_FALSE(fs::exists(holder() / "escaped.txt"));
    EXPECT_EQ(col(a, "object_name").as_text(), "a.txt");
    EXPECT_TRUE(fs::exists(sync_root() / "Pics" / "p.jpg"));
    EXPECT_FALSE(fs::exists(sync_root() / "Pics" / "Sub"));
    EXPECT_EQ(col(key_of("Pics/p.jpg"), "object_name").as_text(), "p.jpg");
    EXPECT_EQ(double_->requests("nmsSyncDeltaAPI").size(), 1u);
    EXPECT_EQ(phase()["state"], 106);  // the run stopped at the refused link
}

TEST_F(DeltaRun, TooLittleFreeSpaceStopsTheRunBeforeAnyRequest) {
    mirror(kTree);
    std::uint64_t free = sync_engine::kDeltaMinFreeBytes;
    sync_engine::set_delta_hooks({[&](const std::string&) { return std::optional(free); }, {}});
    run_delta();
    EXPECT_TRUE(double_->requests("nmsSyncDeltaAPI").empty());
    EXPECT_EQ(phase()["state"], 107);
    // The user is told where it shows: a desktop notification and the tray's
    // banner, with one "Disk Full" entry that does not pile up.
    const auto told = bridge_->calls_of("notify");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].args["title"], "OrvaCloud Sync Paused");
    EXPECT_NE(told[0].args["message"].get<std::string>().find("100 MB"), std::string::npos);
    const auto banner = bridge_->calls_of("open_popup");
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_EQ(banner[0].args["kind"], "oc_pop");
    EXPECT_EQ(banner[0].args["args"]["title"], "Low disk space");
    const auto queued = bridge_->calls_of("queue_notification");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].args["message"], "Disk Full");
    EXPECT_EQ(queued[0].args.value("once", false), true);
    // The next tick of the same spell says nothing again.
    run_delta();
    EXPECT_EQ(bridge_->calls_of("notify").size(), 1u);
    EXPECT_EQ(bridge_->calls_of("open_popup").size(), 1u);
    // Room again: the run lists and the banner goes.
    free += 1;
    run_delta();
    EXPECT_EQ(double_->requests("nmsSyncDeltaAPI").size(), 1u);
    const auto closed = bridge_->calls_of("close_popup");
    EXPECT_TRUE(std::any_of(closed.begin(), closed.end(),
                            [](const auto& c) { return c.args["kind"] == "disk_alert"; }));
}

// A scheduled tick that finds nothing new commits nothing to the database;
// one that finds a change does.  Another connection's data_version tells.
TEST_F(DeltaRun, TickWithNothingNewWritesNothing) {
    mirror(kTree);
    run_delta();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database::DesktopDB::get_instance()->file_path().c_str(), &raw),
              SQLITE_OK);
    auto data_version = [&] {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, "PRAGMA data_version", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        const auto v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    };
    const struct {
        const char* name;
        bool change;
    } ticks[] = {{"settling", false},          {"idle", false},
                 {"idle again", false},        {"after a change", true},
                 {"settling after it", false}, {"idle after it", false}};
    std::vector<bool> wrote;
    for (const auto& t : ticks) {
        if (t.change) {
            double_->change(user_,
                            {{"op", "add"}, {"path", "n.txt"}, {"type", "file"}, {"content", "n"}});
        }
        const auto before = data_version();
        sync_engine::run_scheduled_tick(user_);
        wrote.push_back(data_version() != before);
    }
    sqlite3_close(raw);
    EXPECT_EQ(wrote[1], false) << ticks[1].name;
    EXPECT_EQ(wrote[2], false) << ticks[2].name;
    EXPECT_EQ(wrote[3], true) << ticks[3].name;
    EXPECT_EQ(wrote[5], false) << ticks[5].name;
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_TRUE(queued_for_download(key_of("n.txt")));
}

// The first run after a start stores its final cursor over the initial
// sync's phase and a new "App_Current_State" record: one commit, which
// makes and removes the store's journal once.
TEST_F(DeltaRun, ARunStoresItsCursorAndItsStateRecordInOneCommit) {
    mirror(kTree);
    run_delta();  // the account's figures and the tree as the service has them
    auto db = database::DesktopDB::get_instance();
    const fs::path store = db->file_path();
    const std::string journal = store.filename().string() + "-journal";
    app_phase::set_app_phase(app_phase::StateEnum::initial_sync_end, 0, *cursor());
    // A record unlike the one queued last.
    auto& focused = sync_engine::state().window_focused;
    focused = !focused;
    auto records = [&] {
        return db
            ->select_query(
                "SELECT count(*) FROM analytics WHERE event_name='App_Current_State'")[0][0]
            .as_int();
    };
    const auto before = records();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Its removals too: the same event twice in a row would be told once.
    ASSERT_GE(inotify_add_watch(watch, store.parent_path().c_str(), IN_CREATE | IN_DELETE), 0);
    run_delta();
    int journals = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_CREATE) && event->len > 0 && journal == event->name) ++journals;
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_EQ(records(), before + 1);
    EXPECT_EQ(journals, 1);
}

// The heap that large releases of pages left free goes back when a
// scheduled pass ends, without waiting for the store to go quiet.
TEST_F(DeltaRun, AScheduledPassHandsBackTheHeapItsCallsFreed) {
    mirror(kTree);
    auto other = database::DesktopDB::get_instance("scratch.db", true, database::kCurrentDbVersion);
    other->insert_query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO nms_events(src_path) SELECT printf('/home/u/%0200d', i) FROM n");
    database::DesktopDB::set_heap_quiet_time(std::chrono::hours(1));
    database::DesktopDB::give_back_heap();
    const auto trims = database::DesktopDB::heap_trims();
    {
        const database::DesktopDB::PageHold hold(other);
        other->select_query("SELECT sum(length(src_path)) FROM nms_events");
    }
    EXPECT_EQ(database::DesktopDB::heap_trims(), trims);
    sync_engine::run_scheduled_tick(user_);
    EXPECT_EQ(database::DesktopDB::heap_trims(), trims + 1);
    database::DesktopDB::set_heap_quiet_time(std::nullopt);
    other->close_connection();
}

TEST_F(DeltaRun, SuspendedRunQueuesNothingAndKeepsTheCursor) {
    mirror(kTree);
    double_->change(user_, {{"op", "add"}, {"path", "n.txt"}, {"type", "file"}, {"content", "n"}});
    initialize::thread_state().suspend = true;
    run_delta();
    EXPECT_EQ(phase()["state"], 106);
    EXPECT_FALSE(queued_for_download(key_of("n.txt")));
    auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT 1 FROM analytics WHERE event_name='App_Current_State'");
    EXPECT_TRUE(rows.empty());
}

TEST_F(DeltaRun, RunThatFindsTheStoreUnchangedSkipsTheWholeTreePasses) {
    mirror(kTree);
    auto db = database::DesktopDB::get_instance();
    auto queue_rows = [&] {
        return db->select_query("SELECT count(*) FROM object_download")[0][0].as_int();
    };
    const std::string skipped = "the end-of-run passes are skipped";
    auto skips = [&] {
        int n = 0;
        for (const auto& line : log_lines()) n += line.find(skipped) != std::string::npos;
        return n;
    };
    run_delta();
    const auto queued = queue_rows();
    EXPECT_GT(queued, 0);
    run_delta();  // nothing changed anywhere
    EXPECT_EQ(skips(), 1);
    EXPECT_EQ(queue_rows(), queued);

    // A change made outside the run (the queue emptied) is seen: the passes
    // run and queue the files again.
    db->delete_query("DELETE FROM object_download");
    run_delta();
    EXPECT_EQ(skips(), 1);
    EXPECT_EQ(queue_rows(), queued);

    // So is a change the run itself stores.
    double_->change(user_, {{"op", "add"}, {"path", "n.txt"}, {"type", "file"}, {"content", "n"}});
    run_delta();
    EXPECT_EQ(skips(), 1);
    EXPECT_TRUE(queued_for_download(key_of("n.txt")));
}

TEST_F(DeltaRun, ChangesThatFollowEachOtherInOnePageSeeTheRecordsTheEarlierOnesWrote) {
    // The records of a page are read together as it starts; each change
    // below depends on what an earlier one of the same page wrote.
    mirror(kTree);
    double_->change(user_, {{"op", "move"}, {"path", "Docs/Sub"}, {"to", "Pics"}});  // folder
    double_->change(user_, {{"op", "rename"}, {"path", "Pics/Sub/b.txt"}, {"name", "b2.txt"}});
    double_->change(user_, {{"op", "rename"}, {"path", "Pics"}, {"name", "Albums"}});
    double_->change(user_, {{"op", "move"}, {"path", "Albums/p.jpg"}, {"to", "Albums/Sub"}});
    double_->change(user_, {{"op", "trash"}, {"path", "Old"}});
    double_->change(user_, {{"op", "add"}, {"path", "Old"}, {"type", "folder"}});
    double_->change(user_, {{"op", "move"}, {"path", "Docs/a.txt"}, {"to", "Old"}});
    run_delta();

    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(read_file(sync_root() / "Albums" / "Sub" / "b2.txt"), "bravo");
    EXPECT_EQ(read_file(sync_root() / "Albums" / "Sub" / "p.jpg"), "picture");
    EXPECT_EQ(read_file(sync_root() / "Old" / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(sync_root() / "Old" / "x.txt"));
    EXPECT_EQ(col(key_of("Albums/Sub/b2.txt"), "path").as_text(),
              (sync_root() / "Albums" / "Sub").string());
}

// The recorded versions and download rows of a page's files are read
// together when the first edit asks; an entry listed after a write of the
// same page (a store of what waits, before a second entry of the same file
// or a move) reads what that write left.
TEST_F(DeltaRun, EditsOfAPageReadTheVersionsAndDownloadRowsTheEarlierEntriesLeft) {
    mirror(kTree);
    const std::string a = key_of("Docs/a.txt");
    const std::string b = key_of("Docs/Sub/b.txt");
    const std::string p = key_of("Pics/p.jpg");
    const Json tree = double_->tree(user_);
    // The listed object at `path` as version `version` with a new content.
    const auto edit = [&](const std::string& path, std::int64_t version, char digit) {
        Json o = double_->object_at(user_, path);
        o["version"] = version;
        o["sizeInBytes"] = 20 + version;
        o["hash"] = std::string(32, digit);
        return o;
    };
    Json moved = double_->object_at(user_, "Old/x.txt");
    moved["parentObjectKey"] = key_of("Docs");
    database::DesktopDB::get_instance()->update_query(
        "UPDATE object_metadata SET version=10 WHERE object_key IN (?,?,?)", {a, b, p});
    const Json first_page = Json::array({
        edit("Docs/a.txt", 12, '2'),
        edit("Docs/Sub/b.txt", 11, '5'),
        edit("Pics/p.jpg", 11, '3'),
        // The same file again: the entries before it are stored first.
        edit("Pics/p.jpg", 12, '4'),
        // A move stores what waits too.
        moved,
        // Older than the version stored above: skipped.
        edit("Docs/a.txt", 11, '1'),
    });
    struct Step {
        const char* what;
        Json page;
        std::optional<std::size_t> stop_before;
        // Each file's version and digest after the run.
        std::vector<std::tuple<std::string, std::int64_t, char>> rows;
    };
    const std::vector<Step> steps = {
        // Stopped right after the move's store: the edits stored before are
        // recorded, and the rows of the versions placed before are gone, so
        // the next run does not take the new versions for placed.
        {"stopped before the older version",
         first_page,
         5,
         {{a, 12, '2'}, {b, 11, '5'}, {p, 12, '4'}}},
        {"listed again whole",
         first_page,
         std::nullopt,
         {{a, 12, '2'}, {b, 11, '5'}, {p, 12, '4'}}},
        // The first entry of a reads the page's files; the second, older,
        // follows the store of the first.
        {"an older version after a store of the page",
         Json::array({edit("Docs/a.txt", 14, '6'), edit("Docs/Sub/b.txt", 12, '7'),
                      edit("Docs/a.txt", 13, '8')}),
         std::nullopt,
         {{a, 14, '6'}, {b, 12, '7'}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        double_->script("nmsSyncDeltaAPI", Json::array({{{"status", 200},
                                                         {"body",
                                                          {{"objects", step.page},
                                                           {"nextLink", nullptr},
                                                           {"lastSyncDate", tree["lastSyncDate"]},
                                                           {"usedSpace", tree["usedSpace"]},
                                                           {"allocatedSpace", 1e12}}}}}));
        if (step.stop_before) {
            sync_engine::set_delta_hooks({nullptr, [stop = *step.stop_before](std::size_t entry) {
                                              if (entry == stop)
                                                  throw std::runtime_error("stopped");
                                          }});
            EXPECT_THROW(run_delta(), std::runtime_error);
            sync_engine::set_delta_hooks({});
        } else {
            run_delta();
        }
        for (const auto& [key, version, digit] : step.rows) {
            SCOPED_TRACE(key);
            EXPECT_EQ(col(key, "version").as_int(), version);
            EXPECT_EQ(col(key, "file_hash").opt_text(), std::string(32, digit));
            EXPECT_EQ(local_store::if_recorded_version_placed(key), common::Presence::no);
            // A complete run queues the new version.
            if (!step.stop_before) EXPECT_TRUE(queued_for_download(key));
        }
    }
    EXPECT_EQ(read_file(sync_root() / "Docs" / "x.txt"), "x-ray");
}

// A page's entries go to the store without copies of their values.  Each
// row holds every field the page listed, whichever way its entry went:
// placed at once, placed after its folder listed later in the page, after a
// same-content copy, as a content change; one whose folder is never listed
// waits whole.
TEST_F(DeltaRun, EveryRowHoldsWhatThePageListed) {
    mirror(kTree);
    const std::string docs = key_of("Docs");
    const std::string a = key_of("Docs/a.txt");
    const Json alpha = double_->object_at(user_, "Docs/a.txt");
    const Json tree = double_->tree(user_);
    const auto entry = [](const std::string& key, const std::string& name, const char* type,
                          const std::string& parent, const Json& size, const Json& hash) {
        return Json{{"objectKey", key},
                    {"objectName", name},
                    {"mimeType", "text"},
                    {"mimeSubType", "plain"},
                    {"objectType", type},
                    {"sourceName", "phone of " + key},
                    {"status", "A"},
                    {"storageId", 7},
                    {"isReadonly", false},
                    {"isHidden", true},
                    {"isLocked", false},
                    {"createdDate", 1700000000001},
                    {"lastModifiedDate", 1700000000002},
                    {"parentObjectKey", parent},
                    {"version", 3},
                    {"isBoardFile", false},
                    {"url", "http://127.0.0.1:9/download/" + key},
                    {"sizeInBytes", size},
                    {"imageTranscodeUrl", "transcode/" + key},
                    {"playbackUrl", "playback/" + key},
                    {"lastUpdatedDate", "2026-01-02"},
                    {"fileCreatedDate", "2026-01-01"},
                    {"latitude", 12.5},
                    {"longitude", -3.25},
                    {"hash", hash},
                    {"shareKey", "share-" + key},
                    {"extra", {{"nested", {1, 2}}}}};
    };
    const Json listed = Json::array({
        entry("k-early", "early.txt", "FE", "k-new", 11, "0123456789abcdef0123456789abcdef"),
        entry("k-new", "New", "FR", root_key(), nullptr, nullptr),
        entry("k-late", "late.txt", "FE", "k-new", 12, "fedcba9876543210fedcba9876543210"),
        entry("k-copy", "copy.txt", "FE", docs, alpha["sizeInBytes"], alpha["hash"]),
        entry(a, "a.txt", "FE", docs, 7, "00112233445566778899aabbccddeeff"),
        entry("k-orphan", "orphan.txt", "FE", "k-nowhere", 13, "ffeeddccbbaa99887766554433221100"),
    });
    double_->script("nmsSyncDeltaAPI", Json::array({{{"status", 200},
                                                     {"body",
                                                      {{"objects", listed},
                                                       {"nextLink", nullptr},
                                                       {"lastSyncDate", tree["lastSyncDate"]},
                                                       {"usedSpace", tree["usedSpace"]},
                                                       {"allocatedSpace", 1e12}}}}}));
    run_delta();

    const std::vector<std::pair<const char*, const char*>> columns = {
        {"object_name", "objectName"},
        {"mime_type", "mimeType"},
        {"mime_sub_type", "mimeSubType"},
        {"object_type", "objectType"},
        {"source_name", "sourceName"},
        {"status", "status"},
        {"storage_id", "storageId"},
        {"readonly", "isReadonly"},
        {"hidden", "isHidden"},
        {"locked", "isLocked"},
        {"created_date_ms", "createdDate"},
        {"modified_date_ms", "lastModifiedDate"},
        {"parent_key", "parentObjectKey"},
        {"version", "version"},
        {"is_board_file", "isBoardFile"},
        {"url", "url"},
        {"size_in_bytes", "sizeInBytes"},
        {"image_transcode_url", "imageTranscodeUrl"},
        {"play_back_url", "playbackUrl"},
        {"last_updated_date", "lastUpdatedDate"},
        {"file_created_date", "fileCreatedDate"},
        {"latitude", "latitude"},
        {"longitude", "longitude"},
        {"file_hash", "hash"},
        {"share_key", "shareKey"}};
    const auto value_of = [](const Json& v) -> database::Value {
        if (v.is_null()) return nullptr;
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number_integer()) return v.get<std::int64_t>();
        if (v.is_number_float()) return v.get<double>();
        return v.get<std::string>();
    };
    const std::map<std::string, fs::path> folders = {{"k-early", sync_root() / "New"},
                                                     {"k-new", sync_root()},
                                                     {"k-late", sync_root() / "New"},
                                                     {"k-copy", sync_root() / "Docs"},
                                                     {a, sync_root() / "Docs"}};
    for (const Json& o : listed) {
        const std::string key = o["objectKey"];
        if (!folders.count(key)) continue;
        SCOPED_TRACE(key);
        for (const auto& [column, field] : columns) {
            // As text: a column's affinity may store a number as text.
            EXPECT_EQ(col(key, column).opt_text(), value_of(o[field]).opt_text()) << column;
        }
        EXPECT_EQ(col(key, "path"), database::Value(folders.at(key).string()));
    }
    EXPECT_TRUE(fs::is_directory(sync_root() / "New"));
    EXPECT_EQ(read_file(sync_root() / "Docs" / "copy.txt"), "alpha");
    EXPECT_TRUE(queued_for_download(a));
    EXPECT_TRUE(queued_for_download("k-late"));
    // The entry whose folder is not known waits as it was listed.
    EXPECT_TRUE(col("k-orphan", "object_key").is_null());
    const auto waiting = local_store::state().pending_objects.take_children("k-nowhere");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].object, listed[5]);
}

// Each run brings the tree caches up to date from the rows it changed; they
// end as a whole rebuild would build them, and the queue holds what the
// whole pass would queue.
TEST_F(DeltaRun, EachRunLeavesTheCachesAndTheQueueAsTheWholeTreePassesWould) {
    mirror(kTree);
    auto db = database::DesktopDB::get_instance();
    auto queue = [&] {
        return db->select_query("SELECT object_key FROM object_download ORDER BY object_key");
    };
    const std::vector<std::pair<const char*, std::vector<Json>>> runs = {
        {"new files and folders",
         {{{"op", "add"}, {"path", "New/Deep/n.txt"}, {"type", "file"}, {"content", "november"}},
          {{"op", "add"}, {"path", "Docs/copy.txt"}, {"type", "file"}, {"content", "bravo"}}}},
        {"changed", {{{"op", "modify"}, {"path", "Docs/a.txt"}, {"content", "alpha 2"}}}},
        {"moved and renamed",
         {{{"op", "move"}, {"path", "Pics/p.jpg"}, {"to", "Docs"}},
          {{"op", "rename"}, {"path", "Docs/copy.txt"}, {"name", "copy2.txt"}}}},
        {"folder moved with its children", {{{"op", "move"}, {"path", "Docs/Sub"}, {"to", "New"}}}},
        {"folder renamed", {{{"op", "rename"}, {"path", "New"}, {"name", "Newer"}}}},
        {"trashed", {{{"op", "trash"}, {"path", "Old"}}}},
        {"removed", {{{"op", "delete"}, {"path", "Docs/copy2.txt"}}}},
        {"restored",
         {{{"op", "add"}, {"path", "Old/x.txt"}, {"type", "file"}, {"content", "x-ray"}}}},
        {"nothing", {}},
    };
    for (const auto& [name, changes] : runs) {
        SCOPED_TRACE(name);
        for (const auto& change : changes) double_->change(user_, change);
        run_delta();
        const auto refreshed = local_store::state().caches.tree_copy();
        const auto queued = queue();
        ASSERT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
        const auto rebuilt = local_store::state().caches.tree_copy();
        EXPECT_EQ(refreshed.first, rebuilt.first);
        EXPECT_EQ(refreshed.second, rebuilt.second);
        EXPECT_FALSE(refreshed.first.empty());
        local_store::store_object_download(false);
        EXPECT_EQ(queue(), queued);
    }
    int narrowed = 0;
    for (const auto& line : log_lines())
        narrowed += line.find("The tree caches follow") != std::string::npos;
    EXPECT_GE(narrowed, 5) << "most runs follow the changed rows";
}

}  // namespace
}  // namespace orvacloud::testing
