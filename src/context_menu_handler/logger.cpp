/*
 * Gives the context-menu program its own log file by forwarding each call to one shared set-up
 * object.
 */
#include "context_menu_handler/logger.h"

#include "platform/platform.h"

namespace orvacloud::shell_menu_logger {

namespace {
// The static is built on the first call, so a failure there is met again, and tried again, by
// later calls.
logger::FileLogSetup& menu_logging() {
    static logger::FileLogSetup setup(kLoggerName, "oc-context-menu.log", log_filepath);
    return setup;
}
}  // namespace

std::filesystem::path log_filepath() { return platform::local_app_data() / "OrvaCloud"; }

logger::Logger& logger() { return menu_logging().logger(); }
std::shared_ptr<logger::RotatingFileHandler> fh() { return menu_logging().fh(); }
void setup(std::optional<std::filesystem::path> folder) { menu_logging().setup(std::move(folder)); }
std::filesystem::path log_filename() { return menu_logging().log_filename(); }

}  // namespace orvacloud::shell_menu_logger
