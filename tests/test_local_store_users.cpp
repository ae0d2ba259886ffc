/*
 * Checks how user data is stored and read back: sign-in answers, tokens, folder path, profile and
 * bookmarks. A sign-in splits its data: profile fields and the expiry go into the users row, while
 * the two tokens go to the secret store and the running session, leaving their columns null.
 * Settings, profile updates and token refreshes then change parts of that row, and the tests check
 * that one writer does not wipe what another stored. Some tests break the users table or the
 * store's folder to see which result, log line and remaining state a failure gives.
 */
#include <fstream>
#include <thread>

#include "app_phase/app_phase.h"
#include "initialize/initialize.h"
#include "platform/platform.h"
#include "test_local_store_fixture.h"

using namespace orvacloud;
namespace ls = orvacloud::local_store;
using orvacloud::testing::LocalStoreTest;

namespace {

// Builds a complete sign-in answer; tests erase keys from it to get the missing-field cases. The
// tokens and expiresIn sit inside authToken, the other fields at the top level.
Json sign_in(const std::string& user_id, const std::string& first, const std::string& access,
             const std::string& refresh) {
    return Json{
        {"userId", user_id},
        {"firstName", first},
        {"lastName", "Lovelace"},
        {"emailId", "ada@example.org"},
        {"profileIconPhotoPath", "icon.png"},
        {"profilePhotoPath", "pic.png"},
        {"rootFolderKey", "ROOT"},
        {"authProviderId", 3},
        {"authToken", {{"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", 3600}}},
        {"allocatedSpace", 1000},
        {"usedSpace", 10},
        {"status", "A"},
        {"deviceKey", "DEV"},
        {"mobileNumber", "+100"},
        {"isMobileNumVerified", true},
        {"isEmailIdVerified", false},
        {"loginMode", "EMAIL"}};
}

std::string file_text(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are on disk, so a search for a token is not affected by
    // line-end conversion.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class LocalStoreUsers : public LocalStoreTest {
protected:
    // The raw row, column by column, as the table holds it.
    database::Row user_row(const std::string& id) {
        // SELECT * returns the columns in table order, and the tests index into them: 8 and 9 are
        // the token columns, 12 the expiry, 18 the mobile number. A column added in the middle of
        // the table would shift these numbers.
        auto r = db()->select_query("SELECT * FROM users WHERE user_id=?", {id});
        EXPECT_EQ(r.size(), 1u);
        // EXPECT_EQ does not end the test, so a missing row must not be indexed here.
        return r.empty() ? database::Row{} : r[0];
    }
};

TEST_F(LocalStoreUsers, FirstSignInInsertsThenLaterSignInKeepsSettingsAndNoTokenInTheRow) {
    ASSERT_EQ(ls::store_login_details(sign_in("u1", "Ada", "acc-1", "ref-1")), ReturnCode::success);
    EXPECT_TRUE(logged("User details inserted successfully"));
    auto row = user_row("u1");
    // The highest index read below is 26, so the row needs at least 27 columns; ASSERT stops the
    // test before a read past the end.
    ASSERT_GE(row.size(), 27u);
    EXPECT_EQ(row[1].as_text(), "Ada");
    EXPECT_EQ(row[6].as_text(), "ROOT");
    EXPECT_EQ(row[7].as_int(), 3);
    // The token columns exist but stay null: the tokens are found in the session and through
    // stored_tokens instead.
    EXPECT_TRUE(row[8].is_null());
    EXPECT_TRUE(row[9].is_null());
    EXPECT_EQ(row[12].as_int(), 3600);
    EXPECT_EQ(row[14].as_text(), "DEV");
    EXPECT_EQ(row[19].as_int(), 1);
    EXPECT_EQ(row[20].as_int(), 0);
    EXPECT_EQ(initialize::app().access_token(), std::optional<std::string>("acc-1"));
    EXPECT_EQ(initialize::app().refresh_token(), std::optional<std::string>("ref-1"));
    auto stored = ls::stored_tokens("u1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "acc-1");
    EXPECT_EQ(stored->refresh_token, "ref-1");

    // Settings written between sign-ins.
    ls::update_selective_sync_details("u1", 1, 0);
    ls::update_selected_folder_path("u1", std::string("/home/ada"));
    ls::update_profile_details(
        "u1", Json{{"firstName", "Ada"}, {"ocEntInfo", {{"isAllowPublicShare", true}}}});
    // The zero byte would cut the bookmark short if it were handled as a C string, and 0xff is not
    // valid UTF-8, so the value has to travel as a blob.
    database::Blob bm{{0x00, 0xff, 0x10}};
    ls::update_security_bookmark("u1", bm);

    Json again = sign_in("u1", "Augusta", "acc-2", "ref-2");
    // Dropping one key tells the two kinds of column apart: fields of the answer are overwritten
    // even when absent, while columns 21 to 26 belong to other writers and must survive.
    again.erase("mobileNumber");
    clear_logs();
    ASSERT_EQ(ls::store_login_details(again), ReturnCode::success);
    EXPECT_TRUE(logged("User details updated successfully"));
    row = user_row("u1");
    EXPECT_EQ(row[1].as_text(), "Augusta");
    EXPECT_TRUE(row[18].is_null()) << "a missing key overwrites with null";
    EXPECT_EQ(row[21].as_int(), 1);
    EXPECT_EQ(row[22].as_int(), 0);
    EXPECT_EQ(row[23].as_text(), "/home/ada");
    // The object is stored as JSON text with a space after the colon; readers get this text, not a
    // parsed object.
    EXPECT_EQ(row[25].as_text(), "{\"isAllowPublicShare\": true}");
    EXPECT_EQ(row[26].as_blob(), bm);
    EXPECT_TRUE(row[8].is_null());
    EXPECT_EQ(ls::stored_tokens("u1")->access_token, "acc-2");
    EXPECT_EQ(initialize::app().refresh_token(), std::optional<std::string>("ref-2"));
    // The second sign-in updated the row of u1 in place rather than adding another.
    EXPECT_EQ(count("users"), 1);

    // The reader gives the same row by name.
    auto user = ls::fetch_user_data("u1");
    // There are two layers to check: the outer result says whether the query worked, the inner
    // optional whether the user exists. For "nobody" the outer one holds and the inner one is
    // empty.
    ASSERT_TRUE(user && *user);
    const ls::UserData& u = **user;
    EXPECT_EQ(u.user_id, "u1");
    EXPECT_EQ(u.first_name, "Augusta");
    EXPECT_EQ(u.root_folder_key, "ROOT");
    // The provider id is stored as the integer 3 but handed out as text.
    EXPECT_EQ(u.auth_provider_id, "3");
    EXPECT_FALSE(u.refresh_token);
    EXPECT_EQ(u.expires_in, 3600);
    EXPECT_EQ(u.device_key, "DEV");
    EXPECT_FALSE(u.mobile_number);
    EXPECT_TRUE(u.is_mobile_verified);
    EXPECT_FALSE(u.is_email_verified);
    EXPECT_TRUE(u.is_selective_sync);
    EXPECT_FALSE(u.sync_root_files);
    EXPECT_EQ(u.user_folder_path, "/home/ada");
    EXPECT_EQ(u.oc_ent_info, "{\"isAllowPublicShare\": true}");
    auto nobody = ls::fetch_user_data("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);

    // Neither the database file nor the log holds a token.
    db()->close_connection();
    // The search covers the current access token and the refresh token that the second sign-in
    // replaced, so a leftover of the first sign-in would show too.
    EXPECT_EQ(file_text(db_file()).find("acc-2"), std::string::npos);
    EXPECT_EQ(file_text(db_file()).find("ref-1"), std::string::npos);
    EXPECT_FALSE(logged("acc-"));
    EXPECT_FALSE(logged("ref-"));
}

// The missing authToken has to be noticed before anything is written: the row, the session and the
// secret store all stay empty.
TEST_F(LocalStoreUsers, SignInWithoutAuthTokenWritesNothingAndFreesTheMutex) {
    Json bad = sign_in("u1", "Ada", "a", "r");
    bad.erase("authToken");
    EXPECT_EQ(ls::store_login_details(bad), ReturnCode::exception);
    EXPECT_EQ(count("users"), 0);
    EXPECT_FALSE(initialize::app().access_token().has_value());
    EXPECT_FALSE(ls::stored_tokens("u1").has_value());
    EXPECT_TRUE(logged("Exception occurred while inserting user details, error:"));
    // The failed sign-in must release the token mutex on its way out, or the next one would wait
    // for it. The test unlocks it again at once, to leave it free.
    ASSERT_TRUE(ls::state().token_mutex.try_lock());
    ls::state().token_mutex.unlock();
}

TEST_F(LocalStoreUsers, SignInOfAnotherUserIsStoredUnderItsOwnId) {
    ASSERT_EQ(ls::store_login_details(sign_in("u1", "Ada", "a1", "r1")), ReturnCode::success);
    ASSERT_EQ(ls::store_login_details(sign_in("u2", "Bob", "a2", "r2")), ReturnCode::success);
    EXPECT_EQ(user_row("u2")[1].as_text(), "Bob");
    EXPECT_EQ(user_row("u1")[1].as_text(), "Ada");
    // The plain update reports that it matched nothing.
    EXPECT_EQ(ls::update_login_details(sign_in("u3", "C", "a", "r")), ReturnCode::failure);
    // With a row for u2 the same call succeeds. Unlike store_login_details, it does not insert a
    // missing user, as u3 shows.
    EXPECT_EQ(ls::update_login_details(sign_in("u2", "Bobby", "a", "r")), ReturnCode::success);
    EXPECT_EQ(user_row("u2")[1].as_text(), "Bobby");
}

// Row and session are separate outcomes: the broken table makes the call return exception, but the
// access token has still reached the session.
TEST_F(LocalStoreUsers, FailedRowWriteIsNotReportedAsSuccess) {
    break_table("users");
    EXPECT_EQ(ls::store_login_details(sign_in("u1", "Ada", "a1", "r1")), ReturnCode::exception);
    // The session still gets the tokens of the sign-in.
    EXPECT_EQ(initialize::app().access_token(), std::optional<std::string>("a1"));
    // A query that fails gives a result that is not ok, which differs from the ok but empty answer
    // for an unknown user.
    EXPECT_FALSE(ls::fetch_user_data("u1").ok());
    EXPECT_TRUE(logged("Exception occurred while fetching user data for user id: u1 with error:"));
}

TEST_F(LocalStoreUsers, ClearTextTokensOfAnOlderVersionMoveToTheSecretStore) {
    db()->insert_query(
        "INSERT INTO users(user_id, first_name, access_token, refresh_token, expires_in) "
        "VALUES(?,?,?,?,?)",
        {"u9", "Old", "old-access", "old-refresh", 60});
    // A user without tokens must come through the migration without an entry in the secret store.
    db()->insert_query("INSERT INTO users(user_id, first_name) VALUES(?,?)", {"u8", "NoTokens"});
    ASSERT_EQ(ls::migrate_clear_text_tokens(), ReturnCode::success);

    auto moved = ls::stored_tokens("u9");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->access_token, "old-access");
    EXPECT_EQ(moved->refresh_token, "old-refresh");
    EXPECT_FALSE(ls::stored_tokens("u8").has_value());
    auto row = user_row("u9");
    // Just the two token columns are emptied; the name and the expiry of 60 stay in the row.
    EXPECT_TRUE(row[8].is_null());
    EXPECT_TRUE(row[9].is_null());
    EXPECT_EQ(row[1].as_text(), "Old");
    EXPECT_EQ(row[12].as_int(), 60);
    EXPECT_FALSE(logged("old-access"));

    // Start-up copies them into the session; a second run has nothing to do.
    EXPECT_TRUE(ls::load_app_tokens("u9"));
    EXPECT_EQ(initialize::app().access_token(), std::optional<std::string>("old-access"));
    // After the first run the columns are null. A second run that copied them anyway would replace
    // the stored tokens with nothing.
    ASSERT_EQ(ls::migrate_clear_text_tokens(), ReturnCode::success);
    EXPECT_EQ(ls::stored_tokens("u9")->refresh_token, "old-refresh");

    // Logout forgets them.
    EXPECT_EQ(ls::clear_user_tokens("u9"), ReturnCode::success);
    EXPECT_FALSE(ls::stored_tokens("u9").has_value());
    // Clearing covers the session as well as the store, so a later load finds nothing to copy and
    // returns false.
    EXPECT_FALSE(initialize::app().access_token().has_value());
    EXPECT_FALSE(ls::load_app_tokens("u9"));
}

// The order matters: the clear-text columns may be emptied only after the store has taken the
// tokens. If the store fails first, the row still holds the one copy, and a later run can try
// again.
TEST_F(LocalStoreUsers, MigrationKeepsTheRowWhenTheSecretStoreFails) {
    db()->insert_query("INSERT INTO users(user_id, access_token, refresh_token) VALUES(?,?,?)",
                       {"u9", "a", "r"});
    // Make the store's folder unwritable: a file where the folder should be.
    std::filesystem::remove_all(platform::app_folder());
    // With a plain file at the folder's path, nothing can be created below it, so saving the
    // tokens fails.
    orvacloud::testing::write_file(platform::app_folder(), "not a folder");
    EXPECT_NE(ls::migrate_clear_text_tokens(), ReturnCode::success);
    EXPECT_EQ(user_row("u9")[8].as_text(), "a");
}

// A refresh has to reach several places: the secret store, the session, the app phase and the
// expiry column. The token columns remain null here too.
TEST_F(LocalStoreUsers, RefreshedTokensGoToTheStoreAndTheSession) {
    ls::store_login_details(sign_in("u1", "Ada", "a1", "r1"));
    EXPECT_EQ(ls::store_refreshed_tokens(
                  "u1", Json{{"accessToken", "a2"}, {"refreshToken", "r2"}, {"expiresIn", 7200}}),
              ReturnCode::success);
    EXPECT_EQ(ls::stored_tokens("u1")->access_token, "a2");
    EXPECT_EQ(initialize::app().refresh_token(), std::optional<std::string>("r2"));
    EXPECT_EQ(app_phase::get_app_phase()["accessToken"], "a2");
    auto row = user_row("u1");
    EXPECT_EQ(row[12].as_int(), 7200);
    EXPECT_TRUE(row[8].is_null());
}

TEST_F(LocalStoreUsers, RootFolderPathFallsBackToTheConfiguredDefaultOnlyOnNull) {
    db()->insert_query("INSERT INTO users(user_id, user_folder_path) VALUES(?,?)",
                       {"set", "/data"});
    db()->insert_query("INSERT INTO users(user_id, user_folder_path) VALUES(?,?)", {"empty", ""});
    db()->insert_query("INSERT INTO users(user_id) VALUES(?)", {"null"});
    struct Case {
        const char* user;
        bool with_default;
        std::optional<std::string> want;
    };
    // "set" and "empty" hold a value, and an empty text counts as one, so the default is not used.
    // A null column and a missing user both fall back to "/home/x"; with no default configured,
    // the answer is ok but holds no path.
    const Case cases[] = {
        {"set", true, "/data"},    {"empty", true, ""},           {"null", true, "/home/x"},
        {"none", true, "/home/x"}, {"null", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Sets the config anew for each case, so the default of the case before does not leak into
        // the one without a default.
        initialize::set_orvacloud_config(c.with_default ? Json{{"defaultRootFolderPath", "/home/x"}}
                                                        : Json::object());
        auto got = ls::get_root_folder_path(c.user);
        ASSERT_TRUE(got.ok()) << c.user;
        EXPECT_EQ(*got, c.want) << c.user;
    }
    // This getter returns the bare column and does not apply the default: "" stays "" and null
    // stays empty.
    EXPECT_EQ(ls::get_selected_folder_path("empty"), std::optional<std::string>(""));
    EXPECT_EQ(ls::get_selected_folder_path("null"), std::nullopt);

    // Storing no path puts the column back to null, which brings the configured default into use
    // again.
    ls::update_selected_folder_path("set", std::nullopt);
    initialize::set_orvacloud_config(Json{{"defaultRootFolderPath", "/home/x"}});
    EXPECT_EQ(*ls::get_root_folder_path("set"), std::optional<std::string>("/home/x"));

    break_table("users");
    EXPECT_EQ(ls::get_selected_folder_path("set"), std::nullopt);
    // The failed read comes back as no selected path, so the root folder takes the default as if
    // the user had chosen none. Just the log line tells the two apart.
    EXPECT_EQ(*ls::get_root_folder_path("set"), std::optional<std::string>("/home/x"));
    EXPECT_TRUE(logged("Exception occurred while fetching selected folder path: set with error:"));
}

// Plain text columns keep non-ASCII characters as they are, while JSON columns are written in pure
// ASCII with escapes.
TEST_F(LocalStoreUsers, ProfileJsonRoundTripsWithNonAsciiText) {
    db()->insert_query("INSERT INTO users(user_id, mobile_number) VALUES(?,?)", {"u1", "+1"});
    Json ent = Json::parse(
        R"({"isAllowExtPeerShare": false, "org": "Zürich 日本 😀", "n": [1, 2.5, null]})");
    Json answer{{"firstName", "Émile"}, {"paidPlan", Json::object()}, {"ocEntInfo", ent}};
    ASSERT_EQ(ls::update_profile_details("u1", answer), ReturnCode::success);
    auto row =
        rows("SELECT first_name, mobile_number, paid_plan_info, oc_ent_info, last_name FROM users");
    EXPECT_EQ(row[0][0].as_text(), "Émile");
    EXPECT_TRUE(row[0][1].is_null()) << "a missing key stores null";
    EXPECT_TRUE(row[0][4].is_null());
    EXPECT_EQ(row[0][2].as_text(), "{}");
    std::string text = row[0][3].as_text();
    EXPECT_EQ(text,
              "{\"isAllowExtPeerShare\": false, \"org\": \"Z\\u00fcrich \\u65e5\\u672c "
              "\\ud83d\\ude00\", \"n\": [1, 2.5, null]}");
    // Parsing the stored text gives back an equal object, so the escapes do not change the
    // content.
    EXPECT_EQ(Json::parse(text), ent);

    // The two values differ in storage: false is a value and becomes the text "false", while a
    // JSON null becomes an SQL null.
    ls::update_profile_details("u1", Json{{"paidPlan", false}, {"ocEntInfo", nullptr}});
    row = rows("SELECT paid_plan_info, oc_ent_info FROM users");
    EXPECT_EQ(row[0][0].as_text(), "false");
    EXPECT_TRUE(row[0][1].is_null());

    // An answer that is not an object is refused as a whole. Treating it as an object with no keys
    // would set the profile columns to null.
    EXPECT_EQ(ls::update_profile_details("u1", Json(nullptr)), ReturnCode::exception);
    EXPECT_TRUE(logged("Exception occurred while updating user profile details, error as"));
    EXPECT_EQ(rows("SELECT paid_plan_info FROM users")[0][0].as_text(), "false");
}

// Each delta run stores the profile answer: the same answer again leaves the
// row unwritten (its change stamp, which the folder map follows, stays),
// and an answer that differs in any one field is stored.
TEST_F(LocalStoreUsers, ProfileAnswerIsWrittenOnlyWhenItDiffersFromTheRow) {
    db()->insert_query("INSERT INTO users(user_id) VALUES(?)", {"u1"});
    // The mobile number is given as a number but stored as text. The check for changes has to
    // compare it in stored form, or 5550100 and "5550100" would differ on each run and force a
    // write.
    const Json base{{"profileIconPhotoPath", "icon.png"},
                    {"profilePhotoPath", "pic.png"},
                    {"firstName", "Ada"},
                    {"lastName", "Lovelace"},
                    {"emailId", "ada@example.org"},
                    {"mobileNumber", 5550100},
                    {"paidPlan", {{"plan", "gold"}}},
                    {"ocEntInfo", nullptr}};
    const auto stamp = [&] { return db()->change_stamp({TableEnum::users}); };
    // The order of the columns here gives the index used in Change::column, from 0 for the icon
    // path to 7 for ocEntInfo, so the two must be changed together.
    const auto stored = [&] {
        return rows(
            "SELECT profile_icon_path, profile_pic_path, first_name, last_name, email_id, "
            "mobile_number, paid_plan_info, oc_ent_info FROM users WHERE user_id='u1'")[0];
    };
    ASSERT_EQ(ls::update_profile_details("u1", base), ReturnCode::success);
    const auto first = stored();
    EXPECT_EQ(first[5].as_text(), "5550100");
    const auto before = stamp();
    ASSERT_EQ(ls::update_profile_details("u1", base), ReturnCode::success);
    EXPECT_EQ(stamp(), before) << "the same answer is not written again";
    EXPECT_EQ(stored(), first);

    struct Change {
        const char* key;
        Json value;  // null: the key is left out of the answer
        std::size_t column;
        database::Value expected;
    };
    const std::vector<Change> changes{
        {"profileIconPhotoPath", "icon-2.png", 0, std::string("icon-2.png")},
        {"profilePhotoPath", nullptr, 1, database::Value()},
        {"firstName", "Augusta", 2, std::string("Augusta")},
        {"lastName", "", 3, std::string("")},
        {"emailId", "ADA@example.org", 4, std::string("ADA@example.org")},
        {"mobileNumber", "5550101", 5, std::string("5550101")},
        {"paidPlan", {{"plan", "silver"}}, 6, std::string("{\"plan\": \"silver\"}")},
        {"ocEntInfo",
         {{"isAllowPublicShare", true}},
         7,
         std::string("{\"isAllowPublicShare\": true}")},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.key);
        // Puts the row back to the base answer, so that the next answer differs from it in one
        // field.
        ASSERT_EQ(ls::update_profile_details("u1", base), ReturnCode::success);
        Json answer = base;
        if (c.value.is_null()) {
            answer.erase(c.key);
        } else {
            answer[c.key] = c.value;
        }
        // The stamp is taken after the reset; taken earlier, the write of the reset itself could
        // move it and hide a change that was not stored.
        const auto at = stamp();
        ASSERT_EQ(ls::update_profile_details("u1", answer), ReturnCode::success);
        EXPECT_NE(stamp(), at);
        auto expected = first;
        // One column takes the new value and the rest must equal the first stored row, which also
        // shows that the write did not disturb its neighbours.
        expected[c.column] = c.expected;
        EXPECT_EQ(stored(), expected);
    }
    // A field the row holds as null that the answer now has.
    ASSERT_EQ(ls::update_profile_details("u1", base), ReturnCode::success);
    Json filled = base;
    // An empty object is not null: the column goes from null to the text "{}", and this counts as
    // a difference.
    filled["ocEntInfo"] = Json::object();
    ASSERT_EQ(ls::update_profile_details("u1", filled), ReturnCode::success);
    EXPECT_EQ(stored()[7].as_text(), "{}");
}

TEST_F(LocalStoreUsers, SettingsAndBookmarksReadBackWhatWasStored) {
    db()->insert_query("INSERT INTO users(user_id) VALUES(?)", {"u1"});
    // 0 and no value are kept apart: the first is stored as 0, the second as null.
    ls::update_selective_sync_details("u1", 0, std::nullopt);
    auto r = rows("SELECT is_selective_sync, sync_root_files FROM users");
    EXPECT_EQ(r[0][0].as_int(), 0);
    EXPECT_TRUE(r[0][1].is_null());

    database::Blob bm{{1, 2, 0, 255}};
    ls::update_security_bookmark("u1", bm);
    auto got = ls::retrieve_security_bookmark("u1");
    ASSERT_TRUE(got && got->size() == 1);
    EXPECT_EQ((*got)[0][0].as_blob(), bm);
    // An unknown user gives a result with no rows, whereas the broken table further down gives no
    // result at all.
    EXPECT_TRUE(ls::retrieve_security_bookmark("nobody")->empty());

    ls::add_folder_4_backup(Json{{"objectKey", "K1"}}, "/b/one", nullptr);
    ls::add_folder_4_backup(Json{{"objectKey", "K2"}}, "/b/two", nullptr);
    ls::update_backup_security_bookmark("K2", bm);
    // K1 is the control: the bookmark was written for K2, and the other backup folder must still
    // have null.
    EXPECT_TRUE((*ls::retrieve_backup_security_bookmark("K1"))[0][0].is_null());
    EXPECT_EQ((*ls::retrieve_backup_security_bookmark("K2"))[0][0].as_blob(), bm);

    break_table("users");
    EXPECT_FALSE(ls::retrieve_security_bookmark("u1").has_value());
    // The write to the broken table is reported to the caller and logged at ERROR, so the failure
    // does not pass as a stored setting.
    EXPECT_EQ(ls::update_selected_folder_path("u1", std::nullopt), ReturnCode::exception);
    EXPECT_TRUE(logged_at("ERROR", "Exception occurred while updating user folder path, error as"));
}
