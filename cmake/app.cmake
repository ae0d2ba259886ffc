# The application side: the shell, the screen manager, the UI utilities and
# the screens (Qt Widgets), the orvacloud program and the widget tests.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

add_library(orvacloud_app STATIC
  src/root/root.cpp
  src/root/screen.cpp
  src/utils_ui/banners.cpp
  src/utils_ui/calendar.cpp
  src/utils_ui/graphics.cpp
  src/utils_ui/icon_font.cpp
  src/utils_ui/markup.cpp
  src/utils_ui/ui_utils.cpp
  src/utils_ui/window_size.cpp
  src/main/app.cpp
  src/main/box_shadow.cpp
  src/main/carousel.cpp
  src/main/display.cpp
  src/main/entry.cpp
  src/main/hover.cpp
  src/main/lifecycle.cpp
  src/main/message_screen.cpp
  src/main/network_gate.cpp
  src/main/otp_input.cpp
  src/main/plan_popups.cpp
  src/main/popups.cpp
  src/main/promotions_pop.cpp
  src/main/share_pop.cpp
  src/main/startup.cpp
  src/main/text_inputs.cpp
  src/main/ui_thread.cpp)
target_link_libraries(orvacloud_app PUBLIC orvacloud_core Qt6::Widgets Qt6::Gui Qt6::Core)
# The core's logger has a member named emit: Qt's keyword macros stay off.
target_compile_definitions(orvacloud_app PUBLIC QT_NO_KEYWORDS)
target_precompile_headers(orvacloud_app PRIVATE
  <QWidget> <QLabel> <QTimer> <QString> <nlohmann/json.hpp> <filesystem> <functional>)

add_executable(orvacloud src/launcher/main.cpp)
target_link_libraries(orvacloud PRIVATE orvacloud_app)

# Saves what an X display shows (looking at the client under Xvfb).
add_executable(orvacloud-screenshot tests/tools/screenshot.cpp)
target_link_libraries(orvacloud-screenshot PRIVATE Qt6::Gui)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(GTest REQUIRED)
  file(GLOB ORVACLOUD_APP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/app/*.cpp)
  add_executable(orvacloud_app_tests ${ORVACLOUD_APP_TEST_SOURCES})
  target_include_directories(orvacloud_app_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(orvacloud_app_tests PRIVATE orvacloud_app orvacloud_test_support
    GTest::gtest GTest::gmock)
  target_precompile_headers(orvacloud_app_tests PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <QWidget> <QLabel> <QTimer> <QString>
    <nlohmann/json.hpp> <filesystem> <functional> <string> <vector>)
  include(GoogleTest)
  gtest_discover_tests(orvacloud_app_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()

if(ORVACLOUD_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_startup ${CMAKE_SOURCE_DIR}/bench/app/bench_startup.cpp)
  target_link_libraries(bench_startup PRIVATE orvacloud_app benchmark::benchmark)
endif()
