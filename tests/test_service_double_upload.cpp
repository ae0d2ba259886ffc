// Uploads to the service double: the single multipart request and the
// chunked transaction, with their MD5 checks and the storage-full refusals;
// and the analytics and share calls.
#include <gtest/gtest.h>

#include "service/md5.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

using service_double::md5_of;
using testing::ServiceDouble;
using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sends uploads, analytics and share calls to an in-process service double and checks both its
// answers and what it stored. SetUp signs the headers, reads the configuration and seeds a Docs
// folder whose key the uploads use as their target. A small file goes in one request through
// single; a larger one is announced with initiate, which gives the transaction that the calls to
// chunk then fill in order of offset. The hash and size are declared up front, so the double can
// refuse bytes that do not match them. Quotas and expired tokens affect the requests that follow,
// so tests set them late.
class UploadDouble : public ::testing::Test {
protected:
    void SetUp() override {
        headers_ = testing::signed_headers(double_.session("u1001", "dev-1"), "u1001");
        config_ = double_.service_config();
        const Json tree = double_.seed("u1001", Json::array({{{"path", "Docs"}}}));
        // Uploads name their folder by key and not by path, so the keys are kept by path here.
        for (const auto& o : tree["objects"]) key_[o["path"]] = o["objectKey"];
    }

    // Some configured paths still hold a placeholder in braces, which the caller has to replace
    // before sending.
    std::string url(const std::string& base, const std::string& key) {
        return config_[base].get<std::string>() + config_[key].get<std::string>();
    }
    // The single upload's form: fileMetadata (JSON) then file.
    ServiceDouble::Answer single(const Json& metadata, const std::string& content) {
        // The boundary must not occur in the content, or the form would be split there. In the
        // body each delimiter is the boundary after two dashes, and the last one ends with two
        // more.
        const std::string b = "----double-test-boundary";
        std::string body =
            "--" + b + "\r\nContent-Disposition: form-data; name=\"fileMetadata\"\r\n" +
            "Content-Type: application/json\r\n\r\n" + metadata.dump() + "\r\n--" + b +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n" +
            "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
        Headers h;
        // The signed Content-Type is dropped first, because the request must carry only the
        // multipart one. Without the boundary named in it, the form could not be taken apart.
        for (const auto& e : headers_) {
            if (e.first != "Content-Type") h.push_back(e);
        }
        h.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
        return double_.request("POST", url("uploadURL", "singleUploadAPI"), h, body);
    }
    ServiceDouble::Answer initiate(const std::string& name, const std::string& content,
                                   const std::string& folder) {
        // Declares the size and hash of the complete file and sends none of its bytes, so refusals
        // for space or an existing copy come before any transfer.
        return double_.request("POST", url("uploadURL", "chunkInitiateAPI"), headers_,
                               Json{{"name", name},
                                    {"size", content.size()},
                                    {"hash", md5_of(content)},
                                    {"folderKey", folder},
                                    {"isProfilePic", false},
                                    {"isAutoUpload", false},
                                    {"isBoardCoverPic", false}}
                                   .dump());
    }
    ServiceDouble::Answer chunk(const std::string& transaction, long long offset,
                                const std::string& bytes, const std::string& md5) {
        // The MD5 is a parameter and not computed here, so a test can send one that does not fit
        // the bytes.
        std::string target = url("uploadURL", "chunkUploadAPI");
        // 16 is the length of "{transaction_id}" with its braces. If the path lacked the
        // placeholder, find would return npos and replace would throw std::out_of_range.
        target.replace(target.find("{transaction_id}"), 16, transaction);
        Headers h = headers_;
        // Overwrites the first signed header by position, which is right only as long as
        // signed_headers puts Content-Type first.
        h[0].second = "application/octet-stream";
        h.emplace_back("X-Offset", std::to_string(offset));
        h.emplace_back("Content-MD5", md5);
        return double_.request("PUT", target, h, bytes);
    }
    // Builds metadata that is true to the content; the refusal tests then falsify a single field
    // of it.
    Json meta(const std::string& name, const std::string& content, const std::string& folder) {
        return {{"name", name},
                {"size", content.size()},
                {"hash", md5_of(content)},
                {"folderKey", folder}};
    }

    ServiceDouble double_;
    Headers headers_;
    Json config_;
    // Filled once in SetUp, so objects stored later are not in it. Looking up a path that was not
    // seeded yields an empty key instead of an error.
    std::map<std::string, std::string> key_;
};

TEST_F(UploadDouble, SingleUploadStoresNewFilesAndVersionsAndChecksWhatItReceives) {
    auto first = single(meta("note.txt", "one", key_["Docs"]), "one");
    ASSERT_EQ(first.status, 201) << first.body;
    const Json stored = first.json();
    EXPECT_EQ(stored["objectType"], "FE");
    EXPECT_EQ(stored["hash"], md5_of("one"));
    EXPECT_EQ(double_.content("u1001", "Docs/note.txt"), "one");

    auto second = single(meta("note.txt", "two!", key_["Docs"]), "two!");
    ASSERT_EQ(second.status, 201) << second.body;
    // The same name in the same folder makes a new version of the existing object: the key stays
    // and the version goes to 2.
    EXPECT_EQ(second.json()["objectKey"], stored["objectKey"]);
    EXPECT_EQ(second.json()["version"], 2);
    EXPECT_EQ(double_.content("u1001", "Docs/note.txt"), "two!");

    // Only the declared hash is wrong here and only the size in the next one, so each refusal has
    // one cause.
    Json wrong_hash = meta("x.txt", "abc", key_["Docs"]);
    wrong_hash["hash"] = md5_of("abd");
    Json wrong_size = meta("x.txt", "abc", key_["Docs"]);
    wrong_size["size"] = 4;
    Json no_hash = meta("nohash.txt", "abc", key_["Docs"]);
    no_hash["hash"] = nullptr;
    struct Case {
        const char* what;
        Json metadata;
        long status;
        const char* code;
    };
    // Each case sends the same three bytes, "abc", and differs in its metadata alone.
    const Case cases[] = {
        {"hash of other bytes", wrong_hash, 400, "VEKUP0401"},
        {"size not the file's", wrong_size, 400, "VEKUP0402"},
        {"invalid name", meta("a?b", "abc", key_["Docs"]), 400, "VEKVF0001"},
        {"unknown folder", meta("x.txt", "abc", "nope"), 404, "NMSOM0404"},
    };
    for (const auto& c : cases) {
        auto a = single(c.metadata, "abc");
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.json()["code"], c.code) << c.what;
    }
    EXPECT_EQ(single(no_hash, "abc").status, 201) << "a null hash is not checked";
    // x.txt was named by three of the refused uploads, so its absence shows that a refusal stores
    // nothing.
    EXPECT_TRUE(double_.object_at("u1001", "Docs/x.txt").is_null());

    // Storage full: the quota counts what is stored, and a new version only its growth.
    double_.set_quota("u1001", 4 + 3 + 5);
    // The quota of 12 covers the 4 bytes of note.txt and the 3 of nohash.txt, leaving 5 free. Six
    // bytes do not fit.
    auto full = single(meta("big.txt", "123456", key_["Docs"]), "123456");
    EXPECT_EQ(full.status, 412);
    EXPECT_EQ(full.json()["code"], "VEKQU1009");
    // note.txt grows from 4 to 5 bytes, which brings the drive to 8 of 12.
    EXPECT_EQ(single(meta("note.txt", "12345", key_["Docs"]), "12345").status, 201);
    EXPECT_TRUE(double_.object_at("u1001", "Docs/big.txt").is_null());
}

TEST_F(UploadDouble, ChunkedUploadResumesAndRefusesABadChunk) {
    // The last part holds bytes that are not valid UTF-8, so the content has to travel as raw
    // bytes and not as text. The 30000 filler characters make sure that the offsets used below lie
    // inside the file.
    const std::string content = testing::read_file(std::filesystem::path(ORVACLOUD_SOURCE_DIR) /
                                                   "resource" / "config.json") +
                                std::string(30000, 'z') + "\xff\xfe\x80 binary tail";
    auto started = initiate("config.dat", content, key_["Docs"]);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json()["offset"], 0);
    const std::string tx = started.json()["transactionId"];

    const std::string first = content.substr(0, 10000);
    // A refused chunk must leave the transaction where it was: the next call sends the same bytes
    // at offset 0 again and is accepted.
    auto bad = chunk(tx, 0, first, md5_of("other bytes"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["code"], "VEKUP0400");
    auto good = chunk(tx, 0, first, md5_of(first));
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.json()["offset"], 10000);

    // A new attempt opens the same transaction where it stopped; a chunk
    // at another offset is refused with the expected one.
    auto resumed = initiate("config.dat", content, key_["Docs"]);
    EXPECT_EQ(resumed.json()["transactionId"], tx);
    EXPECT_EQ(resumed.json()["offset"], 10000);
    // The MD5 is correct for these bytes, so the offset is the only ground for refusal. The answer
    // carries 10000, from which a client can carry on.
    auto skipped = chunk(tx, 20000, content.substr(20000, 100), md5_of(content.substr(20000, 100)));
    EXPECT_EQ(skipped.status, 409);
    EXPECT_EQ(skipped.json()["offset"], 10000);

    const std::string rest = content.substr(10000);
    // The chunk that reaches the declared size completes the file and answers 201 with the stored
    // object, where an earlier chunk answers 200 with the next offset.
    auto done = chunk(tx, 10000, rest, md5_of(rest));
    ASSERT_EQ(done.status, 201) << done.body;
    EXPECT_EQ(done.json()["hash"], md5_of(content));
    EXPECT_EQ(double_.content("u1001", "Docs/config.dat"), content);
    // Four requests are logged: the bad, the good, the skipped and the final chunk. The log is
    // read before the extra chunk below, which would otherwise count as a fifth.
    const Json sent = double_.requests("chunkUploadAPI");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back()["bodySize"], rest.size());
    EXPECT_EQ(sent.back()["bodyMd5"], md5_of(rest));
    EXPECT_EQ(chunk(tx, content.size(), "", md5_of("")).status, 404) << "the transaction is closed";

    // The service holds this file already.
    auto again = initiate("config.dat", content, key_["Docs"]);
    // A client has to look at the status of this first call: 200 opens a transaction to be filled,
    // while 201 returns the stored object and there is nothing to send.
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.json()["objectKey"], done.json()["objectKey"]);
}

TEST_F(UploadDouble, ChunkedUploadChecksTheWholeFileAndTheQuota) {
    // Chunks that each match their Content-MD5 but make another file.
    auto started = initiate("a.bin", "abcdef", key_["Docs"]);
    const std::string tx = started.json()["transactionId"];
    // Three of the six declared bytes, so the transaction stays open.
    ASSERT_EQ(chunk(tx, 0, "abc", md5_of("abc")).status, 200);
    // This chunk passes its own MD5 and brings the size to six, and only then can the whole be
    // checked: "abcxyz" does not have the hash declared for "abcdef". The code is the one the
    // single upload gives for a wrong hash.
    auto wrong = chunk(tx, 3, "xyz", md5_of("xyz"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["code"], "VEKUP0401");
    EXPECT_TRUE(double_.object_at("u1001", "Docs/a.bin").is_null());

    // An empty file completes with its one empty chunk.
    auto empty = initiate("empty.bin", "", key_["Docs"]);
    // The answer is 200 and not 201, so even with no bytes to send the transaction has to be
    // completed by a chunk.
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(chunk(empty.json()["transactionId"], 0, "", md5_of("")).status, 201);

    // Six bytes cannot fit into five, so the refusal comes when the upload is announced. The
    // status is 412 as for a single upload, but the code is a different one.
    double_.set_quota("u1001", 5);
    auto full = initiate("a.bin", "abcdef", key_["Docs"]);
    EXPECT_EQ(full.status, 412);
    EXPECT_EQ(full.json()["code"], "VEKUM0409");

    // Kept to the end, as the signed headers are refused from here on.
    double_.expire_tokens("u1001");
    auto expired = initiate("b.bin", "b", key_["Docs"]);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.json()["code"], "VEKGA0401");
}

TEST_F(UploadDouble, ChunkedUploadIntoABackupFolderMakesABackupFile) {
    auto root = double_.request("POST", url("nmsURL", "nmsCreateBackupSystemFolderAPI"), headers_,
                                Json{{"folderName", "Docs"}, {"parentPath", "/home/asha"}}.dump());
    // The backup folder shares the name Docs with the seeded one, so its key is taken from this
    // answer and not from key_. The upload goes into the last object the answer lists.
    const std::string backup = root.json()["objects"].back()["objectKey"];
    auto started = initiate("photo.jpg", "jpeg bytes", backup);
    ASSERT_EQ(started.status, 200) << started.body;
    auto done = chunk(started.json()["transactionId"], 0, "jpeg bytes", md5_of("jpeg bytes"));
    ASSERT_EQ(done.status, 201) << done.body;
    // The request is the same as for an ordinary file; the target folder alone makes the type BE
    // instead of FE. The device key is that of the session from SetUp.
    EXPECT_EQ(done.json()["objectType"], "BE");
    EXPECT_EQ(done.json()["deviceKey"], "dev-1");
    // "jpeg bytes" is 10 bytes long, so backup files count towards the used space.
    EXPECT_EQ(double_.tree("u1001")["usedSpace"], 10);
}

TEST_F(UploadDouble, AnalyticsAndSharesAreKeptForTheUser) {
    const Json events = Json::array({{{"evtType", "event"},
                                      {"evtName", "App_Current_State"},
                                      {"createdDate", 1700000000.5},
                                      {"evtData", {{"App Version", "2.00.21"}}}}});
    auto sent = double_.request("POST", url("nmsURL", "nmsAnalyticsAPI"), headers_, events.dump());
    EXPECT_EQ(sent.status, 200) << sent.body;
    // Read back through the control route and compared as text, so the events must be kept exactly
    // as they were sent, including the fraction in createdDate.
    EXPECT_EQ(double_.control("GET", "/__control/analytics?userId=u1001").second, events.dump());
    // Valid JSON, but an object where the accepted body above is an array of events.
    EXPECT_EQ(
        double_.request("POST", url("nmsURL", "nmsAnalyticsAPI"), headers_, "{\"x\":1}").status,
        400);

    // A second seed adds to the drive: the Docs folder already exists from SetUp.
    double_.seed("u1001", Json::array({{{"path", "Docs/plan.txt"}, {"content", "p"}}}));
    const Json file = double_.object_at("u1001", "Docs/plan.txt");
    auto shared = double_.request(
        "POST", url("shareURL", "collabShareAPI"), headers_,
        Json{{"objectKey", file["objectKey"]},
             {"objectType", "FE"},
             {"shareMessage", ""},
             {"shareType", "R"},
             {"shareRecipients", Json::array({{{"recipientId", "ravi@corp.example.com"},
                                               {"operation", "A"},
                                               {"recipientRole", "E"}}})}}
            .dump());
    ASSERT_EQ(shared.status, 200) << shared.body;
    const std::string share_key = shared.json()["shareKey"];
    // The share is also recorded on the file itself, so a client can see from the object that it
    // is shared.
    EXPECT_EQ(double_.object_at("u1001", "Docs/plan.txt")["shareKey"], share_key);

    std::string members_url = url("shareURL", "shareMembersAPI");
    // 11 is the length of "{share_key}" with its braces.
    members_url.replace(members_url.find("{share_key}"), 11, share_key);
    auto members = double_.request("GET", members_url, headers_).json()["shareRecipients"];
    // One recipient was sent and two come back: the owner is added and stands first. The first
    // name below was not sent either, so the double supplies it.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["recipientRole"], "O");
    EXPECT_EQ(members[1]["recipientId"], "ravi@corp.example.com");
    EXPECT_EQ(members[1]["firstName"], "Ravi");

    // The at sign is percent-encoded in the query; the answer gives the address in its plain form.
    auto search = double_.request(
        "GET", url("shareURL", "emailSearchAPI") + "?emailId=ravi%40corp.example.com", headers_);
    EXPECT_EQ(search.json()["objects"][0]["emailId"], "ravi@corp.example.com");
    // An address without a match gives an empty list, so a client needs no separate error path for
    // it.
    EXPECT_TRUE(
        double_.request("GET", url("shareURL", "emailSearchAPI") + "?emailId=nobody%40x", headers_)
            .json()["objects"]
            .empty());

    auto link = double_.request("POST", url("shareURL", "openLinkAPI"), headers_,
                                Json{{"objects", Json::array({{{"objectKey", file["objectKey"]}}})},
                                     {"shareName", "plan"},
                                     {"shareType", "L"}}
                                    .dump());
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string share_url = link.json()["shareURL"];
    // The key is what follows the first equals sign of the link, so this relies on the link having
    // no earlier parameter.
    const std::string link_key = share_url.substr(share_url.find('=') + 1);
    std::string update_url = url("shareURL", "openLinkUpdateAPI");
    // 10 is the length of "{link_key}" with its braces.
    update_url.replace(update_url.find("{link_key}"), 10, link_key);
    // isChangePassword is sent as the string "true" and not as a JSON boolean, whereas hasPassword
    // in the answer is a boolean.
    auto updated = double_.request("PUT", update_url, headers_,
                                   Json{{"password", "pw"}, {"isChangePassword", "true"}}.dump());
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.json()["hasPassword"], true);
}

}  // namespace
}  // namespace orvacloud
