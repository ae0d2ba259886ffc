// Local changes that race the client: a file swapped for a link while its
// upload starts, folders renamed while the watcher is busy or seen only as
// a new folder and moves of their files, and partial downloads that no
// queued download uses any more.  After each run the sync folder equals
// the service's tree and nothing the user wrote is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "orvacloud_services/download.h"
#include "shared_state/config.h"
#include "support/whole_sync.h"
#include "sync_engine/delta.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
#include "upload_event_worker/worker.h"
#include "utils/open_below.h"
#include "watcher/handler.h"
#include "watcher/own_moves.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using database::DesktopDB;

class LocalRaces : public WholeSyncTest {
protected:
    void TearDown() override {
        upload_event_worker::set_before_open(nullptr);
        upload_event_worker::set_before_lock_test(nullptr);
        change_event_handler::set_before_open(nullptr);
        change_event_handler::set_before_content_check(nullptr);
        utils::set_walk_below_only(false);
        sync_engine::set_delta_hooks({});
        WholeSyncTest::TearDown();
    }

    // Each step at which the client reads a file of the sync folder, with a
    // way to run `swap` (once, with the file's path) just before it.
    struct ReadStep {
        const char* name;
        std::function<void(std::function<void(const std::string&)>)> hook;
    };
    static std::vector<ReadStep> read_steps() {
        return {{"the upload worker's lock test", &upload_event_worker::set_before_lock_test},
                {"the upload worker's open", &upload_event_worker::set_before_open},
                {"the change processor's content check",
                 &change_event_handler::set_before_content_check},
                {"the change processor's own upload", &change_event_handler::set_before_open}};
    }
    static void clear_read_steps() {
        for (const auto& step : read_steps()) step.hook(nullptr);
    }

    // The change processor, then the upload worker, on what is queued now
    // (the watcher is not asked).
    void drain() {
        auto& mutex = sync_engine::state().mutex;
        change_event_handler::process_nms_events(user_, "Test", mutex);
        upload_event_worker::process_upload_events(user_, mutex);
        EXPECT_EQ(rows_of("SELECT count(*) FROM nms_events"), 0);
        EXPECT_EQ(rows_of("SELECT count(*) FROM upload_events"), 0);
    }

    // Whether the service has an active item at `path`.
    bool on_service(const std::string& path) {
        const Json o = double_->object_at(user_, path);
        return o.is_object() && o.value("status", "") == "A";
    }

    // Every content the service holds.
    std::set<std::string> service_contents() {
        std::set<std::string> out;
        const Json tree = double_->tree(user_);
        for (const auto& o : tree["objects"]) {
            if (o.value("objectType", "") == "FE")
                out.insert(double_->content(user_, o["path"].get<std::string>()));
        }
        return out;
    }

    fs::path downloads() const { return app_files() / "temp"; }

    std::vector<std::string> partials() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(downloads())) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".download")) out.push_back(name);
        }
        return out;
    }
};

// A file swapped for a link to a file outside the sync folder after the
// upload worker checked it and before it opens it: the outside file's
// bytes never reach the service, new file or edit, small or chunked.
TEST_F(LocalRaces, FileSwappedForALinkBeforeItsUploadSendsNothingOfTheLinkedFile) {
    synced(Json::array({{{"path", "D/known.txt"}, {"type", "file"}, {"content", "known"}}}));
    const std::string secret = "the secret outside the sync folder";
    const fs::path outside = tmp() / "outside";
    write_file(outside / "small.txt", secret);
    write_file(outside / "large.bin", std::string(6 * 1048576, 's'));
    write_file(at("D/known.txt"), "known, edited here");
    write_file(at("D/new.txt"), "a new file");
    write_file(at("D/big.bin"), std::string(6 * 1048576 + 7, 'b'));
    const std::map<std::string, fs::path> swaps = {
        {at("D/known.txt").string(), outside / "small.txt"},
        {at("D/new.txt").string(), outside / "small.txt"},
        {at("D/big.bin").string(), outside / "large.bin"}};
    std::set<std::string> swapped;
    upload_event_worker::set_before_open([&](const std::string& path) {
        const auto it = swaps.find(path);
        if (it == swaps.end() || !swapped.insert(path).second) return;
        fs::remove(path);
        fs::create_symlink(it->second, path);
    });
    sync_up();
    EXPECT_EQ(swapped.size(), 3u);
    const auto contents = service_contents();
    EXPECT_EQ(contents.count(secret), 0u);
    EXPECT_EQ(contents.count(std::string(6 * 1048576, 's')), 0u);
    const Json tree = double_->tree(user_);
    for (const auto& o : tree["objects"]) {
        EXPECT_NE(o.value("sizeInBytes", Json(0)), Json(6 * 1048576)) << o.dump();
    }
    // The links stay as the user made them.
    EXPECT_TRUE(fs::is_symlink(at("D/new.txt")));
    EXPECT_EQ(read_file(outside / "small.txt"), secret);
}

// A file moved over a known one (as an editor saves) is uploaded by the
// change processor itself.  Swapped for a link to a file outside the sync
// folder before it is opened, it sends nothing of the linked file; the one
// left alone goes up with its new content.
TEST_F(LocalRaces, FileSavedOverAKnownOneAndSwappedForALinkSendsNothingOfTheLinkedFile) {
    synced(Json::array({{{"path", "D/known.txt"}, {"type", "file"}, {"content", "known"}},
                        {{"path", "D/other.txt"}, {"type", "file"}, {"content", "other"}}}));
    const std::string secret = "the secret outside the sync folder";
    const fs::path outside = tmp() / "outside";
    write_file(outside / "small.txt", secret);
    for (const char* name : {"D/known.txt", "D/other.txt"}) {
        write_file(at(std::string(name) + ".saving"), std::string(name) + ", saved here");
        fs::rename(at(std::string(name) + ".saving"), at(name));
        local_store::set_nms_events(EventEnum::evt_moved, false,
                                    at(std::string(name) + ".saving").string(), at(name).string());
    }
    int swapped = 0;
    change_event_handler::set_before_open([&](const std::string& path) {
        if (path != at("D/known.txt").string() || swapped++ > 0) return;
        fs::remove(path);
        fs::create_symlink(outside / "small.txt", path);
    });
    drain();
    EXPECT_EQ(swapped, 1);
    EXPECT_EQ(service_contents().count(secret), 0u);
    EXPECT_EQ(double_->content(user_, "D/known.txt"), "known");
    EXPECT_EQ(double_->content(user_, "D/other.txt"), "D/other.txt, saved here");
    // The link stays as the user made it.
    EXPECT_TRUE(fs::is_symlink(at("D/known.txt")));
    EXPECT_EQ(read_file(outside / "small.txt"), secret);
}

// The folder holding a file swapped for a link to a folder outside the sync
// folder that holds a secret file of the same name, just before each read
// of the file (lock test, open, content check, the change processor's own
// upload), resolved by the kernel or by the walk: the secret never reaches
// the service, the outside folder is left as it was, and a file elsewhere
// goes up as usual.
TEST_F(LocalRaces, FolderSwappedForALinkAtAnyReadOfItsFileSendsNothingFromBehindIt) {
    const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- for no service";
    const auto steps = read_steps();
    Json items = Json::array();
    for (const char* way : {"kernel", "walk"}) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Known, with the secret's size: the content check reads it.
            items.push_back({{"path", std::string(way) + "/S" + std::to_string(i) + "/id_rsa"},
                             {"type", "file"},
                             {"content", std::string(secret.size(), 'k')}});
        }
    }
    synced(items);
    const fs::path outside = tmp() / "dot-ssh";
    write_file(outside / "id_rsa", secret);
    for (const char* way : {"kernel", "walk"}) {
        SCOPED_TRACE(way);
        utils::set_walk_below_only(std::string(way) == "walk");
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].name);
            const std::string folder = std::string(way) + "/S" + std::to_string(i);
            const fs::path file = at(folder + "/id_rsa");
            const std::string plain = std::string(way) + "/plain-" + std::to_string(i) + ".txt";
            write_file(at(plain), "an edit elsewhere");
            bool swapped = false;
            clear_read_steps();
            steps[i].hook([&](const std::string& path) {
                if (path != file.string() || swapped) return;
                swapped = true;
                fs::remove_all(at(folder));
                fs::create_symlink(outside, at(folder));
            });
            const std::string edit(secret.size(), 'e');
            if (i == steps.size() - 1) {
                // Saved over the known file, as an editor saves.
                write_file(at(folder + "/id_rsa.saving"), edit);
                fs::rename(at(folder + "/id_rsa.saving"), file);
                local_store::set_nms_events(EventEnum::evt_moved, false,
                                            at(folder + "/id_rsa.saving").string(), file.string());
                drain();
            } else {
                // Of the same size: the content check reads it, then the
                // upload worker.
                write_file(file, edit);
            }
            sync_up();
            EXPECT_TRUE(swapped);
            EXPECT_EQ(service_contents().count(secret), 0u);
            EXPECT_EQ(double_->content(user_, plain), "an edit elsewhere");
            EXPECT_TRUE(fs::is_symlink(at(folder)));
            EXPECT_EQ(read_file(outside / "id_rsa"), secret);
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        }
    }
    clear_read_steps();
}

// A FIFO put in a file's place just before each read of it: no worker waits
// for a writer (the test's watchdog bounds the run), the FIFO is left as it
// is, and a file elsewhere goes up as usual.
TEST_F(LocalRaces, FifoSwappedInAtAnyReadOfAFileHoldsNoWorker) {
    const auto steps = read_steps();
    Json items = Json::array();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        items.push_back({{"path", "F" + std::to_string(i) + "/data.bin"},
                         {"type", "file"},
                         {"content", "recorded"}});
    }
    synced(items);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        const std::string folder = "F" + std::to_string(i);
        const fs::path file = at(folder + "/data.bin");
        const std::string plain = folder + "/plain.txt";
        write_file(at(plain), "an edit elsewhere");
        bool swapped = false;
        clear_read_steps();
        steps[i].hook([&](const std::string& path) {
            if (path != file.string() || swapped) return;
            swapped = true;
            fs::remove(path);
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        });
        if (i == steps.size() - 1) {
            write_file(at(folder + "/data.bin.saving"), "saved!!!");
            fs::rename(at(folder + "/data.bin.saving"), file);
            local_store::set_nms_events(EventEnum::evt_moved, false,
                                        at(folder + "/data.bin.saving").string(), file.string());
            drain();
        } else {
            write_file(file, "edited!!");  // the recorded size
        }
        sync_up(std::chrono::seconds(10));
        EXPECT_TRUE(swapped);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file)));
        EXPECT_EQ(double_->content(user_, plain), "an edit elsewhere");
    }
    clear_read_steps();
}

// A folder renamed here that the watcher reported as a new folder and
// moves of the files it held, with no move of the folder: it reaches the
// service as one move of the folder, and the old name is not made again.
TEST_F(LocalRaces, FolderRenameSeenAsNewFolderAndFileMovesGoesUpAsOneMove) {
    Json items = Json::array();
    for (int i = 0; i < 4; ++i) {
        items.push_back({{"path", "Music/Live/file-0" + std::to_string(i) + ".txt"},
                         {"type", "file"},
                         {"content", "track " + std::to_string(i)}});
    }
    items.push_back({{"path", "Music/Live/Sub/deep.txt"}, {"type", "file"}, {"content", "deep"}});
    items.push_back({{"path", "Music/other.txt"}, {"type", "file"}, {"content", "other"}});
    synced(items);
    const std::string live_key = key_of("Music/Live");
    fs::rename(at("Music/Live"), at("Music/Concerts"));
    local_store::set_nms_events(EventEnum::evt_create, true, at("Music/Concerts").string(),
                                std::nullopt);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "/file-0" + std::to_string(i) + ".txt";
        local_store::set_nms_events(EventEnum::evt_moved, false, at("Music/Live").string() + name,
                                    at("Music/Concerts").string() + name);
    }
    drain();
    EXPECT_FALSE(on_service("Music/Live"));
    EXPECT_EQ(double_->object_at(user_, "Music/Concerts").value("objectKey", ""), live_key);
    EXPECT_EQ(double_->content(user_, "Music/Concerts/Sub/deep.txt"), "deep");
    sync_down();
    EXPECT_FALSE(fs::exists(at("Music/Live")));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    sync_both();
    EXPECT_FALSE(fs::exists(at("Music/Live")));
    EXPECT_FALSE(on_service("Music/Live"));
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

// The same events where the old folder is not simply renamed: it still
// stands here (files moved out of it into a new folder), or one of its
// files went away (deleted after the rename).  Nothing the user still has
// is removed; an old folder emptied and gone here goes from the service.
TEST_F(LocalRaces, NewFolderAndFileMovesThatAreNoRenameKeepWhatTheUserHas) {
    for (const bool old_kept : {true, false}) {
        SCOPED_TRACE(old_kept ? "the old folder stays" : "a file of it was deleted");
        const std::string base = old_kept ? "K" : "G";
        synced(Json::array({{{"path", base + "/Old/a.txt"}, {"type", "file"}, {"content", "a"}},
                            {{"path", base + "/Old/b.txt"}, {"type", "file"}, {"content", "b"}},
                            {{"path", base + "/Old/c.txt"}, {"type", "file"}, {"content", "c"}}}));
        const fs::path old_folder = at(base + "/Old"), new_folder = at(base + "/New");
        fs::create_directories(new_folder);
        fs::rename(old_folder / "a.txt", new_folder / "a.txt");
        fs::rename(old_folder / "b.txt", new_folder / "b.txt");
        if (old_kept) {
            fs::rename(old_folder / "c.txt", new_folder / "c.txt");
        } else {
            fs::remove(old_folder / "c.txt");
            fs::remove(old_folder);
        }
        local_store::set_nms_events(EventEnum::evt_create, true, new_folder.string(), std::nullopt);
        for (const char* name : {"/a.txt", "/b.txt"}) {
            local_store::set_nms_events(EventEnum::evt_moved, false, old_folder.string() + name,
                                        new_folder.string() + name);
        }
        if (old_kept) {
            local_store::set_nms_events(EventEnum::evt_moved, false, old_folder.string() + "/c.txt",
                                        new_folder.string() + "/c.txt");
        } else {
            local_store::set_nms_events(EventEnum::evt_delete, false,
                                        old_folder.string() + "/c.txt", std::nullopt);
            // The watcher saw the old folder: its removal is reported too.
            local_store::set_nms_events(EventEnum::evt_delete, true, old_folder.string(),
                                        std::nullopt);
        }
        drain();
        sync_down();
        EXPECT_EQ(fs::is_directory(old_folder), old_kept);
        EXPECT_EQ(on_service(base + "/Old"), old_kept);
        EXPECT_FALSE(on_service(base + "/Old/c.txt"));
        EXPECT_EQ(double_->content(user_, base + "/New/b.txt"), "b");
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    }
}

// Folders holding files renamed again and again while the watcher is busy
// with hundreds of other changes (hidden files it looks at and leaves, and
// a few new files): after each round both trees are equal and no old name
// is left on either side.
TEST_F(LocalRaces, FolderRenamesWhileTheWatcherIsBusyLeaveBothTreesEqual) {
    Json items = Json::array();
    for (int i = 0; i < 4; ++i) {
        items.push_back({{"path", "Music/L0/file-" + std::to_string(i) + ".txt"},
                         {"type", "file"},
                         {"content", "track " + std::to_string(i)}});
    }
    synced(items);
    std::vector<std::string> noise;  // hidden files: watched, never synced
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string from = "Music/L" + std::to_string(round);
        const std::string to = "Music/L" + std::to_string(round + 1);
        watcher::start_orvacloud_watcher(user_);
        const auto busy = [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                const std::string n = std::to_string(i);
                noise.push_back(".noise-" + std::to_string(round) + "-" + n);
                write_file(at(noise.back()), "busy " + n);
                if (i % 40 == 0) write_file(at("Busy/R" + std::to_string(round) + "/f" + n), n);
            }
        };
        busy(0, 200);
        fs::rename(at(from), at(to));
        busy(200, 400);
        watcher::stop_orvacloud_watcher();
        sync_up();
        sync_down();
        EXPECT_FALSE(fs::exists(at(from)));
        EXPECT_FALSE(on_service(from));
        EXPECT_EQ(double_->content(user_, to + "/file-2.txt"), "track 2");
        EXPECT_EQ(differences(noise), std::vector<std::string>{});
        if (HasFailure()) break;
    }
}

// A folder renamed and another removed here just before a delta run ends,
// before the watcher reports either: no run makes them again, while the
// folders the service's changes bring are made.  The rename and the
// removal then reach the service.
TEST_F(LocalRaces, FolderRenamedOrRemovedJustBeforeTheRunsEndIsNotMadeAgain) {
    synced(Json::array({{{"path", "Music/Live/track.txt"}, {"type", "file"}, {"content", "live"}},
                        {{"path", "Code/src/lib/x.cpp"}, {"type", "file"}, {"content", "x"}},
                        {{"path", "Code/src/main.cpp"}, {"type", "file"}, {"content", "main"}},
                        {{"path", "Keep/Empty"}, {"type", "folder"}}}));
    double_->change(user_, {{"op", "add"}, {"path", "New/Deep"}, {"type", "folder"}});
    double_->change(user_, {{"op", "add"}, {"path", "New/f.txt"}, {"content", "new"}});
    double_->change(user_, {{"op", "add"}, {"path", "Keep/Empty/Sub"}, {"type", "folder"}});
    sync_down();
    EXPECT_TRUE(fs::is_directory(at("New/Deep")));
    EXPECT_TRUE(fs::is_directory(at("Keep/Empty/Sub")));
    EXPECT_EQ(read_file(at("New/f.txt")), "new");

    // (Nothing the client makes meanwhile may take the inode of the removed
    // folder: the watcher would see it moved there.)
    fs::rename(at("Music/Live"), at("Music/Live 2023"));
    fs::remove_all(at("Code/src/lib"));
    sync_down();
    EXPECT_FALSE(fs::exists(at("Music/Live")));
    EXPECT_FALSE(fs::exists(at("Code/src/lib")));

    sync_both();
    EXPECT_FALSE(fs::exists(at("Music/Live")));
    EXPECT_FALSE(fs::exists(at("Code/src/lib")));
    EXPECT_FALSE(on_service("Music/Live"));
    EXPECT_FALSE(on_service("Code/src/lib"));
    EXPECT_EQ(double_->content(user_, "Music/Live 2023/track.txt"), "live");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// Synced files edited here (one saved through a temporary file, as editors
// save) whose edits the change processor has handed to the upload worker,
// then moved up a folder, renamed, deleted, or left in a folder (of a
// name with accents) that is renamed, before the upload: the moves and renames reach the service as
// moves of the same objects, which then take the edits; the deleted file
// leaves the service.  Nothing is left at the old places on either side.
// So also when the upload worker takes the edits up before the watcher
// reports what the user did.
TEST_F(LocalRaces, KnownFileMovedOrDeletedBeforeItsEditGoesUp) {
    for (const bool upload_first : {false, true}) {
        SCOPED_TRACE(upload_first ? "the upload worker first" : "the watcher first");
        const std::string b = upload_first ? "U" : "W";
        synced(Json::array(
            {{{"path", b + "/C/saved.txt"}, {"type", "file"}, {"content", "saved, was"}},
             {{"path", b + "/edited.txt"}, {"type", "file"}, {"content", "edited, was"}},
             {{"path", b + "/gone.txt"}, {"type", "file"}, {"content", "gone, was"}},
             {{"path", b + "/Déjà/inner.txt"}, {"type", "file"}, {"content", "inner, was"}}}));
        const std::string saved_key = key_of(b + "/C/saved.txt"),
                          edited_key = key_of(b + "/edited.txt"),
                          inner_key = key_of(b + "/Déjà/inner.txt");
        write_file(at(b + "/C/.saved.txt.swp"), "saved through a temporary file");
        fs::rename(at(b + "/C/.saved.txt.swp"), at(b + "/C/saved.txt"));
        write_file(at(b + "/edited.txt"), "edited in place");
        write_file(at(b + "/gone.txt"), "edited, then deleted");
        write_file(at(b + "/Déjà/inner.txt"), "edited, then its folder renamed");
        local_store::cache_object_metadata();
        watcher::start_orvacloud_watcher(user_);
        watcher::stop_orvacloud_watcher();
        change_event_handler::process_nms_events(user_, "Test", sync_engine::state().mutex);
        ASSERT_EQ(rows_of("SELECT count(*) FROM upload_events"), 4);

        fs::rename(at(b + "/C/saved.txt"), at(b + "/saved.txt"));
        fs::rename(at(b + "/edited.txt"), at(b + "/renamed.txt"));
        fs::remove(at(b + "/gone.txt"));
        fs::rename(at(b + "/Déjà"), at(b + "/E"));
        if (upload_first)
            upload_event_worker::process_upload_events(user_, sync_engine::state().mutex);
        sync_both();

        EXPECT_EQ(key_of(b + "/saved.txt"), saved_key);
        EXPECT_EQ(double_->content(user_, b + "/saved.txt"), "saved through a temporary file");
        EXPECT_EQ(key_of(b + "/renamed.txt"), edited_key);
        EXPECT_EQ(double_->content(user_, b + "/renamed.txt"), "edited in place");
        EXPECT_EQ(key_of(b + "/E/inner.txt"), inner_key);
        EXPECT_EQ(double_->content(user_, b + "/E/inner.txt"), "edited, then its folder renamed");
        for (const std::string old : {"/C/saved.txt", "/edited.txt", "/gone.txt", "/Déjà"}) {
            EXPECT_FALSE(on_service(b + old)) << old;
            EXPECT_FALSE(fs::exists(at(b + old))) << old;
        }
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    }
}

// A synced file edited and its folder moved into a new folder, as the
// watcher reports them, with the folder's move ahead of the creation of
// the folder it goes into (requeued behind it, as a busy queue does), and
// the file renamed before the change processor's turn.  The edit waits
// behind the folder's move (the file's record is still at its old place)
// and goes up with the rename the watcher reports next; dropped as "moved
// or deleted", it would never reach the service.
TEST_F(LocalRaces, EditOfAFileWhoseFolderMoveStillWaitsGoesUpWithItsRename) {
    synced(Json::array({{{"path", "Q/f.txt"}, {"type", "file"}, {"content", "was"}},
                        {{"path", "Q/other.txt"}, {"type", "file"}, {"content", "other"}}}));
    const std::string key = key_of("Q/f.txt");
    write_file(at("Q/f.txt"), "was, and edited");
    fs::create_directories(at("N"));
    fs::rename(at("Q"), at("N/Q"));
    local_store::cache_object_metadata();
    watcher::start_orvacloud_watcher(user_);
    watcher::stop_orvacloud_watcher();
    const auto db = DesktopDB::get_instance();
    ASSERT_EQ(rows_of("SELECT count(*) FROM nms_events WHERE is_dir=1 AND event_id=" +
                      std::to_string(static_cast<int>(EventEnum::evt_create))),
              1);
    db->delete_query("DELETE FROM nms_events WHERE is_dir=1 AND event_id=?",
                     {static_cast<std::int64_t>(EventEnum::evt_create)});
    local_store::set_nms_events(EventEnum::evt_create, true, at("N").string(), std::nullopt);
    fs::rename(at("N/Q/f.txt"), at("N/Q/g.txt"));
    drain();
    sync_both();

    EXPECT_EQ(key_of("N/Q/g.txt"), key);
    EXPECT_EQ(double_->content(user_, "N/Q/g.txt"), "was, and edited");
    EXPECT_FALSE(on_service("Q"));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// A new file with the device and number of a file the client put where the
// watcher had not looked yet is that file moved by the user only while it
// holds what its record holds: a number the client freed itself (the file
// taken off for a download), or one a new file with other bytes took, makes
// no move of the recorded item.
TEST_F(LocalRaces, NewFileWithTheNumberOfAnUnseenFileIsItsMoveOnlyWithItsContent) {
    struct Case {
        const char* what;
        bool freed_by_client;
        const char* bytes;  // written in place, or nullptr
        bool is_move;
    };
    const Case cases[] = {{"moved by the user", false, nullptr, true},
                          {"the number freed by the client", true, nullptr, false},
                          {"the number taken by other bytes", false, "other bytes", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = "N" + std::to_string(n++);
        synced(
            Json::array({{{"path", b + "/placed.txt"}, {"type", "file"}, {"content", "placed"}}}));
        const std::string key = key_of(b + "/placed.txt");
        const std::string placed = at(b + "/placed.txt").string(),
                          now = at(b + "/now.txt").string();
        watcher::note_unseen_item(placed, key);
        if (c.freed_by_client) watcher::note_own_removal(placed);
        fs::create_hard_link(placed, now);
        fs::remove(placed);
        if (c.bytes) std::ofstream(now, std::ios::trunc) << c.bytes;
        local_store::set_nms_events(EventEnum::evt_create, false, now, std::nullopt);
        drain();
        EXPECT_EQ(key_of(b + "/now.txt") == key, c.is_move);
        EXPECT_EQ(on_service(b + "/placed.txt"), !c.is_move);
        EXPECT_EQ(double_->content(user_, b + "/now.txt"), c.bytes ? c.bytes : "placed");
        watcher::take_own_removal(placed);
        watcher::take_unseen_items();
    }
}

// The client moved a file on to follow the service and took it off there
// for the download of its newer version.  A new file that took the number
// it freed, reported as the file moved from where the watcher saw it, is no
// move of it: the newer version still comes down, and the new file goes up
// as new.
TEST_F(LocalRaces, NewFileWithTheNumberOfAFileTheClientTookOffIsNoMoveOfIt) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E/e.txt"}, {"type", "file"}, {"content", "echo"}}}));
    double_->change(user_, {{"op", "move"}, {"path", "D/a.txt"}, {"to", "E"}});
    double_->change(user_, {{"op", "modify"}, {"path", "E/a.txt"}, {"content", "alpha, new"}});
    run_delta();
    ASSERT_FALSE(fs::exists(at("D/a.txt")));
    ASSERT_FALSE(fs::exists(at("E/a.txt")));
    write_file(at("E/g.txt"), "golf, new here");
    watcher::OrvaCloudEventHandler handler;
    handler.dispatch(polling::FileSystemEvent{polling::EventKind::moved, at("D/a.txt").string(),
                                              at("E/g.txt").string(), false});
    drain();
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    sync_engine::download_objects(user_, false, false);
    sync_both();
    EXPECT_EQ(read_file(at("E/a.txt")), "alpha, new");
    EXPECT_EQ(double_->content(user_, "E/a.txt"), "alpha, new");
    EXPECT_EQ(double_->content(user_, "E/g.txt"), "golf, new here");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The client renamed a file following the service, brought down its newer
// version (freeing the number the watcher last saw it with) and a new file
// that took that number, then moved the file on; the user deletes it
// before the watcher looks.  The watcher's report pairs the old place with
// the new file by that number: no file moved.  The user's deletion goes up
// and the new file stays as it came.
TEST_F(LocalRaces, NewFileWithTheNumberOfAFileTheClientRenamedAndReplacedIsNoMoveOfIt) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                        {{"path", "E/e.txt"}, {"type", "file"}, {"content", "echo"}}}));
    double_->change(user_, {{"op", "rename"}, {"path", "D/a.txt"}, {"name", "b.txt"}});
    run_delta();
    ASSERT_EQ(read_file(at("D/b.txt")), "alpha");
    double_->change(user_, {{"op", "modify"}, {"path", "D/b.txt"}, {"content", "alpha, new"}});
    double_->change(user_, {{"op", "add"}, {"path", "E/c.txt"}, {"content", "charlie"}});
    run_delta();
    sync_engine::download_objects(user_, false, false);
    ASSERT_EQ(read_file(at("D/b.txt")), "alpha, new");
    ASSERT_EQ(read_file(at("E/c.txt")), "charlie");
    double_->change(user_, {{"op", "move"}, {"path", "D/b.txt"}, {"to", "E"}});
    run_delta();
    ASSERT_TRUE(fs::exists(at("E/b.txt")));
    fs::remove(at("E/b.txt"));
    watcher::OrvaCloudEventHandler handler;
    handler.dispatch(polling::FileSystemEvent{polling::EventKind::moved, at("D/a.txt").string(),
                                              at("E/c.txt").string(), false});
    drain();
    sync_both();
    EXPECT_EQ(read_file(at("E/c.txt")), "charlie");
    EXPECT_EQ(double_->content(user_, "E/c.txt"), "charlie");
    const Json deleted = double_->object_at(user_, "E/b.txt");
    EXPECT_TRUE(!deleted.is_object() || deleted.value("status", "") == "T") << deleted.dump();
    EXPECT_FALSE(double_->object_at(user_, "E/c (1).txt").is_object());
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

// The user deletes a file; a download placed meanwhile takes its number,
// and the user renames the folder of one or the other before the watcher
// looks.  The watcher's report names the places after the folders' new
// names, which the records do not follow until the folders' moves are
// sent, and pairs the deleted file with the downloaded one by that number:
// no file moved.  The user's deletion goes up, and the downloaded file
// stays as it came, under its own name.
TEST_F(LocalRaces, DownloadWithTheNumberOfAFileDeletedBesideARenamedFolderIsNoMoveOfIt) {
    Json items = Json::array();
    for (const char* side : {"a", "b"}) {
        const std::string top(side);
        items.push_back({{"path", top + "/X/F/Sub/x.txt"}, {"type", "file"}, {"content", "x-ray"}});
        items.push_back({{"path", top + "/R/Y/y.txt"}, {"type", "file"}, {"content", "yankee"}});
    }
    synced(items);
    for (const bool deleted_in_renamed : {true, false}) {
        SCOPED_TRACE(deleted_in_renamed ? "the deleted file's folder renamed"
                                        : "the downloaded file's folder renamed");
        const std::string top = deleted_in_renamed ? "a/" : "b/";
        double_->change(user_, {{"op", "add"}, {"path", top + "R/Y/r.txt"}, {"content", "romeo"}});
        run_delta();
        sync_engine::download_objects(user_, false, false);
        ASSERT_EQ(read_file(at(top + "R/Y/r.txt")), "romeo");
        const std::string from = top + (deleted_in_renamed ? "X/F" : "R/Y");
        const std::string to = top + (deleted_in_renamed ? "X/G" : "R/Z");
        fs::rename(at(from), at(to));
        const std::string deleted = top + (deleted_in_renamed ? "X/G/Sub/x.txt" : "X/F/Sub/x.txt");
        const std::string placed = top + (deleted_in_renamed ? "R/Y/r.txt" : "R/Z/r.txt");
        fs::remove(at(deleted));
        watcher::OrvaCloudEventHandler handler;
        handler.begin_changes({{at(from).string(), at(to).string()}});
        handler.dispatch(polling::FileSystemEvent{polling::EventKind::moved, at(from).string(),
                                                  at(to).string(), true});
        handler.dispatch(polling::FileSystemEvent{polling::EventKind::moved, at(deleted).string(),
                                                  at(placed).string(), false});
        drain();
        sync_both();
        EXPECT_EQ(read_file(at(placed)), "romeo");
        EXPECT_EQ(double_->content(user_, placed), "romeo");
        const std::string clash = placed.substr(0, placed.size() - 4) + " (1).txt";
        EXPECT_FALSE(double_->object_at(user_, clash).is_object());
        const Json gone = double_->object_at(user_, deleted);
        EXPECT_TRUE(!gone.is_object() || gone.value("status", "") == "T") << gone.dump();
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    }
}

// A partial download that no queued download uses (its file came down as
// the copy of another object's content, or the object went) is removed at
// the worker's next start; the partial of a file still queued (held back
// too) stays to be resumed, and nothing else of the folder is touched.
TEST_F(LocalRaces, PartialDownloadsNoQueuedDownloadUsesAreRemoved) {
    synced(Json::array({{{"path", "A/done.txt"}, {"type", "file"}, {"content", "done"}},
                        {{"path", "A/held.txt"}, {"type", "file"}, {"content", "held back"}}}));
    const auto item_of = [&](const std::string& path) {
        download::DownloadItem item;
        item.object_key = key_of(path);
        item.file_hash = col(item.object_key, "file_hash").opt_text();
        return download::download_file_path(downloads(), item);
    };
    const fs::path done = item_of("A/done.txt"), held = item_of("A/held.txt");
    write_file(done, "do");
    write_file(held, "held");
    write_file(downloads() / "gone-object-0123.download", "stale");
    write_file(downloads() / "orvacloud-update-ab12" / "installer.bin", "not ours to remove");
    DesktopDB::get_instance()->update_query(
        "UPDATE object_download SET is_downloaded=0, download_priority=5 WHERE object_key=?",
        {key_of("A/held.txt")});
    sync_engine::download_objects(user_, false, false);
    EXPECT_EQ(partials(), std::vector<std::string>{held.filename().string()});
    EXPECT_TRUE(fs::exists(downloads() / "orvacloud-update-ab12" / "installer.bin"));
    EXPECT_EQ(read_file(at("A/held.txt")), "held back");
}

// A file removed here whose newer version, listed by an earlier run, the
// download worker puts back: the removal is dropped unsent, and what the
// other device did to the file afterwards (edited it again and renamed it,
// renamed or moved it) comes down onto it.  The download comes before the
// run that lists those changes, or during it, at its first entry.
TEST_F(LocalRaces, FileRemovedHereThatCameBackNewerTakesWhatIsDoneToItThere) {
    struct Case {
        const char* name;
        bool during_the_run, edited, moved;
    };
    const Case cases[] = {{"BE", false, true, false},
                          {"BR", false, false, false},
                          {"RR", true, false, false},
                          {"RM", true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b = c.name, was = b + "/Docs/a.txt";
        synced(Json::array({{{"path", was}, {"type", "file"}, {"content", "one, " + b}},
                            {{"path", b + "/Out"}, {"type", "folder"}}}));
        double_->change(user_, {{"op", "modify"}, {"path", was}, {"content", "two, " + b}});
        run_delta();
        ASSERT_TRUE(queued_for_download(key_of(was)));
        fs::remove(at(was));
        local_store::cache_object_metadata();
        watcher::start_orvacloud_watcher(user_);
        watcher::stop_orvacloud_watcher();
        if (!c.during_the_run) sync_engine::download_objects(user_, false, false);
        if (c.edited) {
            double_->change(user_, {{"op", "modify"}, {"path", was}, {"content", "three, " + b}});
        }
        if (c.moved) {
            double_->change(user_, {{"op", "move"}, {"path", was}, {"to", b + "/Out"}});
        } else {
            double_->change(user_, {{"op", "rename"}, {"path", was}, {"name", "b.txt"}});
        }
        bool placed = !c.during_the_run;
        sync_engine::set_delta_hooks({nullptr, [&](std::size_t) {
                                          if (std::exchange(placed, true)) return;
                                          sync_engine::download_objects(user_, false, false);
                                      }});
        run_delta();
        sync_engine::set_delta_hooks({});
        EXPECT_TRUE(placed);
        sync_engine::download_objects(user_, false, false);
        sync_both();
        const std::string now = b + (c.moved ? "/Out/a.txt" : "/Docs/b.txt");
        const std::string content = (c.edited ? "three, " : "two, ") + b;
        ASSERT_TRUE(on_service(now));
        EXPECT_EQ(double_->content(user_, now), content);
        EXPECT_EQ(read_file(at(now)), content);
        EXPECT_FALSE(fs::exists(at(was)));
        EXPECT_EQ(differences(), std::vector<std::string>{});
        EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
    }
}

// The client follows the service's move of a file and records its newer
// version, whose download is given up as the other device edits the file
// on.  Stopped before the watcher looked, it no longer knows the move as
// its own, and the watcher then reports the file moved.  The file holds
// the version synced before: no edit of the user's, it never goes up over
// the service's, and the newer version comes down.
TEST_F(LocalRaces, FileTheClientMovedHoldingTheVersionBeforeAGivenUpDownloadIsNoEdit) {
    synced(Json::array({{{"path", "D/a.txt"}, {"type", "file"}, {"content", "one"}},
                        {{"path", "D/Out"}, {"type", "folder"}}}));
    double_->change(user_, {{"op", "modify"}, {"path", "D/a.txt"}, {"content", "two, longer"}});
    double_->change(user_, {{"op", "move"}, {"path", "D/a.txt"}, {"to", "D/Out"}});
    run_delta();
    ASSERT_EQ(read_file(at("D/Out/a.txt")), "one");
    const std::string last = "three, the other device's last edit";
    double_->change(user_, {{"op", "modify"}, {"path", "D/Out/a.txt"}, {"content", last}});
    sync_engine::download_objects(user_, false, false);
    ASSERT_EQ(read_file(at("D/Out/a.txt")), "one");  // given up: not what was recorded
    watcher::forget_own_moves();                     // a new session's watcher
    sync_both();
    EXPECT_EQ(double_->content(user_, "D/Out/a.txt"), last);
    EXPECT_EQ(read_file(at("D/Out/a.txt")), last);
    EXPECT_FALSE(fs::exists(at("D/a.txt")));
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_EQ(record_mismatches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvacloud::testing
