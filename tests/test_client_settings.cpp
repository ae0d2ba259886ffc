// The settings window's facade: the texts it derives from the account, the
// storage breakdown of a table of quota answers, and the portal links and
// account data against the service double.
#include <gtest/gtest.h>

#include "client/settings.h"
#include "platform/platform.h"
#include "support/sync_env.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using client::initials;
using std::nullopt;

// Two groups of tests share this place. The first runs plain functions over tables: names and
// initials from the first and last name, and bar sizes from a quota answer. The second uses the
// service double to check which portal address is handed on and where the account's picture is
// kept. Scripted answers replace the double's usual ones there, so each must be set before the
// call it is meant for.
TEST(SettingsTexts, NamesAndInitials) {
    struct Case {
        std::optional<std::string> first, last;
        const char* header;
        const char* storage;
        const char* init;
    };
    // "Maria Fernandes" has 15 characters and stays whole, while the 22 of "Alexandrina
    // Montgomery" fall back to the first name and dots. Long first names are cut at 15 letters in
    // the header but at 17 in the storage tab. Without a last name the header still gets dots, the
    // storage tab does not, and the initials are the first two letters. Without a first name all
    // three are empty, even if there is a last name.
    const std::vector<Case> cases = {
        {"maria", "fernandes", "Maria Fernandes", "Maria Fernandes", "MF"},
        {"Alexandrina", "Montgomery", "Alexandrina...", "Alexandrina...", "AM"},
        {"ravi", nullopt, "Ravi...", "Ravi", "RA"},
        {"abcdefghijklmnopqrst", "x", "Abcdefghijklmno...", "Abcdefghijklmnopq...", "AX"},
        {"abcdefghijklmnopqrs", nullopt, "Abcdefghijklmno...", "Abcdefghijklmnopq...", "AB"},
        {nullopt, "Rao", "", "", ""},
        {"", "Rao", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.value_or("<none>"));
        EXPECT_EQ(client::header_name(c.first, c.last), c.header);
        EXPECT_EQ(client::storage_name(c.first, c.last), c.storage);
        EXPECT_EQ(initials(c.first, c.last), c.init);
    }
}

// A zero quota, missing keys or odd values never break the tab: the bar
// gets sizes of 0 or more, and a mostly free quota draws its free part
// smaller.
TEST(SettingsTexts, StorageBreakdownOfQuotaAnswers) {
    struct Case {
        const char* what;
        Json quota;
        // The free size as the bar draws it, which is not always the real free size.
        double remaining;
        bool over;
        bool family;
    };
    const double g = 1024.0 * 1024 * 1024;
    // With 100 GiB in total, 96 free are drawn as 1.92 and 93 as 9.3, but exactly 95 stay 95. In
    // the family case 10 less 5 leaves 5: the family's 1 is not taken off a second time.
    const std::vector<Case> cases = {
        {"96 % free: a fiftieth",
         {{"totalAllocatedQuota", 100 * g}, {"totalUsedQuota", 4 * g}},
         96 * g / 50,
         false,
         false},
        {"93 % free: a tenth",
         {{"totalAllocatedQuota", 100 * g}, {"totalUsedQuota", 7 * g}},
         93 * g / 10,
         false,
         false},
        {"exactly 95 % free: as it is",
         {{"totalAllocatedQuota", 100 * g}, {"totalUsedQuota", 5 * g}},
         95 * g,
         false,
         false},
        {"over quota", {{"totalAllocatedQuota", 1 * g}, {"totalUsedQuota", 2 * g}}, 0, true, false},
        {"zero quota", {{"totalAllocatedQuota", 0}, {"totalUsedQuota", 0}}, 0, false, false},
        {"no keys at all", Json::object(), 0, false, false},
        {"not an object", Json("odd"), 0, false, false},
        {"family share",
         {{"totalAllocatedQuota", 10 * g},
          {"totalUsedQuota", 5 * g},
          {"familyMembersUsedQuota", 1 * g}},
         5 * g,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b = client::storage_breakdown(c.quota);
        EXPECT_DOUBLE_EQ(b.remaining, c.remaining);
        EXPECT_EQ(b.over_quota, c.over);
        EXPECT_EQ(b.has_family, c.family);
        // Five sizes are expected for every quota, even for one that is not an object, so the bar
        // can index them without asking first.
        ASSERT_EQ(b.used.size(), 5u);
        for (double v : b.used) EXPECT_GE(v, 0);
        EXPECT_FALSE(b.total_size.empty());
    }
    // A negative number and a number given as text both count as 0; the "7" is not converted.
    const auto negative = client::storage_breakdown(
        {{"photoUsage", -5}, {"videoUsage", "7"}, {"totalAllocatedQuota", 10}});
    EXPECT_EQ(negative.used[0], 0);
    EXPECT_EQ(negative.used[1], 0);
}

class ClientSettings : public SyncTest {};

// Only an https address on a configured host is handed on; anything else
// gives the public site.
TEST_F(ClientSettings, PortalLinksOpenOnlyKnownHttpsHosts) {
    auto url = client::portal_page("trash");
    ASSERT_TRUE(url.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The nonce after
    // it is left open.
    EXPECT_EQ(url->rfind("https://web.orvacloud.test/trash?nonce=", 0), 0u) << *url;

    const std::string site = "https://www.orvacloud.test/";
    // The second address has the right host but the wrong scheme. In the last one the known name
    // stands before the '@', which makes it user information, and the host is evil.example.
    for (const char* bad :
         {"https://evil.example/trash", "http://web.orvacloud.test/trash", "javascript:alert(1)",
          "https://web.orvacloud.test@evil.example/trash"}) {
        SCOPED_TRACE(bad);
        // The status says success, so the address alone is the reason for falling back.
        double_->script("nonceAPI", Json::array({{{"status", 201}, {"body", {{"url", bad}}}}}));
        EXPECT_EQ(*client::portal_page("trash"), site);
    }
    // An error from the service also ends at the public site; the caller still gets an address to
    // open.
    double_->script("nonceAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    EXPECT_EQ(*client::portal_page("addmember"), site);
}

TEST_F(ClientSettings, AccountDataAndThePictureInTheApplicationFolder) {
    const std::string png_b64 =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5Erk"
        "Jggg==";
    const std::string pic = double_->put_picture(
        Json{{"userId", user_}, {"contentBase64", png_b64}, {"public", false}});
    // The user's row is pointed at the picture just put on the double before the account is read.
    database::DesktopDB::get_instance()->update_query(
        "UPDATE users SET profile_pic_path=? WHERE user_id=?", {pic, user_});
    auto account = client::settings_account();
    ASSERT_TRUE(account.ok()) << account.error();
    EXPECT_EQ(account->email, "asha@example.com");
    ASSERT_FALSE(account->picture.empty());
    // The picture must lie below the application folder, and the sync folder must not gain a
    // profile.png.
    EXPECT_TRUE(fs::path(account->picture).string().rfind(platform::app_folder().string(), 0) == 0);
    EXPECT_FALSE(fs::exists(sync_root() / "profile.png"));

    // A damaged file is fetched again.
    write_file(account->picture, "not an image");
    auto again = client::settings_account();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->picture.empty());

    // Two failures are queued, so a second request, if one is made, fails as well. The account
    // read before must not be given back in place of the error.
    double_->script("usersAPI", Json::array({{{"status", 500}, {"code", "X"}},
                                             {{"status", 500}, {"code", "X"}}}));
    EXPECT_FALSE(client::settings_account().ok());
}

}  // namespace
}  // namespace orvacloud::testing
