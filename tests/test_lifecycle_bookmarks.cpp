// Folder access through the stored macOS bookmarks, on the platform's
// stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lifecycle/bookmarks.h"
#include "platform/bookmarks.h"
#include "sync_engine/state.h"
#include "test_local_store_fixture.h"

namespace orvacloud::testing {
namespace {

namespace bm = platform::bookmarks;
namespace fs = std::filesystem;

// Moves HOME into the temporary folder, counts exits and logouts instead of carrying them out, and
// plants bookmarks in the users and backup_details tables.
class Bookmarks : public LocalStoreTest {
protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        // Copied into a string because the pointer from getenv may go stale once setenv runs.
        // nullopt records that HOME was not set.
        old_home_ =
            std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        fs::create_directories(home());
        ::setenv("HOME", home().c_str(), 1);
        lifecycle::set_bookmark_exits([this] { ++exits_; }, [this] { ++logouts_; });
    }
    void TearDown() override {
        // These callbacks capture the fixture, and the panel hooks capture locals of a test, so
        // both are dropped before those objects are gone.
        lifecycle::set_bookmark_exits(nullptr, nullptr);
        bm::set_panel_hook(nullptr);
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        LocalStoreTest::TearDown();
    }
    fs::path home() const { return tmp().path() / "Users" / "ann"; }
    // The folder is created before its bookmark. If no bookmark comes back, value() throws and the
    // test fails at this point.
    std::string mark(const fs::path& folder) {
        fs::create_directories(folder);
        std::string error;
        return bm::create(folder.string(), error).value();
    }
    void user(const std::optional<std::string>& parent, const std::optional<std::string>& data) {
        db()->insert_query(
            "INSERT INTO users(user_id, user_folder_path, security_bookmark) "
            "VALUES('u1', ?, ?)",
            {parent, data});
    }
    // The folder_path is a made-up "/x/..." and not the bookmarked folder, so a resolved folder
    // must have come from the bookmark.
    void backup(const std::string& key, const std::string& name, const std::string& data) {
        db()->insert_query(
            "INSERT INTO backup_details(object_key, folder_name, folder_path, status, "
            "is_backup_enable, last_sync_time, folder_bookmark) VALUES(?, ?, ?, 'A', 1, 0, ?)",
            {key, name, "/x/" + name, data});
    }
    // The column may hold a blob or text; both come back as a string so that the tests compare
    // them alike.
    std::optional<std::string> stored() {
        auto r = rows("SELECT security_bookmark FROM users WHERE user_id='u1'");
        const auto& v = r.at(0)[0];
        if (v.is_blob()) return std::string(v.as_blob().bytes.begin(), v.as_blob().bytes.end());
        return v.opt_text();
    }
    bool data_in_log() const {
        for (const auto& line : logs_->lines())
            if (line.find("bookmark-v1:") != std::string::npos) return true;
        return false;
    }

    std::optional<std::string> old_home_;
    int exits_ = 0;
    int logouts_ = 0;
};

// Each bookmark is resolved by itself: Gone fails and is logged, while Photos and the user's own
// folder still resolve.
TEST_F(Bookmarks, OneUnreachableBackupFolderDoesNotKeepTheOthersOut) {
    const std::string gone = mark(tmp().path() / "gone");
    // Removed only after the bookmark was made, which leaves well-formed data for a missing
    // folder, a different case from the "damaged" text used below.
    fs::remove(tmp().path() / "gone");
    backup("k1", "Gone", gone);
    backup("k2", "Photos", mark(tmp().path() / "photos"));
    user((tmp().path() / "parent").string(), mark(tmp().path() / "parent"));
    int panels = 0;
    // Counts the times the user is asked. A missing backup folder must not bring up the panel, so
    // the count has to stay at zero.
    bm::set_panel_hook([&](const std::string&, const std::string&) {
        ++panels;
        return std::nullopt;
    });
    lifecycle::fetch_n_use_saved_bookmark("u1");
    EXPECT_TRUE(logged("Security bookmark for backup folder Gone could not be resolved"));
    EXPECT_TRUE(logged("a. Security bookmark for backup folder Photos resolved state---True"));
    EXPECT_TRUE(logged("a. Security bookmark resolved state---True"));
    EXPECT_FALSE(logged("Error occurred while accessing security scope"));
    EXPECT_EQ(panels, 0);
    EXPECT_FALSE(data_in_log());
}

// The bookmark cannot be read but the parent path is stored and exists, so a new bookmark is made
// from that path and saved over the damaged one.
TEST_F(Bookmarks, ABrokenBookmarkIsMadeAgainFromTheStoredParent) {
    const std::string parent = (tmp().path() / "parent").string();
    fs::create_directories(parent);
    user(parent, std::string("damaged"));
    lifecycle::fetch_n_use_saved_bookmark("u1");
    EXPECT_EQ(stored(), "bookmark-v1:" + parent);
    EXPECT_TRUE(logged("a. Security bookmark resolved state on error---True"));
    EXPECT_FALSE(data_in_log());
}

// With no stored parent path, the user has to pick the folder. The first answer, "elsewhere", is
// not the home folder and is turned down, so the panel is asked twice and the second answer is
// stored.
TEST_F(Bookmarks, ThePanelAsksUntilTheHomeFolderAndCancelEndsOrSignsOut) {
    user(std::nullopt, std::string("damaged"));
    std::vector<std::string> answers{(tmp().path() / "elsewhere").string(), home().string()};
    std::size_t asked = 0;
    std::string message;
    bm::set_panel_hook([&](const std::string& start, const std::string& text) {
        EXPECT_EQ(start, home().string());
        message = text;
        // at() throws on a third question, so a panel that kept on asking would fail the test
        // instead of looping.
        return std::optional<std::string>(answers.at(asked++));
    });
    lifecycle::fetch_n_use_saved_bookmark("u1");
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(stored(), "bookmark-v1:" + home().string());
    EXPECT_NE(message.find("click \"Cancel\" to log out of OrvaCloud."), std::string::npos);

    // Cancel while the stored parent is missing signs the user out.
    db()->update_query("UPDATE users SET security_bookmark='damaged'");
    bm::set_panel_hook([](const std::string&, const std::string&) { return std::nullopt; });
    lifecycle::fetch_n_use_saved_bookmark("u1");
    // Cancel here leads to the logout and not to the exit, so just one of the two counters moves.
    EXPECT_EQ(logouts_, 1);
    EXPECT_EQ(exits_, 0);
    EXPECT_TRUE(logged("User selected Cancel option and root folder does not exist."));
    EXPECT_FALSE(data_in_log());
}

}  // namespace
}  // namespace orvacloud::testing
