// The storage side of the service double as a client meets it: the tree
// and its content, downloads whole and ranged, profile pictures, the
// initial listings and the delta listing of the change log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "support/service_double.h"
#include "support/temp_dir.h"

namespace orvacloud {
namespace {

using testing::ServiceDouble;
using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Drives one in-process service double per test and checks the answers a client would get for
// trees, downloads, pictures, listings and deltas. SetUp opens a session, signs headers from its
// tokens and reads the service configuration; the requests are then built from those two. A
// typical test seeds a drive, asks through get or list, lets pages follow the links, and compares
// with what the double reports directly through object_at, content or tree. Scripted faults and
// settings change how later requests are answered, so their place between the requests matters.
// Changes made through the double stand for edits from another device.
class StorageDouble : public ::testing::Test {
protected:
    // The order counts: the headers are signed from the tokens, so the session has to be opened
    // first. Tests use the user id u1001 as the caller because the session belongs to it.
    void SetUp() override {
        tokens_ = double_.session("u1001", "dev-1");
        headers_ = testing::signed_headers(tokens_, "u1001");
        config_ = double_.service_config();
    }

    // Extra headers are appended to a copy of the signed ones and replace nothing. A test that
    // needs a different signed value has to edit a copy of headers_ and call double_.request
    // itself.
    ServiceDouble::Answer get(const std::string& target, Headers extra = {}) {
        Headers h = headers_;
        for (auto& e : extra) h.push_back(e);
        return double_.request("GET", target, h);
    }
    // A listing request as the client builds it: nmsURL + path + query.
    ServiceDouble::Answer list(const std::string& path_key, const std::string& query) {
        // The query is joined as given, so callers pass it without the question mark and already
        // encoded. Hosts and paths come from the configuration, which means a renamed
        // configuration key breaks the request here.
        return get(config_["nmsURL"].get<std::string>() + config_[path_key].get<std::string>() +
                   "?" + query);
    }
    // Every page of a listing: the first from `first`, the others from
    // baseURL + nextLink, as the client follows them.
    std::vector<Json> pages(ServiceDouble::Answer first) {
        // The parameter is taken by value because it doubles as the loop variable: each round
        // stores its JSON and then overwrites it with the next page's answer.
        std::vector<Json> out;
        for (;;) {
            // A function that returns a value cannot use ASSERT, so the failure is recorded here
            // and the break below keeps an error body from being read as a page.
            EXPECT_EQ(first.status, 200) << first.body;
            if (first.status != 200) break;
            out.push_back(first.json());
            // This refers into the page just stored, so it must be used before the next push_back,
            // which may move the vector's elements. A page without the member ends the loop as
            // well, since indexing a mutable JSON object adds a null there.
            const Json& next = out.back()["nextLink"];
            if (next.is_null()) break;
            first = get(config_["baseURL"].get<std::string>() + next.get<std::string>());
        }
        return out;
    }
    // Keeps the order of pages and of the objects in them, and keeps duplicates, so a test can
    // compare sequences and also notice an object served twice.
    static std::vector<std::string> names(const std::vector<Json>& pages) {
        std::vector<std::string> out;
        for (const auto& p : pages) {
            for (const auto& o : p["objects"]) out.push_back(o["objectName"]);
        }
        return out;
    }

    // GoogleTest builds a new fixture for each test, so trees, scripts, settings and logged
    // requests do not carry over from one test to the next.
    ServiceDouble double_;
    Json tokens_;
    // Some tests change entries by position: index 1 holds the user id and index 2 the API key.
    // Another order in signed_headers would make them alter the wrong header.
    Headers headers_;
    Json config_;
};

TEST_F(StorageDouble, SeededTreeReadsBackWithContentHashesAndUsedSpace) {
    // Only the leaves need listing: Docs and Docs/Reports come into being because q1.txt lies
    // below them. An item with content or a size becomes a file, and the size form gets generated
    // bytes.
    Json tree = double_.seed(
        "u1001",
        Json::array({{{"path", "Docs/Reports/q1.txt"}, {"content", "first quarter"}},
                     {{"path", "Photos"}, {"fields", {{"fileCreatedDate", 1700000000000LL}}}},
                     {{"path", "big.bin"}, {"size", 70000}},
                     // Names the client must refuse reach it as written.
                     {{"path", "Photos/.."}, {"content", "up"}}}));
    // Indexing a std::map adds an empty entry for an unknown path, so the count is asserted before
    // the lookups below can enlarge the map.
    std::map<std::string, Json> by_path;
    for (const auto& o : tree["objects"]) by_path[o["path"]] = o;
    // root, Docs, Reports, q1.txt, Photos, big.bin, ".."
    ASSERT_EQ(by_path.size(), 7u) << tree.dump(1);
    EXPECT_EQ(by_path["Photos/.."]["objectName"], "..");
    EXPECT_EQ(by_path["Photos"]["fileCreatedDate"], 1700000000000LL);
    EXPECT_EQ(by_path["Photos/.."]["parentObjectKey"], by_path["Photos"]["objectKey"]);
    // The three kinds of object in this tree carry different type codes: FU for the root, FR for a
    // folder below it and FE for a file.
    EXPECT_EQ(by_path[""]["objectType"], "FU");
    EXPECT_EQ(by_path[""]["objectKey"], tree["rootKey"]);
    EXPECT_EQ(by_path["Docs/Reports"]["objectType"], "FR");
    EXPECT_EQ(by_path["Docs/Reports"]["parentObjectKey"], by_path["Docs"]["objectKey"]);
    const Json& q1 = by_path["Docs/Reports/q1.txt"];
    EXPECT_EQ(q1["objectType"], "FE");
    EXPECT_EQ(q1["status"], "A");
    EXPECT_EQ(q1["sizeInBytes"], 13);
    // The expected hash is written out instead of computed, so an error in the hashing code shared
    // with the double could not hide by appearing on both sides.
    EXPECT_EQ(q1["hash"], "dc1a2b1a1d4498c133819a059d5f1385");
    EXPECT_EQ(q1["mimeType"], "text/plain");
    EXPECT_NE(q1["url"].get<std::string>().find("/download/"), std::string::npos);
    EXPECT_EQ(double_.content("u1001", "Docs/Reports/q1.txt"), "first quarter");
    // The seed gave only a size, so the generated bytes are read back and must have exactly that
    // length.
    const std::string big = double_.content("u1001", "big.bin");
    EXPECT_EQ(big.size(), 70000u);
    // Only file bytes count and folders add nothing: 13 for "first quarter", 70000 for big.bin and
    // 2 for "up" make 70015.
    EXPECT_EQ(tree["usedSpace"], 13 + 70000 + 2);

    // The other user's drive is apart.
    EXPECT_EQ(double_.tree("u2002")["objects"].size(), 1u);
}

TEST_F(StorageDouble, DownloadsWholeAndRangedAndResumeAfterAConnectionCutMidBody) {
    double_.seed("u1001", Json::array({{{"path", "movie.mp4"}, {"size", 300000}}}));
    const Json file = double_.object_at("u1001", "movie.mp4");
    const std::string url = file["url"];
    // Taken straight from the double without a download, so the HTTP answers are compared with an
    // independent copy of the bytes.
    const std::string expected = double_.content("u1001", "movie.mp4");

    auto whole = get(url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, expected);

    // Both ends of a byte range are inclusive, so 100000-199999 covers 199999 - 100000 + 1 =
    // 100000 bytes, the length used in substr below.
    auto part = get(url, {{"Range", "bytes=100000-199999"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 100000-199999/300000");
    EXPECT_EQ(part.body, expected.substr(100000, 100000));

    // The connection drops after 50000 bytes of the first part; the client
    // resumes from what it holds.
    double_.script("fileDownload", Json::array({{{"drop_after", 50000}}}));
    // This request uses up the single scripted entry, so the resuming request after it is served
    // normally.
    auto cut = get(url, {{"Range", "bytes=0-199999"}});
    EXPECT_TRUE(cut.transfer_error);
    // Asserted and not just expected, because the resume offset and the Content-Range checked
    // below both rest on exactly 50000 bytes being held.
    ASSERT_EQ(cut.body.size(), 50000u);
    std::string held = cut.body;
    // The held bytes are offsets 0 to 49999, so their count, 50000, is also the first offset still
    // missing. The open end asks for the remainder of the file, beyond the 199999 at which the cut
    // request would have stopped.
    auto rest = get(url, {{"Range", "bytes=" + std::to_string(held.size()) + "-"}});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.header("Content-Range"), "bytes 50000-299999/300000");
    held += rest.body;
    EXPECT_EQ(held, expected);

    // The last valid offset is 299999, so a range starting at 300000 has nothing to serve. The 416
    // still names the full size, from which a client can tell that it already holds everything.
    auto past = get(url, {{"Range", "bytes=300000-"}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes */300000");

    // A slow body arrives whole; with ranges ignored a Range request gets 200.
    double_.script("fileDownload",
                   Json::array({{{"slow", {{"bytes", 100000}, {"interval_ms", 1}}}}}));
    EXPECT_EQ(get(url).body, expected);
    // Unlike a script entry, this is a setting and not tied to one request. A client that appended
    // this 200 body to bytes it already holds would damage the file, so it has to tell 200 from
    // 206.
    double_.settings({{"ignoreRange", true}});
    auto ignored = get(url, {{"Range", "bytes=10-19"}});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), expected.size());
}

TEST_F(StorageDouble, RefusesDownloadsThatAreNotSignedOrNotTheCallersFile) {
    double_.seed("u1001", Json::array({{{"path", "a.txt"}, {"content", "a"}},
                                       {{"path", "gone.txt"}, {"content", "g"}}}));
    double_.seed("u2002", Json::array({{{"path", "theirs.txt"}, {"content", "t"}}}));
    const std::string mine = double_.object_at("u1001", "a.txt")["url"];
    const std::string theirs = double_.object_at("u2002", "theirs.txt")["url"];
    // The link is read while the file is still in the tree, then the file is trashed. The request
    // therefore uses a link that a client could still be holding.
    const std::string gone = double_.object_at("u1001", "gone.txt")["url"];
    double_.change("u1001", {{"op", "trash"}, {"path", "gone.txt"}});

    // Each copy spoils one signed header and leaves the others valid, so the refusal can be traced
    // to that header alone.
    Headers wrong_key = headers_;
    wrong_key[2].second = "not-the-key";
    Headers other_user = headers_;
    other_user[1].second = "u2002";
    struct Case {
        // Printed when a check fails, since the loop runs the cases through the same two lines.
        const char* what;
        std::string url;
        Headers headers;
        long status;
        const char* code;
    };
    // A file of another user and a trashed file get the same status and code, so the answer does
    // not reveal which of the two it was. Header problems answer 403, with a separate code for the
    // key and for the user id.
    const Case cases[] = {
        {"wrong API key", mine, wrong_key, 403, "VEKGA0405"},
        {"user id not the token's", mine, other_user, 403, "VEKGA0403"},
        {"another user's file", theirs, headers_, 404, "NMSOM0404"},
        {"trashed file", gone, headers_, 404, "NMSOM0404"},
    };
    for (const auto& c : cases) {
        // Goes to the double directly because get would send the valid headers_ in place of the
        // case's own.
        auto a = double_.request("GET", c.url, c.headers);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.json()["code"], c.code) << c.what;
    }
    // Comes last because it makes headers_ useless for the remainder of the test. The same link
    // and headers that belong to the caller now answer 401, which a client can tell apart from the
    // 403 refusals above.
    double_.expire_tokens("u1001");
    auto expired = get(mine);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.json()["code"], "VEKGA0401");
}

TEST_F(StorageDouble, ProfilePicturesNeedTheSignedHeadersOnlyUnderDownload) {
    // put_picture returns the link of the stored picture. The public flag decides its form:
    // without it the link has "download" in it, with it the link does not.
    const std::string own = double_.put_picture({{"userId", "u1001"}, {"content", "PNG-own"}});
    const std::string open = double_.put_picture(
        {{"name", "ravi@corp.example.com"}, {"content", "PNG-open"}, {"public", true}});
    EXPECT_NE(own.find("download"), std::string::npos);
    EXPECT_EQ(open.find("download"), std::string::npos);

    EXPECT_EQ(get(own).body, "PNG-own");
    // Neither of these two requests carries a signed header, so the 403 here and the picture on
    // the next line differ only because of the link.
    EXPECT_EQ(double_.request("GET", own, {{"Accept-Language", "en"}}).status, 403);
    EXPECT_EQ(double_.request("GET", open, {{"Accept-Language", "en"}}).body, "PNG-open");

    auto profile = get(config_["securityURL"].get<std::string>() + "user/profile");
    // Storing a picture under a user id also enters its link in that user's profile, and the
    // profile repeats it unchanged.
    EXPECT_EQ(profile.json()["profilePhotoPath"], own);
}

TEST_F(StorageDouble, ListingsPageTheWholeTreeFoldersFirstFromOneCursor) {
    Json items = Json::array();
    // Folders are added before the files, with parents before children. Each file's content is its
    // own path, so the contents differ.
    for (const char* f : {"A", "A/A1", "A/A1/A11", "B", "C"}) items.push_back({{"path", f}});
    for (const char* f : {"root1.txt", "A/a.txt", "A/A1/a1.txt", "A/A1/A11/deep.txt", "B/b.txt",
                          "C/c1.txt", "C/c2.txt"}) {
        items.push_back({{"path", f}, {"content", f}});
    }
    const Json tree = double_.seed("u1001", items);
    // The setting caps a page at two objects although the requests ask for limit=5000, so a small
    // tree is enough to produce several pages.
    double_.settings({{"pageSize", 2}});

    auto folder_pages =
        pages(list("nmsFullSyncAPI",
                   "objectKey=" + tree["rootKey"].get<std::string>() + "&type=W&limit=5000"));
    ASSERT_EQ(folder_pages.size(), 3u);  // root + 5 folders, 2 a page
    auto folders = names(folder_pages);
    // The order goes level by level: the root, then A, B and C, then A1, then A11. Each parent
    // comes before its children, so a client can create folders in the order it receives them.
    EXPECT_EQ(folders, (std::vector<std::string>{"Root", "A", "B", "C", "A1", "A11"}));
    for (const auto& p : folder_pages) {
        // One date for the whole run means a later delta can start from it whichever page it was
        // read from.
        EXPECT_EQ(p["lastSyncDate"], folder_pages[0]["lastSyncDate"]);
        EXPECT_EQ(p["allocatedSpace"], 5368709120LL);
    }
    const std::string link = folder_pages[0]["nextLink"];
    EXPECT_NE(link.find("page=2"), std::string::npos);
    // The first slash of the link has to be the one inside "sync/full?", four characters after its
    // start. A scheme, a host or a leading slash would put an earlier slash in the link and break
    // the join with baseURL in pages.
    EXPECT_EQ(link.find("/"), link.find("sync/full?") + 4) << "relative to baseURL: " << link;

    // A change between pages does not move objects across pages: the
    // listing serves the tree as it was at its first page.
    auto file_first = list("nmsFullSyncAPI", "type=F&limit=5000");
    // These changes fall after the first page was fetched and before the others. Pages cut from
    // the live tree could then skip or repeat a file, or include one of the late ones.
    double_.change("u1001", {{"op", "trash"}, {"path", "root1.txt"}});
    double_.change("u1001", {{"op", "add"}, {"path", "A/late.txt"}, {"content", "late"}});
    double_.change("u1001", {{"op", "add"}, {"path", "A/later.txt"}, {"content", "later"}});
    auto file_pages = pages(file_first);
    auto files = names(file_pages);
    // Compared as a set because the order of files is not what is tested. The trashed root1.txt
    // must still be there and the two late files must not.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"root1.txt", "a.txt", "a1.txt", "deep.txt", "b.txt", "c1.txt",
                                     "c2.txt"}));
    // A set hides repeats, so the plain count is checked too: seven names in all means that no
    // file came twice.
    EXPECT_EQ(files.size(), 7u);
    for (const auto& p : file_pages) {
        // Seven files at two a page leave a single one on the last page, hence at most two and not
        // exactly two.
        ASSERT_LE(p["objects"].size(), 2u);
        if (!p["nextLink"].is_null()) {
            const std::string l = p["nextLink"];
            // Searching from the front and from the back finds the same place when the parameter
            // occurs once. A link that added its own type to the one from the request would give
            // two places.
            EXPECT_EQ(l.find("type=F"), l.rfind("type=F")) << "one type parameter: " << l;
        }
    }
}

TEST_F(StorageDouble, SelectiveAndRootFileListingsTakeTheirFolders) {
    const Json tree =
        double_.seed("u1001", Json::array({{{"path", "A/A1"}},
                                           {{"path", "A/a.txt"}, {"content", "a"}},
                                           {{"path", "A/A1/a1.txt"}, {"content", "a1"}},
                                           {{"path", "B/b.txt"}, {"content", "b"}},
                                           {{"path", "top.txt"}, {"content", "t"}}}));
    // Object keys are assigned by the double, so the requests below look them up by path.
    std::map<std::string, std::string> key;
    for (const auto& o : tree["objects"]) key[o["path"]] = o["objectKey"];

    // The folder listing starts with the chosen folder itself and goes on to the folders below it.
    EXPECT_EQ(
        names(pages(list("nmsSelectiveSyncAPI", "objectKey=" + key["A"] + "&type=W&limit=5000"))),
        (std::vector<std::string>{"A", "A1"}));
    // The file listing takes only files directly in A; a1.txt, one level deeper, is left out.
    EXPECT_EQ(
        names(pages(list("nmsSelectiveSyncAPI", "objectKey=" + key["A"] + "&type=F&limit=5000"))),
        (std::vector<std::string>{"a.txt"}));
    // This route names its folder with folderKey where the selective one uses objectKey. It
    // returns the files lying directly in the root and none from the folders.
    EXPECT_EQ(
        names(pages(list("nmsRootFilesSyncAPI", "folderKey=" + tree["rootKey"].get<std::string>() +
                                                    "&type=F&limit=5000"))),
        (std::vector<std::string>{"top.txt"}));
    // Asked through get because list would append a query, and this route is used without one.
    auto roots =
        get(config_["nmsURL"].get<std::string>() + config_["nmsRootFoldersAPI"].get<std::string>());
    // The single answer is wrapped as one page so that names can read it. The root itself and the
    // nested A1 are absent.
    EXPECT_EQ(names({roots.json()}), (std::vector<std::string>{"A", "B"}));
    // The sum covers the files of the whole drive, not of the folders listed: 1 + 2 + 1 + 1 = 5.
    EXPECT_EQ(roots.json()["usedSpace"], 5);

    auto unknown = list("nmsSelectiveSyncAPI", "objectKey=nope&type=W&limit=5000");
    EXPECT_EQ(unknown.status, 404);
}

TEST_F(StorageDouble, ChangesMadeElsewhereArriveInTheNextDeltaPagesInOrder) {
    double_.seed("u1001", Json::array({{{"path", "Docs/a.txt"}, {"content", "v1"}},
                                       {{"path", "Old"}},
                                       {{"path", "Music"}}}));
    const Json cursor = list("nmsFullSyncAPI", "type=F&limit=5000").json()["lastSyncDate"];
    // The date is a JSON number, and dump turns it into plain digits that fit the query. The same
    // text is searched for in the page links further down.
    const std::string since = "lastSyncDate=" + cursor.dump();

    // Nothing has changed since the listing.
    auto empty = list("nmsSyncDeltaAPI", since);
    EXPECT_TRUE(empty.json()["objects"].empty());
    // An empty answer hands back the date it was asked with, so a client that stores it neither
    // loses its place nor moves past anything.
    EXPECT_EQ(empty.json()["lastSyncDate"], cursor);

    // Each step names paths as the steps before it left them: the move can go to New only because
    // Old was renamed first. The order also fixes the sequence expected below.
    double_.change("u1001", {{"op", "modify"}, {"path", "Docs/a.txt"}, {"content", "version 2"}});
    double_.change("u1001", {{"op", "rename"}, {"path", "Old"}, {"name", "New"}});
    double_.change("u1001", {{"op", "move"}, {"path", "Docs/a.txt"}, {"to", "New"}});
    double_.change("u1001", {{"op", "add"}, {"path", "Music/song.mp3"}, {"size", 10}});
    double_.change("u1001", {{"op", "trash"}, {"path", "Music"}});
    double_.settings({{"pageSize", 2}});

    auto delta = pages(list("nmsSyncDeltaAPI", since));
    // Five changes at two a page give pages of 2, 2 and 1. Asserted because the checks below index
    // into these pages.
    ASSERT_EQ(delta.size(), 3u);
    std::vector<std::string> seen;
    for (const auto& p : delta) {
        for (const auto& o : p["objects"]) {
            seen.push_back(o["objectName"].get<std::string>() + ":" +
                           o["status"].get<std::string>());
        }
    }
    // The log has one entry for each change and not for each object, so a.txt appears for the edit
    // and again for the move. Trashing Music adds an entry for the folder alone and none for the
    // song in it.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"a.txt:A", "New:A", "a.txt:A", "song.mp3:A", "Music:T"}));
    const Json& modified = delta[0]["objects"][0];
    // "version 2" is 9 bytes long, and the edit raised the version that the seeded file started
    // with to 2.
    EXPECT_EQ(modified["sizeInBytes"], 9);
    EXPECT_EQ(modified["version"], 2);
    // The third change opens the second page. Its parent has to be the renamed folder, which is
    // the second entry of the first page.
    const Json& moved = delta[1]["objects"][0];
    EXPECT_EQ(moved["parentObjectKey"], delta[0]["objects"][1]["objectKey"]);
    // Every page is asked with the run's first date; each page's own date
    // is where a broken run starts again.
    EXPECT_NE(delta[0]["nextLink"].get<std::string>().find(since), std::string::npos);
    // The page dates advance along the run, which is what allows a restart from the middle.
    EXPECT_LT(delta[0]["lastSyncDate"].get<long long>(), delta[2]["lastSyncDate"].get<long long>());
    auto resumed =
        pages(list("nmsSyncDeltaAPI", "lastSyncDate=" + delta[0]["lastSyncDate"].dump()));
    // The first page covered two of the five changes, so a restart from its date returns the other
    // three and repeats neither of those two.
    EXPECT_EQ(names(resumed), (std::vector<std::string>{"a.txt", "song.mp3", "Music"}));

    // From the last page's date: nothing, until one more change.
    const std::string after = "lastSyncDate=" + delta.back()["lastSyncDate"].dump();
    EXPECT_TRUE(list("nmsSyncDeltaAPI", after).json()["objects"].empty());
    double_.change("u1001", {{"op", "delete"}, {"path", "New/a.txt"}});
    auto last = list("nmsSyncDeltaAPI", after).json();
    ASSERT_EQ(last["objects"].size(), 1u);
    // A permanent delete is reported as D, where the trashed folder above was reported as T. The 9
    // bytes of a.txt leave the used space with it.
    EXPECT_EQ(last["objects"][0]["status"], "D");
    EXPECT_EQ(last["usedSpace"], 10);  // the trashed song still counts
}

TEST_F(StorageDouble, ScriptedFaultsReachTheNewRoutes) {
    // Entries are used up one for each request, in order. The empty object stands for an ordinary
    // answer, so the fault meets the second request and not the first.
    double_.script("nmsSyncDeltaAPI", Json::array({Json::object(),
                                                   {{"status", 503}, {"code", "NMS0503"}},
                                                   {{"status", 200}, {"non_json", true}}}));
    EXPECT_EQ(list("nmsSyncDeltaAPI", "lastSyncDate=0").status, 200);
    auto failed = list("nmsSyncDeltaAPI", "lastSyncDate=0");
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.json()["code"], "NMS0503");
    // The status is 200, so only parsing the body reveals the fault. The cast marks the result as
    // deliberately dropped.
    EXPECT_THROW((void)list("nmsSyncDeltaAPI", "lastSyncDate=0").json(),
                 nlohmann::json::parse_error);
    // The log counts requests and not successes: both faulted ones are in it.
    EXPECT_EQ(double_.requests("nmsSyncDeltaAPI").size(), 3u);
}

}  // namespace
}  // namespace orvacloud

namespace orvacloud {
namespace {

// Needs no session or headers, as the tree is compared directly and not over signed requests. It
// first shows that an equal folder gives no differences, then makes one difference of each
// reported kind.
TEST(ServiceDoubleTreeCompare, NamesEveryPathThatDiffersFromTheLocalFolder) {
    ServiceDouble d;
    const Json tree = d.seed("u1001", Json::array({{{"path", "Docs/a.txt"}, {"content", "alpha"}},
                                                   {{"path", "Docs/Empty"}},
                                                   {{"path", "b.bin"}, {"size", 2000}}}));
    testing::TempDir local;
    testing::write_file(local / "Docs/a.txt", "alpha");
    std::filesystem::create_directories(local / "Docs/Empty");
    // b.bin was seeded by size alone, so its generated bytes are copied from the double to make
    // both sides equal.
    testing::write_file(local / "b.bin", d.content("u1001", "b.bin"));
    testing::write_file(local / "profile.png", "picture");
    // The last argument lists local names to pass over; without it profile.png would be reported
    // as existing only locally.
    EXPECT_EQ(testing::tree_differences(local.path(), tree, {"profile.png"}),
              std::vector<std::string>{});

    // Same length as "alpha", so only a comparison of the bytes can find it. The next line changes
    // the length from 2000 to 5 and is reported as a size difference instead.
    testing::write_file(local / "Docs/a.txt", "alphA");
    testing::write_file(local / "b.bin", "short");
    // The directory has to go before a file can be written under the same name. remove deletes a
    // directory only when it is empty, which this one is.
    std::filesystem::remove(local / "Docs/Empty");
    testing::write_file(local / "Docs/Empty", "now a file");
    testing::write_file(local / "extra.txt", "x");
    auto diff = testing::tree_differences(local.path(), tree, {"profile.png"});
    // Sorted so that the check does not depend on the order in which the differences were found.
    std::sort(diff.begin(), diff.end());
    EXPECT_EQ(diff,
              (std::vector<std::string>{"content differs: Docs/a.txt", "kind differs: Docs/Empty",
                                        "only local: extra.txt", "size differs: b.bin"}));
}

}  // namespace
}  // namespace orvacloud

namespace orvacloud {
namespace {

TEST_F(StorageDouble, ServesABatchOfDownloadsAtOnceWhileTheTreeChanges) {
    Json items = Json::array();
    for (int i = 0; i < 8; ++i) {
        // Each file is a byte longer than the one before, so a body served for the wrong link
        // cannot match.
        items.push_back({{"path", "batch/f" + std::to_string(i) + ".bin"}, {"size", 200000 + i}});
    }
    items.push_back({{"path", "other.txt"}, {"content", "0"}});
    double_.seed("u1001", items);
    // Links and expected bytes are gathered before the threads start. From then on the vectors are
    // only read, so the threads can share them without a lock.
    std::vector<std::string> urls, expected;
    for (int i = 0; i < 8; ++i) {
        const std::string path = "batch/f" + std::to_string(i) + ".bin";
        urls.push_back(double_.object_at("u1001", path)["url"]);
        expected.push_back(double_.content("u1001", path));
    }
    Headers ranged = headers_;
    // The range from 0 to the end covers the whole file, so both kinds of request can be compared
    // with the same expected bytes.
    ranged.emplace_back("Range", "bytes=0-");
    // One counter for each thread. Each thread writes its own element only, so no lock is needed.
    std::vector<int> good(8, 0);
    std::vector<std::thread> batch;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs. The rest is captured by reference and outlives the threads, which are joined
        // below.
        batch.emplace_back([&, i] {
            for (int round = 0; round < 4; ++round) {
                // Rounds 0 and 2 fetch the file plainly, rounds 1 and 3 with the range, so both
                // paths run side by side with the changes.
                auto a = double_.request("GET", urls[i], round % 2 ? ranged : headers_);
                if (a.body == expected[i]) ++good[i];
            }
        });
    }
    // The edits run on the main thread during the downloads and touch a file that no thread
    // fetches, so the expected bytes stay valid.
    for (int n = 1; n <= 20; ++n) {
        double_.change("u1001",
                       {{"op", "modify"}, {"path", "other.txt"}, {"content", std::to_string(n)}});
    }
    // The counters may be read only after the joins, since the threads write them until they end.
    for (auto& t : batch) t.join();
    // Eight threads with four matching bodies each; a smaller number shows by its position which
    // file failed.
    EXPECT_EQ(good, std::vector<int>(8, 4));
    EXPECT_EQ(double_.content("u1001", "other.txt"), "20");
}

}  // namespace
}  // namespace orvacloud

namespace orvacloud {
namespace {

// The users answer's breakdown by kind of file adds up to the space in
// use, so the settings window's bar shows the drive as it is.
TEST_F(StorageDouble, UsersAnswerBreaksTheUsedSpaceDownByKindOfFile) {
    // The list includes the awkward names: an extension in capitals that must still count as a
    // photo, and a name with no extension at all.
    double_.seed("u1001", Json::array({{{"path", "Photos/beach.JPG"}, {"size", 3000}},
                                       {{"path", "clip.mp4"}, {"size", 500}},
                                       {{"path", "song.mp3"}, {"size", 70}},
                                       {{"path", "notes.txt"}, {"content", "abc"}},
                                       {{"path", "README"}, {"size", 4}}}));
    auto users =
        get(config_["securityURL"].get<std::string>() + config_["usersAPI"].get<std::string>());
    ASSERT_EQ(users.status, 200) << users.body;
    const Json quota = users.json()["quota"];
    EXPECT_EQ(quota["photoUsage"], 3000);
    EXPECT_EQ(quota["videoUsage"], 500);
    EXPECT_EQ(quota["audioUsage"], 70);
    // notes.txt gives 3 bytes and README 4, so a file of no recognised kind lands among the
    // documents. That keeps the total complete: 3000 + 500 + 70 + 7 = 3577.
    EXPECT_EQ(quota["documentUsage"], 7);
    EXPECT_EQ(quota["totalUsedQuota"], 3577);
}

}  // namespace
}  // namespace orvacloud
