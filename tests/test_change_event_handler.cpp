// The change processor against the service double on a real temporary sync
// folder: folder creation with name repair, deletion to the trash, moves
// and renames, files handed to the upload worker or uploaded at once, the
// selective-sync gate, and rows that cannot be handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/database.h"
#include "base/ui_bridge.h"
#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "shared_state/state.h"
#include "support/event_codes.h"
#include "support/recording_bridge.h"
#include "support/service_double.h"
#include "utils/files.h"
#include "watcher/watcher.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;
namespace ceh = change_event_handler;
using database::DesktopDB;
using testing::read_file;
using testing::write_file;

using testing::kCreate;
using testing::kDelete;
using testing::kModify;
using testing::kMove;

class ChangeProcessorTest : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        bridge_ = std::make_shared<testing::RecordingBridge>();
        ui_bridge::install(bridge_);
        {
            auto& m = ui_bridge::models();
            std::lock_guard lock(m.models_mutex);
            m.display_data.clear();
        }
        ceh::reset_state();
        ceh::set_sleep([](double) {});
        ceh::set_finder_alert([this](const std::string& folder) { alerts_.push_back(folder); });
        auto& ts = initialize::thread_state();
        ts.suspend = false;
        ts.manual_pause = false;
        ts.network_pause = false;
        ts.suspend_upload = false;
        watcher::reset_state();
        parent_ = (tmp() / "home").string();
        fs::create_directories(parent_);
        ASSERT_EQ(local_store::update_selected_folder_path(user_, parent_), ReturnCode::success);
        root_ = utils::join_path(parent_, local_store::sync_folder_name(user_));
        fs::create_directories(root_);
    }
    void TearDown() override {
        ceh::set_sleep(nullptr);
        ceh::set_finder_alert(nullptr);
        ceh::reset_state();
        ui_bridge::install(nullptr);
        initialize::thread_state().suspend_upload = false;
        watcher::reset_state();
        AccountClientTest::TearDown();
    }

    std::string at(const std::string& rel) const { return utils::join_path(root_, rel); }

    // The service's tree, seeded, mirrored in the store and written to disk
    // (the state after a completed sync).  Paths in `local_only` are
    // recorded but their files are left off the disk.
    void synced(const Json& items) {
        double_->seed(user_, items);
        const Json tree = double_->tree(user_);
        for (const auto& o : tree["objects"]) {
            const std::string rel = o.value("path", "");
            const std::string type = o.value("objectType", "");
            Json record = o;
            if (type == "FU" || rel.empty()) {
                record["objectName"] = local_store::sync_folder_name(user_);
                local_store::store_object_record(1, true, parent_, std::nullopt, record);
                continue;
            }
            const std::string folder = utils::local_dirname(at(rel));
            const bool is_dir = type == "FR";
            std::optional<std::string> hash;
            if (o.contains("hash") && o["hash"].is_string()) hash = o["hash"].get<std::string>();
            local_store::store_object_record(1, is_dir, folder, hash, record);
            if (is_dir) {
                fs::create_directories(at(rel));
            } else {
                write_file(at(rel), double_->content(user_, rel));
            }
        }
        double_->clear_requests();
    }
    void unselect(const std::string& rel) {
        Json r = record(true, rel);
        ASSERT_FALSE(r.empty()) << rel;
        local_store::update_sync_flag_recursively(r["objectKey"].get<std::string>(), 0);
    }
    Json record(bool is_dir, const std::string& rel) {
        return *local_store::fetch_object_metadata(is_dir, utils::local_dirname(at(rel)),
                                                   utils::local_basename(at(rel)));
    }

    void queue(std::int64_t event, bool is_dir, const std::string& src,
               const std::optional<std::string>& dest = std::nullopt) {
        ASSERT_EQ(local_store::set_nms_events(event, is_dir, src, dest), ReturnCode::success);
    }
    void run() { ceh::process_nms_events(user_, "Test", mutex_); }

    database::Rows rows(const std::string& sql) {
        return DesktopDB::get_instance()->select_query(sql);
    }
    // (event_id, src_path, dest_path) of a queue table, in order.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> events(
        const std::string& table) {
        std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
        for (const auto& r :
             rows("SELECT event_id, src_path, dest_path FROM " + table + " ORDER BY rowid")) {
            out.emplace_back(r[0].as_int(), r[1].as_text(), r[2].opt_text().value_or(""));
        }
        return out;
    }
    // (event_id, path key, src_path) of the parked rows.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> parked() {
        std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
        for (const auto& r : rows("SELECT event_id, path, src_path FROM nms_ignored_events")) {
            out.emplace_back(r[0].as_int(), r[1].as_text(), r[2].as_text());
        }
        return out;
    }
    Json service(const std::string& rel) { return double_->object_at(user_, rel); }
    // Keys of the objects the client sent to the trash, in order.
    std::vector<std::string> trashed_keys() {
        std::vector<std::string> keys;
        for (const auto& r : double_->requests("nmsMetadataOperationAPI")) {
            const Json body = Json::parse(r["body"].get<std::string>());
            if (body["operation"] != "TRASH") continue;
            EXPECT_EQ(body["objects"][0]["status"], "T");
            keys.push_back(body["objects"][0]["objectKey"].get<std::string>());
        }
        return keys;
    }
    std::vector<Json> activity() {
        auto& m = ui_bridge::models();
        std::lock_guard lock(m.models_mutex);
        return m.display_data;
    }
    std::vector<std::string> differences() {
        return testing::tree_differences(root_, double_->tree(user_));
    }

    std::shared_ptr<testing::RecordingBridge> bridge_;
    std::vector<std::string> alerts_;
    std::mutex mutex_;
    std::string parent_, root_;
};

// ---- folders ----

TEST_F(ChangeProcessorTest, NewFoldersAreCreatedParentFirstAndShownInTheTray) {
    synced(Json::array({{{"path", "Quarterly reports 2024"}, {"type", "folder"}}}));
    fs::create_directories(at("Quarterly reports 2024/Plans"));
    fs::create_directories(at("Invoices/2024/May"));
    queue(kCreate, true, at("Quarterly reports 2024/Plans"));
    // Only the deepest folder's event: its parents are queued ahead of it.
    queue(kCreate, true, at("Invoices/2024/May"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(differences(), std::vector<std::string>{});
    for (const char* rel : {"Quarterly reports 2024/Plans", "Invoices", "Invoices/2024/May"}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(service(rel).is_null());
        EXPECT_EQ(record(true, rel)["objectKey"], service(rel)["objectKey"]);
    }
    const auto rows = activity();
    ASSERT_EQ(rows.size(), 4u);  // Plans, Invoices, 2024, May: newest first
    EXPECT_EQ(rows[3]["file_text"], "[b]Plans[/b]");
    EXPECT_EQ(rows[3]["file_status"],
              "Folder Created [b][color=#2D65CC][ref=<str>]Quarterly repor...[/ref][/color][/b]");
    EXPECT_EQ(rows[3]["file_path"], at("Quarterly reports 2024"));
    EXPECT_EQ(rows[2]["file_status"], "Folder Created [b][color=#2D65CC][ref=<str>]" +
                                          utils::last_component(root_) + "[/ref][/color][/b]");
    EXPECT_EQ(rows[0]["file_status"],
              "Folder Created [b][color=#2D65CC][ref=<str>]2024[/ref][/color][/b]");
}

TEST_F(ChangeProcessorTest, RefusedFolderNamesAreRepairedInPlace) {
    synced(Json::array());
    // The service's refusal of a taken name leaves everything as it is.
    fs::create_directories(at("Taken"));
    double_->script("nmsCreateFolderAPI", Json::array({{{"status", 400}, {"code", "NMSOM0064"}}}));
    queue(kCreate, true, at("Taken"));
    run();
    EXPECT_TRUE(fs::is_directory(at("Taken")));
    EXPECT_TRUE(service("Taken").is_null());
    EXPECT_TRUE(events("nms_events").empty());

    // An invalid name: renamed within its folder to the safe name, never
    // over what is there (a_b_c exists already), and created under it.
    fs::create_directories(at("a_b_c"));
    write_file(at("a_b_c/mine.txt"), "keep");
    fs::create_directories(at("a:b?c"));
    write_file(at("a:b?c/inside.txt"), "content");
    queue(kCreate, true, at("a:b?c"));
    run();
    EXPECT_FALSE(fs::exists(at("a:b?c")));
    EXPECT_EQ(read_file(at("a_b_c/mine.txt")), "keep");
    EXPECT_EQ(read_file(at("a_b_c (1)/inside.txt")), "content");
    EXPECT_FALSE(service("a_b_c (1)").is_null());
    // Its file goes to the upload worker like any new file.
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("a_b_c (1)/inside.txt"), ""}}));

    // A refused name without anything to repair stays, parked.
    fs::create_directories(at("Plain"));
    double_->script("nmsCreateFolderAPI", Json::array({{{"status", 400}, {"code", "VEKVF0001"}}}));
    queue(kCreate, true, at("Plain"));
    run();
    EXPECT_TRUE(fs::is_directory(at("Plain")));
    EXPECT_EQ(parked().size(), 1u);
    EXPECT_TRUE(logged("has no safer form"));
}

TEST(ChangeProcessorNames, SafeNameReplacesTheRefusedCharactersAndTrailingDots) {
    for (const auto& [name, safe] :
         std::vector<std::pair<std::string, std::string>>{{"a:b?c", "a_b_c"},
                                                          {"Plan<1>*2", "Plan_1__2"},
                                                          {R"(q"u|o\te/s)", "q_u_o_te_s"},
                                                          {"notes..", "notes"},
                                                          {"x.y.", "x.y"},
                                                          {".config", ".config"},
                                                          {"ends in blank ", "ends in blank "},
                                                          {"...", ""}}) {
        EXPECT_EQ(ceh::safe_name(name), safe) << name;
    }
}

// ---- deletion ----

TEST_F(ChangeProcessorTest, DeletedItemsGoToTheTrashWithTheirSubtree) {
    synced(Json::array({{{"path", "Docs/a.txt"}, {"content", "aaa"}},
                        {{"path", "Old/sub/b.txt"}, {"content", "bbb"}},
                        {{"path", "keep.txt"}, {"content", "kk"}}}));
    local_store::store_object_download(false);
    const std::string b_key = record(false, "Old/sub/b.txt")["objectKey"];
    const std::string a_key = record(false, "Docs/a.txt")["objectKey"];
    const std::string old_key = record(true, "Old")["objectKey"];
    ASSERT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
    fs::remove(at("Docs/a.txt"));
    fs::remove_all(at("Old"));
    queue(kDelete, false, at("Docs/a.txt"));
    queue(kDelete, true, at("Old"));
    queue(kDelete, false, at("never-synced.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    // One call per deleted item, also for a folder with content.
    EXPECT_EQ(trashed_keys(), (std::vector<std::string>{a_key, old_key}));
    EXPECT_EQ(service("Old/sub/b.txt")["status"], "T");
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_TRUE(record(false, "Docs/a.txt").empty());
    EXPECT_TRUE(record(true, "Old/sub").empty());  // the subtree is trashed in the mirror
    EXPECT_TRUE(rows("SELECT 1 FROM object_download WHERE object_key = '" + b_key + "'").empty());
    EXPECT_EQ(rows("SELECT count(1) FROM object_download")[0][0].as_int(), 1);
    EXPECT_TRUE(logged("ignore delete event, already deleted or moved"));
    // The caches dropped the trashed items and hold what a whole read gives.
    auto& caches = local_store::state().caches;
    EXPECT_FALSE(caches.metadata_path(at("Docs/a.txt")));
    EXPECT_FALSE(caches.metadata_path(at("Old/sub/b.txt")));
    EXPECT_TRUE(caches.metadata_path(at("keep.txt")));
    const auto followed = caches.tree_copy();
    ASSERT_EQ(local_store::cache_object_metadata(), ReturnCode::success);
    EXPECT_EQ(followed, caches.tree_copy());
    const auto rows_shown = activity();
    ASSERT_EQ(rows_shown.size(), 2u);
    EXPECT_EQ(rows_shown[0]["file_status"], "Deleted folder from [b][color=#2D65CC][ref=<str>]" +
                                                utils::last_component(root_) +
                                                "[/ref][/color][/b]");
    EXPECT_EQ(rows_shown[1]["file_status"],
              "Deleted file from [b][color=#2D65CC][ref=<str>]Docs[/ref][/color][/b]");
}

TEST_F(ChangeProcessorTest, DeletionAfterTheSyncRootVanishedStopsTheWorker) {
    synced(Json::array({{{"path", "a.txt"}, {"content", "a"}}}));
    fs::remove_all(root_);
    queue(kDelete, false, at("a.txt"));
    queue(kCreate, true, at("Later"));

    run();

    EXPECT_TRUE(watcher::is_user_folder_corrupted());
    EXPECT_EQ(events("nms_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Later"), ""}}));
    EXPECT_EQ(service("a.txt")["status"], "A");
    EXPECT_TRUE(logged("=> Root folder deleted/renamed"));
}

// ---- moves and renames ----

TEST_F(ChangeProcessorTest, MovesAndRenamesReachTheServiceAndTheMirrorFollows) {
    synced(Json::array({{{"path", "Docs/a.txt"}, {"content", "aaa"}},
                        {{"path", "Docs/Inner/c.txt"}, {"content", "ccc"}},
                        {{"path", "Other"}, {"type", "folder"}},
                        {{"path", "Photos/p.jpg"}, {"content", "jpg"}}}));
    // A file renamed, a file moved, a folder with content renamed.
    fs::rename(at("Docs/a.txt"), at("Docs/b.txt"));
    queue(kMove, false, at("Docs/a.txt"), at("Docs/b.txt"));
    fs::rename(at("Photos/p.jpg"), at("Other/p.jpg"));
    queue(kMove, false, at("Photos/p.jpg"), at("Other/p.jpg"));
    fs::rename(at("Docs/Inner"), at("Docs/Outer"));
    queue(kMove, true, at("Docs/Inner"), at("Docs/Outer"));
    // A move of an item that has no record and is not on disk: dropped.
    queue(kMove, false, at("Docs/x.txt"), at("Other/y.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_FALSE(record(false, "Docs/b.txt").empty());
    EXPECT_FALSE(record(false, "Other/p.jpg").empty());
    EXPECT_FALSE(record(false, "Docs/Outer/c.txt").empty());  // the rows below follow
    EXPECT_TRUE(logged("ignore move event, invalid path"));
    const auto shown = activity();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2]["file_status"],
              "File Renamed [b][color=#2D65CC][ref=<str>]Docs[/ref][/color][/b]");
    EXPECT_EQ(shown[1]["file_status"],
              "File Moved [b][color=#2D65CC][ref=<str>]Other[/ref][/color][/b]");
    EXPECT_EQ(shown[0]["file_text"], "[b]Outer[/b]");
}

// A file removed, and a new file that took its number made elsewhere (a
// copy this client kept aside, queued to go up): the watcher takes the two
// for a move.  The removed file goes to the trash and the new one goes up
// by its own row; the removed file's object is not renamed onto the new
// file's name, where the service would hold both.
TEST_F(ChangeProcessorTest, AMoveOntoAFileQueuedToGoUpAsNewIsTheRemovalOfTheSource) {
    synced(Json::array({{{"path", "Docs/a.txt"}, {"content", "aaa"}},
                        {{"path", "Other/gone.txt"}, {"content", "removed here"}}}));
    const Json gone = record(false, "Other/gone.txt");
    fs::remove(at("Other/gone.txt"));
    write_file(at("Docs/a (conflict).txt"), "kept here");
    queue(kCreate, false, at("Docs/a (conflict).txt"));
    queue(kMove, false, at("Other/gone.txt"), at("Docs/a (conflict).txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(trashed_keys(), std::vector<std::string>{gone["objectKey"].get<std::string>()});
    EXPECT_EQ(service("Other/gone.txt")["status"], "T");
    EXPECT_TRUE(service("Docs/a (conflict).txt").is_null()) << "no object was renamed onto it";
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Docs/a (conflict).txt"), ""}}));
}

// A file replaced here by a folder of its name, the file's number taken
// by another new file: the watcher reports the folder first, then the
// file "moved" away.  The folder waits for that move, which frees its name
// on the service, instead of being dropped as refused.
TEST_F(ChangeProcessorTest, AFolderWaitsForTheQueuedMoveOfTheFileThatHoldsItsName) {
    synced(Json::array({{{"path", "D/a.txt"}, {"content", "alpha"}}}));
    fs::rename(at("D/a.txt"), at("D/sub"));
    write_file(at("D/a.txt/inner.txt"), "inner");
    queue(kCreate, true, at("D/a.txt"));
    queue(kCreate, false, at("D/a.txt/inner.txt"));
    queue(kMove, false, at("D/a.txt"), at("D/sub"));

    for (int i = 0; i < 4 && !events("nms_events").empty(); ++i) run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(service("D/a.txt")["objectType"], "FR");
    EXPECT_EQ(service("D/sub")["objectType"], "FE");
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("D/a.txt/inner.txt"), ""}}));
}

// Names that look like markup or like its escapes show as they are: the
// rows carry them escaped, so they neither change the row nor open another
// path when the row's path is read back.
TEST_F(ChangeProcessorTest, RowsCarryNamesThatLookLikeMarkupEscaped) {
    const std::string folder = "R&amp;[x]";
    synced(Json::array({{{"path", folder + "/a.txt"}, {"content", "aaa"}}}));
    const std::string new_folder = "[color=ff0000]F&bl;";
    fs::create_directories(at(folder + "/" + new_folder));
    queue(kCreate, true, at(folder + "/" + new_folder));
    const std::string renamed = "[b]n&amp;.txt";
    fs::rename(at(folder + "/a.txt"), at(folder + "/" + renamed));
    queue(kMove, false, at(folder + "/a.txt"), at(folder + "/" + renamed));

    run();

    EXPECT_EQ(differences(), std::vector<std::string>{});
    const auto rows = activity();
    ASSERT_EQ(rows.size(), 2u);
    const std::string label = "[ref=<str>]" + utils::escape_markup(folder) + "[/ref]";
    EXPECT_EQ(rows[1]["file_text"], "[b]" + utils::escape_markup(new_folder) + "[/b]");
    EXPECT_NE(rows[1]["file_status"].get<std::string>().find(label), std::string::npos);
    EXPECT_EQ(rows[0]["file_text"], "[b]" + utils::escape_markup(renamed) + "[/b]");
    EXPECT_NE(rows[0]["file_status"].get<std::string>().find(label), std::string::npos);
}

TEST_F(ChangeProcessorTest, MoveIntoAFolderStillToBeCreatedWaitsForIt) {
    synced(Json::array({{{"path", "a.txt"}, {"content", "aaa"}}}));
    fs::create_directories(at("New"));
    fs::rename(at("a.txt"), at("New/a.txt"));
    // The move comes up before the folder's creation.
    queue(kMove, false, at("a.txt"), at("New/a.txt"));
    queue(kCreate, true, at("New"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(differences(), std::vector<std::string>{});
    EXPECT_FALSE(service("New/a.txt").is_null());
}

// A download that replaced a file may be given the number another file
// had; the watcher then reports the file removed from its old place.  In a
// folder renamed before that look, the removal comes ahead of the folder's
// move, while the file stands under the new name as recorded.
TEST_F(ChangeProcessorTest, RemovalOfAFileStandingWhereItsFoldersQueuedMoveTakesItIsNone) {
    synced(Json::array({{{"path", "F1/xc.txt"}, {"content", "xc"}},
                        {{"path", "F1/gone.txt"}, {"content", "gone"}}}));
    fs::rename(at("F1"), at("G1"));
    fs::remove(at("G1/gone.txt"));
    queue(kDelete, false, at("F1/xc.txt"));
    queue(kDelete, false, at("F1/gone.txt"));
    queue(kMove, true, at("F1"), at("G1"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(service("G1/xc.txt")["status"], "A");
    EXPECT_EQ(service("G1/gone.txt")["status"], "T");  // removed for real: it goes
    EXPECT_TRUE(logged("where the queued move of its folder takes it"));
    EXPECT_EQ(differences(), std::vector<std::string>{});
}

TEST_F(ChangeProcessorTest, FolderRenamedByTheServiceTakesItsNameOnDiskAndInTheMirror) {
    synced(Json::array({{{"path", "A/child.txt"}, {"content", "child"}}}));
    // The service holds a folder "B" that is not synced here.
    double_->seed(user_, Json::array({{{"path", "B"}, {"type", "folder"}}}));
    fs::rename(at("A"), at("B"));
    queue(kMove, true, at("A"), at("B"));

    run();

    EXPECT_TRUE(fs::is_directory(at("B (1)")));
    EXPECT_FALSE(fs::exists(at("B")));
    EXPECT_EQ(record(true, "B (1)")["objectKey"], service("B (1)")["objectKey"]);
    EXPECT_FALSE(record(false, "B (1)/child.txt").empty());
    EXPECT_EQ(activity().at(0)["file_text"], "[b]B (1)[/b]");

    // The watcher reports that rename of the client's own as a move: the
    // folder keeps its name, and the service's "B" stays as it is.
    queue(kMove, true, at("B"), at("B (1)"));
    run();
    EXPECT_TRUE(fs::is_directory(at("B (1)")));
    EXPECT_FALSE(service("B").is_null());
    EXPECT_FALSE(service("B (1)/child.txt").is_null());
    EXPECT_TRUE(service("B (1) (1)").is_null());
    EXPECT_TRUE(events("nms_events").empty());

    // A name from the answer that is not one folder name is not taken.
    fs::rename(at("B (1)"), at("C"));
    double_->script("nmsMetadataOperationAPI",
                    Json::array({{{"status", 200},
                                  {"body",
                                   {{"objects", {{{"object", {{"objectName", "../outside"}}}}}},
                                    {"unprocessed", Json::array()}}}}}));
    queue(kMove, true, at("B (1)"), at("C"));
    run();
    EXPECT_TRUE(fs::is_directory(at("C")));
    EXPECT_FALSE(fs::exists(utils::join_path(parent_, "outside")));
    EXPECT_FALSE(record(false, "C/child.txt").empty());
    EXPECT_TRUE(logged("cannot be a folder name here"));
}

TEST_F(ChangeProcessorTest, RefusedNewNameIsRepairedAndSentOnceFromTheKnownName) {
    synced(Json::array(
        {{{"path", "a.txt"}, {"content", "aaa"}}, {{"path", "Docs"}, {"type", "folder"}}}));
    const std::string key = record(false, "a.txt")["objectKey"];
    write_file(at("x_y.txt"), "not mine");  // already there: never replaced
    fs::rename(at("a.txt"), at("x:y.txt"));
    queue(kMove, false, at("a.txt"), at("x:y.txt"));
    run();
    EXPECT_TRUE(fs::exists(at("x_y (1).txt")));
    EXPECT_EQ(read_file(at("x_y.txt")), "not mine");

    // What the watcher then reports, behind an event of another folder
    // whose source has the same name.
    queue(kMove, false, at("Docs/x:y.txt"), at("Docs/z.txt"));
    queue(kMove, false, at("x:y.txt"), at("x_y (1).txt"));
    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(service("x_y (1).txt")["objectKey"], key);
    EXPECT_TRUE(service("a.txt").is_null());
    EXPECT_EQ(record(false, "x_y (1).txt")["objectKey"], key);
    EXPECT_TRUE(ceh::state().rename_dict.empty());

    // Moved into another folder under a refused name: the repaired name's
    // move goes up from the place the service knows.
    fs::rename(at("x_y (1).txt"), at("Docs/p:q.txt"));
    queue(kMove, false, at("x_y (1).txt"), at("Docs/p:q.txt"));
    run();
    EXPECT_TRUE(fs::exists(at("Docs/p_q.txt")));
    queue(kMove, false, at("Docs/p:q.txt"), at("Docs/p_q.txt"));
    run();
    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(service("Docs/p_q.txt")["objectKey"], key);
    EXPECT_TRUE(service("x_y (1).txt").is_null());
    EXPECT_EQ(record(false, "Docs/p_q.txt")["objectKey"], key);
}

// ---- files ----

TEST_F(ChangeProcessorTest, NewAndChangedFilesGoToTheUploadWorker) {
    synced(Json::array({{{"path", "Docs/same.txt"}, {"content", "12345"}},
                        {{"path", "Docs/edited.txt"}, {"content", "12345"}},
                        {{"path", "Docs/grown.txt"}, {"content", "12345"}}}));
    write_file(at("Docs/new.txt"), "new");
    write_file(at("Docs/edited.txt"), "54321");  // the same size, other content
    write_file(at("Docs/grown.txt"), "123456");
    write_file(at("Docs/empty.txt"), "");
    write_file(at("profile.png"), "picture");
    write_file(at("Profile.png"), "a file like any other");
    queue(kCreate, false, at("Docs/new.txt"));
    queue(kModify, false, at("Docs/same.txt"));
    queue(kModify, false, at("Docs/edited.txt"));
    queue(kModify, false, at("Docs/grown.txt"));
    queue(kCreate, false, at("Docs/empty.txt"));
    queue(kCreate, false, at("profile.png"));
    queue(kCreate, false, at("Profile.png"));
    queue(kModify, false, at("Docs/vanished.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Docs/new.txt"), ""},
                  {kModify, at("Docs/edited.txt"), ""},
                  {kModify, at("Docs/grown.txt"), ""},
                  {kCreate, at("Docs/empty.txt"), ""},
                  {kCreate, at("Profile.png"), ""}}));
    EXPECT_TRUE(logged("Ignoring profile nms event"));
    EXPECT_TRUE(logged("has been moved or deleted"));
}

TEST_F(ChangeProcessorTest, FileInAFolderStillToBeCreatedWaitsBehindIt) {
    synced(Json::array());
    write_file(at("New/f.txt"), "f");
    write_file(at("Gone/g.txt"), "g");
    // The file's event comes first; then the folder's.
    queue(kCreate, false, at("New/f.txt"));
    queue(kCreate, true, at("New"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_FALSE(service("New").is_null());
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("New/f.txt"), ""}}));

    // A folder that never gets a record: the run ends instead of spinning,
    // and the row waits.
    queue(kCreate, false, at("Gone/g.txt"));
    run();
    ASSERT_EQ(events("nms_events").size(), 1u);
    EXPECT_TRUE(logged("Every queued change waits for another one"));
}

TEST_F(ChangeProcessorTest, FileReplacingAKnownOneIsUploadedAtOnce) {
    synced(Json::array({{{"path", "Docs/report.txt"}, {"content", "version 1"}},
                        {{"path", "Docs/same.txt"}, {"content", "same"}},
                        {{"path", "Docs/cleared.txt"}, {"content", "to be cleared"}}}));
    const std::string key = record(false, "Docs/report.txt")["objectKey"];
    // An editor writes a temporary file and renames it over the original.
    write_file(at("Docs/~tmp1"), "version 2");
    fs::rename(at("Docs/~tmp1"), at("Docs/report.txt"));
    queue(kMove, false, at("Docs/~tmp1"), at("Docs/report.txt"));
    write_file(at("Docs/~tmp2"), "same");
    fs::rename(at("Docs/~tmp2"), at("Docs/same.txt"));
    queue(kMove, false, at("Docs/~tmp2"), at("Docs/same.txt"));
    // Empty files saved the same way: over a known file, and under a new
    // name (which goes to the upload worker as a new file).
    write_file(at("Docs/~tmp3"), "");
    fs::rename(at("Docs/~tmp3"), at("Docs/cleared.txt"));
    queue(kMove, false, at("Docs/~tmp3"), at("Docs/cleared.txt"));
    write_file(at("Docs/~tmp4"), "");
    fs::rename(at("Docs/~tmp4"), at("Docs/fresh.txt"));
    queue(kMove, false, at("Docs/~tmp4"), at("Docs/fresh.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(double_->content(user_, "Docs/cleared.txt"), "");
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Docs/fresh.txt"), ""}}));
    EXPECT_EQ(double_->content(user_, "Docs/report.txt"), "version 2");
    EXPECT_EQ(service("Docs/report.txt")["objectKey"], key);
    EXPECT_EQ(record(false, "Docs/report.txt")["hash"], service("Docs/report.txt")["hash"]);
    EXPECT_EQ(
        rows("SELECT download_priority FROM object_download WHERE object_key = '" + key + "'")[0][0]
            .as_int(),
        100);
    EXPECT_EQ(double_->requests("singleUploadAPI").size(), 2u);
    EXPECT_TRUE(logged("ignore move event as entry exists in dest path"));
}

// The same over a file whose newer version is recorded and still to be
// downloaded: the save goes to the upload worker (which holds it back until
// the download keeps it beside that version), never straight over it.
TEST_F(ChangeProcessorTest, FileSavedOverOneWaitingForItsDownloadIsHeldBack) {
    synced(Json::array({{{"path", "Docs/report.txt"}, {"content", "version 1"}}}));
    const std::string key = record(false, "Docs/report.txt")["objectKey"];
    DesktopDB::get_instance()->insert_query(
        "INSERT OR REPLACE INTO object_download(object_key, object_name, is_downloaded, "
        "is_uploaded, download_priority) VALUES (?, 'report.txt', 0, 0, 0)",
        {key});
    write_file(at("Docs/~tmp1"), "version 2");
    fs::rename(at("Docs/~tmp1"), at("Docs/report.txt"));
    queue(kMove, false, at("Docs/~tmp1"), at("Docs/report.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(double_->content(user_, "Docs/report.txt"), "version 1");
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Docs/report.txt"), ""}}));
}

TEST_F(ChangeProcessorTest, ReplacedFileWaitsWhileItsFolderHasNoRecord) {
    synced(Json::array({{{"path", "Docs/report.txt"}, {"content", "version 1"}}}));
    // The folder's record is gone from the mirror (its own change is still
    // to come): the file is not sent without a folder.
    DesktopDB::get_instance()->update_query(
        "UPDATE object_metadata SET status = 'T' WHERE object_name = 'Docs'");
    write_file(at("Docs/~t"), "version 2");
    fs::rename(at("Docs/~t"), at("Docs/report.txt"));
    queue(kMove, false, at("Docs/~t"), at("Docs/report.txt"));

    run();

    EXPECT_TRUE(double_->requests("singleUploadAPI").empty());
    EXPECT_EQ(events("nms_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kMove, at("Docs/~t"), at("Docs/report.txt")}}));
}

// Two replaced files while the storage is full, each written under a
// temporary name of its own, so each is uploaded at once: the first refusal
// begins the hold, and the user hears of each refusal in a desktop
// notification (not a box to click away), the second's too, though it
// comes within the same hold.  Both go to the upload worker.  A later hold
// is told again.
TEST_F(ChangeProcessorTest, FullStorageHandsTheReplacedFileToTheUploadWorker) {
    synced(Json::array(
        {{{"path", "r.txt"}, {"content", "1"}}, {{"path", "s.txt"}, {"content", "2"}}}));
    double_->set_quota(user_, 1);
    for (const std::string name : {"r", "s"}) {
        write_file(at("~" + name), "much longer content of " + name);
        fs::rename(at("~" + name), at(name + ".txt"));
        queue(kMove, false, at("~" + name), at(name + ".txt"));
    }

    run();

    EXPECT_TRUE(initialize::thread_state().suspend_upload);
    // Both were sent and refused, and wait in the upload worker's queue as
    // the moves they came as.
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kMove, at("~r"), at("r.txt")}, {kMove, at("~s"), at("s.txt")}}));
    EXPECT_EQ(double_->requests("singleUploadAPI").size(), 2u);
    EXPECT_TRUE(bridge_->calls_of("show_alert").empty());
    auto told = bridge_->calls_of("notify");
    ASSERT_EQ(told.size(), 2u);
    for (const auto& call : told) {
        EXPECT_EQ(call.args["title"], "User Storage Full");
        EXPECT_EQ(call.args["message"],
                  "Storage is full. You won't be able to upload any new files.");
        EXPECT_EQ(call.args["icon_code"], 48);
    }

    // The delta run found room and ended the hold; the storage fills again.
    initialize::thread_state().suspend_upload = false;
    DesktopDB::get_instance()->delete_query("DELETE FROM upload_events");
    write_file(at("~t"), "longer content of r, once more");
    fs::rename(at("~t"), at("r.txt"));
    queue(kMove, false, at("~t"), at("r.txt"));
    run();
    EXPECT_EQ(bridge_->calls_of("notify").size(), 3u);
}

TEST_F(ChangeProcessorTest, ItemsAwaitingUploadOnlyCorrectTheQueues) {
    synced(Json::array({{{"path", "Docs"}, {"type", "folder"}}}));
    write_file(at("Docs/renamed.txt"), "r");
    local_store::set_upload_event(kCreate, false, at("Docs/deleted.txt"), std::nullopt);
    local_store::set_upload_event(kCreate, false, at("Docs/before.txt"), std::nullopt);
    queue(kDelete, false, at("Docs/deleted.txt"));
    queue(kMove, false, at("Docs/before.txt"), at("Docs/renamed.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Docs/deleted.txt"), ""},
                  {kCreate, at("Docs/before.txt"), ""},
                  {kCreate, at("Docs/renamed.txt"), ""}}));
    EXPECT_TRUE(double_->requests("nmsMetadataOperationAPI").empty());
}

// ---- selective sync ----

TEST_F(ChangeProcessorTest, SelectiveSyncParksDropsOrPassesEachChange) {
    synced(Json::array({{{"path", "Sel/s.txt"}, {"content", "same"}},
                        {{"path", "Sel/moving.txt"}, {"content", "mv"}},
                        {{"path", "Unsel/Sub/u.txt"}, {"content", "same"}},
                        {{"path", "Unsel/incoming.txt"}, {"content", "in"}},
                        {{"path", "Unsel/old.txt"}, {"content", "old"}}}));
    unselect("Unsel");
    local_store::update_selective_sync_details(user_, 1, 0);
    local_store::store_object_download(false);
    const std::string sel_key = record(false, "Sel/s.txt")["objectKey"];
    const std::string moving_key = record(false, "Sel/moving.txt")["objectKey"];

    write_file(at("root.txt"), "root file");
    fs::create_directories(at("RootFolder"));
    write_file(at("Unsel/Sub/new.txt"), "n");
    fs::remove(at("Unsel/Sub/u.txt"));  // same content as Sel/s.txt
    fs::rename(at("Unsel/old.txt"), at("Unsel/older.txt"));
    fs::rename(at("Sel/moving.txt"), at("Unsel/moving.txt"));
    fs::rename(at("Unsel/incoming.txt"), at("Sel/incoming.txt"));
    queue(kCreate, false, at("root.txt"));
    queue(kCreate, true, at("RootFolder"));
    queue(kCreate, false, at("Unsel/Sub/new.txt"));
    queue(kCreate, false, at("GoneTop/x.txt"));
    queue(kDelete, false, at("Unsel/Sub/u.txt"));
    queue(kMove, false, at("Unsel/old.txt"), at("Unsel/older.txt"));
    queue(kMove, false, at("Sel/moving.txt"), at("Unsel/moving.txt"));
    queue(kMove, false, at("Unsel/incoming.txt"), at("Sel/incoming.txt"));

    run();

    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(alerts_, std::vector<std::string>{root_});
    EXPECT_EQ(parked(), (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                            {kCreate, root_, at("root.txt")},
                            {kCreate, at("Unsel/Sub"), at("Unsel/Sub/new.txt")},
                            {kMove, at("Unsel"), at("Unsel/old.txt")},
                            {kMove, at("Unsel"), at("Sel/moving.txt")}}));
    // A folder directly in the sync folder is created.
    EXPECT_FALSE(service("RootFolder").is_null());
    // Moved out of the selection: trashed at its old place.
    EXPECT_EQ(trashed_keys(), std::vector<std::string>{moving_key});
    EXPECT_EQ(service("Sel/moving.txt")["status"], "T");
    // Moved into the selection: new at its destination.
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Sel/incoming.txt"), ""}}));
    // The deleted unselected file's download went; the selected file with
    // the same content is still to download.
    EXPECT_EQ(rows("SELECT 1 FROM object_download WHERE object_key = '" + sel_key + "'").size(),
              1u);
    EXPECT_TRUE(rows("SELECT 1 FROM object_download WHERE object_name = 'u.txt'").empty());
}

// A folder moved into the selection is new at its destination, with all
// it holds: its folders are created and its files go to the upload queue.
TEST_F(ChangeProcessorTest, FolderMovedIntoTheSelectionIsSentWhole) {
    synced(Json::array({{{"path", "Sel/s.txt"}, {"content", "s"}},
                        {{"path", "Unsel/Dir/u1.txt"}, {"content", "one"}},
                        {{"path", "Unsel/Dir/Sub/u2.txt"}, {"content", "two"}}}));
    unselect("Unsel");
    local_store::update_selective_sync_details(user_, 1, 0);
    fs::rename(at("Unsel/Dir"), at("Sel/Dir"));
    queue(kMove, true, at("Unsel/Dir"), at("Sel/Dir"));
    run();
    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_FALSE(service("Sel/Dir").is_null());
    EXPECT_FALSE(service("Sel/Dir/Sub").is_null());
    auto uploads = events("upload_events");
    std::sort(uploads.begin(), uploads.end());
    EXPECT_EQ(uploads,
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("Sel/Dir/Sub/u2.txt"), ""}, {kCreate, at("Sel/Dir/u1.txt"), ""}}));
}

// ---- rows that cannot be handled ----

// A row handed on (to the upload queue) and the deletion of the head row
// are one write: when the deletion fails, nothing is handed on twice.
TEST_F(ChangeProcessorTest, HandOverThatCannotRemoveTheHeadRowWritesNothing) {
    synced(Json::array());
    write_file(at("new.txt"), "new file");
    queue(kCreate, false, at("new.txt"));
    DesktopDB::get_instance()->execute_script(
        "CREATE TRIGGER keep_rows BEFORE DELETE ON nms_events BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    run();
    EXPECT_EQ(events("nms_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("new.txt"), ""}}));
    EXPECT_TRUE(events("upload_events").empty());
    DesktopDB::get_instance()->execute_script("DROP TRIGGER keep_rows");
    run();
    EXPECT_TRUE(events("nms_events").empty());
    EXPECT_EQ(events("upload_events"),
              (std::vector<std::tuple<std::int64_t, std::string, std::string>>{
                  {kCreate, at("new.txt"), ""}}));
}

TEST_F(ChangeProcessorTest, RowFailingOnEveryRunIsParkedAndTheRowsBehindItGoOn) {
    synced(Json::array());
    local_store::update_selective_sync_details(user_, 1, 1);
    // Outside the sync folder: the gate cannot place it and every run fails.
    queue(kCreate, false, (tmp() / "elsewhere" / "f.txt").string());
    fs::create_directories(at("Next"));
    queue(kCreate, true, at("Next"));

    for (int i = 0; i < ceh::kMaxFailedRuns; ++i) {
        run();
        EXPECT_TRUE(service("Next").is_null()) << "run " << i;
    }
    EXPECT_EQ(parked().size(), 1u);
    EXPECT_TRUE(logged("failed on 3 runs in a row; parked"));
    run();
    EXPECT_FALSE(service("Next").is_null());
    EXPECT_TRUE(events("nms_events").empty());
}

TEST_F(ChangeProcessorTest, RequeueThatCannotBeWrittenKeepsTheRow) {
    synced(Json::array({{{"path", "a.txt"}, {"content", "a"}}}));
    fs::remove(at("a.txt"));
    queue(kDelete, false, at("a.txt"));
    const auto id = rows("SELECT nms_id FROM nms_events")[0][0].as_int();
    double_->script("nmsMetadataOperationAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    DesktopDB::get_instance()->execute_script(
        "CREATE TRIGGER refuse AFTER INSERT ON nms_events BEGIN SELECT RAISE(ABORT, 'full'); "
        "END;");

    run();

    auto left = rows("SELECT nms_id, event_id FROM nms_events");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][0].as_int(), id);
    EXPECT_EQ(left[0][1].as_int(), kDelete);
}

TEST_F(ChangeProcessorTest, SuspendEndsTheRunAndLeavesTheRows) {
    synced(Json::array());
    fs::create_directories(at("F"));
    queue(kCreate, true, at("F"));
    initialize::thread_state().suspend = true;
    run();
    initialize::thread_state().suspend = false;
    EXPECT_EQ(events("nms_events").size(), 1u);
    EXPECT_TRUE(logged("User logged out finish nms thread."));
}

}  // namespace
}  // namespace orvacloud
