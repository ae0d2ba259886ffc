// The desktop checks run inside the client's own QApplication on the
// display that tests/desktop/xsession.sh gives them.
#include <gtest/gtest.h>

#include "app/entry.h"
#include "support/watchdog.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    orvacloud::testing::install_test_watchdog();
    orvacloud::main::OrvaCloudApplication app(argc, argv);
    orvacloud::main::OrvaCloudApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
