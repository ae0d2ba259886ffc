/*
 * Keeps the process-wide pause flags and the in-memory configuration, the latter behind one mutex;
 * readers get copies, which a later replacement leaves untouched.
 */
#include "initialize.h"

#include <mutex>

namespace orvacloud::initialize {

namespace {
std::mutex g_config_mutex;
// The caller must hold g_config_mutex for as long as it uses the returned reference.
Json& config_storage() {
    static Json config = Json::object();
    return config;
}
}  // namespace

ThreadState& thread_state() {
    static ThreadState state;
    return state;
}

Json orvacloud_config() {
    std::lock_guard lock(g_config_mutex);
    return config_storage();
}

std::optional<Json> config_value(const std::string& key) {
    std::lock_guard lock(g_config_mutex);
    const Json& c = config_storage();
    if (!c.is_object()) return std::nullopt;
    auto it = c.find(key);
    if (it == c.end()) return std::nullopt;
    return *it;
}

// Takes no lock here, since config_value locks the non-recursive mutex itself. A stored number 443
// gives nullopt, not "443".
std::optional<std::string> config_text(const std::string& key) {
    auto v = config_value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

void set_orvacloud_config(Json config) {
    std::lock_guard lock(g_config_mutex);
    config_storage() = std::move(config);
}

}  // namespace orvacloud::initialize
