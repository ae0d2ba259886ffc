// Helpers shared by the files of the start-up module.
#pragma once

#include <string>
#include <vector>

#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"

namespace orvacloud::initialize::detail {

// Resets the start-up's own state (exit function, instance lock).
void reset_startup_state();

// "2.00.21~1.8" -> {"2.00.21", "1.8"}.
std::vector<std::string> split_versions(const std::string& text);
double parse_db_version(const std::string& text);
// Writes the version_control row 0 of `db`.
void insert_version_row(database::DesktopDB& db, const std::string& app_version,
                        const std::string& db_version);

// Who runs the self-check: a caller (the start, a sign-in: the first run of
// a chain) or the self_diagnose timer.
enum class SelfCheckRun { caller, timer };
// One run of the self-check (`schedule_self_diagnose` is a caller's run);
// the timer it arms makes the next run a timer's.
void run_self_diagnose(const std::filesystem::path& db_file,
                       const std::filesystem::path& db_backup_file, SelfCheckRun run);

}  // namespace orvacloud::initialize::detail
