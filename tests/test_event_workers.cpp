// The upload and backup workers against the service double on real
// temporary folders: files uploaded and recorded, a full storage holding
// every upload back, the backup area mirroring a backup folder, and rows
// that keep failing leaving the queue instead of holding it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "backup_event_worker/worker.h"
#include "base/database.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "orvacloud_services/upload.h"
#include "queue_workers/queue_workers.h"
#include "shared_state/state.h"
#include "support/event_codes.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"
#include "sync_engine/workers.h"
#include "upload_event_worker/activity.h"
#include "upload_event_worker/pacing.h"
#include "upload_event_worker/worker.h"
#include "utils/files.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;
using database::DesktopDB;
using namespace std::chrono_literals;
using testing::write_file;

using testing::kCreate;
using testing::kDelete;
using testing::kModify;
using testing::kMove;

// Waits (polling) until `done` holds; false after the time-out.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class QueueWorkerTest : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        ui_bridge::install(bridge_);
        clear_models();
        local_store::state().caches.clear_all();
        reset_flags();
        upload_event_worker::set_retry_delay(5ms);
        parent_ = (tmp() / "home").string();
        fs::create_directories(parent_);
        ASSERT_EQ(local_store::update_selected_folder_path(user_, parent_), ReturnCode::success);
        root_ = utils::join_path(parent_, local_store::sync_folder_name(user_));
        fs::create_directories(root_);
        Json root{{"objectKey", double_->tree(user_)["rootKey"]},
                  {"objectName", local_store::sync_folder_name(user_)},
                  {"objectType", "FU"},
                  {"status", "A"},
                  {"mimeType", "folder"}};
        local_store::store_object_record(1, true, parent_, std::nullopt, root);
    }
    void TearDown() override {
        reset_flags();
        upload_event_worker::set_retry_delay(0ms);
        clear_models();
        ui_bridge::install(nullptr);
        AccountClientTest::TearDown();
    }
    static void reset_flags() {
        auto& ts = initialize::thread_state();
        ts.suspend = false;
        ts.manual_pause = false;
        ts.network_pause = false;
        ts.suspend_upload = false;
    }
    static void clear_models() {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        m.display_data.clear();
        m.backup_display_data.clear();
        m.tray_rv_data.clear();
    }

    // Runs `worker` on its own thread until it returns by itself, or until
    // `stop_when` holds (then `suspend` asks it to stop).  True when it
    // returned by itself.
    bool run_worker(const std::function<void()>& worker,
                    const std::function<bool()>& stop_when = nullptr) {
        std::atomic<bool> ended{false};
        std::thread pass([&] {
            worker();
            ended = true;
        });
        eventually([&] { return ended || (stop_when && stop_when()); });
        const bool by_itself = ended;
        initialize::thread_state().suspend = true;
        pass.join();
        initialize::thread_state().suspend = false;
        return by_itself;
    }
    bool run_upload(const std::function<bool()>& stop_when = nullptr) {
        return run_worker([&] { upload_event_worker::process_upload_events(user_, mutex_); },
                          stop_when);
    }

    std::string at(const std::string& rel) const { return utils::join_path(root_, rel); }
    std::int64_t count(const std::string& sql) {
        return DesktopDB::get_instance()->select_query(sql)[0][0].as_int();
    }
    std::size_t requests(const std::string& route) { return double_->requests(route).size(); }
    // A file of the sync folder as the service and the store know it.
    void known_file(const std::string& rel, const std::string& content) {
        double_->seed(user_,
                      Json::array({{{"path", rel}, {"type", "file"}, {"content", content}}}));
        Json o = double_->object_at(user_, rel);
        local_store::store_object_record(1, false, utils::local_dirname(at(rel)),
                                         o["hash"].get<std::string>(), o);
        // Downloaded: the recorded version is the one on disk.
        DesktopDB::get_instance()->insert_query(
            "INSERT OR REPLACE INTO object_download(object_name, object_key, path, "
            "size_in_bytes, file_hash, is_downloaded) VALUES(?,?,?,?,?,1)",
            {o["objectName"].get<std::string>(), o["objectKey"].get<std::string>(),
             utils::local_dirname(at(rel)), o["sizeInBytes"].get<std::int64_t>(),
             o["hash"].get<std::string>()});
        write_file(at(rel), content);
        double_->clear_requests();
    }
    std::vector<Json> rows(bool backup) {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        return backup ? m.backup_display_data : m.display_data;
    }
    std::vector<std::string> statuses(bool backup) {
        std::vector<std::string> out;
        for (const auto& r : rows(backup)) out.push_back(r.value("file_status", ""));
        return out;
    }

    std::shared_ptr<testing::RecordingBridge> bridge_ =
        std::make_shared<testing::RecordingBridge>();
    std::mutex mutex_;
    std::string parent_;
    std::string root_;
};

// ---- upload worker ----

TEST_F(QueueWorkerTest, QueuedFilesAreUploadedAndRecorded) {
    known_file("same.txt", "unchanged");
    known_file("changed.txt", "old");
    write_file(at("changed.txt"), "new content");
    write_file(at("new.txt"), "hello upload");
    local_store::set_upload_event(kCreate, true, at("Folder"), std::nullopt);  // not a file
    local_store::set_upload_event(kCreate, false, at("new.txt"), std::nullopt);
    local_store::set_upload_event(kModify, false, at("changed.txt"), std::nullopt);
    local_store::set_upload_event(kModify, false, at("same.txt"), std::nullopt);

    ASSERT_TRUE(run_upload());

    EXPECT_TRUE(testing::tree_differences(root_, double_->tree(user_)).empty());
    EXPECT_EQ(requests("singleUploadAPI"), 2u);  // the unchanged file is not sent
    EXPECT_EQ(count("SELECT count(*) FROM upload_events"), 0);
    for (const std::string name : {"new.txt", "changed.txt"}) {
        SCOPED_TRACE(name);
        const Json service = double_->object_at(user_, name);
        const Json stored = *local_store::fetch_object_metadata(false, root_, name);
        EXPECT_EQ(stored.value("objectKey", ""), service.value("objectKey", ""));
        EXPECT_EQ(stored.value("hash", ""), service.value("hash", ""));
        // A new file's row says it was sent from here; a changed one keeps
        // its settled row.
        const std::string settled =
            name == "new.txt" ? " AND is_uploaded=1" : " AND (is_uploaded=1 OR is_downloaded=1)";
        EXPECT_EQ(count("SELECT count(*) FROM object_download WHERE object_key='" +
                        service.value("objectKey", "") + "'" + settled),
                  1);
    }
    const std::string done = "Uploaded from [b][color=#2D65CC][ref=<str>]" +
                             upload_event_worker::folder_text(root_) + "[/ref][/color][/b]";
    EXPECT_EQ(statuses(false), (std::vector<std::string>{done, done}));
    EXPECT_TRUE(logged("names a folder and is dropped"));
    EXPECT_EQ(initialize::state().uploading_cnt, 0);
}

// A name that looks like markup is put into the row escaped, both in the
// upload rows and in the backup rows.
TEST_F(QueueWorkerTest, RowsCarryNamesThatLookLikeMarkupEscaped) {
    const std::string name = "[color=ff0000]a&amp;[b].txt";
    write_file(at(name), "hello");
    local_store::set_upload_event(kCreate, false, at(name), std::nullopt);
    ASSERT_TRUE(run_upload());
    const auto shown = rows(false);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["file_text"], "[b]" + utils::escape_markup(name) + "[/b]");
}

// A full storage holds every upload back, new or changed file, whichever
// code the refusing request carried (a small file goes in one request, a
// large one chunked): the row stays first, one desktop notification, and nothing is sent
// again while the hold lasts.
TEST_F(QueueWorkerTest, FullStorageHoldsUploadsOnBothPathsWithEitherCode) {
    const std::string large(upload::kSingleUploadLimit + 1, 'x');
    for (const bool known : {false, true}) {
        for (const bool chunked : {false, true}) {
            const std::string route = chunked ? "chunkInitiateAPI" : "singleUploadAPI";
            SCOPED_TRACE(std::string(known ? "changed file, " : "new file, ") + route);
            const std::string name =
                std::string(known ? "known-" : "new-") + (chunked ? "large" : "small") + ".txt";
            if (known) known_file(name, "old");
            write_file(at(name), chunked ? large : "content that does not fit");
            double_->set_quota(user_, 0);
            bridge_->clear();
            local_store::set_upload_event(known ? kModify : kCreate, false, at(name), std::nullopt);

            EXPECT_FALSE(run_upload([&] {
                return initialize::thread_state().suspend_upload.load() || requests(route) > 1;
            }));
            EXPECT_TRUE(initialize::thread_state().suspend_upload);
            EXPECT_EQ(requests(route), 1u);
            EXPECT_EQ(count("SELECT count(*) FROM upload_events"), 1);
            EXPECT_EQ(count("SELECT count(*) FROM nms_ignored_events"), 0);
            EXPECT_TRUE(bridge_->calls_of("show_alert").empty());
            ASSERT_EQ(bridge_->calls_of("notify").size(), 1u);
            EXPECT_EQ(bridge_->calls_of("notify")[0].args["title"], "User Storage Full");
            EXPECT_EQ(statuses(false).front(),
                      "[color=#EB4453][ref=<str>]Upload Failed, Storage Full[/ref][/color]");

            DesktopDB::get_instance()->delete_query("DELETE FROM upload_events");
            initialize::thread_state().suspend_upload = false;
            double_->set_quota(user_, 1LL << 40);
            double_->clear_requests();
        }
    }
}

// A changed file that the service keeps refusing goes to the tail and is
// parked for the next delta run after its tries; a new one is parked at
// once.  Neither holds the queue.
TEST_F(QueueWorkerTest, FailingUploadsAreParkedInsteadOfRepeated) {
    known_file("known.txt", "old");
    write_file(at("known.txt"), "refused content");
    write_file(at("new.txt"), "refused too");
    Json refusals = Json::array();
    for (int i = 0; i < 100; ++i) refusals.push_back({{"status", 500}, {"code", "X"}});
    double_->script("singleUploadAPI", refusals);
    local_store::set_upload_event(kModify, false, at("known.txt"), std::nullopt);
    local_store::set_upload_event(kCreate, false, at("new.txt"), std::nullopt);

    ASSERT_TRUE(run_upload([&] { return requests("singleUploadAPI") >= 60; }));

    EXPECT_EQ(count("SELECT count(*) FROM upload_events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM nms_ignored_events WHERE path='upload'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM nms_ignored_events WHERE src_path='" + at("known.txt") +
                    "' AND event_id=" + std::to_string(kModify)),
              1);
    EXPECT_FALSE(initialize::thread_state().suspend_upload);
}

// ---- backup worker ----

class BackupWorkerTest : public QueueWorkerTest {
protected:
    void SetUp() override {
        QueueWorkerTest::SetUp();
        docs_ = tmp() / "backup-home" / "Docs";
        fs::create_directories(docs_);
        auto answer = double_->request(
            "POST", double_->base_url() + "nms/backup/folders/system",
            testing::signed_headers(tokens_, user_),
            Json{{"folderName", "Docs"}, {"parentPath", docs_.parent_path().string()}}.dump());
        ASSERT_EQ(answer.status, 201) << answer.body;
        const Json folder = answer.json()["objects"].back();
        ASSERT_EQ(local_store::add_folder_4_backup(folder, docs_.string(), nullptr),
                  ReturnCode::success);
        double_->clear_requests();
    }
    void queue(std::int64_t kind, bool is_dir, const fs::path& src,
               const std::optional<fs::path>& dest = std::nullopt) {
        ASSERT_EQ(local_store::set_backup_event(
                      kind, is_dir, src.string(),
                      dest ? std::optional<std::string>(dest->string()) : std::nullopt),
                  ReturnCode::success);
    }
    bool run_backup(const std::function<bool()>& stop_when = nullptr) {
        return run_worker([&] { backup_event_worker::process_backup_events(user_, mutex_); },
                          stop_when);
    }
    // The backup area below the backup folder: relative path -> size (-1
    // for a folder).
    std::map<std::string, long long> backed_up() {
        std::map<std::string, long long> out;
        const Json tree = double_->tree(user_, "backup");
        for (const auto& o : tree["objects"]) {
            const std::string path = o.value("path", "");
            const auto at = path.find("/Docs/");
            if (at == std::string::npos) continue;
            const bool folder = o.value("objectType", "") == "BR";
            out[path.substr(at + 6)] = folder ? -1 : o.value("sizeInBytes", -2LL);
        }
        return out;
    }
    fs::path docs_;
};

TEST_F(BackupWorkerTest, MirrorsCreatedChangedMovedAndDeletedItems) {
    write_file(docs_ / "Sub" / "a.txt", "aaa");
    write_file(docs_ / "b.txt", "bb");
    write_file(docs_ / "c.txt", "cccc");
    write_file(docs_ / "r.txt", "r");
    queue(kCreate, false, docs_ / "Sub" / "a.txt");  // before its folder
    queue(kCreate, true, docs_ / "Sub");
    queue(kCreate, true, docs_ / "Sub");  // a folder queued twice is created once
    queue(kCreate, false, docs_ / "b.txt");
    queue(kCreate, false, docs_ / "c.txt");
    queue(kCreate, false, docs_ / "r.txt");
    queue(kCreate, false, docs_ / "vanished.txt");
    queue(kDelete, false, docs_ / "old.txt");
    ASSERT_TRUE(run_backup());

    EXPECT_EQ(backed_up(),
              (std::map<std::string, long long>{
                  {"Sub", -1}, {"Sub/a.txt", 3}, {"b.txt", 2}, {"c.txt", 4}, {"r.txt", 1}}));
    EXPECT_EQ(requests("nmsCreateBackupFolderAPI"), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
    EXPECT_TRUE(logged("of kind 801 is not handled and is dropped"));

    // Changed, renamed, moved; a folder moved in from outside that holds a
    // link loop and a link to a file outside.
    double_->clear_requests();
    write_file(docs_ / "b.txt", "bbbbbb");
    queue(kModify, false, docs_ / "b.txt");
    fs::rename(docs_ / "Sub", docs_ / "Renamed");
    queue(kMove, true, docs_ / "Sub", docs_ / "Renamed");
    fs::rename(docs_ / "c.txt", docs_ / "Renamed" / "c.txt");
    queue(kMove, false, docs_ / "c.txt", docs_ / "Renamed" / "c.txt");
    fs::rename(docs_ / "r.txt", docs_ / "r2.txt");
    queue(kMove, false, docs_ / "r.txt", docs_ / "r2.txt");
    const fs::path outside = tmp() / "elsewhere" / "New";
    write_file(outside / "Deep" / "d.txt", "ddddd");
    write_file(tmp() / "elsewhere" / "secret.txt", "not to be backed up");
    fs::create_directory_symlink(docs_ / "New", outside / "Deep" / "loop");
    fs::create_symlink(tmp() / "elsewhere" / "secret.txt", outside / "link.txt");
    fs::rename(outside, docs_ / "New");
    queue(kMove, true, outside, docs_ / "New");
    queue(kCreate, true, docs_ / "New" / "Deep" / "loop");  // as a watcher might
    ASSERT_TRUE(run_backup());

    EXPECT_EQ(backed_up(), (std::map<std::string, long long>{{"Renamed", -1},
                                                             {"Renamed/a.txt", 3},
                                                             {"Renamed/c.txt", 4},
                                                             {"b.txt", 6},
                                                             {"r2.txt", 1},
                                                             {"New", -1},
                                                             {"New/Deep", -1},
                                                             {"New/Deep/d.txt", 5}}));
    EXPECT_EQ(requests("nmsCreateBackupFolderAPI"), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
    const auto shown = statuses(true);
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "Folder Renamed [b][color=#2D65CC][ref=<str>]Docs[/ref][/color][/b]"),
              shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "File Moved [b][color=#2D65CC][ref=<str>]Renamed[/ref][/color][/b]"),
              shown.end());
    // The records follow the renames and the move.
    EXPECT_FALSE(
        local_store::fetch_backup_object_metadata(false, docs_.string(), "r2.txt")->empty());
    EXPECT_FALSE(
        local_store::fetch_backup_object_metadata(false, (docs_ / "Renamed").string(), "c.txt")
            ->empty());
    EXPECT_FALSE(
        local_store::fetch_backup_object_metadata(false, (docs_ / "Renamed").string(), "a.txt")
            ->empty());
}

// A row that cannot succeed goes to the tail, waits longer each time and
// leaves the queue after its last try; the rows behind it are backed up

// An empty file is backed up like any other, and a file emptied in place
// goes up empty.
TEST_F(BackupWorkerTest, EmptyFilesAreBackedUp) {
    write_file(docs_ / "Pkg" / "__init__.py", "");
    write_file(docs_ / "k.txt", "kept");
    queue(kCreate, true, docs_ / "Pkg");
    queue(kCreate, false, docs_ / "Pkg" / "__init__.py");
    queue(kCreate, false, docs_ / "k.txt");
    ASSERT_TRUE(run_backup());
    EXPECT_EQ(backed_up(), (std::map<std::string, long long>{
                               {"Pkg", -1}, {"Pkg/__init__.py", 0}, {"k.txt", 4}}));

    write_file(docs_ / "k.txt", "");
    queue(kModify, false, docs_ / "k.txt");
    ASSERT_TRUE(run_backup());
    EXPECT_EQ(backed_up(), (std::map<std::string, long long>{
                               {"Pkg", -1}, {"Pkg/__init__.py", 0}, {"k.txt", 0}}));
    EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
}

TEST_F(BackupWorkerTest, RowsCarryNamesThatLookLikeMarkupEscaped) {
    const std::string name = "[u]b&br;.txt";
    write_file(docs_ / name, "bb");
    queue(kCreate, false, docs_ / name);
    ASSERT_TRUE(run_backup());
    const auto shown = rows(true);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0]["file_text"], "[b]" + utils::escape_markup(name) + "[/b]");
}

// meanwhile.
TEST_F(BackupWorkerTest, RowThatKeepsFailingLeavesTheQueueAfterItsTries) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* route;  // requests counted, or nullptr
    };
    const std::vector<Case> cases = {
        {"refused folder creation",
         [&] {
             fs::create_directories(docs_ / "Refused");
             Json refusals = Json::array();
             for (int i = 0; i < 20; ++i) refusals.push_back({{"status", 500}, {"code", "X"}});
             double_->script("nmsCreateBackupFolderAPI", refusals);
             queue(kCreate, true, docs_ / "Refused");
         },
         "nmsCreateBackupFolderAPI"},
        {"parent never backed up",
         [&] {
             write_file(docs_ / "Never" / "x.txt", "x");
             queue(kCreate, false, docs_ / "Never" / "x.txt");
         },
         nullptr},
        {"move into a folder never backed up",
         [&] {
             write_file(docs_ / "m.txt", "m");
             queue(kCreate, false, docs_ / "m.txt");
             // Both places exist: the create runs first, then the move.
             write_file(docs_ / "Elsewhere" / "m.txt", "m");
             queue(kMove, false, docs_ / "m.txt", docs_ / "Elsewhere" / "m.txt");
         },
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string ok = "ok" + std::to_string(++n) + ".txt";
        write_file(docs_ / ok, "fine");
        queue(kCreate, false, docs_ / ok);

        ASSERT_TRUE(run_backup([&] { return c.route && requests(c.route) > 10; }));

        EXPECT_EQ(backed_up().count(ok), 1u);
        EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
        EXPECT_TRUE(logged("failed 5 times"));
        if (c.route) {
            EXPECT_EQ(requests(c.route), std::size_t(backup_event_worker::kMaxAttempts));
        }
        log_->clear();
        double_->clear_requests();
    }
}

// Names the service cannot take (not UTF-8, a backslash, a control
// character, also on a folder above the file) are never sent: the user is
// told once per item, the rows leave the queue without a try, and the
// other rows are backed up.
TEST_F(BackupWorkerTest, NamesTheServiceCannotTakeAreToldOnceAndNotTried) {
    write_file(docs_ / "bad\xff.txt", "bad name");
    write_file(docs_ / "back\\slash.txt", "backslash");
    write_file(docs_ / "ctl\x01.txt", "control");
    write_file(docs_ / "Dir\\x" / "inner.txt", "in a folder of a bad name");
    write_file(docs_ / "good.txt", "good");
    write_file(docs_ / "moved.txt", "moved");
    queue(kCreate, false, docs_ / "bad\xff.txt");
    queue(kCreate, false, docs_ / "back\\slash.txt");
    queue(kCreate, false, docs_ / "ctl\x01.txt");
    queue(kCreate, true, docs_ / "Dir\\x");
    queue(kCreate, false, docs_ / "Dir\\x" / "inner.txt");
    queue(kCreate, false, docs_ / "good.txt");
    queue(kCreate, false, docs_ / "moved.txt");
    ASSERT_TRUE(run_backup());
    fs::rename(docs_ / "moved.txt", docs_ / "moved\xfe.txt");
    queue(kMove, false, docs_ / "moved.txt", docs_ / "moved\xfe.txt");
    write_file(docs_ / "bad\xff.txt", "bad name, edited");  // changed again: not told twice
    queue(kModify, false, docs_ / "bad\xff.txt");
    ASSERT_TRUE(run_backup());

    EXPECT_EQ(backed_up(), (std::map<std::string, long long>{{"good.txt", 4}, {"moved.txt", 5}}));
    EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
    EXPECT_FALSE(logged("failed 5 times"));
    std::string all;
    for (const auto& c : bridge_->calls_of("notify"))
        all += c.args["message"].get<std::string>() + "\n";
    for (const char* told :
         {"\"bad\xEF\xBF\xBD.txt\" cannot be synced: its name is not valid UTF-8",
          "\"back\\slash.txt\" cannot be synced: its name contains a backslash", "\"ctl",
          "\"Dir\\x\" cannot be synced", "\"moved\xEF\xBF\xBD.txt\""}) {
        EXPECT_NE(all.find(told), std::string::npos) << told << "\n" << all;
    }
    EXPECT_EQ(bridge_->calls_of("notify").size(), 5u) << all;
    // Nothing the user wrote is gone.
    EXPECT_EQ(testing::read_file(docs_ / "bad\xff.txt"), "bad name, edited");
    EXPECT_EQ(testing::read_file(docs_ / "Dir\\x" / "inner.txt"), "in a folder of a bad name");
}

// A full storage holds the backups back: the refused row stays first with
// the storage-full status, the user hears of it once per hold, and nothing
// more is sent while the hold lasts.  Backup uploads are always chunked, so
// the refusal is the chunked initiation's "VEKUM0409".  A hold that ends
// while the storage is still full begins again and is told again; with room
// the rows go up.
TEST_F(BackupWorkerTest, FullStorageHoldsBackupsAndTellsOncePerHold) {
    write_file(docs_ / "a.txt", "content that does not fit");
    write_file(docs_ / "b.txt", "neither does this");
    double_->set_quota(user_, 0);
    queue(kCreate, false, docs_ / "a.txt");
    queue(kCreate, false, docs_ / "b.txt");
    const auto held = [&] {
        return run_backup([&] {
            return initialize::thread_state().suspend_upload.load() ||
                   requests("chunkInitiateAPI") > 2;
        });
    };
    const auto head = [&] {
        return DesktopDB::get_instance()
            ->select_query("SELECT src_path FROM backup_events ORDER BY rowid LIMIT 1")[0][0]
            .as_text();
    };
    const std::string full = "[color=#EB4453][ref=<str>]Upload Failed, Storage Full[/ref][/color]";

    for (int hold = 1; hold <= 2; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        EXPECT_FALSE(held());
        EXPECT_TRUE(initialize::thread_state().suspend_upload);
        EXPECT_EQ(requests("chunkInitiateAPI"), std::size_t(hold));
        EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 2);
        EXPECT_EQ(head(), (docs_ / "a.txt").string());
        EXPECT_EQ(statuses(true).front(), full);
        const auto told = bridge_->calls_of("notify");
        ASSERT_EQ(told.size(), std::size_t(hold));
        EXPECT_EQ(told.back().args["title"], "User Storage Full");
        EXPECT_EQ(told.back().args["message"],
                  "Storage is full. You won't be able to upload any new files.");
        EXPECT_EQ(told.back().args["icon_code"], 48);
        EXPECT_TRUE(logged("User quota limit exhausted, can't backup"));
        // The delta run found room and ended the hold; the storage is still
        // full.
        initialize::thread_state().suspend_upload = false;
    }

    double_->set_quota(user_, 1LL << 40);
    ASSERT_TRUE(run_backup());
    EXPECT_EQ(backed_up(), (std::map<std::string, long long>{{"a.txt", 25}, {"b.txt", 17}}));
    EXPECT_EQ(count("SELECT count(*) FROM backup_events"), 0);
    EXPECT_EQ(bridge_->calls_of("notify").size(), 2u);
}

// Putting a row back and removing the head are one step: when the removal
// fails, no copy is left behind (the worker stops with the row first).
TEST_F(BackupWorkerTest, RequeueThatCannotRemoveTheHeadLeavesOneRow) {
    for (const std::string table : {"backup_events", "upload_events"}) {
        SCOPED_TRACE(table);
        DesktopDB::get_instance()->execute_script("CREATE TRIGGER keep_rows BEFORE DELETE ON " +
                                                  table +
                                                  " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        if (table == "backup_events") {
            write_file(docs_ / "Never" / "x.txt", "x");  // its folder is not backed up
            queue(kCreate, false, docs_ / "Never" / "x.txt");
            ASSERT_TRUE(run_backup());
        } else {
            known_file("known.txt", "old");
            write_file(at("known.txt"), "refused");
            double_->script("singleUploadAPI", Json::array({{{"status", 500}, {"code", "X"}},
                                                            {{"status", 500}, {"code", "X"}},
                                                            {{"status", 500}, {"code", "X"}}}));
            local_store::set_upload_event(kModify, false, at("known.txt"), std::nullopt);
            ASSERT_TRUE(run_upload());
        }
        EXPECT_EQ(count("SELECT count(*) FROM " + table), 1);
        EXPECT_EQ(count("SELECT count(*) FROM nms_ignored_events"), 0);
        DesktopDB::get_instance()->execute_script("DROP TRIGGER keep_rows");
    }
    EXPECT_TRUE(logged("Exception occurred during process_backup_events"));
    EXPECT_TRUE(logged("Exception occurred during process_upload_events"));
}

// The application hands both workers to the supervisor's table.
TEST_F(BackupWorkerTest, RegisteredEntriesRunTheWorkers) {
    sync_engine::clear_worker_entries();
    queue_workers::register_queue_workers();
    const auto table = sync_engine::worker_entries();
    ASSERT_TRUE(table.process_upload_events);
    ASSERT_TRUE(table.process_backup_events);
    write_file(docs_ / "r.txt", "registered");
    queue(kCreate, false, docs_ / "r.txt");
    write_file(at("u.txt"), "registered");
    local_store::set_upload_event(kCreate, false, at("u.txt"), std::nullopt);

    sync_engine::WorkerArgs args;
    args.user_id = user_;
    args.mutex = &mutex_;
    table.process_backup_events(args);
    table.process_upload_events(args);

    EXPECT_EQ(backed_up().count("r.txt"), 1u);
    EXPECT_FALSE(double_->object_at(user_, "u.txt").is_null());
    queue_workers::clear_queue_workers();
    EXPECT_FALSE(sync_engine::worker_entries().process_upload_events);
}

}  // namespace
}  // namespace orvacloud
