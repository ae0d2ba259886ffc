/*
 * Checks how analytics events and notifications are written to the local database and read back.
 * Each test writes through the store's functions, looks at the result with plain SQL or the
 * matching read function, then breaks the table to see that the failure comes back as a value and
 * is logged. The breaking stands last in a test because later steps could no longer use that
 * table.
 */
#include <chrono>

#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

class LocalStoreAnalytics : public LocalStoreTest {
protected:
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& r : rows("SELECT event_name FROM analytics ORDER BY event_id")) {
            out.push_back(r[0].as_text());
        }
        return out;
    }
};

TEST_F(LocalStoreAnalytics, EventsAreStampedAndStoredAsAsciiJsonText) {
    // Taken before the insert, so the stored stamp, in seconds since the epoch, cannot be older;
    // the check below allows one second of slack.
    double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json data{{"screen", "Réglages ✓"}, {"count", 2}, {"nested", {{"ok", true}}}};
    ASSERT_EQ(ls::insert_analytics_data("User_Option_Clicked", data), ReturnCode::success);
    ASSERT_EQ(ls::insert_analytics_data("Second", Json::array()), ReturnCode::success);
    auto r = rows(
        "SELECT event_id, event_name, created_date, event_data FROM analytics ORDER BY event_id");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_LT(r[0][0].as_int(), r[1][0].as_int());
    EXPECT_TRUE(r[0][2].is_real());
    EXPECT_GE(r[0][2].as_double(), before - 1);
    EXPECT_EQ(r[0][3].as_text(),
              "{\"screen\": \"R\\u00e9glages \\u2713\", \"count\": 2, \"nested\": {\"ok\": true}}");
    EXPECT_EQ(Json::parse(r[0][3].as_text()), data);
    EXPECT_EQ(r[1][3].as_text(), "[]");

    break_table("analytics");
    EXPECT_EQ(ls::insert_analytics_data("x", data), ReturnCode::exception);
    EXPECT_TRUE(logged_at("INFO", "Exception occurred while inserting analytics data, Err: "));
}

TEST_F(LocalStoreAnalytics, TrimDeletesOnlyTheOldestSentRows) {
    for (const char* n : {"e1", "e2", "e3", "e4"}) ls::insert_analytics_data(n, Json::object());
    // The sender reads a page of 2, a new event arrives, then it trims 2.
    auto page = rows("SELECT event_id FROM analytics ORDER BY event_id ASC LIMIT 2");
    // The trim counts from the lowest event_id, so a row that arrives after the page was read
    // survives: of five rows, e1 and e2 go.
    ls::insert_analytics_data("late", Json::object());
    ASSERT_EQ(ls::delete_analytics_records(static_cast<std::int64_t>(page.size())),
              ReturnCode::success);
    EXPECT_EQ(names(), (std::vector<std::string>{"e3", "e4", "late"}));

    // Counts that are not a page of sent rows delete nothing.
    for (std::int64_t bad : {0, -1, -20}) {
        // In SQLite a negative LIMIT means no limit, so a count of -1 passed on to one would clear
        // the table.
        EXPECT_EQ(ls::delete_analytics_records(bad), ReturnCode::success);
        EXPECT_EQ(count("analytics"), 3) << bad;
    }
    EXPECT_EQ(ls::delete_analytics_records(1000), ReturnCode::success);
    EXPECT_EQ(count("analytics"), 0);

    break_table("analytics");
    EXPECT_EQ(ls::delete_analytics_records(1), ReturnCode::exception);
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred while deleting analytics records. Error: "));
}

TEST_F(LocalStoreAnalytics, NotificationsRoundTripAndAnEmptyTableIsNotAFailure) {
    auto none = ls::retrieve_notifications_from_db();
    // An optional without a value means the read failed; an empty list means there are no rows.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ls::add_notifications_to_db("Upload", 2, "Uploaded", "3 files");
    ls::add_notifications_to_db("Upload", 1, "Uploaded", "1 file");
    auto got = ls::retrieve_notifications_from_db();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (database::Row{"Upload", 2, "Uploaded", "3 files"}));

    break_table("notification_details");
    EXPECT_FALSE(ls::retrieve_notifications_from_db().has_value());
    EXPECT_EQ(ls::add_notifications_to_db("X", 1, "t", "c"), ReturnCode::exception);
    EXPECT_TRUE(logged("Exception occurred while retrieving notifications, error as"));
}
