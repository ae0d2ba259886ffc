/*
 * Builds a start-up environment around a private copy of the shipped configuration, so tests can
 * change it without touching the source tree. SetUp resets the state of initialize before pointing
 * it at that copy, and TearDown resets it again before the base fixture finishes.
 * load_started_config() goes further and gives the file and the memory the same started-client
 * paths.
 */
#include "support/init_env.h"

#include "initialize/initialize.h"
#include "platform/machine_identity.h"

namespace orvacloud::testing {

void InitEnvironment::SetUp() {
    FreshEnvironment::SetUp();
    initialize::reset_state();
    std::filesystem::create_directories(install_dir() / "resource");
    std::filesystem::copy_file(
        std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" / "config.json", config_path());
    initialize::set_installation_folder(install_dir());
    initialize::set_config_file_path(config_path());
    logger::logger().add_handler(log_);
    // An exit becomes an exception whose text carries the code, such as "process exit 1", so the
    // test process survives and the test can check it.
    initialize::set_exit_function(
        [](int code) { throw std::runtime_error("process exit " + std::to_string(code)); });
}

void InitEnvironment::TearDown() {
    logger::logger().remove_handler(log_);
    initialize::reset_state();
    platform::set_hardware_query_override(nullptr);
    FreshEnvironment::TearDown();
}

int InitEnvironment::count(const std::string& text) const {
    int n = 0;
    // Adds 1 per matching line, even when the text occurs in it twice.
    for (const auto& l : log_->lines()) n += l.find(text) != std::string::npos;
    return n;
}

Json InitEnvironment::read_config_file() const { return Json::parse(read_file(config_path())); }

void InitEnvironment::write_config_file(const Json& config) const {
    write_file(config_path(), dump_indented(config));
}

void InitEnvironment::load_started_config() {
    Json c = read_config_file();
    c["appFilesPath"] = app_files().string();
    c["watcherFilePath"] = app_files().string();
    c["appFilesBackUpPath"] = backup_files().string();
    c["downloadPath"] = (app_files() / "temp").string();
    write_config_file(c);
    initialize::set_orvacloud_config(c);
    std::filesystem::create_directories(app_files());
    std::filesystem::create_directories(backup_files());
}

}  // namespace orvacloud::testing
