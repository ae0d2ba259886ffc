// What the benchmarks share: a scratch folder for the run, and the client's
// environment (application folder, log, database) inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"

namespace orvacloud::bench {

// A temporary folder, made at the first call of the run.
inline std::filesystem::path work_dir() {
    static std::filesystem::path dir = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvacloud-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Points LOCALAPPDATA, the log and the process-wide database into work_dir()
// and empties the configuration.
inline void prepare_environment() {
    const std::filesystem::path dir = work_dir();
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    logger::setup(dir / "logs");
    initialize::set_orvacloud_config(Json::object());
    DesktopDB::reset();
    DesktopDB::set_data_folder(dir / "data");
    DesktopDB::set_current_file(dir / "data" / "store.db");
}

}  // namespace orvacloud::bench
