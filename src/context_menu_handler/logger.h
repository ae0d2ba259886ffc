// Logging of the context-menu handler program: its own size-rotated file
// `oc-context-menu.log` in the per-user application folder, beside the
// application's `oc-desktop.log`.  The program's logger has a name of its
// own, so a process that sets up both loggings writes each record to exactly
// one file.  There are no shared extra fields: every record carries an empty
// user id.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/logger.h"

namespace orvacloud::shell_menu_logger {

inline constexpr const char* kLoggerName = "__context_menu_logger__";

// LOCALAPPDATA joined with "OrvaCloud" (the XDG data home stands in where
// LOCALAPPDATA is unset); never the macOS folder.
std::filesystem::path log_filepath();

// The first call runs the set-up (the folder is created when missing, the
// file opened for appending); a failure reaches the caller.
logger::Logger& logger();
std::shared_ptr<logger::RotatingFileHandler> fh();
// Runs the set-up now; with a folder, the file goes there instead (tests).
void setup(std::optional<std::filesystem::path> folder = std::nullopt);
std::filesystem::path log_filename();

}  // namespace orvacloud::shell_menu_logger
