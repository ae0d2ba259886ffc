/*
 * Answers questions about the signed-in user's row and about queued events by querying the shared
 * DesktopDB instance. Database errors do not leave these functions: they are logged with the user
 * id from log_params and become ReturnCode::exception or, for the event list, an empty vector.
 */
#include "initialize.h"
#include "local_store_records.h"
#include "logger.h"

namespace orvacloud::local_store {

Result<database::Rows> fetch_user_data(const std::string& user_id) {
    try {
        return DesktopDB::get_instance()->select_query(" SELECT * from users WHERE user_id = ? ",
                                                       {user_id});
    } catch (const std::exception& e) {
        logger::logger().exception("Exception occurred while fetching user data for user id: " +
                                       user_id + " with error: " + e.what(),
                                   &log_params);
        return ReturnCode::exception;
    }
}

Result<std::optional<std::string>> get_root_folder_path(const std::string& user_id) {
    try {
        auto rows = DesktopDB::get_instance()->select_query(
            " SELECT user_folder_path from users WHERE user_id = ? ", {user_id});
        // The row test must come first, since rows[0] does not exist for an unknown user. A NULL
        // column falls through to the configured default, while an empty text counts as set and is
        // returned.
        if (!rows.empty() && !rows[0][0].is_null()) {
            return std::optional<std::string>(rows[0][0].as_text());
        }
        return initialize::config_text("defaultRootFolderPath");
    } catch (const std::exception& e) {
        logger::logger().exception("Exception occurred while fetching root folder path: " +
                                       user_id + " with error: " + e.what(),
                                   &log_params);
        return ReturnCode::exception;
    }
}

std::vector<std::string> get_dirs_moved_or_deleted() {
    std::vector<std::string> out;
    try {
        auto rows = DesktopDB::get_instance()->select_query(
            " SELECT src_path FROM nms_events where event_id=801 or event_id=802 ");
        for (auto& r : rows) out.push_back(r[0].as_text());
    } catch (const std::exception& e) {
        logger::logger().exception(
            std::string("Exception occurred while getting nms event  with error: ") + e.what(),
            &log_params);
        // A failure halfway through the rows would leave a partial list, so it is dropped.
        out.clear();
    }
    return out;
}

}  // namespace orvacloud::local_store
