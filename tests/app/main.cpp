// The widget tests run inside the client's own QApplication, offscreen.
#include <gtest/gtest.h>

#include "app/entry.h"
#include "support/watchdog.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    orvacloud::testing::install_test_watchdog();
    orvacloud::main::OrvaCloudApplication app(argc, argv);
    orvacloud::main::OrvaCloudApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
