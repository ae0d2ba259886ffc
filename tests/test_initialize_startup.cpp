/*
 * Drives init::desktop_initialize through first runs, restarts, damaged files and a competing
 * instance, and judges it by what it leaves on disk, in the log and in the process-wide init
 * state. The tests lay out files through the InitEnvironment fixture, run the start, then read the
 * files back. The start returns the recorded user id, or nullopt when there is no usable one, and
 * throws when it must not go on. Since init keeps its state between calls, a restart is simulated
 * by init::reset_state, followed by setting the installation folder again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "platform/secret_store.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

class StartUp : public orvacloud::testing::InitEnvironment {
protected:
    // Takes raw text rather than a Json value, so a test can also plant a record that does not
    // parse.
    void write_logged_detail(const std::string& text) {
        write_file(app_files() / "logged_detail.json", text);
    }
};

}  // namespace

TEST_F(StartUp, FirstRunWritesThePathKeysAndCreatesTheFolders) {
    Json shipped = read_config_file();
    // With these keys gone from the shipped file, their presence afterwards proves that the start
    // computed and wrote them.
    for (const char* k : {"defaultRootFolderPath", "watcherFilePath", "appFilesPath",
                          "appFilesBackUpPath", "downloadPath"}) {
        shipped.erase(k);
    }
    write_config_file(shipped);
    auto& app = init::app();
    EXPECT_EQ(init::desktop_initialize(app), std::nullopt);

    const Json file = read_config_file();
    std::vector<std::string> keys;
    for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
    // Has to be an ASSERT: with fewer than five keys, keys.end() - 5 below would point before the
    // vector.
    ASSERT_GE(keys.size(), 5u);
    // Holds only while Json keeps insertion order: keys that were missing are appended, in this
    // order. A sorted object would put appFilesBackUpPath ahead of appFilesPath.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
              (std::vector<std::string>{"defaultRootFolderPath", "watcherFilePath", "appFilesPath",
                                        "appFilesBackUpPath", "downloadPath"}));
    EXPECT_EQ(file["appFilesPath"], app_files().string());
    EXPECT_EQ(file["appFilesBackUpPath"], backup_files().string());
    EXPECT_EQ(file["downloadPath"], (app_files() / "temp").string());
    EXPECT_EQ(file["defaultRootFolderPath"], platform::env("HOME").value_or(""));
    EXPECT_EQ(init::config_text("appFilesPath"), app_files().string());
    EXPECT_EQ(init::config_text("apiKey"), file["apiKey"]);
    EXPECT_TRUE(std::filesystem::is_directory(app_files()));
    EXPECT_TRUE(std::filesystem::is_directory(backup_files()));
    // The download folder is only recorded in the configuration; the start does not create it.
    EXPECT_FALSE(std::filesystem::exists(app_files() / "temp"));
    EXPECT_EQ(app.userDCCode(), init::default_dc_code());
    // Without a user there is no database to look after, so no self-diagnosis is scheduled.
    EXPECT_FALSE(init::scheduler_ids().occupied("self_diagnose"));
    EXPECT_EQ(count("application_path = "), 1);
}

// The backup folder holds files named after the user id: whether the start
// makes it or finds it open to others, it ends the user's alone.
TEST_F(StartUp, BackupFolderIsTheUsersAlone) {
    // Under 022 a plainly created folder gets 0777 & ~022 = 0755, so a result of 0700 must come
    // from the start itself and not from a strict umask inherited from the shell.
    const mode_t old_mask = ::umask(022);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "open folder of an earlier run" : "new folder");
        std::filesystem::remove_all(backup_files());
        if (existed) {
            std::filesystem::create_directories(backup_files());
            std::filesystem::permissions(backup_files(), std::filesystem::perms(0755),
                                         std::filesystem::perm_options::replace);
        }
        // The reset comes before the two setters, so nothing it clears can be a path this start
        // needs.
        init::reset_state();
        init::set_installation_folder(install_dir());
        init::set_config_file_path(config_path());
        EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
        struct stat st {};
        ASSERT_EQ(::stat(backup_files().c_str(), &st), 0);
        // The mask drops the file type bits: a directory's 040700 becomes 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ::umask(old_mask);
}

TEST_F(StartUp, StartThatChangesNothingLeavesTheConfigurationFilesAsTheyAre) {
    auto restart = [&] {
        init::reset_state();
        init::set_installation_folder(install_dir());
        init::set_config_file_path(config_path());
        EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
    };
    auto copy_path = config_path();
    // On a path, += appends characters without a separator, so the copy sits beside the
    // configuration file; /= would look for it in a folder below.
    copy_path += ".bak";
    // Every write replaces the file by a new one: its inode tells a rewrite.
    auto inodes = [&] {
        // Zero-initialised because EXPECT_EQ does not stop on a failed stat; the inode is then 0
        // instead of garbage.
        struct stat a {
        }, b{};
        EXPECT_EQ(::stat(config_path().c_str(), &a), 0);
        EXPECT_EQ(::stat(copy_path.c_str(), &b), 0);
        return std::pair(a.st_ino, b.st_ino);
    };
    restart();
    // The baseline is taken after one start, since that first one may still add keys and create
    // the copy.
    const auto first = inodes();
    const std::string text = read_file(config_path());
    restart();
    EXPECT_EQ(inodes(), first);
    EXPECT_EQ(read_file(config_path()), text);
    EXPECT_EQ(read_file(copy_path), text);

    // A start that finds a value changed and the copy gone writes both.
    Json changed = read_config_file();
    changed["appFilesPath"] = "/elsewhere";
    write_config_file(changed);
    // Read after the edit, because write_config_file may itself have replaced the file.
    const auto edited = inodes();
    std::filesystem::remove(copy_path);
    restart();
    // Only the configuration's inode is compared: the copy was deleted, and a file system may give
    // its freed number to the new file.
    EXPECT_NE(inodes().first, edited.first);
    EXPECT_EQ(read_file(config_path()), text);
    EXPECT_EQ(read_file(copy_path), text);
}

TEST_F(StartUp, RecordedUserGetsTheirDatabaseCheckedAndBackedUp) {
    write_logged_detail(
        R"({"last_logged_user": "u1", "last_logged_type": "OTP", "device_key": "dk", "last_user_dc": "DC7"})");
    auto& app = init::app();
    EXPECT_EQ(init::desktop_initialize(app), "u1");
    EXPECT_EQ(app.userDCCode(), "DC7");
    EXPECT_EQ(init::state().last_logged_type(), "OTP");
    // The test planted only the user record, so the database and its backup both come from the
    // start.
    EXPECT_TRUE(std::filesystem::exists(app_files() / "orvacloud_u1.db"));
    EXPECT_TRUE(std::filesystem::exists(backup_files() / "orvacloud_u1.bkp"));
    EXPECT_TRUE(init::scheduler_ids().pending("self_diagnose"));
}

TEST_F(StartUp, BrokenOrLoggedOutStateFilesMeanNoUser) {
    struct Case {
        const char* name;
        const char* content;
        bool logged_error;
    };
    // Explicit nulls are the normal logged-out state and log nothing, while absent keys count as
    // damage. The last record is valid JSON, but its id would become part of a file name, and
    // "../" there could lead out of the data folder.
    const Case cases[] = {
        {"logged out",
         R"({"last_logged_user": null, "last_logged_type": null, "device_key": "dk", "last_user_dc": null})",
         false},
        {"not JSON", "{\"last_logged_user\": \"u", true},
        {"not an object", "[\"u1\"]", true},
        {"keys missing", R"({"device_key": "dk"})", true},
        {"unsafe user id", R"({"last_logged_user": "../../x", "last_logged_type": "OTP"})", true},
    };
    for (const auto& c : cases) {
        init::reset_state();
        init::set_installation_folder(install_dir());
        init::set_config_file_path(config_path());
        // Cleared for each case, so that a message from the previous one cannot satisfy the count
        // below.
        log_->clear();
        write_logged_detail(c.content);
        EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt) << c.name;
        EXPECT_EQ(count("logged_detail.json") > 0, c.logged_error) << c.name;
        EXPECT_FALSE(init::scheduler_ids().occupied("self_diagnose")) << c.name;
        EXPECT_EQ(init::app().userDCCode(), init::default_dc_code()) << c.name;
    }
    // Nothing was created outside the data folder.
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "orvacloud_...db"));
}

TEST_F(StartUp, DamagedDatabaseWithoutBackupStopsTheStart) {
    write_logged_detail(R"({"last_logged_user": "u1", "last_logged_type": "OTP"})");
    // A damaged database and no backup: the check cannot repair it.
    write_file(app_files() / "orvacloud_u1.db", std::string(8192, 'z'));
    EXPECT_THROW(init::desktop_initialize(init::app()), init::DatabaseUnrecoverable);
    EXPECT_EQ(count("is damaged and there is no backup to rebuild it from"), 1);
    // Giving up must leave the damaged file byte for byte as it was, neither deleted nor replaced
    // by an empty database.
    EXPECT_EQ(read_file(app_files() / "orvacloud_u1.db"), std::string(8192, 'z'));
    EXPECT_FALSE(init::scheduler_ids().occupied("self_diagnose"));
}

TEST_F(StartUp, HalfWrittenConfigurationIsReplacedByItsLastGoodCopy) {
    // This healthy start leaves the good copy from which the second one restores.
    EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
    const Json good = read_config_file();
    write_file(config_path(), "{\n    \"appName\": \"orvac");
    init::reset_state();
    init::set_installation_folder(install_dir());
    init::set_config_file_path(config_path());
    EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
    EXPECT_EQ(read_config_file(), good);
    // The log is not cleared between the two starts, so exactly one message also means that the
    // healthy start reported no damage.
    EXPECT_EQ(count("is damaged"), 1);
    EXPECT_EQ(init::config_text("appName"), "orvacloud");
}

TEST_F(StartUp, SecondInstanceEndsBeforeWritingAnything) {
    const std::string before = read_file(config_path());
    platform::InstanceLock other;
    // Both holders live in this process, so the lock must conflict between two InstanceLock
    // objects and not just between processes.
    ASSERT_TRUE(other.try_lock(platform::app_folder() / "orvacloud.lock"));
    EXPECT_THROW(init::desktop_initialize(init::app()), std::runtime_error);
    EXPECT_EQ(count("App already running"), 1);
    // The lock has to be tried before the configuration is touched or a folder made; moving either
    // step ahead of it breaks these two checks.
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_FALSE(std::filesystem::exists(backup_files()));
    other.release();
    // Runs without a reset: a refused start must leave nothing behind that blocks a later one.
    EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt);
}

TEST_F(StartUp, MacOsKeepsAUserCopyOfTheConfigurationAndReplacesItOnUpgrade) {
    const auto home = tmp().path() / "home";
    std::filesystem::create_directories(home);
    const std::string old_home = platform::env("HOME").value_or("");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // No path is forced here or in the loop, so the start has to find the user copy under HOME by
    // itself.
    init::set_config_file_path({});
    const auto copy = home / "Library/Application Support/OrvaCloud/config.json";
    struct Case {
        const char* name;
        std::optional<std::string> copy_version;  // nullopt: no user copy yet
        bool copy_replaced;
    };
    // Only the part before "~" decides: 2.00.21~1.7 keeps the copy although its database version
    // differs, while 2.00.20~1.8 is replaced.
    const Case cases[] = {
        {"first run", std::nullopt, true},
        {"same app version, other database version", "2.00.21~1.7", false},
        {"other app version", "2.00.20~1.8", true},
    };
    for (const auto& c : cases) {
        init::reset_state();
        init::set_installation_folder(install_dir());
        // Does not fail when the copy is absent, as on the first pass.
        std::filesystem::remove(copy);
        if (c.copy_version) {
            Json user = read_config_file();
            user["appVersion"] = *c.copy_version;
            // A key the shipped file lacks: it survives only if the copy was kept.
            user["marker"] = "user copy";
            write_file(copy, dump_indented(user));
        }
        EXPECT_EQ(init::desktop_initialize(init::app()), std::nullopt) << c.name;
        const Json now = Json::parse(read_file(copy));
        EXPECT_EQ(!now.contains("marker"), c.copy_replaced) << c.name;
        // The paths are checked in every case, because a kept copy must get them as well as a
        // replaced one.
        EXPECT_EQ(now["appFilesPath"], (home / "Library/Application Support/OrvaCloud").string())
            << c.name;
        // Built from the login name, not from HOME, which points into the temporary folder here.
        EXPECT_EQ(now["defaultRootFolderPath"], "/Users/" + platform::current_login_name())
            << c.name;
    }
    // The first run recorded the installation; the upgrade marked the copy.
    EXPECT_EQ(Json::parse(read_file(copy))["installState"], "upgrade");
    ::unsetenv("ORVACLOUD_PLATFORM");
    ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(StartUp, ClearTextTokensOfAnOlderDatabaseMoveToTheSecretStoreAtStart) {
    std::filesystem::create_directories(app_files());
    {
        auto db = database::DesktopDB::get_instance((app_files() / "orvacloud_u1.db").string(),
                                                    true, database::kCurrentDbVersion);
        db->insert_query(
            "INSERT INTO users(user_id, first_name, access_token, refresh_token) VALUES(?,?,?,?)",
            {"u1", "Ann", "old-access", "old-refresh"});
        // Closed before the start opens the same file.
        db->close_connection();
    }
    write_logged_detail(
        R"({"last_logged_user": "u1", "last_logged_type": "OTP", "device_key": "dk"})");
    database::DesktopDB::reset();  // the start-up chooses the user's own file
    EXPECT_EQ(init::desktop_initialize(init::app()), "u1");
    EXPECT_EQ(database::DesktopDB::current_file(), app_files() / "orvacloud_u1.db");

    // Called without a file name, get_instance hands back the database that the start has opened.
    auto rows = database::DesktopDB::get_instance()->select_query(
        "SELECT access_token, refresh_token FROM users WHERE user_id=?", {"u1"});
    ASSERT_EQ(rows.size(), 1u);
    // Not truthy is enough here: what matters is that the clear text has left the row, not how the
    // emptied column is stored.
    EXPECT_FALSE(rows[0][0].truthy());
    EXPECT_FALSE(rows[0][1].truthy());
    auto stored = platform::load_tokens("u1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->access_token, "old-access");
    EXPECT_EQ(stored->refresh_token, "old-refresh");
}
