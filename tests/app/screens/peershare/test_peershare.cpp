// The private share screen: the change records of its member rows, the
// owner line and address rule, and the screen driven against the service
// double.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "app/screens/signed_in_fixture.h"
#include "client/share.h"
#include "shared_state/config.h"
#include "ui/popups/popups.h"
#include "ui/screens/peershare/peershare_model.h"
#include "ui/screens/peershare/peershare_screen.h"

namespace orvacloud::testing {
namespace {

using main::MemberRow;
using main::PeerShareModel;

// Builds a member row as if it had come from the service: it has a recipient key, which a row
// typed into the model does not have yet. Only these four fields are set, so the others keep the
// defaults of MemberRow.
MemberRow loaded(const std::string& name, const std::string& email, const std::string& key,
                 const std::string& role = "V") {
    MemberRow r;
    r.member_name = name;
    r.recipient_id = email;
    r.recipient_key = key;
    r.role = role;
    return r;
}

// ---- the change records ----

TEST(PeerShareChanges, RecordsFollowTheRulesOfAddRoleAndRemove) {
    PeerShareModel m;
    // The rows are put into share_data directly, so share_recipient_data starts empty and holds
    // just the records made by the calls below.
    m.share_data = {loaded("Ann Lee", "ann@x.test", "rk1"), loaded("Bo Ek", "bo@x.test", "rk2")};

    // A recipient added here stays "A" through role changes and leaves no
    // record when removed.
    EXPECT_EQ(m.add_recipient("new@x.test", "pic"), PeerShareModel::Added::added);
    // A member without a key is addressed as "@" plus the address. The result tells whether the
    // change counts as an event; here it is false, since the pending "A" record merely takes the
    // new role.
    EXPECT_FALSE(m.change_role("@new@x.test", "E"));
    // Comparing the whole list also proves that the record has no recipientKey and that no "U"
    // record was put beside it.
    EXPECT_EQ(
        m.share_recipient_data,
        Json::array({{{"recipientId", "new@x.test"}, {"recipientRole", "E"}, {"operation", "A"}}})
            .get<std::vector<Json>>());
    // A new row goes to the front of the list and shows the address, as no name is known for it.
    EXPECT_EQ(m.share_data.front().member_name, "new@x.test");
    EXPECT_FALSE(m.remove_member("@new@x.test"));
    EXPECT_TRUE(m.share_recipient_data.empty());

    // A loaded member: one "U" record and one event however often its role
    // changes; a removal then turns it into "R" keeping role and key.
    EXPECT_TRUE(m.change_role("rk1", "E"));
    // The member was loaded with "V", went to "E" and is now back at "V". The record stays even
    // though the role equals the loaded one again; the second call rewrites it in place and so
    // returns false.
    EXPECT_FALSE(m.change_role("rk1", "V"));
    ASSERT_EQ(m.share_recipient_data.size(), 1u);
    EXPECT_EQ(m.share_recipient_data[0], (Json{{"recipientId", "ann@x.test"},
                                               {"recipientKey", "rk1"},
                                               {"recipientRole", "V"},
                                               {"operation", "U"}}));
    // False again, because this member already has a record; the removal reuses entry 0 instead of
    // appending one.
    EXPECT_FALSE(m.remove_member("rk1"));
    EXPECT_EQ(m.share_recipient_data[0]["operation"], "R");
    EXPECT_EQ(m.share_recipient_data[0]["recipientRole"], "V");

    // Removed without a role change: "R" without a role, and an event.
    EXPECT_TRUE(m.remove_member("rk2"));
    EXPECT_EQ(m.share_recipient_data[1],
              (Json{{"recipientId", "bo@x.test"}, {"recipientKey", "rk2"}, {"operation", "R"}}));

    // Typing a removed member's address brings it back as a viewer.
    EXPECT_EQ(m.add_recipient("Bo@X.test", "pic"), PeerShareModel::Added::readded);
    EXPECT_EQ(m.share_recipient_data[1]["operation"], "U");
    EXPECT_EQ(m.share_recipient_data[1]["recipientRole"], "V");
    ASSERT_NE(m.row("rk2"), nullptr);
    EXPECT_EQ(m.share_data.front().recipient_key, "rk2");
}

TEST(PeerShareChanges, MembersAreKnownByKeyOrAddressNotByTheNameShown) {
    PeerShareModel m;
    // Both rows show the same name, so a lookup by name could hit the wrong one; the keys alone
    // decide which row goes.
    m.share_data = {loaded("Ann Lee", "ann1@x.test", "rk1"),
                    loaded("Ann Lee", "ann2@x.test", "rk2", "E")};
    EXPECT_TRUE(m.remove_member("rk2"));
    ASSERT_EQ(m.share_data.size(), 1u);
    EXPECT_EQ(m.share_data[0].recipient_key, "rk1");
    ASSERT_EQ(m.share_recipient_data.size(), 1u);
    EXPECT_EQ(m.share_recipient_data[0]["recipientId"], "ann2@x.test");
    EXPECT_EQ(m.share_recipient_data[0]["recipientKey"], "rk2");
    // Records are kept per member: the one for rk2 does not stop rk1 from getting its own,
    // appended as entry 1, and counting as an event.
    EXPECT_TRUE(m.change_role("rk1", "E"));
    EXPECT_EQ(m.share_recipient_data[1]["recipientKey"], "rk1");

    // A listed member's address, in any case, is not added a second time.
    EXPECT_EQ(m.add_recipient("ANN1@x.test", "pic"), PeerShareModel::Added::listed);
    EXPECT_EQ(m.share_data.size(), 1u);
    EXPECT_EQ(m.share_recipient_data.size(), 2u);
}

TEST(PeerShareText, OwnerNameAndAddressRule) {
    using main::owner_display_name;
    EXPECT_EQ(owner_display_name("Ann", "Lee", "a@x.test"), "Ann Lee");
    // Without a last name the first name is not shown alone; the address takes the place of the
    // whole name.
    EXPECT_EQ(owner_display_name("Ann", std::nullopt, "a@x.test"), "a@x.test");
    // 15 + 1 + 10 = 26 characters, over the limit of 24: the last name gives way to dots, and the
    // first name keeps a capital on its first letter only.
    EXPECT_EQ(owner_display_name("ALEXANDRA MARIA", "ROSE-SMITH", "a@x.test"),
              "Alexandra maria ...");
    // 12 + 1 + 11 = 24, exactly at the limit, so neither the length nor the letter case is
    // changed.
    EXPECT_EQ(owner_display_name("ABCDEFGHIJKL", "MNOPQRSTUVW", "a@x.test"),
              "ABCDEFGHIJKL MNOPQRSTUVW");  // 24 characters stay whole

    struct Case {
        const char* text;
        bool ok;
    };
    // The ending after the last dot is bounded on both sides: "co" passes, while "c" is too short
    // and "abcdefgh" too long. Spaces around the address are not trimmed away, a leading dot is
    // refused, and "|" does not count as a letter of the ending.
    for (const Case& c : {Case{"Ann.Lee+x@Mail.Example.COM", true}, Case{"a@b.co", true},
                          Case{"a@b.c", false}, Case{"a@b.abcdefgh", false},
                          Case{"a@example", false}, Case{" a@b.co", false}, Case{"a@b.co ", false},
                          Case{".a@b.co", false}, Case{"a@b.c|m", false}, Case{"", false}}) {
        // The text is streamed into the message so that a failure names the case it belongs to.
        EXPECT_EQ(main::is_share_address(c.text), c.ok) << c.text;
    }
}

// ---- the screen ----

class PeerSignedInScreenTest : public SignedInScreenTest {
protected:
    // Opens the share screen for an item and returns once loading has ended. An error text ends
    // the wait too, so tests of a failed load can use it, where the address field stays disabled.
    main::PeerShare* enter(const Json& item) {
        root().push("peershare", item, "left");
        auto* s = dynamic_cast<main::PeerShare*>(root().get_screen("peershare"));
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(wait_until(
            [&] { return s->textfield->isEnabled() || !s->share_error_label->text().isEmpty(); }));
        // The field may still be enabled from an item shown before, so the wait above is not
        // enough by itself. Workers finish first and events are drained after, because a worker
        // can leave events behind for the screen.
        main::wait_for_background_work();
        drain_events();
        return s;
    }
    // The share of `item` made through the service, with these changes.
    std::string share(const Json& item, const Json& changes) {
        // The request has no shareKey, as for an item shared for the first time. The new key is
        // read back from the stored object; callers must copy it into their own item, which was
        // made before the share existed.
        Json p{{"objectKey", item["objectKey"]},
               {"objectType", "FE"},
               {"shareMessage", ""},
               {"shareType", "R"},
               {"shareRecipients", changes}};
        EXPECT_TRUE(client::save_share(p));
        return double_->object_at(user_, item["objectName"].get<std::string>())["shareKey"];
    }
    // Gives the last result popup found in the window, or null while there is none, so that tests
    // can poll it.
    main::PvtSharePop* result_popup() {
        auto found = popups_of<main::PvtSharePop>(app_->window());
        return found.empty() ? nullptr : found.back();
    }
};

TEST_F(PeerSignedInScreenTest, SharesWithTwoRecipientsAndTheirRoles) {
    Json item = seed_item("report.pdf");
    auto* s = enter(item);
    EXPECT_EQ(s->owned_by_sharelabel->text(), "Owned by Asha Rao");
    EXPECT_EQ(s->share_label->text(), "Not Shared Yet");
    // With no change recorded there is nothing to save; the button becomes enabled once addresses
    // are added below.
    EXPECT_FALSE(s->share_save_button->isEnabled());

    // Return and comma both complete an address and turn it into a row.
    type(s->textfield, "ravi@corp.example.com", Qt::Key_Return);
    type(s->textfield, "gita@example.com", Qt::Key_Comma);
    EXPECT_EQ(s->rv_ShareView->count(), 2);
    EXPECT_EQ(s->share_label->text(), "Manage access (2 people added)");
    EXPECT_TRUE(s->share_save_button->isEnabled());
    // The screen takes the role as the text shown, "Can Edit", and it reaches the service as "E".
    // The row is named by "@" plus its address because it has no key yet.
    s->update_text("Can Edit", "@gita@example.com");
    s->share_message->setPlainText("Have a look");
    s->on_save();
    // The save answers later, so the popup is waited for; the assertion stops the test before a
    // null popup is used.
    ASSERT_TRUE(wait_until([&] { return result_popup() != nullptr; }));
    EXPECT_EQ(result_popup()->share_message->text(),
              "File report.pdf shared successfully via OrvaCloud.");
    EXPECT_EQ(s->noti_message, "File report.pdf shared successfully via OrvaCloud.");

    const std::string key = double_->object_at(user_, "report.pdf")["shareKey"];
    const Json kept = shares()["shares"][key];
    EXPECT_EQ(kept["shareMessage"], "Have a look");
    ASSERT_EQ(kept["shareRecipients"].size(), 2u);
    // The recipients arrive in the order they were typed, although new rows are put at the front
    // of the list on screen.
    EXPECT_EQ(kept["shareRecipients"][0]["recipientId"], "ravi@corp.example.com");
    EXPECT_EQ(kept["shareRecipients"][0]["recipientRole"], "V");
    EXPECT_EQ(kept["shareRecipients"][1]["recipientId"], "gita@example.com");
    EXPECT_EQ(kept["shareRecipients"][1]["recipientRole"], "E");
    const auto sent = double_->requests("collabShareAPI");
    ASSERT_EQ(sent.size(), 1u);
    // A first share is sent without a key; the service assigns the one read from the object above.
    EXPECT_FALSE(Json::parse(sent[0]["body"].get<std::string>()).contains("shareKey"));
    // One event for each added address and one for the save. The role change of gita adds none,
    // since her record was still an "A".
    EXPECT_EQ(events(),
              (std::vector<std::string>{"User_AddPeople_Peershare", "User_AddPeople_Peershare",
                                        "User_PeerShare_Saved"}));
}

TEST_F(PeerSignedInScreenTest, RemovesOneOfTwoMembersWithTheSameName) {
    Json item = seed_item("plan.pdf");
    const std::string key = share(item, Json::parse(R"([
        {"recipientId": "ravi@corp.example.com", "recipientRole": "V", "operation": "A"},
        {"recipientId": "gita@example.com", "recipientRole": "E", "operation": "A"}])"));
    item["shareKey"] = key;
    // The service's real answer is fetched before the scripted one is set, so the keys stay valid
    // for the later save. Only the names are changed, and the owner's entry is left as it is.
    auto members = client::share_members(key);
    ASSERT_TRUE(members);
    Json answer = Json::array();
    for (auto m : *members) {
        if (m["recipientRole"] != "O") {
            m["firstName"] = "Ann";
            m["lastName"] = "Lee";
        }
        answer.push_back(m);
    }
    double_->script("shareMembersAPI",
                    Json::array({{{"status", 200}, {"body", {{"shareRecipients", answer}}}}}));
    auto* s = enter(item);
    // The answer has three entries, but the owner is not counted among the people added.
    ASSERT_EQ(s->share_label->text(), "Manage access (2 people added)");
    // Relies on gita being listed last, after the owner and ravi.
    const std::string gita_key = answer[2]["recipientKey"];
    s->remove_content(gita_key);
    EXPECT_EQ(s->share_label->text(), "Manage access (1 people added)");
    s->on_save();
    ASSERT_TRUE(wait_until([&] { return result_popup() != nullptr; }));
    // The save holds nothing but a removal, which gives a different text from that of a new share.
    EXPECT_EQ(result_popup()->share_message->text(), "Access Revoked for the provided User/s");
    const Json kept = shares()["shares"][key]["shareRecipients"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["recipientId"], "ravi@corp.example.com");
}

TEST_F(PeerSignedInScreenTest, AFailedSaveKeepsTheChangesForAnotherTry) {
    Json item = seed_item("notes.txt");
    auto* s = enter(item);
    type(s->textfield, "gita@example.com");
    // One scripted answer serves one request, so the first save fails and the second reaches the
    // normal behaviour of the double.
    double_->script("collabShareAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    s->on_save();
    ASSERT_TRUE(wait_until([&] { return s->share_error_label->text().contains("share failed."); }));
    EXPECT_EQ(result_popup(), nullptr);
    EXPECT_EQ(root().current(), "peershare");
    EXPECT_EQ(main::peershare_model().share_recipient_data.size(), 1u);
    EXPECT_TRUE(s->share_save_button->isEnabled());
    // Nothing is typed again: the kept record alone must be enough. One share in the end shows
    // that the failed try left none behind.
    s->on_save();
    ASSERT_TRUE(wait_until([&] { return result_popup() != nullptr; }));
    EXPECT_EQ(shares()["shares"].size(), 1u);
}

TEST_F(PeerSignedInScreenTest, AnUnreadableUserRowShowsAnErrorAndClosesTheLoader) {
    // The row has to be gone before the screen is entered, because it is read while loading.
    database::DesktopDB::get_instance()->delete_query("DELETE FROM users");
    auto* s = enter(seed_item("a.txt"));
    EXPECT_TRUE(s->share_error_label->text().contains(client::kUserUnreadable));
    EXPECT_FALSE(s->textfield->isEnabled());
    // A closed popup may still be found in the window, so either no popup or a last one that is
    // not open will do.
    EXPECT_TRUE(popups_of<main::PopupWindow>(app_->window()).empty() ||
                !popups_of<main::PopupWindow>(app_->window()).back()->is_open());
}

TEST_F(PeerSignedInScreenTest, AnEnterpriseUserAddsOnlyAddressesOfTheDirectory) {
    set_enterprise(Json{{"isAllowExtPeerShare", "N"}});
    auto* s = enter(seed_item("b.txt"));
    type(s->textfield, "not an address");
    // The form of the address is checked at once, without a wait; the directory is asked later,
    // which is why the following checks poll.
    EXPECT_TRUE(s->share_error_label->text().contains("Enter valid email id"));
    type(s->textfield, "nobody@example.com");
    ASSERT_TRUE(wait_until([&] {
        return s->share_error_label->text().contains("Enter valid enterprise user email");
    }));
    // A refused address stays in the field so that the user can correct it.
    EXPECT_EQ(s->textfield->text(), "nobody@example.com");
    // A failed search has its own message, distinct from that for an unknown address, and the same
    // address can be tried again afterwards.
    double_->script("emailSearchAPI", Json::array({{{"status", 500}, {"code", "X"}}}));
    type(s->textfield, "gita@example.com");
    ASSERT_TRUE(
        wait_until([&] { return s->share_error_label->text().contains("Email search failed"); }));
    // The directory match ignores letter case, while the row keeps the spelling that was typed.
    type(s->textfield, "Gita@Example.com");
    ASSERT_TRUE(wait_until([&] { return s->rv_ShareView->count() == 1; }));
    EXPECT_EQ(main::peershare_model().share_data[0].member_name, "Gita@Example.com");
}

TEST_F(PeerSignedInScreenTest, LeavingForgetsTheVisitAndRemovesThePictures) {
    Json item = seed_item("c.txt");
    const std::string key =
        share(item, Json::parse(R"([{"recipientId": "gita@example.com", "recipientRole": "V",
                                     "operation": "A"}])"));
    item["shareKey"] = key;
    auto* s = enter(item);
    EXPECT_EQ(s->rv_ShareView->count(), 1);
    const auto pics = client::share_pictures_dir();
    EXPECT_TRUE(std::filesystem::exists(pics));
    // Ending with an ordinary key leaves the text uncompleted in the field, so there is something
    // to forget.
    type(s->textfield, "half typed", Qt::Key_A);
    s->share_message->setPlainText("hello <b>you</b>");
    // Showing another screen is what counts as leaving; the pictures and the model must be cleared
    // by then, not at the next visit.
    root().push("popup");
    drain_events();
    EXPECT_FALSE(std::filesystem::exists(pics));
    EXPECT_TRUE(main::peershare_model().share_data.empty());
    // The second item has no share, so anything found here would be left over from the first
    // visit.
    s = enter(seed_item("d.txt"));
    EXPECT_EQ(s->share_label->text(), "Not Shared Yet");
    EXPECT_EQ(s->rv_ShareView->count(), 0);
    EXPECT_TRUE(s->textfield->text().isEmpty());
    EXPECT_TRUE(s->share_message->toPlainText().isEmpty());
}

// A share command for a second item while the screen shows the first: the
// screen shows the second item, nothing of the first stays.
TEST_F(PeerSignedInScreenTest, ASecondItemWhileShownReplacesTheFirst) {
    Json first = seed_item("c.txt");
    first["shareKey"] =
        share(first, Json::parse(R"([{"recipientId": "gita@example.com", "recipientRole": "V",
                                 "operation": "A"}])"));
    auto* s = enter(first);
    EXPECT_EQ(s->rv_ShareView->count(), 1);
    type(s->textfield, "half typed", Qt::Key_A);

    // Here the item comes wrapped in "obj_details", while the other tests pass it bare; the model
    // must end up with the item itself in both cases.
    auto* again = enter(Json{{"obj_details", seed_item("d.txt")}});
    // The same screen object serves both items, so its widgets must be reset rather than start out
    // empty.
    EXPECT_EQ(again, s);
    EXPECT_EQ(root().current(), "peershare");
    EXPECT_EQ(s->share_title->text().toStdString(), "Share \u201Cd.txt\u201D");
    EXPECT_EQ(main::peershare_model().obj_details["objectName"], "d.txt");
    EXPECT_EQ(s->share_label->text(), "Not Shared Yet");
    EXPECT_EQ(s->rv_ShareView->count(), 0);
    EXPECT_TRUE(main::peershare_model().share_data.empty());
    EXPECT_TRUE(s->textfield->text().isEmpty());
}

}  // namespace
}  // namespace orvacloud::testing
