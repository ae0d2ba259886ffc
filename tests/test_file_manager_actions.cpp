// The Linux file managers' right-click actions, installed as the client
// installs them and run as each file manager runs them: Nautilus starts the
// script with the selected names in its current folder and their whole
// paths in an environment variable, Nemo fills its Exec line's %F with
// quoted paths, and KDE passes each path as one argument.  The selection
// reaches the client's command server through the handler program, and the
// command does its work on the signed-in user's sync folder, whose records
// came from the service double.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <optional>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "command_server/command_server.h"
#include "menu_commands/menu_commands.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/startup.h"
#include "shared_state/config.h"
#include "support/sync_env.h"
#include "utils/shell.h"

extern char** environ;

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;

// Runs `argv` in `cwd` with `extra` added to the environment; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& cwd,
        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env_text(extra);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of `key` in the group `[group]` of a desktop-style file.
std::string entry(const std::string& text, const std::string& group, const std::string& key) {
    bool in_group = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            in_group = line == "[" + group + "]";
        } else if (in_group && line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// Nemo's Quote=single: each path in single quotes, a quote inside closed,
// escaped and reopened.
std::string single_quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class FileManagerActions : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        mirror(Json::array(
            {{{"path", "Reports 2026"}, {"type", "folder"}},
             {{"path", "Reports 2026/Q1 plan.txt"}, {"type", "file"}, {"content", "plan"}},
             {{"path", "Fotos Ærø"}, {"type", "folder"}},
             {{"path", "Fotos Ærø/Strand på Ærø.jpg"}, {"type", "file"}, {"content", "jpeg"}}}));
        share::ScreenHooks hooks;
        hooks.current_screen = [] { return std::string("orva_cloud_tray"); };
        hooks.open_share_screen = [this](const std::string& screen, const Json& record, bool) {
            std::lock_guard lock(mutex_);
            opened_.push_back({{"screen", screen}, {"record", record}});
        };
        hooks.open_folder = [](const fs::path&) {};
        share::set_screen_hooks(hooks);

        command_server::CommandServer::Options options;
        options.signed_in = [] { return true; };
        options.sync_folder = [this] { return sync_root(); };
        // The handler program, started by the actions, finds this server's
        // socket in a runtime folder of the test's own.
        runtime_ = app_files().parent_path() / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
        if (old_runtime != nullptr) saved_runtime_ = old_runtime;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        options.socket_file = command_server::socket_path();
        ASSERT_TRUE(server_.start(options));

        // What the client registers once the sync folder is known.
        initialize::set_config_key("contextMenuExeName", "oc-context-menu");
        const auto values = utils::shell_values("2.00.21~1.8", fs::path(ORVACLOUD_HANDLER_DIR));
        ASSERT_TRUE(values);
        utils::register_shell_integration(sync_root().string(), *values);
    }
    void TearDown() override {
        server_.stop();
        if (saved_runtime_) {
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        share::set_screen_hooks({});
        SyncTest::TearDown();
    }

    // Waits (bounded) until the server has handled `n` messages.
    bool handled(int n) {
        for (int i = 0; i < 1000; ++i) {
            const auto c = server_.counts();
            if (c.served + c.dropped + c.failed >= n) return c.dropped == 0 && c.failed == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    Json opened(std::size_t i) {
        std::lock_guard lock(mutex_);
        return i < opened_.size() ? opened_[i] : Json();
    }
    const desktop::MenuCommand& command(const std::string& code) {
        static const std::vector<desktop::MenuCommand> all = {
            {"0xA0", "orvacloud-move", "Move to OrvaCloud", true},
            {"0xA1", "orvacloud-private-share", "Private Share", false},
            {"0xA2", "orvacloud-share-link", "Share as Link", false}};
        for (const auto& c : all) {
            if (c.code == code) return c;
        }
        throw std::invalid_argument(code);
    }

    command_server::CommandServer server_;
    fs::path runtime_;
    std::optional<std::string> saved_runtime_;
    std::mutex mutex_;
    std::vector<Json> opened_;
};

TEST_F(FileManagerActions, NautilusScriptMovesTheSelectedNamesIntoTheSyncFolder) {
    const fs::path folder = holder().parent_path() / "Documents" / "Mine $HOME `x`";
    const std::vector<std::string> names = {"two words.txt", "Ærø 'quoted'.txt", "line\nbreak.txt"};
    std::string listed;
    std::vector<std::string> argv = {desktop::nautilus_script_path(command("0xA0")).string()};
    for (const auto& name : names) {
        write_file(folder / name, name);
        argv.push_back(name);
        listed += (folder / name).string() + "\n";
    }
    ASSERT_EQ(run(argv, folder, {"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + listed}), 0);
    ASSERT_TRUE(handled(1));
    for (const auto& name : names) {
        EXPECT_EQ(read_file(sync_root() / name), name) << name;
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }

    // Without arguments, the list of whole paths stands in.
    write_file(folder / "listed only.txt", "listed");
    ASSERT_EQ(run({argv[0]}, folder,
                  {"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + (folder / "listed only.txt").string() +
                   "\n"}),
              0);
    ASSERT_TRUE(handled(2));
    EXPECT_EQ(read_file(sync_root() / "listed only.txt"), "listed");
}

TEST_F(FileManagerActions, NemoActionSharesTheSelectedItemPrivately) {
    const std::string text = read_file(desktop::nemo_action_path(command("0xA1")));
    EXPECT_EQ(entry(text, "Nemo Action", "Selection"), "s");
    EXPECT_EQ(entry(text, "Nemo Action", "Quote"), "single");
    std::string exec = entry(text, "Nemo Action", "Exec");
    const auto at = exec.find("%F");
    ASSERT_NE(at, std::string::npos) << exec;
    const fs::path item = sync_root() / "Reports 2026" / "Q1 plan.txt";
    exec.replace(at, 2, single_quoted(item.string()));
    ASSERT_EQ(run({"/bin/sh", "-c", exec}, holder()), 0);
    ASSERT_TRUE(handled(1));
    EXPECT_EQ(opened(0)["screen"], "peershare");
    EXPECT_EQ(opened(0)["record"]["objectName"], "Q1 plan.txt");
    EXPECT_EQ(opened(0)["record"]["objectKey"], key_of("Reports 2026/Q1 plan.txt"));
}

TEST_F(FileManagerActions, KdeServiceMenuSharesTheSelectedItemAsALink) {
    const fs::path file = desktop::kde_service_menu_path(command("0xA2"));
    EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none);
    const std::string text = read_file(file);
    EXPECT_EQ(entry(text, "Desktop Entry", "X-KDE-ServiceTypes"), "KonqPopupMenu/Plugin");
    EXPECT_EQ(entry(text, "Desktop Entry", "MimeType"), "all/all;");
    EXPECT_EQ(entry(text, "Desktop Entry", "X-KDE-MaxNumberOfUrls"), "1");
    const std::string exec = entry(text, "Desktop Action run", "Exec");
    // The program in double quotes, then %F: KDE gives each path as its own argument.
    ASSERT_EQ(exec.front(), '"');
    const auto close = exec.find('"', 1);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(exec.substr(close + 1), " %F");
    const fs::path item = sync_root() / "Fotos Ærø" / "Strand på Ærø.jpg";
    ASSERT_EQ(run({exec.substr(1, close - 1), item.string()}, holder()), 0);
    ASSERT_TRUE(handled(1));
    EXPECT_EQ(opened(0)["screen"], "openlink");
    EXPECT_EQ(opened(0)["record"]["objectName"], "Strand på Ærø.jpg");
    EXPECT_EQ(opened(0)["record"]["objectKey"], key_of("Fotos Ærø/Strand på Ærø.jpg"));
}

// Logout takes every action and the side-pane entry away; the exit keeps
// the move, as the share commands need the running client.
TEST_F(FileManagerActions, LogoutRemovesEveryActionAndExitKeepsTheMove) {
    EXPECT_TRUE(desktop::has_bookmark(sync_root()));
    utils::remove_shell_integration(false);
    EXPECT_TRUE(fs::exists(desktop::nautilus_script_path(command("0xA0"))));
    for (const char* code : {"0xA1", "0xA2"}) {
        EXPECT_FALSE(fs::exists(desktop::nautilus_script_path(command(code))));
        EXPECT_FALSE(fs::exists(desktop::nemo_action_path(command(code))));
        EXPECT_FALSE(fs::exists(desktop::kde_service_menu_path(command(code))));
    }
    EXPECT_TRUE(desktop::has_bookmark(sync_root()));
    utils::remove_shell_integration(true);
    EXPECT_FALSE(fs::exists(desktop::nautilus_script_path(command("0xA0")).parent_path()));
    EXPECT_FALSE(fs::exists(desktop::nemo_action_path(command("0xA0"))));
    EXPECT_FALSE(fs::exists(desktop::kde_service_menu_path(command("0xA0"))));
    EXPECT_FALSE(desktop::has_bookmark(sync_root()));
}

// What an uninstaller runs: the client's uninstall step takes the actions,
// their launchers and the side-pane entry away, and leaves the user's
// other bookmarks.
TEST_F(FileManagerActions, UninstallRemovesEveryEntry) {
    const auto bookmarks = read_file(desktop::bookmarks_file());
    write_file(desktop::bookmarks_file(), "file:///home/asha/Music\n" + bookmarks);
    ASSERT_EQ(
        run({(fs::path(ORVACLOUD_HANDLER_DIR) / "orvacloud").string(), "--uninstall"}, holder()),
        0);
    for (const char* code : {"0xA0", "0xA1", "0xA2"}) {
        EXPECT_FALSE(fs::exists(desktop::nautilus_script_path(command(code))));
        EXPECT_FALSE(fs::exists(desktop::nemo_action_path(command(code))));
        EXPECT_FALSE(fs::exists(desktop::kde_service_menu_path(command(code))));
    }
    EXPECT_TRUE(fs::is_empty(platform::app_folder() / "file-manager"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()), "file:///home/asha/Music\n");
}

// Every file and folder under `roots`, by its path, with a file's content.
std::map<std::string, std::string> listing(const std::vector<fs::path>& roots) {
    std::map<std::string, std::string> out;
    for (const auto& root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            out[e.path().string()] = e.is_directory() ? "(folder)" : read_file(e.path());
        }
    }
    return out;
}

class Uninstall : public FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data_ = d;
        initialize::set_config_key("contextMenuExeName", "oc-context-menu");
    }
    void TearDown() override {
        if (saved_data_) ::setenv("XDG_DATA_HOME", saved_data_->c_str(), 1);
        FreshEnvironment::TearDown();
    }
    std::optional<std::string> saved_data_;
};

// What the client writes into the desktop's folders, at sign-in (the
// file-manager actions, the side-pane bookmark) and for the start at login,
// goes again with `orvacloud --uninstall`: the folders list as they did
// before, the user's own files (another program's action and autostart
// entry, their bookmarks) untouched and no empty folder left behind.
TEST_F(Uninstall, LeavesTheDesktopFoldersAsTheyWereBeforeTheSignIn) {
    const fs::path program = fs::path(ORVACLOUD_HANDLER_DIR) / "orvacloud";
    for (const bool users_files : {false, true}) {
        SCOPED_TRACE(users_files ? "beside the user's own files" : "in empty folders");
        const fs::path base = tmp().path() / (users_files ? "with" : "without");
        const fs::path data = base / "data";
        const fs::path config = base / "config";
        fs::create_directories(data);
        fs::create_directories(config);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (users_files) {
            write_file(config / "gtk-3.0" / "bookmarks", "file:///home/asha/Music\n");
            write_file(config / "autostart" / "notes.desktop", "[Desktop Entry]\nExec=notes\n");
            write_file(data / "nemo" / "actions" / "notes.nemo_action", "[Nemo Action]\n");
            write_file(data / "nautilus" / "scripts" / "Resize", "#!/bin/sh\n");
        }
        const auto before = listing({data, config});

        const auto values = utils::shell_values("2.00.21~1.8", fs::path(ORVACLOUD_HANDLER_DIR));
        ASSERT_TRUE(values);
        utils::register_shell_integration((base / "OrvaCloud").string(), *values);
        platform::startup::register_program(program);
        ASSERT_TRUE(fs::exists(platform::startup::autostart_entry()));
        ASSERT_NE(listing({data, config}), before);

        ASSERT_EQ(run({program.string(), "--uninstall"}, base), 0);
        EXPECT_EQ(listing({data, config}), before);
    }
}

}  // namespace
}  // namespace orvacloud::testing

namespace orvacloud::testing {
namespace {

namespace desktop = platform::desktop;

class SidePaneBookmark : public FreshEnvironment {};

// The user's own lines keep their text and order; only the client's line,
// known by its label, is added, moved and removed, and a folder the user
// bookmarked already is neither doubled nor taken away.
TEST_F(SidePaneBookmark, KeepsTheUsersLinesAndChangesOnlyItsOwn) {
    const std::string users =
        "file:///home/asha/Music\n"
        "file:///home/asha/Work%20Files Work\n"
        "sftp://nas.local/share NAS\n";
    write_file(desktop::bookmarks_file(), users);
    const std::filesystem::path folder = "/home/asha/Ærø Files/OrvaCloud - Asha";

    EXPECT_TRUE(desktop::add_bookmark(folder, "OrvaCloud"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()),
              users + "file:///home/asha/%C3%86r%C3%B8%20Files/OrvaCloud%20-%20Asha OrvaCloud\n");
    EXPECT_TRUE(desktop::has_bookmark(folder));
    EXPECT_FALSE(desktop::add_bookmark(folder, "OrvaCloud"));

    // The sync folder moved: its line follows, at the end.
    EXPECT_TRUE(desktop::add_bookmark("/data/OrvaCloud", "OrvaCloud"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()), users + "file:///data/OrvaCloud OrvaCloud\n");

    EXPECT_TRUE(desktop::remove_bookmarks("OrvaCloud"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()), users);
    EXPECT_FALSE(desktop::remove_bookmarks("OrvaCloud"));

    // A folder the user bookmarked (GTK encodes fewer characters) stays theirs.
    EXPECT_FALSE(desktop::add_bookmark("/home/asha/Work Files", "OrvaCloud"));
    EXPECT_FALSE(desktop::remove_bookmarks("OrvaCloud"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()), users);
}

TEST_F(SidePaneBookmark, AMissingFileIsCreatedAndNothingIsWrittenWithoutAChange) {
    EXPECT_FALSE(desktop::remove_bookmarks("OrvaCloud"));
    EXPECT_FALSE(std::filesystem::exists(desktop::bookmarks_file()));
    EXPECT_TRUE(desktop::add_bookmark("/home/asha/OrvaCloud", "OrvaCloud"));
    EXPECT_EQ(read_file(desktop::bookmarks_file()), "file:///home/asha/OrvaCloud OrvaCloud\n");
}

}  // namespace
}  // namespace orvacloud::testing

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;

class ActionsCheck : public FreshEnvironment {};

// The tray's start check writes the actions again only when one is missing,
// not executable where it must be, or starts another program or sync folder.
TEST_F(ActionsCheck, CurrentOnlyWhenEveryFileIsAsItWouldBeWritten) {
    initialize::set_config_key("contextMenuExeName", "oc-context-menu");
    write_file(tmp() / "bin" / "oc-context-menu", "");
    const auto values = utils::shell_values("2.00.21~1.8", tmp() / "bin");
    ASSERT_TRUE(values);
    const std::string sync = (tmp() / "home" / "OrvaCloud - Asha").string();
    EXPECT_FALSE(utils::shell_integration_current(sync, *values));
    utils::register_shell_integration(sync, *values);
    EXPECT_TRUE(utils::shell_integration_current(sync, *values));
    EXPECT_FALSE(utils::shell_integration_current(sync + "-moved", *values));
    auto newer = *values;
    newer.version_text = "2.1.0~1.8";
    EXPECT_FALSE(utils::shell_integration_current(sync, newer));

    const desktop::MenuCommand link{"0xA2", "orvacloud-share-link", "Share as Link", false};
    fs::permissions(desktop::kde_service_menu_path(link), fs::perms::owner_exec,
                    fs::perm_options::remove);
    EXPECT_FALSE(utils::shell_integration_current(sync, *values));
    utils::register_shell_integration(sync, *values);
    EXPECT_TRUE(utils::shell_integration_current(sync, *values));
    fs::remove(desktop::nemo_action_path(link));
    EXPECT_FALSE(utils::shell_integration_current(sync, *values));
    utils::remove_shell_integration(true);
}

}  // namespace
}  // namespace orvacloud::testing
