// Small helpers the sync engine's source files share: logging with the
// user's log parameters, the suspend flag, the tray's widgets, JSON text
// and the sync folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "local_store/local_store.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::sync_engine {

inline constexpr const char* kTray = screen_ids::tray::kScreen;

inline void info(const std::string& text) { logger::logger().info(text, &log_params); }

inline bool suspended() { return initialize::thread_state().suspend.load(); }

// Sets an attribute of a widget of the tray.
inline void widget(const std::string& id, const std::string& attribute, const Json& value) {
    ui_bridge::bridge()->create_graphics(kTray, id, attribute, value);
}

// A JSON value as text: strings as they are, numbers written out.
inline std::optional<std::string> as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number()) return dump_compact(v);
    return std::nullopt;
}

// The user's sync folder: the folder chosen for it joined with its name.
// Every hash of its files is read through it from then on.
inline std::filesystem::path sync_folder_of(const std::string& user_id) {
    auto holder = local_store::get_root_folder_path(user_id);
    if (!holder || !holder->has_value()) {
        throw std::runtime_error("the folder that holds the sync folder is not known");
    }
    std::filesystem::path folder(
        utils::join_path(**holder, local_store::sync_folder_name(user_id)));
    utils::read_sync_folder_files_through(folder);
    return folder;
}

}  // namespace orvacloud::sync_engine
