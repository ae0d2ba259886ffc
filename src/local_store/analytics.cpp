// The analytics buffer and the stored tray notifications.
#include <chrono>

#include "local_store/detail.h"
#include "local_store/records.h"

namespace orvacloud::local_store {

using namespace detail;

// Writes, trims and reads two desktop database tables: queued analytics events and tray
// notifications kept for the next start. Events go in with a timestamp and leave either by count,
// lowest event_id first, or by exact id. Notifications are stored by code and read back together.
// Each function runs its query inside guard, with a fallback result and a logger for the error
// text, so callers look at the returned value.
ReturnCode insert_analytics_data(const std::string& event_name, const Json& event_data) {
    return guard(
        [&] {
            auto db = DesktopDB::get_instance();
            // Seconds since the epoch as a double, so created_date keeps fractions of a second.
            double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            db->insert_query(
                "INSERT INTO analytics(event_name, created_date, event_data) VALUES(?,?,?)",
                {event_name, now, dump_compact(event_data)});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::info_plain,
                  "Exception occurred while inserting analytics data, Err: {}"));
}

ReturnCode delete_analytics_records(std::int64_t rec_count) {
    // SQLite reads a negative LIMIT as "no limit": never let a bad count
    // delete rows that were not sent.
    if (rec_count <= 0) return ReturnCode::success;
    return guard(
        [&] {
            // Picks rows by rank, not by id value: with ids 4, 7 and 9 and a count of 2, rows 4
            // and 7 go. A count above the table size empties it.
            DesktopDB::get_instance()->delete_query(
                "DELETE FROM analytics WHERE event_id IN ( SELECT event_id FROM analytics ORDER BY "
                "event_id ASC LIMIT ? )",
                {rec_count});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error,
                  "Exception occurred while deleting analytics records. Error: {}"));
}

ReturnCode delete_analytics_events(const std::vector<std::int64_t>& event_ids) {
    if (event_ids.empty()) return ReturnCode::success;
    return guard(
        [&] {
            // One parameter row per id, each bound to the single placeholder below. An id that is
            // no longer stored matches nothing and does no harm.
            std::vector<database::Params> rows;
            rows.reserve(event_ids.size());
            for (auto id : event_ids) rows.push_back({id});
            DesktopDB::get_instance()->updatemany_query("DELETE FROM analytics WHERE event_id = ?",
                                                        rows);
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error,
                  "Exception occurred while deleting analytics records. Error: {}"));
}

ReturnCode add_notifications_to_db(const std::string& noti_code, std::int64_t priority,
                                   const std::string& noti_title, const std::string& noti_content) {
    return guard(
        [&] {
            DesktopDB::get_instance()->insert_query(
                "INSERT OR REPLACE INTO notification_details (notification_code, priority, "
                "notification_title, notification_content) VALUES(?,?,?,?)",
                {noti_code, priority, noti_title, noti_content});
            log_as(LogKind::info, fill("Notification {} stored for the next start", {noti_code}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while storing notification, error as {}"));
}

std::optional<database::Rows> retrieve_notifications_from_db() {
    // An empty optional means the read failed, while an engaged one with no rows means nothing is
    // stored. The query sets no row order.
    return guard(
        []() -> std::optional<database::Rows> {
            return DesktopDB::get_instance()->select_query(
                "SELECT notification_code, priority, notification_title, notification_content "
                "from notification_details");
        },
        std::optional<database::Rows>{},
        log_error(LogKind::error,
                  "Exception occurred while retrieving notifications, error as {}"));
}

}  // namespace orvacloud::local_store
