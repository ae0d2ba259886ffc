# The application side: the shell, the screen manager, the UI utilities and
# the screens (Qt Widgets), the orvacloud program and the widget tests.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

add_library(orvacloud_app STATIC
  # ui/: the Qt side of the UI bridge, the screen manager, reusable widgets,
  # popups and screens.  They reach the core through client/ and base/ only.
  src/ui/bridge/graphics.cpp
  src/ui/bridge/ui_thread.cpp
  src/ui/shell/root.cpp
  src/ui/shell/screen.cpp
  src/ui/kit/banners.cpp
  src/ui/kit/box_shadow.cpp
  src/ui/kit/calendar.cpp
  src/ui/kit/carousel.cpp
  src/ui/kit/hover.cpp
  src/ui/kit/icon_font.cpp
  src/ui/kit/illustration.cpp
  src/ui/kit/look.cpp
  src/ui/kit/markup.cpp
  src/ui/kit/otp_input.cpp
  src/ui/kit/overlay.cpp
  src/ui/kit/sign_in_step.cpp
  src/ui/kit/text_inputs.cpp
  src/ui/kit/ui_utils.cpp
  src/ui/kit/window_size.cpp
  src/ui/popups/plan_popups.cpp
  src/ui/popups/popups.cpp
  src/ui/popups/promotions_pop.cpp
  src/ui/popups/share_pop.cpp
  src/ui/screens/backup_picker/backup_picker_screen.cpp
  src/ui/screens/faultwin/faultwin_screen.cpp
  src/ui/screens/home_loc/home_loc_screen.cpp
  src/ui/screens/folder_picker/folder_picker_screen.cpp
  src/ui/screens/folder_picker/folder_selection.cpp
  src/ui/screens/message/message_screen.cpp
  src/ui/screens/openlink/openlink_screen.cpp
  src/ui/screens/peershare/peershare_model.cpp
  src/ui/screens/peershare/peershare_screen.cpp
  src/ui/screens/login/login_screen.cpp
  src/ui/screens/orva_cloud_tray/tray_screen.cpp
  src/ui/screens/orvaid/orvaid_screen.cpp
  src/ui/screens/otp/otp_screen.cpp
  src/ui/screens/qr_mark/qr_mark_screen.cpp
  src/ui/screens/registry.cpp
  src/ui/screens/trivia/trivia_screen.cpp
  src/ui/screens/updatewin/updatewin_screen.cpp
  src/ui/screens/setting_screen/setting_account.cpp
  src/ui/screens/setting_screen/setting_screen.cpp
  src/ui/screens/setting_screen/setting_selective.cpp
  src/ui/screens/setting_screen/setting_about.cpp
  src/ui/shell/host.cpp
  # app/: the application object, start-up, lifecycle seams, the network
  # gate, display changes and the program's main.
  src/app/app.cpp
  src/app/share_hooks.cpp
  src/app/display.cpp
  src/app/window_map.cpp
  src/app/entry.cpp
  src/app/lifecycle.cpp
  src/app/network_gate.cpp
  src/app/sign_in.cpp
  src/app/start_gate.cpp
  src/app/startup.cpp)
# The look's pictures that its style sheet names (":/look/...").
qt_add_resources(orvacloud_app look PREFIX /look BASE resource/look FILES resource/look/check.png)
# The QR sign-in code is drawn in memory from its id.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The main window's map state on the X display (app/window_map).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(orvacloud_app PUBLIC orvacloud_core Qt6::Widgets Qt6::Gui Qt6::Core
  PkgConfig::QRENCODE PkgConfig::XCB)
# Screens and widgets may declare Q_OBJECT signals and slots.  The core's
# logger has a member named emit: Qt's keyword macros stay off (use
# Q_SIGNALS, Q_SLOTS and Q_EMIT).
set_target_properties(orvacloud_app PROPERTIES AUTOMOC ON)
target_compile_definitions(orvacloud_app PUBLIC QT_NO_KEYWORDS)
target_precompile_headers(orvacloud_app PRIVATE
  <QWidget> <QLabel> <QTimer> <QString> <nlohmann/json.hpp> <filesystem> <functional>)

add_executable(orvacloud src/launcher/main.cpp)
target_link_libraries(orvacloud PRIVATE orvacloud_app)

# The context-menu handler program: sends the file manager's verb to the
# running client.
add_executable(oc-context-menu src/context_menu_handler/main.cpp)
target_link_libraries(oc-context-menu PRIVATE orvacloud_core)
# The file-manager action tests start it as the file managers do, and the
# client's uninstall step.
if(TARGET orvacloud_tests)
  add_dependencies(orvacloud_tests oc-context-menu orvacloud)
  target_compile_definitions(orvacloud_tests PRIVATE
    ORVACLOUD_HANDLER_DIR="$<TARGET_FILE_DIR:oc-context-menu>")
endif()

# Saves what an X display shows (looking at the client under Xvfb).
add_executable(orvacloud-screenshot tests/tools/screenshot.cpp)
target_link_libraries(orvacloud-screenshot PRIVATE Qt6::Gui)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(GTest REQUIRED)
  if(ORVACLOUD_WIDGET_TESTS)
    file(GLOB_RECURSE ORVACLOUD_APP_TEST_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/tests/app/*.cpp)
    add_executable(orvacloud_app_tests ${ORVACLOUD_APP_TEST_SOURCES})
    set_target_properties(orvacloud_app_tests PROPERTIES AUTOMOC ON)
    target_include_directories(orvacloud_app_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    orvacloud_test_code(orvacloud_app_tests)
    target_link_libraries(orvacloud_app_tests PRIVATE orvacloud_app orvacloud_test_support
      GTest::gtest GTest::gmock)
    target_precompile_headers(orvacloud_app_tests PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <QWidget> <QLabel> <QTimer> <QString>
      <nlohmann/json.hpp> <filesystem> <functional> <string> <vector>)
  endif()
  # Writes resource/uix/orvacloud.ico and orvacloud.png from the cloud the kit draws.
  add_executable(orvacloud-make-icon EXCLUDE_FROM_ALL tests/tools/make_icon.cpp)
  target_link_libraries(orvacloud-make-icon PRIVATE orvacloud_app)
  # The desktop checks: the client on a real X display with a window
  # manager (tests/desktop/xsession.sh starts Xvfb and openbox for each).
  # Sanitized builds leave them out: they measure the client's idle
  # processor time and its screens, not its memory.
  if(NOT ORVACLOUD_SANITIZE AND NOT ORVACLOUD_TSAN)
    file(GLOB ORVACLOUD_DESKTOP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop/*.cpp)
    add_executable(orvacloud_desktop_tests ${ORVACLOUD_DESKTOP_TEST_SOURCES}
      tests/app/app_fixture.cpp)
    target_include_directories(orvacloud_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    orvacloud_test_code(orvacloud_desktop_tests)
    # The screen checks read the windows' pictures back from the X server.
    target_link_libraries(orvacloud_desktop_tests PRIVATE orvacloud_app orvacloud_test_support
      GTest::gtest PkgConfig::XCB)
    add_dependencies(orvacloud_desktop_tests oc-context-menu)
    target_compile_definitions(orvacloud_desktop_tests PRIVATE
      ORVACLOUD_CONTEXT_MENU="$<TARGET_FILE:oc-context-menu>")
    set(xsession ${CMAKE_SOURCE_DIR}/tests/desktop/xsession.sh)
    add_test(NAME DesktopJourney COMMAND bash ${xsession} 1366x768
      $<TARGET_FILE:orvacloud_desktop_tests> --gtest_filter=DesktopJourney.*)
    foreach(size 1366x768 2560x1440)
      add_test(NAME DesktopLayout.${size} COMMAND bash ${xsession} ${size}
        $<TARGET_FILE:orvacloud_desktop_tests>
        --gtest_filter=DesktopLayout.*:LayoutCheck.*:ScreenCheck.*:ScreenTyping.*)
      # The pictures of the screens that fail a check.
      set_tests_properties(DesktopLayout.${size} PROPERTIES
        ENVIRONMENT ORVACLOUD_CAPTURE_DIR=${CMAKE_BINARY_DIR}/desktop-captures/${size})
      add_test(NAME DesktopPopups.${size} COMMAND bash ${xsession} ${size}
        $<TARGET_FILE:orvacloud_desktop_tests> --gtest_filter=DesktopPopups.*)
    endforeach()
    # The window entered while the window manager is held still.
    add_test(NAME DesktopWindowManager COMMAND bash ${xsession} 1366x768
      $<TARGET_FILE:orvacloud_desktop_tests> --gtest_filter=DesktopWindowManager.*)
    # The README's run command with the whole client: a first sign-in through
    # the X server writes the file managers' actions into the run folder.
    add_test(NAME RunScript.SignInWritesTheFileManagerActionsAndUninstallRemovesThem
      COMMAND bash ${xsession} 1366x768 bash ${CMAKE_SOURCE_DIR}/tests/scripts/run_script_sign_in.sh
        ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    # One at a time: the journey's context-menu program reaches the client
    # on its fixed port, and the idle figures want a quiet neighbour.
    set_tests_properties(DesktopJourney DesktopLayout.1366x768 DesktopLayout.2560x1440
      RunScript.SignInWritesTheFileManagerActionsAndUninstallRemovesThem
      DesktopPopups.1366x768 DesktopPopups.2560x1440 DesktopWindowManager
      PROPERTIES RESOURCE_LOCK orvacloud_desktop TIMEOUT 300 LABELS desktop)
    # They run one after another, 2-3 minutes in all: first, beside the
    # other suites, rather than last and alone.
    set_tests_properties(DesktopJourney DesktopLayout.1366x768 DesktopLayout.2560x1440
      RunScript.SignInWritesTheFileManagerActionsAndUninstallRemovesThem
      DesktopPopups.1366x768 DesktopPopups.2560x1440 DesktopWindowManager PROPERTIES COST 1000)
    set_tests_properties(DesktopJourney PROPERTIES
      ENVIRONMENT ORVACLOUD_CAPTURE_DIR=${CMAKE_BINARY_DIR}/desktop-captures/journey)
    # The journey measures the client's processor time while it idles: no
    # other test runs beside it, whose load would be counted in the
    # client's figures (on two loaded cores its idle panel reached the
    # bound).
    set_tests_properties(DesktopJourney PROPERTIES RUN_SERIAL TRUE)
  endif()
  # A process per case for the suites whose cases can fail when run in
  # another order within one process (GTEST_SHUFFLE=1): a case leaves
  # process-wide state behind that a later one trips on.  TrayTest: the
  # network probe of a pause with the network down can still set the network
  # pause after its case ended, and a later case's one-time link then falls
  # back.
  if(ORVACLOUD_WIDGET_TESTS)
    orvacloud_add_test_suites(orvacloud_app_tests TIMEOUT 120
      ALONE TrayTest
      ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
endif()

if(ORVACLOUD_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_startup ${CMAKE_SOURCE_DIR}/bench/app/bench_startup.cpp)
  target_link_libraries(bench_startup PRIVATE orvacloud_app benchmark::benchmark)
endif()
