/*
 * Asks the service for version data, compares it with the installed version and, if that is
 * behind, fills the update window in one of three forms. schedule_app_update drives this: it
 * queries, on Windows clears out earlier installs and downloaded installers, picks the form, and
 * arms the timer that calls it again through the UI bridge. Errors in the check are logged and
 * turned into an empty result, so the timer is still armed after them. delay_app_update restarts
 * the wait without a check. The screen code relies on its order, since later settings overwrite
 * earlier texts.
 */
#include "lifecycle/app_update.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/common.h"
#include "base/logger.h"
#include "base/screen_ids.h"
#include "base/ui_bridge.h"
#include "initialize/initialize.h"
#include "lifecycle/lifecycle.h"
#include "local_store/local_store.h"
#include "orvacloud_services/login.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "utils/files.h"

namespace orvacloud::lifecycle {

namespace updatewin_ids = screen_ids::updatewin;

namespace {

namespace fs = std::filesystem;

constexpr const char* kScreen = updatewin_ids::kScreen;
constexpr double kDefaultUpdateInterval = 86400.0;

void set(const std::string& widget, const std::string& attribute, const Json& value) {
    ui_bridge::bridge()->create_graphics(kScreen, widget, attribute, value);
}

void arm_timer() {
    const double seconds =
        initialize::config_number("appUpdateScheduleTime").value_or(kDefaultUpdateInterval);
    // The timer's action only posts to run_on_ui, because the check it starts switches screens and
    // sets widgets.
    initialize::scheduler_ids().arm("app_update_schd", seconds, [] {
        ui_bridge::bridge()->run_on_ui([] { schedule_app_update(); });
    });
}

// A missing key or a value that is not text throws instead of giving an empty string.
// schedule_app_update catches this, so an incomplete answer counts as a failed check and shows no
// window.
std::string text_or_empty(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        throw std::runtime_error(std::string("the version answer has no text ") + key);
    }
    return it->get<std::string>();
}

void record_version_check() {
    local_store::insert_analytics_data("App_Version_Check", initialize::analytics_event_data(true));
}

// The installer address is handed to the update window only when it can
// be fetched safely: https, or http to this machine (the service double).
bool acceptable_download_url(const std::string& url) {
    const std::string lower = ascii_lower(url);
    if (lower.rfind("https://", 0) == 0) return true;
    // Each prefix ends in ':' or '/', so a longer host name that merely begins with localhost does
    // not match. The comparison uses the lower-cased copy, so the case of the scheme and host does
    // not matter.
    for (const char* local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                              "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
        if (lower.rfind(local, 0) == 0) return true;
    }
    return false;
}

// `forced` offers quitting or updating, `optional` offers skipping or updating, and `unsupported`
// offers only OK, which quits.
enum class Form { forced, optional, unsupported };

void show_update_screen(Form form, const std::string& download_url) {
    ui_bridge::bridge()->switch_screen(kScreen, "left");
    // The window has three buttons: the third belongs to the unsupported form alone, the first two
    // to the other forms. The set that is not needed is removed before any text is filled in.
    if (form == Form::unsupported) {
        set(updatewin_ids::updatewin_btn1, "removed", true);
        set(updatewin_ids::updatewin_btn2, "removed", true);
    } else {
        set(updatewin_ids::updatewin_btn3, "removed", true);
    }
    set(updatewin_ids::updatewin_progress, "removed", true);
    if (form == Form::unsupported) {
        set(updatewin_ids::updatewin_title, "text", "Windows 32-bit not supported");
        set(updatewin_ids::updatewin_msg1, "text",
            "OrvaCloud is not supported on Win 32-bit operating system.");
        set(updatewin_ids::updatewin_msg2, "text",
            "Kindly install 64-bit Windows OS to use OrvaCloud.");
        set(updatewin_ids::updatewin_btn3, "text", "OK");
        set(updatewin_ids::updatewin_btn3, "on_press", "quit");
        return;
    }
    set(updatewin_ids::updatewin_title, "text", "OrvaCloud Update");
    set(updatewin_ids::updatewin_msg1, "text",
        "A new version of the OrvaCloud app is ready to download.");
    set(updatewin_ids::updatewin_msg2, "text",
        "Get the latest features and improvements by updating now!");
    set(updatewin_ids::updatewin_btn1, "text", form == Form::forced ? "Quit" : "Skip");
    set(updatewin_ids::updatewin_btn2, "text", "Update Now");
    // Must come after the general texts, because it replaces both messages and the label of the
    // second button with the App Store wording.
    if (platform::is_darwin()) {
        set(updatewin_ids::updatewin_msg1, "text", "A new version is available for download.");
        set(updatewin_ids::updatewin_msg2, "text",
            "Ensure you have the latest version of OrvaCloud by checking on the App Store.");
        set(updatewin_ids::updatewin_btn2, "text", "Go to App Store");
    }
    if (acceptable_download_url(download_url)) {
        set(updatewin_ids::download_url, "text", download_url);
    } else {
        logger::logger().error(
            "The installer address of the version answer is not https and is not offered",
            &log_params);
        set(updatewin_ids::download_url, "text", "");
    }
    // A forced update leaves no way past the window except quitting or updating, while the
    // optional form lets the first button cancel.
    if (form == Form::forced) {
        set(updatewin_ids::updatewin_btn1, "on_press", "quit");
    } else {
        set(updatewin_ids::updatewin_btn1, "off_press", "logout");
        set(updatewin_ids::updatewin_btn1, "on_press", "cancel_app_update");
    }
    set(updatewin_ids::updatewin_btn2, "on_press", "update_orvacloud");
}

// Whether the installation folder `folder` may be removed: an existing
// folder directly in `parent`, not the running installation, holding no
// user data.
bool removable_install(const fs::path& folder, const fs::path& parent, const fs::path& current) {
    std::error_code ec;
    if (folder.empty() || !folder.is_absolute()) return false;
    const fs::path normal = folder.lexically_normal();
    // Normalising first resolves any "..", so with parent /apps the entry /apps/old/../new is
    // judged as /apps/new, and one that climbs out of /apps fails. Only direct children pass;
    // anything nested deeper is refused.
    if (normal.parent_path() != parent.lexically_normal()) return false;
    if (normal == current.lexically_normal()) return false;
    // is_directory follows links, so a link to a folder needs the separate symlink test to be
    // refused.
    if (!fs::is_directory(normal, ec) || fs::is_symlink(normal, ec)) return false;
    for (const char* key : {"appFilesPath", "appFilesBackUpPath"}) {
        if (auto data = initialize::config_text(key); data && !data->empty()) {
            if (utils::is_within(normal, fs::path(*data))) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<long long> version_components(const std::string& version) {
    return initialize::version_components(version);
}

int compare_versions(const std::string& a, const std::string& b) {
    return initialize::compare_versions(a, b);
}

// Runs in two stages, the recorded install folders and then installers in the download folder. An
// exception in the first skips the second; it is logged and does not reach the caller.
void remove_previous_installs(const fs::path& executable) {
    try {
        // The executable is expected one folder below the installation root: /apps/new/bin/app
        // gives current = /apps/new and parent = /apps.
        const fs::path current = executable.parent_path().parent_path();
        const fs::path parent = current.parent_path();
        auto recorded =
            platform::registry::try_read(platform::registry::kUninstallKey, kPreviousInstallsValue);
        if (recorded && !recorded->empty()) {
            std::string kept;
            std::size_t start = 0;
            // Splits at ';' and skips empty pieces. For "A;;B" the pieces are "A", "" and "B";
            // `start` then becomes 5, past the size of 4, and the loop ends.
            while (start <= recorded->size()) {
                auto end = recorded->find(';', start);
                if (end == std::string::npos) end = recorded->size();
                const std::string entry = recorded->substr(start, end - start);
                start = end + 1;
                if (entry.empty()) continue;
                if (!removable_install(entry, parent, current)) {
                    logger::logger().info("A recorded earlier install is not removed: " + entry,
                                          &log_params);
                    // A refused entry is not added to `kept`, so it leaves the record although its
                    // folder stays on disk.
                    continue;
                }
                std::error_code ec;
                fs::remove_all(entry, ec);
                if (ec) {
                    // Only folders whose deletion failed stay in the record, so that a later run
                    // tries them again.
                    kept += (kept.empty() ? "" : ";") + entry;
                    logger::logger().error(
                        "Exception occurred while deleting last install folder/ new exe",
                        &log_params);
                }
            }
            platform::registry::set_value(platform::registry::kUninstallKey, kPreviousInstallsValue,
                                          kept);
        }
        if (auto folder = initialize::config_text("downloadPath"); folder && !folder->empty()) {
            std::error_code ec;
            // If the folder cannot be opened, the error code overload gives an empty range and the
            // loop is skipped.
            for (const auto& entry : fs::directory_iterator(*folder, ec)) {
                const std::string name = entry.path().filename().string();
                if (name.empty() || name[0] == '.' || name.rfind("OrvaCloud", 0) != 0) continue;
                if (name.size() < 4) continue;
                const std::string ext = ascii_lower(name.substr(name.size() - 4));
                std::error_code fec;
                // is_regular_file follows links too, so links are excluded separately. Only names
                // that begin with "OrvaCloud" and end in .exe, in any case, get past this point.
                if (ext != ".exe" || !entry.is_regular_file(fec) || entry.is_symlink(fec)) continue;
                fs::remove(entry.path(), fec);
                // One installer that cannot be deleted ends the loop; those not yet visited wait
                // for a later run.
                if (fec) throw fs::filesystem_error("cannot remove", entry.path(), fec);
            }
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Exception occurred while deleting last install folder/ new exe {}", {e.what()}),
            &log_params);
    }
}

void delay_app_update() {
    // Dropping the pending timer first makes the full interval count again from now.
    initialize::scheduler_ids().clear("app_update_schd");
    arm_timer();
}

// The result has three states: true when an update window was shown, false when the installed
// version is current, and empty when the check failed.
std::optional<bool> schedule_app_update() {
    std::optional<bool> result;
    try {
        logger::logger().info("Check if app update is available");
        if (user_recorded()) record_version_check();
        auto answer = login::orvacloud_app_version();
        // One immediate retry; after a second failure the check waits for the timer.
        if (answer.first != ReturnCode::success) answer = login::orvacloud_app_version();
        if (answer.first != ReturnCode::success || !answer.second) {
            // This early return bypasses the arming at the end of the function, so the timer has
            // to be set here or the checks would stop.
            arm_timer();
            return std::nullopt;
        }
        if (platform::is_win32()) remove_previous_installs(platform::executable_path());
        const Json body = answer.second->json();
        const std::string latest = text_or_empty(body, "latestAppVersion");
        const std::string lowest = text_or_empty(body, "lowestSupportedVersion");
        const std::string url = text_or_empty(body, "downloadURL");
        const std::string pair = initialize::installed_versions();
        // Keeps the part before '~', so "2.1.0~5" gives "2.1.0". Without a '~', find returns npos
        // and the whole text is kept.
        const std::string installed = pair.substr(0, pair.find('~'));
        if (compare_versions(installed, latest) >= 0) {
            result = false;
        } else {
            // Only Windows can be unsupported, and that outcome takes precedence over the forced
            // and optional forms.
            const bool supported = !platform::is_win32() || platform::is_64bit_system();
            if (!supported) {
                show_update_screen(Form::unsupported, url);
            } else if (compare_versions(installed, lowest) < 0) {
                show_update_screen(Form::forced, url);
            } else {
                show_update_screen(Form::optional, url);
            }
            result = true;
        }
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Exception occurred during schedule_app_update {}", {e.what()}), &log_params);
        result = std::nullopt;
    }
    // A separate try block, so that the timer is armed even after a failed check, and a failure to
    // arm it is logged without changing the result.
    try {
        arm_timer();
    } catch (const std::exception& e) {
        logger::logger().exception(
            fill("Exception occurred during schedule_app_update {}", {e.what()}), &log_params);
    }
    return result;
}

}  // namespace orvacloud::lifecycle
