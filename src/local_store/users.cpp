// The user row: sign-in record, tokens (kept in the secret store), readers,
// profile and settings, and the security bookmarks.
#include "app_phase/app_phase.h"
#include "local_store/detail.h"
#include "local_store/records.h"
#include "shared_state/config.h"
#include "shared_state/state.h"

namespace orvacloud::local_store {

using namespace detail;

namespace {

// Sign-in columns after `user_id`, in statement order, with the key of the
// sign-in answer each takes.  The token columns are written empty: tokens
// live in the secret store.
struct SignInColumn {
    const char* column;
    const char* key;  // nullptr: a token column, always written empty
};
// The order of these 17 entries ties three builders together: sign_in_values pushes values in it,
// and upsert_sql and update_sql write their placeholders in it. Since they loop over the same
// table, a column added or moved here shifts the SQL and the values together. user_id is left out
// because the two statements need it at different ends.
constexpr SignInColumn kSignInColumns[] = {
    {"first_name", "firstName"},
    {"last_name", "lastName"},
    {"email_id", "emailId"},
    {"profile_icon_path", "profileIconPhotoPath"},
    {"profile_pic_path", "profilePhotoPath"},
    {"root_folder_key", "rootFolderKey"},
    {"auth_provider_id", "authProviderId"},
    {"access_token", nullptr},
    {"refresh_token", nullptr},
    {"allocated_space", "allocatedSpace"},
    {"used_space", "usedSpace"},
    {"expires_in", nullptr},  // taken from authToken
    {"status", "status"},
    {"device_key", "deviceKey"},
    {"mobile_number", "mobileNumber"},
    {"is_mobile_verified", "isMobileNumVerified"},
    {"is_email_verified", "isEmailIdVerified"},
};

// Returns a reference into the caller's JSON, so user_details must outlive the result. Throws when
// the record is not an object or authToken is missing or not an object; callers depend on that to
// stop before anything is written.
const Json& auth_token(const Json& user_details) {
    if (!user_details.is_object()) throw std::runtime_error("sign-in record is not a JSON object");
    auto it = user_details.find("authToken");
    if (it == user_details.end() || !it->is_object()) {
        throw std::runtime_error("sign-in record has no authToken");
    }
    return *it;
}

// The 17 sign-in values, in kSignInColumns order.
database::Params sign_in_values(const Json& user_details) {
    const Json& token = auth_token(user_details);
    database::Params out;
    for (const auto& c : kSignInColumns) {
        // A key means the value sits at the top level of the record. The two branches below deal
        // with the entries whose key is nullptr.
        if (c.key) {
            out.push_back(json_param(user_details, c.key));
        } else if (std::string_view(c.column) == "expires_in") {
            // The expiry is nested one level down, inside authToken, and is the one keyless column
            // that gets a real value.
            out.push_back(json_param(token, "expiresIn"));
        } else {
            // A default value still has to be pushed for access_token and refresh_token. Skipping
            // it would leave the list shorter than the placeholders and shift the values after it
            // into the wrong columns.
            out.emplace_back();
        }
    }
    return out;
}

// A missing or null userId throws, so no row can be written without an owner. The id is handed on
// as text, the form in which the row and the secret store are both keyed here.
std::string user_id_of(const Json& user_details) {
    if (!user_details.is_object()) throw std::runtime_error("sign-in record is not a JSON object");
    auto it = user_details.find("userId");
    if (it == user_details.end() || it->is_null())
        throw std::runtime_error("sign-in record has no userId");
    return detail::json_id_text(*it);
}

// Builds one statement with 18 columns and 18 marks, user_id first, so the parameters must start
// with the id. The update part reads "first_name=excluded.first_name,
// last_name=excluded.last_name, ...", which reuses the values offered for the insert instead of
// binding them twice. On conflict, columns outside kSignInColumns, such as device_name or
// user_folder_path, keep what they hold.
std::string upsert_sql() {
    std::string cols = "user_id", marks = "?", updates;
    for (const auto& c : kSignInColumns) {
        cols += std::string(", ") + c.column;
        marks += ",?";
        if (!updates.empty()) updates += ", ";
        updates += std::string(c.column) + "=excluded." + c.column;
    }
    return "INSERT INTO users(" + cols + ") VALUES(" + marks +
           ") ON CONFLICT(user_id) DO UPDATE SET " + updates;
}

// Here the id is the last placeholder, after the 17 assignments, the reverse of upsert_sql. The
// two parameter lists are therefore not interchangeable.
std::string update_sql() {
    std::string sets;
    for (const auto& c : kSignInColumns) {
        if (!sets.empty()) sets += ", ";
        sets += std::string(c.column) + "=?";
    }
    return " UPDATE users set " + sets + " where user_id=? ";
}

// Missing and null both give nullopt, while an empty string stays a present value. A value that is
// not a string is kept as its JSON text, so the number 42 becomes "42" instead of throwing.
std::optional<std::string> token_text(const Json& token, const char* key) {
    auto it = token.find(key);
    if (it == token.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The {} is replaced by the error text through fill. store_login_details uses this text as well,
// for records it turns down before the insert is tried.
constexpr std::string_view kInsertError =
    "Exception occurred while inserting user details, error: {}";
constexpr std::string_view kUpdateError =
    "Exception occurred while updating user details, error: {}";

// The writers of the settings: one UPDATE, a success text, an error text.
ReturnCode write_setting(const char* sql, const database::Params& params,
                         const std::string& success, std::string_view error) {
    // guard takes the work, the result to give when the work throws, and a handler that gets the
    // error text. Exceptions from the database thus end as a return code and a log line.
    return guard(
        [&] {
            // The success text is logged only once the statement has returned. The number of rows
            // changed is not looked at, so success means that the statement ran without throwing.
            DesktopDB::get_instance()->update_query(sql, params);
            log_as(LogKind::info, success);
            return ReturnCode::success;
        },
        ReturnCode::exception,
        [&](const std::string& err) { log_as(LogKind::error, fill(error, {err})); });
}

// Nullopt means the query failed, and an empty set of rows means it ran and found nothing. Callers
// should keep these two cases apart.
std::optional<database::Rows> read_rows(const char* sql, const std::string& key,
                                        std::string_view error) {
    return guard(
        [&]() -> std::optional<database::Rows> {
            return DesktopDB::get_instance()->select_query(sql, {key});
        },
        std::optional<database::Rows>{},
        [&](const std::string& err) { log_as(LogKind::error, fill(error, {err})); });
}

// Used for log texts only; the database gets the value itself, not the word "None".
std::string value_text(const database::Value& v) { return v.is_null() ? "None" : v.as_text(); }

}  // namespace

// --- sign-in record --------------------------------------------------------

ReturnCode insert_login_details(const Json& user_details) {
    return guard(
        [&] {
            // The id goes in first and the 17 column values follow, to match the placeholders of
            // upsert_sql. Both calls may throw, and they run before the transaction is opened.
            database::Params params{user_id_of(user_details)};
            auto values = sign_in_values(user_details);
            params.insert(params.end(), values.begin(), values.end());
            bool existed = false;
            std::int64_t written = 0;
            // The lookup must come before the upsert, since afterwards the row would be found in
            // either case. Its answer only picks the log text. The change count is read directly
            // after the upsert, so that it belongs to that statement.
            DesktopDB::get_instance()->transaction([&](DesktopDB& db) {
                existed =
                    !db.select_query("SELECT 1 FROM users WHERE user_id = ?", {params[0]}).empty();
                db.insert_query(upsert_sql(), params);
                written = db.changes();
            });
            // The throw is caught by the surrounding guard, so a write that changed nothing ends
            // as ReturnCode::exception with the insert error logged.
            if (written < 1) throw std::runtime_error("the user row was not written");
            log_as(LogKind::info, existed ? "User details updated successfully"
                                          : "User details inserted successfully");
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kInsertError));
}

ReturnCode update_login_details(const Json& user_details) {
    return guard(
        [&] {
            auto params = sign_in_values(user_details);
            // The id is added last because the WHERE clause of update_sql comes after the
            // assignments.
            params.push_back(user_id_of(user_details));
            std::int64_t written = 0;
            DesktopDB::get_instance()->transaction([&](DesktopDB& db) {
                db.insert_query(update_sql(), params);
                written = db.changes();
            });
            // No changed row means the user is unknown. This is reported as failure, apart from
            // exception, so a caller can tell a missing row from a database error. Unlike
            // insert_login_details, this path never creates the row.
            if (written < 1) {
                log_as(LogKind::error, "User details not updated: the user has no row");
                return ReturnCode::failure;
            }
            log_as(LogKind::info, "User details updated successfully");
            return ReturnCode::success;
        },
        ReturnCode::exception, log_error(LogKind::exception, kUpdateError));
}

ReturnCode store_login_details(const Json& user_details) {
    State& s = state();
    // Held to the end of the call, so the row, the secret store and the app's tokens in memory are
    // changed as one step with respect to the other functions here that take this mutex.
    std::lock_guard lock(s.token_mutex);
    const Json* token = nullptr;
    std::string user_id;
    // Both lookups are done before any write, so a record without authToken or userId changes
    // nothing. The pointer and the id are declared outside the block because they are needed after
    // it; the pointer refers into user_details.
    try {
        token = &auth_token(user_details);
        user_id = user_id_of(user_details);
    } catch (const std::exception& e) {
        log_as(LogKind::exception, fill(kInsertError, {e.what()}));
        return ReturnCode::exception;
    }
    // The result is kept rather than acted on at once: the tokens go to the secret store and the
    // app even when the row could not be written. The last line then combines both outcomes.
    ReturnCode written = insert_login_details(user_details);
    auto access = token_text(*token, "accessToken");
    auto refresh = token_text(*token, "refreshToken");
    // The store takes plain strings, so a missing token is passed as an empty one, while the app
    // below is given the optional itself. value_or copies here, which leaves access and refresh
    // intact for the move.
    bool stored = token_store::store(user_id, {access.value_or(""), refresh.value_or("")});
    if (!stored) log_as(LogKind::error, "Could not store the sign-in tokens in the secret store");
    initialize::app().set_tokens(std::move(access), std::move(refresh));
    // Success needs both the row and the secret store. With the row written but the tokens not
    // stored, the caller gets exception, although the app already holds the new tokens for this
    // run.
    return written == ReturnCode::success && stored ? ReturnCode::success : ReturnCode::exception;
}

// --- tokens ----------------------------------------------------------------

ReturnCode store_refreshed_tokens(const std::string& user_id, const Json& token_details) {
    State& s = state();
    // The same mutex as at sign-in, so a refresh and a sign-in cannot interleave and leave the
    // store with one pair and the app with another.
    std::lock_guard lock(s.token_mutex);
    return guard(
        [&] {
            if (!token_details.is_object()) throw std::runtime_error("the answer is no object");
            auto access = token_text(token_details, "accessToken");
            auto refresh = token_text(token_details, "refreshToken");
            // The secret store comes first. If it refuses the pair, the throw skips all the steps
            // below: the row keeps its columns, and the app keeps its earlier tokens.
            if (!token_store::store(user_id, {access.value_or(""), refresh.value_or("")})) {
                throw std::runtime_error("the secret store did not take the tokens");
            }
            // Only the expiry is kept in the row. The two token columns are blanked after the
            // store has taken the new pair, so older clear text does not outlive the refresh.
            DesktopDB::get_instance()->update_query(
                "UPDATE users set access_token=NULL, refresh_token=NULL, expires_in=? where "
                "user_id=?",
                {detail::json_param(token_details, "expiresIn"), user_id});
            // Must run before set_tokens, because the moves on the next line leave both strings
            // without their contents.
            app_phase::update_token_state(user_id, access.value_or(""), refresh.value_or(""));
            initialize::app().set_tokens(std::move(access), std::move(refresh));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::exception,
                  "Exception occurred while storing refreshed token details, error: {}"));
}

// Reads the secret store alone and leaves the app's tokens in memory as they are; load_app_tokens
// is the call that puts a stored pair to use.
std::optional<platform::Tokens> stored_tokens(const std::string& user_id) {
    return token_store::load(user_id);
}

bool load_app_tokens(const std::string& user_id) {
    State& s = state();
    std::lock_guard lock(s.token_mutex);
    auto tokens = token_store::load(user_id);
    // With nothing loaded, the app's current tokens are left untouched and false is returned.
    if (!tokens) return false;
    initialize::app().set_tokens(tokens->access_token, tokens->refresh_token);
    return true;
}

ReturnCode clear_user_tokens(const std::string& user_id) {
    State& s = state();
    std::lock_guard lock(s.token_mutex);
    // Memory is cleared first, so the app drops its tokens even if the database or the secret
    // store fails afterwards.
    initialize::app().clear_tokens();
    // Rows written by an older client may still hold tokens in the clear.
    const ReturnCode blanked = guard(
        [&] {
            DesktopDB::get_instance()->update_query(
                "UPDATE users SET access_token=NULL, refresh_token=NULL WHERE user_id=?",
                {user_id});
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error, "Exception occurred while clearing the user's tokens: {}"));
    // Runs whether or not the columns could be blanked, so one failing step does not keep the
    // other from being tried. A failure here decides the result, even over an exception from the
    // row update.
    if (!token_store::clear(user_id)) {
        log_as(LogKind::error, "Could not remove the stored tokens from the secret store");
        return ReturnCode::failure;
    }
    // Reached once the secret store is cleared, so the result now depends only on the row update.
    return blanked;
}

ReturnCode migrate_clear_text_tokens() {
    State& s = state();
    std::lock_guard lock(s.token_mutex);
    return guard(
        [] {
            auto db = DesktopDB::get_instance();
            // coalesce treats NULL and the empty string alike. A row with ('', NULL) is passed
            // over, while a row with just one token filled in is picked up. Once moved, a row no
            // longer matches, so running this again does no harm.
            auto rows = db->select_query(
                "SELECT user_id, access_token, refresh_token FROM users WHERE "
                "coalesce(access_token, '') != '' OR coalesce(refresh_token, '') != ''");
            ReturnCode result = ReturnCode::success;
            for (const auto& r : rows) {
                std::string user_id = r.at(0).as_text();
                // Clear text in the row comes from an older version that ran
                // after the store was last written, so it is the newer pair.
                if (!token_store::store(user_id, {r.at(1).as_text(), r.at(2).as_text()})) {
                    log_as(LogKind::error,
                           "Could not move the stored tokens into the secret store");
                    // One refused row does not stop the others. Its columns are left as they are,
                    // so the tokens are not lost and the next run finds the row again; the overall
                    // result still becomes failure.
                    result = ReturnCode::failure;
                    continue;
                }
                // The row is blanked only after the store has taken the pair, and only if it still
                // holds the values read above. IS is needed instead of = because one of the two
                // may be NULL: "NULL = NULL" is not true in SQL, and the row would never be
                // blanked.
                db->update_query(
                    "UPDATE users set access_token=NULL, refresh_token=NULL where user_id=? and "
                    "access_token IS ? and refresh_token IS ?",
                    {r[0], r[1], r[2]});
                log_as(LogKind::info,
                       "Moved the stored tokens of the user row into the secret store");
            }
            return result;
        },
        ReturnCode::exception,
        log_error(LogKind::exception, "Exception occurred while moving stored tokens, error: {}"));
}

// --- readers ---------------------------------------------------------------

namespace {

// The row in the table's column order (the one place that knows it).
UserData user_data_of(const database::Row& r) {
    // Reads by position with a null for columns beyond the end of the row, so a table with fewer
    // columns yields empty fields instead of an out-of-range access.
    auto at = [&](std::size_t column) -> const database::Value& {
        // Static because the lambda returns a reference; a local value would be gone by the time
        // the caller read it.
        static const database::Value kNull;
        return column < r.size() ? r[column] : kNull;
    };
    UserData u;
    // The positions follow SELECT *, so they hold only while the table keeps its column order. A
    // column put in the middle of the table would shift the fields after it.
    u.user_id = at(0).as_text();
    u.first_name = at(1).opt_text();
    u.last_name = at(2).opt_text();
    u.email_id = at(3).opt_text();
    u.profile_icon_path = at(4).opt_text();
    u.profile_pic_path = at(5).opt_text();
    u.root_folder_key = at(6).opt_text();
    u.auth_provider_id = at(7).opt_text();
    u.access_token = at(8).opt_text();
    u.refresh_token = at(9).opt_text();
    u.allocated_space = at(10).opt_int();
    u.used_space = at(11).opt_int();
    u.expires_in = at(12).opt_int();
    u.status = at(13).opt_text();
    u.device_key = at(14).opt_text();
    u.device_name = at(15).opt_text();
    u.is_initial_sync_complete = at(16).truthy();
    u.auto_backup_folder_key = at(17).opt_text();
    u.mobile_number = at(18).opt_text();
    u.is_mobile_verified = at(19).truthy();
    u.is_email_verified = at(20).truthy();
    u.is_selective_sync = at(21).truthy();
    u.sync_root_files = at(22).truthy();
    u.user_folder_path = at(23).opt_text();
    u.paid_plan_info = at(24).opt_text();
    u.oc_ent_info = at(25).opt_text();
    // Position 26 is not read, so this index is 27, not the next number after oc_ent_info.
    u.sync_folder_name = at(27).opt_text();
    return u;
}

}  // namespace

// There are three outcomes: an error code when the query failed, an empty optional when the user
// has no row, and the filled record otherwise. Callers have to check the result before the
// optional inside it.
Result<std::optional<UserData>> fetch_user_data(const std::string& user_id) {
    return guard(
        [&]() -> Result<std::optional<UserData>> {
            auto rows = DesktopDB::get_instance()->select_query(
                " SELECT * from users WHERE user_id = ? ", {user_id});
            if (rows.empty()) return std::optional<UserData>();
            return std::optional<UserData>(user_data_of(rows.front()));
        },
        Result<std::optional<UserData>>(ReturnCode::exception),
        [&](const std::string& err) {
            log_as(
                LogKind::exception,
                fill("Exception occurred while fetching user data for user id: {} with error: {}",
                     {user_id, err}));
        });
}

// No row, no path in the row and a failed query all come back as nullopt; only the log tells the
// failure apart.
std::optional<std::string> get_selected_folder_path(const std::string& user_id) {
    return guard(
        [&]() -> std::optional<std::string> {
            auto rows = DesktopDB::get_instance()->select_query(
                " SELECT user_folder_path from users WHERE user_id = ? ", {user_id});
            if (rows.empty()) return std::nullopt;
            return rows[0].at(0).opt_text();
        },
        std::optional<std::string>{},
        [&](const std::string& err) {
            log_as(LogKind::exception,
                   fill("Exception occurred while fetching selected folder path: {} with error: {}",
                        {user_id, err}));
        });
}

Result<std::optional<std::string>> get_root_folder_path(const std::string& user_id) {
    using R = Result<std::optional<std::string>>;
    return guard(
        [&]() -> R {
            // This call handles its own errors, so a failed lookup looks like "nothing selected"
            // here and the default is used.
            auto selected = get_selected_folder_path(user_id);
            auto fallback = initialize::config_value("defaultRootFolderPath");
            // The user's own choice wins: with "/a" selected and "/b" as the default, the result
            // is "/a". With neither, the result is an empty optional, which is not an error.
            if (selected) return selected;
            if (!fallback || fallback->is_null()) return std::optional<std::string>{};
            // A default of another type, such as a number, is reported as an exception instead of
            // being turned into a path. This check is reached only when no folder was selected.
            if (!fallback->is_string())
                throw std::runtime_error("defaultRootFolderPath is not text");
            return std::optional<std::string>(fallback->get<std::string>());
        },
        R(ReturnCode::exception),
        [&](const std::string& err) {
            log_as(LogKind::exception,
                   fill("Exception occurred while fetching root folder path: {} with error: {}",
                        {user_id, err}));
        });
}

// --- profile, settings, bookmarks ------------------------------------------

ReturnCode update_profile_details(const std::string& user_id, const Json& profile_pic_details) {
    return guard(
        [&] {
            const Json& p = profile_pic_details;
            if (!p.is_object()) throw std::runtime_error("profile answer is not a JSON object");
            // For the two parts of the answer that are kept as JSON text in a single column. An
            // answer without the key gives null, so the column is blanked and does not keep its
            // earlier value.
            auto json_or_null = [&](const char* key) -> database::Value {
                auto it = p.find(key);
                if (it == p.end() || it->is_null()) return nullptr;
                return dump_compact(*it);
            };
            // Asked for on every delta run, and mostly the same: a row that
            // already holds the answer is not written again, so the user's
            // row keeps its change stamp (the folder map, read in step with
            // that row, is not brought up to date for nothing).
            DesktopDB::get_instance()->update_query(
                "UPDATE users set profile_icon_path=?1, profile_pic_path=?2, first_name=?3, "
                "last_name=?4, email_id=?5, mobile_number=?6, paid_plan_info=?7, oc_ent_info=?8 "
                "where user_id=?9 AND (profile_icon_path IS NOT ?1 OR profile_pic_path IS NOT ?2 "
                "OR first_name IS NOT ?3 OR last_name IS NOT ?4 OR email_id IS NOT ?5 OR "
                "mobile_number IS NOT ?6 OR paid_plan_info IS NOT ?7 OR oc_ent_info IS NOT ?8)",
                {json_param(p, "profileIconPhotoPath"), json_param(p, "profilePhotoPath"),
                 json_param(p, "firstName"), json_param(p, "lastName"), json_param(p, "emailId"),
                 json_param(p, "mobileNumber"), json_or_null("paidPlan"), json_or_null("ocEntInfo"),
                 user_id});
            // Also logged when the row already held the same values and nothing was written.
            log_as(LogKind::info, fill("Profile pic details updated successfully {}", {user_id}));
            return ReturnCode::success;
        },
        ReturnCode::exception,
        log_error(LogKind::error,
                  "Exception occurred while updating user profile details, error as {}"));
}

ReturnCode update_selective_sync_details(const std::string& user_id, std::int64_t is_selective_sync,
                                         std::optional<std::int64_t> sync_root_files) {
    // Wrapped once so that the same value is bound to the statement and shown in the log. For a
    // selective sync of 1 and a null root setting, the log text ends in "1, None".
    database::Value root(sync_root_files);
    return write_setting("UPDATE users set is_selective_sync=?, sync_root_files=? where user_id=?",
                         {is_selective_sync, root, user_id},
                         fill("Selective sync details updated successfully {}",
                              {std::to_string(is_selective_sync) + ", " + value_text(root)}),
                         "Exception occurred while updating selective sync details, error as {}");
}

ReturnCode update_selected_folder_path(const std::string& user_id,
                                       const std::optional<std::string>& selected_folder_path) {
    // The wrapped path goes both to the statement and, through value_text, to the log, where a
    // null path shows as "None".
    database::Value path(selected_folder_path);
    return write_setting(
        "UPDATE users set user_folder_path=? where user_id=?", {path, user_id},
        fill("Selected user folder path updated successfully {}", {value_text(path)}),
        "Exception occurred while updating user folder path, error as {}");
}

// The bookmark is bound as the caller gives it, and the success text does not include it.
ReturnCode update_security_bookmark(const std::string& user_id, const database::Value& bookmark) {
    return write_setting("UPDATE users set security_bookmark=? where user_id=?",
                         {bookmark, user_id}, "Selected security bookmark updated successfully",
                         "Exception occurred while updating security bookmark, error as {}");
}

// Returns the raw rows, so the caller has to tell three cases apart: nullopt for a failed query,
// no rows for an unknown user, and a row whose single column may be null.
std::optional<database::Rows> retrieve_security_bookmark(const std::string& user_id) {
    return read_rows("SELECT security_bookmark from users where user_id=?", user_id,
                     "Exception occurred while retrieving security bookmark, error as {}");
}

// The same write as for the user's bookmark, but in backup_details and keyed by object_key, so it
// does not touch the user row.
ReturnCode update_backup_security_bookmark(const std::string& object_key,
                                           const database::Value& bookmark) {
    return write_setting("UPDATE backup_details set security_bookmark=? where object_key=?",
                         {bookmark, object_key},
                         "Selected backup security bookmark updated successfully",
                         "Exception occurred while updating backup security bookmark, error as {}");
}

// Follows the same rules as retrieve_security_bookmark, with an object key in place of the user
// id.
std::optional<database::Rows> retrieve_backup_security_bookmark(const std::string& object_key) {
    return read_rows("SELECT security_bookmark from backup_details where object_key=?", object_key,
                     "Exception occurred while retrieving backup security bookmark, error as {}");
}

}  // namespace orvacloud::local_store
