#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/secret_store.h"
#include "support/watchdog.h"

int main(int argc, char** argv) {
    // Nothing a test does may write into the real user's folders.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvacloud-tests-home-XXXXXX").string();
    if (char* home = ::mkdtemp(tmpl.data())) {
        ::setenv("LOCALAPPDATA", home, 1);
        ::setenv("XDG_DATA_HOME", home, 1);
        ::setenv("XDG_CONFIG_HOME", home, 1);
    }
    // Tests never reach the desktop's real keyring.
    orvacloud::platform::use_file_secret_store(true);
    ::testing::InitGoogleTest(&argc, argv);
    orvacloud::testing::install_test_watchdog();
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
