/*
 * Empties two stores of analytics events into the service, deleting from each only after an
 * accepted answer. A run takes the user id from the app phase record, sends the pending file
 * whole, then loops over the table, where build_batch splits rows into events to send and ids to
 * delete. A refusal at either stage ends the run and leaves the unsent data for the next one. The
 * run lock is taken before the lock on the events file, and that order has to be kept. The
 * scheduler wraps one run and arms a timer that calls it again.
 */
#include "lifecycle/analytics.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_phase/app_phase.h"
#include "base/common.h"
#include "base/database.h"
#include "base/logger.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "orvacloud_services/nms.h"
#include "platform/atomic_file.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::lifecycle {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBatchSize = 20;
constexpr double kDefaultAnalyticsInterval = 3600.0;

// One upload run at a time: the table rows are removed by the ids a run
// sent, and the file is read, sent and deleted by one run only.
std::mutex& run_mutex() {
    static std::mutex m;
    return m;
}

fs::path app_files_folder() {
    auto folder = initialize::config_text("appFilesPath");
    if (!folder) throw std::runtime_error("the configuration has no appFilesPath");
    return fs::path(*folder);
}

// An answer may carry no response object, so the log text falls back to "None" instead of
// dereferencing an empty one.
std::string answer_text(const nms::Answer& answer) {
    if (!answer.second) return "None";
    return answer.second->text();
}

// Moves an unreadable pending-events file aside (kept for inspection) so
// that it no longer holds back every later upload.
void set_aside(const fs::path& file, const std::string& why) {
    fs::path aside = file;
    aside += ".bad";
    std::error_code ec;
    fs::rename(file, aside, ec);
    // If the rename fails, the file is deleted instead, because leaving it in place would stop the
    // next run at the same point.
    if (ec) {
        fs::remove(file, ec);
        logger::logger().error(
            fill("Pending analytics events could not be read ({}) and were "
                 "removed",
                 {why}));
    } else {
        logger::logger().error(fill("Pending analytics events could not be read ({}); moved to {}",
                                    {why, aside.filename().string()}));
    }
}

// The file stage.  False when the run must end (a refusal).
bool send_pending_file(const std::string& user_id) {
    // Held through the upload and the removal, so events that another holder of this mutex adds
    // cannot fall between the read and the delete. Such a writer waits for the service's answer.
    std::lock_guard file_lock(initialize::ct_events_mutex());
    const fs::path file = app_files_folder() / "ct_events.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    Json events = Json::array();
    const std::string text = platform::read_whole_file(file);
    if (!text.empty()) {
        // With exceptions turned off, bad text yields a discarded value, which the next check
        // handles. An empty file skips parsing and is sent as an empty list.
        events = Json::parse(text, nullptr, false);
        if (events.is_discarded() || !events.is_array()) {
            set_aside(file, events.is_discarded() ? "not JSON" : "not a list");
            return true;
        }
    }
    auto answer = nms::orvacloud_send_analytics_data(user_id, events);
    if (answer.first != ReturnCode::success) {
        logger::logger().info(
            fill("Error sending analytics data. analytics_api_resp = {}", {answer_text(answer)}));
        return false;
    }
    // Throws if the file cannot be deleted, which ends the run before the table stage;
    // send_analytics_data catches it.
    fs::remove(file);
    return true;
}

struct Batch {
    Json events = Json::array();
    std::vector<std::int64_t> ids;  // every row read, sent or dropped
};

Batch build_batch(const database::Rows& rows) {
    Batch batch;
    for (const auto& row : rows) {
        if (row.size() < 4) throw std::runtime_error("analytics row without its four columns");
        const std::int64_t id = row[0].as_int();
        // The id is noted before the data is parsed, so a row dropped below is still deleted with
        // its batch.
        batch.ids.push_back(id);
        Json data =
            Json::parse(row[3].is_text() ? row[3].as_text() : std::string(), nullptr, false);
        if (data.is_discarded()) {
            // A damaged row can never be sent; it leaves with its batch.
            logger::logger().error(
                fill("Analytics event {} ({}) has data that is not JSON and is dropped",
                     {std::to_string(id), row[1].is_text() ? row[1].as_text() : std::string()}));
            continue;
        }
        Json event = Json::object();
        event["evtType"] = "event";
        event["evtName"] = row[1].is_null() ? Json() : Json(row[1].as_text());
        // The date keeps its stored type: a real or an integer goes out as a number, text as a
        // string and null as null.
        if (row[2].is_real()) {
            event["createdDate"] = row[2].as_double();
        } else if (row[2].is_int()) {
            event["createdDate"] = row[2].as_int();
        } else {
            event["createdDate"] = row[2].is_null() ? Json() : Json(row[2].as_text());
        }
        event["evtData"] = std::move(data);
        batch.events.push_back(std::move(event));
    }
    return batch;
}

}  // namespace

void send_analytics_data() {
    std::lock_guard run_lock(run_mutex());
    try {
        auto record = app_phase::get_app_phase();
        std::string user_id;
        if (auto it = record.find("userId"); it != record.end() && it->is_string()) {
            user_id = it->get<std::string>();
        }
        if (!send_pending_file(user_id)) return;
        for (;;) {
            // The offset stays 0 because each accepted batch is deleted before the next fetch.
            // With 45 rows the loop sends 20, 20 and 5, and the fourth fetch, being empty, ends
            // it.
            auto rows = local_store::fetch_table_records(TableEnum::analytics, kBatchSize, 0);
            if (!rows) throw std::runtime_error("the analytics rows could not be read");
            if (rows->empty()) {
                logger::logger().info("No more analytics data to send", &log_params);
                return;
            }
            Batch batch = build_batch(*rows);
            // A batch of nothing but damaged rows is not sent, but its ids are still deleted, so
            // the loop moves on.
            if (!batch.events.empty()) {
                auto answer = nms::orvacloud_send_analytics_data(user_id, batch.events);
                if (answer.first != ReturnCode::success) {
                    logger::logger().info(
                        fill("Error sending analytics data. analytics_api_resp = {}",
                             {answer_text(answer)}));
                    return;
                }
            }
            // A removal that fails would bring the same rows back: end the run
            // rather than send them again and again.
            if (local_store::delete_analytics_events(batch.ids) != ReturnCode::success) return;
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Error occurred while preparing/sending analytics data. Error = {}", {e.what()}));
    }
}

void schedule_send_analytics() {
    logger::logger().info("Starting analytics scheduler");
    if (!user_recorded()) {
        logger::logger().info("User is already logged out, skipping analytics scheduler");
        return;
    }
    // The timer is armed only after this returns, so the interval counts from the end of a run and
    // a slow upload cannot overlap the next one.
    send_analytics_data();
    const double seconds =
        initialize::config_number("analyticsScheduleTime").value_or(kDefaultAnalyticsInterval);
    // A stopped slot (logout, exit) arms nothing, so the repetition ends there.
    initialize::scheduler_ids().arm("analytics_schd", seconds, [] { schedule_send_analytics(); });
}

}  // namespace orvacloud::lifecycle
