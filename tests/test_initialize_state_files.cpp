/*
 * Checks the small files the client keeps beside its databases, and the rule for user ids that
 * become part of a database file name. The tests put a file into a given condition, call the init
 * function and compare the result with the exact text or the parsed JSON. Damaged content has to
 * be tolerated in both file formats: the events list stays untouched, the logged detail reads as
 * absent.
 */
#include <gtest/gtest.h>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

class StateFiles : public orvacloud::testing::InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        load_started_config();
    }
    std::filesystem::path events() const { return app_files() / "ct_events.json"; }
    // `n` shifts the date, so event(1) and event(9) differ and the last record can be told apart.
    // The fraction .25 is exact in binary and keeps the number a float when written and parsed
    // again.
    static Json event(int n) {
        return Json::object({{"evtType", "event"},
                             {"evtName", "App_Installed"},
                             {"createdDate", 1702540000.25 + n},
                             {"evtData", Json::object()}});
    }
};

}  // namespace

TEST_F(StateFiles, AnalyticsEventsAppendToMissingEmptyOrExistingList) {
    struct Case {
        const char* name;
        // nullopt means no file at all, an empty string a file of zero bytes.
        std::optional<std::string> before;
        std::size_t expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 1},
        {"empty", std::string(), 1},
        {"two records", dump_indented(Json::array({event(1), event(2)})), 3},
    };
    for (const auto& c : cases) {
        // The cases share one path, so the file of the previous case has to go first.
        std::filesystem::remove(events());
        if (c.before) write_file(events(), *c.before);
        init::insert_analytics_json(event(9));
        const std::string text = read_file(events());
        const Json list = Json::parse(text);
        ASSERT_TRUE(list.is_array()) << c.name;
        EXPECT_EQ(list.size(), c.expected) << c.name;
        EXPECT_EQ(list.back(), event(9)) << c.name;
        EXPECT_TRUE(list.back()["createdDate"].is_number_float()) << c.name;
        EXPECT_NE(text.back(), '\n') << c.name;
    }
}

TEST_F(StateFiles, DamagedEventsFileIsLeftAsItWasAndTheEventDropped) {
    auto handler = std::make_shared<logger::MemoryHandler>();
    logger::logger().add_handler(handler);
    // The first text breaks off inside a record and does not parse; the second parses but is an
    // object, not a list.
    for (const std::string bad : {"[{\"evtType\": ", "{\"not\": \"a list\"}"}) {
        write_file(events(), bad);
        init::insert_analytics_json(event(1));
        EXPECT_EQ(read_file(events()), bad);
    }
    logger::logger().remove_handler(handler);
    int errors = 0;
    for (const auto& l : handler->lines()) {
        if (l.find("Error occurred while inserting events to json file.") != std::string::npos)
            ++errors;
    }
    // One error line for each of the two damaged files.
    EXPECT_EQ(errors, 2);
}

TEST_F(StateFiles, LoggedDetailIsWrittenCompactlyAndDamageReadsAsAbsent) {
    init::write_logged_detail(Json::object({{"last_logged_user", "u1"},
                                            {"last_logged_type", "OTP"},
                                            {"device_key", "dk"},
                                            {"last_user_dc", "dc1"}}));
    // Compared as text, so key order, the blanks after colon and comma, and the missing final
    // newline all count.
    EXPECT_EQ(
        read_file(init::logged_detail_path()),
        "{\"last_logged_user\": \"u1\", \"last_logged_type\": \"OTP\", \"device_key\": \"dk\", "
        "\"last_user_dc\": \"dc1\"}");
    ASSERT_TRUE(init::read_logged_detail());
    // Cut-off JSON, a list and a bare string: the last two parse, yet are refused because they are
    // not objects.
    for (const std::string bad : {"{\"last_logged_user\": \"u", "[1, 2]", "\"text\""}) {
        write_file(init::logged_detail_path(), bad);
        EXPECT_FALSE(init::read_logged_detail()) << bad;
    }
}

TEST_F(StateFiles, UserIdsThatCouldLeaveTheDataFolderAreRefused) {
    for (const char* ok : {"u1", "12345", "user.name@example.com", "A-b_c"}) {
        EXPECT_TRUE(init::is_valid_user_id(ok)) << ok;
        auto files = init::user_db_files(ok);
        ASSERT_TRUE(files);
        EXPECT_EQ(files->first, app_files() / (std::string("orvacloud_") + ok + ".db"));
        EXPECT_EQ(files->second, backup_files() / (std::string("orvacloud_") + ok + ".bkp"));
    }
    // Covers the empty id, parent folders, both kinds of slash, a leading dot, a blank and a line
    // break.
    for (const char* bad : {"", "..", "../x", "a/b", "a\\b", ".hidden", "a b", "x\n"}) {
        EXPECT_FALSE(init::is_valid_user_id(bad)) << bad;
        EXPECT_FALSE(init::user_db_files(bad)) << bad;
    }
    // The letter itself is allowed, so it is the length of 129 that gets this id refused.
    EXPECT_FALSE(init::is_valid_user_id(std::string(129, 'a')));
}
