// The widget tests run inside the client's own QApplication, offscreen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/entry.h"
#include "support/watchdog.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may write into the real user's folders (the file
    // managers' actions, the side-pane bookmarks, the start at login).
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvacloud-app-tests-home-XXXXXX").string();
    if (char* home = ::mkdtemp(tmpl.data())) {
        ::setenv("XDG_DATA_HOME", home, 1);
        ::setenv("XDG_CONFIG_HOME", home, 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    orvacloud::testing::install_test_watchdog();
    orvacloud::main::OrvaCloudApplication app(argc, argv);
    orvacloud::main::OrvaCloudApplication::setQuitOnLastWindowClosed(false);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
