/*
 * Keeps one row of persistent client state and the user's tokens in step: the row goes through the
 * database object, the tokens through the secret store, and a read joins the two again. The free
 * functions build a small JSON record, obtain the shared instance and hand the record to a store
 * method, which turns it into the parameters of an UPDATE. Obtaining the instance must come first,
 * because that step creates the row and moves out tokens found in it. Store methods log a failure
 * and return normally, so a caller learns nothing of it, while a failure to obtain the instance is
 * thrown.
 */
#include "app_phase/app_phase.h"

#include <stdexcept>
#include <vector>

#include "base/database.h"
#include "base/logger.h"
#include "token_store/token_store.h"

namespace orvacloud::app_phase {

using database::Params;
using database::Value;

namespace {

// Guards the registration alone. Once a caller holds the shared pointer, the instance's own
// methods run without this lock.
std::mutex g_registry_mutex;
std::shared_ptr<AppPhase> g_instance;  // guarded by g_registry_mutex

// Run at each registration, not just on a fresh database, so it must not disturb a row that is
// already there. State 100 is StateEnum::uninitialized. The four flag columns are not named and so
// take the table's defaults.
const char* const kInsertRowZero =
    " INSERT OR IGNORE INTO app_phase(id, user_id, state, access_token, refresh_token, "
    "sync_page, last_sync_date, next_link) VALUES (0, '00000000000000000000000000000000', 100, "
    "0, 0, 0, NULL, NULL) ";
// Because of the star, the order of the table's columns matters: fetch_app_phase pairs
// kRecordKeys[i] with column i + 1, column 0 being the id. A column added before next_link would
// shift values to the wrong keys.
const char* const kSelectRowZero = " SELECT * from app_phase WHERE id = 0 ";

// Record keys by column position 1..11 of `app_phase`.
const char* const kRecordKeys[] = {"userId",        "state",        "accessToken", "refreshToken",
                                   "lastSyncPage",  "lastSyncDate", "openAtStart", "folderState",
                                   "firstInitComp", "backUpEnable", "nextLink"};

// What the token columns hold: the tokens themselves live in the secret store.
const char* const kBlankToken = "";

// Integers keep their signedness and booleans stay booleans on the way to the database. Arrays,
// objects and other kinds throw; the store methods catch that and log it, and no UPDATE is run.
Value to_value(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return Value();
        case Json::value_t::boolean:
            return Value(j.get<bool>());
        case Json::value_t::number_integer:
            return Value(j.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return Value(j.get<std::uint64_t>());
        case Json::value_t::number_float:
            return Value(j.get<double>());
        case Json::value_t::string:
            return Value(j.get<std::string>());
        default:
            throw std::invalid_argument("value of type " + std::string(j.type_name()) +
                                        " cannot be stored");
    }
}

// The inverse of to_value for rows read back. What is not null, integer, real or text is taken as
// a blob, and its bytes are copied unchanged into a string.
Json to_json(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    const auto& bytes = v.as_blob().bytes;
    return std::string(bytes.begin(), bytes.end());
}

// The value of `key` in a record; a missing key reads as null.  Anything that
// is not a record is refused.
const Json& field(const Json& record, const char* key) {
    // Static, since the function returns a reference: a missing key needs something that outlives
    // the call. For a key that is found the reference points into the record, so it is good only
    // while that record lives.
    static const Json null_value = nullptr;
    if (!record.is_object()) {
        throw std::invalid_argument("app phase record of type " + std::string(record.type_name()) +
                                    " is not an object");
    }
    auto it = record.find(key);
    return it == record.end() ? null_value : *it;
}

// A token value handed over by a caller as text (null counts as none).
std::string token_text(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    // The message names the type and not the value, so a malformed token does not end up in the
    // log.
    throw std::invalid_argument("token of type " + std::string(value.type_name()) +
                                " is not a text");
}

// Key of the secret store entry: the user id as text.
std::string user_key(const Json& user_id) {
    // The text "42" and the number 42 give the same key, so the entry is found whichever type the
    // user_id column hands back. Null throws, so tokens are not filed without a user.
    if (user_id.is_string()) return user_id.get<std::string>();
    if (user_id.is_number()) return user_id.dump();
    throw std::invalid_argument("user id of type " + std::string(user_id.type_name()) +
                                " cannot key the tokens");
}

// A token column that still holds a token (older versions kept them here);
// the first-use insert puts 0 there, which is no token.
bool holds_token(const Value& v) {
    if (!v.is_text()) return false;
    const std::string& t = v.as_text();
    return !t.empty() && t != "0";
}

// Error texts never carry a token, even when an error message quotes a value.
std::string scrub(std::string text, std::initializer_list<const std::string*> secrets) {
    for (const std::string* s : secrets) {
        // An empty secret matches at every position, so searching for it would insert asterisks
        // without end.
        if (s == nullptr || s->empty()) continue;
        for (auto pos = text.find(*s); pos != std::string::npos; pos = text.find(*s, pos)) {
            text.replace(pos, s->size(), "***");
            // Steps over the three characters just written. Without it a secret such as "*" would
            // be found again inside its own replacement and the loop would not finish; with it
            // "a*b" becomes "a***b" and the search resumes at the b.
            pos += 3;
        }
    }
    return text;
}

// Replaces the first {} only and does not scan the inserted error text, so braces in an error
// message are left as they are. A message without {} comes back unchanged and the error is
// dropped.
std::string with_error(const char* message, const std::string& error) {
    std::string out(message);
    auto pos = out.find("{}");
    if (pos != std::string::npos) out.replace(pos, 2, error);
    return out;
}

// Writes (or, when both are empty, removes) the tokens of `user`.
void put_tokens(const std::string& user, const std::string& access, const std::string& refresh) {
    // One empty token is not a removal: access "abc" with an empty refresh is stored as that pair.
    // A refusal becomes an exception so that callers stop before they touch the table.
    bool ok = (access.empty() && refresh.empty())
                  ? token_store::clear(user)
                  : token_store::store(user, platform::Tokens{access, refresh});
    if (!ok) throw std::runtime_error("the secret store did not accept the tokens");
}

}  // namespace

// The keys are inserted in the same order as kRecordKeys, so a fallback and a record read from the
// table look alike to code that walks the keys.
AppPhaseRecord fallback_record() {
    AppPhaseRecord r = Json::object();
    r["userId"] = kNoUserId;
    r["state"] = nullptr;
    r["accessToken"] = nullptr;
    r["refreshToken"] = nullptr;
    r["lastSyncPage"] = nullptr;
    r["lastSyncDate"] = nullptr;
    r["openAtStart"] = 0;
    r["folderState"] = 0;
    r["firstInitComp"] = 0;
    r["backUpEnable"] = 0;
    r["nextLink"] = nullptr;
    return r;
}

AppPhase::AppPhase(Key) {
    // Reads g_instance without locking because get_instance already holds the mutex, and
    // std::mutex cannot be taken twice by one thread.
    if (g_instance) throw std::logic_error("App class is a singleton!");
    db_ = database::DesktopDB::get_instance();
}

std::shared_ptr<AppPhase> AppPhase::get_instance() {
    std::lock_guard lock(g_registry_mutex);
    if (g_instance) return g_instance;
    // Kept in a local until the insert has succeeded: if that throws, g_instance stays empty and
    // the next call starts over. A failed token move does not prevent registration, since
    // migrate_tokens_from_table catches its own exceptions. The registry lock is held across these
    // database calls, so other threads wait for a fully prepared instance.
    auto instance = std::make_shared<AppPhase>(Key{});
    instance->db_->insert_query(kInsertRowZero);
    instance->migrate_tokens_from_table();
    g_instance = instance;
    return g_instance;
}

// Callers that still hold the shared pointer keep the old object alive and can go on using it,
// even after get_instance has built a new one.
void AppPhase::close_instance() {
    std::lock_guard lock(g_registry_mutex);
    g_instance.reset();
}

void AppPhase::migrate_tokens_from_table() {
    // Declared outside the try block so that the handler can remove them from the error text.
    std::string access;
    std::string refresh;
    try {
        auto rows = db_->select_query(
            " SELECT user_id, access_token, refresh_token FROM app_phase WHERE id = 0 ");
        if (rows.empty() || rows[0].size() < 3) return;
        const auto& row = rows[0];
        // The usual case after the first move: both columns are blank or 0, and the secret store
        // is not touched. Going on with two empty strings would make put_tokens clear the user's
        // entry.
        if (!holds_token(row[1]) && !holds_token(row[2])) return;
        std::string user = row[0].as_text();
        // A column holding no token leaves its string empty, so "abc" beside "0" is stored as
        // access "abc" and an empty refresh, not as the text 0.
        if (holds_token(row[1])) access = row[1].as_text();
        if (holds_token(row[2])) refresh = row[2].as_text();
        // This version never leaves a token in the table, so one found there
        // was written by an older version that ran later: it is the newer pair.
        put_tokens(user, access, refresh);
        // The columns are blanked only after the secret store has accepted the pair, so a failure
        // in between leaves a copy in the table. If this UPDATE fails, the next move stores the
        // same pair again.
        db_->update_query(" UPDATE app_phase SET access_token = ?, refresh_token = ? WHERE id = 0 ",
                          {kBlankToken, kBlankToken});
        logger::logger().info("Moved the stored tokens into the secret store", &log_params);
    } catch (const std::exception& e) {
        // The tokens stay where they are; the next first use tries again.
        logger::logger().error(
            with_error("Exception occurred while moving tokens to the secret store: {}",
                       scrub(e.what(), {&access, &refresh})),
            &log_params);
    }
}

void AppPhase::store_app_phase(const Json& curr_app_phase) {
    try {
        const Json& date = field(curr_app_phase, "lastSyncDate");
        const Json& link = field(curr_app_phase, "nextLink");
        // With neither cursor given, the stored last_sync_date and next_link are kept, so a mere
        // change of phase does not lose the sync position.
        if (date.is_null() && link.is_null()) {
            db_->update_query(" UPDATE app_phase SET state = ?, sync_page = ? WHERE id = 0 ",
                              {to_value(field(curr_app_phase, "state")),
                               to_value(field(curr_app_phase, "lastSyncPage"))});
        } else {
            // One cursor is enough to write both columns: a date "d1" with no link sets
            // last_sync_date to "d1" and next_link to NULL, which drops the link of an earlier
            // sync.
            db_->update_query(
                " UPDATE app_phase SET state = ?, sync_page = ?, last_sync_date = ?, "
                "next_link = ? WHERE id = 0 ",
                {to_value(field(curr_app_phase, "state")),
                 to_value(field(curr_app_phase, "lastSyncPage")), to_value(date), to_value(link)});
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            with_error("Exception occurred during storing app phase: {}", e.what()), &log_params);
    }
}

void AppPhase::store_login_state(const Json& curr_app_phase) {
    std::string access;
    std::string refresh;
    try {
        const Json& user_id = field(curr_app_phase, "userId");
        // Converted before put_tokens, so a state that cannot be stored throws while the secret
        // store is still unchanged.
        Value state = to_value(field(curr_app_phase, "state"));
        access = token_text(field(curr_app_phase, "accessToken"));
        refresh = token_text(field(curr_app_phase, "refreshToken"));
        // Comes before the UPDATE: if the secret store refuses, the row keeps its former user and
        // state. user_key also limits the id to text or a number, both of which to_value accepts
        // below.
        put_tokens(user_key(user_id), access, refresh);
        db_->update_query(
            " UPDATE app_phase SET user_id = ?, state = ?, access_token = ?, refresh_token = ? "
            "WHERE id = 0 ",
            {to_value(user_id), state, kBlankToken, kBlankToken});
    } catch (const std::exception& e) {
        logger::logger().error(with_error("Exception occurred while storing login state: {}",
                                          scrub(e.what(), {&access, &refresh})),
                               &log_params);
    }
}

// Works like store_login_state but leaves the state column alone, so renewing tokens does not
// change the phase.
void AppPhase::store_token_state(const Json& curr_app_phase) {
    std::string access;
    std::string refresh;
    try {
        const Json& user_id = field(curr_app_phase, "userId");
        access = token_text(field(curr_app_phase, "accessToken"));
        refresh = token_text(field(curr_app_phase, "refreshToken"));
        put_tokens(user_key(user_id), access, refresh);
        db_->update_query(
            " UPDATE app_phase SET user_id = ?, access_token = ?, refresh_token = ? WHERE id = 0 ",
            {to_value(user_id), kBlankToken, kBlankToken});
    } catch (const std::exception& e) {
        logger::logger().error(with_error("Exception occurred while storing token state: {}",
                                          scrub(e.what(), {&access, &refresh})),
                               &log_params);
    }
}

void AppPhase::store_simple(const char* statement, std::initializer_list<const char*> keys,
                            const Json& record, const char* failure_message, bool with_trace) {
    try {
        Params params;
        // The order of the keys must match the placeholders of the statement. All values are
        // converted before the UPDATE runs, so a bad one leaves the row as it was.
        for (const char* key : keys) params.push_back(to_value(field(record, key)));
        db_->update_query(statement, params);
    } catch (const std::exception& e) {
        auto text = with_error(failure_message, e.what());
        if (with_trace) {
            logger::logger().exception(text, &log_params);
        } else {
            logger::logger().error(text, &log_params);
        }
    }
}

void AppPhase::store_open_at_start_state(const Json& curr_app_phase) {
    store_simple(" UPDATE app_phase SET open_at_start = ? WHERE id = 0 ", {"openAtStart"},
                 curr_app_phase, "Exception occurred while storing open_at_start state: {}", false);
}

void AppPhase::store_backup_state(const Json& curr_app_phase) {
    store_simple(" UPDATE app_phase SET backup_enable = ? WHERE id = 0 ", {"backUpEnable"},
                 curr_app_phase, "Exception occurred while storing backup state: {}", false);
}

void AppPhase::store_folder_state(const Json& curr_app_phase) {
    store_simple(" UPDATE app_phase SET user_folder_corrupted = ? WHERE id = 0 ", {"folderState"},
                 curr_app_phase, "Exception occurred while storing folder state: {}", false);
}

void AppPhase::store_first_initialized_state(const Json& curr_app_phase) {
    store_simple(" UPDATE app_phase SET first_init_complete = ? WHERE id = 0 ", {"firstInitComp"},
                 curr_app_phase, "Exception occurred while storing first initialized state: {}",
                 false);
}

AppPhaseRecord AppPhase::fetch_app_phase() {
    try {
        auto rows = db_->select_query(kSelectRowZero);
        if (rows.empty()) throw std::runtime_error("row 0 of app_phase is missing");
        const auto& row = rows[0];
        // The id and the eleven record keys make twelve columns; the loop below reads up to index
        // 11. Further columns at the end are ignored.
        if (row.size() < 12) {
            throw std::runtime_error("row 0 of app_phase has " + std::to_string(row.size()) +
                                     " columns, expected 12");
        }
        AppPhaseRecord record = Json::object();
        for (std::size_t i = 0; i < std::size(kRecordKeys); ++i) {
            record[kRecordKeys[i]] = to_json(row[i + 1]);
        }
        const Json& user_id = record["userId"];
        // A null user id skips the lookup. Passing it to user_key would throw and turn the whole
        // read into the fallback record.
        if (user_id.is_string() || user_id.is_number()) {
            // When the store returns nothing for this user, the record keeps what the token
            // columns hold, which is the token itself if an earlier move failed.
            if (auto tokens = token_store::load(user_key(user_id))) {
                record["accessToken"] = tokens->access_token;
                record["refreshToken"] = tokens->refresh_token;
            }
        }
        return record;
    } catch (const std::exception& e) {
        logger::logger().error(
            with_error("Exception occurred during fetching app phase: {}", e.what()), &log_params);
        return fallback_record();
    }
}

AppPhaseRecord get_app_phase() { return AppPhase::get_instance()->fetch_app_phase(); }

// A failed read also gives none, as the fallback record has a null date. Integers become plain
// decimal text, so 17 gives "17"; other numbers go through dump_compact.
std::optional<std::string> stored_sync_date() {
    const Json phase = get_app_phase();
    const Json d = phase.value("lastSyncDate", Json());
    if (d.is_string()) return d.get<std::string>();
    if (d.is_number_integer()) return std::to_string(d.get<std::int64_t>());
    if (d.is_number()) return dump_compact(d);
    return std::nullopt;
}

namespace {

// The states a phase may hold; any other is logged as an error.
bool accepted_phase(StateEnum state) {
    switch (state) {
        case StateEnum::uninitialized:
        case StateEnum::logged_out:
        case StateEnum::logged_in:
        case StateEnum::initial_logged_in:
        case StateEnum::initial_sync_start:
        case StateEnum::initial_sync_end:
        case StateEnum::delta_sync_start:
        case StateEnum::delta_sync_end:
            return true;
        default:
            logger::logger().error("Unknown state while setting app phase", &log_params);
            return false;
    }
}

}  // namespace

void set_app_phase(StateEnum state, std::int64_t last_sync_page,
                   std::optional<std::string> last_sync_date,
                   std::optional<std::string> next_link) {
    // A refused state touches nothing, not even the table's first row.
    if (!accepted_phase(state)) return;
    set_app_phase_of(*AppPhase::get_instance(), state, last_sync_page, std::move(last_sync_date),
                     std::move(next_link));
}

// Checks the state itself because callers can come here directly. A state refused in set_app_phase
// has already returned there, so it is logged once.
void set_app_phase_of(AppPhase& phase, StateEnum state, std::int64_t last_sync_page,
                      std::optional<std::string> last_sync_date,
                      std::optional<std::string> next_link) {
    if (!accepted_phase(state)) return;
    Json record = Json::object();
    record["state"] = static_cast<int>(state);
    record["lastSyncPage"] = last_sync_page;
    // An absent cursor becomes null, and two nulls make store_app_phase keep the stored ones. A
    // present but empty text is not null and is written.
    record["lastSyncDate"] = last_sync_date ? Json(*last_sync_date) : Json(nullptr);
    record["nextLink"] = next_link ? Json(*next_link) : Json(nullptr);
    phase.store_app_phase(record);
}

void set_user_login_state(StateEnum state, const std::string& user_id,
                          const std::string& access_token, const std::string& refresh_token) {
    Json record = Json::object();
    record["state"] = static_cast<int>(state);
    record["userId"] = user_id;
    record["accessToken"] = access_token;
    record["refreshToken"] = refresh_token;
    AppPhase::get_instance()->store_login_state(record);
}

void update_token_state(const std::string& user_id, const std::string& access_token,
                        const std::string& refresh_token) {
    Json record = Json::object();
    record["userId"] = user_id;
    record["accessToken"] = access_token;
    record["refreshToken"] = refresh_token;
    AppPhase::get_instance()->store_token_state(record);
}

namespace {
// Reduces the argument to the integer 1 or 0 before storing, so an array or object passed by a
// caller does not reach to_value, which would throw on it.
Json flag_record(const char* key, const Json& value) {
    Json record = Json::object();
    record[key] = truthy(value) ? 1 : 0;
    return record;
}
}  // namespace

void update_open_at_start_state(const Json& is_open_at_start) {
    auto record = flag_record("openAtStart", is_open_at_start);
    AppPhase::get_instance()->store_open_at_start_state(record);
}

void update_backup_state(const Json& is_backup_enable) {
    auto record = flag_record("backUpEnable", is_backup_enable);
    AppPhase::get_instance()->store_backup_state(record);
}

void update_folder_state(const Json& is_user_folder_corrupted) {
    auto record = flag_record("folderState", is_user_folder_corrupted);
    AppPhase::get_instance()->store_folder_state(record);
}

void update_first_initialized_state(const Json& first_init_comp) {
    auto record = flag_record("firstInitComp", first_init_comp);
    AppPhase::get_instance()->store_first_initialized_state(record);
}

void clear_app_phase() {
    // Can throw when the instance has to be built and the row insert fails; the registration is
    // then already empty and there is nothing to close.
    AppPhase::get_instance();
    AppPhase::close_instance();
}

}  // namespace orvacloud::app_phase
