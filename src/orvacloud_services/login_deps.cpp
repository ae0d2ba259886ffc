#include "orvacloud_services/login_deps.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "database.h"
#include "logger.h"

namespace orvacloud::login::deps {

namespace {

std::mutex g_mutex;

Json& device_details() {
    static Json d = Json::object();
    return d;
}

std::optional<std::string>& version_value() {
    static std::optional<std::string> v = std::string(ORVACLOUD_APP_VERSION);
    return v;
}

}  // namespace

std::optional<std::string> device_value(const std::string& key) {
    std::lock_guard lock(g_mutex);
    const Json& d = device_details();
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void set_device_details(const Json& details) {
    std::lock_guard lock(g_mutex);
    device_details() = details.is_object() ? details : Json::object();
}

std::optional<std::string> app_version() {
    std::lock_guard lock(g_mutex);
    return version_value();
}

void set_app_version(std::optional<std::string> version) {
    std::lock_guard lock(g_mutex);
    version_value() = std::move(version);
}

void update_token_state(const std::string&, const std::optional<std::string>&,
                        const std::optional<std::string>&) {
    // The tokens themselves live in the secret store (written by the
    // caller); the application-state record keeps none in the clear.
}

void insert_analytics_data(const std::string& event_name, const Json& event_data) {
    try {
        double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        database::DesktopDB::get_instance()->insert_query(
            "INSERT INTO analytics (event_name, created_date, event_data) VALUES (?, ?, ?)",
            {event_name, now, event_data.dump()});
    } catch (const std::exception& e) {
        logger::logger().info(
            std::string("Exception occurred while inserting analytics data, Err: ") + e.what(),
            &log_params);
    }
}

std::pair<Json, Json> get_versions_info() {
    try {
        auto rows = database::DesktopDB::get_instance()->select_query(
            "SELECT app_version, db_version FROM version_control WHERE id = 0");
        if (rows.empty()) throw std::runtime_error("no version row");
        auto as_json = [](const database::Value& v) {
            auto t = v.opt_text();
            return t ? Json(*t) : Json();
        };
        return {as_json(rows[0][0]), as_json(rows[0][1])};
    } catch (const std::exception& e) {
        logger::logger().error(
            std::string("Exception occurred while fetching version details, error: ") + e.what(),
            &log_params);
        return {Json(), Json()};
    }
}

std::string base64_encode_message(const std::string& message) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char c : message) {
        if (c > 0x7f) throw std::invalid_argument("'ascii' codec can't encode the message");
    }
    std::string out;
    std::size_t i = 0;
    while (i + 2 < message.size()) {
        unsigned v = (static_cast<unsigned char>(message[i]) << 16) |
                     (static_cast<unsigned char>(message[i + 1]) << 8) |
                     static_cast<unsigned char>(message[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
        i += 3;
    }
    std::size_t rest = message.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(message[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(message[i]) << 16) |
                     (static_cast<unsigned char>(message[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace orvacloud::login::deps
