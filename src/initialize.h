// Start-up, configuration, device identity, the shared process state, and
// the life of the per-user database file (version record, upgrade ladder,
// SQL-text backup and restore, self-diagnosis).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "json.h"

namespace orvacloud::initialize {

// ---------------------------------------------------------------------------
// Shared process state

// Pause flags that every worker reads before each request, chunk and pass.
struct ThreadState {
    std::atomic<bool> network_pause{false};
    std::atomic<bool> manual_pause{false};
    std::atomic<bool> suspend{false};
    std::atomic<bool> suspend_upload{false};
};
ThreadState& thread_state();

// A dictionary shared by every thread and changed in place: each read and
// write of one entry is atomic, and `snapshot` gives a consistent copy.
class SharedDict {
public:
    explicit SharedDict(Json initial = Json::object()) : map_(std::move(initial)) {}
    std::optional<Json> get(const std::string& key) const;
    // The entry as text; nullopt when missing or not a string.
    std::optional<std::string> text(const std::string& key) const;
    // The entry exists and is not null.
    bool present(const std::string& key) const;
    void set(const std::string& key, Json value);
    void erase(const std::string& key);
    Json snapshot() const;
    void replace(Json object);

private:
    mutable std::mutex mutex_;
    Json map_;
};

// Registry of the process's one-shot timers (`scheduler_ids`), by slot name:
// "network", "delta_sync", "self_diagnose", "app_settings", "analytics_schd",
// "app_update_schd".  A timer runs its function once, on a thread of its own
// named after its slot.  Arming a slot cancels the timer pending there.
// Cancelling is final.  `stop` (logout, exit) cancels a slot's timers, waits
// for a run in progress and blocks the slot, so nothing re-arms behind it
// until `resume`.
class TimerRegistry {
public:
    TimerRegistry() = default;
    ~TimerRegistry();
    TimerRegistry(const TimerRegistry&) = delete;
    TimerRegistry& operator=(const TimerRegistry&) = delete;

    // False (and nothing armed) when the slot is stopped.
    bool arm(const std::string& slot, double seconds, std::function<void()> fn);
    // Cancels the pending timer of the slot (if any) and empties the slot;
    // does not wait and does not block the slot.
    void clear(const std::string& slot);
    // Cancels every timer of the slots, waits for runs in progress (never for
    // the calling thread) and blocks the slots until `resume`.
    void stop(const std::vector<std::string>& slots);
    void stop_all();
    // Unblocks every slot (a new sign-in).
    void resume();

    // The slot holds a timer that has neither fired nor been cancelled.
    bool pending(const std::string& slot) const;
    // The slot holds a timer (pending, running or done).
    bool occupied(const std::string& slot) const;
    // Timers of all slots that have neither fired nor been cancelled.
    std::size_t pending_count() const;
    bool stopped(const std::string& slot) const;
    // Cancels and joins everything and unblocks every slot (tests).
    void reset();

    struct Timer;

private:
    void reap(std::vector<std::shared_ptr<Timer>>& out);
    void take_for_join(std::vector<std::shared_ptr<Timer>>& out,
                       const std::function<bool(const Timer&)>& which);
    static void join_all(std::vector<std::shared_ptr<Timer>>& timers);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Timer>> slots_;
    std::vector<std::shared_ptr<Timer>> live_;  // every timer whose thread is not joined yet
    std::set<std::string> blocked_;
    bool all_blocked_ = false;
};
TimerRegistry& scheduler_ids();

// Registry of the worker threads (`thread_ids`), by slot name: "metadata",
// "monitor", "download", "upload", "nms", "backup", "delta_sync",
// "manual_delta_sync".  A slot holds a named thread with a liveness flag.
class ThreadRegistry {
public:
    ThreadRegistry() = default;
    ~ThreadRegistry();
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // Starts `fn` on a new thread named `slot`.  False when a live worker
    // holds the slot (a finished one is joined and replaced).
    bool start(const std::string& slot, std::function<void()> fn);
    bool is_alive(const std::string& slot) const;
    bool occupied(const std::string& slot) const;
    // Joins and empties the slot when its worker has ended (the supervisor).
    void clear_if_finished(const std::string& slot);
    // Waits for the slot's worker and empties the slot; never waits for the
    // calling thread.
    void join(const std::string& slot);
    void join_all();

    struct Worker;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Worker>> slots_;
};
ThreadRegistry& thread_ids();

// Names the calling thread (shown by debuggers and `ps -L`).
void set_thread_name(const std::string& name);

// The rest of the shared scalar state.
struct State {
    SharedDict device_details;
    SharedDict version_details{Json::object({{"app_version", "2.00.21"}, {"db_version", "1.8"}})};
    SharedDict family_members_pics;
    std::atomic<int> dwn_data_idx{-1};
    std::atomic<int> upl_data_idx{-1};
    std::atomic<bool> selectnsync_clicked{false};
    std::atomic<int> uploading_cnt{0};
    std::mutex logout_mutex;
    std::atomic<double> screen_width{0.0};
    std::atomic<double> screen_height{0.0};
    std::atomic<double> font_adjuster{0.0};

    // Sign-in method of the signed-in or last signed-in user (a LoginMode
    // value as stored in logged_detail.json), null when none.
    Json last_logged_type() const;
    void set_last_logged_type(Json value);

private:
    mutable std::mutex mutex_;
    Json last_logged_type_;
};
State& state();
SharedDict& device_details();
SharedDict& version_details();
// Sets the display metrics (the application side, at start and when the
// display changes): font_adjuster = height * 0.0011111.
void set_screen_size(double width, double height);

inline constexpr const char* kDefaultAppVersion = "2.00.21";
inline constexpr const char* kDefaultDbVersion = "1.8";

// The core side of the one application object: what the start-up, the
// device-settings job and the network monitor read and write of it.
class AppContext {
public:
    std::string userDCCode() const;
    void set_userDCCode(std::string code);
    Json dcUrl_data() const;
    void set_dcUrl_data(Json list);
    // Name of the screen shown now ("" before the first one).
    std::string current_screen() const;
    void set_current_screen(std::string name);

private:
    mutable std::mutex mutex_;
    std::string user_dc_code_;
    Json dc_url_data_ = Json::array();
    std::string current_screen_;
};
// The service's default data-centre code, the initial `userDCCode`.
std::string default_dc_code();
AppContext& app();

// Back to the state right after load: configuration, dictionaries, flags,
// timers (cancelled and joined), workers (joined), app context.  Tests.
void reset_state();

// ---------------------------------------------------------------------------
// Paths and configuration

// Folder of the program's modules (the executable's folder).
std::filesystem::path app_path();
// Folder that holds `resource/`: the parent of app_path; a build tree that
// has no resource folder beside it uses the source tree's.
std::filesystem::path installation_folder();
// installation_folder / "resource"
std::filesystem::path ui_ux_path();
// The same folder as app_path (logged by the start-up).
std::filesystem::path application_path();
// Overrides the installation folder (tests, tools); empty restores it.
void set_installation_folder(const std::filesystem::path& folder);

// The configuration file in use: win32 the installed resource/config.json,
// darwin the per-user copy.  An override (tests) wins.
std::filesystem::path config_file_path();
void set_config_file_path(const std::filesystem::path& path);
// The installed configuration file (resource/config.json).
std::filesystem::path installed_config_path();

// A consistent snapshot of the configuration map.
Json orvacloud_config();
// One key of the configuration, or nullopt when missing.
std::optional<Json> config_value(const std::string& key);
// A text key, or nullopt when missing or not a string.
std::optional<std::string> config_text(const std::string& key);
// A numeric key (a number, or a text holding one), or nullopt.
std::optional<double> config_number(const std::string& key);
// Replaces the whole in-memory configuration (start-up and tests).
void set_orvacloud_config(Json config);
// Merges an object into the configuration: its keys replace equal keys,
// keys only the configuration holds stay.  Readers see the map before or
// after the merge, never half of it.
void merge_orvacloud_config(const Json& object);
// Sets one key in memory only.
void set_config_key(const std::string& key, Json value);

// The rewrite protocol: under the configuration writers' lock, reads the
// file, lets `set_keys` change it, writes it to a temporary file renamed
// over the original, and merges it into the configuration.  Throws on any
// failure; the file and the configuration are then unchanged.  `set_keys`
// may throw to abandon the rewrite.
Json rewrite_config_file(const std::function<void(Json&)>& set_keys);
// Writes the whole configuration over the configuration file (which must
// exist).  Logs and swallows failures.
void update_config_file();
// app_path / "client_secrets.json"
std::filesystem::path get_client_secret_file_path();

// JSON as the client writes its files: indent 4, ", " / ": " separators,
// non-ASCII as \u escapes, no final newline.
std::string dump_indented(const Json& value);
// Compact: no line breaks, ", " and ": " separators, \u escapes.
std::string dump_compact(const Json& value);

// ---------------------------------------------------------------------------
// Per-user state files

std::filesystem::path logged_detail_path();
// The parsed logged_detail.json when it exists and holds a JSON object;
// nullopt otherwise (a damaged file is logged and counts as absent).
std::optional<Json> read_logged_detail();
// Writes logged_detail.json whole, compactly, through a temporary file.
void write_logged_detail(const Json& record);
// Appends one event record to ct_events.json; logs and drops it on failure.
void insert_analytics_json(const Json& event_data);
// Held while ct_events.json is read and rewritten; the analytics upload takes
// it to read and delete the file.
std::mutex& ct_events_mutex();

// A user id that may become part of a file name: 1 to 128 characters of
// letters, digits, "_", "-", "." and "@", not starting with ".".
bool is_valid_user_id(const std::string& user_id);
// "orvacloud_<id>.db" in appFilesPath and "orvacloud_<id>.bkp" in
// appFilesBackUpPath; nullopt for an id that fails is_valid_user_id.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> user_db_files(
    const std::string& user_id);

// ---------------------------------------------------------------------------
// Device identity

// The installed version pair "app~db": win32 the registry value named by
// appId under the uninstall key; darwin the configuration's appVersion.  The
// Linux stand-in of the win32 branch falls back on appVersion when no
// installer wrote the registry value.  Throws when there is none.
std::string installed_versions();
// Fills device_details and version_details once per process.
void load_device_info();

// ---------------------------------------------------------------------------
// Start-up

using InstallType = std::vector<std::string>;
// Ends the process (the single-instance exit).  Tests replace it.
void set_exit_function(std::function<void(int)> fn);
// Releases the single-instance lock (tests).
void release_instance_lock();
// Prepares the run; returns the last signed-in user id, or nullopt.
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
// self_diagnose timer.  Throws on failure (no timer then).
void schedule_self_diagnose(const std::filesystem::path& db_file,
                            const std::filesystem::path& db_backup_file);

}  // namespace orvacloud::initialize

namespace orvacloud {
namespace init = initialize;
}
