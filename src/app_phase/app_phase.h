// The persisted application state: row 0 of the table `app_phase` (phase of
// the client, user id, sync cursor and four flags), read and written through
// the process-wide `AppPhase` object and the module functions below.
//
// Tokens never rest in the table: the `access_token`/`refresh_token` columns
// keep their place but hold an empty text, and the tokens live in the
// platform secret store under the record's user id.  Records read back carry
// them again in `accessToken`/`refreshToken`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvacloud::database {
class DesktopDB;
}

namespace orvacloud::app_phase {

enum class StateEnum : int {
    uninitialized = 100,
    logged_out = 101,
    logged_in = 102,
    initial_logged_in = 103,
    initial_sync_start = 104,
    initial_sync_end = 105,
    delta_sync_start = 106,
    delta_sync_end = 107,
    sync_start = 108,
    sync_complete = 109,
};

// An ordered JSON object with the keys, in this order: `userId`, `state`
// (the StateEnum value as an integer), `accessToken`, `refreshToken`,
// `lastSyncPage`, `lastSyncDate`, `openAtStart`, `folderState`,
// `firstInitComp`, `backUpEnable` (the four flags 1 or 0), `nextLink`.
// Values are as the database holds them (null for NULL).  After a failed read
// the record is the fallback: `userId` 32 zeros, the flags 0 and every other
// key null, so readers always find every key.
using AppPhaseRecord = Json;

inline constexpr const char* kNoUserId = "00000000000000000000000000000000";

// The fallback record returned after a failed read.
AppPhaseRecord fallback_record();

class AppPhase {
public:
    // The registered instance; the first use in a process (and the first
    // after `close_instance`) obtains the database access object, makes sure
    // row 0 exists and moves tokens left in the table by older versions into
    // the secret store.  Only when all that worked is the instance
    // registered: a failure reaches the caller and the next call tries again.
    static std::shared_ptr<AppPhase> get_instance();
    // Drops the registration; the database and the row are left alone.
    static void close_instance();

    AppPhase(const AppPhase&) = delete;
    AppPhase& operator=(const AppPhase&) = delete;

    // Each store operation takes a record with the key names above (a missing
    // key reads as null), runs one UPDATE of row 0, and logs and swallows
    // every failure.
    void store_app_phase(const Json& curr_app_phase);
    void store_login_state(const Json& curr_app_phase);
    void store_token_state(const Json& curr_app_phase);
    void store_open_at_start_state(const Json& curr_app_phase);
    void store_backup_state(const Json& curr_app_phase);
    void store_folder_state(const Json& curr_app_phase);
    void store_first_initialized_state(const Json& curr_app_phase);
    // Row 0 as a record, with the tokens from the secret store; the fallback
    // record after any failure.
    AppPhaseRecord fetch_app_phase();

    std::shared_ptr<database::DesktopDB> db() const { return db_; }

private:
    struct Key {};

public:
    // Constructed by `get_instance` only; fails with "App class is a
    // singleton!" while an instance is registered.
    explicit AppPhase(Key);

private:
    void store_simple(const char* statement, std::initializer_list<const char*> keys,
                      const Json& record, const char* failure_message, bool with_trace);
    void migrate_tokens_from_table();

    std::shared_ptr<database::DesktopDB> db_;
};

AppPhaseRecord get_app_phase();
// The stored delta cursor (`lastSyncDate`) as text; none while no sync
// has completed.
std::optional<std::string> stored_sync_date();
// Stores the phase (and sync cursor) for the accepted states `uninitialized`
// to `delta_sync_end`; `sync_start`, `sync_complete` and any value that is no
// member are logged as an error and change nothing.
void set_app_phase(StateEnum state, std::int64_t last_sync_page = 0,
                   std::optional<std::string> last_sync_date = std::nullopt,
                   std::optional<std::string> next_link = std::nullopt);
// The same on `phase`, an instance the caller holds: inside a transaction
// of its database, where the lookup of the instance would take the
// registry's lock under the database's.
void set_app_phase_of(AppPhase& phase, StateEnum state, std::int64_t last_sync_page = 0,
                      std::optional<std::string> last_sync_date = std::nullopt,
                      std::optional<std::string> next_link = std::nullopt);
void set_user_login_state(StateEnum state, const std::string& user_id,
                          const std::string& access_token, const std::string& refresh_token);
// Replaces the tokens of `user_id` (empty tokens remove them from the store).
void update_token_state(const std::string& user_id, const std::string& access_token,
                        const std::string& refresh_token);
// The four flags are stored as 1 when their argument is true by its truth
// value (true, a non-zero number, a non-empty text) and 0 otherwise.
void update_open_at_start_state(const Json& is_open_at_start);
void update_backup_state(const Json& is_backup_enable);
void update_folder_state(const Json& is_user_folder_corrupted);
void update_first_initialized_state(const Json& first_init_comp);
// Obtains the instance, then drops the registration, so the next call binds
// to the database access object current at that moment.
void clear_app_phase();

}  // namespace orvacloud::app_phase
