/*
 * Checks that the application log and the context-menu log stay apart when one process sets up
 * both, and where the menu log is placed. Records are written through each logger, then the two
 * files are read back from the test's own application folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "base/logger.h"
#include "context_menu_handler/logger.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using orvacloud::testing::read_file;

namespace {

class ShellMenuLoggerTest : public orvacloud::testing::FreshEnvironment {
protected:
    // The user id and the platform variable belong to the whole process, so they are reset here or
    // they would carry over into the next test.
    void TearDown() override {
        log_params.set_userid("");
        ::unsetenv("ORVACLOUD_PLATFORM");
        FreshEnvironment::TearDown();
    }
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ShellMenuLoggerTest, EachRecordGoesToExactlyOneFileWhenBothAreSetUp) {
    auto folder = app_dir() / "OrvaCloud";
    logger::setup(folder);
    shell_menu_logger::setup(folder);
    shell_menu_logger::setup(folder);  // a second set-up does not double the handler
    // With an id set, a menu record that picked it up would show u-7 where the pattern below
    // demands empty brackets.
    log_params.set_userid("u-7");
    logger::logger().info("application record", &log_params);
    shell_menu_logger::logger().info("menu record");
    shell_menu_logger::logger().debug("menu debug");

    auto app = read_file(folder / "oc-desktop.log");
    auto menu = read_file(folder / "oc-context-menu.log");
    EXPECT_EQ(count(app, "application record"), 1u);
    EXPECT_EQ(count(app, "menu record"), 0u);
    EXPECT_EQ(count(menu, "menu record"), 1u);
    EXPECT_EQ(count(menu, "application record"), 0u);
    EXPECT_EQ(count(menu, "menu debug"), 0u);
    // The handler program has no shared user id: its records carry none.
    EXPECT_TRUE(std::regex_match(
        menu,
        std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[INFO\] \[\] \[menu record\] \n)")))
        << menu;
    EXPECT_NE(&shell_menu_logger::logger(), &logger::logger());
}

TEST_F(ShellMenuLoggerTest, FolderComesFromLocalAppDataOnEveryPlatform) {
    ::setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // The platform is set to darwin, yet the folder stays the same.
    EXPECT_EQ(shell_menu_logger::log_filepath(), app_dir() / "OrvaCloud");
    shell_menu_logger::setup();
    shell_menu_logger::logger().info("from the handler program");
    EXPECT_EQ(shell_menu_logger::log_filename(), app_dir() / "OrvaCloud" / "oc-context-menu.log");
    EXPECT_NE(read_file(shell_menu_logger::log_filename()).find("from the handler program"),
              std::string::npos);
    EXPECT_EQ(shell_menu_logger::fh()->filename(), shell_menu_logger::log_filename());
}
