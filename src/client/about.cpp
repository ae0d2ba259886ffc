/*
 * Runs the software update check and builds the version line, turning exceptions into plain
 * results, so a caller gets no_update or empty text instead of a throw.
 */
#include "client/about.h"

#include <exception>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "lifecycle/app_update.h"

namespace orvacloud::client {

Result<UpdateCheck> software_update() {
    try {
        if (!network_reachable()) return UpdateCheck::no_network;
        const auto shown = lifecycle::schedule_app_update();
        return shown.value_or(false) ? UpdateCheck::update_shown : UpdateCheck::no_update;
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred during the update check ") +
                                   e.what());
        return UpdateCheck::no_update;
    }
}

std::string version_line() {
    try {
        const std::string pair = initialize::installed_versions();
        // Keeps what stands before the first '~'; without one, find gives npos and the whole text
        // is kept.
        const std::string app = pair.substr(0, pair.find('~'));
        return app.empty() ? std::string() : "Version " + app;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace orvacloud::client
