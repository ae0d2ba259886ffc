/*
 * Checks the application log by sending records through the logger and reading back the files that
 * its handlers write. LoggerTest gives the tests a fresh environment and resets the shared
 * log_params afterwards. Several tests build handlers or set-ups of their own on paths under
 * tmp(), so that small limits and odd folder states can be tried apart from the process-wide
 * logger. The detach test runs in a child process, since its effect cannot be undone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/logger.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

// Splits on line feeds, and a line feed at the end adds no empty last entry: "a\nb\n" gives two
// lines, not three. The line counts in the tests depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LoggerTest : public orvacloud::testing::FreshEnvironment {
protected:
    // log_params outlives a single test. If the id were not cleared, a later test that expects an
    // empty user field would find the id of an earlier one.
    void TearDown() override {
        log_params.set_userid("");
        FreshEnvironment::TearDown();
    }
    std::filesystem::path log_dir() const { return app_dir() / "OrvaCloud"; }
    std::string log_text() { return read_file(logger::log_filename()); }
};

// Group 1 is the level, group 2 the user id, which may be empty, and group 3 the message. The
// space after the last bracket is part of the layout. Group 3 is greedy, so a message with
// brackets of its own still matches.
const std::regex kRecord(
    R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[(INFO|ERROR|DEBUG)\] \[([^\]]*)\] \[(.*)\] $)");

// Sets TZ for the scope of one check.
class ZoneScope {
public:
    // The old value is copied into a string before setenv runs, as the pointer from getenv may not
    // be valid afterwards. tzset makes the C library read TZ again.
    explicit ZoneScope(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(LoggerTest, RecordsHaveTheFixedLayoutWithTheUserIdOfTheCall) {
    logger::logger().info("before sign-in", &log_params);
    logger::logger().error("no extra fields");
    log_params.set_userid("u-42");
    logger::logger().info("after sign-in", &log_params);
    logger::logger().info("module without extra fields");
    logger::logger().info("two\nlines", &log_params);

    // Five records give six lines, because the last message contains a line break.
    auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), 6u);
    struct Want {
        const char* level;
        const char* user;
        const char* message;
    };
    const Want want[] = {{"INFO", "", "before sign-in"},
                         {"ERROR", "", "no extra fields"},
                         {"INFO", "u-42", "after sign-in"},
                         {"INFO", "", "module without extra fields"}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kRecord)) << '"' << lines[i] << '"';
        EXPECT_EQ(m[1], want[i].level);
        EXPECT_EQ(m[2], want[i].user);
        EXPECT_EQ(m[3], want[i].message);
    }
    // A message with a line break is written unchanged over two lines.
    EXPECT_TRUE(lines[4].ends_with("] [INFO] [u-42] [two"));
    EXPECT_EQ(lines[5], "lines] ");
}

TEST_F(LoggerTest, AsctimeIsLocalTimeWithMilliseconds) {
    using namespace std::chrono;
    // 2024-05-17 07:03:41.207 UTC
    auto t = system_clock::time_point(seconds(1715929421) + milliseconds(207));
    struct Case {
        const char* tz;
        const char* want;
    };
    // The date lies in summer time for both zones with rules: 07:03:41 UTC is 09:03:41 at UTC+2
    // and 03:03:41 at UTC-4. The winter offsets would give 08:03:41 and 02:03:41.
    const Case cases[] = {{"UTC0", "2024-05-17 07:03:41,207"},
                          {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-17 09:03:41,207"},
                          {"EST5EDT,M3.2.0,M11.1.0", "2024-05-17 03:03:41,207"}};
    for (const auto& c : cases) {
        ZoneScope zone(c.tz);
        EXPECT_EQ(logger::format_asctime(t), c.want) << c.tz;
    }
    // Date and time take 19 characters, so the rest is the comma and the milliseconds, which keep
    // three digits even when zero.
    EXPECT_EQ(logger::format_asctime(system_clock::time_point(seconds(1715929421))).substr(19),
              ",000");
}

TEST_F(LoggerTest, DebugRecordsAreDropped) {
    logger::logger().debug("debug text", &log_params);
    logger::logger().info("info text", &log_params);
    auto text = log_text();
    EXPECT_EQ(text.find("debug text"), std::string::npos);
    EXPECT_NE(text.find("info text"), std::string::npos);
    EXPECT_EQ(logger::logger().level(), logger::Level::INFO);
    EXPECT_EQ(logger::fh()->level(), logger::Level::INFO);

    // A debug text that costs something is built only when debug is on.
    int built = 0;
    // The counter stays 0 while the level is INFO and reaches 1 once DEBUG is set. The level goes
    // back before the last check, as the logger is shared with other tests.
    auto costly = [&] {
        ++built;
        return std::string("costly text");
    };
    logger::logger().debug(costly, &log_params);
    EXPECT_EQ(built, 0);
    logger::logger().set_level(logger::Level::DEBUG);
    logger::logger().debug(costly, &log_params);
    logger::logger().set_level(logger::Level::INFO);
    EXPECT_EQ(built, 1);
}

TEST_F(LoggerTest, ExceptionRecordIsFollowedByTheErrorBeingHandled) {
    try {
        throw std::runtime_error("disk went away");
    } catch (...) {
        // Must be called inside the catch block, because the record is completed with the error
        // being handled at that moment.
        logger::logger().exception("Exception occurred while testing: disk went away", &log_params);
    }
    auto lines = lines_of(log_text());
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kRecord));
    EXPECT_EQ(m[1], "ERROR");
    // The message contains the same words, so the check looks at the second line, where only the
    // appended error text can have put them.
    EXPECT_NE(lines[1].find("disk went away"), std::string::npos);
}

TEST_F(LoggerTest, SetUpAppendsToAnExistingLogAndLeavesTheFolderAlone) {
    write_file(log_dir() / "oc-desktop.log", "earlier line\n");
    write_file(log_dir() / "keep.txt", "other file");
    logger::setup(log_dir());
    logger::logger().info("new record");
    auto text = log_text();
    EXPECT_TRUE(text.starts_with("earlier line\n"));
    EXPECT_NE(text.find("new record"), std::string::npos);
    EXPECT_EQ(read_file(log_dir() / "keep.txt"), "other file");
    // A missing folder is created with its parents.
    auto nested = tmp() / "a" / "b" / "OrvaCloud";
    logger::setup(nested);
    logger::logger().info("in new folder");
    EXPECT_TRUE(std::filesystem::exists(nested / "oc-desktop.log"));
    // A folder that cannot be made fails the set-up; the logger keeps the
    // handler it had.
    write_file(tmp() / "plain-file", "x");
    // A plain file stands where the parent folder would have to be, so creating the folder throws.
    // The next record must still arrive in nested, the folder of the last set-up that worked.
    EXPECT_THROW(logger::setup(tmp() / "plain-file" / "OrvaCloud"), std::exception);
    logger::logger().info("still logging");
    EXPECT_NE(read_file(nested / "oc-desktop.log").find("still logging"), std::string::npos);
}

TEST_F(LoggerTest, SizeRotationKeepsOneBackupOfUnder1MiB) {
    // Each line is these 1000 characters plus about 45 for the other fields, so 2300 records make
    // roughly 2.4 million bytes. That is more than two files of 1,048,576 bytes and less than
    // three, and the second rollover has to drop the first backup.
    const std::string payload(1000, 'x');
    // Enough for two rollovers of the 1 MiB file.
    for (int i = 0; i < 2300; ++i) logger::logger().info(std::to_string(i) + " " + payload);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(log_dir()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"oc-desktop.log", "oc-desktop.log.1"}));
    for (const auto& n : names) {
        auto size = std::filesystem::file_size(log_dir() / n);
        EXPECT_LT(size, logger::kMaxLogBytes) << n;
        EXPECT_GT(size, 0u) << n;
    }
    // The backup holds the records just before the current file's first.
    auto current = lines_of(read_file(log_dir() / "oc-desktop.log"));
    auto backup = lines_of(read_file(log_dir() / "oc-desktop.log.1"));
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(backup.back(), b, kRecord));
    ASSERT_TRUE(std::regex_match(current.front(), a, kRecord));
    // Each message starts with its number, and stoi stops at the space behind it. Consecutive
    // numbers on both sides of the rollover show that no record was lost or written twice there.
    EXPECT_EQ(std::stoi(b[3].str()) + 1, std::stoi(a[3].str()));
    EXPECT_EQ(current.back().substr(current.back().find("] [2299 ")), "] [2299 " + payload + "] ");
}

TEST_F(LoggerTest, RolloverCountsWhatTheFileHeldWhenOpened) {
    // Appended to: the bytes already there count toward the limit.
    auto file = tmp() / "k.log";
    // The file holds 151 bytes before the handler opens it. The new line is longer than its 60
    // characters, so together they would pass 211 bytes and the limit of 200, and the old content
    // moves to the backup first.
    write_file(file, std::string(150, 'o') + "\n");
    logger::RotatingFileHandler h(file, 200, 1);
    logger::Record r;
    r.message = std::string(60, 'a');
    h.handle(r);
    EXPECT_EQ(read_file(tmp() / "k.log.1"), std::string(150, 'o') + "\n");
    EXPECT_NE(read_file(file).find(std::string(60, 'a')), std::string::npos);
    // Emptied on opening ("w"): only what it writes counts.
    auto emptied = tmp() / "m.log";
    write_file(emptied, std::string(150, 'o') + "\n");
    logger::RotatingFileHandler w(emptied, 1000, 1, "w");
    r.message = std::string(300, 'b');  // a line of 300 to 400 bytes
    w.handle(r);
    w.handle(r);
    EXPECT_FALSE(std::filesystem::exists(tmp() / "m.log.1"));
    w.handle(r);  // the third brings it past 1000 bytes
    EXPECT_TRUE(std::filesystem::exists(tmp() / "m.log.1"));
}

TEST_F(LoggerTest, RolloverNeverTruncatesTheLog) {
    auto file = tmp() / "h.log";
    // A backup name that cannot be taken: the rename fails.
    std::filesystem::create_directories(tmp() / "h.log.1" / "occupied");
    // The backup name is taken by a folder that is not empty, so a file cannot be renamed onto it.
    // Both records then have to end up in h.log, which grows past its limit of 200 to more than
    // 240 bytes.
    logger::RotatingFileHandler h(file, 200, 1);
    logger::Record r;
    r.message = std::string(120, 'a');
    h.handle(r);
    r.message = std::string(120, 'b');
    h.handle(r);  // would roll over; the first record must survive
    auto text = read_file(file);
    EXPECT_NE(text.find(std::string(120, 'a')), std::string::npos);
    EXPECT_NE(text.find(std::string(120, 'b')), std::string::npos);

    // A record larger than the limit goes into an empty file without pushing
    // the last backup out.
    auto file2 = tmp() / "g.log";
    write_file(tmp() / "g.log.1", "precious backup\n");
    // With a limit of 50, a line of over 100 bytes is too large even for an empty file. A rollover
    // would gain nothing and would replace the only backup with an empty file.
    logger::RotatingFileHandler g(file2, 50, 1);
    r.message = std::string(100, 'c');
    g.handle(r);
    EXPECT_EQ(read_file(tmp() / "g.log.1"), "precious backup\n");
    EXPECT_NE(read_file(file2).find(std::string(100, 'c')), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleaveAcrossRollovers) {
    auto file = tmp() / "c.log";
    // 1600 lines of about 85 bytes fill some 34 files of 4096 bytes, far fewer than 1000 backups.
    // No file is dropped, so the records can be counted afterwards.
    auto handler = std::make_shared<logger::RotatingFileHandler>(file, 4096, 1000);
    logger::Logger lg("concurrency-test");
    lg.add_handler(handler);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are running. The
        // references stay valid, as the threads are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                lg.info("t" + std::to_string(t) + "-" + std::to_string(i) + std::string(40, '.'));
        });
    }
    for (auto& th : threads) th.join();
    int total = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp().path())) {
        if (!e.path().filename().string().starts_with("c.log")) continue;
        EXPECT_LT(std::filesystem::file_size(e.path()), 4096u);
        for (auto& line : lines_of(read_file(e.path()))) {
            EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kEach);
}

// The child reports through its exit code. Searching for "after" covers both later messages and
// the id u-after, so no part of a later record may be in the file. log_params needs no reset, as
// the change is lost with the child.
TEST_F(LoggerTest, DetachedFileHandlerIsNeverAttachedAgain) {
    // Detaching is final for the process, so it runs in a child process.
    EXPECT_EXIT(
        {
            logger::logger().info("before detach", &log_params);
            logger::detach_file_handler();
            log_params.set_userid("u-after");
            logger::logger().info("after detach", &log_params);
            logger::setup(log_dir());  // a later set-up does not attach it again
            logger::logger().error("after second set-up", &log_params);
            auto text = read_file(log_dir() / "oc-desktop.log");
            bool ok = text.find("before detach") != std::string::npos &&
                      text.find("after") == std::string::npos &&
                      !logger::logger().has_handler(logger::fh());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The log holds the user's id: the application folder and the log files are
// the user's alone, when made and when found open to others at start.
TEST_F(LoggerTest, TheLogAndItsFolderAreForTheUserAlone) {
    namespace fs = std::filesystem;
    const auto mode = [](const fs::path& p) {
        return fs::status(p).permissions() & (fs::perms::all);
    };
    // With this mask new folders would normally get mode 755 and new files 644, so the expected
    // 700 and 600 have to come from the logger. The mask belongs to the whole process and is put
    // back once both set-ups have written.
    const mode_t old_mask = ::umask(022);
    const fs::path open_dir = tmp() / "open" / "OrvaCloud";
    write_file(open_dir / "oc-desktop.log", "earlier\n");
    write_file(open_dir / "oc-desktop.log.1", "older\n");
    fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open_dir / "oc-desktop.log", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
    logger::FileLogSetup found("__found_logger__", "oc-desktop.log", [&] { return open_dir; });
    found.logger().info("a record");
    const fs::path new_dir = tmp() / "new" / "OrvaCloud";
    logger::FileLogSetup made("__made_logger__", "oc-desktop.log", [&] { return new_dir; });
    made.logger().info("a record");
    ::umask(old_mask);
    for (const fs::path& dir : {open_dir, new_dir}) {
        SCOPED_TRACE(dir.string());
        EXPECT_EQ(mode(dir), fs::perms::owner_all);
        EXPECT_EQ(mode(dir / "oc-desktop.log"), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(mode(open_dir / "oc-desktop.log.1"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(open_dir / "oc-desktop.log").substr(0, 8), "earlier\n");
}
