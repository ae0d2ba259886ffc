// The backup picker's facade against the service double: the checks of a
// folder to add, and saving the selection, also when the service refuses
// a folder half-way.
#include <gtest/gtest.h>

#include <mutex>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/backup.h"
#include "local_store/local_store.h"
#include "support/sync_env.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// Runs the backup facade on real folders and the local store, with the watcher's restart replaced
// by a recorder, so a test can see both what was stored and which folder lists were handed over
// for watching.
class ClientBackup : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        fs::create_directories(sync_root());
        client::set_backup_watcher_restart(
            [this](const std::string& user, const std::vector<std::string>& folders) {
                std::lock_guard lock(mutex_);
                EXPECT_EQ(user, user_);
                restarts_.push_back(folders);
            });
    }
    void TearDown() override {
        // The callback holds this fixture, so it is taken out before the base tears down; a later
        // restart would otherwise reach a fixture that is gone.
        client::set_backup_watcher_restart(nullptr);
        SyncTest::TearDown();
    }
    fs::path home() const { return holder(); }
    // Creates the folder with any missing parents, and an existing one is no error, so "Data" and
    // then "Data/Photos" can both be asked for.
    fs::path folder(const std::string& rel) const {
        const fs::path p = home() / rel;
        fs::create_directories(p);
        return p;
    }
    // Gives the paths in column 2. Rows marked removed do not appear here, which is why the
    // removal test queries the table itself.
    std::vector<std::string> stored() const {
        std::vector<std::string> out;
        const auto rows = local_store::get_backup_details();
        for (const auto& row : *rows) out.push_back(row.at(2).as_text());
        return out;
    }
    // The last field stays empty even for a folder that is already stored, so a repeated save has
    // to recognise it without help from the caller.
    static client::BackupRow row(const fs::path& p) {
        return {p.filename().string(), p.string(), std::nullopt};
    }
    // Gives null while the key is absent, which equals neither 0 nor 1, so a switch never stored
    // is told apart from one stored as off.
    Json flag() const { return app_phase::get_app_phase().value("backUpEnable", Json()); }

    std::mutex mutex_;
    // One entry for each restart, holding the whole list passed, so the size counts the restarts.
    std::vector<std::vector<std::string>> restarts_;
};

TEST_F(ClientBackup, AddChecksRefuseAsTheTableSays) {
    const std::string data = folder("Data").string();
    const std::string photos = folder("Data/Photos").string();
    const std::string data2 = folder("Data2").string();
    const std::string music = folder("Music").string();
    const std::string inner = folder("a/OrvaCloud/x").string();
    // Neither link's own name gives its target away: "via-link/x" has no OrvaCloud component until
    // the link is resolved, so those cases pass only if the check follows links.
    fs::create_directory_symlink(home() / "a" / "OrvaCloud", home() / "via-link");
    fs::create_directory_symlink(home() / "Data", home() / "data-link");
    const std::string product2 = folder("OrvaCloud2").string();
    const std::string sync = sync_root().string();
    // folder() builds below holder(), so this lands inside the sync folder because the sync root
    // sits directly in there.
    const std::string sync_child = folder(sync_root().filename().string() + "/Docs").string();

    // These are fragments looked for within the message, so the wording around them may change
    // without breaking the table.
    const std::string dup = "because it has already been added";
    const std::string nested = "because it's a sub-folder or a parent of a folder";
    const std::string with_sync = "because it's a sub-folder or a parent of\nOrvaCloud sync folder";
    const std::string product = "Can't add OrvaCloud folder as a backup folder";
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::string path;
        int limit;
        std::string expect;  // "" accepted
    };
    // The limit compares what is already listed: three folders at a limit of 3 refuse a fourth,
    // while four at 5 leave room for one. That second case also lists a folder under OrvaCloud, so
    // the product rule applies to the folder being added and not to those listed. Paths must be
    // compared by whole components: Data2 begins with the text of Data but is not inside it, and
    // OrvaCloud2 is not OrvaCloud.
    const std::vector<Case> cases = {
        {"at the limit of 3",
         {data, music, product2},
         data2,
         3,
         "Can't add more than 3 folders for backup"},
        {"below a limit of 5", {data, music, product2, inner}, data2, 5, ""},
        {"the same path", {data}, data, 3, dup},
        {"the same path with a trailing separator", {data}, data + "/", 3, dup},
        {"the same folder through a link", {data}, (home() / "data-link").string(), 3, dup},
        {"a name that only begins alike", {data}, data2, 3, ""},
        {"a child of a listed folder", {data}, photos, 3, nested},
        {"a parent of a listed folder", {photos}, data, 3, nested},
        {"inside the sync folder", {}, sync_child, 3, with_sync},
        {"the sync folder itself", {}, sync, 3, with_sync},
        {"a folder holding the sync folder", {}, home().string(), 3, with_sync},
        {"an OrvaCloud component", {}, inner, 3, product},
        {"an OrvaCloud component through a link",
         {},
         (home() / "via-link" / "x").string(),
         3,
         product},
        {"OrvaCloud2 is another name", {}, product2, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refusal = client::backup_add_refusal(c.listed, c.path, sync, c.limit);
        // Accepted cases need their own branch, as an empty text is found in any message and would
        // prove nothing.
        if (c.expect.empty()) {
            EXPECT_FALSE(refusal) << refusal->message;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->message.find(c.expect), std::string::npos) << refusal->message;
            // The flag is set for both sub-folder or parent refusals, with a listed folder or with
            // the sync folder, and stays false for the limit, a duplicate and the product folder.
            EXPECT_EQ(refusal->nested, c.expect == nested || c.expect == with_sync);
        }
    }
}

// The service refuses the second of two new folders: the first stays
// stored and is watched, the refused one is named, and the switch and the
// removals wait for a save that goes through; that one creates nothing
// twice.
TEST_F(ClientBackup, APartialSaveKeepsAndWatchesWhatWasStored) {
    const fs::path a = folder("A"), b = folder("B");
    // The answers are used in order: the empty object lets the creation of A through, and the 500
    // refuses B.
    double_->script("nmsCreateBackupSystemFolderAPI",
                    Json::array({Json::object(), {{"status", 500}, {"code", "NMS0500"}}}));
    auto first = client::save_backup_selection({row(a), row(b)}, true);
    // A refused folder does not make the save an error; it succeeds and names the folder in
    // refused, so callers have to look at both.
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->refused);
    EXPECT_EQ(first->refused->folder_path, b.string());
    EXPECT_EQ(stored(), std::vector<std::string>{a.string()});
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0], std::vector<std::string>{a.string()});
    // Null and 0 both pass here; what matters is that the switch has not gone on.
    EXPECT_NE(flag(), Json(1));

    // Counted before the second save, so the comparison below shows that A, already stored, causes
    // no new request.
    const auto calls = double_->requests("nmsCreateBackupSystemFolderAPI").size();
    // B was never stored, so leaving it out removes nothing; the list stays at A and only the
    // switch changes.
    auto second = client::save_backup_selection({row(a)}, true);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->refused);
    EXPECT_EQ(double_->requests("nmsCreateBackupSystemFolderAPI").size(), calls);
    EXPECT_EQ(flag(), Json(1));
    EXPECT_EQ(restarts_.size(), 1u);  // nothing changed
}

TEST_F(ClientBackup, SaveStoresAddsRemovalsAndTheSwitch) {
    const fs::path a = folder("A"), b = folder("B");
    ASSERT_TRUE(client::save_backup_selection({row(a), row(b)}, true).ok());
    EXPECT_EQ(stored(), (std::vector<std::string>{a.string(), b.string()}));
    EXPECT_EQ(flag(), Json(1));
    // The service's folder is what is stored.
    const auto key = database::DesktopDB::get_instance()
                         ->select_query("SELECT object_key FROM backup_details WHERE folder_path=?",
                                        {a.string()})[0][0]
                         .as_text();
    EXPECT_FALSE(key.empty());

    // B removed, switch off: B is marked removed, the watcher follows the
    // list (still A, as switching off does not stop watching).
    ASSERT_TRUE(client::save_backup_selection({row(a)}, false).ok());
    EXPECT_EQ(stored(), std::vector<std::string>{a.string()});
    // The row of a removed folder is kept and found by its path, with its status changed to "R".
    EXPECT_EQ(database::DesktopDB::get_instance()
                  ->select_query("SELECT status, is_backup_enable FROM backup_details WHERE "
                                 "folder_path=?",
                                 {b.string()})[0][0]
                  .as_text(),
              "R");
    EXPECT_EQ(flag(), Json(0));
    // One restart for the save of A and B, and one for the save that dropped B.
    ASSERT_EQ(restarts_.size(), 2u);
    EXPECT_EQ(restarts_[1], std::vector<std::string>{a.string()});

    // On with an empty list stores off.
    ASSERT_TRUE(client::save_backup_selection({}, true).ok());
    // The switch was already 0, so this shows that the true passed with an empty list was not
    // stored as 1.
    EXPECT_EQ(flag(), Json(0));
}

TEST_F(ClientBackup, StateReadsStoredFoldersSwitchAndLimit) {
    const fs::path a = folder("A");
    ASSERT_TRUE(client::save_backup_selection({row(a)}, true).ok());
    auto state = client::backup_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->folders, std::vector<std::string>{a.string()});
    EXPECT_TRUE(state->enabled);
    // Nothing here sets a limit, so 3 is what the facade gives under the fixture's plain set-up.
    EXPECT_EQ(state->limit, 3);
    EXPECT_EQ(state->sync_folder, sync_root().string());
}

}  // namespace
}  // namespace orvacloud::testing
