#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_phase/app_phase.h"
#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"

namespace orvacloud::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvacloud-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void FreshEnvironment::SetUp() {
    std::filesystem::create_directories(app_dir());
    ::setenv("LOCALAPPDATA", app_dir().c_str(), 1);
    ::unsetenv("ORVACLOUD_PLATFORM");
    // Start-at-login entries go to the test's folder, never the user's.
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "xdg-config").c_str(), 1);
    // So does whatever lies under the home folder: the macOS application
    // folder, a sync folder made at its default place.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    std::filesystem::create_directories(home_dir());
    ::setenv("HOME", home_dir().c_str(), 1);
    logger::setup(app_dir() / "OrvaCloud");
    // The app phase keeps the database it was first read from: a test that
    // follows another in its process must not reach the other's database.
    app_phase::AppPhase::close_instance();
    database::DesktopDB::reset();
    database::DesktopDB::set_data_folder(tmp_.path() / "data");
    database::DesktopDB::set_current_file(db_file());
    initialize::set_orvacloud_config(Json::object());
    // Code that rewrites the configuration file writes this copy, never the
    // tracked defaults.
    std::filesystem::copy_file(
        std::filesystem::path(ORVACLOUD_SOURCE_DIR) / "resource" / "config.json",
        tmp_.path() / "config.json", std::filesystem::copy_options::overwrite_existing);
    initialize::set_config_file_path(tmp_.path() / "config.json");
}

void FreshEnvironment::TearDown() {
    app_phase::AppPhase::close_instance();
    database::DesktopDB::reset();
    if (saved_home_) {
        ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvacloud::testing
