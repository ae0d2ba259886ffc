// The app update check: asks the account service for the newest and the
// oldest supported versions, compares them with the installed version and
// fills the update window, then re-arms itself on the timer
// "app_update_schd".
//
// The update window (`updatewin`) is reached through ui_bridge: the screen
// is shown with switch_screen and its widgets are set with create_graphics
// on screen "updatewin":
//   <widget> "removed" true            the widget leaves its box
//   <widget> "text" <text>             label, button or `download_url` text
//   <button> "on_press" <action>       a press runs the screen's action
//   <button> "off_press" <action>      that action no longer runs on a press
// Actions: "quit", "update_orvacloud", "cancel_app_update", "logout".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvacloud::lifecycle {

// Dotted version text as numbers ("2.00.21" -> 2, 0, 21); throws
// std::invalid_argument when a component is not a whole number.
std::vector<long long> version_components(const std::string& version);
// -1, 0 or 1 comparing two dotted versions component by component from the
// left (missing components count as 0, so "2.1" equals "2.1.0").
int compare_versions(const std::string& a, const std::string& b);

// One check.  true: an update screen was shown; false: the installed
// version is current; nullopt: the service gave no answer in two tries or
// the check failed (logged).  Every way out arms the timer anew, so at most
// one check is pending.  Runs on the UI thread; the timer hands its run to
// the UI thread too.
std::optional<bool> schedule_app_update();
// The first check of a screen that the update window must not cover at
// once: a check pending on "app_update_schd" is cancelled, and one is armed
// there that runs after appUpdateScheduleTime seconds (the configuration's
// value now) on the UI thread and goes on as above.
void delay_app_update();

// The installs the installer recorded as replaced (registry value
// kPreviousInstallsValue under the uninstall key, folders separated by ";"):
// each one that is a folder beside the running installation and holds no
// user data is removed; installers downloaded into `downloadPath`
// ("OrvaCloud*.exe", files only) are removed.  Failures are logged.
// `executable` is the running program (its folder's parent is the running
// installation).
inline constexpr const char* kPreviousInstallsValue = "orvacloud_previous_installs";
void remove_previous_installs(const std::filesystem::path& executable);

}  // namespace orvacloud::lifecycle
