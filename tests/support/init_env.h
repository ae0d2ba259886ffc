// A fresh start-up environment: FreshEnvironment plus an installation folder
// with a copy of the shipped configuration, the module state of
// `initialize` reset, the configuration file pointed at that copy, and the
// log captured.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/logger.h"
#include "support/temp_dir.h"

namespace orvacloud::testing {

class InitEnvironment : public FreshEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    // <tmp>/install, holding resource/config.json.
    std::filesystem::path install_dir() const { return tmp().path() / "install"; }
    std::filesystem::path config_path() const { return install_dir() / "resource" / "config.json"; }
    // LOCALAPPDATA/OrvaCloud and LOCALAPPDATA/OrvaCloud-BackUp.
    std::filesystem::path app_files() const { return app_dir() / "OrvaCloud"; }
    std::filesystem::path backup_files() const { return app_dir() / "OrvaCloud-BackUp"; }

    Json read_config_file() const;
    void write_config_file(const Json& config) const;
    // Loads the config file into memory with the path keys of a started
    // client (appFilesPath, appFilesBackUpPath, ...), and creates the folders.
    void load_started_config();

    // Log records written since SetUp (or the last clear) that hold `text`.
    int count(const std::string& text) const;
    std::shared_ptr<logger::MemoryHandler> log_ = std::make_shared<logger::MemoryHandler>();
};

}  // namespace orvacloud::testing
