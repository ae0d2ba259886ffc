// The share and link calls of the client facade against the service double:
// members, the directory, saving a share, links, and the enterprise
// switches the service enforces.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/share.h"
#include "http_calls/http_calls.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;

// Drives the facade's share and link calls as a signed-in account, then checks both the returned
// result and what the service double kept. The set-up signs in, publishes the tokens as the login
// state and seeds a file whose object key lands in key_, from where payload() puts it into share
// requests. use() moves the fixture to another account, after which key_ has to be read again for
// a file of that account. Scripted answers stand in for the double's own one call at a time, so a
// failing answer can be followed by a normal one.
class ClientShare : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        use(user_);
        double_->seed(user_, Json::array({{{"path", "plan.pdf"}, {"content", "plan"}},
                                          {{"path", "Docs"}, {"type", "folder"}}}));
        // The key exists only once the file has been seeded, so this lookup must stay after
        // seed().
        key_ = double_->object_at(user_, "plan.pdf")["objectKey"];
    }
    void TearDown() override {
        // The AppPhase instance is closed while the base fixture is still up; the base teardown
        // comes last, in the reverse order of SetUp.
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
    // Replaces user_, tokens_ and the login state together, so that the facade and the checks on
    // the double speak of the same account. key_ is left as it was.
    void use(const std::string& user) {
        user_ = user;
        tokens_ = sign_in(user);
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user,
                                        tokens_["accessToken"], tokens_["refreshToken"]);
    }
    // Without a share key the field is left out altogether and save_share makes a new share; with
    // one, the same body changes that share. The first test sees the difference as a POST followed
    // by a PUT.
    Json payload(const Json& changes, const std::string& share_key = "") {
        Json p{{"objectKey", key_},
               {"objectType", "FE"},
               {"shareMessage", ""},
               {"shareType", "R"},
               {"shareRecipients", changes}};
        if (!share_key.empty()) p["shareKey"] = share_key;
        return p;
    }
    // Reads the shares and links through the double's control path, so a check sees what the
    // service stored and not what the client reported.
    Json shares() {
        return Json::parse(double_->control("GET", "/__control/shares?userId=" + user_).second);
    }
    std::string key_;
};

TEST_F(ClientShare, SavesAShareWithTwoRolesThenChangesAndRemovesByKey) {
    auto made = client::save_share(payload(Json::parse(R"([
        {"recipientId": "ravi@corp.example.com", "recipientRole": "V", "operation": "A"},
        {"recipientId": "gita@example.com", "recipientRole": "E", "operation": "A"}])")));
    ASSERT_TRUE(made) << made.error();
    const std::string share_key = double_->object_at(user_, "plan.pdf")["shareKey"];
    ASSERT_FALSE(share_key.empty());

    auto members = client::share_members(share_key);
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 3u);  // the owner first
    EXPECT_EQ((*members)[0]["recipientRole"], "O");
    EXPECT_EQ((*members)[1]["recipientId"], "ravi@corp.example.com");
    EXPECT_EQ((*members)[1]["recipientRole"], "V");
    EXPECT_EQ((*members)[1]["firstName"], "Ravi");
    EXPECT_EQ((*members)[2]["recipientRole"], "E");
    EXPECT_TRUE((*members)[2].contains("picture"));

    // The member list is where a recipient's key comes from. The change sends it back with
    // operation U, while the removal with operation R names its recipient by address alone.
    const std::string ravi_key = (*members)[1]["recipientKey"];
    auto changed = client::save_share(
        payload(Json::array({{{"recipientId", "ravi@corp.example.com"},
                              {"recipientKey", ravi_key},
                              {"recipientRole", "E"},
                              {"operation", "U"}},
                             {{"recipientId", "gita@example.com"}, {"operation", "R"}}}),
                share_key));
    ASSERT_TRUE(changed) << changed.error();
    // The value is copied out of the temporary that shares() returns; a reference into it would
    // dangle after this statement. The owner is not among the recipients, so two less the removed
    // one leaves 1, although the member list above had 3.
    const Json kept = shares()["shares"][share_key]["shareRecipients"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["recipientId"], "ravi@corp.example.com");
    EXPECT_EQ(kept[0]["recipientRole"], "E");
    auto sent = double_->requests("collabShareAPI");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[1]["method"], "PUT");
}

TEST_F(ClientShare, RefusedOrUnknownCallsGiveTheirTexts) {
    EXPECT_FALSE(client::share_members("sh-unknown"));
    EXPECT_FALSE(client::save_share(payload(Json::array(), "sh-unknown")));
    double_->script("emailSearchAPI", Json::array({{{"status", 500}}}));
    auto search = client::directory_has("ravi@corp.example.com");
    // Stops the test here on an unexpected success, before error() is read from a result that
    // holds a value.
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error(), client::kSearchFailed);
    double_->script("usersAPI", Json::array({{{"status", 503}}}));
    EXPECT_FALSE(client::link_profile());
    // A 200 status is not enough for a link: this body is an empty object without a shareURL, and
    // the call must fail.
    double_->script("openLinkAPI", Json::array({{{"status", 200}, {"body", Json::object()}}}));
    EXPECT_FALSE(client::create_link(Json{{"objects", Json::array({{{"objectKey", key_}}})}}));
}

TEST_F(ClientShare, TheUserRowMustBeReadable) {
    auto user = client::share_user();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->first_name, "Test");
    EXPECT_TRUE(user->oc_ent_info.is_null());
    // Only the local rows go; the login state still names the user. The failure therefore comes
    // from the missing row and has its own text.
    database::DesktopDB::get_instance()->delete_query("DELETE FROM users");
    auto gone = client::share_user();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), client::kUserUnreadable);
}

TEST_F(ClientShare, AnEnterpriseFindsAndSharesOnlyWithinItsDirectory) {
    use("u2002");
    double_->seed(user_, Json::array({{{"path", "corp.txt"}, {"content", "c"}}}));
    // key_ still names the first account's plan.pdf at this point, so it is replaced by a file
    // that u2002 owns.
    key_ = double_->object_at(user_, "corp.txt")["objectKey"];
    // The upper-case spelling must find the same person. An address outside the directory is a
    // successful answer of false, not an error.
    EXPECT_EQ(client::directory_has("NEHA@corp.example.com").value(), true);
    EXPECT_EQ(client::directory_has("asha@example.com").value(), false);
    // The service refuses an outside recipient whatever the client checked.
    EXPECT_FALSE(client::save_share(payload(Json::parse(
        R"([{"recipientId": "asha@example.com", "recipientRole": "V", "operation": "A"}])"))));
    EXPECT_TRUE(client::save_share(payload(Json::parse(
        R"([{"recipientId": "neha@corp.example.com", "recipientRole": "V", "operation": "A"}])"))));
}

TEST_F(ClientShare, CreatesAndUpdatesALinkWithoutLoggingItsPassword) {
    Json link{{"objects", Json::array({{{"objectKey", key_}}})},
              {"shareName", "plan01"},
              {"shareType", "L"},
              {"password", "Secret77"},
              {"expiryDate", 1893456000000LL}};
    auto url = client::create_link(link);
    ASSERT_TRUE(url) << url.error();
    // Takes what follows the first equals sign, so a link ending in "open?key=1" would give "1".
    // Without such a sign npos + 1 wraps to 0 and the whole URL would be used as the key.
    const std::string link_key = url->substr(url->find('=') + 1);
    Json kept = shares()["links"][link_key];
    EXPECT_EQ(kept["shareName"], "plan01");
    EXPECT_EQ(kept["hasPassword"], true);
    EXPECT_EQ(kept["expiryDate"], 1893456000000LL);

    // The change flag without a new password takes the password away, as the next check on the
    // double shows. The flag is sent as the string "true", not as a boolean.
    ASSERT_TRUE(client::update_link(link_key, Json{{"isChangePassword", "true"}}));
    EXPECT_EQ(shares()["links"][link_key]["hasPassword"], false);
    EXPECT_FALSE(client::update_link("ln-unknown", Json{{"isChangePassword", "true"}}));
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("Secret77"), std::string::npos);
}

TEST_F(ClientShare, ThePicturesFolderGoesOnlyWhenInsideTheApplicationFolder) {
    const fs::path inside = app_files() / "peerSharePics";
    fs::create_directories(inside);
    initialize::set_config_key("peerSharePicsPath", inside.string());
    EXPECT_TRUE(client::remove_share_pictures());
    EXPECT_FALSE(fs::exists(inside));

    // The second path begins with the application folder as text but resolves to a sibling of it,
    // so comparing prefixes would not be enough. The last is the application folder itself, which
    // must not count as being inside itself.
    for (const fs::path& outside :
         {tmp() / "elsewhere", app_files() / ".." / "appfiles2", app_files()}) {
        SCOPED_TRACE(outside.string());
        fs::create_directories(outside);
        initialize::set_config_key("peerSharePicsPath", outside.string());
        EXPECT_FALSE(client::remove_share_pictures());
        EXPECT_TRUE(fs::exists(outside));
    }
}

// Answers a hostile or broken service could send: each fails its call with
// the usual text and a logged reason, and nothing crashes.
TEST_F(ClientShare, HostileProfileAnswersFailTheCallCleanly) {
    const std::string deep =
        R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"firstName":"a"})";
    // The name alone fills the cap, and the 16 characters of JSON around it take the answer just
    // past it.
    const std::string huge =
        R"({"firstName":")" + std::string(http_calls::kMaxAnswerBytes, 'a') + R"("})";
    // raw is a reference, so the large strings are not copied into the table; they have to outlive
    // it.
    struct Case {
        const char* what;
        const std::string& raw;
        const char* logged;
    } cases[] = {{"nested 100,000 deep", deep, "nested deeper than 256 levels"},
                 {"larger than the cap", huge, "larger than"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double_->script("usersAPI", Json::array({{{"status", 200}, {"raw", c.raw}}}));
        EXPECT_FALSE(client::link_profile());
        EXPECT_TRUE(logged(c.logged));
    }
    EXPECT_TRUE(client::link_profile()) << "a plain answer is read again";
}

TEST_F(ClientShare, ALinkOnlyOnTheServicesOwnHostsOverHttpsIsTaken) {
    const Json link{{"objects", Json::array({{{"objectKey", key_}}})}, {"shareType", "L"}};
    // The double's real port goes into the last two addresses, so they are refused for their
    // scheme or host and not for a wrong port. The final one starts with the right host as text,
    // which shows that the whole host name is compared.
    const std::string port = std::to_string(double_->port());
    for (const std::string& bad : std::vector<std::string>{
             "javascript:alert(1)", "file:///etc/passwd", "https://evil.example/share/open?key=1",
             "http://evil.example/share/open?key=1", "ftp://127.0.0.1:" + port + "/share",
             "https://127.0.0.1.evil.example:" + port + "/share"}) {
        SCOPED_TRACE(bad);
        double_->script("openLinkAPI",
                        Json::array({{{"status", 200}, {"body", {{"shareURL", bad}}}}}));
        EXPECT_FALSE(client::create_link(link));
    }
    EXPECT_TRUE(client::create_link(link)) << "the double's own link is taken";
}

}  // namespace
}  // namespace orvacloud
