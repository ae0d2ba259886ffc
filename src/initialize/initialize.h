// Start-up, device identity, the device-settings and network jobs, and the
// life of the per-user database file (version record, upgrade ladder,
// SQL-text backup and restore, self-diagnosis).  The shared state these
// fill lives in shared_state/.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "base/json.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::initialize {

// ---------------------------------------------------------------------------
// Device identity

// The installed version pair "app~db": win32 the registry value named by
// appId under the uninstall key; darwin and linux the configuration's
// appVersion.  The win32 branch run on Linux falls back on appVersion when
// no installer wrote the registry value.  Throws when there is none.
std::string installed_versions();
// Dotted version text as numbers ("2.00.21" -> 2, 0, 21); throws
// std::invalid_argument when a component is not a whole number.
std::vector<long long> version_components(const std::string& version);
// -1, 0 or 1 comparing two dotted versions component by component from the
// left (missing components count as 0, so "2.1" equals "2.1.0").
int compare_versions(const std::string& a, const std::string& b);
// Linux: the file in the application folder that holds the installed
// version pair of the last start that finished its install or upgrade
// handling.
std::filesystem::path installed_version_file();
// Fills device_details and version_details once per process.
void load_device_info();

// ---------------------------------------------------------------------------
// Start-up

using InstallType = std::vector<std::string>;
// Back to the state right after load: the shared state (see
// reset_shared_state) and the start-up's own (exit function, instance lock,
// the network check of the HTTP layer).  Tests.
void reset_state();
// Ends the process (the single-instance exit).  Tests replace it.
void set_exit_function(std::function<void(int)> fn);
// Releases the single-instance lock (tests).
void release_instance_lock();
// Prepares the run; returns the last signed-in user id, or nullopt.
// Throws DatabaseUnrecoverable (below) when that user's database is damaged
// and has no backup: the start must stop there.
std::optional<std::string> desktop_initialize(AppContext& app);

// ---------------------------------------------------------------------------
// Device-settings job

// Copies one device-settings answer into the configuration file's object
// `file_dict` and the app context (dcUrl_data).  Throws when the answer is
// unusable (not an object, a required windowsConfig member missing, an entry
// without dcGroupCode before the match); `file_dict` is then unchanged.
// Values that are not valid (a URL that is not absolute https, a number out
// of range) keep the old value and are logged.
void apply_device_settings(Json& file_dict, const Json& settings_json, AppContext& app);
// The seven path keys every run sets.
void set_settings_path_keys(Json& file_dict);

// One run of the job; re-arms the app_settings timer.
void schedule_app_settings();

// ---------------------------------------------------------------------------
// Network probe and connectivity monitor

// Up to four TCP connections (two to `host`, two to `fallback_host`) to the
// probe port (configuration `testNetworkPort`, 443 by default).
bool monitor_network_connectivity(const std::optional<std::string>& host,
                                  const std::optional<std::string>& fallback_host,
                                  std::optional<double> timeout);
bool schedule_network_check_thread();

// ---------------------------------------------------------------------------
// Version record

using VersionPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
// Writes the installed pair into version_control row 0 of the current
// database; ReturnCode::exception on failure, success otherwise.
ReturnCode insert_version_control_info();
// (app_version, db_version) of a database file, (nullopt, nullopt) on failure.
VersionPair get_versions_info(const std::string& db_file_name = "", bool is_db_upgrade = false);
// The fields every analytics event of the client starts with: "App Version"
// and "DB Version" (`versions`, else the current database's record, null
// when unknown), then "Platform" and "OS Version" of device_details.  With
// `device` also "Device Make" and "Device Model" before the platform and
// "Device Key" last.  The caller adds the event's own fields.
Json analytics_event_data(bool device = false,
                          const std::optional<VersionPair>& versions = std::nullopt);

// ---------------------------------------------------------------------------
// Install and upgrade, schema ladder

void update_schema_on_app_upgrade(const InstallType& val = {"new"});
// The old file under `db_backup_path` is copied into a new file
// `db_file_name` of the data folder, up to `upgrade_to_version`.  success when
// every rung ran; abort_thread for a target outside 1.1-1.8; exception when a
// step failed (the ladder stops at that step).
ReturnCode upgrade_db_schema(const std::string& db_file_name,
                             const std::filesystem::path& db_backup_path,
                             double upgrade_to_version);
ReturnCode schema_upgrade_1_0_to_1_1(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_1_to_1_2(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_2_to_1_3(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_4_to_1_5(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_5_to_1_6(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_6_to_1_7(const std::string&, const std::filesystem::path&, double);
ReturnCode schema_upgrade_1_7_to_1_8(const std::string&, const std::filesystem::path&, double);
// Where the upgrade keeps the file it rebuilds from: the backup folder,
// "<name>.upgrade.db" (never the SQL-text backup's ".bkp" name).
std::filesystem::path upgrade_aside_path(const std::string& db_file_name);

// ---------------------------------------------------------------------------
// Backup, restore, self-diagnosis

// SQL-text dump of `db_file` into `db_backup_file` (temporary file renamed
// into place).  Throws on failure; the old backup is then unchanged.
void backup_orvacloud_db(const std::filesystem::path& db_file,
                         const std::filesystem::path& db_backup_file);
// Rebuilds `db_file` from the backup: into a temporary file first, renamed
// into place only when the whole script ran.  Throws on failure; `db_file`
// is then unchanged.
void restore_orvacloud_db(const std::filesystem::path& db_file,
                          const std::filesystem::path& db_backup_file);
// success (sound), failure (damaged), exception (undecided).
ReturnCode self_diagnose_database(const std::filesystem::path& path);
// Checks, repairs or creates the database, backs it up and arms the
// self_diagnose timer.  Throws on failure (no timer then):
// DatabaseUnrecoverable when the file is damaged and has no backup.
void schedule_self_diagnose(const std::filesystem::path& db_file,
                            const std::filesystem::path& db_backup_file);

// The user's database file is damaged and there is no backup to rebuild it
// from; the file was kept as it is.  The client cannot start on it.
class DatabaseUnrecoverable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes every open of a user's database file that is empty or not a
// database rebuild it from the user's backup first, when there is one,
// whoever opens it (the start-up check, a worker, the sign-in).  Installed
// by desktop_initialize.
void install_damaged_database_rule();

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
