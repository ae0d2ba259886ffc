/*
 * Carries out the first-run steps: finding the parent folder, making the sync folder in it, and
 * handing a re-sync or logout to the lifecycle code. The calls that return a Result run their body
 * inside detail::client_call, and failures come back as texts to show. create_sync_folder and
 * expected_sync_folder build the folder name from the same first name and user id, so they agree
 * on the path. Folder and stored parent are kept in step: the parent is stored after the folder is
 * made, and the folder is removed if storing fails.
 */
#include "client/onboarding.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app_phase/app_phase.h"
#include "base/logger.h"
#include "client/call.h"
#include "initialize/initialize.h"
#include "lifecycle/logout.h"
#include "lifecycle/resync.h"
#include "local_store/local_store.h"
#include "platform/platform.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"
#include "utils/shell.h"

namespace orvacloud::client {

namespace {

namespace fs = std::filesystem;

// A missing half is left empty but the "~" stays: "2.1~7" with both, "2.1~" without the second.
std::string version_pair_text() {
    const auto [app, db] = initialize::get_versions_info();
    return app.value_or("") + "~" + db.value_or("");
}

}  // namespace

Result<std::string> sync_parent_folder() {
    return detail::client_call<std::string>("sync_parent_folder", []() -> Result<std::string> {
        auto parent = local_store::get_root_folder_path(user_id());
        // Two levels are told apart: an empty outer value means the lookup failed and ends here,
        // while an empty inner one means no folder is known and leads to the home folder.
        if (!parent) return Result<std::string>::failed(kTryAgain);
        if (parent->has_value()) return **parent;
        // Nothing stored and no default configured: the user's home folder.
        for (const char* name : {"HOME", "USERPROFILE"}) {
            // A variable that is set but empty is passed over like a missing one.
            const char* home = std::getenv(name);
            if (home != nullptr && *home != '\0') return std::string(home);
        }
        return Result<std::string>::failed(kTryAgain);
    });
}

Result<std::string> create_sync_folder(const std::string& parent) {
    return detail::client_call<std::string>("create_sync_folder", [&]() -> Result<std::string> {
        auto& log = logger::logger();
        const std::string uid = user_id();
        if (uid.empty()) return Result<std::string>::failed(kTryAgain);
        std::error_code ec;
        if (parent.empty() || !fs::is_directory(parent, ec)) {
            return Result<std::string>::failed(
                "The chosen location is not a folder. Please "
                "choose another location.");
        }
        std::optional<std::string> first_name;
        // A missing row is no failure; the name is then formed without a first name, just as
        // expected_sync_folder does it.
        if (auto row = local_store::fetch_user_data(uid); row && row->has_value()) {
            first_name = (**row).first_name;
        }
        const fs::path folder = fs::path(parent) / utils::sync_folder_name(first_name, uid);
        // symlink_status looks at the entry itself, so a link whose target is gone also counts as
        // taken.
        if (fs::exists(fs::symlink_status(folder, ec))) {
            return Result<std::string>::failed(
                "A folder named \"" + folder.filename().string() +
                "\" is already in this location. Please choose another location.");
        }
        // create_directory returns false without an error when the folder has appeared since the
        // check above, so the return value is tested as well as `ec`.
        if (!fs::create_directory(folder, ec) || ec) {
            log.error("Error on home loc on continue: " + ec.message(), &log_params);
            return Result<std::string>::failed("The OrvaCloud folder could not be made here (" +
                                               ec.message() + "). Please choose another location.");
        }
        // The parent is stored once its sync folder exists.
        if (local_store::update_selected_folder_path(uid, parent) != ReturnCode::success) {
            // Undoes the step above. If the new folder stayed, a second try in the same place
            // would stop at the "already in this location" test.
            fs::remove(folder, ec);
            return Result<std::string>::failed(kTryAgain);
        }
        const std::string version = version_pair_text();
        if (platform::is_darwin()) {
            initialize::update_logged_detail([&](Json& detail) {
                detail["root_folder_path"] = folder.string();
                detail["version_info"] = version;
                detail["app_name"] = initialize::config_text("appName").value_or("");
            });
        } else if (auto values = utils::shell_values(version)) {
            utils::register_shell_integration(folder.string(), *values);
        }
        return folder.string();
    });
}

// Works the path out from the records alone; it does not look whether the folder exists. A failure
// of sync_parent_folder is passed on unchanged.
Result<std::string> expected_sync_folder() {
    return detail::client_call<std::string>("expected_sync_folder", []() -> Result<std::string> {
        const std::string uid = user_id();
        auto parent = sync_parent_folder();
        if (!parent) return parent;
        std::optional<std::string> first_name;
        if (auto row = local_store::fetch_user_data(uid); row && row->has_value()) {
            first_name = (**row).first_name;
        }
        return (fs::path(*parent) / utils::sync_folder_name(first_name, uid)).string();
    });
}

Result<Done> resync(const Json& delta) {
    return detail::client_call<Done>("resync", [&]() -> Result<Done> {
        lifecycle::ResyncDelta known;
        auto sizes = [&](const char* key, std::map<std::string, std::int64_t>& out) {
            auto it = delta.find(key);
            if (it == delta.end() || !it->is_object()) return;
            for (const auto& [path, size] : it->items()) {
                // Entries of the wrong type are skipped without failing the call: a size of 2048
                // is taken, while 12.5 or "2048" is left out.
                if (size.is_number_integer()) out[path] = size.get<std::int64_t>();
            }
        };
        auto folders = [&](const char* key, std::vector<std::string>& out) {
            auto it = delta.find(key);
            if (it == delta.end() || !it->is_array()) return;
            for (const auto& f : *it) {
                if (f.is_string()) out.push_back(f.get<std::string>());
            }
        };
        sizes("delta_dwn_data", known.dwn_data);
        sizes("delta_upl_data", known.upl_data);
        folders("delta_dwn_folders", known.dwn_folders);
        folders("delta_upl_folders", known.upl_folders);
        const auto outcome = lifecycle::resync_user_data(known);
        if (!outcome.ok) {
            // An outcome without a text of its own gets the general one, so the screen has
            // something to show.
            return Result<Done>::failed(outcome.error.empty() ? kTryAgain : outcome.error);
        }
        return Done{};
    });
}

void confirm_logout() {
    try {
        lifecycle::logout_win();
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred showing the logout: ") +
                                   e.what());
    }
}

bool open_at_start() {
    const Json record = app_phase::get_app_phase();
    auto it = record.find("openAtStart");
    if (it == record.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // The choice may be stored as a number too: 1 means on and 0 off. A missing entry, a null or a
    // string counts as off.
    return it->is_number() && it->get<double>() != 0;
}

void set_open_at_start(bool on) { app_phase::update_open_at_start_state(on); }

}  // namespace orvacloud::client
