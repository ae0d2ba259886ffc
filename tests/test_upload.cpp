// Uploads against the service double: the choice between one request and
// chunks, what the requests carry, the adaptive chunk size, token refresh,
// dropped connections, full storage, pauses and answers that cannot be
// trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "http_calls/http_calls.h"
#include "orvacloud_services/upload.h"
#include "orvacloud_services/upload_internal.h"
#include "shared_state/state.h"
#include "support/download_env.h"
#include "support/service_double.h"
#include "utils/files.h"

namespace orvacloud {
namespace {

using testing::header_of;
using testing::pattern_bytes;
using testing::write_file;
using upload::UploadResult;

// Signed 64-bit, like the offsets and chunk sizes compared with it; tests that need an unsigned
// file size convert at the point of use.
constexpr std::int64_t MiB = 1048576;

// Gives the expected digests from bytes already in memory, so the digests that the upload code
// takes while reading a file are checked against a separate calculation.
std::string md5_hex(const std::string& bytes) {
    utils::Md5 md5;
    md5.update(bytes);
    return md5.hex();
}

// Every test starts with an empty request log and a folder "Docs" that receives the uploads. The
// pause flags and the clock live outside the fixture object and would leak from one test into the
// next, so they are reset here rather than in the tests.
class UploadTest : public testing::AccountClientTest {
protected:
    // The base class runs first because the seeding needs its double_ and user_. Clearing the
    // request log comes last, so count() sees only what the test itself sends.
    void SetUp() override {
        AccountClientTest::SetUp();
        const Json tree =
            double_->seed(user_, Json::array({{{"path", "Docs"}, {"type", "folder"}}}));
        folder_key_ = double_->object_at(user_, "Docs")["objectKey"].get<std::string>();
        root_key_ = tree["rootKey"].get<std::string>();
        clear_flags();
        double_->clear_requests();
    }
    // Runs even when an ASSERT has left the test early. One test installs a clock that captures
    // its local variables by reference, so that clock must be gone before anything else reads the
    // time.
    void TearDown() override {
        clear_flags();
        upload::set_clock(nullptr);
        AccountClientTest::TearDown();
    }
    // Sets the flags of the calling thread's state. Any one left true could abort the uploads of a
    // later test.
    static void clear_flags() {
        auto& ts = initialize::thread_state();
        ts.network_pause = false;
        ts.manual_pause = false;
        ts.suspend = false;
    }

    // A local file of `size` pattern bytes; returns its path.
    std::filesystem::path local(const std::string& name, std::size_t size, unsigned seed = 1) {
        // A second call with the same name writes to the same path, so tests that loop over cases
        // build a different name for each.
        auto p = tmp() / "local" / name;
        write_file(p, pattern_bytes(size, seed));
        return p;
    }
    // Uploads into "Docs" with the digest already computed, under the local file name unless
    // another is given. The method may share its name with the namespace because lookup before ::
    // ignores functions, so upload::orvacloud_upload still finds the namespace.
    UploadResult upload(const std::filesystem::path& p, const std::string& name = "") {
        return upload::orvacloud_upload(user_, name.empty() ? p.filename().string() : name, p,
                                        upload::get_file_hash(p), folder_key_);
    }
    // The service's copy equals the local file.
    void expect_stored(const std::filesystem::path& p, const std::string& name) {
        // Compares inside EXPECT_TRUE so that a mismatch in a file of many MiB does not print both
        // contents.
        EXPECT_TRUE(double_->content(user_, "Docs/" + name) == testing::read_file(p));
    }
    // Counts the requests on one route since the last clear_requests(), including those that were
    // refused or dropped.
    std::size_t count(const std::string& route) { return double_->requests(route).size(); }

    std::string folder_key_;
    std::string root_key_;
};

// ---- the path and what the requests carry ----

TEST_F(UploadTest, SizeChoosesOneRequestUpToTheLimitAndChunksAbove) {
    struct Case {
        std::int64_t size;
        std::size_t singles, initiations;
    };
    // The limit itself still goes out as one request and a single byte more switches to chunks. An
    // empty file also takes the single request.
    for (const Case c : {Case{0, 1, 0}, Case{1000, 1, 0}, Case{upload::kSingleUploadLimit, 1, 0},
                         Case{upload::kSingleUploadLimit + 1, 0, 1}}) {
        SCOPED_TRACE(c.size);
        // The expected counts are per case, so the requests of the previous size must go first.
        double_->clear_requests();
        // The size in the name gives each case its own object in "Docs"; with a shared name a
        // later case could meet the file of an earlier one.
        const std::string name = "f" + std::to_string(c.size) + ".bin";
        auto p = local(name, static_cast<std::size_t>(c.size));

        UploadResult r = upload(p);

        ASSERT_EQ(r.code, ReturnCode::success);
        EXPECT_EQ(r.record["objectKey"], double_->object_at(user_, "Docs/" + name)["objectKey"]);
        EXPECT_EQ(r.record["sizeInBytes"], c.size);
        expect_stored(p, name);
        EXPECT_EQ(count("singleUploadAPI"), c.singles);
        EXPECT_EQ(count("chunkInitiateAPI"), c.initiations);
    }
}

TEST_F(UploadTest, SingleRequestCarriesTheSignedHeadersInOrderAndTheMetadataPart) {
    auto p = local("report.txt", 3000);
    // The name on the service may differ from the local file name.
    UploadResult r = upload(p, "Quarterly report.txt");
    ASSERT_EQ(r.code, ReturnCode::success);

    // The double's log is read only after the upload has returned, when the request is complete.
    Json reqs = double_->requests("singleUploadAPI");
    ASSERT_EQ(reqs.size(), 1u);
    const Json& req = reqs[0];
    // The order is compared only when the double reports that it kept the order of the headers;
    // the checks below hold either way.
    if (req["headersOrdered"] == true) {
        // Accept-Language is among the names asked for but not among those expected, so this also
        // checks that the single request goes out without it.
        EXPECT_EQ(
            testing::header_names(
                req, {"X-User-Id", "X-API-Key", "X-App-Secret", "Authorization", "X-Device-Key",
                      "User-Agent", "X-Device-Type", "X-Client-Details", "Accept-Language"}),
            (std::vector<std::string>{"X-User-Id", "X-API-Key", "X-App-Secret", "Authorization",
                                      "X-Device-Key", "User-Agent", "X-Device-Type",
                                      "X-Client-Details"}));
    }
    EXPECT_EQ(header_of(req, "X-Client-Details"), "clientType:windows;appVersion:2.00.21");
    // rfind with position 0 is a prefix test, since the boundary that follows the type varies. A
    // missing header becomes an empty string, which yields npos and fails.
    EXPECT_EQ(header_of(req, "Content-Type").value_or("").rfind("multipart/form-data", 0), 0u);
    // The double checks the metadata part against the bytes (size, MD5) and
    // stores the file under the metadata's name in the metadata's folder.
    const Json stored = double_->object_at(user_, "Docs/Quarterly report.txt");
    EXPECT_EQ(stored["parentObjectKey"], folder_key_);
    EXPECT_EQ(r.record["objectKey"], stored["objectKey"]);
    expect_stored(p, "Quarterly report.txt");
}

TEST_F(UploadTest, ChunksGoAtTheServiceOffsetsWithTheirDigestsAndHeaders) {
    // The size leaves an uneven tail. After a first chunk of 4 MiB, 5 MiB + 123 bytes remain: one
    // more chunk if the size doubles to 8 MiB, two if it stays at 4 MiB. The real clock decides,
    // so the test asks for at least two chunks and fixes only the first size.
    const std::size_t size = 9 * MiB + 123;
    auto p = local("big.bin", size);
    const std::string bytes = testing::read_file(p);

    UploadResult r = upload(p);

    ASSERT_EQ(r.code, ReturnCode::success);
    EXPECT_EQ(r.record["objectKey"], double_->object_at(user_, "Docs/big.bin")["objectKey"]);
    expect_stored(p, "big.bin");
    Json init = double_->requests("chunkInitiateAPI");
    ASSERT_EQ(init.size(), 1u);
    // Comparing the whole parsed object also catches a field too many, while the spacing of the
    // body text plays no part.
    EXPECT_EQ(Json::parse(init[0]["body"].get<std::string>()), Json({{"name", "big.bin"},
                                                                     {"size", size},
                                                                     {"hash", md5_hex(bytes)},
                                                                     {"folderKey", folder_key_},
                                                                     {"isProfilePic", false},
                                                                     {"isAutoUpload", false},
                                                                     {"isBoardCoverPic", false}}));
    // The initiation carries Accept-Language, whereas the chunks checked below must not.
    EXPECT_EQ(header_of(init[0], "Accept-Language"), "en");

    Json chunks = double_->requests("chunkUploadAPI");
    ASSERT_GE(chunks.size(), 2u);
    // Runs along the file as the sum of the body sizes so far. Each X-Offset must equal it, so a
    // gap, an overlap or a chunk out of order fails at the chunk where it occurs.
    std::int64_t offset = 0;
    for (const auto& c : chunks) {
        const auto n = c["bodySize"].get<std::int64_t>();
        EXPECT_EQ(header_of(c, "X-Offset"), std::to_string(offset));
        // The digest covers this chunk alone; the digest of the whole file travels in the
        // initiation.
        EXPECT_EQ(header_of(c, "Content-MD5"), md5_hex(bytes.substr(offset, n)));
        EXPECT_EQ(header_of(c, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(header_of(c, "Accept-Language"), std::nullopt);
        if (c["headersOrdered"] == true) {
            EXPECT_EQ(testing::header_names(
                          c, {"Content-Type", "X-User-Id", "X-API-Key", "X-App-Secret",
                              "Authorization", "X-Device-Key", "X-Offset", "Content-MD5",
                              "User-Agent", "X-Device-Type", "X-Client-Details"}),
                      (std::vector<std::string>{"Content-Type", "X-User-Id", "X-API-Key",
                                                "X-App-Secret", "Authorization", "X-Device-Key",
                                                "X-Offset", "Content-MD5", "User-Agent",
                                                "X-Device-Type", "X-Client-Details"}));
        }
        offset += n;
    }
    EXPECT_EQ(chunks[0]["bodySize"], upload::kFirstChunkSize);
    // Without this check a transfer that lost its tail would pass, since every chunk before the
    // tail would still be right.
    EXPECT_EQ(offset, static_cast<std::int64_t>(size));

    // The same file again: the service holds it already and no chunk goes out.
    double_->clear_requests();
    r = upload(p);
    ASSERT_EQ(r.code, ReturnCode::success);
    // The initiation still has to go out, because its answer is what tells the client that nothing
    // needs sending.
    EXPECT_EQ(count("chunkInitiateAPI"), 1u);
    EXPECT_EQ(count("chunkUploadAPI"), 0u);
    EXPECT_TRUE(logged("File big.bin already uploaded"));
}

TEST_F(UploadTest, BackupSendsEvenOneByteInChunks) {
    // One byte is far below the single request limit, so only the backup entry point can account
    // for the chunks seen here.
    auto p = local("tiny.txt", 1);
    UploadResult r =
        upload::orvacloud_upload_backup(user_, "tiny.txt", p, std::nullopt, folder_key_);
    ASSERT_EQ(r.code, ReturnCode::success);
    EXPECT_EQ(count("singleUploadAPI"), 0u);
    EXPECT_EQ(count("chunkInitiateAPI"), 1u);
    // Without a digest from the caller, the initiation computes it.
    Json init = double_->requests("chunkInitiateAPI");
    EXPECT_EQ(Json::parse(init[0]["body"].get<std::string>())["hash"],
              md5_hex(testing::read_file(p)));
    expect_stored(p, "tiny.txt");
}

// ---- chunk size ----

TEST(UploadChunkSize, FollowsTheMeasuredSpeedWithinFourAndTwentyMiB) {
    struct Case {
        std::int64_t mb;
        double seconds;
        std::int64_t next_mb;
    };
    // The expected values fit an estimate of what 30 seconds would carry at the measured speed,
    // rounded to whole MiB: 16 MiB in 31 s gives 15.5, noted as 15. An estimate that reaches the
    // doubled size, itself capped at 20, grows the chunk; one below the current size halves it,
    // but not under 4; anything between keeps it. So 5 MiB in 40 s gives about 4, and half of 5 is
    // lifted to 4.
    for (const Case c : {
             Case{4, 16, 8},    // estimate 7.5 rounds to the even 8: grows
             Case{4, 17, 4},    // estimate 7: below the doubled size, kept
             Case{4, 100, 4},   // never below 4
             Case{5, 40, 4},    //
             Case{8, 1, 16},    //
             Case{10, 32, 5},   // halved
             Case{16, 24, 20},  // capped at 20
             Case{16, 25, 16},  // estimate 19: kept
             Case{16, 30, 16},  //
             Case{16, 31, 8},   // estimate 15: halved
             Case{20, 30, 20},  //
             Case{20, 31, 10},  //
             Case{20, 1, 20},   // never above 20
             Case{4, 0, 8},     // no measurable time counts as fast
             Case{20, 0, 20},   //
         }) {
        SCOPED_TRACE(std::to_string(c.mb) + " MiB in " + std::to_string(c.seconds) + " s");
        // The elapsed seconds come first and the chunk size second, in bytes, as is the result.
        EXPECT_EQ(upload::get_chunk_size(c.seconds, c.mb * MiB), c.next_mb * MiB);
    }
}

TEST_F(UploadTest, ChunkSizeGrowsAndShrinksWithTheTimeEachChunkTook) {
    // Each chunk "takes" the scripted seconds: the clock is read at the start
    // and the end of every chunk.
    const std::vector<double> took = {1, 1, 100, 0, 1, 1, 1};
    // Guards reads and now in case the clock is called from more than one thread.
    std::mutex m;
    std::size_t reads = 0;
    double now = 0;
    // Even reads are starts and odd reads are ends, so only an odd read moves the time: reads 0
    // and 1 return 0 s and 1 s, reads 4 and 5 return 2 s and 102 s. This relies on exactly two
    // reads per chunk; one more anywhere would shift every later duration.
    upload::set_clock([&] {
        std::lock_guard lock(m);
        const std::size_t chunk = reads / 2;
        // Past the end of the script the time stands still instead of reading beyond the vector.
        if (reads % 2 == 1 && chunk < took.size()) now += took[chunk];
        ++reads;
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(now)));
    });
    // The first four terms are the chunk sizes the script should produce, and the last half MiB
    // shows that the final chunk shrinks to what is left.
    const std::size_t size = 4 * MiB + 8 * MiB + 16 * MiB + 8 * MiB + MiB / 2;
    auto p = local("speed.bin", size, 7);

    UploadResult r = upload(p);

    ASSERT_EQ(r.code, ReturnCode::success);
    expect_stored(p, "speed.bin");
    std::vector<std::int64_t> sizes;
    for (const auto& c : double_->requests("chunkUploadAPI")) sizes.push_back(c["bodySize"]);
    // 4 fast -> 8 fast -> 16 slow -> 8 instant -> the rest (below 16).
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{4 * MiB, 8 * MiB, 16 * MiB, 8 * MiB, MiB / 2}));
}

TEST_F(UploadTest, EveryChunkAndItsDigestEqualTheFileWhateverItsSize) {
    // No measurable time per chunk: the sizes grow at every step, so the
    // chunks after the next one are read ahead too.
    upload::set_clock([] { return std::chrono::steady_clock::time_point(); });
    // The sizes sit at the edges: no bytes, one byte, exactly the first chunk, one byte beyond it,
    // and a third chunk that is cut short.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t(4 * MiB),
                                   std::size_t(4 * MiB + 1), std::size_t(15 * MiB + 7)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string name = "sized" + std::to_string(size) + ".bin";
        auto p = local(name, size, 11);
        const std::string bytes = testing::read_file(p);
        double_->clear_requests();

        // The backup entry point is used because the small sizes would otherwise go out as a
        // single request.
        UploadResult r = upload::orvacloud_upload_backup(user_, name, p, std::nullopt, folder_key_);

        ASSERT_EQ(r.code, ReturnCode::success);
        expect_stored(p, name);
        std::vector<std::int64_t> sizes;
        std::int64_t offset = 0;
        for (const auto& c : double_->requests("chunkUploadAPI")) {
            const auto n = c["bodySize"].get<std::int64_t>();
            EXPECT_EQ(header_of(c, "X-Offset"), std::to_string(offset));
            EXPECT_EQ(header_of(c, "Content-MD5"), md5_hex(bytes.substr(offset, n)));
            sizes.push_back(n);
            offset += n;
        }
        // For the empty file this holds whether no chunk or one empty chunk was sent; the test
        // leaves that open.
        EXPECT_EQ(offset, static_cast<std::int64_t>(size));
        if (size == 15 * MiB + 7) {
            // After 4 and 8 MiB the next size would be 16 MiB, but only 3 MiB + 7 bytes are left.
            EXPECT_EQ(sizes, (std::vector<std::int64_t>{4 * MiB, 8 * MiB, 3 * MiB + 7}));
        }
    }
}

// ---- token refresh ----

TEST_F(UploadTest, ExpiredTokenIsRefreshedOnceAndTheSingleRequestSentAgain) {
    auto p = local("a.txt", 500);
    // The client still holds the old token and learns of the expiry only from the refusal of its
    // first request.
    double_->expire_tokens(user_);

    UploadResult r = upload(p);

    ASSERT_EQ(r.code, ReturnCode::success);
    expect_stored(p, "a.txt");
    Json reqs = double_->requests("singleUploadAPI");
    ASSERT_EQ(reqs.size(), 2u);
    // Differing Authorization values show that the repeat used the refreshed token and did not
    // just resend the first request.
    EXPECT_NE(header_of(reqs[0], "Authorization"), header_of(reqs[1], "Authorization"));
    EXPECT_EQ(count("tokenRefreshAPI"), 1u);
    EXPECT_TRUE(logged("Single file uploaded sucessfully in retry"));
}

TEST_F(UploadTest, TokenRefreshedMidTransferServesEveryLaterChunk) {
    // The size guarantees a chunk after the repeated one: the first takes 4 MiB and the second at
    // most 8, which leaves at least 2 MiB of the 14.
    auto p = local("mid.bin", 14 * MiB, 3);
    // Scripted answers are used up in order, one per request. An empty object leaves the request
    // to the double's normal handling, so the first chunk is stored and the second gets the 401.
    double_->script("chunkUploadAPI",
                    Json::array({Json::object(), {{"status", 401}, {"code", "VEKGA0401"}}}));

    UploadResult r = upload(p);

    ASSERT_EQ(r.code, ReturnCode::success);
    expect_stored(p, "mid.bin");
    EXPECT_EQ(count("tokenRefreshAPI"), 1u);
    Json chunks = double_->requests("chunkUploadAPI");
    ASSERT_GE(chunks.size(), 4u);  // first, refused, repeated, at least one more
    const auto old_token = header_of(chunks[0], "Authorization");
    const auto new_token = header_of(chunks[2], "Authorization");
    EXPECT_EQ(header_of(chunks[1], "Authorization"), old_token);
    EXPECT_NE(new_token, old_token);
    // The refused chunk is repeated at its own offset; moving on would leave a hole in the file.
    EXPECT_EQ(header_of(chunks[2], "X-Offset"), header_of(chunks[1], "X-Offset"));
    // Going back to the old token for a later chunk would cost another refusal and refresh.
    for (std::size_t i = 3; i < chunks.size(); ++i) {
        EXPECT_EQ(header_of(chunks[i], "Authorization"), new_token) << "chunk " << i;
    }
}

TEST_F(UploadTest, ExpiredTokenAtTheInitiationIsRefreshedAndTheInitiationRepeated) {
    auto p = local("init.bin", 6 * MiB);
    double_->expire_tokens(user_);

    UploadResult r = upload(p);

    ASSERT_EQ(r.code, ReturnCode::success);
    expect_stored(p, "init.bin");
    // One refused initiation and one repeated with the new token; no chunk can go out before the
    // repeat has succeeded.
    EXPECT_EQ(count("chunkInitiateAPI"), 2u);
    EXPECT_EQ(count("tokenRefreshAPI"), 1u);
    EXPECT_TRUE(logged("Access token expired during file upload"));
}

// ---- failures ----

TEST_F(UploadTest, DroppedConnectionIsRetriedAndAChunkedUploadResumes) {
    auto small = local("s.txt", 2000);
    // Only one drop is scripted, so the second attempt meets the double's normal answer.
    double_->script("singleUploadAPI", Json::array({{{"drop", true}}}));
    ASSERT_EQ(upload(small).code, ReturnCode::success);
    EXPECT_EQ(count("singleUploadAPI"), 2u);
    expect_stored(small, "s.txt");

    auto big = local("b.bin", 10 * MiB, 5);
    double_->clear_requests();
    // The first chunk arrives and the connection drops on the second, so the service stands at 4
    // MiB when the client tries again.
    double_->script("chunkUploadAPI", Json::array({Json::object(), {{"drop", true}}}));
    ASSERT_EQ(upload(big).code, ReturnCode::success);
    expect_stored(big, "b.bin");
    // The second attempt opened the transaction again and went on from
    // where the service stood.
    EXPECT_EQ(count("chunkInitiateAPI"), 2u);
    Json chunks = double_->requests("chunkUploadAPI");
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(header_of(chunks[1], "X-Offset"), std::to_string(4 * MiB));  // dropped
    EXPECT_EQ(header_of(chunks[2], "X-Offset"), std::to_string(4 * MiB));
}

TEST_F(UploadTest, FullStorageStopsAtOnceAndHandsBackTheRefusal) {
    // The quota of 1000 bytes is below the size of every file in the table.
    double_->set_quota(user_, 1000);
    struct Case {
        const char* name;
        std::size_t size;
        bool backup;
        const char* route;
        const char* code;
    };
    // The two routes report full storage with the same status 412 but different codes, and
    // storage_full() has to recognise each on its own route.
    for (const Case c : {Case{"small.bin", 5000, false, "singleUploadAPI", "VEKQU1009"},
                         Case{"large.bin", 6 * MiB, false, "chunkInitiateAPI", "VEKUM0409"},
                         Case{"backup.bin", 5000, true, "chunkInitiateAPI", "VEKUM0409"}}) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        auto p = local(c.name, c.size);
        UploadResult r =
            c.backup ? upload::orvacloud_upload_backup(user_, c.name, p, std::nullopt, folder_key_)
                     : upload(p);
        EXPECT_EQ(r.code, ReturnCode::failure);
        ASSERT_TRUE(r.response.has_value());
        EXPECT_EQ(r.response->status_code, 412);
        EXPECT_EQ(r.response->json()["code"], c.code);
        EXPECT_TRUE(r.storage_full());
        // Trying again cannot free any space, so one request is all that may go out, unlike the
        // refusals that are tried three times.
        EXPECT_EQ(count(c.route), 1u);
        EXPECT_EQ(count("chunkUploadAPI"), 0u);
    }
    EXPECT_TRUE(logged("User quota exhausted. Operation not allowed."));
}

TEST_F(UploadTest, OtherRefusalsAreTriedThreeTimesWithoutPayload) {
    auto p = local("x.txt", 100);
    const Json refusal = {{"status", 500}, {"code", "X500"}};
    // Exactly as many refusals as attempts: a fourth request would be answered normally and turn
    // the failure into a success.
    double_->script("singleUploadAPI", Json::array({refusal, refusal, refusal}));
    UploadResult r = upload(p);
    EXPECT_EQ(r.code, ReturnCode::failure);
    // After the last attempt the caller gets only the failure code; the full storage case is the
    // one that also hands back the answer.
    EXPECT_FALSE(r.response.has_value());
    EXPECT_EQ(count("singleUploadAPI"), 3u);

    // A 412 with another code is no full storage here.
    double_->clear_requests();
    // This code means full storage at the initiation but not on the single route, so it counts as
    // an ordinary refusal and the second attempt goes through.
    double_->script("singleUploadAPI",
                    Json::array({{{"status", 412}, {"code", "VEKUM0409"}}, Json::object()}));
    EXPECT_EQ(upload(p).code, ReturnCode::success);
    EXPECT_EQ(count("singleUploadAPI"), 2u);
}

TEST_F(UploadTest, PauseAbortsBeforeAnythingIsSent) {
    auto small = local("small.txt", 100);
    auto big = local("big.bin", 6 * MiB);
    // The flag stays set for both uploads and TearDown clears it.
    initialize::thread_state().manual_pause = true;

    UploadResult r = upload(small);
    EXPECT_EQ(r.code, ReturnCode::abort_thread);
    EXPECT_EQ(count("singleUploadAPI"), 0u);
    EXPECT_TRUE(logged("Abort Download=> network_pause:False, manual_pause: True, suspend:False"));

    r = upload(big);
    EXPECT_EQ(r.code, ReturnCode::abort_thread);
    EXPECT_EQ(count("chunkInitiateAPI"), 1u);  // the initiation tests no flag
    // The flag is tested before the first chunk, so the transaction is open but no file data has
    // left.
    EXPECT_EQ(count("chunkUploadAPI"), 0u);
}

TEST_F(UploadTest, MissingFileFailsWithoutARequest) {
    // Calls the function directly because the helper upload() would first try to hash the missing
    // file.
    UploadResult r =
        upload::orvacloud_upload(user_, "gone.txt", tmp() / "gone.txt", std::nullopt, folder_key_);
    EXPECT_EQ(r.code, ReturnCode::failure);
    EXPECT_TRUE(logged("Exception during file upload, error"));
    // Without a route, requests() covers all of them, so neither kind of upload was started.
    EXPECT_EQ(double_->requests().size(), 0u);
}

TEST_F(UploadTest, ChunkAnswersThatDoNotMoveForwardWithinTheFileEndInFailure) {
    const std::size_t size = 6 * MiB;
    struct Case {
        const char* what;
        Json answer;
    };
    // After a first chunk of 4 MiB a valid answer lies above 0 and at most at 6 MiB. An offset
    // beyond the file would have the client read where there is nothing, and one that stays at 0
    // could repeat the same chunk for ever.
    for (const Case& c :
         {Case{"beyond the file", {{"status", 200}, {"body", {{"offset", size + 100}}}}},
          Case{"standing still", {{"status", 200}, {"body", {{"offset", 0}}}}}}) {
        SCOPED_TRACE(c.what);
        double_->clear_requests();
        auto p = local(std::string(c.what) + ".bin", size);
        // Scripted for every chunk the transfer might send.
        double_->script("chunkUploadAPI", Json::array({c.answer, c.answer, c.answer, c.answer}));
        UploadResult r = upload::orvacloud_file_upload(user_, p.filename().string(), p,
                                                       std::nullopt, folder_key_);
        EXPECT_EQ(r.code, ReturnCode::failure);
        EXPECT_TRUE(r.record.is_null());
        // The bad answer ends the transfer at once, although three more answers were scripted.
        EXPECT_EQ(count("chunkUploadAPI"), 1u);
        // Clears the unused answers so that they do not meet a later upload.
        double_->script("chunkUploadAPI", Json::array());
    }
}

TEST_F(UploadTest, TransactionIdStaysOnePathSegment) {
    auto p = local("t.bin", 6 * MiB);
    // The space, the question mark and the hash sign each need escaping: unescaped, the question
    // mark would start the query and the hash sign the fragment, and the request would address
    // another path.
    double_->script(
        "chunkInitiateAPI",
        Json::array({{{"status", 200}, {"body", {{"offset", 0}, {"transactionId", "t x?y#z"}}}}}));
    UploadResult r = upload::orvacloud_file_upload(user_, "t.bin", p, std::nullopt, folder_key_);
    EXPECT_EQ(r.code, ReturnCode::failure);  // the double knows no such transaction
    Json chunks = double_->requests("chunkUploadAPI");
    ASSERT_EQ(chunks.size(), 1u);
    const std::string target = chunks[0]["path"].get<std::string>();
    EXPECT_NE(target.find("/files/chunk/upload/t%20x%3Fy%23z"), std::string::npos) << target;
}

// ---- digests ----

TEST_F(UploadTest, ChunkHashDigestsOneStretchOfTheFile) {
    auto p = local("h.bin", 10000);
    const std::string bytes = testing::read_file(p);
    // A count beyond the end is cut to the 10000 bytes there are, so the stretch is the whole
    // file.
    EXPECT_EQ(upload::get_chunk_hash(p, 0, 1 << 20), upload::get_file_hash(p));
    EXPECT_EQ(upload::get_chunk_hash(p, 100, 200), md5_hex(bytes.substr(100, 200)));
    // An offset past the end still gives a digest, of no bytes; only a file that cannot be found
    // gives nullopt.
    EXPECT_EQ(upload::get_chunk_hash(p, 20000, 10), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(upload::get_chunk_hash(tmp() / "missing", 0, 10), std::nullopt);
    EXPECT_TRUE(logged("Chunk with file_path " + (tmp() / "missing").string() + " not found"));
}

// ---- chunks read ahead ----

TEST_F(UploadTest, ChunkReaderGivesTheFileBytesWithTheirDigestWhateverWasReadAhead) {
    // The file ends 300 bytes into its sixth MiB, so reads at the end meet a partial MiB.
    const std::size_t size = 5 * MiB + 300;
    auto p = local("ahead.bin", size, 3);
    const std::string bytes = testing::read_file(p);
    using Span = upload::detail::ChunkReader::Span;
    struct Case {
        const char* name;
        std::vector<Span> ahead;  // empty: nothing read ahead
        std::int64_t offset;
        std::int64_t count;
    };
    // Each span is an offset and a length. Where take() asks for less than was read ahead, the
    // digest must cover only the shorter piece; where the offset starts no span, or the span is
    // too short, the bytes must still come out right. A span of 4 MiB at 4 MiB overruns the file,
    // which has only 1 MiB + 300 bytes left there.
    for (const Case& c : {
             Case{"nothing read ahead", {}, 0, MiB},
             Case{"all that was read ahead", {{0, 2 * MiB}}, 0, 2 * MiB},
             Case{"cut at a whole MiB", {{MiB, 3 * MiB}}, MiB, MiB},
             Case{"cut between two MiB", {{0, 2 * MiB}}, 0, MiB + 5},
             Case{"another offset", {{MiB, 2 * MiB}}, 2 * MiB, MiB},
             Case{"read ahead too short", {{0, MiB}}, 0, 2 * MiB},
             Case{"read ahead up to the end", {{4 * MiB, 4 * MiB}}, 4 * MiB, 2 * MiB},
             Case{"less than the end holds", {{4 * MiB, 4 * MiB}}, 4 * MiB, 100},
             Case{"past the end", {{6 * MiB, MiB}}, 6 * MiB, MiB},
             Case{"the second of three",
                  {{0, MiB}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}},
                  MiB,
                  2 * MiB},
             Case{"the third of three, cut",
                  {{0, MiB}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}},
                  3 * MiB,
                  MiB},
             Case{"between the stretches of three",
                  {{0, MiB}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}},
                  2 * MiB,
                  2 * MiB},
             Case{"one offset twice, the longer serves", {{0, MiB}, {0, 3 * MiB}}, 0, 3 * MiB},
             Case{"more than there are stretches",
                  {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}},
                  3 * MiB,
                  MiB},
         }) {
        SCOPED_TRACE(c.name);
        // Declared before the reader, so it is destroyed after it.
        upload::detail::InputFile file(p);
        upload::detail::ChunkReader reader(file);
        // Chunks taken before, so the reader has used all of its stretches.
        for (std::int64_t at = 0; at < 3; ++at) (void)reader.take(at * 100, MiB);
        if (!c.ahead.empty()) reader.read_ahead(c.ahead);
        const auto chunk = reader.take(c.offset, c.count);
        // substr cuts a count that runs past the end but throws when the position itself lies
        // beyond it, so the case past the end needs its own empty result.
        const std::string expected = c.offset < static_cast<std::int64_t>(size)
                                         ? bytes.substr(static_cast<std::size_t>(c.offset),
                                                        static_cast<std::size_t>(c.count))
                                         : std::string();
        EXPECT_TRUE(chunk.bytes == expected) << chunk.bytes.size() << " bytes";
        EXPECT_EQ(chunk.md5, md5_hex(expected));
    }
}

TEST_F(UploadTest, ChunkReaderServesAGrowingTransferPlannedThreeChunksAhead) {
    // Chunks of a growing transfer, each planned with the two after it: every
    // chunk comes out right, whichever stretch of the reader held it.
    const std::size_t size = 11 * MiB + 9;
    auto p = local("plan.bin", size, 4);
    const std::string bytes = testing::read_file(p);
    upload::detail::InputFile file(p);
    upload::detail::ChunkReader reader(file);
    // Each offset is the sum of the lengths before it. The last chunk asks for 4 MiB where only 9
    // bytes remain.
    const std::vector<std::pair<std::int64_t, std::int64_t>> chunks = {
        {0, MiB}, {MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {7 * MiB, 4 * MiB}, {11 * MiB, 4 * MiB}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::vector<upload::detail::ChunkReader::Span> plan;
        // The window shrinks at the end: for i = 3 it holds two chunks and for i = 4 one.
        // Successive plans overlap, so a chunk is usually announced again while the reader may
        // already hold it.
        for (std::size_t k = i; k < chunks.size() && k < i + 3; ++k) {
            plan.push_back({chunks[k].first, chunks[k].second});
        }
        reader.read_ahead(plan);
        // The local count hides the fixture's count() for the rest of the loop body.
        const auto [offset, count] = chunks[i];
        const auto chunk = reader.take(offset, count);
        const std::string expected =
            bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
        EXPECT_TRUE(chunk.bytes == expected) << "chunk " << i;
        EXPECT_EQ(chunk.md5, md5_hex(expected)) << "chunk " << i;
    }
}

}  // namespace
}  // namespace orvacloud
