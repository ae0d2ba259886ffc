// The context-menu share and move commands against a signed-in client whose
// sync folder mirrors the service double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/database.h"
#include "menu_commands/menu_commands.h"
#include "support/sync_env.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;

// The screen hooks are swapped for recorders, so a test sees which share screen or folder a
// command would open, while user messages are read from the bridge and click counts from the
// database. The same folder tree stands behind each test: D, D/a.txt and b.txt.
class ShareCommand : public SyncTest {
protected:
    // The bridge is cleared last, so that notifications sent while the tree is being mirrored do
    // not count towards what a test's own command says.
    void SetUp() override {
        SyncTest::SetUp();
        mirror(Json::array({{{"path", "D"}, {"type", "folder"}},
                            {{"path", "D/a.txt"}, {"type", "file"}, {"content", "alpha"}},
                            {{"path", "b.txt"}, {"type", "file"}, {"content", "beta"}}}));
        share::ScreenHooks hooks;
        // The hooks lock mutex_, but the tests set current_ and read the recorded vectors without
        // it. That relies on a command having finished with its hooks by the time it returns.
        hooks.current_screen = [this] {
            std::lock_guard lock(mutex_);
            return current_;
        };
        hooks.open_share_screen = [this](const std::string& screen, const Json& record,
                                         bool from_tray) {
            std::lock_guard lock(mutex_);
            opened_.push_back({{"screen", screen}, {"record", record}, {"from_tray", from_tray}});
        };
        hooks.open_folder = [this](const fs::path& folder) {
            std::lock_guard lock(mutex_);
            folders_opened_.push_back(folder);
        };
        share::set_screen_hooks(hooks);
        bridge_->clear();
    }
    // The recorders capture this fixture, so empty hooks must replace them before it is destroyed;
    // a later call would otherwise reach a dead object.
    void TearDown() override {
        share::set_screen_hooks({});
        SyncTest::TearDown();
    }

    // The objects array holds a single string. A selection of several items is one string of paths
    // joined by commas, such as "/x/a.txt,/x/b.txt", not several array elements.
    static Json command(const std::string& cmd, const std::string& objects) {
        return Json{{"cmd", cmd}, {"data", {{"objects", Json::array({objects})}}}};
    }
    // count(*) yields one row even when nothing matches, so indexing [0][0] holds and an event
    // that was never recorded reads as 0.
    std::int64_t analytics(const std::string& name) {
        return database::DesktopDB::get_instance()
            ->select_query("SELECT count(*) FROM analytics WHERE event_name=?", {name})[0][0]
            .as_int();
    }
    void set_enterprise(const std::optional<std::string>& info) {
        database::DesktopDB::get_instance()->update_query(
            "UPDATE users SET oc_ent_info=? WHERE user_id=?",
            {info ? database::Value(*info) : database::Value(), user_});
    }
    // Gives the arguments of each notify call since the bridge was last cleared, so a test that
    // loops over cases has to clear it between them.
    std::vector<Json> notes() const {
        std::vector<Json> out;
        for (const auto& c : bridge_->calls_of("notify")) out.push_back(c.args);
        return out;
    }

    std::mutex mutex_;
    std::string current_ = "setting_screen";
    std::vector<Json> opened_;
    std::vector<fs::path> folders_opened_;
};

// Each refusal tells the user as the table says and opens nothing.
TEST_F(ShareCommand, RefusalsNotifyAndOpenNothing) {
    struct Case {
        const char* what;
        std::string current;
        std::string cmd;
        std::string objects;
        const char* title;
        const char* text;
        int icon;
    };
    const std::string a = (sync_root() / "D" / "a.txt").string();
    const std::string b = (sync_root() / "b.txt").string();
    // In the first case the command is 0xA2, yet the expected title is "Private Share": it goes
    // with the peershare screen already open, not with the link that was asked for. The last path
    // is never created, so it has no record to share.
    const std::vector<Case> cases = {
        {"a share screen is open", "peershare", "0xA2", a, "Private Share",
         "Share already in progress. Close the current process and try again", 48},
        {"two items", "orva_cloud_tray", "0xA1", a + "," + b, "Private Share",
         "Multiple selection not allowed for share", 48},
        {"an item not in the cloud", "orva_cloud_tray", "0xA2",
         (sync_root() / "local-only.txt").string(), "Public Share",
         "Selected file/folder cannot be shared with OrvaCloud.", 16},
    };
    // Clearing the bridge for each case makes the count of one note belong to that case alone. The
    // ASSERT on the count guards the n[0] reads below it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bridge_->clear();
        current_ = c.current;
        share::process_orvacloud_share(command(c.cmd, c.objects));
        const auto n = notes();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0]["title"], c.title);
        EXPECT_EQ(n[0]["message"], c.text);
        EXPECT_EQ(n[0]["icon_code"], c.icon);
    }
    // opened_ is not cleared inside the loop, so this one check covers all three refusals. Counts
    // cannot be negative, so a sum of 0 below means that neither event was recorded.
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(analytics("User_PeerShare_Clicks") + analytics("User_ShareLink_Clicks"), 0);
}

// Covers both commands and both kinds of item: 0xA1 leads to peershare with a file, 0xA2 to
// openlink with a folder, whose record has the type FR. Each adds one click under its own event
// name.
TEST_F(ShareCommand, OpensTheShareScreenWithTheItemsRecord) {
    // The screen reported as current decides from_tray: orva_cloud_tray gives true for the first
    // command, setting_screen gives false for the second.
    current_ = "orva_cloud_tray";
    share::process_orvacloud_share(command("0xA1", (sync_root() / "D" / "a.txt").string()));
    current_ = "setting_screen";
    share::process_orvacloud_share(command("0xA2", (sync_root() / "D").string()));
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[0]["screen"], "peershare");
    EXPECT_EQ(opened_[0]["record"]["objectName"], "a.txt");
    EXPECT_EQ(opened_[0]["record"]["objectKey"], key_of("D/a.txt"));
    EXPECT_EQ(opened_[0]["from_tray"], true);
    EXPECT_EQ(opened_[1]["screen"], "openlink");
    EXPECT_EQ(opened_[1]["record"]["objectType"], "FR");
    EXPECT_EQ(opened_[1]["from_tray"], false);
    EXPECT_EQ(analytics("User_PeerShare_Clicks"), 1);
    EXPECT_EQ(analytics("User_ShareLink_Clicks"), 1);
    EXPECT_TRUE(notes().empty());
    // No enterprise information: no profile request.
    EXPECT_TRUE(double_->requests("userProfileAPI").empty());
}

TEST_F(ShareCommand, SelectiveSyncRefusesAnItemThatIsNotSynced) {
    set_selective(true, true);
    // There is no WHERE clause, so each row is written: the comparison gives 1 for b.txt and 0 for
    // the others, which leaves b.txt as the only item marked for sync.
    database::DesktopDB::get_instance()->update_query(
        "UPDATE object_metadata SET is_sync_enable=(object_name='b.txt')");
    // The refused item goes first and the marked one second, so one note and one opened screen
    // together show that the refusal does not hold up the next command.
    share::process_orvacloud_share(command("0xA1", (sync_root() / "D" / "a.txt").string()));
    share::process_orvacloud_share(command("0xA1", (sync_root() / "b.txt").string()));
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0]["message"],
              "Selected file/folder cannot be shared. Sync the file/folder to share with "
              "OrvaCloud.");
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0]["record"]["objectName"], "b.txt");
}

// An enterprise account asks the service for its switches: a public link
// only where they allow it (a profile without them does not), a private
// share always; a failed request opens nothing and tells nothing.
TEST_F(ShareCommand, EnterpriseSwitchesGatePublicLinks) {
    const std::string b = (sync_root() / "b.txt").string();
    struct Case {
        const char* what;
        Json profile_answer;
        std::string cmd;
        bool opens;
        bool restricted_note;
    };
    // The allowing answer uses a lower-case "y" and the refusing one an upper-case "N"; the third
    // answer has no ocEntInfo at all.
    const Json y{{"status", 200}, {"body", {{"ocEntInfo", {{"isAllowPublicShare", "y"}}}}}};
    const Json n{{"status", 200}, {"body", {{"ocEntInfo", {{"isAllowPublicShare", "N"}}}}}};
    const Json none{{"status", 200}, {"body", {{"firstName", "Ravi"}}}};
    const Json failed{{"status", 500}, {"code", "X"}};
    const std::vector<Case> cases = {
        {"allowed", y, "0xA2", true, false},
        {"not allowed", n, "0xA2", false, true},
        {"no switches in the profile", none, "0xA2", false, true},
        {"private share when links are not allowed", n, "0xA1", true, false},
        {"profile request fails", failed, "0xA2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both recorders are emptied because the checks below are per case. For the failed request
        // both counts must be 0, which sets it apart from a refusal, where one note is expected.
        opened_.clear();
        bridge_->clear();
        // The answer is stored: each case starts from an enterprise row.
        set_enterprise("{\"entId\": \"E1\"}");
        double_->control("POST", "/__control/script",
                         Json{{"route", "userProfileAPI"},
                              {"answers", Json::array({c.profile_answer})},
                              {"replace", true}}
                             .dump());
        share::process_orvacloud_share(command(c.cmd, b));
        EXPECT_EQ(opened_.size(), c.opens ? 1u : 0u);
        const auto n = notes();
        ASSERT_EQ(n.size(), c.restricted_note ? 1u : 0u);
        if (c.restricted_note) {
            EXPECT_EQ(n[0]["message"], "Public sharing is restricted for your organization.");
        }
    }
}

// A command without data throws to the caller, for the share and the move alike, whereas an empty
// objects array is a share of nothing: it returns without an exception and without a note.
TEST_F(ShareCommand, MalformedCommandsFailToTheServer) {
    EXPECT_ANY_THROW(share::process_orvacloud_share(Json{{"cmd", "0xA1"}}));
    share::process_orvacloud_share(Json{{"cmd", "0xA1"}, {"data", {{"objects", Json::array()}}}});
    EXPECT_TRUE(notes().empty());
    EXPECT_ANY_THROW(share::process_orvacloud_move(Json{{"cmd", "0xA0"}}));
}

// ---- the move ----

class MoveCommand : public ShareCommand {
protected:
    // The docs folder lies next to holder(), not in it, so these paths are outside the sync folder
    // and also outside the folder that contains it.
    fs::path outside(const std::string& rel) const { return holder().parent_path() / "docs" / rel; }
    std::vector<std::string> log_with(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& l : log_lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
};

// The inside item b.txt stands second of four, so the arrival of F and s.txt proves that skipping
// it does not end the command.
TEST_F(MoveCommand, MovesOutsideItemsInOrderAndSkipsInsideOnes) {
    write_file(outside("x.txt"), "x");
    write_file(outside("F/inner.txt"), "inner");
    // A sibling whose name merely begins with the sync folder's is outside.
    const fs::path sibling = fs::path(sync_root().string() + "-old") / "s.txt";
    write_file(sibling, "s");
    const std::string selection = outside("x.txt").string() + "," +
                                  (sync_root() / "b.txt").string() + "," + outside("F").string() +
                                  "," + sibling.string();
    share::process_orvacloud_move(command("0xA0", selection));

    EXPECT_EQ(read_file(sync_root() / "x.txt"), "x");
    EXPECT_EQ(read_file(sync_root() / "F" / "inner.txt"), "inner");
    EXPECT_EQ(read_file(sync_root() / "s.txt"), "s");
    EXPECT_FALSE(fs::exists(outside("x.txt")));
    EXPECT_FALSE(fs::exists(outside("F")));
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_EQ(read_file(sync_root() / "b.txt"), "beta");
    EXPECT_EQ(log_with("already exists inside OrvaCloud").size(), 1u);
    // The folder is opened and the click recorded once per command, not once per item: three items
    // moved here, and both counts are 1.
    ASSERT_EQ(folders_opened_.size(), 1u);
    EXPECT_EQ(folders_opened_[0], sync_root());
    EXPECT_EQ(analytics("User_MovetoOrvaCloud_Clicks"), 1);
    auto lines = log_with(" moved to ");
    ASSERT_EQ(lines.size(), 1u);
    // The single log line quotes the whole selection as it was given, the skipped b.txt included,
    // followed by the target of the last item moved, s.txt.
    EXPECT_NE(lines[0].find(selection + " moved to " + (sync_root() / "s.txt").string()),
              std::string::npos);
}

TEST_F(MoveCommand, NothingOutsideTellsTheUserAndRecordsNothing) {
    share::process_orvacloud_move(
        command("0xA0", (sync_root() / "b.txt").string() + "," + (sync_root() / "D").string()));
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0]["message"], "Please select files/folders outside OrvaCloud folder");
    EXPECT_TRUE(folders_opened_.empty());
    EXPECT_EQ(analytics("User_MovetoOrvaCloud_Clicks"), 0);
}

// A clash never replaces or nests: the moved item takes a free name, the
// user is told, and what was in the sync folder stays as it was.
TEST_F(MoveCommand, ClashesTakeAFreeName) {
    write_file(outside("b.txt"), "other beta");
    write_file(outside("D/a.txt"), "other alpha");
    share::process_orvacloud_move(
        command("0xA0", outside("b.txt").string() + "," + outside("D").string()));
    // For a file the number goes before the extension, "b (1).txt"; for a folder it goes at the
    // end, "D (1)". Each clash brings its own note, hence two, but the command still counts as one
    // click.
    EXPECT_EQ(read_file(sync_root() / "b.txt"), "beta");
    EXPECT_EQ(read_file(sync_root() / "b (1).txt"), "other beta");
    EXPECT_EQ(read_file(sync_root() / "D" / "a.txt"), "alpha");
    // Moving a folder onto an existing one of the same name could put it inside, as D/D; this
    // rules that out.
    EXPECT_FALSE(fs::exists(sync_root() / "D" / "D"));
    EXPECT_EQ(read_file(sync_root() / "D (1)" / "a.txt"), "other alpha");
    EXPECT_EQ(notes().size(), 2u);
    EXPECT_EQ(analytics("User_MovetoOrvaCloud_Clicks"), 1);
}

// The move would put a folder inside its own subtree. The command is expected to log the
// exception, leave the tree in place and record no click.
TEST_F(MoveCommand, AFolderHoldingTheSyncFolderIsNotMoved) {
    share::process_orvacloud_move(command("0xA0", holder().string()));
    EXPECT_TRUE(fs::exists(sync_root() / "b.txt"));
    EXPECT_EQ(log_with("Exception occurred during 'Move to OrvaCloud'").size(), 1u);
    EXPECT_EQ(analytics("User_MovetoOrvaCloud_Clicks"), 0);
}

// Another file system: the copy keeps content, times and links, and a copy
// that fails half-way leaves the source whole and nothing in or beside the
// sync folder.
TEST_F(MoveCommand, AcrossFileSystemsCopiesWholeOrNothing) {
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    // A rename works only within one file system, so the test needs two different device numbers
    // to reach the copying path. Where /dev/shm is absent or shares the device, it is skipped.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(holder().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    TempDir other_fs_probe;  // keeps names unique
    const fs::path src = shm / ("oc-move-" + other_fs_probe.path().filename().string());
    fs::remove_all(src);
    write_file(src / "G" / "one.txt", "one");
    // The link target is relative, so it still resolves after the move, and is_symlink below looks
    // at the link itself: a copy of the file it points to would fail.
    fs::create_symlink("one.txt", src / "G" / "link");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // The time is set after the write, which would otherwise reset it. Two days back, it cannot be
    // mistaken for the time of a fresh copy.
    fs::last_write_time(src / "G" / "one.txt", old_time);
    write_file(src / "H" / "two.txt", "two");
    ASSERT_EQ(::mkfifo((src / "H" / "pipe").c_str(), 0600), 0);  // cannot be copied

    share::process_orvacloud_move(
        command("0xA0", (src / "G").string() + "," + (src / "H").string()));

    EXPECT_EQ(read_file(sync_root() / "G" / "one.txt"), "one");
    EXPECT_TRUE(fs::is_symlink(sync_root() / "G" / "link"));
    EXPECT_EQ(fs::last_write_time(sync_root() / "G" / "one.txt"), old_time);
    EXPECT_FALSE(fs::exists(src / "G"));
    // The failed one.
    EXPECT_EQ(read_file(src / "H" / "two.txt"), "two");
    EXPECT_FALSE(fs::exists(sync_root() / "H"));
    // Looks for leftovers of the failed copy directly beside the sync folder. The test's own
    // source folder is also named oc-move-, but without the leading dot and under /dev/shm, so it
    // cannot match.
    for (const auto& e : fs::directory_iterator(holder())) {
        EXPECT_EQ(e.path().filename().string().find(".oc-move-"), std::string::npos) << e.path();
    }
    EXPECT_EQ(log_with("Exception occurred during 'Move to OrvaCloud'").size(), 1u);
    fs::remove_all(src);
}

}  // namespace
}  // namespace orvacloud::testing
