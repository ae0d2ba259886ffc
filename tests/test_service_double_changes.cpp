// The service double's answers to the client's changes: folder creation,
// trash, move and rename on the drive, and the backup area.
#include <gtest/gtest.h>

#include "support/service_double.h"

namespace orvacloud {
namespace {

using testing::ServiceDouble;
using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Gives each test a new double with user u1001 signed in on dev-1 and a small drive already
// seeded. Tests change it through post() or operation() and then check the result from the
// double's own view, with path_of() or tree(), and not just from the answer.
class ChangesDouble : public ::testing::Test {
protected:
    void SetUp() override {
        // These headers are reused for every request of the test. The device id given here is also
        // the folder name under which the backup test finds its folders.
        headers_ = testing::signed_headers(double_.session("u1001", "dev-1"), "u1001");
        config_ = double_.service_config();
        const Json tree =
            double_.seed("u1001", Json::array({{{"path", "Docs/Sub/s.txt"}, {"content", "s"}},
                                               {{"path", "Docs/a.txt"}, {"content", "a"}},
                                               {{"path", "Work"}},
                                               {{"path", "Work/Docs"}}}));
        // The answer also lists folders that were only implied by a file's path, such as Docs and
        // Docs/Sub, so tests can look up their keys too.
        for (const auto& o : tree["objects"]) key_[o["path"]] = o["objectKey"];
    }

    // Takes the name of a config entry, not a URL. A name the config does not hold makes
    // get<std::string>() throw instead of sending a request to a wrong address.
    ServiceDouble::Answer post(const std::string& key, const Json& body) {
        return double_.request(
            "POST", config_["nmsURL"].get<std::string>() + config_[key].get<std::string>(),
            headers_, body.dump());
    }
    // Sends a single record, so its outcome is the first entry of either "objects" or
    // "unprocessed" in the answer.
    ServiceDouble::Answer operation(const std::string& op, const Json& record) {
        return post("nmsMetadataOperationAPI",
                    {{"operation", op}, {"objects", Json::array({record})}});
    }
    // Asks for the tree anew on each call, so the path reflects the changes made so far. A key
    // that is not listed gives an empty path.
    std::string path_of(const std::string& key) {
        // Kept in a named variable because looping straight over tree(...)["objects"] would refer
        // into a temporary that is already destroyed.
        const Json tree = double_.tree("u1001", "all", true);
        for (const auto& o : tree["objects"]) {
            if (o["objectKey"] == key) return o["path"];
        }
        return "";
    }

    ServiceDouble double_;
    Headers headers_;
    Json config_;
    // Maps each seeded path to its object key. It is filled once and not updated: after a move or
    // rename, the old path still finds the same object, because its key does not change. Looking
    // up a path that was not seeded quietly adds an empty key.
    std::map<std::string, std::string> key_;
};

TEST_F(ChangesDouble, CreatesFoldersAndRefusesTakenAndInvalidNames) {
    auto made = post("nmsCreateFolderAPI",
                     {{"folderName", "Projects"}, {"parentKey", key_["Docs"]}, {"type", "DRIVE"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const Json folder = made.json();
    EXPECT_EQ(folder["objectName"], "Projects");
    EXPECT_EQ(folder["objectType"], "FR");
    EXPECT_EQ(folder["parentObjectKey"], key_["Docs"]);
    EXPECT_EQ(path_of(folder["objectKey"]), "Docs/Projects");

    struct Case {
        const char* name;
        std::string parent;
        long status;
        const char* code;
    };
    // The first row depends on the Projects folder created above. The second shows that files and
    // folders share one set of names within a folder.
    const Case cases[] = {
        {"Projects", key_["Docs"], 400, "NMSOM0064"},  // taken in that folder
        {"a.txt", key_["Docs"], 400, "NMSOM0064"},     // a file holds the name
        {"a:b?c", key_["Docs"], 400, "VEKVF0001"},
        {"notes.", key_["Docs"], 400, "VEKVF0001"},
        {"x", "no-such-key", 404, "NMSOM0404"},
        {"x", key_["Docs/a.txt"], 404, "NMSOM0404"},  // not a folder
    };
    for (const auto& c : cases) {
        auto a = post("nmsCreateFolderAPI",
                      {{"folderName", c.name}, {"parentKey", c.parent}, {"type", "DRIVE"}});
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.json()["code"], c.code) << c.name;
    }
    // The same name in another folder is fine.
    EXPECT_EQ(post("nmsCreateFolderAPI", {{"folderName", "Projects"}, {"parentKey", key_["Work"]}})
                  .status,
              201);
}

TEST_F(ChangesDouble, MovesAndRenamesAnswerWithTheObjectOrTheRefusedName) {
    // A rename is a MOVE that names the current parent again with a new objectName.
    auto renamed = operation("MOVE", {{"objectKey", key_["Docs/a.txt"]},
                                      {"objectName", "b.txt"},
                                      {"parentKey", key_["Docs"]},
                                      {"status", "A"}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_TRUE(renamed.json()["unprocessed"].empty());
    EXPECT_EQ(renamed.json()["objects"][0]["object"]["objectName"], "b.txt");
    EXPECT_EQ(path_of(key_["Docs/a.txt"]), "Docs/b.txt");

    // A folder moved where its name is taken gets a free name; its content follows.
    auto moved = operation(
        "MOVE", {{"objectKey", key_["Docs"]}, {"objectName", "Docs"}, {"parentKey", key_["Work"]}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    // Work already holds a seeded Docs, so the moved one becomes "Docs (1)". Creating a folder
    // under a taken name is refused with 400 instead.
    EXPECT_EQ(moved.json()["objects"][0]["object"]["objectName"], "Docs (1)");
    // Only the folder was named in the request, yet Docs/Sub/s.txt is now found under Work/Docs
    // (1), with its old key.
    EXPECT_EQ(path_of(key_["Docs/Sub/s.txt"]), "Work/Docs (1)/Sub/s.txt");

    struct Case {
        const char* what;
        Json record;
        long status;
        const char* error_code;  // of unprocessed[0].object
    };
    // These rows run after the moves above and use Work, which has stayed in place, or keys that
    // do not exist.
    const Case cases[] = {
        {"refused name",
         {{"objectKey", key_["Work"]}, {"objectName", "a|b"}, {"parentKey", key_[""]}},
         400,
         "VEKVF0001"},
        {"folder into its own subfolder",
         {{"objectKey", key_["Work"]}, {"objectName", "Work"}, {"parentKey", key_["Work/Docs"]}},
         400,
         ""},
        {"unknown object",
         {{"objectKey", "nope"}, {"objectName", "x"}, {"parentKey", key_[""]}},
         404,
         ""},
        {"unknown folder",
         {{"objectKey", key_["Work"]}, {"objectName", "Work"}, {"parentKey", "nope"}},
         404,
         ""},
    };
    for (const auto& c : cases) {
        auto a = operation("MOVE", c.record);
        EXPECT_EQ(a.status, c.status) << c.what;
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(a.json()["unprocessed"].size(), 1u) << c.what;
        EXPECT_EQ(a.json()["unprocessed"][0]["object"]["errorCode"], c.error_code) << c.what;
        EXPECT_TRUE(a.json()["objects"].empty()) << c.what;
    }
    // All the refused records that named Work left it where it was, including the one that would
    // have put it inside its own child.
    EXPECT_EQ(path_of(key_["Work"]), "Work");
}

TEST_F(ChangesDouble, TrashTakesTheSubtreeOutOfTheListingsWithOneChangeEntry) {
    // Taken before the trashing, so the delta below starts from this point and leaves out the
    // seeding.
    const Json cursor = double_.tree("u1001")["lastSyncDate"];
    auto trashed = operation("TRASH", {{"objectKey", key_["Docs"]}, {"status", "T"}});
    ASSERT_EQ(trashed.status, 200) << trashed.body;
    EXPECT_EQ(trashed.json()["objects"][0]["object"]["status"], "T");

    const Json tree = double_.tree("u1001", "drive", true);
    for (const auto& o : tree["objects"]) {
        const std::string p = o["path"];
        EXPECT_EQ(o["status"], p.rfind("Docs", 0) == 0 ? "T" : "A") << p;
    }
    auto files = double_.request(
        "GET", config_["nmsURL"].get<std::string>() + "sync/full?type=F&limit=5000", headers_);
    // Both seeded files lie under Docs, so no file is left to list.
    EXPECT_TRUE(files.json()["objects"].empty());
    auto delta = double_.request(
        "GET", config_["nmsURL"].get<std::string>() + "sync/delta?lastSyncDate=" + cursor.dump(),
        headers_);
    ASSERT_EQ(delta.json()["objects"].size(), 1u);
    // The content of the folder gets no entries of its own, so a client has to apply the folder's
    // change to everything below it.
    EXPECT_EQ(delta.json()["objects"][0]["objectKey"], key_["Docs"]);
    // Trashed files still take their space; trashing again changes nothing.
    EXPECT_EQ(delta.json()["usedSpace"], 2);
    EXPECT_EQ(operation("TRASH", {{"objectKey", key_["Docs"]}}).status, 200);
    EXPECT_EQ(operation("TRASH", {{"objectKey", key_[""]}}).status, 400);
}

TEST_F(ChangesDouble, BackupFoldersLiveApartUnderTheirDevice) {
    auto root = post("nmsCreateBackupSystemFolderAPI",
                     {{"folderName", "Pictures"}, {"parentPath", "C:\\Users\\asha"}});
    ASSERT_EQ(root.status, 201) << root.body;
    const Json chain = root.json()["objects"];
    ASSERT_EQ(chain.size(), 3u);
    // The requested folder comes last in the list. The three entries are as many as the parts of
    // its cloudPath: My Backup, dev-1 and Pictures.
    const Json backup = chain.back();
    EXPECT_EQ(backup["objectType"], "BR");
    EXPECT_EQ(backup["objectName"], "Pictures");
    EXPECT_EQ(backup["cloudPath"], "/My Backup/dev-1/Pictures");
    // Asked again for the same local folder: the same backup folder; another
    // local folder of that name gets its own.
    auto again = post("nmsCreateBackupSystemFolderAPI",
                      {{"folderName", "Pictures"}, {"parentPath", "C:\\Users\\asha"}});
    EXPECT_EQ(again.json()["objects"].back()["objectKey"], backup["objectKey"]);
    auto other = post("nmsCreateBackupSystemFolderAPI",
                      {{"folderName", "Pictures"}, {"parentPath", "D:\\"}});
    EXPECT_EQ(other.json()["objects"].back()["objectName"], "Pictures (1)");

    auto sub = post("nmsCreateBackupFolderAPI",
                    {{"folderName", "2024"}, {"parentKey", backup["objectKey"]}});
    ASSERT_EQ(sub.status, 201) << sub.body;
    const Json year = sub.json()["objects"][0];
    EXPECT_EQ(year["objectType"], "BR");
    // Creating a backup subfolder again returns the existing one, unlike the drive call, which
    // refuses a taken name.
    EXPECT_EQ(post("nmsCreateBackupFolderAPI",
                   {{"folderName", "2024"}, {"parentKey", backup["objectKey"]}})
                  .json()["objects"][0]["objectKey"],
              year["objectKey"]);
    // Not in a drive folder, and drive objects are not backup objects.
    EXPECT_EQ(
        post("nmsCreateBackupFolderAPI", {{"folderName", "x"}, {"parentKey", key_["Docs"]}}).status,
        404);

    // The backup call takes RENAME as an operation of its own, where the drive tests rename
    // through MOVE.
    auto renamed = post("nmsBackupMetadataOperationAPI",
                        {{"operation", "RENAME"},
                         {"objects", Json::array({{{"objectKey", year["objectKey"]},
                                                   {"objectName", "2025"},
                                                   {"parentKey", backup["objectKey"]}}})}});
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(
        post("nmsBackupMetadataOperationAPI",
             {{"operation", "MOVE"},
              {"objects",
               Json::array({{{"objectKey", key_["Work"]}, {"parentKey", backup["objectKey"]}}})}})
            .status,
        404);

    bool found = false;
    const Json backups = double_.tree("u1001", "backup");
    for (const auto& o : backups["objects"]) {
        // Paths in the tree have no leading slash, unlike cloudPath above. Finding 2025 here shows
        // that the rename of 2024 reached the stored tree and not only the answer.
        found = found || o["path"] == "My Backup/dev-1/Pictures/2025";
    }
    EXPECT_TRUE(found);
    // The backup area stays out of the drive's listings.
    auto folders = double_.request(
        "GET", config_["nmsURL"].get<std::string>() + "sync/full?type=W&limit=5000", headers_);
    const Json listed = folders.json();
    // BR is the type that the backup calls above gave to their folders.
    for (const auto& o : listed["objects"]) EXPECT_NE(o["objectType"], "BR");
}

}  // namespace
}  // namespace orvacloud
