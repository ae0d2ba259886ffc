/*
 * Sets up and takes down what a widget test runs in: a temporary installation folder, hooks in
 * place of exit, browser and notifications, and the client's shared state. That state outlives a
 * single test, so TearDown undoes what SetUp and the test left behind, ending background work
 * before the objects it uses. A test signing in calls start_service_double first, since
 * sign_in_sample_user reads its one-time password from that double. The waiting helpers run Qt's
 * event loop on the calling thread, so calls posted to it by workers are delivered while a test
 * waits.
 */
#include "app/app_fixture.h"
#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <thread>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/network_gate.h"
#include "app_phase/app_phase.h"
#include "base/database.h"
#include "client/client.h"
#include "initialize/initialize.h"
#include "lifecycle/logout.h"
#include "local_store/local_store.h"
#include "platform/secret_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/bridge/ui_thread.h"
#include "ui/kit/ui_utils.h"
#include "ui/shell/root.h"
#include "watcher/watcher.h"

namespace orvacloud::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is asked before the clock, so one that already holds gives true even with a
    // zero timeout and without any event being run.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The 20 ms limit keeps a steady flow of events from putting off the deadline check. With
        // nothing pending the call returns at once, so the short sleep below keeps the loop from
        // spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void drain_events() {
    // An event handled in one round may post another, which a later round picks up. Nothing here
    // waits for a thread still at work: that takes wait_until.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void AppTest::SetUp() {
    FreshEnvironment::SetUp();
    initialize::reset_state();
    platform::use_file_secret_store(true);
    const auto source = std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource";
    std::filesystem::create_directories(install_dir() / "resource");
    // copy_file makes no folders, so uix must exist before its pictures are copied. It also throws
    // when the target exists, so the installation folder has to be a new one.
    std::filesystem::create_directories(install_dir() / "resource" / "uix");
    for (const char* f : {"config.json", "screens_win.json", "screens_mac.json",
                          "uix/orvacloud.ico", "uix/orvacloud.png"}) {
        std::filesystem::copy_file(source / f, install_dir() / "resource" / f);
    }
    initialize::set_installation_folder(install_dir());
    initialize::set_config_file_path(install_dir() / "resource" / "config.json");
    logger::logger().add_handler(log_);
    main::set_exit_handler([this] { ++exits_; });
    main::set_end_process([](int) {});
    // Throwing keeps the code after an exit call from running, as a real exit would, and carries
    // the code in the text: 1 gives "process exit 1".
    initialize::set_exit_function(
        [](int code) { throw std::runtime_error("process exit " + std::to_string(code)); });
    main::set_network_retry_unit_ms(20);
    utils_ui::set_browser_hook([](const QString&) { return true; });
    utils_ui::set_notification_hook([](const QString&, const QString&) {});
    utils_ui::set_native_warning_hook([](const QString&, const QString&) { return false; });
    orvacloud::root::Root::history().clear();
}

void AppTest::TearDown() {
    // Workers a screen started (the tray's supervisor) end before the state goes.
    initialize::thread_state().suspend = true;
    // Workers finish first, then the calls they posted are delivered while app_ still exists.
    main::wait_for_background_work();
    drain_events();
    // So does the watcher a first listing started: its thread would read
    // the watcher's state while the process ends.
    watcher::stop_orvacloud_watcher();
    // And a logout a refused refresh started: its thread still signals the
    // logout's condition variable, which ends with the process.
    lifecycle::wait_for_logout(std::chrono::seconds(20));
    app_.reset();
    drain_events();
    main::reset_lifecycle_seams();
    utils_ui::set_browser_hook(nullptr);
    utils_ui::set_notification_hook(nullptr);
    utils_ui::set_native_warning_hook(nullptr);
    logger::logger().remove_handler(log_);
    log_params.set_userid("");
    initialize::app().reset();
    app_phase::AppPhase::close_instance();
    initialize::release_instance_lock();
    initialize::reset_state();
    FreshEnvironment::TearDown();
    // Released last, so that the service still answers whatever runs during the steps above.
    double_.reset();
}

std::string AppTest::sign_in_sample_user() {
    database::DesktopDB::get_instance_with_version(database::kCurrentDbVersion);
    EXPECT_TRUE(client::request_otp("", "9876543210"));
    // The double knows the number with its country prefix, while the client is given the bare ten
    // digits.
    auto record = client::verify_otp(double_->otp("+919876543210"), "", "9876543210");
    if (!record) {
        // ADD_FAILURE rather than an ASSERT, which cannot be used in a function returning a value.
        // The caller goes on with an empty id.
        ADD_FAILURE() << record.error();
        return "";
    }
    EXPECT_EQ(local_store::store_login_details(*record), ReturnCode::success);
    const std::string user = (*record)["userId"].get<std::string>();
    const Json& tokens = (*record)["authToken"];
    app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user,
                                    tokens["accessToken"], tokens["refreshToken"]);
    return user;
}

void AppTest::start_service_double(const Json& extra) {
    double_ = std::make_unique<ServiceDouble>();
    Json keys = double_->service_config();
    keys["testNetworkHost3"] = "127.0.0.1";
    keys["testNetworkHost4"] = "127.0.0.1";
    keys["testNetworkPort"] = double_->port();
    // Merged last, so a key in `extra` wins over the double's own; a nested object is replaced
    // whole.
    keys.update(extra);
    load_config(keys);
    initialize::device_details().replace(Json{{"deviceKey", "dev-1"},
                                              {"user_agent", "OrvaCloud/2.00.21 (Linux)"},
                                              {"model", "Box"},
                                              {"deviceName", "Desk"},
                                              {"platformType", "windows"},
                                              {"platformVersion", "10.0"},
                                              {"hardwareUUID", "HW-1"}});
}

Json AppTest::load_config(const Json& extra) {
    // Reads the copy that the end of this function writes back, so keys set by an earlier call in
    // the same test stay unless set again.
    Json config = Json::parse(read_file(install_dir() / "resource" / "config.json"));
    config["appFilesPath"] = app_files().string();
    config["watcherFilePath"] = app_files().string();
    config["appFilesBackUpPath"] = (app_dir() / "OrvaCloud-BackUp").string();
    config["downloadPath"] = (app_files() / "temp").string();
    // Applied after the path keys, so `extra` can override them; the folders made below are still
    // those of the fixture.
    for (const auto& [k, v] : extra.items()) config[k] = v;
    write_file(install_dir() / "resource" / "config.json", dump_indented(config));
    initialize::set_orvacloud_config(config);
    std::filesystem::create_directories(app_files());
    std::filesystem::create_directories(app_dir() / "OrvaCloud-BackUp");
    return config;
}

main::OrvaCloud& AppTest::make_app() {
    app_ = std::make_unique<main::OrvaCloud>();
    app_->create_root();
    // With no duration a change of screen need not be waited out. The root exists only after
    // create_root.
    app_->root()->transition().duration_ms = 0;
    return *app_;
}

// Matches any part of a line, case included, among the lines the handler holds.
bool AppTest::logged(const std::string& text) const {
    auto lines = log_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace orvacloud::testing
