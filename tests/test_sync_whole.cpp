// Whole syncs in both directions against the service double, with changes
// on both sides: after each run the sync folder equals the service's tree
// and nothing the user wrote is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include "app_phase/app_phase.h"
#include "base/ui_bridge.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/temp_dir.h"
#include "support/whole_sync.h"
#include "sync_engine/delta.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/initial.h"
#include "sync_engine/schedule.h"
#include "sync_engine/state.h"
#include "sync_engine/tray_status.h"
#include "upload_event_worker/worker.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

using WholeSync = WholeSyncTest;

// The differences but for the items held back at or below `held` (kept on
// the service, never placed here).
std::vector<std::string> except_held(std::vector<std::string> differences,
                                     const std::vector<std::string>& held) {
    std::erase_if(differences, [&](const std::string& d) {
        for (const auto& h : held) {
            const std::string missing = "missing locally: " + h;
            if (d == missing || d.starts_with(missing + "/")) return true;
        }
        return false;
    });
    return differences;
}

std::string round_trip_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// A local edit the client has not sent yet (made while it was stopped) and
// a new version from the service: both are kept.  So is an edit of a file
// recorded with the content that a download copies to every such place.
// A first selective sync lists from the drive's root, as the folder picker
// starts it, and brings down only the folders the user ticked: the other
// folders and the files at the top (not chosen) stay in the cloud.
TEST_F(WholeSync, FirstSelectiveSyncBringsDownOnlyTheChosenFolders) {
    double_->seed(user_, Json::array({
                             {{"path", "Keep/Sub/k.txt"}, {"type", "file"}, {"content", "k"}},
                             {{"path", "Keep/top-of-keep.txt"}, {"type", "file"}, {"content", "t"}},
                             {{"path", "Skip/Deep/s.txt"}, {"type", "file"}, {"content", "s"}},
                             {{"path", "Other"}, {"type", "folder"}},
                             {{"path", "top.txt"}, {"type", "file"}, {"content", "r"}},
                         }));
    set_selective(true, false);
    const std::string keep = key_of("Keep");
    ASSERT_EQ(sync_engine::fetch_initial_objects(user_, true, std::vector{root_key()}, {keep}),
              ReturnCode::success);
    // What follows in the client: the picker makes the chosen folders, a
    // delta run queues the downloads, the download worker brings them.
    local_store::create_folders(user_, true, &sync_engine::state().mutex);
    run_delta();
    sync_engine::download_objects(user_, true, false);

    EXPECT_EQ(read_file(sync_root() / "Keep" / "Sub" / "k.txt"), "k");
    EXPECT_EQ(read_file(sync_root() / "Keep" / "top-of-keep.txt"), "t");
    for (const char* rel : {"Skip/Deep/s.txt", "Skip/Deep", "top.txt"}) {
        EXPECT_FALSE(fs::exists(sync_root() / rel)) << rel;
    }
    for (const char* rel : {"Skip", "Skip/Deep", "Skip/Deep/s.txt", "Other", "top.txt"}) {
        const database::Value flag = col(key_of(rel), "is_sync_enable");
        EXPECT_FALSE(flag.is_int() && flag.as_int() == 1) << rel;
    }
    // Nothing left the cloud.
    EXPECT_EQ(double_->content(user_, "Skip/Deep/s.txt"), "s");
    EXPECT_EQ(double_->content(user_, "top.txt"), "r");
}

TEST_F(WholeSync, DownloadNeverReplacesALocalEditThatWasNotSent) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/p.txt"}, {"type", "file"}, {"content", "papa"}},
                        {{"path", "s.txt"}, {"type", "file"}, {"content", "shared content"}}}));
    write_file(at("D/a.txt"), "my edit of alpha");
    write_file(at("s.txt"), "my edit of s");
    double_->change(user_, {{"op", "modify"}, {"path", "D/a.txt"}, {"content", "alpha 2"}});
    double_->change(user_, {{"op", "modify"}, {"path", "D/p.txt"}, {"content", "shared content"}});

    sync_down();
    EXPECT_EQ(read_file(at("D/a.txt")), "alpha 2");
    EXPECT_EQ(read_file(at("D/a (conflict).txt")), "my edit of alpha");
    EXPECT_EQ(read_file(at("D/p.txt")), "shared content");
    EXPECT_EQ(read_file(at("s.txt")), "my edit of s");

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/a (conflict).txt"), "my edit of alpha");
    EXPECT_EQ(double_->content(user_, "s.txt"), "my edit of s");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service removes a folder in which files were changed and added here:
// only what matches its record goes; the rest stays and goes up again.
TEST_F(WholeSync, RemoteRemovalKeepsWhatChangedHere) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "D/Sub/c.txt"}, {"type", "file"}, {"content", "charlie"}},
                        {{"path", "D/Gone/g.txt"}, {"type", "file"}, {"content", "golf"}},
                        {{"path", "e.txt"}, {"type", "file"}, {"content", "echo"}},
                        {{"path", "f.txt"}, {"type", "file"}, {"content", "foxtrot"}}}));
    write_file(at("D/a.txt"), "my edit");
    write_file(at("D/Sub/new.txt"), "added here");
    write_file(at("e.txt"), "my echo");
    double_->change(user_, {{"op", "trash"}, {"path", "D"}});
    double_->change(user_, {{"op", "trash"}, {"path", "e.txt"}});
    double_->change(user_, {{"op", "trash"}, {"path", "f.txt"}});

    sync_down();
    EXPECT_EQ(read_file(at("D/a.txt")), "my edit");
    EXPECT_EQ(read_file(at("D/Sub/new.txt")), "added here");
    EXPECT_EQ(read_file(at("e.txt")), "my echo");
    EXPECT_FALSE(fs::exists(at("D/b.txt")));
    EXPECT_FALSE(fs::exists(at("D/Sub/c.txt")));
    EXPECT_FALSE(fs::exists(at("D/Gone")));
    EXPECT_FALSE(fs::exists(at("f.txt")));
    EXPECT_TRUE(logged("that changed or were added since the last sync"));

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "my edit");
    EXPECT_EQ(double_->content(user_, "D/Sub/new.txt"), "added here");
    EXPECT_EQ(double_->content(user_, "e.txt"), "my echo");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The listing names a move into a folder before the folder itself (whose
// own parent comes later still): the move waits for it and is made.
TEST_F(WholeSync, MoveIntoAFolderListedLaterIsMade) {
    synced(Json::array({{{"path", "f.txt"}, {"type", "file"}, {"content", "foxtrot"}},
                        {{"path", "D/g.txt"}, {"type", "file"}, {"content", "golf"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "N/M"}, {"type", "folder"}});
    double_->change(user_, {{"op", "move"}, {"path", "f.txt"}, {"to", "N/M"}});
    double_->change(user_, {{"op", "move"}, {"path", "D/g.txt"}, {"to", "N"}});
    const Json tree = double_->tree(user_);
    Json page = {
        {"objects",
         Json::array({double_->object_at(user_, "N/M/f.txt"), double_->object_at(user_, "N/g.txt"),
                      double_->object_at(user_, "N/M"), double_->object_at(user_, "N")})},
        {"nextLink", nullptr},
        {"lastSyncDate", tree["lastSyncDate"]},
        {"usedSpace", tree["usedSpace"]},
        {"allocatedSpace", tree["allocatedSpace"]}};
    double_->script("nmsSyncDeltaAPI", Json::array({{{"status", 200}, {"body", page}}}));

    sync_down();
    EXPECT_EQ(read_file(at("N/M/f.txt")), "foxtrot");
    EXPECT_EQ(read_file(at("N/g.txt")), "golf");
    EXPECT_FALSE(fs::exists(at("f.txt")));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A folder renamed here while a delta run stores new rows: the folder pass
// does not bring it back under its old name.
TEST_F(WholeSync, FolderRenamedHereDoesNotComeBack) {
    synced(Json::array({{{"path", "Old/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "x.txt"}, {"type", "file"}, {"content", "x-ray"}}}));
    fs::rename(at("Old"), at("New"));
    // The watcher queues the rename; the service changes meanwhile.
    local_store::set_nms_events(EventEnum::evt_moved, true, at("Old").string(), at("New").string());
    double_->change(user_, {{"op", "rename"}, {"path", "x.txt"}, {"name", "y.txt"}});
    double_->change(user_, {{"op", "add"}, {"path", "Fresh/z.txt"}, {"content", "zulu"}});
    sync_down();
    EXPECT_FALSE(fs::exists(at("Old")));
    sync_both();
    EXPECT_FALSE(fs::exists(at("Old")));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "New/a.txt"), "alpha");
}

// Files deleted here, then their folders renamed or moved, all seen by the
// watcher in one pass: each deletion reaches the service, whatever its
// folder is called now, and everything else the folders held goes along
// with them.  A folder emptied so stays as the user left it.
TEST_F(WholeSync, FileDeletedThenItsFolderRenamedStaysDeleted) {
    synced(Json::array({{{"path", "Docs/keep.txt"}, {"type", "file"}, {"content", "kept"}},
                        {{"path", "Docs/gone.txt"}, {"type", "file"}, {"content", "gone 1"}},
                        {{"path", "Top/Sub/keep.txt"}, {"type", "file"}, {"content", "kept deep"}},
                        {{"path", "Top/Sub/gone.txt"}, {"type", "file"}, {"content", "gone 2"}},
                        {{"path", "Other/o.txt"}, {"type", "file"}, {"content", "other"}},
                        {{"path", "Solo/gone.txt"}, {"type", "file"}, {"content", "gone 3"}}}));
    fs::remove(at("Docs/gone.txt"));
    fs::rename(at("Docs"), at("Papers"));
    fs::remove(at("Top/Sub/gone.txt"));
    fs::rename(at("Top"), at("Other/Top"));
    fs::remove(at("Solo/gone.txt"));
    fs::rename(at("Solo"), at("Alone"));

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    for (const char* gone :
         {"Docs", "Papers/gone.txt", "Top", "Other/Top/Sub/gone.txt", "Solo", "Alone/gone.txt"}) {
        const Json o = double_->object_at(user_, gone);
        EXPECT_FALSE(o.is_object() && o.value("status", "") == "A") << gone << " is on the service";
    }
    EXPECT_EQ(double_->content(user_, "Papers/keep.txt"), "kept");
    EXPECT_EQ(double_->content(user_, "Other/Top/Sub/keep.txt"), "kept deep");
    EXPECT_EQ(double_->content(user_, "Other/o.txt"), "other");
    EXPECT_EQ(double_->object_at(user_, "Alone").value("status", ""), "A");
    EXPECT_TRUE(fs::is_directory(at("Alone")));
}

// Files moved here into a new folder, and the folder renamed before the
// change processor took the moves (the watcher saw the two apart): a file
// ends on the service at its new place only, not also at its old one.  One
// whose newer version from the service waits to come down keeps its old
// place too, with that version.
TEST_F(WholeSync, FileMovedIntoANewFolderRenamedBeforeTheMoveWentUpLeavesItsOldPlace) {
    synced(Json::array({{{"path", "Docs/f.txt"}, {"type", "file"}, {"content", "foxtrot"}},
                        {{"path", "Docs/g.txt"}, {"type", "file"}, {"content", "golf"}},
                        {{"path", "Docs/keep.txt"}, {"type", "file"}, {"content", "kept"}}}));
    fs::create_directories(at("New"));
    fs::rename(at("Docs/f.txt"), at("New/f.txt"));
    fs::rename(at("Docs/g.txt"), at("New/g.txt"));
    local_store::cache_object_metadata();
    watcher::start_orvacloud_watcher(user_);
    watcher::stop_orvacloud_watcher();
    fs::rename(at("New"), at("Renamed"));
    double_->change(user_, {{"op", "modify"}, {"path", "Docs/g.txt"}, {"content", "golf there"}});
    run_delta();

    sync_both();
    const auto active = [&](const std::string& path) {
        const Json o = double_->object_at(user_, path);
        return o.is_object() && o.value("status", "") == "A";
    };
    ASSERT_TRUE(active("Docs/g.txt")) << "the service's newer version of g.txt is gone";
    EXPECT_EQ(double_->content(user_, "Docs/g.txt"), "golf there");
    EXPECT_EQ(read_file(at("Docs/g.txt")), "golf there");
    EXPECT_EQ(double_->content(user_, "Renamed/g.txt"), "golf");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_FALSE(active("Docs/f.txt"));
    EXPECT_FALSE(active("New"));
    EXPECT_EQ(double_->content(user_, "Renamed/f.txt"), "foxtrot");
    EXPECT_EQ(double_->content(user_, "Docs/keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(at("Docs/f.txt")));
}

// A run stops after a page whose objects wait for a folder of a later page;
// the next run (after a restart: nothing kept in memory) lists them again.
TEST_F(WholeSync, ObjectsWaitingForTheirFolderSurviveARestart) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "P/Q/f.txt"}, {"content", "foxtrot"}});
    const Json tree = double_->tree(user_);
    const auto page = [&](Json objects, Json next) {
        return Json{{"status", 200},
                    {"body",
                     {{"objects", std::move(objects)},
                      {"nextLink", std::move(next)},
                      {"lastSyncDate", tree["lastSyncDate"]},
                      {"usedSpace", tree["usedSpace"]},
                      {"allocatedSpace", tree["allocatedSpace"]}}}};
    };
    // Page 1 holds the folder Q and its file, page 2 Q's parent P; the
    // request of page 2 fails.
    double_->script("nmsSyncDeltaAPI",
                    Json::array({page(Json::array({double_->object_at(user_, "P/Q"),
                                                   double_->object_at(user_, "P/Q/f.txt")}),
                                      "sync/delta?lastSyncDate=" + *cursor() + "&page=2"),
                                 {{"status", 500}, {"code", "X"}}}));
    run_delta();
    EXPECT_EQ(phase()["state"], 106);
    // A restart forgets what waited in memory.
    local_store::reset_state();
    sync_engine::reset_state();
    ASSERT_TRUE(local_store::load_app_tokens(user_));

    sync_down();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(read_file(at("P/Q/f.txt")), "foxtrot");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A run completes while a new file still waits for its folder, which the
// service lists only in a later run; the client restarts in between.  The
// file is not lost with the memory: it comes down once its folder does.
TEST_F(WholeSync, ObjectsStillWaitingAtTheEndOfARunSurviveARestart) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "P/Q/f.txt"}, {"content", "foxtrot"}});
    const Json tree = double_->tree(user_);
    const auto page = [&](Json objects) {
        return Json{{"status", 200},
                    {"body",
                     {{"objects", std::move(objects)},
                      {"nextLink", nullptr},
                      {"lastSyncDate", tree["lastSyncDate"]},
                      {"usedSpace", tree["usedSpace"]},
                      {"allocatedSpace", tree["allocatedSpace"]}}}};
    };
    // The first run lists the folder Q and its file, not Q's parent P.
    double_->script("nmsSyncDeltaAPI",
                    Json::array({page(Json::array({double_->object_at(user_, "P/Q"),
                                                   double_->object_at(user_, "P/Q/f.txt")}))}));
    sync_down();
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_FALSE(fs::exists(at("P")));

    local_store::reset_state();
    sync_engine::reset_state();
    ASSERT_TRUE(local_store::load_app_tokens(user_));

    // The next run lists P alone.
    double_->script("nmsSyncDeltaAPI",
                    Json::array({page(Json::array({double_->object_at(user_, "P")}))}));
    sync_down();
    EXPECT_EQ(read_file(at("P/Q/f.txt")), "foxtrot");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    // Nothing waits any more, here or on disk.
    local_store::reset_state();
    ASSERT_TRUE(local_store::load_app_tokens(user_));
    local_store::load_pending_objects(user_);
    EXPECT_TRUE(local_store::state().pending_objects.empty());
}

// A new file whose folder no run ever lists does not wait for ever: after
// a bounded number of completed runs (counted across a restart) it is
// dropped with a logged line, and nothing on disk or in the records moves.
TEST_F(WholeSync, ObjectsWaitingForAFolderThatNeverComesAreDroppedAfterSomeRuns) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    Json orphan = double_->object_at(user_, "a.txt");
    orphan["objectKey"] = "orphan-key";
    orphan["objectName"] = "orphan.txt";
    orphan["parentObjectKey"] = "never-listed-key";
    const Json tree = double_->tree(user_);
    double_->script("nmsSyncDeltaAPI",
                    Json::array({{{"status", 200},
                                  {"body",
                                   {{"objects", Json::array({orphan})},
                                    {"nextLink", nullptr},
                                    {"lastSyncDate", tree["lastSyncDate"]},
                                    {"usedSpace", tree["usedSpace"]},
                                    {"allocatedSpace", tree["allocatedSpace"]}}}}}));
    const fs::path kept = app_files() / ("pending_objects_" + user_ + ".json");
    sync_down();
    for (int run = 2; run < sync_engine::kMaxPendingRuns; ++run) {
        if (run == sync_engine::kMaxPendingRuns / 2) {
            local_store::reset_state();
            sync_engine::reset_state();
            ASSERT_TRUE(local_store::load_app_tokens(user_));
        }
        run_delta();
    }
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(local_store::state().pending_objects.size(), 1u);
    EXPECT_FALSE(logged("Dropped orphan.txt"));

    run_delta();
    EXPECT_TRUE(local_store::state().pending_objects.empty());
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(logged("Dropped orphan.txt (orphan-key): its parent folder never-listed-key"));
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Items that cannot sync hold nothing up and are told once each: names the
// service cannot take and no repair mends (not UTF-8), and a new file with
// a backslash, are dropped; an unreadable file waits for a later tick.
// What can sync later does: the locked file once it opens, a renamed item.
TEST_F(WholeSync, ItemsThatCannotSyncAreToldOnceAndWhatCanSyncLaterDoes) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    std::atomic<bool> locked{true};
    utils::set_open_probe([&](const fs::path& p) { return !(locked && p == at("locked.txt")); });
    write_file(at("bad\xff.txt"), "bad name");
    write_file(at("back\\slash.txt"), "backslash");
    write_file(at("locked.txt"), "held by another program");
    write_file(at("good.txt"), "good");
    write_file(at("Fresh/ok.txt"), "ok");  // a new folder, queued whole
    write_file(at("Fresh/odd\xfe.txt"), "odd");
    write_file(at("Odd\xfc/inner.txt"), "in a folder of a bad name");

    sync_up(std::chrono::seconds(20));  // ends with both queues empty
    EXPECT_EQ(double_->content(user_, "good.txt"), "good");
    EXPECT_EQ(double_->content(user_, "Fresh/ok.txt"), "ok");
    const auto told = [&] {
        std::vector<std::string> out;
        for (const auto& c : bridge_->calls_of("notify")) out.push_back(c.args["message"]);
        return out;
    };
    const auto messages = told();
    ASSERT_EQ(messages.size(), 5u);
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    EXPECT_NE(all.find("\"bad\xEF\xBF\xBD.txt\" cannot be synced: its name is not valid UTF-8"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"back\\slash.txt\" cannot be synced: its name contains a backslash"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"Odd\xEF\xBF\xBD\" cannot be synced"), std::string::npos) << all;
    EXPECT_NE(all.find("\"locked.txt\" cannot be read"), std::string::npos) << all;
    EXPECT_NE(all.find("\"odd\xEF\xBF\xBD.txt\" cannot be synced"), std::string::npos) << all;
    EXPECT_EQ(rows_of("SELECT count(*) FROM nms_ignored_events"), 1);
    // Such a file handed straight to the upload worker (as a new folder's
    // files are) is not tried either.
    write_file(at("Fresh/queued\xfd.txt"), "queued");
    local_store::set_upload_event(static_cast<std::int64_t>(EventEnum::evt_create), false,
                                  at("Fresh/queued\xfd.txt"), std::nullopt);
    upload_event_worker::process_upload_events(user_, sync_engine::state().mutex);
    EXPECT_EQ(rows_of("SELECT count(*) FROM upload_events"), 0);
    ASSERT_EQ(told().size(), 6u);
    EXPECT_NE(told().back().find("\"queued\xEF\xBF\xBD.txt\" cannot be synced"), std::string::npos);

    // Changed again: nothing is said twice, nothing loops.
    write_file(at("bad\xff.txt"), "bad name, edited");
    write_file(at("Odd\xfc/inner.txt"), "edited");
    local_store::replay_nms_ignored_events("upload");
    sync_up(std::chrono::seconds(20));
    EXPECT_EQ(told().size(), 6u);

    // The file opens again and the next tick hands it back; the user
    // renames the other file.
    locked = false;
    local_store::replay_nms_ignored_events("upload");
    fs::rename(at("back\\slash.txt"), at("back-slash.txt"));
    sync_up(std::chrono::seconds(20));
    EXPECT_EQ(double_->content(user_, "locked.txt"), "held by another program");
    EXPECT_EQ(double_->content(user_, "back-slash.txt"), "backslash");
    EXPECT_EQ(rows_of("SELECT count(*) FROM nms_ignored_events"), 0);
    // Nothing the user wrote is gone.
    EXPECT_EQ(read_file(at("bad\xff.txt")), "bad name, edited");
    EXPECT_EQ(read_file(at("Odd\xfc/inner.txt")), "edited");
    utils::set_open_probe(nullptr);
}

// A folder made here under a name with a backslash, which the service
// refuses: it is renamed here by the safe-name rule and goes up under that
// name with all it holds.  Nobody is told that it cannot sync.
TEST_F(WholeSync, FolderMadeWithABackslashGoesUpUnderItsRepairedName) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    write_file(at("Dir\\x/one.txt"), "first file");
    write_file(at("Dir\\x/two.txt"), "second file");

    sync_both();

    EXPECT_FALSE(fs::exists(at("Dir\\x")));
    EXPECT_EQ(read_file(at("Dir_x/one.txt")), "first file");
    EXPECT_EQ(read_file(at("Dir_x/two.txt")), "second file");
    EXPECT_EQ(double_->content(user_, "Dir_x/one.txt"), "first file");
    EXPECT_EQ(double_->content(user_, "Dir_x/two.txt"), "second file");
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(bridge_->calls_of("notify").empty());
}

// A writer that makes missing folders as it goes (an unpacker, cp -r)
// makes the folder again under its name with a backslash once the client
// has repaired it: the new folder is repaired too (to the first free
// name), and every file goes up; no change waits for ever.
TEST_F(WholeSync, FolderMadeAgainWithABackslashIsRepairedAgain) {
    synced(Json::array({{{"path", "Plans/p.txt"}, {"type", "file"}, {"content", "plans"}}}));
    write_file(at("Plans/Dir\\x/a.txt"), "first file");
    sync_up();
    ASSERT_EQ(read_file(at("Plans/Dir_x/a.txt")), "first file");
    write_file(at("Plans/Dir\\x/b.txt"), "second file");
    write_file(at("Plans/Dir\\x/c.txt"), "third file");

    sync_both();

    EXPECT_FALSE(fs::exists(at("Plans/Dir\\x")));
    EXPECT_EQ(double_->content(user_, "Plans/Dir_x/a.txt"), "first file");
    EXPECT_EQ(double_->content(user_, "Plans/Dir_x (1)/b.txt"), "second file");
    EXPECT_EQ(double_->content(user_, "Plans/Dir_x (1)/c.txt"), "third file");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(bridge_->calls_of("notify").empty());
}

// A synced file renamed here to a name with a backslash: the service
// refuses the name, the file is renamed here by the safe-name rule, and the
// rename goes up under that name (the same object, not a copy).  A later
// edit of the file goes up too.
TEST_F(WholeSync, FileRenamedToANameWithABackslashGoesUpUnderItsRepairedName) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "b.txt"}, {"type", "file"}, {"content", "bravo"}}}));
    const Json before = double_->object_at(user_, "a.txt");
    fs::rename(at("a.txt"), at("a\\b.txt"));

    sync_both();

    EXPECT_FALSE(fs::exists(at("a\\b.txt")));
    EXPECT_EQ(read_file(at("a_b.txt")), "alpha");
    EXPECT_EQ(double_->object_at(user_, "a_b.txt").value("objectKey", ""),
              before.value("objectKey", ""));
    EXPECT_EQ(read_file(at("b.txt")), "bravo");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(bridge_->calls_of("notify").empty());

    write_file(at("a_b.txt"), "alpha, edited");
    sync_both();
    EXPECT_EQ(double_->content(user_, "a_b.txt"), "alpha, edited");
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

// Names from the service longer than the file system takes (300 bytes in
// 150 characters, short enough for the local path: a file and a folder,
// which holds a folder and a file) cannot be placed: the user is told of
// each once (of the folder once for all it holds), the log names them, the
// rest of the change lands, later runs say nothing more, and nothing is
// lost on either side.
TEST_F(WholeSync, RemoteNamesTooLongForTheDiskAreToldOnceAndTheRestLands) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    const auto repeated = [](const std::string& unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string long_file = repeated("\xC3\xA9", 148) + ".txt";  // é
    const std::string long_folder = repeated("\xC3\xBC", 150);         // ü
    double_->change(user_, {{"op", "add"}, {"path", "Docs/" + long_file}, {"content", "long"}});
    double_->change(user_, {{"op", "add"}, {"path", long_folder}, {"type", "folder"}});
    double_->change(user_,
                    {{"op", "add"}, {"path", long_folder + "/Sub/child.txt"}, {"content", "c"}});
    double_->change(user_, {{"op", "add"}, {"path", "Docs/fine.txt"}, {"content", "fine"}});
    double_->change(user_, {{"op", "add"}, {"path", "b.txt"}, {"content", "beta"}});
    const auto told = [&] {
        std::vector<std::string> out;
        for (const auto& c : bridge_->calls_of("notify")) {
            const std::string m = c.args["message"];
            if (m.find("longer than the file system takes") != std::string::npos) out.push_back(m);
        }
        return out;
    };

    sync_down();
    EXPECT_EQ(read_file(at("Docs/fine.txt")), "fine");
    EXPECT_EQ(read_file(at("b.txt")), "beta");
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    const auto messages = told();
    ASSERT_EQ(messages.size(), 2u);
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    EXPECT_NE(all.find("\"" + long_file + "\" cannot be synced: its name is longer"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"" + long_folder + "\" cannot be synced"), std::string::npos) << all;
    EXPECT_TRUE(logged((at("Docs") / long_file).string() + " cannot be synced"));
    EXPECT_TRUE(logged(at(long_folder).string() + " cannot be synced"));
    // What the folder holds is held back at once, not even downloaded, and
    // without a word more: only the two files that land come down.
    EXPECT_EQ(double_->requests("fileDownload").size(), 2u);
    EXPECT_EQ(rows_of("SELECT download_priority FROM object_download WHERE object_key='" +
                      key_of(long_folder + "/Sub/child.txt") + "'"),
              5);

    for (int run = 0; run < 2; ++run) sync_down();
    double_->change(user_, {{"op", "add"}, {"path", "Docs/later.txt"}, {"content", "later"}});
    sync_down();
    EXPECT_EQ(read_file(at("Docs/later.txt")), "later");
    EXPECT_EQ(told().size(), 2u);
    // Nothing is lost: the service keeps the items, the disk what it had.
    EXPECT_EQ(double_->content(user_, "Docs/" + long_file), "long");
    EXPECT_FALSE(double_->object_at(user_, long_folder).is_null());
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    sync_up();
    EXPECT_EQ(double_->content(user_, "Docs/" + long_file), "long");
    EXPECT_FALSE(double_->object_at(user_, long_folder).is_null());
    EXPECT_EQ(double_->content(user_, long_folder + "/Sub/child.txt"), "c");
}

// A first sync of a drive that holds such a folder with folders inside
// lands all the rest, and later changes come down.
TEST_F(WholeSync, FirstSyncPastAFolderNameTooLongForTheDisk) {
    std::string long_folder;
    for (int i = 0; i < 128; ++i) long_folder += "\xC3\xA9";  // 256 bytes
    double_->seed(
        user_,
        Json::array({
            {{"path", long_folder + "/Sub/child2.txt"}, {"type", "file"}, {"content", "child"}},
            {{"path", "Docs/fine.txt"}, {"type", "file"}, {"content", "fine"}},
        }));
    ASSERT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    local_store::create_folders(user_, true, &sync_engine::state().mutex);
    sync_down();
    EXPECT_EQ(read_file(at("Docs/fine.txt")), "fine");
    double_->change(user_, {{"op", "add"}, {"path", "Docs/later.txt"}, {"content", "later"}});
    sync_down();
    EXPECT_EQ(read_file(at("Docs/later.txt")), "later");
    EXPECT_EQ(except_held(differences(), {long_folder}), std::vector<std::string>{});
    ASSERT_EQ(bridge_->calls_of("notify").size(), 1u);
    EXPECT_NE(bridge_->calls_of("notify")[0].args["message"].get<std::string>().find(
                  "\"" + long_folder + "\" cannot be synced"),
              std::string::npos);
}

// Service renames to names the disk refuses (multi-byte, short enough for
// the local path), of a file and of a folder: the user is told of each
// once, the local copies go (the service keeps them), nothing is tried
// again on each run, and nothing goes up again under the old names.  A file
// added later inside the folder is held back without another word.
TEST_F(WholeSync, RemoteRenameToANameTooLongForTheDiskIsToldOnce) {
    synced(Json::array({{{"path", "Docs/old.txt"}, {"type", "file"}, {"content", "old"}},
                        {{"path", "Old/in.txt"}, {"type", "file"}, {"content", "in"}},
                        {{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    std::string long_file, long_folder;
    for (int i = 0; i < 130; ++i) long_file += "\xC3\xA9";
    long_file += ".txt";
    for (int i = 0; i < 128; ++i) long_folder += "\xC3\xBC";
    double_->change(user_, {{"op", "rename"}, {"path", "Docs/old.txt"}, {"name", long_file}});
    double_->change(user_, {{"op", "rename"}, {"path", "Old"}, {"name", long_folder}});
    const auto told = [&] {
        std::vector<std::string> out;
        for (const auto& c : bridge_->calls_of("notify")) out.push_back(c.args["message"]);
        return out;
    };

    for (int run = 0; run < 3; ++run) sync_down();
    double_->change(user_, {{"op", "add"}, {"path", long_folder + "/new.txt"}, {"content", "new"}});
    sync_down();
    const auto messages = told();
    ASSERT_EQ(messages.size(), 2u);
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    EXPECT_NE(all.find("\"" + long_file + "\" cannot be synced"), std::string::npos) << all;
    EXPECT_NE(all.find("\"" + long_folder + "\" cannot be synced"), std::string::npos) << all;
    EXPECT_FALSE(logged("tried again later"));
    EXPECT_FALSE(fs::exists(at("Docs/old.txt")));
    EXPECT_FALSE(fs::exists(at("Old")));

    write_file(at("a.txt"), "alpha 2");
    sync_both();
    EXPECT_EQ(told().size(), 2u);
    EXPECT_EQ(double_->content(user_, "a.txt"), "alpha 2");
    EXPECT_TRUE(double_->object_at(user_, "Docs/old.txt").is_null());
    EXPECT_TRUE(double_->object_at(user_, "Old").is_null());
    EXPECT_EQ(double_->content(user_, "Docs/" + long_file), "old");
    EXPECT_EQ(double_->content(user_, long_folder + "/in.txt"), "in");
    EXPECT_EQ(double_->content(user_, long_folder + "/new.txt"), "new");
    EXPECT_EQ(except_held(differences(), {"Docs/" + long_file, long_folder}),
              std::vector<std::string>{});
}

// Local paths longer than the sync folder takes (plain ASCII names: a file
// in a long-named folder, a name of 300 bytes, a folder too long itself
// with a file inside, and a file renamed on the service to such a path)
// are kept out, and the user is told once of each: of the folder once for
// all it holds.
TEST_F(WholeSync, RemotePathsTooLongForTheSyncFolderAreToldOnce) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "b.txt"}, {"type", "file"}, {"content", "bravo"}}}));
    const std::size_t root_chars = sync_root().string().size() + 1;
    ASSERT_LT(root_chars, 120u);
    const std::string deep(200 - root_chars, 'd');  // the folder's path: 200 characters
    const std::string deep_file(60, 'f');           // its file's path: 261
    const std::string ascii_name = std::string(300, 'n') + ".txt";
    const std::string too_deep(250 - root_chars, 'x');  // the folder's path: 250
    double_->change(user_, {{"op", "add"}, {"path", deep + "/" + deep_file}, {"content", "f"}});
    double_->change(user_, {{"op", "add"}, {"path", ascii_name}, {"content", "n"}});
    double_->change(user_, {{"op", "add"}, {"path", too_deep + "/in.txt"}, {"content", "i"}});
    double_->change(user_, {{"op", "add"}, {"path", "c.txt"}, {"content", "charlie"}});
    const std::string renamed(250 - root_chars, 'r');
    double_->change(user_, {{"op", "rename"}, {"path", "b.txt"}, {"name", renamed}});
    const auto told = [&] {
        std::vector<std::string> out;
        for (const auto& c : bridge_->calls_of("notify")) out.push_back(c.args["message"]);
        return out;
    };

    for (int run = 0; run < 2; ++run) sync_down();
    EXPECT_EQ(read_file(at("c.txt")), "charlie");
    EXPECT_TRUE(fs::is_directory(at(deep)));
    EXPECT_FALSE(fs::exists(at(deep + "/" + deep_file)));
    EXPECT_FALSE(fs::exists(at("b.txt")));
    const auto messages = told();
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    ASSERT_EQ(messages.size(), 4u) << all;
    for (const std::string& name : {deep_file, ascii_name, too_deep, renamed}) {
        EXPECT_NE(all.find("\"" + name + "\" cannot be synced: its path is longer"),
                  std::string::npos)
            << name;
    }
    sync_both();
    EXPECT_EQ(told().size(), 4u);
    EXPECT_EQ(double_->content(user_, renamed), "bravo");
    EXPECT_TRUE(double_->object_at(user_, "b.txt").is_null());
    EXPECT_EQ(double_->content(user_, too_deep + "/in.txt"), "i");
}

// A file whose name the disk refuses, with the content of a file already
// here: no run tries to copy that content to it, so no run logs a failed
// copy; the user is told once.
TEST_F(WholeSync, HeldBackLongNameIsNeverOfferedTheSameContentCopy) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    std::string long_name;
    for (int i = 0; i < 130; ++i) long_name += "\xC3\xA9";  // é, 260 bytes
    double_->change(user_, {{"op", "add"}, {"path", "Docs/" + long_name}, {"content", "alpha"}});
    double_->change(user_, {{"op", "add"}, {"path", "Docs/b.txt"}, {"content", "bravo"}});
    const auto failed_copies = [&] {
        std::vector<std::string> out;
        for (const auto& line : log_lines()) {
            if (line.find("Could not") != std::string::npos &&
                line.find(long_name) != std::string::npos)
                out.push_back(line);
        }
        return out;
    };
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        sync_down();
        // A later change brings the queue's changed rows to the next pass.
        double_->change(
            user_, {{"op", "add"}, {"path", "Docs/n" + std::to_string(run)}, {"content", "n"}});
    }
    EXPECT_EQ(failed_copies(), std::vector<std::string>{});
    std::error_code ec;
    EXPECT_FALSE(fs::exists(at("Docs") / long_name, ec));
    EXPECT_EQ(read_file(at("Docs/b.txt")), "bravo");
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    EXPECT_TRUE(logged((at("Docs") / long_name).string() + " cannot be synced"));
    EXPECT_EQ(double_->content(user_, "Docs/" + long_name), "alpha");
}

// Download addresses stored before the service came back on another port
// (or moved its download host) are asked for again and the files come
// down; one the service no longer lists stays refused, and the status
// line does not claim that everything is up to date.
TEST_F(WholeSync, StoredAddressesOfAnotherHostAreAskedForAgain) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "N/b.txt"}, {"content", "bravo"}});
    double_->change(user_, {{"op", "add"}, {"path", "c.txt"}, {"content", "charlie"}});
    double_->change(user_, {{"op", "add"}, {"path", "gone.txt"}, {"content", "golf"}});
    run_delta();
    auto db = database::DesktopDB::get_instance();
    for (const char* table : {"object_download", "object_metadata"}) {
        db->update_query(std::string("UPDATE ") + table +
                         " SET url = 'http://127.0.0.1:1/download/files/' || object_key "
                         "WHERE url IS NOT NULL");
    }
    double_->change(user_, {{"op", "trash"}, {"path", "gone.txt"}});
    double_->clear_requests();

    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("N/b.txt")), "bravo");
    EXPECT_EQ(read_file(at("c.txt")), "charlie");
    EXPECT_FALSE(fs::exists(at("gone.txt")));
    // One listing per folder; the file the service no longer lists is held
    // back without a request to the other host, and named in the list.
    EXPECT_EQ(double_->requests("nmsSelectiveSyncAPI").size(), 2u);
    EXPECT_FALSE(logged("Refusing to download"));
    EXPECT_TRUE(
        logged("No download address of the service is known for " + at("gone.txt").string()));
    bool named = false;
    {
        std::lock_guard lock(ui_bridge::models().models_mutex);
        for (const auto& row : ui_bridge::models().display_data) {
            named = named ||
                    (row.value("file_text", "").find("gone.txt") != std::string::npos &&
                     row.value("file_status", "").find("Download Failed") != std::string::npos);
        }
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(rows_of("SELECT count(*) FROM object_metadata WHERE url LIKE "
                      "'http://127.0.0.1:1/%' AND object_name IN ('b.txt', 'c.txt')"),
              0);

    // Nothing else is pending, yet a file did not arrive.
    bridge_->clear();
    sync_engine::update_syncing_status(0, 0, 0, false, 0);
    Json header, message;
    for (const auto& c : bridge_->calls_of("create_graphics")) {
        if (c.args["id"] == "app_status_header") header = c.args["value"];
        if (c.args["id"] == "app_status_msg") message = c.args["value"];
    }
    EXPECT_EQ(header, "Sync incomplete");
    EXPECT_EQ(message, "1 file could not be downloaded");

    // The service's removal reaches the client (no download runs after it):
    // then all is up to date.
    run_delta();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    bridge_->clear();
    sync_engine::update_syncing_status(0, 0, 0, false, 0);
    for (const auto& c : bridge_->calls_of("create_graphics")) {
        if (c.args["id"] == "app_status_header") header = c.args["value"];
    }
    EXPECT_EQ(header, "Sync complete");
}

// A logout stops the delta chain; the next sign-in in the same process lets
// it run again (the sign-in itself is checked with the application), and
// a change made on the service later comes down through the timer.
TEST_F(WholeSync, RemoteChangeAfterALogoutAndANewSignInComesDown) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    const std::vector<std::string> slots = {"network", "delta_sync", "self_diagnose",
                                            "analytics_schd"};
    lifecycle::stop_client_work(slots, std::nullopt);
    lifecycle::resume_client_work();
    initialize::set_config_key("deltaSyncSchedulerTime", 0.05);
    double_->change(user_, {{"op", "add"}, {"path", "D/later.txt"}, {"content", "later"}});

    ASSERT_TRUE(sync_engine::reschedule_delta_sync(user_));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!queued_for_download(key_of("D/later.txt")) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    initialize::scheduler_ids().stop({"delta_sync"});
    ASSERT_TRUE(queued_for_download(key_of("D/later.txt")));
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("D/later.txt")), "later");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    initialize::scheduler_ids().reset();
}

// A stored page link that the service refuses (expired) does not block the
// delta sync: the run lists again from the first page with the stored date.
TEST_F(WholeSync, RefusedStoredPageLinkStartsAgainAtTheFirstPage) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "b.txt"}, {"content", "bravo"}});
    const std::string date = *cursor();
    app_phase::set_app_phase(app_phase::StateEnum::delta_sync_start, 7, date,
                             "sync/delta?lastSyncDate=" + date + "&page=7");
    double_->script("nmsSyncDeltaAPI", Json::array({{{"status", 410}, {"code", "NMSOM0410"}}}));
    sync_down();
    EXPECT_TRUE(logged("listing again from the first page"));
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_TRUE(phase()["nextLink"].is_null());
    EXPECT_EQ(read_file(at("b.txt")), "bravo");
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

// A start's initial sync leaves its own end phase with the cursor; the first
// delta run after it that lists nothing writes its phase once, at its end,
// as any later run does: while it waits for the listing, the stored phase is
// still the initial sync's.  One that lists something writes its start
// first, so a run cut short resumes where it was.
TEST_F(WholeSync, FirstRunAfterTheInitialSyncWritesItsPhaseOnceItEnds) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    const auto phase_while_listing = [&] {
        double_->clear_requests();
        double_->script("nmsSyncDeltaAPI", Json::array({{{"stall_ms", 1500}}}));
        std::thread run([&] { run_delta(); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (double_->requests("nmsSyncDeltaAPI").empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Json during = phase();
        run.join();
        return during;
    };
    app_phase::set_app_phase(app_phase::StateEnum::initial_sync_end, 0, *cursor());
    EXPECT_EQ(phase_while_listing()["state"], 105);
    EXPECT_EQ(phase()["state"], 107);

    // A run that lists a change stores its start before the change; an
    // edit made here meanwhile goes up, and both trees end the same.
    double_->change(user_, {{"op", "add"}, {"path", "b.txt"}, {"content", "bravo"}});
    write_file(at("a.txt"), "alpha, edited here");
    app_phase::set_app_phase(app_phase::StateEnum::initial_sync_end, 0, *cursor());
    std::set<int> states;
    sync_engine::DeltaHooks hooks;
    hooks.before_entry = [&](std::size_t) { states.insert(phase()["state"].get<int>()); };
    sync_engine::set_delta_hooks(hooks);
    sync_both();
    sync_engine::set_delta_hooks({});
    EXPECT_EQ(states, std::set<int>{106});
    EXPECT_EQ(phase()["state"], 107);
    EXPECT_EQ(read_file(at("b.txt")), "bravo");
    EXPECT_EQ(double_->content(user_, "a.txt"), "alpha, edited here");
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

// Temporary copies that a crash left in the sync folder are removed by the
// first run after a start; a user's file of a similar name is not.
TEST_F(WholeSync, TemporaryCopiesLeftByACrashAreSweptAtStart) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    write_file(at(".a.txt.oc-copy-0123456789abcdef"), std::string(4096, 'x'));
    write_file(at("D/.b.txt.oc-copy-fedcba9876543210"), "partial");
    write_file(at("D/.c.txt.oc-copy-not-hex"), "mine");
    sync_down();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(read_file(at("D/.c.txt.oc-copy-not-hex")), "mine");
}

// The service created a folder, and the client stopped before recording it:
// the next run's creation is refused as taken, the existing folder is
// recorded, and the folder's content goes up into it.
TEST_F(WholeSync, FolderThatExistsOnTheServiceIsRecordedAndFilled) {
    synced(Json::array({{{"path", "a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->seed(user_, Json::array({{{"path", "D"}, {"type", "folder"}}}));
    const std::string key = key_of("D");
    fs::create_directories(at("D/Sub"));
    for (int i = 0; i < 5; ++i) write_file(at("D/f" + std::to_string(i) + ".txt"), "file");
    write_file(at("D/Sub/deep.txt"), "deep");
    sync_up(std::chrono::seconds(20));
    EXPECT_EQ(key_of("D"), key);
    EXPECT_EQ(double_->requests("nmsCreateFolderAPI").size(), 2u);  // D refused, then Sub
    sync_down();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/Sub/deep.txt"), "deep");
}

// The service adds a file whose content a synced file here already has:
// after a restart, the end of the run pairs it with that downloaded file,
// so it is copied, not downloaded, and the folder equals the service's tree.
TEST_F(WholeSync, NewFileWithContentAlreadyHereIsCopiedNotDownloaded) {
    synced(Json::array({{{"path", "A/one.txt"}, {"type", "file"}, {"content", "twin"}},
                        {{"path", "c.txt"}, {"type", "file"}, {"content", "c"}}}));
    double_->clear_requests();
    double_->change(user_, {{"op", "add"}, {"path", "N/copy.txt"}, {"content", "twin"}});
    double_->change(user_, {{"op", "add"}, {"path", "N/fresh.txt"}, {"content", "fresh"}});
    local_store::reset_state();
    sync_engine::reset_state();
    ASSERT_TRUE(local_store::load_app_tokens(user_));
    sync_down();
    EXPECT_EQ(read_file(at("N/copy.txt")), "twin");
    EXPECT_EQ(read_file(at("N/fresh.txt")), "fresh");
    EXPECT_EQ(read_file(at("A/one.txt")), "twin");
    EXPECT_EQ(double_->requests("fileDownload").size(), 1u);
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A tree as real ones are: groups of identical files (empty ones among
// them), a folder 30 deep and long names.  Both sides add files of those
// contents and change some: the new places are filled from the copies
// already here, and the folder ends equal to the service's tree with
// nothing written here lost.
TEST_F(WholeSync, TreesOfIdenticalFilesDeepFoldersAndLongNames) {
    const std::string long_name = std::string(200, 'n') + ".txt";
    std::string deep;
    for (int i = 1; i <= 30; ++i) deep += "d" + std::to_string(i) + "/";
    Json items = Json::array();
    for (int i = 0; i < 12; ++i) {
        const std::string pkg = "pkg" + std::to_string(i % 4) + "/sub" + std::to_string(i) + "/";
        items.push_back({{"path", pkg + "__init__.py"}, {"type", "file"}, {"content", ""}});
        items.push_back({{"path", pkg + "photo.jpg"}, {"type", "file"}, {"content", "same photo"}});
    }
    items.push_back({{"path", deep + long_name}, {"type", "file"}, {"content", "same photo"}});
    items.push_back({{"path", deep + ".gitkeep"}, {"type", "file"}, {"content", ""}});
    synced(items);
    ASSERT_EQ(differences(), std::vector<std::string>{});

    // Here: an edit of one of a group, new copies in a new folder and deep
    // down.
    write_file(at("pkg0/sub0/__init__.py"), "edited here");
    write_file(at("pkg1/new/photo.jpg"), "same photo");
    write_file(at(deep + "copy.jpg"), "same photo");
    sync_up();
    // There: more files of the groups' contents, deep and shallow.
    double_->clear_requests();
    for (int i = 0; i < 6; ++i) {
        double_->change(user_, {{"op", "add"},
                                {"path", "more/m" + std::to_string(i) + "/__init__.py"},
                                {"content", ""}});
        double_->change(user_, {{"op", "add"},
                                {"path", deep + "more/p" + std::to_string(i) + ".jpg"},
                                {"content", "same photo"}});
    }
    double_->change(user_, {{"op", "modify"}, {"path", "pkg2/sub2/photo.jpg"}, {"content", "new"}});
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(read_file(at("pkg0/sub0/__init__.py")), "edited here");
    EXPECT_EQ(read_file(at(deep + "more/p5.jpg")), "same photo");
    EXPECT_EQ(read_file(at("more/m3/__init__.py")), "");
    EXPECT_EQ(read_file(at("pkg2/sub2/photo.jpg")), "new");
    // Only the new content came down; the others were copied.
    EXPECT_EQ(double_->requests("fileDownload").size(), 1u);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A new empty file in a new folder, a placeholder that keeps a folder and a
// synced file emptied in place all reach the service empty; a file beside
// them keeps its content.  (A hidden placeholder such as ".gitkeep" stays
// here whatever its size: the watcher leaves hidden files out.)
TEST_F(WholeSync, NewAndEmptiedFilesHereGoUpEmpty) {
    synced(Json::array({{{"path", "Docs/report.txt"}, {"type", "file"}, {"content", "figures"}},
                        {{"path", "Docs/notes.txt"}, {"type", "file"}, {"content", "notes"}}}));
    fs::create_directories(at("Code/pkg"));
    write_file(at("Code/pkg/__init__.py"), "");
    write_file(at("Docs/Drafts/placeholder"), "");
    write_file(at("Docs/report.txt"), "");

    sync_both();

    for (const char* rel : {"Code/pkg/__init__.py", "Docs/Drafts/placeholder", "Docs/report.txt"}) {
        SCOPED_TRACE(rel);
        const Json o = double_->object_at(user_, rel);
        ASSERT_FALSE(o.is_null());
        EXPECT_EQ(o.value("sizeInBytes", -1LL), 0);
        EXPECT_EQ(double_->content(user_, rel), "");
        EXPECT_EQ(read_file(at(rel)), "");
    }
    EXPECT_EQ(double_->content(user_, "Docs/notes.txt"), "notes");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(rows_of("SELECT count(*) FROM upload_events"), 0);
}

// An empty file added on the service (with no empty file here to copy it
// from) and a file emptied there come down as empty files, and do not go
// up again.
TEST_F(WholeSync, EmptyFilesMadeOnTheServiceComeDownEmpty) {
    synced(Json::array({{{"path", "Docs/old.txt"}, {"type", "file"}, {"content", "old text"}},
                        {{"path", "Docs/notes.txt"}, {"type", "file"}, {"content", "notes"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "Docs/New/blank.txt"}, {"content", ""}});
    double_->change(user_, {{"op", "modify"}, {"path", "Docs/old.txt"}, {"content", ""}});
    double_->clear_requests();

    sync_down();

    for (const char* rel : {"Docs/New/blank.txt", "Docs/old.txt"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(fs::is_regular_file(at(rel)));
        EXPECT_EQ(read_file(at(rel)), "");
    }
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    sync_up();
    EXPECT_TRUE(double_->requests("singleUploadAPI").empty());
    EXPECT_TRUE(double_->requests("chunkInitiateAPI").empty());
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

// A start that finds no record of the disk (the watcher's saved state
// gone) takes every file for new and checks each against its record: a
// file edited while the client was stopped goes up, at its size or
// another; the files left alone do not.  Each of these small files is read
// through a block of 16 KiB, not one of 1 MiB.
TEST_F(WholeSync, StartWithNoKeptRecordSendsOnlyWhatChangedMeanwhile) {
    Json items = Json::array();
    for (int i = 0; i < 24; ++i) {
        const std::string path = std::string(i % 3 == 0   ? ""
                                             : i % 3 == 1 ? "A/"
                                                          : "A/B/") +
                                 "f" + std::to_string(i);
        items.push_back({{"path", path}, {"type", "file"}, {"content", "content " + path}});
    }
    synced(items);
    ASSERT_EQ(differences(), std::vector<std::string>{});
    ASSERT_TRUE(fs::remove(app_files() / "watcher" / user_));

    write_file(at("A/f1"), "content A/f9");  // the same size
    write_file(at("A/B/f2"), "longer content than before");
    const auto before = utils::hash_counts();
    sync_up();
    const auto after = utils::hash_counts();

    EXPECT_EQ(double_->content(user_, "A/f1"), "content A/f9");
    EXPECT_EQ(double_->content(user_, "A/B/f2"), "longer content than before");
    EXPECT_EQ(
        double_->requests("singleUploadAPI").size() + double_->requests("chunkInitiateAPI").size(),
        2u);
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    // Every file was read (the two sent once more or twice: their digests
    // for the upload) ...
    const auto files = after.files - before.files;
    EXPECT_GE(files, 24u);
    // ... each through a block of 16 KiB.
    EXPECT_EQ(after.buffer_bytes - before.buffer_bytes, files * 16384);
}

// 50 files in nested folders synced down, 20 local changes of every kind
// (one file large enough for a chunked upload) synced up, and down again:
// both trees hold the same items with the same sizes and MD5.
TEST_F(WholeSync, RoundTripOfManyLocalChanges) {
    Json items = Json::array();
    const char* folders[] = {"",      "A/", "A/A1/", "A/A1/A2/", "B/",
                             "B/B1/", "C/", "D/",    "D/D1/",    "E/"};
    for (int i = 0; i < 50; ++i) {
        const std::string path = std::string(folders[i % 10]) + "f" + std::to_string(i) + ".txt";
        items.push_back({{"path", path}, {"type", "file"}, {"content", "content of " + path}});
    }
    synced(items);
    ASSERT_EQ(differences(), std::vector<std::string>{});

    // Removals first: a snapshot taken while stopped cannot tell a new item
    // from a removed one whose inode it took over.
    fs::remove(at("f30.txt"));
    fs::remove(at("A/A1/f12.txt"));
    fs::rename(at("D/f7.txt"), at("E/f7.txt"));
    fs::remove_all(at("E"));
    sync_up();

    write_file(at("new1.txt"), "new at the root");                         // 1
    write_file(at("A/A1/A2/new2.txt"), "new and deep");                    // 2
    write_file(at("Big/large.bin"), round_trip_bytes(6 * 1048576 + 123));  // 3, 4
    write_file(at("A/f1.txt"), "edited, and longer than before");          // 5
    write_file(at("B/f4.txt"), "edit");                                    // 6
    write_file(at("f10.txt"), "edited at the root");                       // 7
    std::string same = read_file(at("C/f6.txt"));                          // 8
    same[0] = same[0] == 'X' ? 'Y' : 'X';
    write_file(at("C/f6.txt"), same);
    fs::rename(at("f20.txt"), at("f20-renamed.txt"));                   // 9
    fs::rename(at("B/B1"), at("B/B1-renamed"));                         // 11
    fs::rename(at("D/D1"), at("A/D1"));                                 // 12
    fs::create_directories(at("NewFolder/Inner"));                      // 16
    write_file(at("NewFolder/Inner/n.txt"), "in a new folder");         // 17
    write_file(at("B/B1-renamed/after.txt"), "in the renamed folder");  // 18
    write_file(at("A/D1/f8.txt"), "edited in the moved folder");        // 19
    fs::rename(at("B/f14.txt"), at("B/f14b.txt"));                      // 20
    write_file(at("B/f14b.txt"), "renamed, then edited");

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "Big/large.bin"), round_trip_bytes(6 * 1048576 + 123));
    EXPECT_GT(double_->requests("chunkInitiateAPI").size(), 0u);
    EXPECT_FALSE(fs::exists(at("E")));
    const Json e = double_->object_at(user_, "E");
    EXPECT_TRUE(e.is_null() || e.value("status", "") != "A") << e;
    EXPECT_FALSE(double_->object_at(user_, "A/D1/f8.txt").is_null());

    // A second device's view: everything again from the service.
    sync_down();
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvacloud::testing
