// Whole syncs in which a change made on one side meets a change from the
// other: after each run the sync folder equals the service's tree, the
// records match the disk and nothing the user wrote is gone.
#include <gtest/gtest.h>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "local_store/local_store.h"
#include "support/whole_sync.h"
#include "sync_engine/disk_ops.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/initial.h"
#include "sync_engine/state.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using database::DesktopDB;

using KeepChanges = WholeSyncTest;

// A file waits for its download while another place holds its content: the
// copy made instead of the download checks the content, not only the size,
// so a same-size edit made here is neither copied nor lost.
TEST_F(KeepChanges, SameContentCopyLeavesASameSizeEditAlone) {
    synced(Json::array({{{"path", "A/one.txt"}, {"type", "file"}, {"content", "twin"}},
                        {{"path", "B/copy.txt"}, {"type", "file"}, {"content", "twin"}}}));
    // B/copy.txt is recorded and queued, not on disk yet (as a folder just
    // chosen for sync leaves it); A/one.txt was edited here, same size.
    fs::remove(at("B/copy.txt"));
    DesktopDB::get_instance()->update_query(
        "UPDATE object_download SET is_downloaded=0 WHERE object_key=?", {key_of("B/copy.txt")});
    write_file(at("A/one.txt"), "twix");

    local_store::select_objects_for_download(false);
    EXPECT_FALSE(fs::exists(at("B/copy.txt")));  // left to the download
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("B/copy.txt")), "twin");
    EXPECT_EQ(read_file(at("A/one.txt")), "twix");

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "A/one.txt"), "twix");
    EXPECT_EQ(double_->content(user_, "B/copy.txt"), "twin");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Moves, renames and removals the disk refuses leave the records where the
// items still are; a later run makes them, also after a restart of the
// client (the listing does not name them again).
TEST_F(KeepChanges, FailedDiskMoveKeepsTheRecordsWithTheItemAndIsMadeAfterARestart) {
    synced(Json::array({{{"path", "A/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "A/Sub/s.txt"}, {"type", "file"}, {"content", "sierra"}},
                        {{"path", "A/r.txt"}, {"type", "file"}, {"content", "romeo"}},
                        {{"path", "A/gone.txt"}, {"type", "file"}, {"content", "golf"}},
                        {{"path", "B/b.txt"}, {"type", "file"}, {"content", "bravo"}}}));
    double_->change(user_, {{"op", "move"}, {"path", "A/a.txt"}, {"to", "B"}});
    double_->change(user_, {{"op", "move"}, {"path", "A/Sub"}, {"to", "B"}});
    double_->change(user_, {{"op", "rename"}, {"path", "A/r.txt"}, {"name", "renamed.txt"}});
    double_->change(user_, {{"op", "delete"}, {"path", "A/gone.txt"}});
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same process");
        if (restart) {
            // The same refusals again, then the client stops and starts.
            sync_engine::reset_state();
            double_->change(user_, {{"op", "move"}, {"path", "B/a.txt"}, {"to", "A"}});
            double_->change(user_, {{"op", "move"}, {"path", "B/Sub"}, {"to", "A"}});
            double_->change(user_,
                            {{"op", "rename"}, {"path", "A/renamed.txt"}, {"name", "r.txt"}});
            double_->change(user_, {{"op", "delete"}, {"path", "B/b.txt"}});
        }
        sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
            return op == "move" || op == "remove"
                       ? std::optional(std::make_error_code(std::errc::permission_denied))
                       : std::nullopt;
        });
        sync_down();
        sync_engine::set_disk_fault(nullptr);
        EXPECT_FALSE(differences().empty());
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
        if (restart) sync_engine::reset_state();

        sync_down();
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(at("A/Sub/s.txt")), "sierra");
    EXPECT_EQ(read_file(at("A/r.txt")), "romeo");
    EXPECT_FALSE(fs::exists(at("B/b.txt")));

    // A refused move that the service takes back before the disk allows
    // it: the later listing wins, the file stays where it is.
    double_->change(user_, {{"op", "move"}, {"path", "A/a.txt"}, {"to", "B"}});
    sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
        return op == "move" ? std::optional(std::make_error_code(std::errc::permission_denied))
                            : std::nullopt;
    });
    sync_down();
    double_->change(user_, {{"op", "move"}, {"path", "B/a.txt"}, {"to", "A"}});
    sync_down();
    sync_engine::set_disk_fault(nullptr);
    sync_down();
    EXPECT_EQ(read_file(at("A/a.txt")), "alpha");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service moves or renames files and changes their content between two
// runs: each file comes down at its new place with the new content; a
// local edit of one is kept as a conflict copy that goes up.
TEST_F(KeepChanges, RemoteMoveOrRenameWithNewContentBringsTheNewContent) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E/e.txt"}, {"type", "file"}, {"content", "echo"}},
                        {{"path", "F/r.txt"}, {"type", "file"}, {"content", "romeo"}},
                        {{"path", "G/g.txt"}, {"type", "file"}, {"content", "golf"}},
                        {{"path", "H/h.txt"}, {"type", "file"}, {"content", "hotel"}}}));
    double_->change(user_, {{"op", "move"}, {"path", "D/a.txt"}, {"to", "E"}});
    double_->change(user_, {{"op", "modify"}, {"path", "E/a.txt"}, {"content", "alpha, new"}});
    double_->change(user_, {{"op", "rename"}, {"path", "F/r.txt"}, {"name", "r2.txt"}});
    double_->change(user_, {{"op", "modify"}, {"path", "F/r2.txt"}, {"content", "romeo, new"}});
    double_->change(user_, {{"op", "move"}, {"path", "G/g.txt"}, {"to", "H"}});
    double_->change(user_, {{"op", "modify"}, {"path", "H/g.txt"}, {"content", "golf, new"}});
    write_file(at("G/g.txt"), "golf, my edit");
    // The listing names each object once, with its new folder or name and
    // its new content together.
    const Json tree = double_->tree(user_);
    double_->script(
        "nmsSyncDeltaAPI",
        Json::array({{{"status", 200},
                      {"body",
                       {{"objects", Json::array({double_->object_at(user_, "E/a.txt"),
                                                 double_->object_at(user_, "F/r2.txt"),
                                                 double_->object_at(user_, "H/g.txt")})},
                        {"nextLink", nullptr},
                        {"lastSyncDate", tree["lastSyncDate"]},
                        {"usedSpace", tree["usedSpace"]},
                        {"allocatedSpace", tree["allocatedSpace"]}}}}}));

    sync_down();
    EXPECT_EQ(read_file(at("E/a.txt")), "alpha, new");
    EXPECT_EQ(read_file(at("F/r2.txt")), "romeo, new");
    EXPECT_EQ(read_file(at("H/g.txt")), "golf, new");
    EXPECT_EQ(read_file(at("H/g (conflict).txt")), "golf, my edit");
    for (const char* gone : {"D/a.txt", "F/r.txt", "G/g.txt"}) {
        EXPECT_FALSE(fs::exists(at(gone))) << gone;
    }

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "H/g.txt"), "golf, new");
    EXPECT_EQ(double_->content(user_, "H/g (conflict).txt"), "golf, my edit");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The same, with the watcher and the change processor running between the
// delta run and the download: the previous version this client placed is
// never taken for a local change and sent over the new one, while an edit
// made here meanwhile is still kept beside it.
TEST_F(KeepChanges, RemoteMoveOrRenameWithNewContentIsNotSentBackBeforeItsDownload) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E/e.txt"}, {"type", "file"}, {"content", "echo"}},
                        {{"path", "F/r.txt"}, {"type", "file"}, {"content", "romeo"}},
                        {{"path", "G/g.txt"}, {"type", "file"}, {"content", "golf"}}}));
    double_->change(user_, {{"op", "move"}, {"path", "D/a.txt"}, {"to", "E"}});
    double_->change(user_, {{"op", "modify"}, {"path", "E/a.txt"}, {"content", "alpha, new"}});
    double_->change(user_, {{"op", "rename"}, {"path", "F/r.txt"}, {"name", "r2.txt"}});
    double_->change(user_, {{"op", "modify"}, {"path", "F/r2.txt"}, {"content", "romeo, new"}});
    double_->change(user_, {{"op", "move"}, {"path", "G/g.txt"}, {"to", "E"}});
    double_->change(user_, {{"op", "modify"}, {"path", "E/g.txt"}, {"content", "golf, new"}});
    run_delta();
    ASSERT_FALSE(fs::exists(at("D/a.txt")));
    ASSERT_FALSE(fs::exists(at("F/r.txt")));
    write_file(at("E/g.txt"), "golf, my edit");

    sync_up();
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    EXPECT_EQ(double_->content(user_, "F/r2.txt"), "romeo, new");
    EXPECT_EQ(double_->content(user_, "E/g.txt"), "golf, new");

    sync_engine::download_objects(user_, false, false);
    ASSERT_EQ(local_store::replay_nms_ignored_events(), ReturnCode::success);
    sync_both();
    EXPECT_EQ(read_file(at("E/a.txt")), "alpha, new");
    EXPECT_EQ(read_file(at("F/r2.txt")), "romeo, new");
    EXPECT_EQ(read_file(at("E/g.txt")), "golf, new");
    EXPECT_EQ(read_file(at("E/g (conflict).txt")), "golf, my edit");
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    EXPECT_EQ(double_->content(user_, "F/r2.txt"), "romeo, new");
    EXPECT_EQ(double_->content(user_, "E/g.txt"), "golf, new");
    EXPECT_EQ(double_->content(user_, "E/g (conflict).txt"), "golf, my edit");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The same with one entry that holds both the move and the new content.
TEST_F(KeepChanges, RemoteMoveWithNewContentInOneEntryIsNotSentBackBeforeItsDownload) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E/e.txt"}, {"type", "file"}, {"content", "echo"}}}));
    double_->change(user_, {{"op", "move"}, {"path", "D/a.txt"}, {"to", "E"}});
    double_->change(user_, {{"op", "modify"}, {"path", "E/a.txt"}, {"content", "alpha, new"}});
    const Json tree = double_->tree(user_);
    double_->script(
        "nmsSyncDeltaAPI",
        Json::array({{{"status", 200},
                      {"body",
                       {{"objects", Json::array({double_->object_at(user_, "E/a.txt")})},
                        {"nextLink", nullptr},
                        {"lastSyncDate", tree["lastSyncDate"]},
                        {"usedSpace", tree["usedSpace"]},
                        {"allocatedSpace", tree["allocatedSpace"]}}}}}));
    run_delta();
    sync_up();
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    sync_engine::download_objects(user_, false, false);
    sync_both();
    EXPECT_EQ(read_file(at("E/a.txt")), "alpha, new");
    EXPECT_FALSE(fs::exists(at("D/a.txt")));
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service moves or renames a folder to a place too long for a local
// path: the folder's unchanged files go, while what was edited or added
// here (and not sent yet) stays and goes up again as new.
TEST_F(KeepChanges, RemoteMoveOrRenameToATooLongPathKeepsWhatChangedHere) {
    // D renamed to `long_name` is too long a path; `deep` just fits, and E
    // moved into it does not.
    const std::size_t room = 245 - sync_root().string().size() - 1;
    const std::string long_name(room + 5, 'L'), deep(room, 'F');
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "E/Sub/e.txt"}, {"type", "file"}, {"content", "echo"}},
                        {{"path", "E/f.txt"}, {"type", "file"}, {"content", "foxtrot"}},
                        {{"path", deep}, {"type", "folder"}}}));
    write_file(at("D/a.txt"), "my edit");
    write_file(at("D/new.txt"), "added here");
    write_file(at("E/Sub/e.txt"), "my echo");
    double_->change(user_, {{"op", "rename"}, {"path", "D"}, {"name", long_name}});
    double_->change(user_, {{"op", "move"}, {"path", "E"}, {"to", deep}});

    sync_down();
    EXPECT_EQ(read_file(at("D/a.txt")), "my edit");
    EXPECT_EQ(read_file(at("D/new.txt")), "added here");
    EXPECT_EQ(read_file(at("E/Sub/e.txt")), "my echo");
    EXPECT_FALSE(fs::exists(at("D/b.txt")));
    EXPECT_FALSE(fs::exists(at("E/f.txt")));

    sync_up();
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "my edit");
    EXPECT_EQ(double_->content(user_, "D/new.txt"), "added here");
    EXPECT_EQ(double_->content(user_, "E/Sub/e.txt"), "my echo");
    EXPECT_EQ(double_->content(user_, long_name + "/b.txt"), "bravo");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A file and a folder moved into another folder under a new name, in one
// step: the service moves and renames the same objects (no copy, no
// leftover), also when the change waited over a restart, and a later edit
// updates the moved file rather than adding another.
TEST_F(KeepChanges, MoveAndRenameInOneStepReachesTheService) {
    synced(Json::array({{{"path", "Documents/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "Documents/Plans/p.txt"}, {"type", "file"}, {"content", "papa"}},
                        {{"path", "Documents/Old/o.txt"}, {"type", "file"}, {"content", "oscar"}},
                        {{"path", "Other/x.txt"}, {"type", "file"}, {"content", "x-ray"}},
                        {{"path", "Other/y.txt"}, {"type", "file"}, {"content", "yankee"}}}));
    const std::string file_key = key_of("Documents/a.txt");
    const std::string folder_key = key_of("Documents/Old");
    fs::rename(at("Documents/a.txt"), at("Documents/Plans/b.txt"));
    fs::rename(at("Documents/Old"), at("Other/New"));
    sync_up();
    EXPECT_EQ(key_of("Documents/Plans/b.txt"), file_key);
    EXPECT_EQ(key_of("Other/New"), folder_key);
    EXPECT_EQ(double_->content(user_, "Other/New/o.txt"), "oscar");

    // Queued by the watcher, then the client stops before sending it.
    fs::rename(at("Other/x.txt"), at("Documents/z.txt"));
    local_store::set_nms_events(EventEnum::evt_moved, false, at("Other/x.txt").string(),
                                at("Documents/z.txt").string());
    const std::string x_key = key_of("Other/x.txt");
    local_store::reset_state();
    ASSERT_TRUE(local_store::load_app_tokens(user_));
    sync_up();
    EXPECT_EQ(key_of("Documents/z.txt"), x_key);

    write_file(at("Documents/Plans/b.txt"), "alpha, edited after the move");
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(key_of("Documents/Plans/b.txt"), file_key);
    EXPECT_EQ(double_->content(user_, "Documents/Plans/b.txt"), "alpha, edited after the move");
}

// The user put files into the sync folder before the first sync: one
// where the service has another file of that name, one with the service's
// content, one the service does not have.  The first one is kept under a
// conflict name and goes up; nothing is lost and nothing is doubled.
TEST_F(KeepChanges, FirstSyncKeepsFilesTheUserPutAtTheServicesPlaces) {
    double_->seed(user_,
                  Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "theirs"}},
                               {{"path", "D/same.txt"}, {"type", "file"}, {"content", "same"}},
                               {{"path", "top.txt"}, {"type", "file"}, {"content", "top"}}}));
    write_file(at("D/a.txt"), "mine");
    write_file(at("D/same.txt"), "same");
    write_file(at("top.txt"), "my top");
    write_file(at("only-here.txt"), "only here");
    // A file that cannot be moved aside fails the listing before anything
    // is downloaded over it; the next listing keeps it.
    sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
        return op == "move" ? std::optional(std::make_error_code(std::errc::permission_denied))
                            : std::nullopt;
    });
    EXPECT_ANY_THROW(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}));
    sync_engine::set_disk_fault(nullptr);
    EXPECT_EQ(read_file(at("D/a.txt")), "mine");
    EXPECT_FALSE(app_phase::get_app_phase().value("firstInitComp", Json(0)) == Json(true));

    ASSERT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    local_store::create_folders(user_, true, &sync_engine::state().mutex);
    run_delta();
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("D/a.txt")), "theirs");
    EXPECT_EQ(read_file(at("D/a (conflict).txt")), "mine");
    EXPECT_EQ(read_file(at("top.txt")), "top");
    EXPECT_EQ(read_file(at("top (conflict).txt")), "my top");
    EXPECT_EQ(read_file(at("D/same.txt")), "same");
    EXPECT_FALSE(fs::exists(at("D/same (conflict).txt")));

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "theirs");
    EXPECT_EQ(double_->content(user_, "D/a (conflict).txt"), "mine");
    EXPECT_EQ(double_->content(user_, "top (conflict).txt"), "my top");
    EXPECT_EQ(double_->content(user_, "only-here.txt"), "only here");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The first sync as the client runs it: the watcher starts with no saved
// state before the first listing, so every file already in the folder is
// reported as made here; the listing then moves the user's file aside for
// the service's file of the same name.  What the change processor makes of
// those reports afterwards keeps both versions on both sides.  So does a
// folder here where the service has a file, and a file here where the
// service has a folder.
TEST_F(KeepChanges, FirstSyncWithTheWatcherStartedFirstKeepsBothVersions) {
    double_->seed(user_,
                  Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "theirs"}},
                               {{"path", "D/same.txt"}, {"type", "file"}, {"content", "same"}},
                               {{"path", "top.txt"}, {"type", "file"}, {"content", "top"}},
                               {{"path", "notes"}, {"type", "file"}, {"content", "their notes"}},
                               {{"path", "P/in.txt"}, {"type", "file"}, {"content", "their in"}}}));
    write_file(at("D/a.txt"), "mine");
    write_file(at("D/same.txt"), "same");
    write_file(at("top.txt"), "my top");
    write_file(at("only-here.txt"), "only here");
    write_file(at("notes/inner.txt"), "my inner");
    write_file(at("P"), "my P");
    watcher::start_orvacloud_watcher(user_);

    ASSERT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    local_store::create_folders(user_, true, &sync_engine::state().mutex);
    run_delta();
    sync_engine::download_objects(user_, false, false);
    watcher::stop_orvacloud_watcher();

    sync_both();
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(read_file(at("D/a.txt")), "theirs");
    EXPECT_EQ(read_file(at("D/a (conflict).txt")), "mine");
    EXPECT_EQ(read_file(at("top.txt")), "top");
    EXPECT_EQ(read_file(at("top (conflict).txt")), "my top");
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "theirs");
    EXPECT_EQ(double_->content(user_, "D/a (conflict).txt"), "mine");
    EXPECT_EQ(double_->content(user_, "top.txt"), "top");
    EXPECT_EQ(double_->content(user_, "top (conflict).txt"), "my top");
    EXPECT_EQ(double_->content(user_, "D/same.txt"), "same");
    EXPECT_EQ(double_->content(user_, "only-here.txt"), "only here");
    EXPECT_EQ(double_->content(user_, "notes"), "their notes");
    EXPECT_EQ(double_->content(user_, "notes (conflict)/inner.txt"), "my inner");
    EXPECT_EQ(double_->content(user_, "P/in.txt"), "their in");
    EXPECT_EQ(double_->content(user_, "P (conflict)"), "my P");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});

    // An editor's save: the file is renamed to its backup name and the new
    // text written under the old name.  The service's file keeps its
    // identity and takes the new text; the backup goes up as a new file.
    const auto key = double_->object_at(user_, "D/same.txt")["objectKey"];
    fs::rename(at("D/same.txt"), at("D/same.txt~"));
    write_file(at("D/same.txt"), "saved again");
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/same.txt"), "saved again");
    EXPECT_EQ(double_->content(user_, "D/same.txt~"), "same");
    EXPECT_EQ(double_->object_at(user_, "D/same.txt")["objectKey"], key);
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The same first sync, with the watcher's report of the user's files
// moved aside (a file's move, from where the service has a folder) queued
// before the folders are made: the move of a file changed no folder, so
// the service's folders are made at once and their files come down.
TEST_F(KeepChanges, FilesMovedAsideForServiceFoldersLeaveThoseFoldersToBeMade) {
    double_->seed(user_, Json::array({{{"path", "P/in.txt"}, {"type", "file"}, {"content", "in"}},
                                      {{"path", "E"}, {"type", "folder"}}}));
    write_file(at("P"), "my P");
    write_file(at("E"), "my E");
    watcher::start_orvacloud_watcher(user_);  // both reported as made here
    watcher::stop_orvacloud_watcher();

    ASSERT_EQ(sync_engine::fetch_initial_objects(user_, false, std::vector{root_key()}, {}),
              ReturnCode::success);
    ASSERT_EQ(read_file(at("P (conflict)")), "my P");
    watcher::start_orvacloud_watcher(user_);  // both moves reported
    watcher::stop_orvacloud_watcher();
    ASSERT_EQ(rows_of("SELECT count(*) FROM nms_events WHERE event_id=802"), 2);
    local_store::create_folders(user_, true, &sync_engine::state().mutex);
    EXPECT_TRUE(fs::is_directory(at("P")));
    EXPECT_TRUE(fs::is_directory(at("E")));
    run_delta();
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("P/in.txt")), "in");

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "P (conflict)"), "my P");
    EXPECT_EQ(double_->content(user_, "E (conflict)"), "my E");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A file the other device adds to a folder the user renamed here, the
// rename still queued: its download waits without being fetched (a large
// file is not fetched again and again in one pass) and keeps its
// attempts, and the next pass, after the rename went up, places it in the
// renamed folder.
TEST_F(KeepChanges, DownloadIntoAFolderRenamedHereWaitsUnfetchedUntilTheRenameIsSent) {
    synced(Json::array({{{"path", "A/one.txt"}, {"type", "file"}, {"content", "one"}}}));
    fs::rename(at("A"), at("B"));
    watcher::start_orvacloud_watcher(user_);  // the rename is queued, not sent
    watcher::stop_orvacloud_watcher();
    ASSERT_EQ(rows_of("SELECT count(*) FROM nms_events WHERE event_id=802 AND is_dir=1"), 1);
    double_->change(user_, {{"op", "add"}, {"path", "A/new.txt"}, {"content", "new"}});
    double_->clear_requests();

    sync_down();
    EXPECT_FALSE(fs::exists(at("A")));
    EXPECT_EQ(double_->requests("fileDownload").size(), 0u);
    EXPECT_EQ(rows_of("SELECT count(*) FROM object_download WHERE is_downloaded=0 AND "
                      "download_priority=0"),
              1);

    sync_both();
    EXPECT_EQ(read_file(at("B/new.txt")), "new");
    EXPECT_FALSE(fs::exists(at("A")));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "B/new.txt"), "new");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Files made in a folder that is renamed before the change processor takes
// them up (a new folder named after the files went in, or a synced folder
// renamed while offline) go up from the folder's new place.
TEST_F(KeepChanges, FilesMadeInAFolderRenamedBeforeTheirTurnGoUp) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    write_file(at("New folder/x.txt"), "x");
    write_file(at("D/new.txt"), "new");
    local_store::cache_object_metadata();
    watcher::start_orvacloud_watcher(user_);
    watcher::stop_orvacloud_watcher();
    fs::rename(at("New folder"), at("Docs"));
    write_file(at("Docs/y.txt"), "y");
    fs::rename(at("D"), at("E"));

    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "Docs/x.txt"), "x");
    EXPECT_EQ(double_->content(user_, "Docs/y.txt"), "y");
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha");
    EXPECT_EQ(double_->content(user_, "E/new.txt"), "new");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service adds a file where a folder was made here, and a folder where
// a file was made here: the local item is kept under its conflict name and
// goes up; the service's item takes the place.
TEST_F(KeepChanges, NewServiceItemOfAnotherKindKeepsTheLocalOne) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    write_file(at("notes/inner.txt"), "my inner");
    write_file(at("P"), "my P");
    double_->change(user_, {{"op", "add"}, {"path", "notes"}, {"content", "their notes"}});
    double_->change(user_, {{"op", "add"}, {"path", "P/in.txt"}, {"content", "their in"}});
    sync_down();
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "notes"), "their notes");
    EXPECT_EQ(double_->content(user_, "notes (conflict)/inner.txt"), "my inner");
    EXPECT_EQ(double_->content(user_, "P/in.txt"), "their in");
    EXPECT_EQ(double_->content(user_, "P (conflict)"), "my P");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A synced file replaced here by a folder of the same name, and a synced
// folder replaced by a file: the old item leaves the service and the new
// one takes its name there.
TEST_F(KeepChanges, ItemReplacedByOneOfTheOtherKindReachesTheService) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/sub/b.txt"}, {"type", "file"}, {"content", "beta"}}}));
    fs::remove(at("D/a.txt"));
    write_file(at("D/a.txt/inner.txt"), "inner");
    fs::remove_all(at("D/sub"));
    write_file(at("D/sub"), "now a file");
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/a.txt/inner.txt"), "inner");
    EXPECT_EQ(double_->content(user_, "D/sub"), "now a file");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Files made here and never sent meet new files of the same name from the
// service: one made while the client was stopped (nothing queued), and one
// whose upload was parked.  Each is kept under a conflict name and goes up;
// the service's files take their places.
TEST_F(KeepChanges, NewServiceFileNeverReplacesALocalFileThatWasNotSent) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    write_file(at("D/new.txt"), "mine, never sent");
    write_file(at("N/Deep/plan.txt"), "my plan");  // a folder the service adds too
    double_->change(user_, {{"op", "add"}, {"path", "N/Deep/plan.txt"}, {"content", "their plan"}});
    double_->change(user_, {{"op", "add"}, {"path", "D/new.txt"}, {"content", "theirs"}});
    double_->change(user_, {{"op", "add"}, {"path", "D/parked.txt"}, {"content", "theirs too"}});

    // A local file that cannot be moved aside stops the run before the new
    // file is recorded; the next run lists it again.
    sync_engine::set_disk_fault([](std::string_view op, const fs::path&) {
        return op == "move" ? std::optional(std::make_error_code(std::errc::permission_denied))
                            : std::nullopt;
    });
    EXPECT_ANY_THROW(sync_down());
    sync_engine::set_disk_fault(nullptr);
    EXPECT_EQ(read_file(at("D/new.txt")), "mine, never sent");
    EXPECT_EQ(col(key_of("D/new.txt"), "object_key"), database::Value());

    run_delta();
    EXPECT_EQ(read_file(at("D/new (conflict).txt")), "mine, never sent");
    EXPECT_EQ(read_file(at("N/Deep/plan (conflict).txt")), "my plan");
    // A file made after the run, its upload parked: the download keeps it.
    write_file(at("D/parked.txt"), "mine, parked");
    ASSERT_EQ(local_store::set_nms_ignored_events(static_cast<int>(EventEnum::evt_create), false,
                                                  at("D").string(), at("D/parked.txt").string(),
                                                  std::nullopt),
              ReturnCode::success);
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(read_file(at("D/new.txt")), "theirs");
    EXPECT_EQ(read_file(at("D/parked.txt")), "theirs too");
    EXPECT_EQ(read_file(at("D/parked (conflict).txt")), "mine, parked");

    ASSERT_EQ(local_store::replay_nms_ignored_events(), ReturnCode::success);
    sync_both();
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(double_->content(user_, "D/new (conflict).txt"), "mine, never sent");
    EXPECT_EQ(double_->content(user_, "D/new.txt"), "theirs");
    EXPECT_EQ(double_->content(user_, "D/parked (conflict).txt"), "mine, parked");
    EXPECT_EQ(double_->content(user_, "N/Deep/plan.txt"), "their plan");
    EXPECT_EQ(double_->content(user_, "N/Deep/plan (conflict).txt"), "my plan");
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service changes a file, and the same file is edited here before the
// next delta run: the edit does not go up over the service's version.
// Both are kept: the service's version in place, the local edit as a
// conflict copy on both sides.  An edit of a file the service removed
// goes up again as new, and an edit of a file the service did not change
// still goes up as an edit.
TEST_F(KeepChanges, LocalEditRightAfterAServiceEditKeepsBoth) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "D/c.txt"}, {"type", "file"}, {"content", "charlie"}}}));
    const std::string b_key = key_of("D/b.txt");
    double_->change(user_, {{"op", "modify"}, {"path", "D/a.txt"}, {"content", "alpha, theirs"}});
    double_->change(user_, {{"op", "trash"}, {"path", "D/c.txt"}});
    write_file(at("D/a.txt"), "alpha, mine");
    write_file(at("D/b.txt"), "bravo, mine");
    write_file(at("D/c.txt"), "charlie, mine");

    sync_up();
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "alpha, theirs");
    EXPECT_EQ(double_->content(user_, "D/b.txt"), "bravo, mine");
    EXPECT_EQ(key_of("D/b.txt"), b_key);

    sync_down();
    sync_up();
    EXPECT_EQ(read_file(at("D/a.txt")), "alpha, theirs");
    EXPECT_EQ(read_file(at("D/a (conflict).txt")), "alpha, mine");
    EXPECT_EQ(double_->content(user_, "D/a (conflict).txt"), "alpha, mine");
    EXPECT_EQ(double_->content(user_, "D/c.txt"), "charlie, mine");  // up again as new
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The same, with the edit made after the delta run recorded the service's
// version and before the download placed it.
TEST_F(KeepChanges, LocalEditBeforeTheServiceVersionIsPlacedKeepsBoth) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}}}));
    double_->change(user_, {{"op", "modify"}, {"path", "D/a.txt"}, {"content", "alpha, theirs"}});
    run_delta();
    write_file(at("D/a.txt"), "alpha, mine");

    sync_up();
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "alpha, theirs");
    sync_engine::download_objects(user_, false, false);
    ASSERT_EQ(local_store::replay_nms_ignored_events(), ReturnCode::success);
    sync_both();
    EXPECT_EQ(read_file(at("D/a.txt")), "alpha, theirs");
    EXPECT_EQ(read_file(at("D/a (conflict).txt")), "alpha, mine");
    EXPECT_EQ(double_->content(user_, "D/a.txt"), "alpha, theirs");
    EXPECT_EQ(double_->content(user_, "D/a (conflict).txt"), "alpha, mine");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Local changes reach the queues as the watcher reports them; nothing is
// processed or sent yet.
void queue_local_changes(const std::string& user) {
    local_store::cache_object_metadata();
    watcher::start_orvacloud_watcher(user);
    watcher::stop_orvacloud_watcher();
}

// Conflict copies in the sync folder and on the service.
std::vector<std::string> conflict_copies(const fs::path& root, const Json& tree) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().find("(conflict") != std::string::npos)
            out.push_back("here: " + fs::relative(e.path(), root).string());
    }
    for (const auto& o : tree["objects"]) {
        const std::string path = o.value("path", "");
        if (path.find("(conflict") != std::string::npos) out.push_back("service: " + path);
    }
    return out;
}

// A file edited, its edit sent, and edited again before a delta run lists
// the service's echo of the first edit: the second edit stays on the file
// and goes up; nothing makes a conflict copy.  The echo of a move made
// here is only listed again, never taken for a new upload.
TEST_F(KeepChanges, SaveMadeWhileTheOwnUploadEchoesBackStaysOnTheFile) {
    synced(Json::array({{{"path", "Docs/report.txt"}, {"type", "file"}, {"content", "first"}},
                        {{"path", "Docs/moved.txt"}, {"type", "file"}, {"content", "moved"}},
                        {{"path", "Other/keep.txt"}, {"type", "file"}, {"content", "keep"}}}));
    write_file(at("Docs/report.txt"), "second");
    fs::rename(at("Docs/moved.txt"), at("Other/moved.txt"));
    sync_up();
    ASSERT_EQ(double_->content(user_, "Docs/report.txt"), "second");
    ASSERT_EQ(double_->content(user_, "Other/moved.txt"), "moved");
    const std::string moved_key = key_of("Other/moved.txt");
    const auto own_upload_lines = [&] {
        int n = 0;
        for (const auto& line : log_lines())
            n += line.find("is this client's own upload") != std::string::npos;
        return n;
    };
    const int own_before = own_upload_lines();

    write_file(at("Docs/report.txt"), "second, then third");
    queue_local_changes(user_);
    sync_down();
    EXPECT_EQ(read_file(at("Docs/report.txt")), "second, then third");
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)), std::vector<std::string>{});
    // The moved file's row is the one its download left.
    EXPECT_EQ(rows_of("SELECT count(*) FROM object_download WHERE is_uploaded=1 AND object_key='" +
                      moved_key + "'"),
              0);
    EXPECT_EQ(own_upload_lines(), own_before);

    sync_both();
    EXPECT_EQ(read_file(at("Docs/report.txt")), "second, then third");
    EXPECT_EQ(double_->content(user_, "Docs/report.txt"), "second, then third");
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)), std::vector<std::string>{});
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Several edits of a file, each sent, then one delta run that lists every
// version: no conflict copy, the last edit stays.  Several versions made
// on the service come down as the last one, again without a conflict
// copy; a file changed on both sides still gets exactly one.
TEST_F(KeepChanges, QuickEditsListedTogetherMakeNoConflictCopy) {
    synced(Json::array({{{"path", "Q/mine.txt"}, {"type", "file"}, {"content", "v0"}},
                        {{"path", "Q/theirs.txt"}, {"type", "file"}, {"content", "t0"}},
                        {{"path", "Q/both.txt"}, {"type", "file"}, {"content", "b0"}}}));
    for (int n = 1; n <= 4; ++n) {
        write_file(at("Q/mine.txt"), "mine, edit " + std::to_string(n));
        sync_up();
        double_->change(user_, {{"op", "modify"},
                                {"path", "Q/theirs.txt"},
                                {"content", "theirs, edit " + std::to_string(n)}});
        double_->change(user_, {{"op", "modify"},
                                {"path", "Q/both.txt"},
                                {"content", "both, theirs " + std::to_string(n)}});
    }
    write_file(at("Q/both.txt"), "both, mine");
    const auto own_upload_lines = [&] {
        int n = 0;
        for (const auto& line : log_lines())
            n += line.find("is this client's own upload") != std::string::npos;
        return n;
    };
    const int own_before = own_upload_lines();
    sync_down();
    // The edits sent from here were recorded as they went up: none is
    // taken for an upload still to record.
    EXPECT_EQ(own_upload_lines(), own_before);
    sync_both();
    EXPECT_EQ(read_file(at("Q/mine.txt")), "mine, edit 4");
    EXPECT_EQ(read_file(at("Q/theirs.txt")), "theirs, edit 4");
    EXPECT_EQ(read_file(at("Q/both.txt")), "both, theirs 4");
    EXPECT_EQ(read_file(at("Q/both (conflict).txt")), "both, mine");
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)),
              (std::vector<std::string>{"here: Q/both (conflict).txt",
                                        "service: Q/both (conflict).txt"}));
    EXPECT_EQ(double_->content(user_, "Q/mine.txt"), "mine, edit 4");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Edits made on the service are stored together after their disk changes.
// One that cannot keep the local change it meets (the copy of the local
// file fails) stops the run: the edits listed before it are stored all the
// same, and the next run brings that one and those after it, keeping the
// local change as a conflict copy.
TEST_F(KeepChanges, EditsFromTheServiceBeforeOneThatFailsOnDiskAreStored) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "D/b.txt"}, {"type", "file"}, {"content", "bravo"}},
                        {{"path", "D/c.txt"}, {"type", "file"}, {"content", "charlie"}}}));
    for (const char* name : {"a", "b", "c"}) {
        double_->change(user_, {{"op", "modify"},
                                {"path", std::string("D/") + name + ".txt"},
                                {"content", std::string(name) + ", theirs"}});
    }
    write_file(at("D/b.txt"), "bravo, mine");
    sync_engine::set_disk_fault([](std::string_view op, const fs::path& path) {
        return op == "copy" && path.filename() == "b.txt"
                   ? std::optional(std::make_error_code(std::errc::io_error))
                   : std::nullopt;
    });
    EXPECT_ANY_THROW(run_delta());
    sync_engine::set_disk_fault(nullptr);
    EXPECT_EQ(col(key_of("D/a.txt"), "size_in_bytes").opt_int(), 9);
    EXPECT_EQ(col(key_of("D/b.txt"), "size_in_bytes").opt_int(), 5);
    EXPECT_EQ(col(key_of("D/c.txt"), "size_in_bytes").opt_int(), 7);
    EXPECT_EQ(read_file(at("D/b.txt")), "bravo, mine");

    sync_down();
    sync_both();
    EXPECT_EQ(read_file(at("D/a.txt")), "a, theirs");
    EXPECT_EQ(read_file(at("D/b.txt")), "b, theirs");
    EXPECT_EQ(read_file(at("D/c.txt")), "c, theirs");
    EXPECT_EQ(read_file(at("D/b (conflict).txt")), "bravo, mine");
    EXPECT_EQ(double_->content(user_, "D/b (conflict).txt"), "bravo, mine");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service changes a file, a delta run records it, and the service
// changes it again before the download placed the first change: the file
// comes down as the last version, with no conflict copy (the file still
// holds the version placed before the record's).  A file edited here in
// that time, the edit reported, still keeps the edit in one conflict copy.
TEST_F(KeepChanges, ServiceEditsFasterThanTheDownloadMakeNoConflictCopy) {
    synced(Json::array({{{"path", "Q/theirs.txt"}, {"type", "file"}, {"content", "t0"}},
                        {{"path", "Q/both.txt"}, {"type", "file"}, {"content", "b0"}}}));
    const auto edit_there = [&](const std::string& n) {
        double_->change(user_,
                        {{"op", "modify"}, {"path", "Q/theirs.txt"}, {"content", "theirs " + n}});
        double_->change(
            user_, {{"op", "modify"}, {"path", "Q/both.txt"}, {"content", "both, theirs " + n}});
    };
    edit_there("1");
    run_delta();
    write_file(at("Q/both.txt"), "both, mine");
    queue_local_changes(user_);
    edit_there("2");

    sync_down();
    EXPECT_EQ(read_file(at("Q/theirs.txt")), "theirs 2");
    EXPECT_EQ(read_file(at("Q/both.txt")), "both, theirs 2");
    EXPECT_EQ(read_file(at("Q/both (conflict).txt")), "both, mine");
    sync_both();
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)),
              (std::vector<std::string>{"here: Q/both (conflict).txt",
                                        "service: Q/both (conflict).txt"}));
    EXPECT_EQ(double_->content(user_, "Q/theirs.txt"), "theirs 2");
    EXPECT_EQ(double_->content(user_, "Q/both (conflict).txt"), "both, mine");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The service renames a file and then changes it: the delta run renames
// the file here, and the watcher reports that rename only after a later
// run recorded the new content, before its download.  The rename is the
// client's own and no edit: the new content comes down with no conflict
// copy.  A file edited here after such a rename (the edit and the rename
// reported together) keeps the edit in one conflict copy.
TEST_F(KeepChanges, OwnRenameSeenAfterTheNextServiceEditMakesNoConflictCopy) {
    synced(Json::array({{{"path", "R/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "R/c.txt"}, {"type", "file"}, {"content", "charlie"}}}));
    double_->change(user_, {{"op", "rename"}, {"path", "R/a.txt"}, {"name", "b.txt"}});
    double_->change(user_, {{"op", "rename"}, {"path", "R/c.txt"}, {"name", "d.txt"}});
    run_delta();
    ASSERT_EQ(read_file(at("R/b.txt")), "alpha");
    write_file(at("R/d.txt"), "delta, mine");
    queue_local_changes(user_);
    double_->change(user_, {{"op", "modify"}, {"path", "R/b.txt"}, {"content", "bravo, theirs"}});
    double_->change(user_, {{"op", "modify"}, {"path", "R/d.txt"}, {"content", "delta, theirs"}});
    run_delta();

    sync_up();
    sync_down();
    sync_both();
    EXPECT_EQ(read_file(at("R/b.txt")), "bravo, theirs");
    EXPECT_EQ(read_file(at("R/d.txt")), "delta, theirs");
    EXPECT_EQ(read_file(at("R/d (conflict).txt")), "delta, mine");
    EXPECT_EQ(
        conflict_copies(sync_root(), double_->tree(user_)),
        (std::vector<std::string>{"here: R/d (conflict).txt", "service: R/d (conflict).txt"}));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A new version the service lists with the content of another local file
// is copied from it at once, in place of a download.  The copy replaces
// only what the run found unchanged: a local edit already kept as a
// conflict copy is not kept a second time, and a file still holding the
// version placed before a record whose download is to come is no edit.
TEST_F(KeepChanges, CopyOfTheSameContentKeepsNoEditTwice) {
    synced(Json::array({{{"path", "Q/twin.txt"}, {"type", "file"}, {"content", "same"}},
                        {{"path", "Q/edited.txt"}, {"type", "file"}, {"content", "e0"}},
                        {{"path", "Q/behind.txt"}, {"type", "file"}, {"content", "h0"}}}));
    double_->change(user_, {{"op", "modify"}, {"path", "Q/behind.txt"}, {"content", "h1"}});
    run_delta();
    double_->change(user_, {{"op", "modify"}, {"path", "Q/behind.txt"}, {"content", "same"}});
    double_->change(user_, {{"op", "modify"}, {"path", "Q/edited.txt"}, {"content", "same"}});
    write_file(at("Q/edited.txt"), "edited, mine");
    queue_local_changes(user_);

    sync_down();
    sync_both();
    EXPECT_EQ(read_file(at("Q/behind.txt")), "same");
    EXPECT_EQ(read_file(at("Q/edited.txt")), "same");
    EXPECT_EQ(read_file(at("Q/edited (conflict).txt")), "edited, mine");
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)),
              (std::vector<std::string>{"here: Q/edited (conflict).txt",
                                        "service: Q/edited (conflict).txt"}));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// An edit reported here, then a rename on the service before the edit is
// sent: the client renames the file, and the edit goes up under the new
// name (the queued edit follows the rename's echo).
TEST_F(KeepChanges, EditQueuedBeforeTheClientsOwnRenameGoesUpUnderTheNewName) {
    synced(Json::array({{{"path", "R/e.txt"}, {"type", "file"}, {"content", "echo"}}}));
    write_file(at("R/e.txt"), "echo, mine");
    queue_local_changes(user_);
    double_->change(user_, {{"op", "rename"}, {"path", "R/e.txt"}, {"name", "f.txt"}});

    sync_down();
    sync_both();
    EXPECT_EQ(read_file(at("R/f.txt")), "echo, mine");
    EXPECT_EQ(double_->content(user_, "R/f.txt"), "echo, mine");
    EXPECT_EQ(conflict_copies(sync_root(), double_->tree(user_)), std::vector<std::string>{});
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A local save the watcher has not reported when a delta run lists the
// service's edit: the run keeps the save as a conflict copy, and the
// watcher's later report of it is no further edit to keep.
TEST_F(KeepChanges, SaveReportedAfterTheRunKeptItIsKeptOnce) {
    synced(Json::array({{{"path", "Q/s.txt"}, {"type", "file"}, {"content", "s0"}}}));
    write_file(at("Q/s.txt"), "saved here");
    double_->change(user_, {{"op", "modify"}, {"path", "Q/s.txt"}, {"content", "edited there"}});
    run_delta();
    ASSERT_EQ(read_file(at("Q/s (conflict).txt")), "saved here");

    sync_up();
    sync_down();
    sync_both();
    EXPECT_EQ(read_file(at("Q/s.txt")), "edited there");
    EXPECT_EQ(
        conflict_copies(sync_root(), double_->tree(user_)),
        (std::vector<std::string>{"here: Q/s (conflict).txt", "service: Q/s (conflict).txt"}));
    EXPECT_EQ(double_->content(user_, "Q/s (conflict).txt"), "saved here");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Files edited on the service, then removed there before the edit came
// down: in the run that records the edit, or in a later one while its
// download still waits.  A file here that still holds the version before
// goes with the removal and never comes back on the service; an edit made
// here is kept and goes up as new, once.
TEST_F(KeepChanges, ServiceEditThenRemovalTakesOnlyWhatNobodyChangedHere) {
    synced(Json::array({{{"path", "Q/same_run.txt"}, {"type", "file"}, {"content", "s0"}},
                        {{"path", "Q/later_run.txt"}, {"type", "file"}, {"content", "l0"}},
                        {{"path", "Q/edited_here.txt"}, {"type", "file"}, {"content", "e0"}},
                        {{"path", "Q/saved_here.txt"}, {"type", "file"}, {"content", "v0"}},
                        {{"path", "Q/keep.txt"}, {"type", "file"}, {"content", "k0"}}}));
    const auto edit_there = [&](const std::string& name) {
        double_->change(user_,
                        {{"op", "modify"}, {"path", "Q/" + name}, {"content", name + ", theirs"}});
    };
    const auto delete_there = [&](const std::string& name) {
        double_->change(user_, {{"op", "delete"}, {"path", "Q/" + name}});
    };
    // Recorded by a run whose downloads do not run; one of them edited here
    // (and reported) before the removal is listed.
    edit_there("later_run.txt");
    edit_there("edited_here.txt");
    run_delta();
    write_file(at("Q/edited_here.txt"), "e0, mine");
    queue_local_changes(user_);
    // Listed with their removal in one run; one of them saved here just
    // before, not yet reported.
    edit_there("same_run.txt");
    edit_there("saved_here.txt");
    write_file(at("Q/saved_here.txt"), "v0, mine");
    for (const char* name : {"same_run.txt", "later_run.txt", "edited_here.txt", "saved_here.txt"})
        delete_there(name);

    sync_down();
    sync_both();
    sync_down();
    EXPECT_FALSE(fs::exists(at("Q/same_run.txt")));
    EXPECT_FALSE(fs::exists(at("Q/later_run.txt")));
    EXPECT_FALSE(double_->object_at(user_, "Q/same_run.txt").is_object());
    EXPECT_FALSE(double_->object_at(user_, "Q/later_run.txt").is_object());
    EXPECT_EQ(read_file(at("Q/edited_here.txt")), "e0, mine");
    EXPECT_EQ(double_->content(user_, "Q/edited_here.txt"), "e0, mine");
    EXPECT_EQ(double_->content(user_, "Q/saved_here (conflict).txt"), "v0, mine");
    EXPECT_FALSE(double_->object_at(user_, "Q/saved_here.txt").is_object());
    EXPECT_EQ(read_file(at("Q/keep.txt")), "k0");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvacloud::testing
