// The storage tab's facade: the family share's rows, counts and plan texts
// from tables of answers, the promotional storage, and the family request
// against the service double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/storage_tab.h"
#include "support/sync_env.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {
namespace {

using client::FamilyView;
using Role = FamilyView::Role;

// Checks the texts of the storage tab, mostly by handing family_view and promotion_view ready-made
// answers and comparing whole strings. The current time is passed in and the family texts run with
// the time zone set to UTC, so the dates do not depend on the machine. A smaller part calls
// storage_family against the service double to see when a request is sent and what a refusal does.
// The last test reads the shipped configuration and needs no service.
constexpr long long kGiB = 1024LL * 1024 * 1024;
constexpr std::int64_t kNow = 1800000000000LL;  // 15 Jan 2027

class StorageTabTexts : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // getenv returns a pointer into the environment, which setenv may invalidate, so the text
        // is copied first. An unset TZ is kept apart from an empty one, because the teardown has
        // to unset it again.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // The C library picks up the changed variable here; the restored value needs the same call
        // in the teardown.
        tzset();
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // An owner with a plan ending 30 days after kNow, 1 GiB used by the members and 10 GiB in the
    // plan. The update replaces top-level fields whole: a changed paidPlan loses the default end
    // date and does not merge with it.
    static Json owner_profile(const Json& changes = Json::object()) {
        Json p{{"isFamilyMember", "Y"},
               {"familyMemberType", "O"},
               {"userType", "PA"},
               {"allowStoragePurchase", "Y"},
               {"paidPlan", {{"endDate", kNow + 86400000LL * 30}}},
               {"quota", {{"familyMembersUsedQuota", 1 * kGiB}, {"familyPlanQuota", 10 * kGiB}}}};
        p.update(changes);
        return p;
    }
    // Wraps the entries as the service does, under familyDetails, and supplies a picture for one
    // address only. Other rows must fall back to the default picture.
    static FamilyView view(const Json& profile, const Json& details) {
        return client::family_view(profile, Json{{"familyDetails", details}},
                                   Json{{"asha@example.com", "/pics/asha"}}, "/res/default.png",
                                   kNow);
    }
    std::optional<std::string> saved_tz_;
};

// The owner sees every entry: joined members by name (the owner marked,
// wherever it stands in the list), invitations by address and date; only
// joined members are counted, and the share's use adds the owner's own.
TEST_F(StorageTabTexts, OwnerRowsCountAndShareUse) {
    const Json details = Json::array({
        {{"memberType", "M"},
         {"firstName", "Asha"},
         {"lastName", "Rao"},
         {"emailId", "asha@example.com"},
         {"usedSpace", 512 * 1024 * 1024LL}},
        {{"memberType", "O"},
         {"firstName", "Meera"},
         {"lastName", "Rao"},
         {"emailId", "meera@example.com"},
         {"usedSpace", 2 * kGiB}},
        {{"memberType", "I"},
         {"emailId", "a-very-long-address-of-31-chars@x.io"},
         {"inviteDate", 1700000000000LL}},
        {{"memberType", "o"}, {"emailId", "lower@example.com"}, {"inviteDate", 1700000000000LL}},
        {{"emailId", "nobody@example.com"}, {"inviteDate", 1700000000000LL}},
        {{"memberType", "M"}, {"firstName", "Ravi"}, {"emailId", "ravi@example.com"}},
        {{"memberType", "M"},
         {"firstName", "Alexandrina"},
         {"lastName", "Montgomery"},
         {"emailId", "alex@example.com"}},
        {{"memberType", "M"}, {"firstName", "Abcdefghij"}, {"lastName", "Klmnopqrs"}},
        {{"memberType", "M"}, {"firstName", "Evil[b]"}, {"lastName", "[/b]"}},
    });
    const FamilyView v = view(owner_profile(), details);
    EXPECT_EQ(v.role, Role::owner);
    // Of the nine entries five have the type M. The owner's row is shown but not counted.
    EXPECT_EQ(v.members_number, "5 Member(s)");
    // The members' 1 GiB comes from the profile quota and the owner's own 2 GiB from the owner's
    // entry, which makes 3 GB of 10.
    EXPECT_EQ(v.family_quota, "( 3 GB / 10 GB )");
    ASSERT_EQ(v.rows.size(), details.size());
    struct Row {
        const char* pic;
        const char* name;
        const char* used;
    };
    // An address is cut after 30 characters, and the 22-character "Alexandrina Montgomery" is
    // shortened while a name of 20 stays whole. The lower-case "o" gets the owner mark but
    // otherwise the form of an invitation. A missing last name leaves the space behind "Ravi", and
    // a missing use reads as 0 B. Brackets are escaped so that a name cannot act as markup; the
    // escaped name has 24 characters and is still not cut, so length is judged before escaping.
    const std::vector<Row> want = {
        {"/pics/asha", "Asha Rao", "512 MB"},
        {"/res/default.png", "Meera Rao  -  [color=#0C5273]Owner[/color]", "2 GB"},
        {"/res/default.png", "a-very-long-address-of-31-char...",
         "[color=#0C5273]Invited on 14 Nov 2023[/color]"},
        {"/res/default.png", "lower@example.com  -  [color=#0C5273]Owner[/color]",
         "[color=#0C5273]Invited on 14 Nov 2023[/color]"},
        {"/res/default.png", "nobody@example.com", "[color=#0C5273]Invited on 14 Nov 2023[/color]"},
        {"/res/default.png", "Ravi ", "0 B"},
        {"/res/default.png", "Alexandrina ...", "0 B"},
        {"/res/default.png", "Abcdefghij Klmnopqrs", "0 B"},
        {"/res/default.png", "Evil&bl;b&br; &bl;/b&br;", "0 B"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // Exactly three fields per row, so an added one would fail here even if the three texts
        // below were right.
        EXPECT_EQ(v.rows[i].size(), 3u);
        EXPECT_EQ(v.rows[i]["member_pic_path"], want[i].pic);
        EXPECT_EQ(v.rows[i]["member_name"], want[i].name);
        EXPECT_EQ(v.rows[i]["data_used"], want[i].used);
    }
    ASSERT_TRUE(v.plan);
    // The owner's plan title carries the plan size, unlike the offer that members and free
    // accounts get.
    EXPECT_EQ((*v.plan)[0], "Manage Subscription (10 GB)");
    // 30 days after 15 January 2027.
    EXPECT_EQ((*v.plan)[1], "Expiring on 14 Feb 2027");
}

// The plan's end: a second past it is due, at the very moment not yet; a
// missing end date, an empty list or a missing quota break nothing.
TEST_F(StorageTabTexts, OwnerPlanEndAndMissingValues) {
    struct Case {
        const char* what;
        Json changes;
        const char* label;
    };
    // The end date is compared in milliseconds, and only a date before the current time is due:
    // kNow - 1000 is, kNow itself is not. A null plan and a text in place of the date both give an
    // empty label, but the plan texts as such remain.
    const std::vector<Case> cases = {
        {"ended a second ago",
         {{"paidPlan", {{"endDate", kNow - 1000}}}},
         "[color=#FF0000]Payment due[/color]"},
        {"ends now", {{"paidPlan", {{"endDate", kNow}}}}, "Expiring on 15 Jan 2027"},
        {"no plan", {{"paidPlan", nullptr}}, ""},
        {"plan without an end", {{"paidPlan", {{"endDate", "soon"}}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FamilyView v = view(owner_profile(c.changes), Json::array());
        ASSERT_TRUE(v.plan);
        EXPECT_EQ((*v.plan)[1], c.label);
    }
    // Both flags are lower case and still make an owner. The details are a bare string and the
    // pictures null, so each lookup has to cope with a value that is not an object.
    const FamilyView bare = client::family_view(
        Json{{"isFamilyMember", "y"}, {"familyMemberType", "o"}}, Json("odd"), Json(), "/d", kNow);
    EXPECT_EQ(bare.role, Role::owner);
    EXPECT_EQ(bare.members_number, "0 Member(s)");
    EXPECT_EQ(bare.family_quota, "( 0 B / 0 B )");
    EXPECT_TRUE(bare.rows.empty());
}

// Who sees which plan texts: a member and a free account that may buy see
// the subscription offer; a premium account, an account that may not buy
// and an unknown family role keep the layout's own.
TEST_F(StorageTabTexts, PlanTextsByAccount) {
    struct Case {
        const char* what;
        Json profile;
        Role role;
        bool offer;
    };
    // For a member, "n" still allows the offer and only "D" takes it away. A premium account
    // without a family gets none even with "Y", and the family role X gets none either.
    const std::vector<Case> cases = {
        {"member",
         {{"isFamilyMember", "Y"}, {"familyMemberType", "m"}, {"allowStoragePurchase", "n"}},
         Role::member,
         true},
        {"member, buying disabled",
         {{"isFamilyMember", "Y"}, {"familyMemberType", "M"}, {"allowStoragePurchase", "D"}},
         Role::member,
         false},
        {"free account",
         {{"isFamilyMember", "N"}, {"userType", "FR"}, {"allowStoragePurchase", "Y"}},
         Role::none,
         true},
        {"premium account", {{"userType", "pa"}, {"allowStoragePurchase", "Y"}}, Role::none, false},
        {"free, buying disabled",
         {{"userType", "FR"}, {"allowStoragePurchase", "D"}},
         Role::none,
         false},
        {"other role", {{"isFamilyMember", "Y"}, {"familyMemberType", "X"}}, Role::other, false},
    };
    client::FamilyView v;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json profile = c.profile;
        // Each case has a plan of 10 GiB, so the offer title without a size below is a choice of
        // the text and not the result of a missing quota.
        profile["quota"] = {{"familyPlanQuota", 10 * kGiB}};
        v = view(profile, Json::array());
        EXPECT_EQ(v.role, c.role);
        // An assertion, because the lines below dereference the plan whenever an offer is
        // expected.
        ASSERT_EQ(v.plan.has_value(), c.offer);
        if (c.offer) {
            EXPECT_EQ((*v.plan)[0], "Manage Subscription");
            EXPECT_EQ((*v.plan)[2],
                      "Subscriptions can be upgraded, downgraded or \ncancelled anytime.");
        }
        if (c.role == Role::member) {
            // A member sees the size of the shared plan in this title, taken from familyPlanQuota.
            EXPECT_EQ(v.family_details_title, "Family Share (10 GB)");
        }
        if (c.role == Role::none) {
            EXPECT_TRUE(v.members_number.empty());
        }
    }
}

TEST(StorageTabPromotions, NoneOrTheirSize) {
    // The string "5" is not read as a number and counts as no promotion, like 0 or a missing
    // field. The last value is not an object at all.
    for (const Json& quota : {Json::object(), Json{{"totalPromotionalQuota", 0}},
                              Json{{"totalPromotionalQuota", "5"}}, Json("odd")}) {
        SCOPED_TRACE(quota.dump());
        const auto p = client::promotion_view(quota);
        EXPECT_FALSE(p.any);
        EXPECT_EQ(p.title, "[b]Promotional Storage (0 GB)[/b]");
        EXPECT_EQ(
            p.hint,
            "You have not availed any promotions so far.\nYou can earn 50 GB with Refer & Earn");
    }
    // 50 GiB is written as 50 GB, and with a promotion present the hint disappears.
    const auto p = client::promotion_view(Json{{"totalPromotionalQuota", 50 * kGiB}});
    EXPECT_TRUE(p.any);
    EXPECT_EQ(p.title, "[b]Promotional Storage (50 GB)[/b]");
    EXPECT_TRUE(p.hint.empty());
}

class ClientStorageTab : public SyncTest {};

// The members come from the service; a failed request fails the call.
TEST_F(ClientStorageTab, FamilyMembersFromTheService) {
    // Only the two family fields are given; the rows have to come from the request.
    const Json owner{{"isFamilyMember", "Y"}, {"familyMemberType", "O"}};
    auto family = client::storage_family(owner);
    ASSERT_TRUE(family) << family.error();
    EXPECT_EQ(family->role, Role::owner);
    // Two rows but one member, since the owner in the first row is left out of the count here too.
    EXPECT_EQ(family->members_number, "1 Member(s)");
    ASSERT_EQ(family->rows.size(), 2u);
    EXPECT_EQ(family->rows[0]["member_name"], "Meera Rao  -  [color=#0C5273]Owner[/color]");
    EXPECT_EQ(double_->requests("familyStorageMembers").size(), 1u);

    double_->script("familyStorageMembers", Json::array({{{"status", 500}, {"code", "X"}}}));
    EXPECT_FALSE(client::storage_family(owner));

    // Without a family share nothing is asked.
    double_->clear_requests();
    // Still a success: having no family share is a normal result, and the cleared request list
    // shows that the service was not asked.
    EXPECT_TRUE(client::storage_family(Json{{"isFamilyMember", "N"}}));
    EXPECT_TRUE(double_->requests("familyStorageMembers").empty());
}

}  // namespace
}  // namespace orvacloud::testing

namespace orvacloud::testing {
namespace {

// The shipped price finishes the storage tab's sentence "Start with as low
// as ... /month" and the header's "Plan Starts at ...": an amount, not a
// phrase of its own.
TEST(StorageTabPrice, TheShippedPriceIsAnAmount) {
    // Read from the source tree, so the test judges the file as shipped and not a configuration
    // set up by a test.
    const Json config = Json::parse(
        read_file(std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" / "config.json"));
    const std::string price = config.value("paidPlansPricing", "");
    ASSERT_FALSE(price.empty());
    // The rupee sign takes three bytes in UTF-8 and has to be matched as a prefix, while the
    // dollar sign is a single char.
    const bool currency = price.rfind("\u20b9", 0) == 0 || price[0] == '$';
    // The cast matters because isdigit is undefined for negative values, which the bytes of a
    // non-ASCII sign can be where char is signed.
    EXPECT_TRUE(currency || std::isdigit(static_cast<unsigned char>(price[0]))) << price;
    EXPECT_NE(price.find_first_of("0123456789"), std::string::npos) << price;
    // A space would let a phrase such as "from $5" through to the middle of the sentence.
    EXPECT_EQ(price.find(' '), std::string::npos) << price;
}

}  // namespace
}  // namespace orvacloud::testing
