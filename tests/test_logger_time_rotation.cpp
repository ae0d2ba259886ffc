/*
 * Drives the handler that rolls over by time as well as by size, with a clock that the tests move
 * by hand. Handlers read now_ through a callback, and log() stamps its records from the same
 * value, so a test sets now_, logs, and then looks at the file names and at rollover_at(). Time
 * zones are set through the process-wide TZ variable, which the fixture saves and puts back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "base/logger.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using logger::EnhancedRotatingFileHandler;
using orvacloud::testing::read_file;

namespace {

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since the epoch of a UTC date and time.
std::int64_t utc(int y, int mo, int d, int h, int mi) {
    // tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4. timegm does not
    // look at TZ, so expected times stay the same whichever zone a test sets.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<std::int64_t>(::timegm(&tm));
}

class TimeRotationTest : public ::testing::Test {
protected:
    // Local midnight depends on the zone. Starting in UTC makes local and UTC midnights the same,
    // and a test that needs another zone sets it itself.
    void SetUp() override {
        if (const char* old = ::getenv("TZ")) old_tz_ = old;
        set_zone("UTC0");
    }
    void TearDown() override {
        if (old_tz_) {
            ::setenv("TZ", old_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void set_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

    std::unique_ptr<EnhancedRotatingFileHandler> make(std::string when, std::uint64_t max_bytes = 0,
                                                      int backups = 3, bool utc_times = false,
                                                      int interval = 1) {
        // The callback reads now_ through this, so a handler must not outlive the fixture.
        return std::make_unique<EnhancedRotatingFileHandler>(
            file(), "a", max_bytes, backups, "utf-8", false, std::move(when), interval, utc_times,
            [this] { return now_; });
    }
    void log(logger::Handler& h, const std::string& message) {
        logger::Record r;
        r.message = message;
        r.created = std::chrono::system_clock::time_point(std::chrono::seconds(now_));
        h.handle(r);
    }
    std::filesystem::path file() const { return dir_.path() / "t.log"; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir_.path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::int64_t now_ = utc(2024, 5, 17, 10, 0);
    orvacloud::testing::TempDir dir_;
    std::optional<std::string> old_tz_;
};

}  // namespace

TEST_F(TimeRotationTest, TimeRolloverMakesTheSameNumberedBackupAsASizeRollover) {
    auto h = make("h");
    EXPECT_EQ(h->when(), "H");
    EXPECT_EQ(h->rollover_at(), now_ + 3600);
    log(*h, "first hour");
    // One second before the hour is over the record still goes into the old file. At exactly 3600
    // seconds the file is moved first, and the record opens the new one.
    now_ += 3599;
    log(*h, "still first hour");
    EXPECT_EQ(files(), (std::vector<std::string>{"t.log"}));
    now_ += 1;
    log(*h, "second hour");
    EXPECT_EQ(files(), (std::vector<std::string>{"t.log", "t.log.1"}));
    auto backup = read_file(file().string() + ".1");
    EXPECT_NE(backup.find("[still first hour]"), std::string::npos);
    EXPECT_EQ(read_file(file()).find("first hour"), std::string::npos);
    EXPECT_EQ(h->rollover_at(), now_ + 3600);
}

TEST_F(TimeRotationTest, AfterAPauseOneRolloverMovesToTheFirstBoundaryAfterNow) {
    struct Case {
        const char* when;
        std::int64_t pause;
        std::int64_t want_next;  // relative to the time of the late record
    };
    const std::int64_t start = utc(2024, 5, 17, 10, 0);
    const std::int64_t late = start + 4 * 86400 + 5 * 3600 + 10;  // 2024-05-21 15:00:10
    // The pause spans 101 hours but makes a single backup. For H and S the next time counts from
    // the late record, so the hourly one is 16:00:10, not 16:00:00. MIDNIGHT and W0 keep to the
    // calendar: from 15:00:10 to midnight is 8:59:50, or 32390 seconds.
    const Case cases[] = {
        {"H", late - start, 3600},
        {"S", late - start, 1},
        {"MIDNIGHT", late - start, utc(2024, 5, 22, 0, 0) - late},
        {"W0", late - start, utc(2024, 5, 27, 0, 0) - late},  // next Monday
    };
    for (const auto& c : cases) {
        // The handler of the previous pass is already destroyed here, so its files can go and each
        // unit starts in an empty folder.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        now_ = start;
        auto h = make(c.when);
        log(*h, "before pause");
        now_ += c.pause;
        log(*h, "after pause");
        log(*h, "right after");
        EXPECT_EQ(files(), (std::vector<std::string>{"t.log", "t.log.1"})) << c.when;
        EXPECT_EQ(h->rollover_at(), now_ + c.want_next) << c.when;
    }
}

TEST_F(TimeRotationTest, WithoutASizeLimitOnlyTimeRollsOver) {
    auto h = make("H", 0);
    for (int i = 0; i < 300; ++i) log(*h, std::string(1000, 'x'));
    EXPECT_EQ(files(), (std::vector<std::string>{"t.log"}));

    // With a size limit, whichever comes first rolls over, and a size
    // rollover also moves the next time rollover on.
    auto g = std::make_unique<EnhancedRotatingFileHandler>(dir_.path() / "s.log", "a", 300, 5,
                                                           std::nullopt, false, "H", 1, false,
                                                           [this] { return now_; });
    std::int64_t first_due = g->rollover_at();
    now_ += 600;
    // Three payloads of 100 bytes with their other fields exceed 300, so a size rollover happens
    // at 10:10. It moves the next time rollover from 11:00 to 11:10.
    for (int i = 0; i < 3; ++i) log(*g, std::string(100, 'y'));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "s.log.1"));
    EXPECT_EQ(g->rollover_at(), now_ + 3600);
    EXPECT_GT(g->rollover_at(), first_due);
}

TEST_F(TimeRotationTest, WithoutBackupsTheFileKeepsGrowing) {
    // With 0 backups there is no name to move the file to, so its content stays. The rollover time
    // still has to advance, or later records would find it overdue again and again.
    auto h = make("H", 0, 0);
    log(*h, "one");
    now_ += 3600;
    log(*h, "two");
    now_ += 3600;
    log(*h, "three");
    EXPECT_EQ(files(), (std::vector<std::string>{"t.log"}));
    auto text = read_file(file());
    for (const char* w : {"[one]", "[two]", "[three]"}) EXPECT_NE(text.find(w), std::string::npos);
    EXPECT_EQ(h->rollover_at(), now_ + 3600);
}

TEST_F(TimeRotationTest, LocalMidnightRolloverFollowsDaylightSavingChanges) {
    set_zone(kCentralEurope);
    struct Case {
        const char* name;
        const char* when;
        bool utc_times;
        std::int64_t now;
        std::int64_t want;
    };
    // On 2025-03-30 the local day has 23 hours: from 00:30 to midnight are 22.5 hours, and a plain
    // 23.5 would end at 01:00 the next day. On 2025-10-26 it has 25 hours, so 24.5 are right, and
    // 23.5 would end at 23:00.
    const Case cases[] = {
        // 2025-03-30 00:30 CET: the next local midnight is 2025-03-31 00:00 CEST.
        {"midnight, summer time begins", "MIDNIGHT", false, utc(2025, 3, 29, 23, 30),
         utc(2025, 3, 30, 22, 0)},
        // 2025-10-26 00:30 CEST: the next local midnight is 2025-10-27 00:00 CET.
        {"midnight, summer time ends", "MIDNIGHT", false, utc(2025, 10, 25, 22, 30),
         utc(2025, 10, 26, 23, 0)},
        // Saturday 2025-03-29 12:00 CET, weekly on Monday: 2025-03-31 00:00 CEST.
        {"weekly, summer time begins", "W0", false, utc(2025, 3, 29, 11, 0),
         utc(2025, 3, 30, 22, 0)},
        // With UTC rollover times nothing is corrected: the next UTC midnight.
        {"midnight in UTC", "MIDNIGHT", true, utc(2025, 3, 29, 23, 30), utc(2025, 3, 30, 0, 0)},
        // Other units are plain intervals.
        {"hourly across the change", "H", false, utc(2025, 3, 30, 0, 30), utc(2025, 3, 30, 1, 30)},
    };
    for (const auto& c : cases) {
        // Both the first rollover time and the one a rollover computes.
        now_ = c.now;
        auto h = make(c.when, 0, 1, c.utc_times);
        EXPECT_EQ(h->rollover_at(), c.want) << c.name << " (construction)";
        // Eight days back is more than a week, so even the weekly rollover time has passed when
        // the clock returns to c.now, and the record triggers a rollover.
        now_ = c.now - 8 * 86400;
        auto g = make(c.when, 0, 1, c.utc_times);
        now_ = c.now;
        log(*g, "due");
        EXPECT_EQ(g->rollover_at(), c.want) << c.name << " (rollover)";
    }
}

TEST_F(TimeRotationTest, UnknownUnitsAreRefused) {
    // W takes exactly one digit for the weekday, and 0 is Monday: W7 lies beyond Sunday, W lacks
    // the digit and W01 has one too many.
    for (const char* when : {"X", "W7", "W", "W01", ""})
        EXPECT_THROW(make(when), std::invalid_argument) << when;
    EXPECT_THROW(make("H", 0, 1, false, 0), std::invalid_argument);
    EXPECT_EQ(make("midnight")->when(), "MIDNIGHT");
    // The interval is reported in seconds, so two days give 172800.
    EXPECT_EQ(make("d", 0, 1, false, 2)->interval(), 2 * 86400);
}
