// Download batches against the service double: whole files and ranged
// parts, resume, refusals and token refresh, pause and stop, full disk,
// checks of what arrived, and where credentials may go.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "http_calls/http_calls.h"
#include "initialize/initialize.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/download_internal.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "support/download_env.h"
#include "utils/files.h"

namespace orvacloud {
namespace {

using download::BatchResult;
using download::DownloadBatch;
using download::DownloadItem;
using testing::read_file;
using testing::write_file;

// Takes a copy and sorts it, so a comparison does not depend on the order in which the transfers
// of a batch finish.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A missing file counts as zero instead of throwing, which lets a test poll for a file that the
// download has not created yet.
std::uintmax_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

class DownloadBatchTest : public testing::DownloadTest {
protected:
    BatchResult run(const DownloadBatch& batch) {
        return download::download_files_batch(user_, batch);
    }
    // Counts the refresh requests the service double has recorded. The number is returned as text,
    // so it is compared with strings such as "1".
    std::string refresh_count() {
        return std::to_string(double_->requests("tokenRefreshAPI").size());
    }
};

// ---- the batch ----

TEST_F(DownloadBatchTest, WholeAndRangedFilesOfOneBatchArriveIntact) {
    seed_files({{"Docs/small.txt", testing::pattern_bytes(1000, 1)}, {"empty.txt", ""}});
    // 20000000 bytes lie above the size up to which a file is fetched in one request, so this one
    // goes in parts.
    seed_sized({{"Media/big.bin", 20000000}});
    DownloadBatch batch = {item("Docs/small.txt"), item("empty.txt"), item("Media/big.bin")};
    // Clearing after the seeding leaves only the batch's own requests to be counted below.
    double_->clear_requests();

    BatchResult r = run(batch);

    EXPECT_FALSE(r.is_aborted);
    EXPECT_FALSE(r.is_paused);
    EXPECT_EQ(sorted(r.object_status_idxs.success), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(r.object_status_idxs.failed.empty());
    for (const auto& it : batch) {
        SCOPED_TRACE(it.path);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary content,
        // which EXPECT_EQ would do.
        EXPECT_TRUE(read_file(file_of(it)) == double_->content(user_, it.path));
    }
    // One request per whole file; the large one in three parts, in order.
    std::vector<std::string> parts;
    // The small files and the parts of the large one may be recorded in any mix; the Range header
    // separates the two kinds while the parts keep their own order.
    for (const auto& req : download_requests()) {
        auto range = testing::header_of(req, "Range");
        if (range) {
            parts.push_back(*range);
            // The order of headers is compared only where the double reports that it could
            // preserve it.
            if (req["headersOrdered"] == true) {
                // User-Agent is among the names looked for but not among those expected, so a
                // ranged request has to go out without it.
                EXPECT_EQ(testing::header_names(
                              req, {"Content-Type", "Accept-Language", "X-User-Id", "X-Device-Key",
                                    "X-Device-Type", "X-Client-Details", "X-API-Key",
                                    "X-App-Secret", "Authorization", "Range", "User-Agent"}),
                          (std::vector<std::string>{"Content-Type", "Accept-Language", "X-User-Id",
                                                    "X-Device-Key", "X-Device-Type",
                                                    "X-Client-Details", "X-API-Key", "X-App-Secret",
                                                    "Authorization", "Range"}));
            }
        } else if (req["headersOrdered"] == true) {
            // A whole-file request does carry User-Agent, and its device type and client details
            // come last, unlike in a ranged request. The two lists are therefore kept apart.
            EXPECT_EQ(testing::header_names(
                          req, {"Content-Type", "Accept-Language", "X-User-Id", "X-Device-Key",
                                "X-API-Key", "X-App-Secret", "Authorization", "User-Agent",
                                "X-Device-Type", "X-Client-Details"}),
                      (std::vector<std::string>{"Content-Type", "Accept-Language", "X-User-Id",
                                                "X-Device-Key", "X-API-Key", "X-App-Secret",
                                                "Authorization", "User-Agent", "X-Device-Type",
                                                "X-Client-Details"}));
        }
    }
    // Parts are 8388608 bytes and both ends of a range are inclusive. Two full parts cover
    // 16777216 bytes, and the third takes the remaining 3222784, ending at size minus one.
    EXPECT_EQ(parts, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215",
                                               "bytes=16777216-19999999"}));
    // Two whole files and three parts.
    EXPECT_EQ(download_requests().size(), 5u);
    EXPECT_TRUE(logged("Total time for downloading batch of 3 took "));
}

// The sizes sit on the edges. 10485760 is still one request, and one byte more makes two parts.
// 16777216 is exactly twice 8388608 and must not lead to a third, empty part.
TEST_F(DownloadBatchTest, SizeChoosesBetweenOneRequestAndRangedParts) {
    struct Case {
        long long size;
        std::vector<std::string> ranges;
    } cases[] = {
        {10485760, {""}},
        {10485761, {"bytes=0-8388607", "bytes=8388608-10485760"}},
        {16777216, {"bytes=0-8388607", "bytes=8388608-16777215"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A path for each size keeps a file from an earlier case from being taken as a partial
        // download of the next one.
        std::string path = "f" + std::to_string(c.size);
        seed_sized({{path, c.size}});
        double_->clear_requests();
        BatchResult r = run({item(path)});
        EXPECT_EQ(r.object_status_idxs.success, (std::vector<std::size_t>{0}));
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_TRUE(read_file(file_of(item(path))) == double_->content(user_, path));
    }
}

TEST_F(DownloadBatchTest, BatchThatCannotBeBuiltTransfersNothing) {
    seed_sized({{"a.txt", 10}});
    DownloadItem no_key = item("a.txt");
    // One bad item is enough to stop the batch: the valid a.txt before it is not requested either.
    no_key.object_key.clear();
    struct Case {
        const char* name;
        DownloadBatch batch;
        bool drop_download_path;
    } cases[] = {
        {"no download folder", {item("a.txt")}, true},
        {"an item without object key", {item("a.txt"), no_key}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        log_->clear();
        if (c.drop_download_path) initialize::set_config_key("downloadPath", nullptr);
        BatchResult r = run(c.batch);
        // The folder is put back before the checks, so the next case starts with a complete
        // configuration.
        initialize::set_config_key("downloadPath", downloads().string());
        EXPECT_TRUE(r.object_status_idxs.success.empty());
        EXPECT_TRUE(r.object_status_idxs.failed.empty());
        // A batch that could not be built is neither a failure of its items nor an interruption.
        // Both lists stay empty, and the log holds the only trace of the cause.
        EXPECT_FALSE(r.is_aborted);
        EXPECT_TRUE(logged("Exception occurred while downloading: "));
        EXPECT_TRUE(download_requests().empty());
    }

    // An empty batch is no error: it runs through to the usual summary line.
    BatchResult empty = run({});
    EXPECT_TRUE(empty.object_status_idxs.success.empty());
    EXPECT_FALSE(empty.is_aborted);
    EXPECT_TRUE(logged("Total time for downloading batch of 0 took "));
}

// ---- what counts as downloaded ----

TEST_F(DownloadBatchTest, TruncatedOrForeignContentIsNeverASuccess) {
    // One file on each side of the size limit, so that the checks of both ways of downloading are
    // covered.
    seed_sized({{"whole.bin", 1000}, {"ranged.bin", 12000000}});
    struct Case {
        const char* name;
        const char* path;
        long long size;    // 0: as the service says
        const char* hash;  // nullptr: as the service says
        const char* line;
    } cases[] = {
        {"whole, shorter than the item", "whole.bin", 1200, nullptr, "bytes instead of 1200"},
        {"whole, other content", "whole.bin", 0, "0123456789abcdef0123456789abcdef",
         "does not match its MD5 hash"},
        {"ranged, other content", "ranged.bin", 0, "0123456789abcdef0123456789abcdef",
         "does not match its MD5 hash"},
        {"ranged, longer than the item", "ranged.bin", 11000000, nullptr,
         "does not match its MD5 hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        DownloadItem it = item(c.path);
        // Overriding the item, not the stored object, imitates a service whose listing and content
        // disagree. With 1200 claimed for an object of 1000 bytes, the length gives it away. With
        // 11000000 claimed for 12000000, the parts add up to the claimed size and only the hash
        // shows that the end is missing.
        if (c.size) it.size_in_bytes = c.size;
        if (c.hash) it.file_hash = c.hash;
        BatchResult r = run({it});
        EXPECT_TRUE(r.object_status_idxs.success.empty());
        EXPECT_EQ(r.object_status_idxs.failed, (std::vector<std::size_t>{0}));
        // Content that failed its check must not stay on disk, where a later batch could resume
        // from it or a user could take it for the real file.
        EXPECT_FALSE(std::filesystem::exists(file_of(it)));
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(DownloadBatchTest, BodyCutShortFailsTheWholeFileAndRemovesIt) {
    seed_sized({{"a.bin", 100000}});
    DownloadItem it = item("a.bin");
    // The double breaks the connection after 5000 of the 100000 bytes.
    double_->script("fileDownload", Json::array({Json{{"drop_after", 5000}}}));
    BatchResult r = run({it});
    EXPECT_EQ(r.object_status_idxs.failed, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(r.is_aborted);  // the network answers
    // A file fetched in one request is not resumed, so its beginning is of no use and is removed.
    // Ranged files keep theirs.
    EXPECT_FALSE(std::filesystem::exists(file_of(it)));
    EXPECT_TRUE(logged("Exception occurred while downloading images for index: 0 with error : "));
    // The network check is what separates a failed item from a lost connection, so it must have
    // been asked at least once.
    EXPECT_GE(network_checks_, 1);
}

// ---- ranged parts and resume ----

TEST_F(DownloadBatchTest, RangedDownloadResumesFromItsOwnPartialFile) {
    seed_sized({{"big.bin", 20000000}});
    DownloadItem it = item("big.bin");
    const std::string content = double_->content(user_, "big.bin");
    // Stands for an earlier download that stopped after 5000000 correct bytes.
    write_file(file_of(it), content.substr(0, 5000000));
    double_->clear_requests();

    BatchResult r = run({it});

    EXPECT_EQ(r.object_status_idxs.success, (std::vector<std::size_t>{0}));
    // The length of the partial file is the starting offset, and parts are counted from there, not
    // from multiples of the part size: 5000000 + 8388608 - 1 = 13388607. The last part is cut at
    // the size of the file.
    EXPECT_EQ(ranges(),
              (std::vector<std::string>{"bytes=5000000-13388607", "bytes=13388608-19999999"}));
    EXPECT_TRUE(read_file(file_of(it)) == content);
}

TEST_F(DownloadBatchTest, ConnectionDroppedInAPartIsResumedByTheNextBatch) {
    seed_sized({{"big.bin", 20000000}});
    DownloadItem it = item("big.bin");
    double_->clear_requests();
    // The first part arrives; the second is cut after 1000000 bytes.
    double_->script("fileDownload", Json::array({Json::object(), Json{{"drop_after", 1000000}}}));

    BatchResult first = run({it});
    // A dropped connection fails the item while the network is up, yet the bytes received so far
    // stay on disk.
    EXPECT_EQ(first.object_status_idxs.failed, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(first.is_aborted);
    // The full first part and the 1000000 bytes of the broken one, 9388608 in total.
    EXPECT_EQ(size_or_zero(file_of(it)), 8388608u + 1000000u);
    EXPECT_TRUE(logged("Transfer of index 0 ended at byte 9388608"));

    double_->clear_requests();
    BatchResult second = run({it});
    EXPECT_EQ(second.object_status_idxs.success, (std::vector<std::size_t>{0}));
    // The second batch goes on at the first missing byte, inside the part that broke: 9388608 +
    // 8388608 - 1 = 17777215.
    EXPECT_EQ(ranges(),
              (std::vector<std::string>{"bytes=9388608-17777215", "bytes=17777216-19999999"}));
    EXPECT_TRUE(read_file(file_of(it)) == double_->content(user_, "big.bin"));
}

// A server may ignore Range and send the whole object. Writing that answer at the requested offset
// would put the object's start in the middle of the file, so the file has to be started over.
TEST_F(DownloadBatchTest, WholeObjectAnswerToARangedRequestIsWrittenFromTheStart) {
    seed_sized({{"big.bin", 12000000}});
    const std::string content = double_->content(user_, "big.bin");
    struct Case {
        const char* name;
        bool chunked;  // no Content-Length
    } cases[] = {{"with its length", false}, {"without a length", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadItem it = item("big.bin");
        if (c.chunked) {
            // This address answers without a Content-Length, so the whole object has to be
            // recognised without being announced by its length.
            it.url = double_->base_url() + "download/chunked/files/" + it.object_key;
        } else {
            double_->settings({{"ignoreRange", true}});
        }
        // The wrong bytes make a mistake visible: if any of them survived, the content would
        // differ from the object.
        write_file(file_of(it), std::string(5000000, 'j'));  // not this object's bytes
        double_->clear_requests();
        log_->clear();

        BatchResult r = run({it});
        // Reset before the checks, so the next case does not inherit the setting.
        double_->settings({{"ignoreRange", false}});

        EXPECT_EQ(r.object_status_idxs.success, (std::vector<std::size_t>{0}));
        // The whole answer already completes the file, so nothing more may be requested.
        EXPECT_EQ(double_->requests(c.chunked ? "fileDownloadChunked" : "fileDownload").size(), 1u);
        EXPECT_TRUE(read_file(file_of(it)) == content);
        // With 5000000 bytes on disk, the remaining 7000000 of 12000000 fit into one part, and
        // that is the length requested.
        EXPECT_TRUE(logged("Recv chunk size 12000000 is different from the requested 7000000"));
    }
}

// A part that brings no bytes leaves the offset where it was. A loop that runs until the size is
// reached would ask for byte 0 again and again, so the item has to fail after a single request.
TEST_F(DownloadBatchTest, EmptyPartFailsInsteadOfBeingAskedForever) {
    seed_sized({{"big.bin", 12000000}});
    double_->clear_requests();
    double_->script("fileDownload", Json::array({Json{{"status", 206}, {"raw", ""}}}));
    BatchResult r = run({item("big.bin")});
    EXPECT_EQ(r.object_status_idxs.failed, (std::vector<std::size_t>{0}));
    EXPECT_EQ(download_requests().size(), 1u);
    EXPECT_TRUE(logged("Empty part for index 0 at byte 0"));
}

TEST_F(DownloadBatchTest, PartialFilesOfOtherObjectsAreNeverSplicedIn) {
    // Two objects of one name in two folders, and an older version of one.
    const std::string a = testing::pattern_bytes(11000000, 1);
    // Same length as the other content but another pattern, so mixing up the two files shows in
    // the bytes and not in the size.
    const std::string b = testing::pattern_bytes(11000000, 2);
    seed_files({{"A/data.bin", a}, {"B/data.bin", b}});
    DownloadItem item_a = item("A/data.bin");
    DownloadItem item_b = item("B/data.bin");
    DownloadItem older_a = item_a;
    // The hash alone makes this another version, and it has to lead to another partial file,
    // although name, key and size are the same.
    older_a.file_hash = "0123456789abcdef0123456789abcdef";
    // A file under the plain name holds correct bytes of A, and more of them than A's own partial
    // file. It must be used for neither object.
    write_file(downloads() / "data.bin", a.substr(0, 6000000));
    write_file(file_of(older_a), std::string(4000000, 'o'));
    write_file(file_of(item_a), a.substr(0, 5000000));
    double_->clear_requests();

    BatchResult rb = run({item_b});
    EXPECT_EQ(rb.object_status_idxs.success, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(read_file(file_of(item_b)) == b);
    // B has no partial file of its own and therefore starts at byte 0.
    EXPECT_EQ(ranges().front(), "bytes=0-8388607");

    double_->clear_requests();
    BatchResult ra = run({item_a});
    EXPECT_EQ(ra.object_status_idxs.success, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(read_file(file_of(item_a)) == a);
    // The start at 5000000 shows that A's own partial file was chosen, not the plain one of
    // 6000000 bytes or the older version's 4000000. The remaining 6000000 bytes fit into one part.
    EXPECT_EQ(ranges().front(), "bytes=5000000-10999999");
    // The older version's partial file is left as it was.
    EXPECT_EQ(size_or_zero(file_of(older_a)), 4000000u);
}

// ---- refusals and the token ----

TEST_F(DownloadBatchTest, RefusedWholeFileIsAskedOnceMore) {
    seed_sized({{"a.bin", 3000}});
    struct Case {
        const char* name;
        Json answers;
        bool success;
        std::size_t requests;
        const char* line;
    } cases[] = {
        {"server error, then the file", Json::array({Json{{"status", 500}, {"code", "X500"}}}),
         true, 2, "Download successful while retry"},
        {"expired token of another code",
         Json::array({Json{{"status", 401}, {"code", "VEKGA0499"}}}), true, 2,
         "Download successful while retry"},
        {"missing twice",
         Json::array(
             {Json{{"status", 404}, {"code", "N404"}}, Json{{"status", 404}, {"code", "N404"}}}),
         false, 2, "Error occurred while retrying download images for index: 0 with status: 404 "},
        {"401 without JSON", Json::array({Json{{"status", 401}, {"non_json", true}}}), false, 1,
         "Exception occurred while downloading images for index: 0 with error : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->clear_requests();
        log_->clear();
        network_checks_ = 0;
        // Scripted answers are used up one per request; after them the double serves the file
        // normally. A single 500 thus means one refusal followed by success.
        double_->script("fileDownload", c.answers);
        DownloadItem it = item("a.bin");
        // An earlier case may have left a finished file, which would spoil the check at the end
        // for a case that has to fail.
        std::filesystem::remove(file_of(it));
        BatchResult r = run({it});
        EXPECT_EQ(r.object_status_idxs.success.size(), c.success ? 1u : 0u);
        EXPECT_EQ(r.object_status_idxs.failed.size(), c.success ? 0u : 1u);
        auto sent = download_requests();
        // Stops the test before the list is indexed if the number of requests is wrong.
        ASSERT_EQ(sent.size(), c.requests);
        if (sent.size() == 2) {
            // The plain repeat carries the same token.
            EXPECT_EQ(testing::header_of(sent[0], "Authorization"),
                      testing::header_of(sent[1], "Authorization"));
        }
        EXPECT_GE(network_checks_, 1);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(std::filesystem::exists(file_of(it)), c.success);
    }
    EXPECT_EQ(refresh_count(), "0");
}

// The double hands out answers in the order requests arrive. The parts of one file follow each
// other, so the first part and the two small files use up the three plain answers, and the second
// part meets the 401.
TEST_F(DownloadBatchTest, TokenExpiredInTheMiddleOfABatchIsRefreshedOnce) {
    seed_sized({{"big.bin", 20000000}, {"s1.bin", 2000}, {"s2.bin", 3000}});
    DownloadBatch batch = {item("big.bin"), item("s1.bin"), item("s2.bin")};
    double_->clear_requests();
    // The first part and both small files pass; the second part is refused.
    double_->script("fileDownload", Json::array({Json::object(), Json::object(), Json::object(),
                                                 Json{{"status", 401}, {"code", "VEKGA0401"}}}));
    // Has to be read before the batch runs, because the refresh replaces the token in the
    // application state.
    const std::string old_auth = login::authorization_for(initialize::app().access_token());

    BatchResult r = run(batch);

    EXPECT_EQ(sorted(r.object_status_idxs.success), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(refresh_count(), "1");
    const std::string new_auth = login::authorization_for(initialize::app().access_token());
    EXPECT_NE(new_auth, old_auth);
    std::vector<std::pair<std::string, std::string>> parts;  // range, authorization
    for (const auto& req : download_requests()) {
        if (auto range = testing::header_of(req, "Range")) {
            parts.emplace_back(*range, testing::header_of(req, "Authorization").value_or(""));
        }
    }
    // Four requests for three parts: the refused range is asked again with the new token, the
    // finished first part is not fetched again, and the last part already uses the new token.
    EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{
                         {"bytes=0-8388607", old_auth},
                         {"bytes=8388608-16777215", old_auth},
                         {"bytes=8388608-16777215", new_auth},
                         {"bytes=16777216-19999999", new_auth}}));
    EXPECT_TRUE(logged("Access token expired during chunk download call"));
    EXPECT_TRUE(read_file(file_of(batch[0])) == double_->content(user_, "big.bin"));
}

// Both downloads are refused with the same expired token. The first refusal starts the refresh and
// the other has to use its result, since a refresh for each would replace a token that was just
// issued.
TEST_F(DownloadBatchTest, DownloadsRefusedAtOnceShareOneRefresh) {
    seed_sized({{"s1.bin", 2000}, {"s2.bin", 3000}});
    DownloadBatch batch = {item("s1.bin"), item("s2.bin")};
    double_->expire_tokens(user_);
    double_->clear_requests();

    BatchResult r = run(batch);

    EXPECT_EQ(sorted(r.object_status_idxs.success), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(refresh_count(), "1");
    // Two refused requests and one repeat of each.
    EXPECT_EQ(download_requests().size(), 4u);
    EXPECT_TRUE(logged("Access token expired during single file download call"));
}

TEST_F(DownloadBatchTest, RefusedRefreshFailsTheItemAfterOneRequest) {
    seed_sized({{"small.bin", 2000}, {"big.bin", 12000000}});
    for (const char* path : {"small.bin", "big.bin"}) {
        SCOPED_TRACE(path);
        DownloadItem it = item(path);
        // The refused refresh of the previous round ended in a sign-out, so each round signs in
        // again and clears the logout mark.
        sign_in(user_);
        logout_in_progress_ = false;
        // Revoking the session, unlike letting the token expire, makes the refresh itself fail as
        // well.
        double_->control("POST", "/__control/revoke", Json{{"userId", user_}}.dump());
        double_->clear_requests();
        log_->clear();
        BatchResult r = run({it});
        EXPECT_EQ(r.object_status_idxs.failed, (std::vector<std::size_t>{0}));
        // Without a new token a repeat would be refused again, so none is sent.
        EXPECT_EQ(download_requests().size(), 1u);
        EXPECT_TRUE(logged("Refresh token failed "));
    }
    // One sign-out for each of the two files.
    EXPECT_EQ(sign_outs_, 2);
}

// ---- pause, stop and a full disk ----

TEST_F(DownloadBatchTest, FlagSetBeforeTheAnswerInterruptsTheBatch) {
    seed_sized({{"small.bin", 2000}, {"big.bin", 12000000}, {"other.bin", 3000}});
    // An interrupted batch asks for the free space. Reporting 1 GiB keeps the full-disk handling
    // out of this test, as the last check confirms.
    download::set_free_space_query([](const std::filesystem::path&) { return 1u << 30; });
    struct Case {
        const char* path;
        // A pointer to member lets the table name the flag, so one loop body can set and clear
        // whichever flag the case is about.
        initialize::WakingFlag initialize::ThreadState::*flag;
        const char* value;
        const char* flags_line;
    } cases[] = {
        {"small.bin", &initialize::ThreadState::manual_pause, "ReturnCode.pause_thread",
         "Abort Download=> network_pause:False, manual_pause: True, suspend:False"},
        {"small.bin", &initialize::ThreadState::suspend, "ReturnCode.abort_thread",
         "Abort Download=> network_pause:False, manual_pause: False, suspend:True"},
        {"big.bin", &initialize::ThreadState::network_pause, "ReturnCode.pause_thread",
         "Abort Download=> network_pause:True, manual_pause: False, suspend:False"},
        {"big.bin", &initialize::ThreadState::suspend, "ReturnCode.abort_thread",
         "Abort Download=> network_pause:False, manual_pause: False, suspend:True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.value);
        log_->clear();
        DownloadItem it = item(c.path);
        std::filesystem::remove(file_of(it));
        auto& ts = initialize::thread_state();
        (ts.*(c.flag)) = true;
        // The flag is already set when the batch starts and is cleared directly afterwards, so
        // that neither the next case nor another test runs under it.
        BatchResult r = run({it, item("other.bin")});
        (ts.*(c.flag)) = false;
        // is_aborted reports a pause as well as a stop, and is_paused stays false in both. Only
        // the logged return code tells them apart.
        EXPECT_TRUE(r.is_aborted);
        EXPECT_FALSE(r.is_paused);
        // Interrupted items belong to neither list, so a caller must not read their absence from
        // the failed ones as success.
        EXPECT_TRUE(r.object_status_idxs.success.empty());
        EXPECT_TRUE(r.object_status_idxs.failed.empty());
        EXPECT_TRUE(logged(c.flags_line));
        EXPECT_TRUE(logged(std::string("Download process has been interrupted ") + c.value));
        EXPECT_EQ(size_or_zero(file_of(it)), 0u);
    }
    EXPECT_EQ(disk_alerts_, 0);
}

TEST_F(DownloadBatchTest, PauseInTheMiddleOfAPartKeepsTheBytesForTheNextBatch) {
    seed_sized({{"big.bin", 20000000}});
    DownloadItem it = item("big.bin");
    // At 262144 bytes every 20 ms a part of 8388608 bytes takes 32 steps, about 640 ms, which
    // leaves time to set the flag while the part is still arriving.
    double_->script("fileDownload",
                    Json::array({Json{{"slow", {{"bytes", 262144}, {"interval_ms", 20}}}}}));
    // The batch blocks its caller, so it runs on a second thread while this one watches the file.
    auto batch = std::async(std::launch::async, [&] { return run({it}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until some bytes are on disk, so the pause really hits the middle of a part. The
    // deadline keeps a download that never starts from hanging the test.
    while (size_or_zero(file_of(it)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    initialize::thread_state().manual_pause = true;
    // The flag may be cleared only after the batch has returned, or the transfer could miss it.
    BatchResult first = batch.get();
    initialize::thread_state().manual_pause = false;

    EXPECT_TRUE(first.is_aborted);
    EXPECT_TRUE(first.object_status_idxs.failed.empty());
    const auto kept = size_or_zero(file_of(it));
    EXPECT_GT(kept, 0u);
    // Less than one part: the pause took effect inside the part and did not wait for its end.
    EXPECT_LT(kept, 8388608u);

    double_->clear_requests();
    BatchResult second = run({it});
    EXPECT_EQ(second.object_status_idxs.success, (std::vector<std::size_t>{0}));
    // Since fewer than 8388608 bytes were kept, the next part ends at 16777214 at the latest,
    // below the file's last byte, and is never shortened.
    EXPECT_EQ(ranges().front(),
              "bytes=" + std::to_string(kept) + "-" + std::to_string(kept + 8388607));
    EXPECT_TRUE(read_file(file_of(it)) == double_->content(user_, "big.bin"));
}

TEST_F(DownloadBatchTest, FullDiskPausesTheBatchAndRunsTheDiskFlowWhenNoByteIsLeft) {
    seed_sized({{"a.bin", 5000}});
    DownloadItem it = item("a.bin");
    // Writing to /dev/full always fails with "no space left on device" on Linux, so the link
    // simulates a full disk without filling one.
    std::filesystem::create_symlink("/dev/full", file_of(it));
    int queries = 0;
    std::uint64_t free_bytes = 0;
    // free_bytes is captured by reference, so the same query can give another answer in the second
    // run.
    download::set_free_space_query([&](const std::filesystem::path& folder) {
        ++queries;
        EXPECT_EQ(folder, downloads());
        return free_bytes;
    });

    BatchResult r = run({it});
    EXPECT_TRUE(r.is_aborted);
    EXPECT_TRUE(r.object_status_idxs.failed.empty());
    // The write error alone pauses the batch; the alert needs the query to report zero bytes as
    // well.
    EXPECT_EQ(disk_alerts_, 1);

    free_bytes = 4096;  // space left: no alert
    r = run({it});
    EXPECT_TRUE(r.is_aborted);
    EXPECT_EQ(disk_alerts_, 1);
    // One query for each interrupted batch, whatever its answer was.
    EXPECT_EQ(queries, 2);

    // This removes the link, not the device behind it.
    std::filesystem::remove(file_of(it));  // a batch that was not interrupted
    r = run({it});
    EXPECT_FALSE(r.is_aborted);
    EXPECT_EQ(queries, 2);
}

// A file error other than a full disk concerns one item: the batch is not interrupted, no disk
// alert is raised, and the log is the only place where the item appears.
TEST_F(DownloadBatchTest, FileThatCannotBeWrittenIsLoggedAndEndsInNeitherList) {
    seed_sized({{"a.bin", 5000}});
    DownloadItem it = item("a.bin");
    std::filesystem::create_directories(file_of(it));  // a folder where the file goes
    BatchResult r = run({it});
    EXPECT_FALSE(r.is_aborted);
    EXPECT_TRUE(r.object_status_idxs.success.empty());
    EXPECT_TRUE(r.object_status_idxs.failed.empty());
    EXPECT_TRUE(logged("File error while downloading index 0: "));
    EXPECT_EQ(disk_alerts_, 0);
}

// ---- a loop that ends early ----

// A server that takes connections and never answers.
class SilentServer {
public:
    SilentServer() {
        // The address asks for port 0, so the system picks a free one, and getsockname reads it
        // back for url(). The calls are chained with ||, which stops at the first one that fails.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Whether the client closed its connection within `timeout`.
    bool closed_by_client(std::chrono::seconds timeout) const {
        // The system completes connections in the listen queue by itself, so the client was
        // connected long before accept is called here. A readable listening socket means that such
        // a connection is waiting.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) != 1) return false;
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return false;
        // The wait for the close gets a new deadline, apart from the time spent waiting for a
        // connection.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool closed = false;
        char buf[4096];
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            pollfd c{conn, POLLIN, 0};
            // The client's request is still in the buffer and is read away first. After that recv
            // returns 0 for an orderly close and a negative value for a reset, and both count as
            // closed. The 200 ms steps let the loop look at the deadline.
            if (::poll(&c, 1, 200) == 1) closed = ::recv(conn, buf, sizeof buf, 0) <= 0;
        }
        ::close(conn);
        return closed;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct RecordingOwner : download::detail::ExchangeOwner {
    bool fail_when_done = false;
    int done = 0;
    bool on_answer(download::detail::Exchange&) override { return true; }
    bool on_body(download::detail::Exchange&, std::string_view) override { return true; }
    void on_done(download::detail::Exchange&, CURLcode) override {
        // Counted before the throw, so the failing owner still shows that it was called once.
        ++done;
        if (fail_when_done) throw std::runtime_error("the owner failed");
    }
};

TEST_F(DownloadBatchTest, LoopThatEndsEarlyCancelsWhatIsStillInFlight) {
    seed_sized({{"a.bin", 100}});
    SilentServer silent;
    // The owners are declared outside the block because the loop refers to them until it is
    // destroyed.
    RecordingOwner failing, waiting;
    failing.fail_when_done = true;
    {
        // The inner block ends the loop's life before the server is asked whether its connection
        // was closed.
        download::detail::Loop loop(http_calls::ssl_setting());
        loop.start(waiting, {silent.url(), {}, 10, 60});
        loop.start(failing, {item("a.bin").url, {}, 10, 60});
        // The short transfer finishes, its owner throws from on_done, and the exception has to
        // leave run() while the other transfer is still waiting for an answer.
        EXPECT_THROW(loop.run(), std::runtime_error);
        EXPECT_EQ(loop.active(), 1u);
    }
    EXPECT_TRUE(silent.closed_by_client(std::chrono::seconds(20)))
        << "the transfer left in flight is cancelled when the loop ends";
    // Cancelling does not report to the owner: on_done belongs to transfers that ended by
    // themselves.
    EXPECT_EQ(waiting.done, 0);
    EXPECT_EQ(failing.done, 1);
}

// ---- silence on the line ----

TEST_F(DownloadBatchTest, SilentTransferEndsAndPausesWhenTheNetworkIsGone) {
    seed_sized({{"small.bin", 4000}, {"big.bin", 12000000}});
    // These limits are set so that the line below, silent for 4000 ms between chunks of 1000
    // bytes, ends the transfer instead of keeping the test waiting for the whole file.
    download::set_transfer_timeouts({10, 1, 10, 1});
    download::set_free_space_query([](const std::filesystem::path&) { return 1u << 30; });
    struct Case {
        const char* path;
        bool network;
        bool file_kept;
        const char* line;
    } cases[] = {
        {"small.bin", true, false, "Exception occurred while downloading images for index: 0"},
        {"small.bin", false, false, "Exception occurred while downloading images for index: 0"},
        {"big.bin", false, true, "Transfer of index 0 ended at byte "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.network ? " online" : " offline"));
        log_->clear();
        // Replaces the check for each case, so the same silent transfer is judged once with and
        // once without a network.
        http_calls::set_network_check([&] { return c.network; });
        double_->script("fileDownload",
                        Json::array({Json{{"slow", {{"bytes", 1000}, {"interval_ms", 4000}}}}}));
        DownloadItem it = item(c.path);
        BatchResult r = run({it});
        EXPECT_EQ(r.object_status_idxs.failed, (std::vector<std::size_t>{0}));
        // The item fails either way; only a missing network also interrupts the batch.
        EXPECT_EQ(r.is_aborted, !c.network);
        // The ranged file keeps its bytes for a later resume, while the file fetched in one
        // request is removed.
        EXPECT_EQ(std::filesystem::exists(file_of(it)), c.file_kept);
        EXPECT_TRUE(logged(c.line));
    }
}

// ---- where credentials go ----

TEST_F(DownloadBatchTest, CredentialsGoOnlyToTheServiceHosts) {
    // A second double on an address of its own plays a foreign host. The path and the key are
    // right, so only the host can be the reason to refuse.
    testing::ServiceDouble other;
    seed_sized({{"a.bin", 100}});
    DownloadItem foreign = item("a.bin");
    foreign.url = other.base_url() + "download/files/" + foreign.object_key;
    DownloadItem local_file = item("a.bin");
    // libcurl can also read file addresses, so without a check of the address a local file could
    // be taken for a download.
    local_file.url = "file:///etc/passwd";
    double_->clear_requests();

    BatchResult r = run({foreign, local_file});

    EXPECT_EQ(sorted(r.object_status_idxs.failed), (std::vector<std::size_t>{0, 1}));
    // Nothing may be sent at all, since a request would already carry the authorization header
    // with it.
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(download_requests().empty());
    EXPECT_TRUE(logged("Refusing to download index 0 from " + other.base_url().substr(0, 7)));
}

class DownloadTlsTest : public DownloadBatchTest {
protected:
    // The TLS setting is shared by the whole process, so the one of the real install folder is
    // loaded again before the next test.
    void TearDown() override {
        http_calls::load_ssl_setting(
            (std::filesystem::path(http_calls::install_dir()) / "resource" / "config.json")
                .string(),
            http_calls::install_dir());
        DownloadBatchTest::TearDown();
    }
    void install_setting(bool enabled, const std::filesystem::path& bundle) {
        auto install_dir = app_dir() / "install";
        write_file(install_dir / "resource" / "config.json",
                   Json{{"sslEnabled", enabled}, {"sslCertName", "bundle.pem"}}.dump());
        std::filesystem::create_directories(install_dir / "resource" / "cert");
        // The test installs two settings into the same folder, and copy_file would fail on the
        // second without the overwrite option.
        std::filesystem::copy_file(bundle, install_dir / "resource" / "cert" / "bundle.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(http_calls::load_ssl_setting(
            (install_dir / "resource" / "config.json").string(), install_dir.string()));
    }
};

TEST_F(DownloadTlsTest, ServerCertificateIsAlwaysChecked) {
    testing::ServiceDouble secure({.https = true});
    secure.apply_config(
        {{"appFilesPath", app_files().string()}, {"downloadPath", downloads().string()}});
    Json tokens = secure.session(user_, "dev-1");
    // The tokens have to come from the HTTPS double, because it does not know the session of the
    // fixture's own double.
    initialize::app().set_tokens(tokens["accessToken"].get<std::string>(),
                                 tokens["refreshToken"].get<std::string>());
    secure.seed(user_, Json::array({Json{{"path", "s.bin"}, {"type", "file"}, {"size", 3000}}}));
    Json o = secure.object_at(user_, "s.bin");
    DownloadItem it;
    it.object_name = "s.bin";
    it.object_key = o["objectKey"].get<std::string>();
    it.url = o["url"].get<std::string>();
    it.size_in_bytes = 3000;
    it.file_hash = o["hash"].get<std::string>();
    download::set_transfer_timeouts({20, 20, 20, 20});

    // Switching sslEnabled off does not switch checking off: the bundle is left aside and the
    // system's certificates decide, so the double's own certificate is refused.
    install_setting(false, secure.cert_file());  // the system's store does not know it
    BatchResult refused = run({it});
    EXPECT_EQ(refused.object_status_idxs.failed, (std::vector<std::size_t>{0}));
    // The connection ends in the TLS handshake, before a request and the token in it are sent.
    EXPECT_TRUE(secure.requests("fileDownload").empty());

    // Only the setting changes; the item and the server stay the same. The success therefore shows
    // that the refusal above came from the certificate.
    install_setting(true, secure.cert_file());
    BatchResult trusted = run({it});
    EXPECT_EQ(trusted.object_status_idxs.success, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(read_file(file_of(it)) == secure.content(user_, "s.bin"));
}

}  // namespace
}  // namespace orvacloud
