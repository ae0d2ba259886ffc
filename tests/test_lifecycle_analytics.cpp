/*
 * Runs the analytics upload and its scheduler against a real database and a double of the service.
 * Events wait in two places, the ct_events.json file and the analytics table; a run posts the file
 * first and then the table's rows in batches. The tests fill these places, script the double's
 * answers where a refusal or a delay is wanted, and then compare the recorded request bodies with
 * the rows and the file that remain. The scheduler tests also look at the timer slot named
 * analytics_schd.
 */
#include <fstream>
#include <set>
#include <thread>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "lifecycle/analytics.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/service_double.h"

using namespace orvacloud;
using orvacloud::testing::AccountClientTest;

namespace {

class AnalyticsUpload : public AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        app_phase::AppPhase::close_instance();  // bound to an earlier test's database
        app_phase::set_user_login_state(app_phase::StateEnum::logged_in, user_, "a", "r");
    }
    // Undoes SetUp in reverse: the timers and the AppPhase instance go first, while what the base
    // fixture set up still stands.
    void TearDown() override {
        initialize::scheduler_ids().reset();
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
    std::filesystem::path ct_events() const { return app_files() / "ct_events.json"; }
    // Names are the prefix and an index, so add_rows(3, "after") gives after0 to after2. A second
    // call in one test needs another prefix if its events are to be told apart.
    void add_rows(int n, const std::string& prefix = "e") {
        for (int i = 0; i < n; ++i) {
            local_store::insert_analytics_data(prefix + std::to_string(i), Json{{"i", i}});
        }
    }
    std::int64_t rows_left() {
        auto r =
            database::DesktopDB::get_instance()->select_query("SELECT count(*) FROM analytics");
        // count(*) gives one row even for an empty table, so the indexing is valid when nothing is
        // left.
        return r[0][0].as_int();
    }
    // The event lists the service received, one per call.
    std::vector<Json> calls() {
        std::vector<Json> out;
        for (const auto& r : double_->requests("nmsAnalyticsAPI")) {
            // The double holds each body as a string, so it is parsed again here; a body that is
            // not JSON throws and fails the test.
            out.push_back(Json::parse(r["body"].get<std::string>()));
        }
        return out;
    }
};

TEST_F(AnalyticsUpload, SendsThePendingFileUnchangedThenTheTableInBatchesOfTwenty) {
    const Json pending = Json::array({Json{{"evtType", "event"},
                                           {"evtName", "App_Install"},
                                           {"createdDate", 1.5},
                                           {"evtData", {{"k", "v"}}}}});
    orvacloud::testing::write_file(ct_events(), pending.dump());
    add_rows(45);
    // Read before the upload, because accepted rows are deleted and the date could not be compared
    // afterwards.
    auto stored = database::DesktopDB::get_instance()->select_query(
        "SELECT created_date FROM analytics ORDER BY event_id LIMIT 1");

    lifecycle::send_analytics_data();

    auto sent = calls();
    // One call for the file and three for the table: 45 rows go as 20, 20 and 5.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], pending);
    EXPECT_EQ(sent[1].size(), 20u);
    EXPECT_EQ(sent[2].size(), 20u);
    EXPECT_EQ(sent[3].size(), 5u);
    const Json& first = sent[1][0];
    EXPECT_EQ(first["evtType"], "event");
    EXPECT_EQ(first["evtName"], "e0");
    EXPECT_TRUE(first["createdDate"].is_number());
    EXPECT_DOUBLE_EQ(first["createdDate"].get<double>(), stored[0][0].as_double());
    EXPECT_EQ(first["evtData"], (Json{{"i", 0}}));
    // Two full batches take e0 to e39, so the last one starts at e40 and its fifth event is e44.
    EXPECT_EQ(sent[3][4]["evtName"], "e44");
    EXPECT_FALSE(std::filesystem::exists(ct_events()));
    EXPECT_EQ(rows_left(), 0);
    EXPECT_TRUE(logged("No more analytics data to send"));
}

TEST_F(AnalyticsUpload, RefusalsKeepWhatWasNotAccepted) {
    struct Case {
        const char* name;
        bool with_file;
        Json answers;
        std::size_t calls;
        std::int64_t rows_left;
        bool file_left;
    };
    // A refusal ends the run. With 30 rows, a refused second batch leaves 10, as the first 20 were
    // already accepted and deleted; a refused file leaves all 30, since the table is not reached.
    const Json refuse = Json{{"status", 500}, {"code", "NMSAN0500"}};
    const std::vector<Case> cases = {
        {"file refused", true, Json::array({refuse}), 1, 30, true},
        {"second batch refused", false, Json::array({Json::object(), refuse}), 2, 10, false},
        {"first batch refused", false, Json::array({refuse}), 1, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database and one double, so rows and requests of the case before
        // would spoil the counts.
        database::DesktopDB::get_instance()->delete_query("DELETE FROM analytics");
        double_->clear_requests();
        add_rows(30);
        if (c.with_file) orvacloud::testing::write_file(ct_events(), "[]");
        double_->script("nmsAnalyticsAPI", c.answers);
        lifecycle::send_analytics_data();
        EXPECT_EQ(calls().size(), c.calls);
        EXPECT_EQ(rows_left(), c.rows_left);
        EXPECT_EQ(std::filesystem::exists(ct_events()), c.file_left);
        EXPECT_TRUE(logged("Error sending analytics data. analytics_api_resp = "));
        std::filesystem::remove(ct_events());
        double_->script("nmsAnalyticsAPI", Json::array());
    }
}

// A damaged pending-events file or row is set aside; the rest still goes out.
TEST_F(AnalyticsUpload, DamagedItemsAreSetAsideInsteadOfBlockingEverything) {
    orvacloud::testing::write_file(ct_events(), "[{\"evtName\": ");
    add_rows(2);
    // Written with plain SQL because insert_analytics_data is given a Json value, which cannot
    // carry broken text.
    database::DesktopDB::get_instance()->insert_query(
        "INSERT INTO analytics(event_name, created_date, event_data) VALUES(?,?,?)",
        {std::string("Broken"), 2.0, std::string("{not json")});
    add_rows(1, "late");

    lifecycle::send_analytics_data();

    auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
    // e0, e1 and late0 share one batch; the broken row between them is left out of it but still
    // deleted from the table.
    ASSERT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(sent[0][2]["evtName"], "late0");
    EXPECT_EQ(rows_left(), 0);
    EXPECT_FALSE(std::filesystem::exists(ct_events()));
    EXPECT_TRUE(std::filesystem::exists(app_files() / "ct_events.json.bad"));
    EXPECT_TRUE(logged("has data that is not JSON and is dropped"));

    // Once the next run finds nothing, it sends nothing.
    lifecycle::send_analytics_data();
    EXPECT_EQ(calls().size(), 1u);
}

// Two triggers at once (a screen's start-up and the timer): every event
// reaches the service exactly once and no unsent row is removed.
TEST_F(AnalyticsUpload, OverlappingRunsSendEveryEventExactlyOnce) {
    add_rows(50);
    // The first answer is held back 300 ms, which gives the other run time to start while this one
    // is still waiting.
    double_->script("nmsAnalyticsAPI", Json::array({Json{{"stall_ms", 300}}}));
    std::thread other([] { lifecycle::send_analytics_data(); });
    lifecycle::send_analytics_data();
    other.join();
    add_rows(3, "after");
    lifecycle::send_analytics_data();

    // A multiset keeps duplicates: 53 names, each counted once, rules out both a lost event and
    // one sent twice.
    std::multiset<std::string> names;
    for (const auto& call : calls()) {
        for (const auto& e : call) names.insert(e["evtName"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 53u);
    for (const auto& n : names) EXPECT_EQ(names.count(n), 1u) << n;
    EXPECT_EQ(rows_left(), 0);
}

TEST_F(AnalyticsUpload, SchedulerRunsOnlyForASignedInUserAndKeepsOneTimer) {
    auto& timers = initialize::scheduler_ids();
    add_rows(1);
    for (const char* state : {"", "{\"last_logged_user\": null}", "not json"}) {
        SCOPED_TRACE(state);
        // The empty entry stands for having no logged_detail.json at all.
        if (*state == 0) {
            std::filesystem::remove(app_files() / "logged_detail.json");
        } else {
            orvacloud::testing::write_file(app_files() / "logged_detail.json", state);
        }
        lifecycle::schedule_send_analytics();
        EXPECT_TRUE(calls().empty());
        EXPECT_FALSE(timers.occupied("analytics_schd"));
    }
    EXPECT_TRUE(logged("User is already logged out, skipping analytics scheduler"));

    orvacloud::testing::write_file(app_files() / "logged_detail.json",
                                   "{\"last_logged_user\": \"\"}");
    lifecycle::schedule_send_analytics();
    lifecycle::schedule_send_analytics();
    // The first call sends the only row, so the second has nothing to send; both share one timer
    // slot.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(timers.pending("analytics_schd"));
    EXPECT_EQ(timers.pending_count(), 1u);

    // A stopped slot (logout, exit) ends the repetition.
    timers.stop({"analytics_schd"});
    lifecycle::schedule_send_analytics();
    EXPECT_EQ(timers.pending_count(), 0u);
}

TEST_F(AnalyticsUpload, TimerFiringRunsTheUploadAgain) {
    initialize::set_config_key("analyticsScheduleTime", 0.05);
    lifecycle::schedule_send_analytics();
    // Added after the scheduling call has done its own upload, so only a later firing of the timer
    // can send this row.
    add_rows(1);
    // Waits at most 400 times 25 ms, about 10 seconds, and stops as soon as the table is empty.
    for (int i = 0; i < 400 && rows_left() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(rows_left(), 0);
}

}  // namespace
